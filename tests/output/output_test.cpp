// The output stage on an in-memory ring, checked bit for bit against the
// interpolation, gain glide, soft clip, dither and packing written out here.
#include "bridge/output.h"

#include "bridge/poly.h"
#include "bridge/settings.h"
#include "bridge/tap_ring.h"
#include "eq/eq_runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// --- independent references ---------------------------------------------

uint32_t ref_xorshift(uint32_t x)
{
    // 32-bit xorshift with shifts 13, 17 and 5; zero maps to zero, so the generators need non-zero
    // seeds such as the two in the fixture.
    x = x ^ (x << 13);
    x = x ^ (x >> 17);
    x = x ^ (x << 5);
    return x;
}

// Triangular dither of one channel from its seed.
struct ref_dither {
    // state holds the second of the last two draws, which is what the stage's dither_l or dither_r
    // is compared with after a run.
    uint32_t state;
    float next()
    {
        uint32_t r1 = ref_xorshift(state);
        uint32_t r2 = ref_xorshift(r1);
        state = r2;
        // Each draw keeps its top 24 bits as a fraction in [0, 1); the difference of two such
        // fractions is triangular on (-1, 1), so after rounding the dither alone moves an output
        // by at most one step.
        return (float)(r1 >> 8) / 16777216.0f - (float)(r2 >> 8) / 16777216.0f;
    }
};

float ref_soft_clip(float x)
{
    float mag = x < 0 ? -x : x;
    // Written as !(mag > knee) so that NaN, for which every comparison is false, passes through
    // unchanged; at or below the knee of 31657 the input is returned as is.
    if (!(mag > 31657.0f)) return x;
    // Above the knee the excess is bent by tanh over a width of 1110, so the output approaches
    // 31657 + 1110 = 32767 without passing it; fmaf rounds once, which the bit-exact checks rely
    // on.
    float y = fmaf(tanhf((mag - 31657.0f) / 1110.0f), 1110.0f, 31657.0f);
    return x < 0 ? -y : y;
}

// One dithered, rounded output value before the clamp.
float ref_round(float x, ref_dither* d)
{
    // The dither is added after the soft clip, and rintf rounds half to even under the default
    // rounding mode.
    return rintf(ref_soft_clip(x) + d->next());
}

int ref_clamp(float r)
{
    // Values that rintf produced inside the range are integral, so the cast is exact; only values
    // outside are replaced by the 16-bit limits.
    return r > 32767.0f ? 32767 : r < -32768.0f ? -32768 : (int)r;
}

uint32_t bits(float v)
{
    // Compares floats by their bits, so -0 and 0 differ and NaNs with equal bits compare equal.
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
}

// --- an in-memory ring ----------------------------------------------------

struct mem_ring {
    // Zeroed map of TAP_RING_MAP_BYTES; the header goes at its start and samples from byte 64.
    std::vector<uint8_t> map;
    tap_ring ring{};
    uint32_t channels, frame_bytes, frames;

    // frame_bytes may exceed 2 * channels, leaving samples in memory that the ring header does not
    // count as channels.
    mem_ring(uint32_t channels_, uint32_t frame_bytes_, uint32_t frames_)
        : map(TAP_RING_MAP_BYTES, 0), channels(channels_), frame_bytes(frame_bytes_), frames(frames_)
    {
        tap_ring_header h{};
        h.magic = TAP_RING_MAGIC;
        h.channels = channels;
        h.rate = 48000;
        h.frame_bytes = frame_bytes;
        // data_size fixes the ring length: attach is expected to report exactly frames slots from
        // it.
        h.data_size = frame_bytes * frames;
        std::memcpy(map.data(), &h, sizeof h);
        EXPECT_EQ(tap_ring_attach(&ring, map.data()), 0);
        EXPECT_EQ(ring.ring_frames, frames);
    }
    // Frame number i (any sign) lives in slot i mod frames, non-negative.
    uint8_t* at(int64_t i, int c)
    {
        // C++ % keeps the sign of the dividend, so adding frames and reducing again maps any i
        // into [0, frames): with 64 frames, -1 gives (-1 + 64) % 64 = 63 and 65 gives 1.
        int64_t slot = ((i % (int64_t)frames) + (int64_t)frames) % (int64_t)frames;
        return map.data() + 64 + slot * frame_bytes + 2 * c;
    }
    void put(int64_t i, int c, int16_t v)
    {
        uint8_t* p = at(i, c);
        // Samples are stored little-endian, low byte first.
        p[0] = (uint8_t)((uint16_t)v & 0xff);
        p[1] = (uint8_t)((uint16_t)v >> 8);
    }
    int16_t get(int64_t i, int c)
    {
        uint8_t* p = at(i, c);
        return (int16_t)(uint16_t)(p[0] | p[1] << 8);
    }
    // Every sample of every slot from a reproducible sequence (below the knee
    // after mixing three sources).
    void fill_noise(uint32_t seed, int amplitude)
    {
        // Walks every slot and every 16-bit position in the stride, including positions beyond the
        // header's channel count.
        for (uint32_t s = 0; s < frames; s++)
            for (uint32_t c = 0; c < frame_bytes / 2; c++) {
                // A linear congruential step; the top 16 bits are non-negative, so samples fall in
                // 0 .. amplitude - 1.
                seed = seed * 1664525u + 1013904223u;
                put(s, c, (int16_t)((int32_t)(seed >> 16) % amplitude));
            }
    }
};

