// Connection to the simulated USB DAC on its real clock, with a tap writer
// running in real time: waiting, the format fallback, a fixed card, unplug
// and replug, a better card, and stops at any moment.
#include "tests/daemon/daemon_rig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <unistd.h>

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A tapsim writer feeding the rig's ring until the test ends.
struct tap_writer {
    proc_handle h;
    // Each slot becomes a "--slot" argument to tapsim; the default feeds two sines.
    explicit tap_writer(const daemon_rig& d, std::vector<std::string> slots = {"1=sine:440:8000", "2=sine:660:8000"})
    {
        proc_spec s;
        s.argv = {bin_tapsim(), "run", d.ring()};
        for (auto& slot : slots) {
            s.argv.push_back("--slot");
            s.argv.push_back(slot);
        }
        EXPECT_EQ(proc_start(&h, s), 0);
    }
    // The writer is stopped with SIGTERM and given up to 5000 ms to exit.
    ~tap_writer()
    {
        proc_signal(&h, SIGTERM);
        proc_finish(&h, 5000);
    }
};

// ThreadSanitizer slows the daemon's exit (its own bookkeeping at the end of
// the process) by about a second: bounds on how soon a stop completes allow
// for that there.
#if defined(__SANITIZE_THREAD__)
constexpr long long STOP_SLACK_MS = 1500;
#else
constexpr long long STOP_SLACK_MS = 0;
#endif

// Whole milliseconds elapsed since t on the steady clock.
long long ms_since(steady_clock::time_point t)
{
    return std::chrono::duration_cast<milliseconds>(steady_clock::now() - t).count();
}

TEST(Connect, WaitsForADacAndOpensItAtTheNextAttempt)
{
    daemon_rig d("connect-wait");
    ASSERT_TRUE(ring_write_file(d.ring(), ring_spec{}));
    tap_writer tap(d);
    proc_handle h;
    ASSERT_EQ(proc_start(&h, d.setup({})), 0);
    ASSERT_TRUE(proc_wait_for(&h, "waiting for USB DAC...\n", 5000)) << h.err;
    // Attempts 1 ... 14 are quiet: no second line within the next 5 s.
    EXPECT_FALSE(proc_wait_for(&h, "waiting for USB DAC...\n", 5000, 2)) << h.err;
    // Card 2 appears only after the daemon is already waiting; the open must follow within 2.5 s.
    root_add_card(d.root, 2, "Dac", "USB-Audio - Test DAC", {0});
    auto plugged = steady_clock::now();
    ASSERT_TRUE(proc_wait_for(&h, "USB DAC open card2/dev0 fmt=S16_LE\n", 4000)) << h.err;
    EXPECT_LE(ms_since(plugged), 2500);
    EXPECT_TRUE(proc_wait_for(&h, "ASRC primed: MEDIA fill=80ms\n", 3000)) << h.err;
    proc_signal(&h, SIGINT);
    proc_result r = proc_finish(&h, 5000);
    EXPECT_EQ(r.exit_code, 0);
    // No mixer file was written for card 2, so the daemon reports no mixer and carries on.
    EXPECT_NE(r.err.find("mixer: card2 \xe2\x80\x94 no mixer (ok for some DACs)\n"), std::string::npos);
    // The last 18 bytes of stderr must be exactly the stop line.
    EXPECT_EQ(r.err.substr(r.err.size() - 18), "sonoduct: stopped\n");
}

