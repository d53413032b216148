// The block loops of the output stage and the equaliser (portable and vector)
// against the reference, output_frame and eq_process frame by frame: long
// randomised runs through one helper per module, every path from the same
// starting state, compared with memcmp - bytes written, output state,
// equaliser state and read position.
#include "bridge/output.h"
#include "bridge/poly.h"
#include "bridge/settings.h"
#include "bridge/tap_ring.h"
#include "eq/eq_runtime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

const int PATHS[] = {OUTPUT_PATH_REFERENCE, OUTPUT_PATH_SCALAR, OUTPUT_PATH_VECTOR};
// Kept parallel to PATHS, so a failure message names a path by the same index it was run with.
const char* const PATH_NAMES[] = {"reference", "scalar", "vector"};
// The paths in the order the tests walk them: index 0 is the reference that each of the others is
// measured against, so every loop over paths below starts at 1.
static_assert((int)EQ_PATH_REFERENCE == (int)OUTPUT_PATH_REFERENCE &&
                  (int)EQ_PATH_SCALAR == (int)OUTPUT_PATH_SCALAR &&
                  (int)EQ_PATH_VECTOR == (int)OUTPUT_PATH_VECTOR,
              "the two modules number their paths alike");

// A reproducible generator for the inputs (xorshift64*).
struct rng {
    // Shifts and xors of zero give zero, so a zero state would only ever yield zeros; each seed
    // used below is nonzero.
    uint64_t s;
    uint64_t next()
    {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 2685821657736338717ull;
    }
    // Keeps the top 53 bits, so every result is exactly representable as a double and spaced 2^-53
    // apart.
    double unit() { return (double)(next() >> 11) * 0x1p-53; }  // [0, 1)
    // The remainder of the draw by n; n must be positive.
    int below(int n) { return (int)(next() % (uint64_t)n); }
};

// --- equaliser recipes ------------------------------------------------------

// A peaking section by the cookbook formulas, divided by a0.
void peaking(eq_recipe* r, int i, double freq, double db, double q)
{
    // Amplitude a = 10^(db/40): db 12 gives a ≈ 1.995, db -12 gives ≈ 0.501, and the gain at the
    // centre frequency is a squared.
    const double a = std::pow(10.0, db / 40.0);
    // Normalised angular frequency at a fixed 48000 Hz, the same rate mem_ring writes into the
    // ring header.
    const double w = 2.0 * M_PI * freq / 48000.0;
    const double alpha = std::sin(w) / (2.0 * q);
    const double a0 = 1.0 + alpha / a;
    // Every coefficient is divided by a0, so a0 itself is not stored; b1 and a1 come out equal for
    // a peaking section.
    r->b0[i] = (float)((1.0 + alpha * a) / a0);
    r->b1[i] = (float)((-2.0 * std::cos(w)) / a0);
    r->b2[i] = (float)((1.0 - alpha * a) / a0);
    r->a1[i] = (float)((-2.0 * std::cos(w)) / a0);
    r->a2[i] = (float)((1.0 - alpha / a) / a0);
}

// A heap recipe of `count` random peaking sections (count 0: gain only).
eq_recipe* random_recipe(rng* g, int count, float gain)
{
    // calloc zeroes every field, so section slots past count hold zeros in every run and never
    // differ between paths.
    eq_recipe* r = (eq_recipe*)calloc(1, sizeof(eq_recipe));
    r->gain = gain;
    r->count = count;
    // Each section takes three draws: a frequency 30·600^u, spread evenly in log from 30 Hz to 18
    // kHz; a gain in [-12, 12) dB; and a q in [0.3, 4.3).
    for (int i = 0; i < count; i++)
        peaking(r, i, 30.0 * std::pow(600.0, g->unit()), g->unit() * 24.0 - 12.0,
                0.3 + 4.0 * g->unit());
    return r;
}

// --- an in-memory ring ------------------------------------------------------

struct ring_shape {
    // frame_bytes may exceed two bytes per channel, leaving padding after the channels of each
    // frame.
    uint32_t channels, frame_bytes, frames;
};