// The interpolated value of channel c at read position p, as the table
// convention defines it.
float ref_interp(mem_ring* r, double p, int c)
{
    // The frame is the truncated position, and the fraction is formed in double then narrowed to
    // float, which can round a fraction just below 1 up to 1.0f.
    int64_t n = (int64_t)std::trunc(p);
    float f = (float)(p - (double)n);
    int j = (int)(f * 1024.0f);
    // A fraction of 1.0f gives row 1024, one past the table, so it is held at the last row, 1023.
    if (j > 1023) j = 1023;
    float acc = 0.0f;
    // 32 taps from n - 15 to n + 16, accumulated in order with fmaf; another order or separate
    // rounding would change the low bits the tests compare. For p = 3.25: n = 3, row 256, frames
    // -12 .. 19.
    for (int k = 0; k < 32; k++) acc = fmaf((float)r->get(n - 15 + k, c), g_poly[j * 32 + k], acc);
    return acc;
}

// A packed sample back to its 16-bit value; the padding bytes must be zero.
int unpack(const uint8_t* p, unsigned bps)
{
    // Widths 3 and 4 hold the 16-bit value in their top two bytes with zeroed low bytes; any other
    // width fails the test.
    switch (bps) {
    case 2: return (int16_t)(uint16_t)(p[0] | p[1] << 8);
    case 3: EXPECT_EQ(p[0], 0); return (int16_t)(uint16_t)(p[1] | p[2] << 8);
    case 4: EXPECT_EQ(p[0], 0); EXPECT_EQ(p[1], 0); return (int16_t)(uint16_t)(p[2] | p[3] << 8);
    }
    ADD_FAILURE() << "width " << bps;
    return 0;
}

struct stereo {
    int l, r;
};

// --- fixture --------------------------------------------------------------

struct OutputStage : ::testing::Test {
    // poly_build fills g_poly once for the suite; ref_interp and the stage both read it.
    static void SetUpTestSuite() { poly_build(); }

    eq_runtime* eq = nullptr;
    output_state st{};
    bridge_options opt{};
    // The same two seeds that output_init is expected to load, so the references step in lockstep
    // with the stage.
    ref_dither dl{0x9E3779B9u}, dr{0x85EBCA6Bu};

    void SetUp() override
    {
        // g_gain is shared by every test, so it is reset to unity before and after each one.
        for (auto& g : g_gain) g.store(1.0f);
        eq = eq_create();
        ASSERT_NE(eq, nullptr);
        opt.gain = 1.0;
        opt.Lch = 1;
        opt.Rch = 2;
        // Media left and right come from channels 1 and 2 at unity master gain; -1 turns phone and
        // nav off.
        opt.phone_ch = -1;
        opt.nav_ch = -1;
    }
    void TearDown() override
    {
        eq_destroy(eq);
        for (auto& g : g_gain) g.store(1.0f);
    }

    stereo frame(mem_ring* r, double p, unsigned bps = 2)
    {
        uint8_t slot[8];
        // The 0xAA filler makes any padding byte the stage leaves unwritten trip unpack's zero
        // checks.
        std::memset(slot, 0xAA, sizeof slot);
        output_frame(&st, &r->ring, eq, p, slot, bps);
        return {unpack(slot, bps), unpack(slot + bps, bps)};
    }
};

// --- soft clip --------------------------------------------------------------

TEST(SoftClip, MatchesReferenceAndMirrorsNegatives)
{
    // Inputs straddle the knee at 31657, the stretch up to about 31672 where the curve still
    // rounds to the identity, and far above it up to infinity.
    const float inputs[] = {0.0f, 1.0f, 12345.5f, 31656.99f, 31657.0f, 31657.002f, 31660.0f,
                            31671.0f, 31672.0f, 31672.34f, 31673.0f, 31700.0f, 32000.0f,
                            32767.0f, 33000.0f, 39790.0f, 39791.0f, 65534.0f, 1e6f, 3e38f,
                            INFINITY};
    for (float x : inputs) {
        EXPECT_EQ(bits(soft_clip(x)), bits(ref_soft_clip(x))) << x;
        // The curve is odd to the bit: a negative input gives exactly the negated result.
        EXPECT_EQ(bits(soft_clip(-x)), bits(-soft_clip(x))) << x;
        EXPECT_LE(soft_clip(x), 32767.0f) << x;
        EXPECT_GE(soft_clip(-x), -32767.0f) << x;
    }
}

TEST(SoftClip, KneeAndJustAboveComeBackUnchangedInSinglePrecision)
{
    // Up to about 31672 the curve's departure from the identity (a^3/3 of
    // the tanh series, scaled) is below half a float step.
    for (float a = 31657.0f; a <= 31672.0f; a = nextafterf(a, INFINITY)) {
        // nextafterf visits every float from 31657 to 31672, one step of 2^-9 at a time, about
        // 7700 values.
        ASSERT_EQ(soft_clip(a), a) << a;
        ASSERT_EQ(soft_clip(-a), -a) << a;
    }
}

