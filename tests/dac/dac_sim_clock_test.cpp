// The simulated DAC's clocks: the virtual clock's tap schedule and what it
// puts into the ring, the stop signal, and the real clock's pacing.
#include "tests/dac/sim_rig.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The expected total is consumed x rate / 48000 x (1 + ppm x 1e-6), rounded down and then cut to a
// whole number of chunks. For example, 1000 frames at 44100 Hz gives 918.75, so 918; 1920 frames
// with chunk 256 gives 7 x 256 = 1792. A plain 64-bit product would overflow in several cases,
// e.g. 10^15 x 48000, and the result is capped at the largest uint64_t.
TEST(SimTapTotal, IsTheExactIntegerScheduleRoundedDownToChunks)
{
    const struct {
        uint64_t consumed;
        uint32_t rate;
        int64_t ppm;
        uint64_t chunk;
        uint64_t expected;
    } cases[] = {
        {0, 48000, 0, 1, 0},
        {960, 48000, 0, 1, 960},
        {960, 48000, 100, 1, 960},            // 960.096
        {10000, 48000, 100, 1, 10001},
        {960, 48000, -100, 1, 959},           // 959.904
        {10000, 48000, -100, 1, 9999},
        {1000, 44100, 0, 1, 918},             // 918.75
        {960, 44100, 0, 1, 882},
        {480, 96000, 0, 1, 960},
        {960, 48000, 0, 256, 768},
        {1920, 48000, 0, 256, 1792},
        {10000, 48000, -100, 256, 9984},
        {1000, 48000, 0, 0, 1000},            // 0 means no chunking
        {999, 48000, 0, 1000, 0},
        {123456789, 48000, -37, 1000, 123452000},
        {1000000000000000ull, 48000, 1, 1, 1000001000000000ull},
        {300000000000000000ull, 44100, -7, 1, 275623070625000000ull},
        {4611686018427387904ull, 48000, 0, 1, 4611686018427387904ull},
        {18446744073709551615ull, 47999, 20, 1, 18446728693736680159ull},
        {18446744073709551615ull, 96000, 0, 1, 18446744073709551615ull},  // saturates
        {48000, 48000, 1000000, 1, 96000},
        {48000, 48000, -999999, 1, 0},        // 0.048
        {48000000, 48000, -999999, 1, 48},
        {0, 0, 0, 1, 0},
        {1000, 0, 0, 1, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dac_sim_tap_total(c.consumed, c.rate, c.ppm, c.chunk), c.expected)
            << c.consumed << " frames at " << c.rate << " Hz, " << c.ppm << " ppm, chunk " << c.chunk;
    }
}

// ---- virtual clock ---------------------------------------------------------

class SimVirtual : public sim_rig {
protected:
    // Every test in this fixture has card 1 and the virtual clock; the ring file path comes from
    // the rig's root.
    void SetUp() override
    {
        sim_rig::SetUp();
        root_add_card(root, 1, "Audio", "USB-Audio - USB Audio", {0});
        setenv("SONODUCT_SIM_CLOCK", "virtual", 1);
        ring = root_ring_path(root);
    }
    bool make_ring(uint32_t channels, uint32_t frame_bytes, uint32_t data_size, uint32_t rate = 48000)
    {
        ring_spec setup;
        setup.channels = channels;
        setup.frame_bytes = frame_bytes;
        setup.data_size = data_size;
        setup.rate = rate;
        return ring_write_file(ring, setup);
    }
    // The 8 bytes at offset 16 of the ring file hold the write position in bytes, compared below
    // against frames x frame_bytes. A file shorter than 24 bytes reads as 0.
    uint64_t write_pos() const
    {
        std::string r = read_file(ring);
        uint64_t v = 0;
        if (r.size() >= 24) memcpy(&v, r.data() + 16, 8);
        return v;
    }
    // Opens card 1, writes blocks of the given frame counts (S16_LE).
    dac_pcm* open_pcm()
    {
        dac_config cfg = config(DAC_FORMAT_S16_LE, 960, 8);
        return dac_pcm_open(1, 0, DAC_PCM_OUT, &cfg);
    }
    // Four bytes per frame because the PCM is 2 channels of 2-byte S16_LE samples.
    static int write_frames(dac_pcm* pcm, unsigned frames)
    {
        std::vector<uint8_t> block(frames * 4u, 0);
        return dac_pcm_write(pcm, block.data(), (unsigned)block.size());
    }
    std::string ring;
};

