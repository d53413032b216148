// The control thread inside the real daemon: sonoduct with the simulated DAC
// against a temporary root. Audio comparisons use the virtual clock (the DAC
// also plays a tap file into the ring); card switch, call mode and the status
// file use the real clock.
#include "tests/support/proc.h"
#include "tests/support/root.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int RING_CHANNELS = 8;
constexpr int FADE_FRAMES = 2880;
constexpr double LEVEL_TOLERANCE = 2.0;  // dither (below 1 LSB) plus rounding

bool wait_until(const std::function<bool()>& done, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Replaces a file by a rename, as the app does, so the watch never sees it
// half written.
bool replace_file(const std::string& path, const std::string& content)
{
    return write_file(path + ".new", content) && rename((path + ".new").c_str(), path.c_str()) == 0;
}

// One second of tap audio: every frame the same, channel c holding values[c].
std::string const_tap(const std::vector<int16_t>& values)
{
    std::string raw;
    int16_t frame[RING_CHANNELS] = {0};
    for (size_t c = 0; c < values.size() && c < RING_CHANNELS; c++) frame[c] = values[c];
    for (int i = 0; i < 4800; i++) raw.append(reinterpret_cast<const char*>(frame), sizeof frame);
    return raw;
}

// Left channel of an S16_LE stereo capture.
std::vector<int> left_channel(const std::string& raw)
{
    std::vector<int> l(raw.size() / 4);
    for (size_t i = 0; i < l.size(); i++) {
        int16_t s;
        memcpy(&s, raw.data() + 4 * i, 2);
        l[i] = s;
    }
    return l;
}

// First frame louder than `threshold`, or the size when none is.
size_t first_loud(const std::vector<int>& l, int threshold)
{
    size_t i = 0;
    while (i < l.size() && std::abs(l[i]) <= threshold) i++;
    return i;
}

// Largest distance of l[from, to) from `level`.
double max_dev(const std::vector<int>& l, size_t from, size_t to, double level)
{
    double m = 0;
    for (size_t i = from; i < to && i < l.size(); i++) m = std::max(m, std::fabs(l[i] - level));
    return m;
}

// The equal-power crossfade of the equaliser from a steady level a to a
// steady level b, frame k of the fade (k = 0 is the old level alone).
double fade_level(double a, double b, int k)
{
    int n = FADE_FRAMES - k;
    float theta = ((float)n / -2880.0f + 1.0f) * 1.5707964f;
    return a * cos((double)theta) + b * sin((double)theta);
}

// Finds the fade from a to b that begins at or after `from` and matches the
// capture best. Returns its first frame, and its largest deviation from the
// reference (fade and the settled level after it) in *dev.
size_t find_fade(const std::vector<int>& l, size_t from, double a, double b, double* dev)
{
    size_t depart = from;
    while (depart < l.size() && std::fabs(l[depart] - a) <= 10) depart++;
    size_t best = depart;
    *dev = 1e9;
    for (size_t f0 = depart >= 24 ? depart - 24 : 0; f0 <= depart; f0++) {
        double m = 0;
        for (int k = 0; k < FADE_FRAMES + 480 && f0 + k < l.size(); k++) {
            double want = k < FADE_FRAMES ? fade_level(a, b, k) : b;
            m = std::max(m, std::fabs(l[f0 + k] - want));
        }
        if (m < *dev) {
            *dev = m;
            best = f0;
        }
    }
    return best;
}

class Daemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = root_make("ctld");
        ASSERT_FALSE(root.empty());
        app = root + "/app";
        ASSERT_TRUE(make_dirs(app));
        ASSERT_TRUE(ring_write_file(root_ring_path(root), ring_spec()));
        root_add_card(root, 1, "DAC", "USB-Audio - USB DAC", {0});
        out = root + "/out.raw";
        tap = root + "/tap.raw";
        call_status = root + "/proc/asound/card0/pcm28p/sub0/status";
    }

    void TearDown() override
    {
        if (running) {
            proc_signal(&h, SIGKILL);
            proc_finish(&h, 5000);
        }
        root_remove(root);
    }

    // Writes an executable volume command script into the root.
    std::string script(const std::string& name, const std::string& body)
    {
        std::string path = root + "/" + name;
        write_file(path, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
        return path;
    }

    void start(std::vector<std::string> args, bool virtual_clock)
    {
        proc_spec setup;
        setup.argv = {bin_sonoduct(), "-E", app};
        for (auto& a : args) setup.argv.push_back(a);
        setup.env = {"SONODUCT_ROOT=" + root, "SONODUCT_DAC=sim", "SONODUCT_SIM_OUT=" + out};
        if (virtual_clock) {
            setup.env.push_back("SONODUCT_SIM_CLOCK=virtual");
            setup.env.push_back("SONODUCT_SIM_TAP=" + tap);
        } else {
            setup.env.push_back("SONODUCT_SIM_CLOCK=real");
        }
        setup.unset = {"SONODUCT_SIM_STOP_FRAMES", "SONODUCT_SIM_PPM", "SONODUCT_SIM_TAP_PPM",
                      "SONODUCT_SIM_FORMATS", "SONODUCT_SIM_FAIL_WRITES"};
        ASSERT_EQ(proc_start(&h, setup), 0);
        running = true;
    }

    proc_result stop()
    {
        proc_signal(&h, SIGTERM);
        proc_result r = proc_finish(&h, 10000);
        running = false;
        return r;
    }

    std::string status() { return read_file(app + "/status.json"); }
    bool status_has(const std::string& needle, int timeout_ms)
    {
        return wait_until(
            [&] {
                proc_pump(&h, 0);
                return status().find(needle) != std::string::npos;
            },
            timeout_ms);
    }

    // Waits until the capture holds `frames` frames after the first loud one.
    bool audio_for(size_t frames, int timeout_ms)
    {
        return wait_until(
            [&] {
                proc_pump(&h, 0);
                std::vector<int> l = left_channel(read_file(out));
                size_t start = first_loud(l, 1000);
                return start < l.size() && l.size() - start >= frames;
            },
            timeout_ms);
    }

    size_t captured_frames()
    {
        struct stat st;
        return stat(out.c_str(), &st) == 0 ? (size_t)st.st_size / 4 : 0;
    }

    std::string root, app, out, tap, call_status;
    proc_handle h;
    bool running = false;
};

