// Fifty unplug/replug cycles in a row: the device directory goes while the
// daemon streams and comes back after a seeded random wait, so the replug
// lands anywhere in the open loop's 2-second retry period, the way a user's
// hand would. Every replug must end in streaming again; the recovery times
// (replug to the new "ASRC primed" line) are printed with their median and
// worst. Descriptors and resident memory after the last cycle are compared
// with those before the first.
#include "tests/drills/drill_support.h"

#include <gtest/gtest.h>

#include <random>

namespace {

constexpr int CYCLES = 50;
constexpr int MAX_REPLUG_WAIT_MS = 1900;   // below the retry period
constexpr long long RETRY_MS = 2000;
constexpr long long RECOVERY_SLACK_MS = 4000;

unsigned drill_seed()
{
    const char* s = getenv("SONODUCT_DRILL_SEED");
    return s && s[0] ? (unsigned)strtoul(s, nullptr, 10) : 20240611u;
}

TEST(ReplugDrill, FiftyUnplugReplugCyclesInARowEachEndStreaming)
{
    unsigned seed = drill_seed();
    printf("replug drill: seed %u (SONODUCT_DRILL_SEED)\n", seed);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> replug_wait(0, MAX_REPLUG_WAIT_MS);

    drill_daemon d("drill-replug", false);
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

    // Lines are looked for after the moment of the unplug and of the replug:
    // the write that fails first after an unplug is not yet a disconnect
    // (it takes the stop/prepare path), and may be followed by one more
    // primed block before the disconnect is seen.
    std::vector<long long> recovery;
    for (int i = 1; i <= CYCLES; i++) {
        int wait_ms = replug_wait(rng);
        size_t at_unplug = d.h.err.size();
        ASSERT_EQ(rmdir(d.device_dir().c_str()), 0);
        ASSERT_TRUE(wait_for_from(&d.h, "USB DAC disconnected, will reconnect\n", at_unplug, 3000))
            << "cycle " << i << "\n" << d.h.err;
        pump_for(&d.h, wait_ms);
        size_t at_replug = d.h.err.size();
        ASSERT_TRUE(make_dirs(d.device_dir()));
        auto replugged = drill_clock::now();
        ASSERT_TRUE(wait_for_from(&d.h, "ASRC primed: MEDIA fill=80ms\n", at_replug, RETRY_MS + 10000))
            << "cycle " << i << "\n" << d.h.err;
        recovery.push_back(ms_since(replugged));
        EXPECT_LE(recovery.back(), RETRY_MS + RECOVERY_SLACK_MS) << "cycle " << i;
    }
    pump_for(&d.h, 1000);
    proc_figures end = proc_figures_of(d.h.pid);

    std::vector<long long> sorted = recovery;
    std::sort(sorted.begin(), sorted.end());
    long long median = (sorted[CYCLES / 2 - 1] + sorted[CYCLES / 2]) / 2;
    printf("replug drill: %d cycles (real-time writer: %s); recovery after replug: median %lld ms, "
           "worst %lld ms, best %lld ms\n",
           CYCLES, tap.realtime ? "yes" : "no", median, sorted.back(), sorted.front());
    printf("replug drill: RSS %ld kB before the first cycle, %ld kB after the last; descriptors "
           "%d before, %d after\n",
           start.rss_kb, end.rss_kb, start.fds, end.fds);
    EXPECT_EQ(end.fds, start.fds);
    EXPECT_LE(end.rss_kb, start.rss_kb + DRILL_RSS_SLACK_KB);

    // One process throughout, the DAC opened once per replug.
    proc_result r = d.stop();
    expect_clean_stop(r);
    EXPECT_EQ(count_of(r.err, "USB DAC open card0/dev0 fmt=S16_LE\n"), CYCLES + 1);
}

}  // namespace
