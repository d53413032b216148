// The soak: the real daemon on the simulated DAC's virtual clock, a tap
// whose clock runs 300 ppm fast or slow and which delivers 240-frame chunks,
// a 1 kHz sine at -6 dBFS (amplitude 16384) on both media slots. The length
// in seconds of audio per offset is SONODUCT_SOAK_SECONDS (default 1800, the
// reduced form CTest runs; `make soak` runs 90000, which carries the frame
// numbers past 2^32). Checked from the outside:
//   - no underrun after priming, no clipped frame, no overrun: "under=0",
//     "clip=0", "ovr=0" in every statistics line, one priming, a line for
//     every 10 s of audio, the media peak of the sine in each;
//   - positions exact: the ring's write_pos at the end is the tap's total for
//     the frames the DAC consumed, and the reader_pos written back, plus 17,
//     lies the target behind it (give or take the chunking and the
//     controller's swing);
//   - memory and descriptors flat: VmRSS and /proc/<pid>/fd read once the
//     run has settled (at the 10 s line) and again and again until the end,
//     while the daemon is alive;
//   - the ratio: its 10 s samples once settled stay in a band around
//     1 + offset, and so does their mean; the exact mean over the run
//     follows from the positions.
// The figures go to standard output.
#include "tests/drills/drill_support.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr int RATE = 48000;
constexpr int PERIOD = 960;
constexpr int TARGET = 3840;                 // 80 ms
constexpr int CHUNK = 240;                   // the tap's delivery unit, frames
constexpr int FRAME_BYTES = 16;              // 8 channels
constexpr long long READER_LAG = 17;         // reader_pos is 17 frames before the read position
constexpr long long DEFAULT_SECONDS = 1800;
constexpr int SETTLE_SECONDS = 60;           // ratio samples before this are not judged
// The ratio swings around 1 + offset: the 240-frame chunks make the fill jump
// by 240 frames and the fill average follows part of it (kp 2e-5: 20 ppm per
// frame of average error). The 10 s samples have come within 1400 ppm; their
// mean, which aliases with the chunk pattern, within 70 ppm.
constexpr double RATIO_BAND_PPM = 2000;
constexpr double RATIO_MEAN_PPM = 100;
constexpr double FILL_END_FRAMES = 480;      // |fill at the end - target|
constexpr long long PROGRESS_TIMEOUT_MS = 300000;  // longest wait for the next statistics line

long long soak_seconds()
{
    const char* s = getenv("SONODUCT_SOAK_SECONDS");
    long long v = s && s[0] ? atoll(s) : DEFAULT_SECONDS;
    if (v < SETTLE_SECONDS + 60) v = SETTLE_SECONDS + 60;
    return (v + 9) / 10 * 10;
}

// The simulated tap's total after the DAC consumed `consumed` frames: the
// rate offset in exact integer arithmetic, whole chunks only.
uint64_t tap_total(uint64_t consumed, int ppm)
{
    unsigned __int128 t = (unsigned __int128)consumed * (uint64_t)(1000000 + ppm) / 1000000u;
    uint64_t total = (uint64_t)t;
    return total - total % CHUNK;
}

std::string sine_tap()
{
    std::string raw;
    for (int i = 0; i < 4800; i++) {  // 100 periods of 1 kHz
        int16_t frame[8] = {0};
        frame[1] = frame[2] = (int16_t)std::lrint(16384.0 * std::sin(2.0 * M_PI * i / 48.0));
        raw.append((const char*)frame, sizeof frame);
    }
    return raw;
}

struct ring_positions {
    uint64_t write_pos = 0;
    uint64_t reader_pos = 0;
    uint32_t overruns = 0;
};

ring_positions read_positions(const std::string& path)
{
    ring_positions p;
    std::string hdr = read_file(path).substr(0, 64);
    if (hdr.size() == 64) {
        memcpy(&p.write_pos, hdr.data() + 16, 8);
        memcpy(&p.reader_pos, hdr.data() + 24, 8);
        memcpy(&p.overruns, hdr.data() + 36, 4);
    }
    return p;
}

class Soak : public ::testing::TestWithParam<int> {};

