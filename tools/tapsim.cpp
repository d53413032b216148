// tapsim: a stand-in for the audio tap library. It makes tap ring files and
// writes test audio into them in real time, so that sonoduct and levelprobe
// can run on a machine without the phone.
//
//   tapsim create [PATH] [--channels N] [--rate R] [--frame-bytes B] [--data-size S]
//                 [--magic HEX] [--write-pos N] [--reader-pos N] [--overruns N]
//                 [--file-bytes N]
//       Makes (or replaces) a ring file: a 64-byte header and a zero data
//       area, 1048640 bytes in all. Defaults: 8 channels, 48000 Hz, frames of
//       2 x channels bytes, a 1048576-byte data area, write_pos 0. The other
//       options write any value into the header, right or wrong, and
//       --file-bytes cuts the file short, so that every faulty ring a reader
//       must refuse can be made.
//
//   tapsim run [PATH] [--seconds S] [--ppm P] [--chunk FRAMES] [--slot C=SOURCE]...
//              [--stall-at S --stall-for S]... [--burst-at S --burst-frames N]...
//              [--restart-at S]...
//       Writes frames in real time, continuing at the whole frame that the
//       file's write_pos is in. Frames go out in chunks (default 48 frames)
//       at rate x (1 + P x 1e-6) frames per second, rate from the header.
//       Chunk k is written when the monotonic clock reaches
//       start + (k + 1) x FRAMES / that rate: absolute deadlines, so late
//       wake-ups are caught up and the rate does not drift. Every sample of a
//       chunk is in place before write_pos counts it (release store). With
//       --seconds the run ends after S seconds, having written every chunk
//       whose deadline is not later than that; without it, it runs until
//       SIGINT or SIGTERM. Either way it exits 0.
//       Faults, at S seconds after the start of the run (several of each may
//       be given; --stall-at/--stall-for and --burst-at/--burst-frames pair
//       up in the order given; a chunk due at the same moment goes first):
//         --stall-at S --stall-for D   the writer pauses for D seconds, then
//                                      goes on in real time from where it
//                                      stopped (the paused audio is never
//                                      written)
//         --burst-at S --burst-frames N  N extra frames at once, one update
//                                      of write_pos, then real time again
//         --restart-at S               a writer that starts over: write_pos
//                                      goes back to 0 and writing continues
//                                      from there
//
//   tapsim fill [PATH] --frames N [--slot C=SOURCE]...
//       Writes N frames at once, no pacing, one update of write_pos.
//
//   tapsim show [PATH]
//       Prints the header fields.
//
// PATH defaults to the system ring path (below $SONODUCT_ROOT when set).
//
// Sources, one per slot (slot C = channel C of each frame; unlisted slots
// are silent; amplitudes are peaks in sample units, 0..32767):
//   sine:FREQ:AMPLITUDE    noise:AMPLITUDE (white, uniform)    const:VALUE
//   silence                music:AMPLITUDE (a slow chord progression)
//   beep:FREQ:AMPLITUDE:ON_MS:OFF_MS (a repeating tone burst, e.g. a ring tone)
//   file:PATH (raw s16le mono, or the first channel of a 16-bit PCM WAV, looped)
// Each source counts its own frames from 0 when tapsim starts.
//
// The data area is written as a byte ring: stream byte p lives at data
// offset p mod data_size; a frame that runs past the end goes on at 0.
//
// Overruns: after each write (a chunk, a burst or a fill) tapsim looks at
// reader_pos. When a reader has published a position (reader_pos non-zero)
// and write_pos - reader_pos now exceeds data_size, the write has lapped it
// and `overruns` grows by 1: once per write, however far it lapped.
//
// Exit codes: 0 done, 1 the ring cannot be made, opened or written, 2 a bad
// command line.
#include "bridge/paths.h"
#include "tools/tapsim_ring.h"
#include "tools/tapsim_source.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

static const char TAPSIM_USAGE[] =
    "usage: tapsim create [PATH] [--channels N] [--rate R] [--frame-bytes B] [--data-size S]\n"
    "                     [--magic HEX] [--write-pos N] [--reader-pos N] [--overruns N]\n"
    "                     [--file-bytes N]\n"
    "       tapsim run [PATH] [--seconds S] [--ppm P] [--chunk FRAMES] [--slot C=SOURCE]...\n"
    "                  [--stall-at S --stall-for S]... [--burst-at S --burst-frames N]...\n"
    "                  [--restart-at S]...\n"
    "       tapsim fill [PATH] --frames N [--slot C=SOURCE]...\n"
    "       tapsim show [PATH]\n"
    "PATH: the ring file (default: the system ring path, below $SONODUCT_ROOT when set).\n"
    "SOURCE: sine:FREQ:AMPLITUDE  noise:AMPLITUDE  const:VALUE  silence  music:AMPLITUDE\n"
    "        beep:FREQ:AMPLITUDE:ON_MS:OFF_MS  file:PATH (s16le mono or 16-bit WAV)\n"
    "run writes chunks in real time at rate x (1 + P x 1e-6) frames/s until --seconds or\n"
    "SIGINT/SIGTERM; fault times are seconds from the start of the run.\n";