TEST(Connect, FallsBackToTheFirstFormatTheCardAccepts)
{
    const struct {
        const char* formats;
        const char* name;
        unsigned bytes;
    } cases[] = {{"S32_LE", "S32_LE", 4}, {"S24_3LE,S32_LE", "S24_3LE", 3}, {"S16_LE", "S16_LE", 2}};
    for (const auto& c : cases) {
        daemon_rig d("connect-format");
        ASSERT_TRUE(ring_write_file(d.ring(), ring_spec{}));
        root_add_card(d.root, 0, "Dac", "USB-Audio - Test DAC", {0});
        // 960 frames of 8 channels; only channels 1 and 2 carry 1000+i, the rest are zero.
        std::vector<int16_t> tap(960 * 8, 0);
        for (size_t i = 0; i < 960; i++) tap[i * 8 + 1] = tap[i * 8 + 2] = (int16_t)(1000 + i);
        ASSERT_TRUE(write_file(d.root + "/tap.raw", std::string((const char*)tap.data(), tap.size() * 2)));
        proc_spec s = d.setup({});
        s.env.push_back(std::string("SONODUCT_SIM_FORMATS=") + c.formats);
        s.env.push_back("SONODUCT_SIM_CLOCK=virtual");
        s.env.push_back("SONODUCT_SIM_TAP=" + d.root + "/tap.raw");
        s.env.push_back("SONODUCT_SIM_OUT=" + d.root + "/out.raw");
        // With a virtual clock the run ends after 7680 frames, so the output has a fixed size.
        s.env.push_back("SONODUCT_SIM_STOP_FRAMES=" + std::to_string(8 * 960));
        proc_result r = proc_run(s, 30000);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.err.find(std::string("USB DAC open card0/dev0 fmt=") + c.name + "\n"), std::string::npos)
            << r.err;
        std::string out = read_file(d.root + "/out.raw");
        ASSERT_EQ(out.size(), 8u * 960 * 2 * c.bytes) << c.name;
        // Audio frames hold the 16-bit value in the top bytes, zero below.
        const uint8_t* o = (const uint8_t*)out.data();
        // The test expects the tapped values from frame 3840 on, i.e. after four blocks of 960
        // frames.
        size_t first_audio = 4 * 960 * 2 * c.bytes;
        for (size_t f = 0; f < 960; f++) {
            const uint8_t* smp = o + first_audio + f * 2 * c.bytes;
            // For S16_LE this loop checks no bytes; for S24_3LE it checks byte 0; for S32_LE bytes
            // 0 and 1.
            for (unsigned b = 0; b + 2 < c.bytes; b++) ASSERT_EQ(smp[b], 0) << c.name << " frame " << f;
            int v = (int16_t)(smp[c.bytes - 2] | smp[c.bytes - 1] << 8);
            ASSERT_NEAR(v, 1000 + (int)f, 1) << c.name << " frame " << f;  // plus dither
        }
    }
}

TEST(Connect, FixedCardIsWaitedForWithoutDiscovery)
{
    daemon_rig d("connect-fixed");
    ASSERT_TRUE(ring_write_file(d.ring(), ring_spec{}));
    root_add_card(d.root, 1, "Dac", "USB-Audio - Test DAC", {0});  // discovery would pick this
    proc_handle h;
    // With -C 3 only card 3 is waited for, so card 1 is never opened and the generic waiting line
    // never appears.
    ASSERT_EQ(proc_start(&h, d.setup({"-C", "3"})), 0);
    ASSERT_TRUE(proc_wait_for(&h, "waiting for USB DAC (card 3)...\n", 5000)) << h.err;
    EXPECT_FALSE(proc_wait_for(&h, "USB DAC open", 2500)) << h.err;
    auto sent = steady_clock::now();
    proc_signal(&h, SIGTERM);  // during the 2-second wait
    proc_result r = proc_finish(&h, 5000);
    // A stop during the wait must finish within 1 s, plus slack under ThreadSanitizer.
    EXPECT_LT(ms_since(sent), 1000 + STOP_SLACK_MS);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err.find("waiting for USB DAC...\n"), std::string::npos);
    EXPECT_EQ(r.err.substr(r.err.size() - 18), "sonoduct: stopped\n");
}