TEST_F(Daemon, VolumeCommandReachesStatusAndOutputLevel)
{
    // Media 10000 on both sides, phone 4000: 14000 at unity; after
    // "-600 MUTED KEEP 22" the media is 10^-0.3 of itself and the phone is gone.
    ASSERT_TRUE(write_file(tap, const_tap({0, 10000, 10000, 0, 0, 4000})));
    std::string trigger = root + "/trigger";
    std::string cmd = script("vol.sh", "if [ -e " + trigger +
                                           " ]; then echo '-600 MUTED KEEP 22'; "
                                           "else echo 'KEEP KEEP KEEP'; fi\n");
    start({"-V", cmd, "-p", "20"}, true);
    ASSERT_TRUE(audio_for(96000, 20000)) << h.err;
    ASSERT_TRUE(status_has("\"volume_index\": 14,", 5000)) << status();
    ASSERT_TRUE(write_file(trigger, ""));
    ASSERT_TRUE(status_has("\"volume_index\": 22,", 5000)) << status();
    size_t at_status = captured_frames();
    ASSERT_TRUE(wait_until([&] { return captured_frames() > at_status + 96000; }, 20000));
    proc_result r = stop();
    EXPECT_EQ(r.exit_code, 0) << r.err;

    std::vector<int> l = left_channel(read_file(out));
    size_t start = first_loud(l, 1000);
    ASSERT_GT(l.size(), start + 96000 + 48000);
    // The first second of audio is untouched by the command.
    EXPECT_LE(max_dev(l, start + 960, start + 48000, 14000.0), LEVEL_TOLERANCE);
    // The last half second has settled on the new gains.
    double after = 10000.0 * pow(10.0, -0.3);
    EXPECT_LE(max_dev(l, l.size() - 24000, l.size(), after), LEVEL_TOLERANCE);
    // In between the level only falls (the gain glides down).
    for (size_t i = start + 961; i < l.size(); i++)
        ASSERT_LE(l[i], l[i - 1] + 2) << "frame " << i - start;
}

