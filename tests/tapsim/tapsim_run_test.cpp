// tapsim run against the real clock. The rows of a table run at the same
// time while the test polls every ring's write_pos; what is checked exactly
// is what the absolute schedule fixes (every chunk due within the run is
// written, however late the process wakes), and the rate only loosely.
#include "tests/tapsim/tapsim_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// One poll of a ring: t is measured from the t0 taken in run_rows just before the first writer is
// started, so each writer's own clock starts slightly later than t = 0.
struct observation {
    double t;            // seconds since the writers were started
    uint64_t write_pos;  // bytes
};

// One row of a table: run_rows checks that the final write_pos equals final_frames * frame_bytes
// and that overruns matches exactly, then hands the polled positions to check if it is set.
struct run_row {
    const char* name;
    std::vector<std::string> create;  // options of `tapsim create`
    std::vector<std::string> run;     // options of `tapsim run`, with --seconds
    double seconds;                   // how long the row runs
    uint64_t final_frames;            // write_pos / frame_bytes at the end
    uint32_t overruns;
    // Checks on the polled write positions (may be empty).
    std::function<void(const std::vector<observation>& obs, uint32_t frame_bytes)> check;
};

// Kept behind unique_ptr in run_rows so that growing the vector never copies a tapsim_temp_root,
// whose destructor removes its directory.
struct run_state {
    tapsim_temp_root root;
    proc_handle h;
    // Baseline for spotting the writer's first write; `tapsim create --write-pos 100` leaves a
    // position inside a 16-byte frame, which must not fail the whole-frame check.
    uint64_t created_write_pos;  // as made by `tapsim create`
    std::vector<observation> obs;
};

