// Fault drills on the tap side: the writer stalls, bursts ahead by more than
// the ring, or starts over from write_pos 0. The real daemon plays to the
// simulated DAC on its real clock while tapsim writes in real time; the
// DAC's bytes are captured (SONODUCT_SIM_OUT) and read back.
#include "tests/drills/drill_support.h"

#include <gtest/gtest.h>

namespace {

constexpr int RATE = 48000;
constexpr int PERIOD = 960;            // the default media period
constexpr int TARGET = 3840;           // 80 ms at 48 kHz
constexpr int UNDER_THRESH = PERIOD + 36;

TEST(WriterDrill, StallOfTwoSecondsIsOneUnderrunSilenceAndAudioAgainAfterTheTarget)
{
    drill_daemon d("drill-stall");
    ASSERT_TRUE(ring_write_file(d.rig.ring(), ring_spec{}));
    const char* STALL_AT = "3";   // seconds into the writer's run
    const char* STALL_FOR = "2";  // seconds
    const double stall_at = atof(STALL_AT), stall_for = atof(STALL_FOR);
    tap_writer tap(d.rig.ring(), concat(ramp_slots(d.rig), {"--stall-at", STALL_AT, "--stall-for", STALL_FOR}));
    ASSERT_TRUE(tap.started);
    auto writer_start = drill_clock::now();
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(proc_wait_for(&d.h, "ASRC primed: MEDIA fill=80ms\n", 5000)) << d.h.err;
    ASSERT_TRUE(proc_wait_for(&d.h, "ASRC primed: MEDIA fill=80ms\n", 15000, 2)) << d.h.err;
    long long primed_again_ms = ms_since(writer_start);
    // A statistics line after the stall carries the underrun count.
    ASSERT_TRUE(proc_wait_for(&d.h, "[+10s]", 20000)) << d.h.err;
    proc_result r = d.stop();
    expect_clean_stop(r);
    printf("stall drill: writer stalled at %.1f s for %.1f s (real-time writer: %s); "
           "streaming again %lld ms after the writer started\n",
           stall_at, stall_for, tap.realtime ? "yes" : "no", primed_again_ms);

    std::vector<stats_line> lines = stats_lines(r.err);
    ASSERT_GE(lines.size(), 2u) << r.err;
    for (const stats_line& s : lines) {
        ASSERT_GE(s.seconds, 0) << r.err;
        EXPECT_LE(s.under, 1u) << "[+" << s.seconds << "s]";
        EXPECT_EQ(s.clip, 0u);
    }
    EXPECT_EQ(lines.front().under, 0u);
    EXPECT_EQ(lines.back().under, 1u) << "exactly one underrun for one stall";
    EXPECT_EQ(count_of(r.err, "ASRC primed"), 2) << r.err;

    // The DAC: silence while the daemon primes at start-up, audio, one
    // silent stretch for the starvation, audio again.
    std::string raw = read_file(d.out);
    std::vector<silent_run> runs = silent_runs(raw, 20);
    ASSERT_EQ(runs.size(), 2u) << "start-up priming and the stall, nothing else";
    EXPECT_EQ(runs[0].first, 0u);
    const silent_run& gap = runs[1];
    ASSERT_GT(gap.first, runs[0].first + runs[0].frames);
    ASSERT_LT(gap.first + gap.frames + 4800, raw.size() / 4) << "audio after the stall";
    // Zero samples all through the starvation: the stall minus what was still
    // buffered ahead of the reader (at most the target and a block), plus the
    // refill of the target from new audio before playback starts again.
    const double stall_frames = stall_for * RATE;
    printf("stall drill: silence of %zu frames (%.3f s) in the DAC's bytes\n", gap.frames,
           gap.frames / (double)RATE);
    EXPECT_GE((double)gap.frames, stall_frames - (TARGET + PERIOD - UNDER_THRESH) + TARGET - PERIOD);
    EXPECT_LE((double)gap.frames, stall_frames + TARGET + 2 * PERIOD);
    // The ramp names the ring frames: playback goes on with the audio that
    // was written after the stall. The frames below the underrun threshold
    // that were left unplayed are skipped, nothing is played twice, no new
    // audio beyond one block is dropped.
    long before = ramp_frame_at(raw, gap.first - 1, false);
    long after = ramp_frame_at(raw, gap.first + gap.frames, true);
    ASSERT_GE(before, 0);
    ASSERT_GE(after, 0);
    long skipped = ramp_distance(before, after);
    printf("stall drill: last frame before the silence %ld, first after %ld (mod %d)\n", before,
           after, DRILL_RAMP_FRAMES);
    EXPECT_GE(skipped, 1);
    EXPECT_LE(skipped, UNDER_THRESH + PERIOD + 48 + 2);
    // The status file reports the same count.
    EXPECT_NE(read_file(d.rig.app_dir + "/status.json").find("\"underruns\": 1\n"), std::string::npos);
}

TEST(WriterDrill, BurstsBeyondTheRingJumpAheadWithoutUnderrunOrExit)
{
    // More than the ring's 65536 frames at 8 channels, and more than two
    // rings. (tapsim writes a burst as fast as it can; the writing time of a
    // much larger one would starve the reader by itself.)
    const struct {
        const char* at;
        uint64_t frames;
    } bursts[] = {{"2.5", 70000}, {"5.5", 140000}};
    drill_daemon d("drill-burst");
    ASSERT_TRUE(ring_write_file(d.rig.ring(), ring_spec{}));
    std::vector<std::string> args = ramp_slots(d.rig);
    for (const auto& b : bursts) args = concat(args, {"--burst-at", b.at, "--burst-frames", std::to_string(b.frames)});
    tap_writer tap(d.rig.ring(), args);
    ASSERT_TRUE(tap.started);
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(proc_wait_for(&d.h, "ASRC primed: MEDIA fill=80ms\n", 5000)) << d.h.err;
    ASSERT_TRUE(proc_wait_for(&d.h, "[+10s]", 20000)) << d.h.err;
    EXPECT_GE(proc_status_kb(d.h.pid, "VmRSS"), 0) << "still running";
    proc_result r = d.stop();
    expect_clean_stop(r);

    std::vector<stats_line> lines = stats_lines(r.err);
    ASSERT_GE(lines.size(), 2u) << r.err;
    for (const stats_line& s : lines) {
        ASSERT_GE(s.seconds, 0) << r.err;
        EXPECT_EQ(s.under, 0u) << "[+" << s.seconds << "s]: an overrun is no underrun";
        EXPECT_EQ(s.clip, 0u);
    }
    EXPECT_GE(lines.back().ovr, 1u) << "the writer counted its lapping of the reader";
    EXPECT_EQ(count_of(r.err, "ASRC primed"), 1) << "no new priming: the reader jumps";

    // Audio all the way: no silent stretch after the start-up priming, and
    // the ramp shows each jump: the reader lands the target behind the
    // writer, so it skips the burst (mod the ramp) give or take a few blocks.
    std::string raw = read_file(d.out);
    std::vector<silent_run> runs = silent_runs(raw, 20);
    ASSERT_EQ(runs.size(), 1u);
    size_t n = raw.size() / 4;
    // While a burst is written the writer laps the reader, which may read a
    // few blocks of overwritten slots before the jump: the frames skipped
    // near each burst are summed.
    std::vector<std::pair<size_t, long>> jumps;  // (capture frame, frames skipped mod the ramp)
    long prev = -1;
    size_t prev_at = 0;
    for (size_t i = runs[0].frames + 64; i + 64 < n; i += 64) {
        long f = ramp_frame_at(raw, i, true);
        if (f < 0) continue;
        if (prev >= 0) {
            long extra = ramp_distance(prev, f) - (long)(i - prev_at);
            extra = ((extra % DRILL_RAMP_FRAMES) + DRILL_RAMP_FRAMES) % DRILL_RAMP_FRAMES;
            if (extra > 4 && extra < DRILL_RAMP_FRAMES - 4) {
                if (!jumps.empty() && i - jumps.back().first < (size_t)RATE / 2)
                    jumps.back().second = (jumps.back().second + extra) % DRILL_RAMP_FRAMES;
                else
                    jumps.push_back({i, extra});
            }
        }
        prev = f;
        prev_at = i;
    }
    ASSERT_EQ(jumps.size(), 2u) << "one jump per burst";
    for (size_t k = 0; k < 2; k++) {
        long want = (long)(bursts[k].frames % DRILL_RAMP_FRAMES);
        long off = (jumps[k].second - want + DRILL_RAMP_FRAMES + DRILL_RAMP_FRAMES / 2) % DRILL_RAMP_FRAMES -
                   DRILL_RAMP_FRAMES / 2;
        printf("burst drill: %llu frames ahead, the reader skipped it give or take %+ld frames\n",
               (unsigned long long)bursts[k].frames, off);
        // Landing the target behind the writer: off by the fill's swing and
        // by what the writer and the DAC did while the burst was written,
        // not by the target itself (3840 frames).
        EXPECT_LE(std::abs(off), 3 * PERIOD) << "burst " << bursts[k].frames;
    }
}

TEST(WriterDrill, WriterStartingOverIsFollowedWithoutARestart)
{
    // The writer has run for an hour when it starts over at write_pos 0:
    // the fill (writer minus reader) drops far below the underrun threshold,
    // which counts one underrun and puts the reader at the writer's new
    // position; priming from there needs the target of new audio.
    drill_daemon d("drill-restart");
    ring_spec ring;
    ring.write_pos = (uint64_t)3600 * RATE * 16;
    ASSERT_TRUE(ring_write_file(d.rig.ring(), ring));
    tap_writer tap(d.rig.ring(), concat(sine_slots(), {"--restart-at", "3"}));
    ASSERT_TRUE(tap.started);
    auto writer_start = drill_clock::now();
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(proc_wait_for(&d.h, "ASRC primed: MEDIA fill=80ms\n", 5000)) << d.h.err;
    ASSERT_TRUE(proc_wait_for(&d.h, "ASRC primed: MEDIA fill=80ms\n", 10000, 2)) << d.h.err;
    long long recovered_ms = ms_since(writer_start) - 3000;
    printf("restart drill: streaming again %lld ms after the writer started over\n", recovered_ms);
    EXPECT_LE(recovered_ms, 3000);
    ASSERT_TRUE(proc_wait_for(&d.h, "[+10s]", 20000)) << d.h.err;
    proc_result r = d.stop();
    expect_clean_stop(r);
    std::vector<stats_line> lines = stats_lines(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().under, 1u);

    std::string raw = read_file(d.out);
    std::vector<silent_run> runs = silent_runs(raw, 20);
    ASSERT_EQ(runs.size(), 2u);
    // Silent from the underrun until the target of new audio is there.
    EXPECT_GE(runs[1].frames, (size_t)(TARGET - PERIOD));
    EXPECT_LE(runs[1].frames, (size_t)(TARGET + 3 * PERIOD));
    EXPECT_GT(capture_peak(raw, runs[1].first + runs[1].frames, raw.size() / 4), 7000);
}

TEST(WriterDrill, WriterStartingOverWhileTheReaderPrimesIsFollowed)
{
    // The writer (an hour in) stalls, so the reader underruns and primes;
    // it starts over while the reader waits. The fill is then negative and
    // stays below the target until the writer passes the old position: an
    // hour of silence, unless priming notices the writer went backwards.
    drill_daemon d("drill-restart-priming");
    ring_spec ring;
    ring.write_pos = (uint64_t)3600 * RATE * 16;
    ASSERT_TRUE(ring_write_file(d.rig.ring(), ring));
    tap_writer tap(d.rig.ring(),
                   concat(sine_slots(), {"--stall-at", "3", "--stall-for", "1", "--restart-at", "3.5"}));
    ASSERT_TRUE(tap.started);
    auto writer_start = drill_clock::now();
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(proc_wait_for(&d.h, "ASRC primed: MEDIA fill=80ms\n", 5000)) << d.h.err;
    // The restart takes effect when the stall ends, 4 s after the start.
    bool again = proc_wait_for(&d.h, "ASRC primed: MEDIA fill=80ms\n", 4000 + 5000, 2);
    if (again)
        printf("restart while priming: streaming again %lld ms after the writer started over\n",
               ms_since(writer_start) - 4000);
    EXPECT_TRUE(again) << "not streaming within 5 s of the restart\n" << d.h.err;
    proc_result r = d.stop();
    expect_clean_stop(r);
}

}  // namespace