struct mem_ring {
    std::vector<uint8_t> map;
    tap_ring ring{};
    explicit mem_ring(const ring_shape& s, uint64_t seed) : map(TAP_RING_MAP_BYTES, 0)
    {
        tap_ring_header h{};
        h.magic = TAP_RING_MAGIC;
        h.channels = s.channels;
        h.rate = 48000;
        h.frame_bytes = s.frame_bytes;
        // The data area holds whole frames only: for RING8, 16 × 65536 bytes.
        h.data_size = s.frame_bytes * s.frames;
        memcpy(map.data(), &h, sizeof h);
        EXPECT_EQ(tap_ring_attach(&ring, map.data()), TAP_RING_OK);
        // Full-scale noise with both extremes, in every byte of the data
        // area (padding between frames included).
        rng g{seed};
        // Each 16-bit sample takes the top 16 bits of a draw. A low six bits of 0 or 1 force 32767
        // or -32768, so each extreme turns up about once in 64 samples.
        for (size_t i = 64; i + 1 < map.size(); i += 2) {
            uint64_t v = g.next();
            int16_t x = (int16_t)(v >> 48);
            if ((v & 63) == 0) x = 32767;
            if ((v & 63) == 1) x = -32768;
            memcpy(&map[i], &x, 2);
        }
    }
};

// --- one run of the output stage ----------------------------------------

struct output_case {
    const char* name;
    ring_shape ring;
    int lch, rch, phone_ch, nav_ch;  // phone / nav outside the ring: off
    unsigned bps;
    double start;                    // first read position
    double ratio_lo, ratio_hi;       // per-block ratio drawn from this range
    double master;
    bool eq;                         // publish recipes between blocks
    bool gains;                      // change the source gains between blocks
    int blocks;
};

struct output_result {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> state;  // output_state, then the equaliser's slots and fade
    double pos;
};

void append(std::vector<uint8_t>* v, const void* p, size_t n)
{
    v->insert(v->end(), (const uint8_t*)p, (const uint8_t*)p + n);
}

// The one helper: the whole run through one path. Every path sees the same
// ring, the same blocks, ratios, gains and recipes, from the same seeds.
output_result run_output(const output_case& c, int path)
{
    // The ring seed depends only on the frame count, so every path of a case reads identical
    // noise.
    mem_ring r(c.ring, 0x5eed0000u + c.ring.frames);
    bridge_options opt;
    settings_defaults(&opt);
    opt.Lch = c.lch;
    opt.Rch = c.rch;
    opt.phone_ch = c.phone_ch;
    opt.nav_ch = c.nav_ch;
    opt.gain = c.master;
    // g_gain is global and outlives one run; resetting it to unity means each path starts from the
    // same gains whatever ran before.
    for (auto& g : g_gain) g.store(1.0f);
    output_state st{};
    EXPECT_EQ(output_init(&st, &opt, &r.ring), 0);
    eq_runtime* eq = eq_create();
    // All later draws come from this one generator in the same order for each path, so gains,
    // recipes, periods and ratios match block by block.
    rng g{0x0dd5eedull + (uint64_t)c.blocks};

    output_result res;
    double pos = c.start;
    // Block sizes include 1, odd counts, values on either side of 8 and 64, and the larger 960 and
    // 1024.
    const unsigned periods[] = {960, 1, 7, 64, 65, 333, 480, 8, 9, 1024};
    for (int b = 0; b < c.blocks; b++) {
        // Roughly one block in four gets new source gains, each drawn independently from the
        // choices.
        if (c.gains && g.below(4) == 0) {
            // The choices include -0.0f and 0.9999f; since results are compared bytewise, even the
            // sign of a zero must propagate alike on every path.
            const float choices[] = {1.0f, 0.0f, 0.5f, 0.25f, 2.0f, -0.0f, 1.0f, 0.9999f};
            for (auto& gain : g_gain) gain.store(choices[g.below(8)]);
        }
        // Roughly one block in six publishes a recipe, often before the previous fade can finish.
        if (c.eq && g.below(6) == 0) {
            const int counts[] = {0, 1, 3, 10, 10, 12, 5};
            const float gains[] = {1.0f, 1.0f, 0.8f, 1.25f};
            eq_publish(eq, random_recipe(&g, counts[g.below(7)], gains[g.below(4)]));
        }
        // Called after this block's gain and recipe changes and before its frames, in the same
        // order for every path.
        output_block_start(&st);
        eq_block_update(eq);
        const unsigned period = periods[g.below(10)];
        const double ratio = c.ratio_lo + (c.ratio_hi - c.ratio_lo) * g.unit();
        const size_t at = res.bytes.size();
        // Two output samples of bps bytes per frame, so period 333 at bps 3 needs 1998 bytes. The
        // 0xEE fill makes any byte a path leaves unwritten differ from the reference unless the
        // reference also leaves it.
        res.bytes.resize(at + (size_t)period * 2 * c.bps, 0xEE);
        output_frames_path(path, &st, &r.ring, eq, &pos, ratio, period, res.bytes.data() + at,
                           c.bps);
        // The raw output_state is appended after every block, so drift that later cancels out is
        // still caught.
        append(&res.state, &st, sizeof st);
    }
    // The equaliser's slots and fade are appended once, after the last block.
    append(&res.state, &eq->active, sizeof eq->active);
    append(&res.state, &eq->incoming, sizeof eq->incoming);
    append(&res.state, &eq->fade, sizeof eq->fade);
    res.pos = pos;
    eq_destroy(eq);
    return res;
}