TEST_P(Soak, VirtualClockRunHasNoUnderrunNoClipExactPositionsAndFlatMemory)
{
    const int ppm = GetParam();
    const long long seconds = soak_seconds();
    daemon_rig d("soak");
    ASSERT_TRUE(ring_write_file(d.ring(), ring_spec{}));
    root_add_card(d.root, 0, "Dac", "USB-Audio - Soak DAC", {0});
    ASSERT_TRUE(write_file(d.root + "/tap.raw", sine_tap()));

    // Blocks are silent until the tap has written the target: k of them.
    int k = 0;
    while (tap_total((uint64_t)k * PERIOD, ppm) < (uint64_t)TARGET) k++;
    const uint64_t primed_at = tap_total((uint64_t)k * PERIOD, ppm);
    // Enough DAC frames for `seconds` of processed audio after those.
    const uint64_t stop_frames = (uint64_t)seconds * RATE + (uint64_t)k * PERIOD;

    proc_spec s = d.setup({});
    s.env.push_back("SONODUCT_SIM_CLOCK=virtual");
    s.env.push_back("SONODUCT_SIM_TAP=" + d.root + "/tap.raw");
    s.env.push_back("SONODUCT_SIM_TAP_PPM=" + std::to_string(ppm));
    s.env.push_back("SONODUCT_SIM_TAP_CHUNK=" + std::to_string(CHUNK));
    s.env.push_back("SONODUCT_SIM_STOP_FRAMES=" + std::to_string(stop_frames));
    proc_handle h;
    auto t0 = drill_clock::now();
    ASSERT_EQ(proc_start(&h, s), 0);

    // Follow the run: statistics lines as they come, the process figures
    // once a second from the 10 s line on.
    proc_figures first, last;
    long max_rss = 0;
    size_t scan = 0;
    int last_mark = -1;
    auto progress = drill_clock::now();
    auto next_sample = progress;
    bool stalled = false;
    while (h.out_fd >= 0 || h.err_fd >= 0) {
        proc_pump(&h, 200);
        for (size_t nl; (nl = h.err.find('\n', scan)) != std::string::npos; scan = nl + 1) {
            if (h.err.compare(scan, 2, "[+") != 0) continue;
            last_mark = atoi(h.err.c_str() + scan + 2);
            progress = drill_clock::now();
            if (last_mark >= 10 && first.rss_kb < 0) {
                first = proc_figures_of(h.pid);
                last = first;
                next_sample = drill_clock::now() + std::chrono::seconds(1);
            }
        }
        if (first.rss_kb >= 0 && drill_clock::now() >= next_sample) {
            proc_figures f = proc_figures_of(h.pid);
            if (f.rss_kb >= 0 && f.fds >= 0) {
                last = f;
                max_rss = std::max(max_rss, f.rss_kb);
            }
            next_sample += std::chrono::seconds(1);
        }
        if (ms_since(progress) > PROGRESS_TIMEOUT_MS) {
            stalled = true;
            break;
        }
    }
    proc_result r = proc_finish(&h, 10000);
    const double wall_s = ms_since(t0) / 1000.0;
    ASSERT_FALSE(stalled) << "no statistics line for " << PROGRESS_TIMEOUT_MS / 1000 << " s after [+"
                          << last_mark << "s]";
    ASSERT_EQ(r.exit_code, 0) << r.err.substr(0, 4000);
    ASSERT_EQ(r.signal, 0);
    EXPECT_TRUE(ends_with(r.err, "sonoduct: stopped\n"));
    EXPECT_EQ(count_of(r.err, "USB DAC open card0/dev0 fmt=S16_LE\n"), 1);
    EXPECT_EQ(count_of(r.err, "ASRC primed: MEDIA fill=80ms\n"), 1) << "primed once, never again";

    // Every statistics line: clean, and one per 10 s of audio to the end.
    std::vector<stats_line> lines = stats_lines(r.err);
    ASSERT_EQ(lines.size(), (size_t)(seconds / 10 + 1)) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
    unsigned under = 0, clip = 0, ovr = 0;
    double dev_min = 1e9, dev_max = -1e9, dev_sum = 0;
    int judged = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        const stats_line& l = lines[i];
        ASSERT_EQ(l.seconds, (int)i * 10);
        under = std::max(under, l.under);
        clip = std::max(clip, l.clip);
        ovr = std::max(ovr, l.ovr);
        EXPECT_EQ(l.under, 0u) << "[+" << l.seconds << "s]";
        EXPECT_EQ(l.clip, 0u) << "[+" << l.seconds << "s]";
        EXPECT_EQ(l.ovr, 0u) << "[+" << l.seconds << "s]";
        EXPECT_GE(l.media_peak, 16000) << "[+" << l.seconds << "s]";
        EXPECT_LE(l.media_peak, 16500) << "[+" << l.seconds << "s]";
        if (l.seconds < SETTLE_SECONDS) continue;
        double dev = (l.ratio - 1.0) * 1e6 - ppm;
        dev_min = std::min(dev_min, dev);
        dev_max = std::max(dev_max, dev);
        dev_sum += dev;
        judged++;
        EXPECT_LE(std::fabs(dev), RATIO_BAND_PPM) << "[+" << l.seconds << "s] ratio " << l.ratio;
    }
    ASSERT_GT(judged, 0);
    const double dev_mean = dev_sum / judged;
    EXPECT_LE(std::fabs(dev_mean), RATIO_MEAN_PPM);

    // Positions: the tap's total is exact, the reader the target behind it.
    const ring_positions pos = read_positions(d.ring());
    const uint64_t written = tap_total(stop_frames, ppm);
    EXPECT_EQ(pos.write_pos, written * FRAME_BYTES);
    EXPECT_EQ(pos.reader_pos % FRAME_BYTES, 0u);
    EXPECT_EQ(pos.overruns, 0u);
    const long long read_end = (long long)(pos.reader_pos / FRAME_BYTES) + READER_LAG;
    const long long fill_end = (long long)written - read_end;
    EXPECT_LE(std::llabs(fill_end - TARGET), (long long)FILL_END_FRAMES) << "fill at the end";
    const uint64_t processed = stop_frames - (uint64_t)k * PERIOD;
    const double exact_mean_ppm =
        ((double)(read_end - ((long long)primed_at - TARGET)) / (double)processed - 1.0) * 1e6;
    // It can differ from the offset only by what the ends of the run leave
    // over: a chunk not yet delivered and the fill's distance from the target.
    EXPECT_LE(std::fabs(exact_mean_ppm - ppm), (CHUNK + FILL_END_FRAMES + 1) / (double)processed * 1e6);

    // Memory and descriptors, from the 10 s line to the end.
    ASSERT_GT(first.rss_kb, 0) << "no figures while the daemon ran";
    EXPECT_LE(last.rss_kb, first.rss_kb + DRILL_RSS_SLACK_KB);
    EXPECT_LE(max_rss, first.rss_kb + DRILL_RSS_SLACK_KB);
    EXPECT_EQ(last.fds, first.fds);

    printf("soak %+d ppm: %lld s of audio (%llu DAC frames) in %.1f s of wall time, %.1f s per hour "
           "of audio\n",
           ppm, seconds, (unsigned long long)stop_frames, wall_s, wall_s * 3600.0 / (double)seconds);
    printf("soak %+d ppm: underruns %u, clipped frames %u, overruns %u over %zu statistics lines\n", ppm,
           under, clip, ovr, lines.size());
    printf("soak %+d ppm: RSS %ld kB at 10 s, %ld kB at the end, at most %ld kB; descriptors %d at 10 s, "
           "%d at the end\n",
           ppm, first.rss_kb, last.rss_kb, max_rss, first.fds, last.fds);
    printf("soak %+d ppm: ratio - (1 + offset), 10 s samples from %d s on: %+.0f ... %+.0f ppm, mean "
           "%+.1f ppm; exact mean over the run %+.3f ppm\n",
           ppm, SETTLE_SECONDS, dev_min, dev_max, dev_mean, exact_mean_ppm - ppm);
    printf("soak %+d ppm: write_pos %llu frames (%s 2^32), read position %lld, fill at the end %lld "
           "frames (target %d)\n",
           ppm, (unsigned long long)written, written > (1ull << 32) ? "past" : "below", read_end, fill_end,
           TARGET);
}

INSTANTIATE_TEST_SUITE_P(TapOffsets, Soak, ::testing::Values(300, -300),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param < 0 ? "minus" : "plus") +
                                    std::to_string(std::abs(info.param)) + "ppm";
                         });

}  // namespace