TEST(SoftClip, AboveTheFlatStretchComesOutSmallerAndRisesTowardFullScale)
{
    float prev = soft_clip(31672.5f);
    // From 31672.5 the output stays below its input and never falls as the input rises; 1e5 is far
    // enough out that tanh rounds to 1 and the result is exactly 32767.
    for (float a = 31672.5f; a < 39000.0f; a += 0.75f) {
        float y = soft_clip(a);
        ASSERT_LT(y, a) << a;
        ASSERT_LT(y, 32767.0f) << a;
        ASSERT_GE(y, prev) << a;
        prev = y;
    }
    EXPECT_EQ(soft_clip(1e5f), 32767.0f);
    EXPECT_EQ(soft_clip(-1e5f), -32767.0f);
    EXPECT_EQ(soft_clip(INFINITY), 32767.0f);
}

// --- packing --------------------------------------------------------------

struct pack_case {
    int value;
    unsigned bps;
    std::vector<uint8_t> bytes;  // one sample
};

TEST(OutputPack, WritesLittleEndianSamplesLeftFirst)
{
    const pack_case cases[] = {
        {-2, 2, {0xFE, 0xFF}},
        {-2, 3, {0x00, 0xFE, 0xFF}},
        {-2, 4, {0x00, 0x00, 0xFE, 0xFF}},
        {32767, 2, {0xFF, 0x7F}},
        {32767, 3, {0x00, 0xFF, 0x7F}},
        {32767, 4, {0x00, 0x00, 0xFF, 0x7F}},
        {-32768, 2, {0x00, 0x80}},
        {-32768, 3, {0x00, 0x00, 0x80}},
        {-32768, 4, {0x00, 0x00, 0x00, 0x80}},
        {1, 2, {0x01, 0x00}},
        {1, 4, {0x00, 0x00, 0x01, 0x00}},
        {0, 3, {0x00, 0x00, 0x00}},
    };
    for (const pack_case& c : cases) {
        uint8_t slot[10];
        std::memset(slot, 0xAA, sizeof slot);
        // The right channel gets a different value so the two halves are told apart.
        output_pack(c.value, 0x1234, slot, c.bps);
        std::vector<uint8_t> left(slot, slot + c.bps);
        EXPECT_EQ(left, c.bytes) << c.value << " in " << c.bps << " bytes";
        EXPECT_EQ(unpack(slot + c.bps, c.bps), 0x1234);
        // The byte after both samples keeps its filler, so nothing past the frame is written.
        EXPECT_EQ(slot[2 * c.bps], 0xAA) << "wrote past the frame";
        // Swapping the arguments puts the same value in the right half.
        output_pack(0x1234, c.value, slot, c.bps);
        std::vector<uint8_t> right(slot + c.bps, slot + 2 * c.bps);
        EXPECT_EQ(right, c.bytes) << c.value << " in " << c.bps << " bytes, right";
    }
}

// --- dither -----------------------------------------------------------------

TEST_F(OutputStage, SilentRingGivesTheSeededDitherSequence)
{
    // The zeroed ring makes every tap 0, so whatever the table row, each output is only the
    // rounded dither.
    mem_ring r(4, 8, 4096);
    output_init(&st, &opt, &r.ring);
    output_block_start(&st);
    std::vector<int> left, right;
    for (int i = 0; i < 2000; i++) {
        stereo got = frame(&r, 100.0 + i * 1.37);
        int want_l = (int)rintf(dl.next());
        int want_r = (int)rintf(dr.next());
        ASSERT_EQ(got.l, want_l) << "frame " << i;
        ASSERT_EQ(got.r, want_r) << "frame " << i;
        ASSERT_GE(got.l, -1);
        ASSERT_LE(got.l, 1);
        ASSERT_GE(got.r, -1);
        ASSERT_LE(got.r, 1);
        left.push_back(got.l);
        right.push_back(got.r);
    }
    EXPECT_NE(left, right);
    for (int v : {-1, 0, 1}) {
        EXPECT_NE(std::count(left.begin(), left.end(), v), 0) << v;
        EXPECT_NE(std::count(right.begin(), right.end(), v), 0) << v;
    }
    EXPECT_EQ(st.clip_count, 0u);
    // After 2000 frames the stage's generator states equal the references', matching ref_dither's
    // two draws per channel per frame.
    EXPECT_EQ(st.dither_l, dl.state);
    EXPECT_EQ(st.dither_r, dr.state);
}

struct seeded_frame {
    uint32_t state_l, state_r;  // generator states after the frame
    int out_l, out_r;           // ring values 1000 / -1000 plus the rounded dither
};

