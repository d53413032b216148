// The fill controller following a tap whose clock runs off the DAC's, with the
// real block driver and a tap that delivers on the simulated DAC's integer
// schedule: after each block of N frames the DAC has consumed D frames and the
// tap has written floor(D x (1e6 + ppm) / 1e6) frames, rounded down to whole
// chunks. Every block's ratio is recorded, so settling and wobble are
// measured exactly rather than from the 10-second statistics samples.
#include "bridge/asrc.h"
#include "bridge/output.h"
#include "bridge/poly.h"
#include "bridge/settings.h"
#include "bridge/tap_ring.h"
#include "eq/eq_runtime.h"
#include "tests/support/fake_dac.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <vector>

namespace {

struct clock_run {
    std::vector<double> ratio;  // per processed block
    unsigned underruns;
    int primed_blocks;          // silent blocks before audio
};

clock_run run_clock(int ppm, int chunk, int seconds)
{
    std::vector<uint8_t> map(TAP_RING_MAP_BYTES, 0);
    uint32_t hdr[9] = {TAP_RING_MAGIC, 8, 48000, 16, 0, 0, 0, 0, 1048576};
    memcpy(map.data(), hdr, sizeof hdr);
    tap_ring ring;
    EXPECT_EQ(tap_ring_attach(&ring, map.data()), TAP_RING_OK);
    bridge_options opt;
    settings_defaults(&opt);
    opt.phone_ch = -1;  // media only: the controller does not look at the audio
    output_state out;
    output_init(&out, &opt, &ring);
    asrc_state st;
    asrc_start(&st);
    fake_dac dac;
    dac.record = false;
    fake_dac_install(&dac);
    std::vector<uint8_t> buf(960 * 4);

    clock_run run{{}, 0, 0};
    asrc_reset(&st, &ring, 960, 2, false, 80);
    const int blocks = seconds * 50;
    uint64_t consumed = 0;
    testing::internal::CaptureStderr();
    for (int b = 0; b < blocks; b++) {
        uint64_t before = st.frames_out;
        asrc_block(&st, &ring, &out, g_eq, fake_dac_handle(), buf.data());
        if (st.frames_out != before) run.ratio.push_back(st.ratio);
        else if (run.ratio.empty()) run.primed_blocks++;
        consumed += 960;
        unsigned __int128 t = (unsigned __int128)consumed * (unsigned)(1000000 + ppm) / 1000000u;
        uint64_t tap = (uint64_t)t / (uint64_t)chunk * (uint64_t)chunk;
        uint64_t wp = tap * 16;
        __atomic_store_n((uint64_t*)(map.data() + 16), wp, __ATOMIC_RELEASE);
    }
    testing::internal::GetCapturedStderr();
    run.underruns = st.under_count;
    fake_dac_uninstall();
    return run;
}

TEST(ClockFollowing, RatioSettlesAtTheTapClockWithoutUnderruns)
{
    poly_build();
    if (!g_eq) g_eq = eq_create();
    bridge_options opt;
    settings_defaults(&opt);
    const int seconds = 600;
    for (int ppm : {-500, -100, 100, 500}) {
        for (int chunk : {1, 48, 240}) {
            clock_run run = run_clock(ppm, chunk, seconds);
            const double want = 1.0 + ppm * 1e-6;
            EXPECT_EQ(run.underruns, 0u) << ppm << " ppm, chunk " << chunk;
            // Settled: from here on, the mean ratio over every window that
            // spans the tap's chunk pattern stays within 1 ppm of the tap's
            // clock. A chunky tap steps the fill by a whole chunk each time
            // its drift adds up to one, every chunk / (960 x |ppm| x 1e-6)
            // blocks; the controller answers each step, so shorter windows
            // see that answer rather than the clock. At least 10 s.
            const size_t n = run.ratio.size();
            size_t win = 500;
            if (chunk > 1) {
                size_t pattern = (size_t)std::ceil(chunk / (960.0 * std::abs(ppm) * 1e-6));
                win = std::max(win, pattern);
            }
            size_t settled = n;
            for (size_t i = n; i >= win; i -= 50) {
                double sum = 0;
                for (size_t k = i - win; k < i; k++) sum += run.ratio[k];
                if (std::fabs(sum / (double)win - want) > 1e-6) break;
                settled = i - win;
            }
            ASSERT_LT(settled, n) << ppm << " ppm, chunk " << chunk << ": never settled";
            double lo = *std::min_element(run.ratio.begin() + (long)settled, run.ratio.end());
            double hi = *std::max_element(run.ratio.begin() + (long)settled, run.ratio.end());
            double mean = 0;
            const size_t tail = (3000 + win - 1) / win * win;  // whole patterns, a minute at least
            for (size_t k = n - tail; k < n; k++) mean += run.ratio[k];
            mean /= (double)tail;
            EXPECT_LE(settled / 50.0, 120.0) << ppm << " ppm, chunk " << chunk;
            EXPECT_NEAR(mean, want, 0.2e-6) << ppm << " ppm, chunk " << chunk;
            std::cout << "tap " << ppm << " ppm, chunk " << chunk << ": mean within 1 ppm from "
                      << settled / 50.0 << " s; block ratio wobble after that "
                      << (hi - lo) * 1e6 << " ppm peak to peak; mean of the last minute or pattern "
                      << (mean - 1.0) * 1e6 << " ppm\n";
        }
    }
}

}  // namespace