TEST_F(Daemon, EqDocumentCrossfadesInAndOutAndIsReported)
{
    ASSERT_TRUE(write_file(tap, const_tap({0, 10000, 10000})));
    std::string eq = app + "/eq.json";
    start({"-p", "20"}, true);
    ASSERT_TRUE(audio_for(48000, 20000)) << h.err;
    ASSERT_TRUE(status_has("\"applied_preset\": \"\"", 5000)) << status();

    // A -6 dB preamp and nothing else: a pure gain of 10^(-6/20).
    ASSERT_TRUE(replace_file(eq, "{\"schema\":1,\"preset_name\":\"Quiet\",\"eq\":{\"preamp_db\":-6}}"));
    ASSERT_TRUE(status_has("\"applied_preset\": \"Quiet\"", 5000)) << status();
    std::string s = status();
    EXPECT_NE(s.find("\"eq_schema_ok\": true"), std::string::npos) << s;
    EXPECT_NE(s.find("\"preamp_db\": -6.00"), std::string::npos) << s;
    size_t mark = captured_frames();
    ASSERT_TRUE(wait_until([&] { return captured_frames() > mark + 48000; }, 20000));

    ASSERT_EQ(unlink(eq.c_str()), 0);
    ASSERT_TRUE(status_has("\"applied_preset\": \"\"", 5000)) << status();
    s = status();
    EXPECT_NE(s.find("\"eq_schema_ok\": false"), std::string::npos) << s;
    EXPECT_NE(s.find("\"preamp_db\": 0.00"), std::string::npos) << s;
    EXPECT_NE(s.find("\"loudness_lf_db\": 0.00"), std::string::npos) << s;
    EXPECT_NE(s.find("\"loudness_hf_db\": 0.00"), std::string::npos) << s;
    mark = captured_frames();
    ASSERT_TRUE(wait_until([&] { return captured_frames() > mark + 48000; }, 20000));
    proc_result r = stop();
    EXPECT_EQ(r.exit_code, 0) << r.err;

    std::vector<int> l = left_channel(read_file(out));
    size_t start = first_loud(l, 1000) + 960;
    double unity = 10000.0, quiet = 10000.0 * pow(10.0, -6.0 / 20.0);
    double dev_in, dev_out;
    size_t fade_in = find_fade(l, start, unity, quiet, &dev_in);
    ASSERT_LT(fade_in + FADE_FRAMES, l.size());
    size_t fade_out = find_fade(l, fade_in + FADE_FRAMES, quiet, unity, &dev_out);
    ASSERT_LT(fade_out + FADE_FRAMES, l.size());
    // Unchanged before the document, the equal-power fade to it, the new
    // level, the fade back to unity once it is gone, and unity again.
    EXPECT_LE(max_dev(l, start, fade_in, unity), LEVEL_TOLERANCE);
    EXPECT_LE(dev_in, LEVEL_TOLERANCE);
    EXPECT_LE(max_dev(l, fade_in + FADE_FRAMES, fade_out, quiet), LEVEL_TOLERANCE);
    EXPECT_LE(dev_out, LEVEL_TOLERANCE);
    EXPECT_LE(max_dev(l, fade_out + FADE_FRAMES, l.size(), unity), LEVEL_TOLERANCE);
    EXPECT_GT(fade_in, start + 48000);
}

TEST_F(Daemon, InvalidSchemaIsReportedAsNotOk)
{
    std::string eq = app + "/eq.json";
    ASSERT_TRUE(replace_file(eq, "{\"schema\":1,\"preset_name\":\"Good\"}"));
    start({"-p", "20"}, false);
    ASSERT_TRUE(status_has("\"eq_schema_ok\": true", 5000)) << status() << h.err;
    EXPECT_NE(status().find("\"applied_preset\": \"Good\""), std::string::npos);
    ASSERT_TRUE(replace_file(eq, "{\"schema\":2,\"preset_name\":\"Future\"}"));
    // A second of its own, so the change is seen even within the same second.
    struct timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) + 5, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, eq.c_str(), times, 0), 0);
    ASSERT_TRUE(status_has("\"eq_schema_ok\": false", 5000)) << status();
    EXPECT_NE(status().find("\"applied_preset\": \"\""), std::string::npos) << status();
    EXPECT_EQ(stop().exit_code, 0);
}