TEST_F(OutputStage, FirstFramesCarryTheDitherOfTheTwoSeeds)
{
    // The generators stepped outside this program from 0x9E3779B9 and
    // 0x85EBCA6B; the dither values are -0.559, 0.477, -0.076, -0.261 (left)
    // and -0.223, 0.471, 0.819, -0.217 (right).
    const seeded_frame frames[] = {
        {0xe02e553eu, 0xa17f6495u, 999, -1000},
        {0x0183a8b5u, 0x77a435abu, 1000, -1000},
        {0xf989d237u, 0x0185c1edu, 1000, -999},
        {0xfcfbedbfu, 0xc66d3a1fu, 1000, -1000},
    };
    mem_ring r(4, 8, 256);
    // A constant 1000 left and -1000 right; the listed outputs are these plus the rounded dither:
    // 1000 - 0.559 = 999.441 rounds to 999, and -1000 + 0.819 = -999.181 rounds to -999.
    for (int i = 0; i < 256; i++) {
        r.put(i, 1, 1000);
        r.put(i, 2, -1000);
    }
    output_init(&st, &opt, &r.ring);
    output_block_start(&st);
    for (const seeded_frame& f : frames) {
        stereo got = frame(&r, 50.0);
        EXPECT_EQ(st.dither_l, f.state_l);
        EXPECT_EQ(st.dither_r, f.state_r);
        EXPECT_EQ(got.l, f.out_l);
        EXPECT_EQ(got.r, f.out_r);
    }
}

// --- gains ------------------------------------------------------------------

struct ramp_case {
    float master;
    float from[3], to[3];  // g_gain media, phone, nav
};

TEST_F(OutputStage, GainsGlideToTheirTargetsAndSnapExactly)
{
    const ramp_case cases[] = {
        {1.0f, {1.0f, 1.0f, 1.0f}, {0.0f, 0.5f, 1.0f}},
        {0.5f, {0.0f, 0.25f, 1.0f}, {1.0f, 0.0f, 0.75f}},
        {2.0f, {0.3f, 1.0f, 0.0f}, {0.3f, 0.1f, 1.0f}},
    };
    for (const ramp_case& c : cases) {
        SCOPED_TRACE(c.master);
        mem_ring r(4, 8, 256);
        for (int i = 0; i < 256; i++) {
            r.put(i, 1, 4000);
            r.put(i, 3, 3000);
            r.put(i, 0, -2000);
        }
        // Gains set before output_init become the starting ramps; those stored after it and read
        // by output_block_start become the targets.
        opt.gain = c.master;
        opt.phone_ch = 3;
        opt.nav_ch = 0;
        for (int s = 0; s < 3; s++) g_gain[s].store(c.from[s]);
        output_init(&st, &opt, &r.ring);
        for (int s = 0; s < 3; s++) g_gain[s].store(c.to[s]);
        output_block_start(&st);
        // output_init reloaded the seeds, so the references start over too.
        dl = {0x9E3779B9u};
        dr = {0x85EBCA6Bu};

        float g[3], target[3];
        int snapped[3] = {-1, -1, -1};
        for (int s = 0; s < 3; s++) {
            // Both ends of each glide are the per-source gain times the master gain.
            g[s] = c.from[s] * c.master;
            target[s] = c.to[s] * c.master;
        }
        for (int i = 0; i < 20000; i++) {
            for (int s = 0; s < 3; s++) {
                float was = g[s];
                // Each frame closes 8e-4 of the remaining distance in one fmaf, then snaps to the
                // target once within 1e-4, so the glide ends exactly on it.
                g[s] = fmaf(8e-4f, target[s] - g[s], g[s]);
                if (fabsf(target[s] - g[s]) < 1e-4f) g[s] = target[s];
                // Records the frame on which a moving glide first lands on its target.
                if (g[s] == target[s] && was != target[s]) snapped[s] = i;
            }
            // Integer positions 100 .. 149 read constant samples, so only the gains change the
            // output.
            stereo got = frame(&r, 100.0 + (i % 50));
            ASSERT_EQ(bits(st.ramp_media), bits(g[0])) << "frame " << i;
            ASSERT_EQ(bits(st.ramp_phone), bits(g[1])) << "frame " << i;
            ASSERT_EQ(bits(st.ramp_nav), bits(g[2])) << "frame " << i;
            // This frame's output already carries this frame's gains.
            float l = fmaf(-2000.0f, g[2], fmaf(3000.0f, g[1], 4000.0f * g[0]));
            float rr = fmaf(-2000.0f, g[2], fmaf(3000.0f, g[1], 0.0f * g[0]));
            ASSERT_EQ(got.l, ref_clamp(ref_round(l, &dl))) << "frame " << i;
            ASSERT_EQ(got.r, ref_clamp(ref_round(rr, &dr))) << "frame " << i;
        }
        for (int s = 0; s < 3; s++) {
            // 20000 frames cover the longest glide here, a distance of 2 at master gain 2, which
            // needs roughly ln(2e4) / 8e-4, about 12400 frames.
            EXPECT_EQ(g[s], target[s]) << "source " << s;
            if (c.from[s] != c.to[s]) {
                EXPECT_GT(snapped[s], 0) << "source " << s;
            }
        }
    }
}