// Creates every row's ring, starts all writers together, polls them every
// 10 ms until the longest row is over, then collects them.
void run_rows(const std::vector<run_row>& rows)
{
    std::vector<std::unique_ptr<run_state>> st;
    // The polling loop runs for the longest row, so shorter rows are still polled after they have
    // stopped.
    double longest = 0;
    for (const run_row& row : rows) {
        st.push_back(std::make_unique<run_state>());
        std::vector<std::string> c = {"create", st.back()->root.ring};
        c.insert(c.end(), row.create.begin(), row.create.end());
        // An ASSERT failure here returns from run_rows only, before any writer is started.
        ASSERT_EQ(tapsim_run(c).exit_code, 0) << row.name;
        st.back()->created_write_pos = read_ring_fields(st.back()->root.ring).write_pos;
        longest = std::max(longest, row.seconds);
    }
    // Taken once, before any writer starts, so every row's observations share one time axis.
    auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < rows.size(); i++) {
        std::vector<std::string> a = {"run", st[i]->root.ring};
        a.insert(a.end(), rows[i].run.begin(), rows[i].run.end());
        ASSERT_EQ(proc_start(&st[i]->h, tapsim_spec(a)), 0);
    }
    // The extra 0.2 s polls past the last due chunk; each round reads every ring, then sleeps 10
    // ms, so samples are at least 10 ms apart.
    while (seconds_since(t0) < longest + 0.2) {
        for (auto& s : st) {
            ring_fields f = read_ring_fields(s->root.ring);
            s->obs.push_back({seconds_since(t0), f.write_pos});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (size_t i = 0; i < rows.size(); i++) {
        const run_row& row = rows[i];
        proc_result r = proc_finish(&st[i]->h, TAPSIM_FINISH_MS);
        EXPECT_EQ(r.exit_code, 0) << row.name << ": " << r.err;
        ring_fields f = read_ring_fields(st[i]->root.ring);
        // The exact count follows from the absolute schedule: at 48000 Hz with --chunk 7,
        // floor(48000 / 7) = 6857 whole chunks are due in one second, which is 47999 frames; at
        // 8000 Hz with the 48-frame chunks the rows imply, 166 chunks give 7968.
        EXPECT_EQ(f.write_pos, row.final_frames * f.frame_bytes) << row.name;
        EXPECT_EQ(f.overruns, row.overruns) << row.name;
        // The trailing space stops a shorter number from matching as a prefix, so write_pos=4800
        // cannot pass for 48000.
        EXPECT_NE(r.err.find("tapsim: stopped at write_pos=" + std::to_string(f.write_pos) + " "),
                  std::string::npos)
            << row.name << ": " << r.err;
        // Once the writer has written, write_pos is always a whole number of frames.
        bool written = false;
        // The flag is sticky: once any poll differs from the created position, every later poll is
        // checked, including those after a restart brings write_pos back down.
        for (const observation& o : st[i]->obs) {
            written |= o.write_pos != st[i]->created_write_pos;
            if (written) {
                ASSERT_EQ(o.write_pos % f.frame_bytes, 0u) << row.name << " at " << o.t;
            }
        }
        if (row.check) {
            // Tags any failure raised inside the row's check with the row name.
            SCOPED_TRACE(row.name);
            row.check(st[i]->obs, f.frame_bytes);
        }
    }
}

// Builds `tapsim run` options: secs("1", {"--chunk", "7"}) gives {"--seconds", "1", "--chunk",
// "7"}.
std::vector<std::string> secs(const char* s, std::vector<std::string> more = {})
{
    std::vector<std::string> a = {"--seconds", s};
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

// Each row's final frame count is the whole chunks due within its seconds; with --write-pos 100
// the count starts from the 6 whole frames below byte 100, and when a published reader is lapped,
// 24000 frames in 48-frame chunks make 500 overruns.
TEST(TapsimRun, WritesEveryChunkDueWithinItsSeconds)
{
    run_rows({
        {"48-frame chunks for one second", {}, secs("1"), 1, 48000, 0, {}},
        {"7-frame chunks: whole chunks only", {}, secs("1", {"--chunk", "7"}), 1, 47999, 0, {}},
        {"1000-frame chunks for half a second", {}, secs("0.5", {"--chunk", "1000"}), 0.5, 24000, 0,
         {}},
        {"+500000 ppm", {}, secs("1", {"--ppm", "500000"}), 1, 72000, 0, {}},
        {"-250000 ppm", {}, secs("1", {"--ppm", "-250000"}), 1, 36000, 0, {}},
        {"8000 Hz ring", {"--rate", "8000"}, secs("1"), 1, 7968, 0, {}},
        {"three channels in 6-byte frames, 7-frame chunks", {"--channels", "3"},
         secs("1", {"--chunk", "7"}), 1, 47999, 0, {}},
        {"continues from a write_pos inside a frame", {"--write-pos", "100"}, secs("1"), 1,
         6 + 48000, 0, {}},
        {"a reader that keeps up is not lapped", {"--reader-pos", "16"}, secs("1"), 1, 48000, 0,
         {}},
        {"laps a published reader on every chunk", {"--reader-pos", "16", "--write-pos", "2097152"},
         secs("0.5"), 0.5, 131072 + 24000, 500, {}},
    });
}

// Reads the file directly: a 64-byte header, then 16-byte frames of eight little-endian 16-bit
// slots; slots 3 and 6 are constant and every other slot must be 0.
TEST(TapsimRun, SamplesOfEachSlotAreInPlace)
{
    tapsim_temp_root root;
    ASSERT_EQ(tapsim_run({"create", root.ring}).exit_code, 0);
    proc_result r = tapsim_run({"run", root.ring, "--seconds", "0.5", "--slot", "3=const:-7",
                                "--slot", "6=const:32767"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ring_fields f = read_ring_fields(root.ring);
    ASSERT_EQ(f.write_pos, 24000u * 16);
    std::string file = read_file(root.ring);
    for (uint64_t n = 0; n < 24000; n++) {
        for (unsigned c = 0; c < 8; c++) {
            // Frame 2, slot 3 is at 64 + 32 + 6 = 102.
            size_t at = 64 + n * 16 + 2 * c;
            int16_t x = (int16_t)(uint16_t)((uint8_t)file[at] | ((uint8_t)file[at + 1] << 8));
            int16_t want = c == 3 ? -7 : c == 6 ? 32767 : 0;
            ASSERT_EQ(x, want) << "frame " << n << " slot " << c;
        }
    }
}

TEST(TapsimRun, PacesAtTheHeaderRateTimesPpm)
{
    // Loose on purpose: this checks which rate the schedule follows, not how
    // punctually a shared machine wakes the writer.
    auto rate_near = [](double want) {
        return [want](const std::vector<observation>& obs, uint32_t fb) {
            const observation* a = nullptr;
            const observation* b = nullptr;
            for (const observation& o : obs) {
                // a is the first poll at or after 0.4 s; b keeps being overwritten, so it ends as
                // the last poll at or before 1.8 s.
                if (!a && o.t >= 0.4) a = &o;
                if (o.t <= 1.8) b = &o;
            }
            ASSERT_TRUE(a && b && b->t - a->t > 0.8);
            // Frames per second over the window: 100800 frames written between 0.4 s and 1.8 s
            // gives 72000, which has to fall within 54000 and 90000 for the +500000 ppm row.
            double rate = (double)(b->write_pos - a->write_pos) / fb / (b->t - a->t);
            EXPECT_GT(rate, want * 0.75);
            EXPECT_LT(rate, want * 1.25);
        };
    };
    run_rows({
        {"48000 Hz", {}, secs("2"), 2, 96000, 0, rate_near(48000)},
        {"48000 Hz at +500000 ppm", {}, secs("2", {"--ppm", "500000"}), 2, 144000, 0,
         rate_near(72000)},
        {"16000 Hz at -500000 ppm", {"--rate", "16000"}, secs("2", {"--ppm", "-500000"}), 2, 15984,
         0, rate_near(8000)},
    });
}

// Helpers for the fault rows.
auto holds_between(double from, double to, uint64_t frames)
{
    // Every poll inside [from, to] must show exactly `frames` frames, and at least one poll must
    // fall inside the window, so a window that no poll reached still fails.
    return [=](const std::vector<observation>& obs, uint32_t fb) {
        int seen = 0;
        for (const observation& o : obs) {
            if (o.t < from || o.t > to) continue;
            EXPECT_EQ(o.write_pos, frames * fb) << "at " << o.t << " s";
            seen++;
        }
        EXPECT_GT(seen, 0);
    };
}

auto jumps_by_at_least(uint64_t frames)
{
    // Passes if any two consecutive polls are at least `frames` frames apart, which a burst
    // produces only if it lands between two polls.
    return [=](const std::vector<observation>& obs, uint32_t fb) {
        bool jumped = false;
        for (size_t i = 1; i < obs.size(); i++)
            jumped |= obs[i].write_pos >= obs[i - 1].write_pos + frames * fb;
        EXPECT_TRUE(jumped);
    };
}

auto goes_back()
{
    // Passes if any poll is lower than the one before it, which is how a restart shows.
    return [](const std::vector<observation>& obs, uint32_t) {
        bool back = false;
        for (size_t i = 1; i < obs.size(); i++) back |= obs[i].write_pos < obs[i - 1].write_pos;
        EXPECT_TRUE(back);
    };
}

// Paused time is not made up afterwards: two 0.4 s stalls within 2 s leave 1.2 s * 48000 = 57600
// frames; a restart counts from zero at its time, so a restart at 0.25 s plus a 1000-frame burst
// gives 36000 + 1000.
TEST(TapsimRun, StallsBurstsAndRestartsShowInWritePos)
{
    run_rows({
        // 0.5 s written, a 1 s pause, then 0.5 s more.
        {"stall", {}, secs("2", {"--stall-at", "0.5", "--stall-for", "1"}), 2, 48000, 0,
         holds_between(0.8, 1.2, 24000)},
        {"two stalls", {},
         secs("2", {"--stall-at", "0.3", "--stall-for", "0.4", "--stall-at", "1.0", "--stall-for",
                    "0.4"}),
         2, 57600, 0, {}},
        {"stall beyond the end", {}, secs("1", {"--stall-at", "0.5", "--stall-for", "30"}), 1,
         24000, 0, {}},
        {"burst", {}, secs("1", {"--burst-at", "0.5", "--burst-frames", "10000"}), 1, 58000, 0,
         jumps_by_at_least(10000)},
        {"restart", {}, secs("1.5", {"--restart-at", "0.5"}), 1.5, 48000, 0, goes_back()},
        {"restart then burst", {},
         secs("1", {"--restart-at", "0.25", "--burst-at", "0.5", "--burst-frames", "1000"}), 1,
         37000, 0, {}},
        {"restart of a writer that had started late", {"--write-pos", "16000000"},
         secs("1", {"--restart-at", "0.5"}), 1, 24000, 0, goes_back()},
    });
}

// Runs without --seconds, so only the signal ends the writer; it must exit with code 0 rather than
// die from the signal, and report its final write_pos.
TEST(TapsimRun, StopsCleanlyOnSigintAndSigterm)
{
    const int signals[] = {SIGINT, SIGTERM};
    for (int sig : signals) {
        tapsim_temp_root root;
        ASSERT_EQ(tapsim_run({"create", root.ring}).exit_code, 0);
        proc_handle h;
        ASSERT_EQ(proc_start(&h, tapsim_spec({"run", root.ring, "--slot", "0=sine:440:1000"})), 0);
        auto t0 = std::chrono::steady_clock::now();
        // Waits up to 10 s for the first write, so the signal arrives after writing has begun and
        // the final write_pos is above 0.
        while (read_ring_fields(root.ring).write_pos == 0 && seconds_since(t0) < 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        proc_signal(&h, sig);
        proc_result r = proc_finish(&h, TAPSIM_FINISH_MS);
        EXPECT_EQ(r.signal, 0) << strsignal(sig);
        EXPECT_EQ(r.exit_code, 0) << strsignal(sig);
        uint64_t wp = read_ring_fields(root.ring).write_pos;
        EXPECT_GT(wp, 0u);
        EXPECT_NE(r.err.find("tapsim: stopped at write_pos=" + std::to_string(wp) + " "),
                  std::string::npos)
            << r.err;
    }
}

}  // namespace
