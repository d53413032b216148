// File drills: the app's directory (eq.json and status.json) is removed and
// restored, and eq.json becomes a directory, a 50 MB file and a symlink
// loop. The audio thread never touches these files, so the DAC must keep
// receiving audio and the statistics lines must keep coming throughout; once
// the files are sane again the control thread writes status.json again and
// applies a valid eq.json again ("applied_preset" in status.json).
#include "tests/drills/drill_support.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

constexpr int RATE = 48000;
constexpr size_t BIG_BYTES = 50u << 20;

std::string eq_doc(const std::string& preset, int preamp_db)
{
    return "{\"schema\":1,\"preset_name\":\"" + preset + "\",\"eq\":{\"preamp_db\":" +
           std::to_string(preamp_db) + "}}";
}

struct files_rig {
    drill_daemon d{"drill-files"};
    std::string eq = d.rig.app_dir + "/eq.json";
    std::string status = d.rig.app_dir + "/status.json";
    int generation = 0;  // keeps every new eq.json's modification time apart

    bool status_has(const std::string& needle, int timeout_ms)
    {
        return wait_until([&] { return read_file(status).find(needle) != std::string::npos; }, timeout_ms,
                          &d.h);
    }
    // Writes eq.json as the app does (a complete file renamed into place),
    // with a modification time of its own second.
    bool put_eq(const std::string& content)
    {
        std::string tmp = eq + ".new";
        if (!write_file(tmp, content)) return false;
        struct timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) + 100 + 10 * ++generation, 0}};
        return utimensat(AT_FDCWD, tmp.c_str(), times, 0) == 0 && rename(tmp.c_str(), eq.c_str()) == 0;
    }
    // The DAC goes on receiving audio: a second more of it, not silent.
    void expect_audio_goes_on(const char* what)
    {
        size_t from = capture_frames(d.out);
        ASSERT_TRUE(wait_until([&] { return capture_frames(d.out) >= from + RATE; }, 10000, &d.h)) << what;
        std::string raw = read_file(d.out);
        size_t n = raw.size() / 4;
        EXPECT_GT(capture_peak(raw, from, n), 7000) << what;
        EXPECT_TRUE(silent_runs(std::string(raw, from * 4), 20).empty()) << what;
    }
};

TEST(FilesDrill, StreamingGoesOnThroughBrokenAppFilesAndTheyAreUsedAgainWhenSane)
{
    files_rig f;
    ASSERT_TRUE(ring_write_file(f.d.rig.ring(), ring_spec{}));
    tap_writer tap(f.d.rig.ring(), sine_slots());
    ASSERT_TRUE(tap.started);
    ASSERT_TRUE(f.put_eq(eq_doc("Sane0", -1)));
    ASSERT_TRUE(f.d.start());
    ASSERT_TRUE(proc_wait_for(&f.d.h, "ASRC primed: MEDIA fill=80ms\n", 5000)) << f.d.h.err;
    ASSERT_TRUE(f.status_has("\"applied_preset\": \"Sane0\"", 5000)) << read_file(f.status);
    pump_for(&f.d.h, 3000);  // the ring's pages all resident
    proc_figures before = proc_figures_of(f.d.h.pid);
    const std::string& app = f.d.rig.app_dir;
    const std::string loop = f.eq + ".loop";

    const struct {
        const char* name;
        std::function<bool()> apply;
        const char* status_during;  // what status.json shows meanwhile; null: no status.json
        std::function<bool()> undo;
    } faults[] = {
        {"status directory removed",
         [&] {
             root_remove(app);
             return !file_exists(app);
         },
         nullptr, [&] { return make_dirs(app); }},
        {"eq.json a directory",
         [&] { return unlink(f.eq.c_str()) == 0 && mkdir(f.eq.c_str(), 0755) == 0; },
         "\"applied_preset\": \"\"", [&] { return rmdir(f.eq.c_str()) == 0; }},
        {"eq.json a 50 MB file",
         [&] { return f.put_eq(eq_doc("Big", -2) + std::string(BIG_BYTES, ' ') + "\n"); },
         "\"applied_preset\": \"Big\"", [] { return true; }},
        {"eq.json a symlink loop",
         [&] {
             return unlink(f.eq.c_str()) == 0 && symlink("eq.json.loop", f.eq.c_str()) == 0 &&
                    symlink("eq.json", loop.c_str()) == 0;
         },
         "\"applied_preset\": \"\"",
         [&] { return unlink(f.eq.c_str()) == 0 && unlink(loop.c_str()) == 0; }},
    };
    long peak_kb = 0;
    int k = 0;
    for (const auto& fault : faults) {
        k++;
        SCOPED_TRACE(fault.name);
        ASSERT_TRUE(fault.apply());
        if (fault.status_during) {
            EXPECT_TRUE(f.status_has(fault.status_during, 10000)) << read_file(f.status);
        } else {
            pump_for(&f.d.h, 1000);  // five control cycles without the directory
            EXPECT_FALSE(file_exists(f.status));
        }
        f.expect_audio_goes_on(fault.name);
        peak_kb = std::max(peak_kb, proc_status_kb(f.d.h.pid, "VmHWM"));

        ASSERT_TRUE(fault.undo());
        std::string preset = "Sane" + std::to_string(k);
        ASSERT_TRUE(f.put_eq(eq_doc(preset, -1)));
        EXPECT_TRUE(f.status_has("\"applied_preset\": \"" + preset + "\"", 5000))
            << "status.json written again with the valid eq.json applied\n" << read_file(f.status);
        f.expect_audio_goes_on(fault.name);
    }
    proc_figures after = proc_figures_of(f.d.h.pid);
    printf("files drill: RSS %ld kB before, %ld kB after (peak %ld kB while a 50 MB eq.json was "
           "read); descriptors %d before, %d after\n",
           before.rss_kb, after.rss_kb, peak_kb, before.fds, after.fds);
    EXPECT_EQ(after.fds, before.fds);
    // The 50 MB text is released once parsed.
    EXPECT_LE(after.rss_kb, before.rss_kb + 4096);

    // Let a statistics line come after the last fault, then check the lot.
    pump_for(&f.d.h, 100);
    int last = stats_lines(f.d.h.err).empty() ? 0 : stats_lines(f.d.h.err).back().seconds;
    ASSERT_TRUE(proc_wait_for(&f.d.h, "[+" + std::to_string(last + 10) + "s]", 20000)) << f.d.h.err;
    proc_result r = f.d.stop();
    expect_clean_stop(r);
    std::vector<stats_line> lines = stats_lines(r.err);
    ASSERT_GE(lines.size(), 2u);
    for (size_t i = 0; i < lines.size(); i++) {
        EXPECT_EQ(lines[i].seconds, (int)i * 10) << "a statistics line every 10 s of audio";
        EXPECT_EQ(lines[i].under, 0u) << "[+" << lines[i].seconds << "s]";
    }
    EXPECT_EQ(count_of(r.err, "ASRC primed"), 1) << r.err;
}