// Ring frames here are 16 bytes, so write_pos is the tap total x 16. With chunks of 256 the totals
// run 480 -> 256, 960 -> 768 and 1920 -> 1792.
TEST_F(SimVirtual, TapTotalAfterEachWriteFollowsTheDacsConsumption)
{
    const struct {
        const char* what;
        uint32_t rate;
        const char* ppm;    // SONODUCT_SIM_TAP_PPM, null = unset
        const char* chunk;  // SONODUCT_SIM_TAP_CHUNK, null = unset
        std::vector<unsigned> writes;
        std::vector<uint64_t> totals;  // tap frames after each write
    } cases[] = {
        {"same clocks", 48000, nullptr, nullptr, {480, 480, 960}, {480, 960, 1920}},
        {"tap 100 ppm fast", 48000, "100", nullptr, {960, 9040, 10000}, {960, 10001, 20002}},
        {"tap 100 ppm slow", 48000, "-100", nullptr, {960, 9040, 10000}, {959, 9999, 19998}},
        {"44.1 kHz ring", 44100, nullptr, nullptr, {960, 40}, {882, 918}},
        {"chunks of 256", 48000, nullptr, "256", {480, 480, 960}, {256, 768, 1792}},
        {"chunks and slow tap", 48000, "-100", "256", {960, 9040}, {768, 9984}},
        {"empty writes change nothing", 48000, nullptr, nullptr, {0, 480, 0}, {0, 480, 480}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Consumption carries over a close (see TotalsCarryOverACloseAndReopen), so each case
        // resets it first.
        dac_sim_reset();
        ASSERT_TRUE(make_ring(8, 16, 1048576, c.rate));
        if (c.ppm) setenv("SONODUCT_SIM_TAP_PPM", c.ppm, 1);
        if (c.chunk) setenv("SONODUCT_SIM_TAP_CHUNK", c.chunk, 1);
        dac_pcm* pcm = open_pcm();
        ASSERT_NE(dac_pcm_is_ready(pcm), 0) << dac_pcm_get_error(pcm);
        for (size_t i = 0; i < c.writes.size(); i++) {
            ASSERT_EQ(write_frames(pcm, c.writes[i]), 0);
            EXPECT_EQ(write_pos(), c.totals[i] * 16) << "after write " << i;
        }
        dac_pcm_close(pcm);
        // The variables are cleared so the next case starts with no drift and no chunking.
        unsetenv("SONODUCT_SIM_TAP_PPM");
        unsetenv("SONODUCT_SIM_TAP_CHUNK");
    }
}

// Tap frame i, channel c of a 2-channel tap file.
int16_t tap_value(uint64_t i, int c) { return (int16_t)(c == 0 ? 100 + (int)i : -300 - (int)i); }

// The ring's 800 data bytes hold 100 frames of 8 bytes, and the 7-frame tap repeats, so ring slot
// s holds tap frame t mod 7, where t is the newest consumed frame that fell in s.
TEST_F(SimVirtual, TapFramesLoopIntoTheirRingSlotsAndLeaveThePaddingAlone)
{
    // 2 channels in 8-byte frames, 100 frames in the ring, 7 frames of tap.
    const uint64_t ring_frames = 100;
    const uint64_t tap_frames = 7;
    // The tap file holds 7 frames of two interleaved int16 samples, 28 bytes in all.
    std::string tap;
    for (uint64_t i = 0; i < tap_frames; i++) {
        for (int c = 0; c < 2; c++) {
            int16_t v = tap_value(i, c);
            tap.append((const char*)&v, 2);
        }
    }
    const std::string tap_path = root + "/tap.raw";
    ASSERT_TRUE(write_file(tap_path, tap));
    setenv("SONODUCT_SIM_TAP", tap_path.c_str(), 1);

    const struct {
        const char* what;
        std::vector<unsigned> writes;
    } cases[] = {
        {"blocks of 48, wrapping twice", {48, 48, 48, 48, 48}},
        {"one write of more than the ring", {250}},
        {"up to the ring's end, then past it", {99, 1, 100, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dac_sim_reset();
        ASSERT_TRUE(make_ring(2, 8, 800));
        dac_pcm* pcm = open_pcm();
        ASSERT_NE(dac_pcm_is_ready(pcm), 0) << dac_pcm_get_error(pcm);
        uint64_t total = 0;
        for (unsigned n : c.writes) {
            ASSERT_EQ(write_frames(pcm, n), 0);
            total += n;
            EXPECT_EQ(write_pos(), total * 8);
            const std::string r = read_file(ring);
            // The file keeps 64 header bytes plus 1048576 data bytes, although only the first 800
            // data bytes are in use.
            ASSERT_EQ(r.size(), 1048640u);
            for (uint64_t s = 0; s < ring_frames; s++) {
                int16_t want[2] = {0, 0};
                if (s < total) {
                    // Example: after 250 frames, slot 10 last held frame 10 + 100 x ((249 - 10) /
                    // 100) = 210, which is tap frame 210 mod 7 = 0.
                    uint64_t t = s + ring_frames * ((total - 1 - s) / ring_frames);  // newest frame in s
                    want[0] = tap_value(t % tap_frames, 0);
                    want[1] = tap_value(t % tap_frames, 1);
                }
                const uint8_t zeros[4] = {0, 0, 0, 0};
                // Only the first 4 bytes of each 8-byte slot take the two tap samples; the
                // remaining 4 must stay zero.
                ASSERT_EQ(memcmp(r.data() + 64 + s * 8, want, 4), 0) << "slot " << s << " after " << total;
                ASSERT_EQ(memcmp(r.data() + 64 + s * 8 + 4, zeros, 4), 0) << "padding of slot " << s;
            }
        }
        dac_pcm_close(pcm);
    }
}

// Prefilling 0x55 shows exactly which bytes the tap writes. The first 60 slots get zero samples,
// while later slots and all padding keep 0x55.
TEST_F(SimVirtual, WithoutATapFileTheTapWritesSilence)
{
    ASSERT_TRUE(make_ring(2, 8, 800));
    int fd = open(ring.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> fill(800, 0x55);
    ASSERT_EQ(pwrite(fd, fill.data(), fill.size(), 64), 800);
    close(fd);
    dac_pcm* pcm = open_pcm();
    ASSERT_NE(dac_pcm_is_ready(pcm), 0) << dac_pcm_get_error(pcm);
    ASSERT_EQ(write_frames(pcm, 60), 0);
    dac_pcm_close(pcm);
    const std::string r = read_file(ring);
    for (int s = 0; s < 100; s++) {
        const uint8_t* f = (const uint8_t*)r.data() + 64 + s * 8;
        const uint8_t sample = s < 60 ? 0x00 : 0x55;
        for (int b = 0; b < 4; b++) ASSERT_EQ(f[b], sample) << "slot " << s;
        for (int b = 4; b < 8; b++) ASSERT_EQ(f[b], 0x55) << "padding of slot " << s;
    }
    EXPECT_EQ(write_pos(), 60u * 8);
}

// With chunks of 100, 250 frames give 200 tap frames. After the reopen, 60 more bring consumption
// to 310, which gives 300, so the count survives the close.
TEST_F(SimVirtual, TotalsCarryOverACloseAndReopen)
{
    ASSERT_TRUE(make_ring(8, 16, 1048576));
    setenv("SONODUCT_SIM_TAP_CHUNK", "100", 1);
    dac_pcm* pcm = open_pcm();
    ASSERT_NE(dac_pcm_is_ready(pcm), 0) << dac_pcm_get_error(pcm);
    ASSERT_EQ(write_frames(pcm, 250), 0);
    EXPECT_EQ(write_pos(), 200u * 16);
    dac_pcm_close(pcm);
    pcm = open_pcm();
    ASSERT_NE(dac_pcm_is_ready(pcm), 0) << dac_pcm_get_error(pcm);
    ASSERT_EQ(write_frames(pcm, 60), 0);
    EXPECT_EQ(write_pos(), 300u * 16);
    EXPECT_EQ(dac_sim_consumed(), 310u);
    dac_pcm_close(pcm);
}

// Each case removes both files first, so only that case's ring and tap are seen.
TEST_F(SimVirtual, AnUnusableRingOrTapFailsTheOpen)
{
    const std::string tap_path = root + "/tap.raw";
    const struct {
        const char* what;
        bool ring_file;
        ring_spec setup;
        const char* tap;  // content of the tap file, null: SONODUCT_SIM_TAP points nowhere
        const char* text; // part of the error text
    } cases[] = {
        {"no ring", false, ring_spec(), "", "ring"},
        {"bad magic", true, [] { ring_spec s; s.magic = 0x314d4454; return s; }(), "", "bad magic"},
        {"short ring file", true, [] { ring_spec s; s.file_bytes = 4096; return s; }(), "", "shorter"},
        {"no frame size", true, [] { ring_spec s; s.frame_bytes = 0; return s; }(), "", "bad header"},
        {"data area too big", true, [] { ring_spec s; s.data_size = 1048577; return s; }(), "", "bad header"},
        {"no channels", true, [] { ring_spec s; s.channels = 0; return s; }(), "", "bad header"},
        {"missing tap", true, ring_spec(), nullptr, "tap"},
        {"empty tap", true, ring_spec(), "", "tap"},
        {"tap with a partial frame", true, ring_spec(), "0123456789abcdefXY", "tap"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(ring.c_str());
        unlink(tap_path.c_str());
        if (c.ring_file) {
            ASSERT_TRUE(ring_write_file(ring, c.setup));
        }
        if (c.tap) {
            ASSERT_TRUE(write_file(tap_path, c.tap));
        }
        setenv("SONODUCT_SIM_TAP", tap_path.c_str(), 1);
        dac_pcm* pcm = open_pcm();
        EXPECT_EQ(dac_pcm_is_ready(pcm), 0);
        EXPECT_NE(std::string(dac_pcm_get_error(pcm)).find(c.text), std::string::npos)
            << dac_pcm_get_error(pcm);
        dac_pcm_close(pcm);
    }
    // The same ring and a whole 8-channel frame of tap do open.
    ASSERT_TRUE(ring_write_file(ring, ring_spec()));
    ASSERT_TRUE(write_file(tap_path, "0123456789abcdef"));
    dac_pcm* pcm = open_pcm();
    EXPECT_NE(dac_pcm_is_ready(pcm), 0) << dac_pcm_get_error(pcm);
    dac_pcm_close(pcm);
}

// The handler writes this counter, so it is a volatile sig_atomic_t.
volatile sig_atomic_t g_terms = 0;
void count_term(int) { g_terms = g_terms + 1; }

// A handler is installed so SIGTERM counts instead of ending the test process; the old action is
// restored at the end. With 480-frame writes, a stop at 1000 is passed during the third write
// (1440 frames), and a stop at 960 is reached exactly at the second.
TEST_F(SimVirtual, StopFramesRaisesSigtermOnceWhenReached)
{
    struct sigaction sa = {}, old = {};
    sa.sa_handler = count_term;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGTERM, &sa, &old), 0);
    const struct {
        const char* what;
        const char* clock;
        const char* stop;
        std::vector<int> terms;  // signals seen after each write of 480 frames
    } cases[] = {
        {"passed within a write", "virtual", "1000", {0, 0, 1, 1, 1}},
        {"reached exactly", "virtual", "960", {0, 1, 1, 1}},
        {"real clock too", "real", "480", {1, 1}},
        {"not set", "virtual", nullptr, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dac_sim_reset();
        g_terms = 0;
        ASSERT_TRUE(make_ring(8, 16, 1048576));
        setenv("SONODUCT_SIM_CLOCK", c.clock, 1);
        if (c.stop) {
            setenv("SONODUCT_SIM_STOP_FRAMES", c.stop, 1);
        } else {
            unsetenv("SONODUCT_SIM_STOP_FRAMES");
        }
        dac_config cfg = config(DAC_FORMAT_S16_LE, 4800, 4);  // the real clock never waits
        for (size_t i = 0; i < c.terms.size(); i++) {
            // A reopen after the signal does not raise it again.
            dac_pcm* pcm = dac_pcm_open(1, 0, DAC_PCM_OUT, &cfg);
            ASSERT_NE(dac_pcm_is_ready(pcm), 0) << dac_pcm_get_error(pcm);
            ASSERT_EQ(write_frames(pcm, 480), 0);
            EXPECT_EQ(g_terms, c.terms[i]) << "after write " << i;
            dac_pcm_close(pcm);
        }
    }
    sigaction(SIGTERM, &old, nullptr);
}

// ---- real clock ------------------------------------------------------------

using SimRealClock = sim_rig;

// The monotonic clock in whole milliseconds keeps wall-clock changes out of the measured time.
int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// 4800 - 960 = 3840 frames take 80 ms at 48000 Hz. At -500000 ppm the rate halves to 24000 Hz, so
// the same frames take 160 ms.
TEST_F(SimRealClock, WritesBlockUntilTheBufferHasDrainedAtTheDacRate)
{
    root_add_card(root, 1, "Audio", "USB-Audio - USB Audio", {0});
    // Ten blocks of 480 into a 960-frame buffer: the last one is queued once
    // 4800 - 960 frames have played, at 48000 x (1 + ppm x 1e-6) per second.
    const struct {
        const char* ppm;
        int64_t min_ms;
    } cases[] = {
        {nullptr, 79},     // 80 ms
        {"-500000", 159},  // 160 ms
    };
    // 480 frames x 4 bytes of 2-channel S16_LE.
    std::vector<uint8_t> block(480 * 4, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ppm ? c.ppm : "0");
        if (c.ppm) setenv("SONODUCT_SIM_PPM", c.ppm, 1);
        dac_config cfg = config(DAC_FORMAT_S16_LE, 480, 2);
        dac_pcm* pcm = dac_pcm_open(1, 0, DAC_PCM_OUT, &cfg);
        ASSERT_NE(dac_pcm_is_ready(pcm), 0) << dac_pcm_get_error(pcm);
        int64_t t0 = now_ms();
        for (int i = 0; i < 10; i++) ASSERT_EQ(dac_pcm_write(pcm, block.data(), (unsigned)block.size()), 0);
        int64_t elapsed = now_ms() - t0;
        dac_pcm_close(pcm);
        // The minimum is one millisecond under the exact time to allow for now_ms truncating to
        // whole milliseconds.
        EXPECT_GE(elapsed, c.min_ms);
        EXPECT_LT(elapsed, 10000);  // it does end
        unsetenv("SONODUCT_SIM_PPM");
    }
}

// Two 480-frame writes fill the 960-frame buffer, which plays in 20 ms. After the buffer runs dry,
// further writes still succeed with no error text, and all six blocks (2880 frames) count as
// consumed.
TEST_F(SimRealClock, ABufferThatRanDryRecoversSilently)
{
    root_add_card(root, 1, "Audio", "USB-Audio - USB Audio", {0});
    dac_config cfg = config(DAC_FORMAT_S16_LE, 480, 2);
    dac_pcm* pcm = dac_pcm_open(1, 0, DAC_PCM_OUT, &cfg);
    ASSERT_NE(dac_pcm_is_ready(pcm), 0) << dac_pcm_get_error(pcm);
    std::vector<uint8_t> block(480 * 4, 0);
    ASSERT_EQ(dac_pcm_write(pcm, block.data(), (unsigned)block.size()), 0);
    ASSERT_EQ(dac_pcm_write(pcm, block.data(), (unsigned)block.size()), 0);
    usleep(60 * 1000);  // three times the buffer
    for (int i = 0; i < 4; i++) EXPECT_EQ(dac_pcm_write(pcm, block.data(), (unsigned)block.size()), 0);
    EXPECT_STREQ(dac_pcm_get_error(pcm), "");
    EXPECT_EQ(dac_sim_consumed(), 6u * 480);
    dac_pcm_close(pcm);
}

}  // namespace
