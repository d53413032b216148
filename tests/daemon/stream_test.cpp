// The audio path end to end through the real daemon and the simulated DAC on
// its virtual clock: the DAC's bytes compared with an independent
// expectation.
#include "tests/daemon/daemon_rig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

uint32_t xorshift(uint32_t x)
{
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// Triangular dither: two generator steps, the difference of two 24-bit uniforms.
float dither(uint32_t* state)
{
    uint32_t r1 = xorshift(*state);
    uint32_t r2 = xorshift(r1);
    *state = r2;
    float u1 = (float)(r1 >> 8) * (1.0f / 16777216.0f);
    float u2 = (float)(r2 >> 8) * (1.0f / 16777216.0f);
    return u1 - u2;
}

int clamp16(float v)
{
    if (v > 32767.0f) return 32767;
    if (v < -32768.0f) return -32768;
    return (int)v;
}

// 8-channel tap audio: media left and right on channels 1 and 2, the rest 0.
std::vector<int16_t> media_tap(size_t frames)
{
    std::vector<int16_t> tap(frames * 8, 0);
    uint32_t lcg = 12345;
    for (size_t i = 0; i < frames; i++) {
        lcg = lcg * 1664525u + 1013904223u;
        tap[i * 8 + 1] = (int16_t)(20000.0 * std::sin(2 * M_PI * 997.0 * i / 48000.0));
        tap[i * 8 + 2] = (int16_t)((int32_t)(lcg >> 16) % 30000 - 15000);
    }
    return tap;
}

std::string tap_bytes(const std::vector<int16_t>& tap)
{
    return std::string((const char*)tap.data(), tap.size() * 2);
}

TEST(Stream, OutputIsTheTapsMediaPlusDitherBitForBit)
{
    daemon_rig d("stream-exact");
    ASSERT_TRUE(ring_write_file(d.ring(), ring_spec{}));
    root_add_card(d.root, 1, "Dac", "USB-Audio - Test DAC", {0});
    const size_t tap_frames = 48000 + 17;  // not a multiple of the period: the loop point moves
    std::vector<int16_t> tap = media_tap(tap_frames);
    ASSERT_TRUE(write_file(d.root + "/tap.raw", tap_bytes(tap)));
    const uint64_t stop = 30 * 960;
    proc_spec s = d.setup({});
    s.env.push_back("SONODUCT_SIM_CLOCK=virtual");
    s.env.push_back("SONODUCT_SIM_TAP=" + d.root + "/tap.raw");
    s.env.push_back("SONODUCT_SIM_OUT=" + d.root + "/out.raw");
    s.env.push_back("SONODUCT_SIM_STOP_FRAMES=" + std::to_string(stop));
    proc_result r = proc_run(s, 60000);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("USB DAC open card1/dev0 fmt=S16_LE\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ASRC primed: MEDIA fill=80ms\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("sonoduct: stopped\n"), std::string::npos);

    std::string out = read_file(d.root + "/out.raw");
    ASSERT_EQ(out.size(), stop * 4);
    // Four silent blocks while the tap fills the 3840-frame target, then the
    // tap's frames from frame 0 on, exactly 3840 frames behind the writer.
    const size_t silent = 4 * 960;
    const int16_t* o = (const int16_t*)out.data();
    for (size_t i = 0; i < silent * 2; i++) ASSERT_EQ(o[i], 0) << "silent sample " << i;
    uint32_t dl = 0x9E3779B9u, dr = 0x85EBCA6Bu;
    for (size_t i = 0; i < stop - silent; i++) {
        size_t t = i % tap_frames;
        int l = clamp16(std::rint((float)tap[t * 8 + 1] + dither(&dl)));
        int rr = clamp16(std::rint((float)tap[t * 8 + 2] + dither(&dr)));
        ASSERT_EQ(o[(silent + i) * 2], l) << "frame " << i;
        ASSERT_EQ(o[(silent + i) * 2 + 1], rr) << "frame " << i;
    }
}

}  // namespace