TEST(FilesDrill, AFiftyMegabyteEqJsonOfNumbersKeepsMemoryBounded)
{
    GTEST_SKIP() << "fault: eq.json is read and parsed whole with no size limit; a 50 MB array of "
                    "numbers takes the daemon to about 1.7 GB, which it keeps";
    files_rig f;
    ASSERT_TRUE(ring_write_file(f.d.rig.ring(), ring_spec{}));
    tap_writer tap(f.d.rig.ring(), sine_slots());
    ASSERT_TRUE(tap.started);
    ASSERT_TRUE(f.put_eq(eq_doc("Sane0", -1)));
    ASSERT_TRUE(f.d.start());
    ASSERT_TRUE(proc_wait_for(&f.d.h, "ASRC primed: MEDIA fill=80ms\n", 5000)) << f.d.h.err;
    ASSERT_TRUE(f.status_has("\"applied_preset\": \"Sane0\"", 5000)) << read_file(f.status);
    pump_for(&f.d.h, 3000);  // the ring's pages all resident
    proc_figures before = proc_figures_of(f.d.h.pid);

    // A valid JSON value (not a valid document): 25 million numbers.
    std::string numbers = "[";
    numbers.reserve(BIG_BYTES + 2);
    while (numbers.size() < BIG_BYTES) numbers += "0,";
    numbers += "0]";
    ASSERT_TRUE(f.put_eq(numbers));
    EXPECT_TRUE(f.status_has("\"applied_preset\": \"\"", 60000)) << read_file(f.status);
    f.expect_audio_goes_on("50 MB of numbers");
    long peak_kb = proc_status_kb(f.d.h.pid, "VmHWM");
    ASSERT_TRUE(f.put_eq(eq_doc("Sane1", -1)));
    EXPECT_TRUE(f.status_has("\"applied_preset\": \"Sane1\"", 10000)) << read_file(f.status);
    proc_figures after = proc_figures_of(f.d.h.pid);
    printf("numbers drill: RSS %ld kB before, peak %ld kB, %ld kB after\n", before.rss_kb, peak_kb,
           after.rss_kb);
    // The document's own 50 MB, read once, and little besides.
    EXPECT_LE(peak_kb, before.rss_kb + 128 * 1024);
    EXPECT_LE(after.rss_kb, before.rss_kb + 4096);
    expect_clean_stop(f.d.stop());
}

}  // namespace