TEST_F(Daemon, FirstCycleWritesTheStatus)
{
    // With a 10 s poll period, a status within a few seconds can only come
    // from the first cycle.
    start({"-p", "10000"}, false);
    ASSERT_TRUE(status_has("\"underruns\": ", 3000)) << h.err;
    std::string s = status();
    EXPECT_NE(s.find("\"volume_index\": 14,"), std::string::npos) << s;
    EXPECT_NE(s.find("\"active_source\": \"none\","), std::string::npos) << s;
    EXPECT_NE(s.find("\"applied_preset\": \"\","), std::string::npos) << s;
    EXPECT_NE(s.find("\"eq_schema_ok\": false,"), std::string::npos) << s;
    EXPECT_NE(s.find("\"preamp_db\": 0.00,"), std::string::npos) << s;
    EXPECT_EQ(stop().exit_code, 0);
}

TEST_F(Daemon, StatusFileIsAlwaysCompleteForAPollingReader)
{
    // The index changes every cycle, so the file is replaced every cycle.
    std::string cmd = script("count.sh",
                             "n=$(cat " + root + "/n 2>/dev/null || echo 0)\n"
                             "n=$(( (n + 1) % 41 ))\n"
                             "echo $n > " + root + "/n\n"
                             "echo \"KEEP KEEP KEEP $n\"\n");
    start({"-V", cmd, "-p", "20"}, false);
    ASSERT_TRUE(wait_until(
        [&] {
            proc_pump(&h, 0);
            return file_exists(app + "/status.json");
        },
        3000))
        << h.err;
    std::set<std::string> indexes;
    int reads = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < end) {
        std::string s = status();
        ASSERT_EQ(s.rfind("{\n  \"ts_ms\": ", 0), 0u) << s;
        ASSERT_GE(s.size(), 2u);
        ASSERT_EQ(s.substr(s.size() - 2), "}\n") << s;
        ASSERT_NE(s.find("\"underruns\": "), std::string::npos) << s;
        size_t v = s.find("\"volume_index\": ");
        ASSERT_NE(v, std::string::npos);
        indexes.insert(s.substr(v, s.find(',', v) - v));
        reads++;
        proc_pump(&h, 0);
    }
    EXPECT_GT(reads, 100);
    EXPECT_GE(indexes.size(), 5u);
    EXPECT_EQ(stop().exit_code, 0);
}

struct source_case {
    const char* name;
    std::vector<int16_t> slots;
    std::vector<std::string> args;
    const char* source;
};

class DaemonSource : public Daemon, public ::testing::WithParamInterface<source_case> {};