TEST_F(OutputStage, MediaGainFromOneToZeroReachesExactZeroWhenBelowSnapDistance)
{
    mem_ring r(4, 8, 256);
    output_init(&st, &opt, &r.ring);
    g_gain[0].store(0.0f);
    output_block_start(&st);
    // Each step keeps (1 - 8e-4) of the distance: the distance falls below
    // 1e-4 after about ln(1e4) / 8e-4 = 11513 frames.
    double dist = 1.0;
    // Counts frames in double until the remainder is below 1e-4; the float glide rounds each step,
    // hence the tolerance of three frames at the end.
    int expect_snap = 0;
    while (true) {
        expect_snap++;
        dist *= 1.0 - 8e-4;
        if (dist < 1e-4) break;
    }
    int snap = -1;
    float prev = st.ramp_media;
    for (int i = 1; i <= 13000; i++) {
        frame(&r, 100.0);
        float g = st.ramp_media;
        // The media ramp never rises on the way down.
        ASSERT_LE(g, prev);
        if (g == 0.0f && snap < 0) {
            snap = i;
            EXPECT_LT(prev, 1.001e-4f);  // the step before was just above the snap distance
        }
        if (snap < 0) {
            // Until the snap, each frame removes 8e-4 of what is left.
            EXPECT_NEAR(prev - g, prev * 8e-4f, 1e-6f) << i;
        }
        prev = g;
    }
    EXPECT_EQ(bits(st.ramp_media), bits(0.0f));
    EXPECT_NEAR(snap, expect_snap, 3);
    // Phone's target was unchanged at 1, so its ramp stayed there.
    EXPECT_EQ(st.ramp_phone, 1.0f);
}

// --- signal path ------------------------------------------------------------

TEST_F(OutputStage, IntegerPositionPassesMediaSamplesThroughPlusDither)
{
    // At whole positions the table's row 0 is expected to return the sample at n exactly, for
    // every packing width.
    for (unsigned bps : {2u, 3u, 4u}) {
        SCOPED_TRACE(bps);
        mem_ring r(4, 8, 1024);
        r.fill_noise(77, 31000);
        for (int i = 0; i < 1024; i++)
            for (int c = 1; c <= 2; c++)
                if (r.get(i, c) == 0) r.put(i, c, 5);  // a zero would take the other taps' dust
        output_init(&st, &opt, &r.ring);
        output_block_start(&st);
        dl = {0x9E3779B9u};
        dr = {0x85EBCA6Bu};
        // Positions run past the 1024 slots, so reads wrap around the ring.
        for (int64_t n = 20; n < 1200; n++) {
            stereo got = frame(&r, (double)n, bps);
            ASSERT_EQ(got.l, (int)rintf((float)r.get(n, 1) + dl.next())) << n;
            ASSERT_EQ(got.r, (int)rintf((float)r.get(n, 2) + dr.next())) << n;
        }
    }
}

TEST_F(OutputStage, RoundingUpTo32768CountsOneClipPerFrameAndWrites32767)
{
    for (unsigned bps : {2u, 3u, 4u}) {
        SCOPED_TRACE(bps);
        mem_ring r(4, 8, 256);
        for (int i = 0; i < 256; i++) {
            r.put(i, 1, 32767);
            r.put(i, 2, 32767);
            r.put(i, 3, -32768);
        }
        opt.gain = 2.0;  // 65534 soft-clips to exactly 32767
        ASSERT_EQ(ref_soft_clip(65534.0f), 32767.0f);
        output_init(&st, &opt, &r.ring);
        output_block_start(&st);
        dl = {0x9E3779B9u};
        dr = {0x85EBCA6Bu};
        // clip_count counts frames, not samples: a frame where both channels round to 32768 adds
        // one.
        uint32_t clips = 0;
        int both = 0, one = 0;
        for (int i = 0; i < 600; i++) {
            // 32767 plus dither rounds to 32766, 32767 or 32768; only 32768 is over, and it is
            // written as 32767.
            float raw_l = rintf(32767.0f + dl.next());
            float raw_r = rintf(32767.0f + dr.next());
            bool over_l = raw_l > 32767.0f, over_r = raw_r > 32767.0f;
            clips += (over_l || over_r) ? 1 : 0;
            both += over_l && over_r;
            one += over_l != over_r;
            stereo got = frame(&r, 100.0);
            ASSERT_EQ(got.l, (int)std::min(raw_l, 32767.0f)) << i;
            ASSERT_EQ(got.r, (int)std::min(raw_r, 32767.0f)) << i;
            ASSERT_EQ(st.clip_count, clips) << i;
        }
        EXPECT_GT(both, 0);  // frames where both went over count once
        EXPECT_GT(one, 0);
    }
}

TEST_F(OutputStage, NegativeFullScaleNeverCounts)
{
    mem_ring r(4, 8, 256);
    for (int i = 0; i < 256; i++) {
        r.put(i, 1, -32768);
        r.put(i, 2, -32768);
    }
    // -32768 at gain 4 soft-clips to -32767; the dither can round that to -32768 or -32766, and
    // neither counts as a clip.
    opt.gain = 4.0;
    output_init(&st, &opt, &r.ring);
    output_block_start(&st);
    for (int i = 0; i < 500; i++) {
        stereo got = frame(&r, 100.0);
        ASSERT_GE(got.l, -32768);
        ASSERT_LE(got.l, -32766);
    }
    EXPECT_EQ(st.clip_count, 0u);
}