// Each shape lists channels, bytes per frame and frames; RING8, RING4 and RING32 all come to
// 1048576 data bytes.
const ring_shape RING8 = {8, 16, 65536};     // the usual ring: 1 MiB of 8-channel frames
const ring_shape RING4 = {4, 8, 131072};     // 4 channels filling the data area to the last byte
const ring_shape RING2 = {2, 4, 1000};       // 2 channels, a short ring
const ring_shape RING32 = {32, 64, 16384};   // channels too far apart for one load
const ring_shape PADDED = {6, 20, 4099};     // frames with padding after the channels
const ring_shape TINY = {8, 16, 50};         // shorter than a chunk's windows: many wraps
const ring_shape ODD = {3, 6, 174762};       // 6-byte frames, 4 bytes left over at the end
const ring_shape RING12 = {12, 24, 43690};   // the last channels of 24-byte frames

// Half-width of the per-block ratio range 1 - DEV to 1 + DEV used by most cases.
const double DEV = 0.004999999999999893;

// A phone or nav channel that is negative, or at or beyond the ring's channel count, switches that
// source off. In far_position the start is 2^49 + 0.5, where doubles are spaced 1/8 apart, so the
// position keeps little fractional precision.
const output_case OUTPUT_CASES[] = {
    // name               ring    L  R  ph nav bps start  ratio            master eq     gains  blocks
    {"media_s16",         RING8,  1, 2, -1, -1, 2, 3840.25, 1 - DEV, 1 + DEV, 1.0, false, false, 60},
    {"four_sources_eq",   RING8,  1, 2, 5, 6,   2, 100.5,   1 - DEV, 1 + DEV, 1.0, true,  true,  120},
    {"s24_phone_only",    RING8,  1, 2, 5, -1,  3, 17.0,    1 - DEV, 1 + DEV, 0.7, true,  true,  80},
    {"s32_nav_only",      RING8,  2, 1, 9, 7,   4, 0.0,     1 - DEV, 1 + DEV, 1.0, true,  true,  80},
    {"negative_frames",   RING8,  0, 7, 3, 4,   2, 0.0,     0.995, 0.995,     1.0, false, false, 20},
    {"below_whole",       RING8,  1, 2, 5, 6,   4, 9999.999999999998, 1.0, 1.0, 1.0, true, false, 40},
    {"wrap_fast",         RING8,  1, 2, 5, 6,   3, 65536.0 - 700.3, 1.005, 1.005, 1.0, true, true, 80},
    {"four_channel_ring", RING4,  0, 1, 2, 3,   2, 131072.0 - 2000.0, 1 - DEV, 1 + DEV, 1.0, true, true, 60},
    {"two_channel_ring",  RING2,  1, 0, 1, 0,   4, 5.5,     1 - DEV, 1 + DEV, 1.0, true,  true,  60},
    {"channels_apart",    RING32, 0, 31, 16, 9, 2, 200.0,   1 - DEV, 1 + DEV, 1.0, true,  true,  60},
    {"channels_high",     RING32, 20, 21, 27, 26, 2, 200.0, 1 - DEV, 1 + DEV, 1.0, true,  true,  40},
    {"channels_last",     RING12, 11, 10, 6, 7, 4, 43690.0 - 300.0, 1 - DEV, 1 + DEV, 1.0, true, true, 40},
    {"padded_frames",     PADDED, 2, 1, 0, 5,   3, 4099.0 * 3 - 10, 1 - DEV, 1 + DEV, 1.0, true, true, 60},
    {"tiny_ring",         TINY,   1, 2, 5, 6,   2, 40.0,    1 - DEV, 1 + DEV, 1.0, true,  true,  40},
    {"odd_frames",        ODD,    2, 0, 1, -1,  2, 174762.0 - 500.5, 1 - DEV, 1 + DEV, 1.0, false, true, 40},
    {"ratios_far_from_1", RING8,  1, 2, 5, 6,   2, 50.0,    0.3, 2.9,         1.0, true,  true,  60},
    {"hot_gain_clips",    RING8,  1, 2, 5, 6,   2, 500.0,   1 - DEV, 1 + DEV, 6.0, true,  true,  60},
    {"huge_gain",         RING8,  1, 2, 5, 6,   3, 500.0,   1 - DEV, 1 + DEV, 1e38, false, true, 20},
    {"far_position",      RING8,  1, 2, 5, 6,   2, 4503599627370496.0 / 8 + 0.5, 1 - DEV, 1 + DEV, 1.0, true, true, 40},
};