TEST(Connect, UnplugWhileStreamingReconnectsWithoutARestart)
{
    daemon_rig d("connect-unplug");
    ASSERT_TRUE(ring_write_file(d.ring(), ring_spec{}));
    root_add_card(d.root, 0, "Dac", "USB-Audio - Test DAC", {0});
    tap_writer tap(d);
    proc_handle h;
    ASSERT_EQ(proc_start(&h, d.setup({})), 0);
    ASSERT_TRUE(proc_wait_for(&h, "[+0s]", 5000)) << h.err;
    std::string dev = d.root + "/proc/asound/card0/pcm0p";
    // Removing the device directory while streaming unplugs the card under an open handle.
    ASSERT_EQ(rmdir(dev.c_str()), 0);
    auto unplugged = steady_clock::now();
    ASSERT_TRUE(proc_wait_for(&h, "USB DAC disconnected, will reconnect\n", 3000)) << h.err;
    ASSERT_TRUE(proc_wait_for(&h, "waiting for USB DAC...\n", 1000)) << h.err;
    EXPECT_LT(ms_since(unplugged), 1500);
    // Waiting 2.5 s before the replug keeps the daemon in its waiting state for several attempts.
    std::this_thread::sleep_for(milliseconds(2500));
    ASSERT_TRUE(make_dirs(dev));
    auto replugged = steady_clock::now();
    // The final argument asks for the second open line, the one after the replug.
    ASSERT_TRUE(proc_wait_for(&h, "USB DAC open card0/dev0 fmt=S16_LE\n", 4000, 2)) << h.err;
    EXPECT_LE(ms_since(replugged), 2500);
    ASSERT_TRUE(proc_wait_for(&h, "ASRC primed: MEDIA fill=80ms\n", 3000, 2)) << h.err;
    proc_signal(&h, SIGTERM);
    proc_result r = proc_finish(&h, 5000);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(count_of(r.err, "sonoduct(ASRC)"), 1);  // one process throughout
    EXPECT_EQ(count_of(r.err, "mixer: card0"), 2);    // mixer prepared after every open
    // The failed write before the disconnect took the stop/prepare path once.
    size_t disc = r.err.find("USB DAC disconnected");
    // The run must never reach the "[+10s]" mark.
    EXPECT_EQ(r.err.find("[+10s]"), std::string::npos);
    EXPECT_NE(disc, std::string::npos);
}

TEST(Connect, BetterCardIsSwitchedToAfterTheCountdownUnlessFixed)
{
    for (bool fixed : {false, true}) {
        daemon_rig d("connect-switch");
        ASSERT_TRUE(ring_write_file(d.ring(), ring_spec{}));
        root_add_card(d.root, 0, "Dac", "USB-Audio - First DAC", {0});
        tap_writer tap(d);
        proc_handle h;
        std::vector<std::string> args = {"-O", "120"};  // 2.5 ms blocks: 150 blocks in 0.375 s
        if (fixed) args = {"-O", "120", "-C", "0"};
        ASSERT_EQ(proc_start(&h, d.setup(args)), 0);
        ASSERT_TRUE(proc_wait_for(&h, "ASRC primed", 5000)) << h.err;
        // A second card appears while streaming on card 0; without -C the daemon must switch to
        // it, with -C 0 it must not within 2.5 s.
        root_add_card(d.root, 1, "Dac2", "USB-Audio - Second DAC", {0});
        if (!fixed) {
            ASSERT_TRUE(proc_wait_for(&h, "USB: better card appeared (card0 -> card1), switching\n", 5000))
                << h.err;
            ASSERT_TRUE(proc_wait_for(&h, "USB DAC open card1/dev0 fmt=S16_LE\n", 2000)) << h.err;
        } else {
            EXPECT_FALSE(proc_wait_for(&h, "better card", 2500)) << h.err;
        }
        proc_signal(&h, SIGINT);
        auto sent = steady_clock::now();
        proc_result r = proc_finish(&h, 5000);
        // Stopping must take under 1 s whether or not a switch happened.
        EXPECT_LT(ms_since(sent), 1000 + STOP_SLACK_MS);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err.substr(r.err.size() - 18), "sonoduct: stopped\n");
    }
}

}  // namespace
