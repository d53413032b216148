// asrc_block per output frame, through the real block driver, the output
// stage and the equaliser, on an in-memory 8-channel ring and the in-process
// fake DAC: media alone; media, phone and nav; the same with a 10-band
// equaliser; and the same during a crossfade. Each through the reference
// (output_frame frame by frame), the portable block loop and the vector one.
#include "bench/bench.h"

#include "bridge/asrc.h"
#include "bridge/output.h"
#include "bridge/poly.h"
#include "bridge/settings.h"
#include "bridge/tap_ring.h"
#include "eq/eq_runtime.h"
#include "tests/support/fake_dac.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr unsigned PERIOD = 960;
constexpr uint32_t FRAME_BYTES = 16;  // 8 channels

enum scenario { MEDIA, SOURCES, EQ10, FADE, SCENARIOS };
const char* const SCENARIO_KEYS[SCENARIOS] = {"media", "sources", "eq10", "fade"};
const char* const SCENARIO_NAMES[SCENARIOS] = {
    "media only",
    "media + phone + nav",
    "media + phone + nav, 10-band EQ",
    "media + phone + nav, 10-band EQ, crossfade",
};
const int PATHS[3] = {OUTPUT_PATH_REFERENCE, OUTPUT_PATH_SCALAR, OUTPUT_PATH_VECTOR};
const char* const PATH_KEYS[3] = {"reference", "scalar", "vector"};

// Ten peaking sections by the cookbook formulas; `shift` moves them a little
// so that successive recipes differ.
eq_recipe* ten_bands(double shift)
{
    eq_recipe* r = (eq_recipe*)calloc(1, sizeof(eq_recipe));
    r->gain = 0.8f;
    r->count = 10;
    for (int i = 0; i < 10; i++) {
        const double freq = 31.25 * std::pow(2.0, i) * (1.0 + shift);
        const double a = std::pow(10.0, ((i % 5) - 2) * 1.5 / 40.0);
        const double w = 2.0 * M_PI * freq / 48000.0;
        const double alpha = std::sin(w) / (2.0 * 1.4);
        const double a0 = 1.0 + alpha / a;
        r->b0[i] = (float)((1.0 + alpha * a) / a0);
        r->b1[i] = (float)((-2.0 * std::cos(w)) / a0);
        r->b2[i] = (float)((1.0 - alpha * a) / a0);
        r->a1[i] = (float)((-2.0 * std::cos(w)) / a0);
        r->a2[i] = (float)((1.0 - alpha / a) / a0);
    }
    return r;
}

struct asrc_rig {
    std::vector<uint8_t> map = std::vector<uint8_t>(TAP_RING_MAP_BYTES, 0);
    tap_ring ring;
    output_state out;
    asrc_state st;
    fake_dac dac;
    eq_runtime* eq;
    std::vector<uint8_t> buf = std::vector<uint8_t>(PERIOD * 4, 0);
    uint64_t written = 0;

    explicit asrc_rig(scenario s)
    {
        poly_build();
        uint32_t hdr[9] = {TAP_RING_MAGIC, 8, 48000, FRAME_BYTES, 0, 0, 0, 0, 1048576};
        memcpy(map.data(), hdr, sizeof hdr);
        // Music-like levels: a few sines and some noise on every channel.
        uint32_t lcg = 1;
        for (uint32_t f = 0; f < 65536; f++) {
            for (int c = 0; c < 8; c++) {
                lcg = lcg * 1664525u + 1013904223u;
                const double v = 6000.0 * std::sin(2 * M_PI * (220.0 + 110.0 * c) * f / 48000.0) +
                                 (double)((int32_t)(lcg >> 16) % 2000);
                const int16_t x = (int16_t)v;
                memcpy(map.data() + 64 + f * FRAME_BYTES + 2 * c, &x, 2);
            }
        }
        tap_ring_attach(&ring, map.data());
        bridge_options opt;
        settings_defaults(&opt);
        opt.phone_ch = s == MEDIA ? -1 : 5;
        opt.nav_ch = s == MEDIA ? -1 : 6;
        for (auto& g : g_gain) g.store(1.0f);
        output_init(&out, &opt, &ring);
        asrc_start(&st);
        dac.record = false;
        fake_dac_install(&dac);
        eq = eq_create();
        if (s == EQ10 || s == FADE) eq_publish(eq, ten_bands(0.0));
        asrc_reset(&st, &ring, PERIOD, 2, false, 80);
        // Prime, then run past the first fade.
        block(0);
        block(3840);
        for (int i = 0; i < 6; i++) block(PERIOD);
    }
    ~asrc_rig()
    {
        fake_dac_uninstall();
        eq_destroy(eq);
    }
    // The writer adds `frames` frames, then one block.
    void block(unsigned frames)
    {
        written += frames;
        const uint64_t wp = written * FRAME_BYTES;
        memcpy(map.data() + 16, &wp, 8);
        asrc_block(&st, &ring, &out, eq, fake_dac_handle(), buf.data());
    }
};