struct source_case {
    int phone_ch, nav_ch;   // as configured
    int phone_st, nav_st;   // as the stage keeps them (-1 = off)
};

TEST_F(OutputStage, PhoneAndNavOutsideTheRingAreOffAndNeverRead)
{
    // Four channels in a 16-byte stride: channels 4..7 exist in memory but
    // not in the ring, and carry loud values that must never reach the mix.
    const source_case cases[] = {
        {5, -1, -1, -1}, {4, 4, -1, -1}, {-1, 7, -1, -1}, {3, -1, 3, -1},
        {-1, 0, -1, 0},  {3, 0, 3, 0},   {-7, 6, -1, -1},
    };
    // A phone or nav channel at or above the ring's 4 channels, or negative, is turned off (-1),
    // while 0 .. 3 are kept; init still returns 0 in every case.
    for (const source_case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "phone " << c.phone_ch << " nav " << c.nav_ch);
        mem_ring r(4, 16, 512);
        for (int i = 0; i < 512; i++) {
            r.put(i, 0, -3000);
            r.put(i, 1, 1000 + i);
            r.put(i, 2, -1000 - i);
            r.put(i, 3, 2000);
            // Channels 4 .. 7 lie inside each 16-byte frame but outside the ring's 4 channels.
            for (int c2 = 4; c2 < 8; c2++) r.put(i, c2, 20000);
        }
        opt.phone_ch = c.phone_ch;
        opt.nav_ch = c.nav_ch;
        EXPECT_EQ(output_init(&st, &opt, &r.ring), 0);
        EXPECT_EQ(st.phone_ch, c.phone_st);
        EXPECT_EQ(st.nav_ch, c.nav_st);
        output_block_start(&st);
        dl = {0x9E3779B9u};
        dr = {0x85EBCA6Bu};
        for (int64_t n = 100; n < 400; n++) {
            float l = (float)r.get(n, 1), rr = (float)r.get(n, 2);
            // Phone and nav add to both sides at their unity gains, phone before nav.
            if (c.phone_st >= 0) {
                l = fmaf(2000.0f, 1.0f, l);
                rr = fmaf(2000.0f, 1.0f, rr);
            }
            if (c.nav_st >= 0) {
                l = fmaf(-3000.0f, 1.0f, l);
                rr = fmaf(-3000.0f, 1.0f, rr);
            }
            stereo got = frame(&r, (double)n);
            ASSERT_EQ(got.l, ref_clamp(ref_round(l, &dl))) << n;
            ASSERT_EQ(got.r, ref_clamp(ref_round(rr, &dr))) << n;
        }
        // Meters hold the block's largest magnitude, 2000 for phone and 3000 for nav, or 0 for a
        // source that is off.
        EXPECT_EQ(st.pk_phone, c.phone_st >= 0 ? 2000 : 0);
        EXPECT_EQ(st.pk_nav, c.nav_st >= 0 ? 3000 : 0);
    }
}

TEST_F(OutputStage, MediaChannelOutsideTheRingIsRefused)
{
    mem_ring r(4, 8, 64);
    // Either media channel at 4 or negative makes init fail with -1; 0 and 3, the edges, are still
    // accepted.
    const int bad[][2] = {{4, 2}, {1, 4}, {-1, 2}, {1, -3}};
    for (const auto& b : bad) {
        opt.Lch = b[0];
        opt.Rch = b[1];
        EXPECT_EQ(output_init(&st, &opt, &r.ring), -1) << b[0] << "/" << b[1];
    }
    opt.Lch = 0;
    opt.Rch = 3;
    EXPECT_EQ(output_init(&st, &opt, &r.ring), 0);
}

struct interp_case {
    uint32_t ring_frames;
    double p;
};

