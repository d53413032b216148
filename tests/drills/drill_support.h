// What the soak and the fault drills read from a running daemon and from
// what it played: its resident memory and open descriptors (from /proc while
// it is alive), its statistics lines, silent stretches and frame positions
// in the simulated DAC's bytes; and a tap writer (tapsim run) beside it.
#pragma once
#include "tests/daemon/daemon_rig.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

// ---- the process, from /proc ----

// A field of /proc/<pid>/status given in kB ("VmRSS", "VmHWM"); -1 when the
// process or the field is gone.
inline long proc_status_kb(pid_t pid, const char* field)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    size_t n = strlen(field);
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, field, n) == 0 && line[n] == ':') {
            kb = strtol(line + n + 1, nullptr, 10);
            break;
        }
    }
    fclose(f);
    return kb;
}

// Entries of /proc/<pid>/fd; -1 when the process is gone.
inline int proc_fd_count(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/fd", (int)pid);
    DIR* d = opendir(path);
    if (!d) return -1;
    int n = 0;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

// Resident memory a long run or many reconnects may add without counting as
// growth: a few pages of stack, heap and code touched for the first time.
constexpr long DRILL_RSS_SLACK_KB = 256;

// Resident memory and descriptors of a live process at one moment.
struct proc_figures {
    long rss_kb = -1;  // VmRSS
    int fds = -1;      // entries of /proc/<pid>/fd
};

inline proc_figures proc_figures_of(pid_t pid)
{
    proc_figures f;
    f.rss_kb = proc_status_kb(pid, "VmRSS");
    f.fds = proc_fd_count(pid);
    return f;
}

// ---- the daemon's standard error ----

// One "[+Ns] fill=... under=U ovr=O" line.
struct stats_line {
    int seconds = 0;
    long fill_ms = 0;
    long avg_ms = 0;
    double ratio = 0;
    double media_peak = 0;
    unsigned clip = 0;
    unsigned under = 0;
    unsigned ovr = 0;
};

// Every statistics line in `err`, in order. A line that starts like one but
// does not parse is returned with seconds -1, so that a test sees it.
inline std::vector<stats_line> stats_lines(const std::string& err)
{
    std::vector<stats_line> out;
    size_t pos = 0;
    while ((pos = err.find("[+", pos)) != std::string::npos) {
        if (pos > 0 && err[pos - 1] != '\n') {
            pos += 2;
            continue;
        }
        size_t end = err.find('\n', pos);
        if (end == std::string::npos) break;  // not complete yet
        std::string line = err.substr(pos, end - pos);
        stats_line s;
        float gm, gp, gn;
        int n = sscanf(line.c_str(),
                       "[+%ds] fill=%ldms avg=%ldms ratio=%lf g[m=%f p=%f n=%f] mediaPk=%lf "
                       "clip=%u under=%u ovr=%u",
                       &s.seconds, &s.fill_ms, &s.avg_ms, &s.ratio, &gm, &gp, &gn, &s.media_peak,
                       &s.clip, &s.under, &s.ovr);
        if (n != 11) s.seconds = -1;
        out.push_back(s);
        pos = end;
    }
    return out;
}

inline bool ends_with(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// ---- time ----

using drill_clock = std::chrono::steady_clock;

inline long long ms_since(drill_clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(drill_clock::now() - t).count();
}

// Polls `done` every 5 ms (pumping the daemon's output meanwhile when `h` is
// given) until it holds or timeout_ms passed.
inline bool wait_until(const std::function<bool()>& done, int timeout_ms, proc_handle* h = nullptr)
{
    auto start = drill_clock::now();
    while (!done()) {
        if (ms_since(start) > timeout_ms) return false;
        if (h)
            proc_pump(h, 5);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Waits until `needle` appears in what the daemon printed on standard error
// from byte `from` on (what it printed before does not count).
inline bool wait_for_from(proc_handle* h, const std::string& needle, size_t from, int timeout_ms)
{
    return wait_until([&] { return h->err.find(needle, from) != std::string::npos; }, timeout_ms, h);
}

// Sleeps ms while reading what the daemon prints, so its pipe never fills.
inline void pump_for(proc_handle* h, long long ms)
{
    auto start = drill_clock::now();
    for (long long left = ms; left > 0; left = ms - ms_since(start)) proc_pump(h, (int)std::min(left, 50LL));
}

// ---- the DAC's bytes (SONODUCT_SIM_OUT, S16_LE stereo) ----

inline size_t capture_frames(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (size_t)st.st_size / 4 : 0;
}

inline int16_t capture_sample(const std::string& raw, size_t frame, int channel)
{
    int16_t s;
    memcpy(&s, raw.data() + frame * 4 + 2 * channel, 2);
    return s;
}

// A stretch of frames whose two samples are both exactly 0.
struct silent_run {
    size_t first;   // frame index in the capture
    size_t frames;
};

// Silent stretches of at least min_frames frames.
inline std::vector<silent_run> silent_runs(const std::string& raw, size_t min_frames)
{
    std::vector<silent_run> runs;
    size_t n = raw.size() / 4;
    size_t start = 0;
    bool in = false;
    for (size_t i = 0; i <= n; i++) {
        bool zero = i < n && capture_sample(raw, i, 0) == 0 && capture_sample(raw, i, 1) == 0;
        if (zero && !in) {
            start = i;
            in = true;
        } else if (!zero && in) {
            if (i - start >= min_frames) runs.push_back({start, i - start});
            in = false;
        }
    }
    return runs;
}

// Largest |sample| of both channels over frames [from, to).
inline int capture_peak(const std::string& raw, size_t from, size_t to)
{
    int m = 0;
    for (size_t i = from; i < to && i < raw.size() / 4; i++)
        for (int c = 0; c < 2; c++) m = std::max(m, std::abs((int)capture_sample(raw, i, c)));
    return m;
}

// The ramp tap: a mono clip whose sample value names the frame it belongs
// to (frame mod DRILL_RAMP_FRAMES, offset to stay well inside 16 bits). Played
// through the resampler it comes back as the same straight line, so the
// left sample of an output frame tells which ring frame was played there,
// away from the ramp's wrap.
constexpr int DRILL_RAMP_FRAMES = 40000;
constexpr int DRILL_RAMP_OFFSET = 20000;

inline std::string ramp_clip()
{
    std::string raw;
    for (int i = 0; i < DRILL_RAMP_FRAMES; i++) {
        int16_t v = (int16_t)(i - DRILL_RAMP_OFFSET);
        raw.append((const char*)&v, 2);
    }
    return raw;
}

// The ring frame (mod DRILL_RAMP_FRAMES) played at capture frame `at`,
// judged from the 64 frames up to it (or from it on with `forward`): each
// frame k away says frame - k, the median of those that agree wins, so that
// dither and the wrap of the ramp do not matter. -1 when too few agree.
inline long ramp_frame_at(const std::string& raw, size_t at, bool forward)
{
    std::vector<long> votes;
    size_t n = raw.size() / 4;
    for (int k = 0; k < 64; k++) {
        size_t i;
        if (forward) {
            i = at + (size_t)k;
            if (i >= n) break;
        } else {
            if ((size_t)k > at) break;
            i = at - (size_t)k;
        }
        long v = (long)capture_sample(raw, i, 0) + DRILL_RAMP_OFFSET;
        long f = forward ? v - k : v + k;
        votes.push_back(((f % DRILL_RAMP_FRAMES) + DRILL_RAMP_FRAMES) % DRILL_RAMP_FRAMES);
    }
    if (votes.size() < 16) return -1;
    std::sort(votes.begin(), votes.end());
    long mid = votes[votes.size() / 2];
    int agree = 0;
    for (long v : votes) agree += std::abs(v - mid) <= 1;
    return agree * 2 > (int)votes.size() ? mid : -1;
}

// Forward distance from ring frame a to ring frame b, mod the ramp length.
inline long ramp_distance(long a, long b)
{
    return ((b - a) % DRILL_RAMP_FRAMES + DRILL_RAMP_FRAMES) % DRILL_RAMP_FRAMES;
}

// ---- the daemon ----

// The real daemon on a rig with one simulated USB card (card 0, device 0);
// every byte it plays goes to `out` (SONODUCT_SIM_OUT) unless capture is
// off. Stopped with SIGTERM when the object goes, if not before.
struct drill_daemon {
    daemon_rig rig;
    std::string out;
    proc_handle h;
    bool running = false;

    explicit drill_daemon(const char* tag, bool capture = true) : rig(tag)
    {
        if (capture) out = rig.root + "/out.raw";
        root_add_card(rig.root, 0, "Dac", "USB-Audio - Drill DAC", {0});
    }
    std::string device_dir() const { return rig.root + "/proc/asound/card0/pcm0p"; }
    bool start(const std::vector<std::string>& args = {})
    {
        proc_spec s = rig.setup(args);
        if (!out.empty()) s.env.push_back("SONODUCT_SIM_OUT=" + out);
        running = proc_start(&h, s) == 0;
        return running;
    }
    proc_result stop()
    {
        running = false;
        proc_signal(&h, SIGTERM);
        return proc_finish(&h, 10000);
    }
    ~drill_daemon()
    {
        if (running) stop();
    }
    drill_daemon(const drill_daemon&) = delete;
    drill_daemon& operator=(const drill_daemon&) = delete;
};

// An orderly stop of a daemon that ran as one process throughout.
inline void expect_clean_stop(const proc_result& r)
{
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(ends_with(r.err, "sonoduct: stopped\n")) << r.err;
    EXPECT_EQ(count_of(r.err, "sonoduct(ASRC)"), 1) << "one process throughout";
}

// ---- the tap writer ----

// `tapsim run` on a ring until the object goes (SIGTERM). The writer is the
// audio HAL's stand-in, which runs at real-time priority on a device: it is
// asked for SCHED_FIFO here too, so that a loaded test machine does not
// starve the ring behind the daemon's back. Without the permission it runs
// at normal priority (`realtime` false).
struct tap_writer {
    proc_handle h;
    bool started = false;
    bool realtime = false;

    tap_writer(const std::string& ring, const std::vector<std::string>& args)
    {
        proc_spec s;
        s.argv = {bin_tapsim(), "run", ring};
        s.argv.insert(s.argv.end(), args.begin(), args.end());
        started = proc_start(&h, s) == 0;
        if (started) {
            struct sched_param sp;
            memset(&sp, 0, sizeof sp);
            sp.sched_priority = 10;
            realtime = sched_setscheduler(h.pid, SCHED_FIFO, &sp) == 0;
        }
    }
    ~tap_writer()
    {
        if (!started) return;
        proc_signal(&h, SIGTERM);
        proc_finish(&h, 5000);
    }
    tap_writer(const tap_writer&) = delete;
    tap_writer& operator=(const tap_writer&) = delete;
};

// The usual media for drills: a sine on each media slot (ring channels 1, 2).
inline std::vector<std::string> sine_slots()
{
    return {"--slot", "1=sine:440:8000", "--slot", "2=sine:660:8000"};
}

// The ramp clip on both media slots; the clip file is written below the root.
inline std::vector<std::string> ramp_slots(const daemon_rig& d)
{
    std::string path = d.root + "/ramp.raw";
    write_file(path, ramp_clip());
    return {"--slot", "1=file:" + path, "--slot", "2=file:" + path};
}

inline std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
