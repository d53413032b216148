// Unplug drills: the simulated DAC's device directory is removed while the
// daemon streams and restored after 1 s, 10 s and 60 s. After each replug
// the daemon must stream again by itself (a new "ASRC primed" line, audio in
// the DAC's bytes) within one retry period of the open loop plus the
// priming, and after all of them hold no more descriptors or memory than
// before the first. Short blocks (-O 240: 5 ms) keep the drill quick.
#include "tests/drills/drill_support.h"

#include <gtest/gtest.h>

namespace {

constexpr int RATE = 48000;
constexpr long long RETRY_MS = 2000;      // the open loop's wait between attempts
constexpr long long RECOVERY_SLACK_MS = 4000;  // priming, and a loaded test machine

TEST(UnplugDrill, StreamingResumesAfterUnplugsOfOneTenAndSixtySeconds)
{
    drill_daemon d("drill-unplug");
    ASSERT_TRUE(ring_write_file(d.rig.ring(), ring_spec{}));
    tap_writer tap(d.rig.ring(), sine_slots());
    ASSERT_TRUE(tap.started);
    ASSERT_TRUE(d.start({"-O", "240"}));
    ASSERT_TRUE(proc_wait_for(&d.h, "ASRC primed: MEDIA fill=80ms\n", 5000)) << d.h.err;
    ASSERT_TRUE(proc_wait_for(&d.h, "[+0s]", 5000)) << d.h.err;
    // Two laps of the ring first, so that all of its pages are resident.
    pump_for(&d.h, 3000);
    proc_figures start = proc_figures_of(d.h.pid);
    ASSERT_GT(start.rss_kb, 0);

    const int unplugged_seconds[] = {1, 10, 60};
    int cycle = 0;
    for (int secs : unplugged_seconds) {
        cycle++;
        // Lines count from the moment of the unplug and of the replug (the
        // first failed write after an unplug takes the stop/prepare path
        // and may be followed by one more primed block before the disconnect).
        size_t at_unplug = d.h.err.size();
        ASSERT_EQ(rmdir(d.device_dir().c_str()), 0);
        ASSERT_TRUE(wait_for_from(&d.h, "USB DAC disconnected, will reconnect\n", at_unplug, 3000)) << d.h.err;
        pump_for(&d.h, secs * 1000LL);
        size_t captured = capture_frames(d.out);
        size_t at_replug = d.h.err.size();
        ASSERT_TRUE(make_dirs(d.device_dir()));
        auto replugged = drill_clock::now();
        ASSERT_TRUE(wait_for_from(&d.h, "ASRC primed: MEDIA fill=80ms\n", at_replug, RETRY_MS + 10000))
            << "unplugged " << secs << " s\n" << d.h.err;
        long long ms = ms_since(replugged);
        printf("unplug drill: unplugged %d s, streaming again %lld ms after the replug (real-time "
               "writer: %s)\n",
               secs, ms, tap.realtime ? "yes" : "no");
        EXPECT_LE(ms, RETRY_MS + RECOVERY_SLACK_MS) << "unplugged " << secs << " s";
        // Audio reaches the DAC again: half a second of it after the replug.
        ASSERT_TRUE(wait_until([&] { return capture_frames(d.out) > captured + RATE / 2 + 4800; }, 10000, &d.h));
        std::string raw = read_file(d.out);
        EXPECT_GT(capture_peak(raw, captured, raw.size() / 4), 7000) << "unplugged " << secs << " s";
    }
    pump_for(&d.h, 1000);
    proc_figures end = proc_figures_of(d.h.pid);
    printf("unplug drill: RSS %ld kB before the first unplug, %ld kB after the last replug; "
           "descriptors %d before, %d after\n",
           start.rss_kb, end.rss_kb, start.fds, end.fds);
    EXPECT_EQ(end.fds, start.fds);
    EXPECT_LE(end.rss_kb, start.rss_kb + DRILL_RSS_SLACK_KB);

    proc_result r = d.stop();
    expect_clean_stop(r);
    EXPECT_EQ(count_of(r.err, "USB DAC open card0/dev0 fmt=S16_LE\n"), cycle + 1);
    // While unplugged the open loop waits quietly: its first message at
    // once, then one every 30 s.
    int waiting = count_of(r.err, "waiting for USB DAC...\n");
    EXPECT_GE(waiting, 4) << r.err;
    EXPECT_LE(waiting, 5) << r.err;
}

}  // namespace