TEST_F(OutputStage, FractionalPositionInterpolatesWithTheTableRow)
{
    // Cases wrap around the ring at both ends: the 64-frame ring at p 0 reads frames -15 .. 16,
    // and 131070.75 reads past the last slot.
    const interp_case cases[] = {
        {131072, 1000.3},
        {131072, 1000.5},
        {131072, 5000.0001},
        {131072, 77777.123456789},
        {131072, 131070.75},                        // window runs past the last slot
        {131072, std::nextafter(2000.0, 0.0)},      // fraction rounds to 1.0f: row 1023
        {64, 0.0},
        {64, 3.25},                                 // frames -12 .. 19
        {64, 14.999},
        {64, 63.5},
        {64, 1000.875},
    };
    for (const interp_case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "p " << c.p << " ring " << c.ring_frames);
        mem_ring r(4, 8, c.ring_frames);
        r.fill_noise(c.ring_frames + 1, 9000);
        // Phone on channel 3 and nav on channel 0, so their meters expose their accumulators too.
        opt.phone_ch = 3;
        opt.nav_ch = 0;
        output_init(&st, &opt, &r.ring);
        output_block_start(&st);
        float acc_l = ref_interp(&r, c.p, 1);
        float acc_r = ref_interp(&r, c.p, 2);
        float acc_p = ref_interp(&r, c.p, 3);
        float acc_n = ref_interp(&r, c.p, 0);
        // Only the right output is compared, so only its reference generator needs resetting.
        dr = {0x85EBCA6Bu};
        stereo got = frame(&r, c.p);
        // The unscaled left magnitude shows the accumulator's exact bits.
        EXPECT_EQ(bits(st.media_raw_peak), bits(fabsf(acc_l)));
        EXPECT_EQ(st.pk_media, (int)fabsf(acc_l));
        EXPECT_EQ(st.pk_phone, (int)fabsf(acc_p));
        EXPECT_EQ(st.pk_nav, (int)fabsf(acc_n));
        // Right mix with unity gains: media product first, then phone and nav by fmaf, the order
        // the stage is checked against.
        float right = fmaf(acc_n, 1.0f, fmaf(acc_p, 1.0f, acc_r * 1.0f));
        EXPECT_EQ(got.r, ref_clamp(ref_round(right, &dr)));

        // Phone and nav gains of 2^20 scale exactly, so their truncated
        // meters show every bit of accumulators below 2048.
        g_gain[1].store(1048576.0f);
        g_gain[2].store(1048576.0f);
        for (uint32_t i = 0; i < c.ring_frames; i++) {
            // Dividing by 8 keeps the accumulators under 2048, which the asserts below confirm
            // before the meters rely on it.
            r.put(i, 3, (int16_t)(r.get(i, 3) / 8));
            r.put(i, 0, (int16_t)(r.get(i, 0) / 8));
        }
        acc_p = ref_interp(&r, c.p, 3);
        acc_n = ref_interp(&r, c.p, 0);
        ASSERT_LT(fabsf(acc_p), 2048.0f);
        ASSERT_LT(fabsf(acc_n), 2048.0f);
        // Re-initialising starts the ramps at the new 2^20 gains instead of gliding toward them.
        output_init(&st, &opt, &r.ring);
        output_block_start(&st);
        frame(&r, c.p);
        EXPECT_EQ(st.pk_phone, (int)(fabsf(acc_p) * 1048576.0f));
        EXPECT_EQ(st.pk_nav, (int)(fabsf(acc_n) * 1048576.0f));
        g_gain[1].store(1.0f);
        g_gain[2].store(1.0f);
    }
}

TEST_F(OutputStage, PositionJustBelowWholeFrameUsesRow1023OfTheTruncatedFrame)
{
    // p just below 2000: n = 1999, taps cover frames 1984 .. 2015. Impulses
    // on both sides of each window edge tell which frames were used.
    struct impulse {
        int64_t frame;
        int16_t value;
        int tap;  // tap of row 1023 that meets it, -1 = outside the window
    };
    const impulse impulses[] = {
        {1983, 30000, -1}, {1984, 1000, 0}, {1999, 7, 15}, {2000, 5, 16},
        {2015, 2000, 31}, {2016, 30000, -1},
    };
    mem_ring r(4, 8, 8192);
    // Only the left channel gets impulses; every other sample is zero.
    for (const impulse& im : impulses) r.put(im.frame, 1, im.value);
    output_init(&st, &opt, &r.ring);
    output_block_start(&st);
    float acc = 0.0f;
    for (int k = 0; k < 32; k++) {
        float s = 0.0f;
        for (const impulse& im : impulses)
            if (im.tap == k) s = im.value;
        // Row 1023, because the fraction of nextafter(2000.0, 0.0) rounds to 1.0f; a window
        // shifted by one frame would pick up a 30000 impulse.
        acc = fmaf(s, g_poly[1023 * 32 + k], acc);
    }
    frame(&r, std::nextafter(2000.0, 0.0));
    EXPECT_EQ(bits(st.media_raw_peak), bits(fabsf(acc)));
}

TEST_F(OutputStage, MetersTakeBlockMaximaOfScaledSourcesBeforeTheMix)
{
    mem_ring r(4, 8, 1024);
    for (int i = 0; i < 1024; i++) {
        r.put(i, 1, (int16_t)(i % 7 == 0 ? -3001 : 1500));
        r.put(i, 2, 30000);  // right media is not metered
        r.put(i, 3, (int16_t)(i % 11 == 0 ? 10001 : -200));
        r.put(i, 0, (int16_t)(i % 13 == 0 ? -7777 : 99));
    }
    opt.gain = 1.5;
    opt.phone_ch = 3;
    opt.nav_ch = 0;
    g_gain[0].store(0.5f);
    g_gain[1].store(0.25f);
    g_gain[2].store(2.0f);
    output_init(&st, &opt, &r.ring);
    output_block_start(&st);
    for (int64_t n = 100; n < 140; n++) frame(&r, (double)n);
    // At integer positions the block maxima are 3001 × 0.75 = 2250.75, 10001 × 0.375 = 3750.375
    // and 7777 × 3 = 23331, truncated to int; media_raw_peak keeps the unscaled 3001.
    EXPECT_EQ(st.pk_media, (int)(3001.0f * (0.5f * 1.5f)));
    EXPECT_EQ(st.pk_phone, (int)(10001.0f * (0.25f * 1.5f)));
    EXPECT_EQ(st.pk_nav, (int)(7777.0f * (2.0f * 1.5f)));
    EXPECT_EQ(st.media_raw_peak, 3001.0f);

    // A new block starts from zero.
    output_block_start(&st);
    for (int64_t n = 148; n < 154; n++) frame(&r, (double)n);  // no multiple of 7, 11 or 13
    EXPECT_EQ(st.pk_media, (int)(1500.0f * 0.75f));
    EXPECT_EQ(st.pk_phone, (int)(200.0f * 0.375f));
    EXPECT_EQ(st.pk_nav, (int)(99.0f * 3.0f));
    EXPECT_EQ(st.media_raw_peak, 1500.0f);
}