// Lets gtest print a parameter by its name instead of its raw bytes.
void PrintTo(const output_case& c, std::ostream* os)
{
    *os << c.name;
}

class OutputPaths : public testing::TestWithParam<output_case> {
protected:
    // Runs once, before any test in the suite.
    static void SetUpTestSuite() { poly_build(); }
    void TearDown() override
    {
        for (auto& g : g_gain) g.store(1.0f);
    }
};

TEST_P(OutputPaths, BlockLoopsGiveTheReferenceBytesAndState)
{
    const output_case& c = GetParam();
    // Every call to run_output builds its own ring, state and equaliser, so each path starts from
    // scratch.
    const output_result ref = run_output(c, OUTPUT_PATH_REFERENCE);
    for (int i = 1; i < 3; i++) {
        const output_result got = run_output(c, PATHS[i]);
        ASSERT_EQ(got.bytes.size(), ref.bytes.size()) << PATH_NAMES[i];
        EXPECT_EQ(memcmp(got.bytes.data(), ref.bytes.data(), ref.bytes.size()), 0)
            << PATH_NAMES[i] << " (" << output_vector_name() << "): bytes differ";
        ASSERT_EQ(got.state.size(), ref.state.size()) << PATH_NAMES[i];
        EXPECT_EQ(memcmp(got.state.data(), ref.state.data(), ref.state.size()), 0)
            << PATH_NAMES[i] << " (" << output_vector_name() << "): state differs";
        // The final read position is compared bit for bit, so a last-bit or sign-of-zero
        // difference fails the test.
        EXPECT_EQ(memcmp(&got.pos, &ref.pos, sizeof ref.pos), 0) << PATH_NAMES[i];
    }
}

// Test names come from the case names, which must stay unique and usable as identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, OutputPaths, testing::ValuesIn(OUTPUT_CASES),
                         [](const testing::TestParamInfo<output_case>& info) {
                             return std::string(info.param.name);
                         });

