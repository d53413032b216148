// The fill controller through the real daemon and the simulated DAC's
// virtual clock: ten minutes of audio per tap clock offset.
#include "tests/daemon/daemon_rig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace {

// 8-channel tap audio: a sine on media left, silence elsewhere.
std::string sine_tap(size_t frames)
{
    std::vector<int16_t> tap(frames * 8, 0);
    for (size_t i = 0; i < frames; i++)
        tap[i * 8 + 1] = (int16_t)(20000.0 * std::sin(2 * M_PI * 997.0 * i / 48000.0));
    return std::string((const char*)tap.data(), tap.size() * 2);
}

// Parses the statistics lines: seconds, fill in ms, underruns.
struct stat_line {
    int s;
    long fill_ms;
    unsigned under;
};

std::vector<stat_line> stat_lines(const std::string& log)
{
    std::vector<stat_line> lines;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        stat_line st;
        const char* under = strstr(line.c_str(), "under=");
        if (sscanf(line.c_str(), "[+%ds] fill=%ldms", &st.s, &st.fill_ms) == 2 && under) {
            st.under = (unsigned)atoi(under + 6);
            lines.push_back(st);
        }
    }
    return lines;
}

// Through the real daemon and the simulated DAC: a tap whose clock runs off
// by `ppm` and delivers 240-frame chunks, over ten minutes of virtual audio.
// No underrun after priming and the fill stays at the target. (The controller's
// settling and wobble are measured block by block in the resampler's tests.)
TEST(Stream, FillHoldsTheTargetWhileTheTapClockRunsOff)
{
    const int seconds = 600;
    for (int ppm : {-500, -100, 100, 500}) {
        daemon_rig d("stream-ppm");
        ASSERT_TRUE(ring_write_file(d.ring(), ring_spec{}));
        root_add_card(d.root, 0, "Dac", "USB-Audio - Test DAC", {0});
        ASSERT_TRUE(write_file(d.root + "/tap.raw", sine_tap(4800)));
        proc_spec s = d.setup({});
        s.env.push_back("SONODUCT_SIM_CLOCK=virtual");
        s.env.push_back("SONODUCT_SIM_TAP=" + d.root + "/tap.raw");
        s.env.push_back("SONODUCT_SIM_TAP_PPM=" + std::to_string(ppm));
        s.env.push_back("SONODUCT_SIM_TAP_CHUNK=240");
        s.env.push_back("SONODUCT_SIM_STOP_FRAMES=" + std::to_string(seconds * 48000));
        proc_result r = proc_run(s, 900000);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(count_of(r.err, "ASRC primed"), 1) << r.err;
        std::vector<stat_line> lines = stat_lines(r.err);
        ASSERT_EQ(lines.size(), (size_t)seconds / 10) << r.err;
        for (const auto& l : lines) {
            EXPECT_EQ(l.under, 0u) << ppm << " ppm, +" << l.s;
            // The tap's 240-frame chunks (5 ms) move the fill by up to a
            // chunk around the 80 ms target between blocks.
            if (l.s >= 60) {
                EXPECT_GE(l.fill_ms, 74) << ppm << " ppm, +" << l.s;
                EXPECT_LE(l.fill_ms, 86) << ppm << " ppm, +" << l.s;
            }
        }
    }
}

}  // namespace