enum tapsim_event_kind { TAPSIM_EV_STALL, TAPSIM_EV_BURST, TAPSIM_EV_RESTART };

struct tapsim_event {
    int64_t at_ns;  // from the start of the run
    int kind;       // one of tapsim_event_kind
    int64_t len_ns; // stall length
    uint64_t frames;  // burst length
};

// Everything the command line can say, for all commands.
struct tapsim_args {
    std::string command;
    std::string path;
    tapsim_create_opts create;
    double seconds = -1;          // run length; below 0: until a signal
    double ppm = 0;
    uint64_t chunk = 48;          // frames per write
    uint64_t frames = 0;          // fill
    bool have_frames = false;
    std::vector<std::string> slots;   // "C=SOURCE"
    std::vector<double> stall_at, stall_for, burst_at, restart_at;
    std::vector<uint64_t> burst_frames;
};

static volatile sig_atomic_t g_tapsim_stop = 0;

static void tapsim_on_signal(int)
{
    g_tapsim_stop = 1;
}

static int usage_error(const char* what, const char* value)
{
    fprintf(stderr, "tapsim: %s%s\n%s", what, value, TAPSIM_USAGE);
    return 2;
}

static bool parse_u64(const char* s, int base, uint64_t* out)
{
    if (!s[0] || s[0] == '-' || s[0] == '+' || s[0] == ' ') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(s, &end, base);
    if (errno != 0 || *end != '\0') return false;
    *out = v;
    return true;
}

static bool parse_u32(const char* s, int base, uint32_t* out)
{
    uint64_t v;
    if (!parse_u64(s, base, &v) || v > UINT32_MAX) return false;
    *out = (uint32_t)v;
    return true;
}