// --- the interpolation alone ------------------------------------------------

struct interp_case {
    const char* name;
    ring_shape ring;
    int lch, rch, phone_ch, nav_ch;
};

const interp_case INTERP_CASES[] = {
    {"all_on", RING8, 1, 2, 5, 6},
    {"phone_off", RING8, 1, 2, -1, 6},
    {"nav_off", RING8, 3, 2, 5, 8},
    {"both_off", RING4, 0, 3, 4, -1},
    {"apart", RING32, 30, 0, 17, 2},
    {"tiny", TINY, 7, 0, 3, 4},
};

// Returns the accumulators of every call back to back, four floats per frame, followed by the
// final position narrowed to float.
std::vector<float> run_interp(const interp_case& c, int path, const std::vector<double>& ratios,
                              double start)
{
    mem_ring r(c.ring, 77);
    bridge_options opt;
    settings_defaults(&opt);
    opt.Lch = c.lch;
    opt.Rch = c.rch;
    opt.phone_ch = c.phone_ch;
    opt.nav_ch = c.nav_ch;
    output_state st{};
    EXPECT_EQ(output_init(&st, &opt, &r.ring), 0);
    std::vector<float> acc;
    double pos = start;
    // 997 frames per ratio; with the 46 ratios of the test, a run yields 46 × 997 × 4 + 1 floats.
    const unsigned count = 997;
    for (double ratio : ratios) {
        const size_t at = acc.size();
        // The -1 fill makes a slot that a path leaves unwritten differ from one holding a real
        // sample.
        acc.resize(at + 4 * count, -1.0f);
        output_interpolate(path, &st, &r.ring, &pos, ratio, count, acc.data() + at);
    }
    acc.push_back((float)pos);
    return acc;
}

void PrintTo(const interp_case& c, std::ostream* os)
{
    *os << c.name;
}

class InterpPaths : public testing::TestWithParam<interp_case> {
protected:
    static void SetUpTestSuite() { poly_build(); }
};