template <int S, int P>
void bm_asrc(benchmark::State& state)
{
    asrc_rig rig((scenario)S);
    eq_recipe* recipes[7];
    for (int i = 0; i < 7; i++) recipes[i] = ten_bands(0.01 * i);
    g_output_path = PATHS[P];
    int n = 0;
    bench_run(state, [&] {
        // A new recipe before every block keeps each block inside a fade
        // (every fade is cut short by the next).
        if (S == FADE) {
            eq_recipe* r = (eq_recipe*)malloc(sizeof(eq_recipe));
            memcpy(r, recipes[n++ % 7], sizeof(eq_recipe));
            eq_publish(rig.eq, r);
        }
        rig.block(PERIOD);
    });
    for (eq_recipe* r : recipes) free(r);
    g_output_path = OUTPUT_PATH_VECTOR;
    if (rig.st.frames_out == 0) state.SkipWithError("no audio was produced");
}

template <int S>
void add_scenario()
{
    const std::string base = std::string("asrc/") + SCENARIO_KEYS[S] + "/";
    bench_add(base + PATH_KEYS[0], PERIOD, bm_asrc<S, 0>);
    bench_add(base + PATH_KEYS[1], PERIOD, bm_asrc<S, 1>);
    bench_add(base + PATH_KEYS[2], PERIOD, bm_asrc<S, 2>);
}

// The baseline: a plain copy of the same number of frames of the media pair
// from the ring into the block buffer as S16_LE, walking the ring's slots.
void bm_copy(benchmark::State& state)
{
    asrc_rig rig(MEDIA);
    uint64_t frame = 0;
    bench_run(state, [&] {
        int16_t* o = (int16_t*)rig.buf.data();
        for (unsigned i = 0; i < PERIOD; i++) {
            const uint64_t slot = (frame + i) % rig.ring.ring_frames;
            const uint8_t* f = rig.ring.data + slot * FRAME_BYTES;
            memcpy(o + 2 * i, f + 2, 4);  // channels 1 and 2
        }
        frame += PERIOD;
        benchmark::DoNotOptimize(rig.buf.data());
        benchmark::ClobberMemory();
    });
}

}  // namespace

void asrc_bench_register()
{
    bench_add("asrc/copy", PERIOD, bm_copy);
    add_scenario<MEDIA>();
    add_scenario<SOURCES>();
    add_scenario<EQ10>();
    add_scenario<FADE>();
}

void asrc_bench_table()
{
    printf("\nasrc_block, period %u, S16_LE                  reference    scalar    vector   "
           "reference/vector\n", PERIOD);
    for (int s = 0; s < SCENARIOS; s++) {
        double ns[3];
        for (int p = 0; p < 3; p++)
            ns[p] = bench_ns_per_frame(std::string("asrc/") + SCENARIO_KEYS[s] + "/" + PATH_KEYS[p]);
        printf("  %-44s %9.1f %9.1f %9.1f %12.1fx\n", SCENARIO_NAMES[s], ns[0], ns[1], ns[2],
               ns[2] > 0 ? ns[0] / ns[2] : 0.0);
    }
    const double copy = bench_ns_per_frame("asrc/copy");
    printf("  %-44s %9.2f   (vector asrc_block / copy:", "plain copy of the media pair (baseline)", copy);
    for (int s = 0; s < SCENARIOS; s++) {
        const double v = bench_ns_per_frame(std::string("asrc/") + SCENARIO_KEYS[s] + "/vector");
        printf(" %.1fx", copy > 0 ? v / copy : 0.0);
    }
    printf(")\n");
}