TEST_P(DaemonSource, ActiveSourceFollowsTheRingAudio)
{
    const source_case& c = GetParam();
    ASSERT_TRUE(write_file(tap, const_tap(c.slots)));
    std::vector<std::string> args = {"-p", "20"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    start(args, true);
    EXPECT_TRUE(status_has(std::string("\"active_source\": \"") + c.source + "\"", 10000))
        << status() << h.err;
    EXPECT_EQ(stop().exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Slots, DaemonSource,
    ::testing::Values(source_case{"MediaSlots", {0, 1000, 1000}, {}, "media"},
                      source_case{"PhoneSlotOnly", {0, 0, 0, 0, 0, 1000}, {}, "phone"},
                      source_case{"NavSlotWhenEnabled", {0, 0, 0, 0, 0, 0, 0, 1000}, {"-n", "7"}, "nav"},
                      source_case{"LouderMediaOverPhone", {0, 3000, 3000, 0, 0, 1000}, {}, "media"}),
    [](const ::testing::TestParamInfo<source_case>& i) { return i.param.name; });

TEST_F(Daemon, CallStatusFileSwitchesToCallModeAndBack)
{
    root_add_card(root, 0, "sun4i", "sun4i-codec", {});
    start({"-B", "60", "-p", "20"}, false);
    ASSERT_TRUE(proc_wait_for(&h, "USB DAC open card1/dev0", 5000)) << h.err;
    ASSERT_TRUE(write_file(call_status, "state: RUNNING\n"));
    ASSERT_TRUE(proc_wait_for(&h, "call-mode: MEDIA -> CALL, reopening DAC\n", 5000)) << h.err;
    ASSERT_TRUE(proc_wait_for(&h, "==> CALL mode: ring=60ms period=480 count=2\n", 5000)) << h.err;
    ASSERT_TRUE(proc_wait_for(&h, "USB DAC open card1/dev0", 5000, 2)) << h.err;
    ASSERT_TRUE(proc_wait_for(&h, "mixer: card1", 5000, 2)) << h.err;
    ASSERT_TRUE(write_file(call_status, "closed\n"));
    // Back after the hang-over of 100 steps of 20 ms.
    ASSERT_TRUE(proc_wait_for(&h, "call-mode: CALL -> MEDIA, reopening DAC\n", 8000)) << h.err;
    ASSERT_TRUE(proc_wait_for(&h, "==> MEDIA mode: ring=80ms period=960 count=8\n", 5000, 2))
        << h.err;
    proc_result r = stop();
    EXPECT_EQ(r.exit_code, 0);
    // The call began at the first line and ended at the second, no flapping.
    EXPECT_EQ(count_of(r.err, "call-mode: MEDIA -> CALL"), 1) << r.err;
    EXPECT_EQ(count_of(r.err, "call-mode: CALL -> MEDIA"), 1) << r.err;
    size_t call_at = r.err.find("call-mode: MEDIA -> CALL");
    size_t media_at = r.err.find("call-mode: CALL -> MEDIA");
    EXPECT_LT(call_at, media_at);
}

TEST_F(Daemon, PhonePeakMeansACallWithoutTheStatusFile)
{
    ASSERT_TRUE(write_file(tap, const_tap({0, 0, 0, 0, 0, 2000})));
    start({"-B", "60", "-p", "20"}, true);
    ASSERT_TRUE(proc_wait_for(&h, "call-mode: MEDIA -> CALL, reopening DAC\n", 10000)) << h.err;
    ASSERT_TRUE(proc_wait_for(&h, "==> CALL mode: ring=60ms period=480 count=2\n", 5000)) << h.err;
    EXPECT_EQ(stop().exit_code, 0);
}

TEST_F(Daemon, NoCallModeWithoutACallTarget)
{
    ASSERT_TRUE(write_file(call_status, "state: RUNNING\n"));
    ASSERT_TRUE(write_file(tap, const_tap({0, 0, 0, 0, 0, 2000})));
    start({"-B", "0", "-p", "20"}, true);
    ASSERT_TRUE(status_has("\"active_source\": \"phone\"", 10000)) << status() << h.err;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    proc_result r = stop();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(count_of(r.err, "call-mode"), 0) << r.err;
    EXPECT_EQ(count_of(r.err, "==> "), 0) << r.err;
    EXPECT_EQ(count_of(r.err, "USB DAC open"), 1) << r.err;
}

TEST_F(Daemon, BetterCardIsSwitchedToAfterTheCountdown)
{
    // Short periods make the main loop's 150-block countdown quick.
    start({"-p", "20", "-O", "120", "-c", "2"}, false);
    ASSERT_TRUE(proc_wait_for(&h, "USB DAC open card1/dev0", 5000)) << h.err;
    root_add_card(root, 2, "DAC2", "USB-Audio - Second USB DAC", {0});
    ASSERT_TRUE(proc_wait_for(&h, "USB: better card appeared (card1 -> card2), switching\n", 5000))
        << h.err;
    ASSERT_TRUE(proc_wait_for(&h, "USB DAC open card2/dev0", 5000)) << h.err;
    proc_result r = stop();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(count_of(r.err, "better card appeared"), 1) << r.err;
}

}  // namespace