struct extreme_case {
    double master;
    int pk_media;
};

TEST_F(OutputStage, ExtremeMasterGainSaturatesMetersAndStaysInRange)
{
    // Large finite products saturate the media meter at INT_MAX, whatever the sign of the gain;
    // NaN gains leave it at 0. Outputs stay within 16 bits in every case.
    const extreme_case cases[] = {
        {1e30, INT_MAX}, {-1e30, INT_MAX}, {3e9, INT_MAX}, {1e38, INT_MAX},
        {1e39, 0},   // inf in single precision: inf - inf makes the gain NaN
        {NAN, 0},
    };
    for (const extreme_case& c : cases) {
        SCOPED_TRACE(c.master);
        mem_ring r(4, 8, 256);
        for (int i = 0; i < 256; i++) {
            r.put(i, 1, 1000);
            r.put(i, 2, -1000);
        }
        opt.gain = c.master;
        output_init(&st, &opt, &r.ring);
        output_block_start(&st);
        for (int i = 0; i < 10; i++) {
            stereo got = frame(&r, 100.0 + i);
            EXPECT_GE(got.l, -32768);
            EXPECT_LE(got.l, 32767);
        }
        EXPECT_EQ(st.pk_media, c.pk_media);
    }
}

TEST_F(OutputStage, BlockStartReadsGainsAndInitKeepsSeedsAndCount)
{
    mem_ring r(4, 8, 64);
    opt.gain = 0.5;
    g_gain[0].store(0.8f);
    g_gain[1].store(0.6f);
    g_gain[2].store(0.4f);
    output_init(&st, &opt, &r.ring);
    // output_init starts each ramp at the current source gain times the master gain, loads the two
    // seeds and clears the clip count.
    EXPECT_EQ(st.ramp_media, 0.8f * 0.5f);
    EXPECT_EQ(st.ramp_phone, 0.6f * 0.5f);
    EXPECT_EQ(st.ramp_nav, 0.4f * 0.5f);
    EXPECT_EQ(st.dither_l, 0x9E3779B9u);
    EXPECT_EQ(st.dither_r, 0x85EBCA6Bu);
    EXPECT_EQ(st.clip_count, 0u);
    g_gain[0].store(0.1f);
    g_gain[1].store(0.2f);
    g_gain[2].store(0.3f);
    output_block_start(&st);
    // output_block_start reads the new gains as targets only.
    EXPECT_EQ(st.target_media, 0.1f * 0.5f);
    EXPECT_EQ(st.target_phone, 0.2f * 0.5f);
    EXPECT_EQ(st.target_nav, 0.3f * 0.5f);
    EXPECT_EQ(st.ramp_media, 0.8f * 0.5f);  // the glide starts with the frames
}

TEST_F(OutputStage, EqualiserRunsBetweenMixAndSoftClip)
{
    // A recipe of gain 4 and no sections: the mixed value is multiplied
    // before the soft clip sees it.
    eq_recipe* rec = (eq_recipe*)calloc(1, sizeof *rec);
    // calloc zeroed every other field, so the recipe has no sections.
    rec->gain = 4.0f;
    eq_publish(eq, rec);
    eq_block_update(eq);
    // Runs the equaliser on silence until its fade has finished, so the new recipe alone applies
    // to the frames below.
    while (eq->fade > 0) {
        float a = 0, b = 0;
        eq_process(eq, &a, &b);
    }
    mem_ring r(4, 8, 256);
    for (int i = 0; i < 256; i++) {
        r.put(i, 1, 9000);
        r.put(i, 2, -100);
    }
    output_init(&st, &opt, &r.ring);
    output_block_start(&st);
    for (int i = 0; i < 50; i++) {
        stereo got = frame(&r, 100.0 + i);
        // 9000 × 4 = 36000 is above the knee and soft-clips toward 32767; -100 × 4 = -400 is below
        // it and passes unchanged.
        EXPECT_EQ(got.l, ref_clamp(ref_round(36000.0f, &dl)));
        EXPECT_EQ(got.r, ref_clamp(ref_round(-400.0f, &dr)));
    }
    EXPECT_EQ(st.pk_media, 9000);  // metered before the equaliser
}

}  // namespace