static bool parse_real(const char* s, double* out)
{
    if (!s[0]) return false;
    char* end = nullptr;
    errno = 0;
    double v = strtod(s, &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// Options valid for each command.
static bool option_allowed(const std::string& cmd, const std::string& opt)
{
    static const char* const create_opts[] = {"--channels", "--rate", "--frame-bytes",
                                              "--data-size", "--magic", "--write-pos",
                                              "--reader-pos", "--overruns", "--file-bytes"};
    static const char* const run_opts[] = {"--seconds", "--ppm", "--chunk", "--slot",
                                           "--stall-at", "--stall-for", "--burst-at",
                                           "--burst-frames", "--restart-at"};
    if (cmd == "create")
        return std::find(std::begin(create_opts), std::end(create_opts), opt) != std::end(create_opts);
    if (cmd == "run")
        return std::find(std::begin(run_opts), std::end(run_opts), opt) != std::end(run_opts);
    if (cmd == "fill") return opt == "--frames" || opt == "--slot";
    return false;
}

// Stores one option's value. Returns false when the value is not valid.
static bool set_option(tapsim_args* a, const std::string& opt, const char* v)
{
    tapsim_create_opts& c = a->create;
    double d;
    uint64_t u;
    if (opt == "--channels") return parse_u32(v, 10, &c.channels);
    if (opt == "--rate") return parse_u32(v, 10, &c.rate);
    if (opt == "--frame-bytes") return parse_u32(v, 10, &c.frame_bytes);
    if (opt == "--data-size") return parse_u32(v, 10, &c.data_size);
    if (opt == "--magic") {
        const char* hex = (v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) ? v + 2 : v;
        return parse_u32(hex, 16, &c.magic);
    }
    if (opt == "--write-pos") return parse_u64(v, 10, &c.write_pos);
    if (opt == "--reader-pos") return parse_u64(v, 10, &c.reader_pos);
    if (opt == "--overruns") return parse_u32(v, 10, &c.overruns);
    if (opt == "--file-bytes") return parse_u64(v, 10, &c.file_bytes);
    if (opt == "--seconds") return parse_real(v, &a->seconds) && a->seconds >= 0;
    if (opt == "--ppm") return parse_real(v, &a->ppm) && a->ppm > -1e6;
    if (opt == "--chunk") return parse_u64(v, 10, &a->chunk) && a->chunk > 0;
    if (opt == "--frames") return (a->have_frames = parse_u64(v, 10, &a->frames));
    if (opt == "--slot") {
        a->slots.push_back(v);
        return true;
    }
    if (opt == "--stall-at" || opt == "--stall-for" || opt == "--burst-at" ||
        opt == "--restart-at") {
        if (!parse_real(v, &d) || d < 0) return false;
        (opt == "--stall-at"    ? a->stall_at
         : opt == "--stall-for" ? a->stall_for
         : opt == "--burst-at"  ? a->burst_at
                                : a->restart_at)
            .push_back(d);
        return true;
    }
    if (opt == "--burst-frames") {
        if (!parse_u64(v, 10, &u)) return false;
        a->burst_frames.push_back(u);
        return true;
    }
    return false;
}

// Returns 0, 1 for --help, or 2 after printing a usage error.
static int parse_args(tapsim_args* a, int argc, char** argv)
{
    if (argc < 2) return usage_error("no command", "");
    for (int i = 1; i < argc; i++)
        if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) return 1;
    a->command = argv[1];
    if (a->command != "create" && a->command != "run" && a->command != "fill" &&
        a->command != "show")
        return usage_error("unknown command ", argv[1]);
    int i = 2;
    if (i < argc && strncmp(argv[i], "--", 2) != 0) a->path = argv[i++];
    for (; i < argc; i++) {
        std::string opt = argv[i];
        if (!option_allowed(a->command, opt)) return usage_error("unknown option ", argv[i]);
        if (i + 1 >= argc) return usage_error("missing value for ", argv[i]);
        if (!set_option(a, opt, argv[i + 1])) return usage_error("bad value for ", argv[i]);
        i++;
    }
    if (a->stall_at.size() != a->stall_for.size())
        return usage_error("--stall-at and --stall-for go in pairs", "");
    if (a->burst_at.size() != a->burst_frames.size())
        return usage_error("--burst-at and --burst-frames go in pairs", "");
    if (a->command == "fill" && !a->have_frames) return usage_error("fill needs --frames", "");
    if (a->path.empty()) {
        char buf[PATH_MAX];
        if (path_root(PATH_RING, buf, sizeof buf) != 0)
            return usage_error("ring path too long", "");
        a->path = buf;
    }
    return 0;
}

// One source per channel of the ring, from the --slot options.
static int make_sources(const tapsim_args* a, uint32_t channels, std::vector<tapsim_source>* out)
{
    out->assign(channels, tapsim_source());
    for (const std::string& s : a->slots) {
        size_t eq = s.find('=');
        uint32_t slot;
        if (eq == std::string::npos || !parse_u32(s.substr(0, eq).c_str(), 10, &slot))
            return usage_error("bad --slot ", s.c_str());
        if (slot >= channels) {
            fprintf(stderr, "tapsim: slot %u is not below the ring's %u channels\n", slot,
                    channels);
            return 2;
        }
        char err[512];
        if (tapsim_source_parse(&(*out)[slot], s.c_str() + eq + 1, slot + 1, err, sizeof err)) {
            fprintf(stderr, "tapsim: %s\n", err);
            return 2;
        }
    }
    return 0;
}

static int64_t mono_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// Sleeps until the monotonic clock reads `ns`, or a stop signal came.
static void sleep_until(int64_t ns)
{
    timespec ts;
    ts.tv_sec = (time_t)(ns / 1000000000);
    ts.tv_nsec = (long)(ns % 1000000000);
    while (!g_tapsim_stop) {
        int r = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        if (r != EINTR) return;
    }
}

static int64_t secs_to_ns(double s)
{
    return (int64_t)llround(s * 1e9);
}

static std::vector<tapsim_event> make_events(const tapsim_args* a)
{
    std::vector<tapsim_event> ev;
    for (size_t i = 0; i < a->stall_at.size(); i++)
        ev.push_back({secs_to_ns(a->stall_at[i]), TAPSIM_EV_STALL, secs_to_ns(a->stall_for[i]), 0});
    for (size_t i = 0; i < a->burst_at.size(); i++)
        ev.push_back({secs_to_ns(a->burst_at[i]), TAPSIM_EV_BURST, 0, a->burst_frames[i]});
    for (double at : a->restart_at) ev.push_back({secs_to_ns(at), TAPSIM_EV_RESTART, 0, 0});
    std::stable_sort(ev.begin(), ev.end(),
                     [](const tapsim_event& x, const tapsim_event& y) { return x.at_ns < y.at_ns; });
    return ev;
}

static void install_stop_handlers()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = tapsim_on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the sleep returns at once
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

static int cmd_run(const tapsim_args* a, tapsim_ring* ring, std::vector<tapsim_source>* src)
{
    double eff_rate = ring->rate * (1.0 + a->ppm * 1e-6);  // frames per second
    if (!(eff_rate > 0)) {
        fprintf(stderr, "tapsim: ring rate %u with %g ppm gives no frames\n", ring->rate, a->ppm);
        return 1;
    }
    std::vector<tapsim_event> events = make_events(a);
    fprintf(stderr, "tapsim: writing %s ch=%u rate=%u fb=%u from frame %llu\n", a->path.c_str(),
            ring->channels, ring->rate, ring->frame_bytes, (unsigned long long)ring->next_frame);

    const int64_t t0 = mono_ns();
    const bool limited = a->seconds >= 0;
    const int64_t end = limited ? t0 + secs_to_ns(a->seconds) : INT64_MAX;
    int64_t origin = t0;  // start of the pacing schedule, later by every stall
    uint64_t paced = 0;   // frames written by the schedule (bursts not counted)
    size_t next_ev = 0;
    while (!g_tapsim_stop) {
        int64_t due = origin + (int64_t)llround((double)(paced + a->chunk) * 1e9 / eff_rate);
        int64_t ev_at = next_ev < events.size() ? t0 + events[next_ev].at_ns : INT64_MAX;
        if (std::min(due, ev_at) > end) {
            sleep_until(end);
            break;
        }
        if (ev_at < due) {
            const tapsim_event& e = events[next_ev++];
            sleep_until(ev_at);
            if (g_tapsim_stop) break;
            if (e.kind == TAPSIM_EV_STALL) {
                if (ev_at + e.len_ns > end) {
                    sleep_until(end);
                    break;
                }
                sleep_until(ev_at + e.len_ns);
                origin += e.len_ns;
            } else if (e.kind == TAPSIM_EV_BURST) {
                tapsim_ring_write(ring, src->data(), e.frames);
            } else {
                tapsim_ring_restart(ring);
            }
            continue;
        }
        sleep_until(due);
        if (g_tapsim_stop) break;
        tapsim_ring_write(ring, src->data(), a->chunk);
        paced += a->chunk;
    }
    fprintf(stderr, "tapsim: stopped at write_pos=%llu overruns=%u\n",
            (unsigned long long)__atomic_load_n(&ring->hdr->write_pos, __ATOMIC_RELAXED),
            __atomic_load_n(&ring->hdr->overruns, __ATOMIC_RELAXED));
    return 0;
}

static int cmd_show(const tapsim_args* a)
{
    int fd = open(a->path.c_str(), O_RDONLY);
    if (fd < 0) {
        fprintf(stderr, "tapsim: open %s: %s\n", a->path.c_str(), strerror(errno));
        return 1;
    }
    tap_ring_header h;
    ssize_t got = pread(fd, &h, sizeof h, 0);
    close(fd);
    if (got != (ssize_t)sizeof h) {
        fprintf(stderr, "tapsim: %s: no whole ring header\n", a->path.c_str());
        return 1;
    }
    printf("magic=0x%08x channels=%u rate=%u frame_bytes=%u write_pos=%llu reader_pos=%llu "
           "data_size=%u overruns=%u\n",
           h.magic, h.channels, h.rate, h.frame_bytes, (unsigned long long)h.write_pos,
           (unsigned long long)h.reader_pos, h.data_size, h.overruns);
    return 0;
}

int main(int argc, char** argv)
{
    tapsim_args a;
    int rc = parse_args(&a, argc, argv);
    if (rc == 1) {
        fputs(TAPSIM_USAGE, stdout);
        return 0;
    }
    if (rc != 0) return rc;

    if (a.command == "create") {
        if (tapsim_ring_create(a.path.c_str(), &a.create) != 0) {
            fprintf(stderr, "tapsim: create %s: %s\n", a.path.c_str(), strerror(errno));
            return 1;
        }
        return 0;
    }
    if (a.command == "show") return cmd_show(&a);

    install_stop_handlers();
    tapsim_ring ring;
    char err[512];
    if (tapsim_ring_open(&ring, a.path.c_str(), err, sizeof err) != 0) {
        fprintf(stderr, "tapsim: %s\n", err);
        return 1;
    }
    std::vector<tapsim_source> sources;
    rc = make_sources(&a, ring.channels, &sources);
    if (rc != 0) return rc;
    if (a.command == "fill") {
        tapsim_ring_write(&ring, sources.data(), a.frames);
        return 0;
    }
    return cmd_run(&a, &ring, &sources);
}