TEST_P(InterpPaths, AccumulatorsAreTheReferenceBitsAndOffSourcesStayZero)
{
    const interp_case& c = GetParam();
    rng g{1234};
    // Six fixed ratios, including 0.5 and 1.7, then 40 drawn within ±0.005 of 1.
    std::vector<double> ratios = {0.995, 1.0001, 1.005, 1.0, 0.5, 1.7};
    for (int i = 0; i < 40; i++) ratios.push_back(1.0 + (g.unit() - 0.5) * 0.01);
    // Starting positions: zero, just below 4, just below 1000, and a fractional value.
    for (double start : {0.0, 3.9999999999999996, 1000.0 - 1e-12, 12345.678}) {
        const std::vector<float> ref = run_interp(c, OUTPUT_PATH_REFERENCE, ratios, start);
        for (int i = 1; i < 3; i++) {
            const std::vector<float> got = run_interp(c, PATHS[i], ratios, start);
            ASSERT_EQ(got.size(), ref.size());
            EXPECT_EQ(memcmp(got.data(), ref.data(), ref.size() * sizeof(float)), 0)
                << PATH_NAMES[i] << " (" << output_vector_name() << "), start " << start;
        }
        // The same rule the output stage uses: a source is on only if its channel lies inside the
        // ring.
        const bool phone_on = c.phone_ch >= 0 && c.phone_ch < (int)c.ring.channels;
        const bool nav_on = c.nav_ch >= 0 && c.nav_ch < (int)c.ring.channels;
        // Stops before the trailing position entry; slot 2 of each frame is the phone accumulator
        // and slot 3 the nav one.
        for (size_t f = 0; f + 1 < ref.size(); f += 4) {
            if (!phone_on) {
                ASSERT_EQ(ref[f + 2], 0.0f);
            }
            if (!nav_on) {
                ASSERT_EQ(ref[f + 3], 0.0f);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, InterpPaths, testing::ValuesIn(INTERP_CASES),
                         [](const testing::TestParamInfo<interp_case>& info) {
                             return std::string(info.param.name);
                         });

// --- the equaliser alone ----------------------------------------------------

struct eq_case {
    const char* name;
    int counts[4];  // recipes published in turn (section counts)
    float gain;
    int chunk_max;  // frames per call, drawn from 1 .. chunk_max
};

const eq_case EQ_CASES[] = {
    {"ten_bands", {10, 10, 10, 10}, 1.0f, 960},
    {"old_longer", {12, 4, 12, 4}, 0.8f, 300},
    {"new_longer", {3, 11, 0, 7}, 1.25f, 700},
    {"unity_in_between", {0, 10, 0, 48}, 1.0f, 64},
    {"gain_only", {0, 0, 2, 0}, 0.5f, 5},
};

struct eq_result {
    std::vector<float> out;
    std::vector<uint8_t> state;
};

// Sixty chunks of random stereo samples go through one equaliser, with recipes published between
// chunks; the output and the equaliser state are recorded after each chunk.
eq_result run_eq(const eq_case& c, int path)
{
    eq_runtime* eq = eq_create();
    rng g{99};
    eq_result res;
    std::vector<float> lr;
    for (int step = 0; step < 60; step++) {
        // Publish now and then, often enough to cut fades short.
        if (step % 5 == 1 || step % 11 == 3) {
            const int k = g.below(4);
            // k chooses one of the case's four section counts; only slot 3 uses the case gain, and
            // the others use unity.
            eq_publish(eq, random_recipe(&g, c.counts[k], k == 3 ? c.gain : 1.0f));
        }
        eq_block_update(eq);
        // Frame counts are drawn from 1 to chunk_max inclusive.
        const unsigned frames = 1 + (unsigned)g.below(c.chunk_max);
        lr.resize(2 * frames);
        for (auto& v : lr) {
            const int kind = g.below(50);
            // About one sample in 50 is +0 and one is -0; the rest are uniform in [-35000, 35000).
            v = kind == 0 ? 0.0f : kind == 1 ? -0.0f : (float)((g.unit() - 0.5) * 70000.0);
        }
        // Filters the interleaved left/right samples in place, so lr then holds this chunk's
        // output.
        eq_process_frames_path(path, eq, lr.data(), frames);
        res.out.insert(res.out.end(), lr.begin(), lr.end());
        // Slots and fade are recorded after every chunk, so they must match at each step, not only
        // at the end.
        append(&res.state, &eq->active, sizeof eq->active);
        append(&res.state, &eq->incoming, sizeof eq->incoming);
        append(&res.state, &eq->fade, sizeof eq->fade);
    }
    eq_destroy(eq);
    return res;
}

void PrintTo(const eq_case& c, std::ostream* os)
{
    *os << c.name;
}

class EqPaths : public testing::TestWithParam<eq_case> {};

TEST_P(EqPaths, FrameLoopsGiveTheReferenceBitsAndState)
{
    const eq_case& c = GetParam();
    const eq_result ref = run_eq(c, EQ_PATH_REFERENCE);
    for (int i = 1; i < 3; i++) {
        const eq_result got = run_eq(c, PATHS[i]);
        ASSERT_EQ(got.out.size(), ref.out.size());
        EXPECT_EQ(memcmp(got.out.data(), ref.out.data(), ref.out.size() * sizeof(float)), 0)
            << PATH_NAMES[i] << " (" << eq_vector_name() << "): samples differ";
        ASSERT_EQ(got.state.size(), ref.state.size());
        EXPECT_EQ(memcmp(got.state.data(), ref.state.data(), ref.state.size()), 0)
            << PATH_NAMES[i] << " (" << eq_vector_name() << "): state differs";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EqPaths, testing::ValuesIn(EQ_CASES),
                         [](const testing::TestParamInfo<eq_case>& info) {
                             return std::string(info.param.name);
                         });

TEST(Paths, VectorNamesAgreeBetweenTheModules)
{
    // Both modules report the same vector implementation, so failure messages from either one name
    // the same build.
    EXPECT_STREQ(output_vector_name(), eq_vector_name());
}

}  // namespace
