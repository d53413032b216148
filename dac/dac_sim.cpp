/*
 * Implements the dac_ops table as a simulated DAC configured through files and SONODUCT_SIM_*
 * environment variables. A pcm opens only while its pcm directory exists, and removing the
 * directory later plays an unplug. Under the real clock, each write sleeps as a fixed-rate device
 * draining a period-sized buffer would. Under the virtual clock, writes return at once and push
 * tap audio into a mapped ring in step with the frames consumed. Process-wide counters outlive
 * every pcm and are cleared only by dac_sim_reset. The mixer loads a file of '|'-separated
 * controls and rewrites the whole file on every set.
 */
#include "dac/dac_sim.h"

#include "bridge/paths.h"
#include "bridge/tap_ring.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

constexpr unsigned SIM_ERROR_BYTES = 512;
constexpr int64_t SIM_NS_PER_S = 1000000000;

struct dac_pcm {
    // Zero in sim_bad_pcm; set only as the last step of a successful open.
    int ready;
    char error[SIM_ERROR_BYTES];
    char dir[PATH_MAX];         // the pcm<D>p directory; its absence is an unplug
    unsigned frame_bytes;       // 2 channels x bytes per sample of the opened format
    int out_fd;                 // SONODUCT_SIM_OUT, or -1
    int gone;                   // 1 once the device vanished; never cleared
    // The first refused write reports EBADFD, and every later one reports ENODEV.
    int gone_writes;            // writes refused since then
    // Compared with the process-wide sim_writes, so it names the Nth write since the last reset
    // across all pcms, not only this handle's.
    uint64_t fail_write;        // SONODUCT_SIM_FAIL_WRITES, 0 = none
    // Set whenever the variable was given at all, including an explicit 0, which stops at the
    // first successful write.
    int stop_set;               // SONODUCT_SIM_STOP_FRAMES given
    uint64_t stop_frames;

    // 1 skips pacing and advances the tap ring on each write; 0 sleeps in sim_pace.
    int virtual_clock;
    // Real clock. Frames are counted from the moment playback (re)started.
    double fps;                 // drain rate, frames per second
    int64_t buffer_frames;      // period x count
    int64_t period_frames;
    int64_t start_frames;       // start threshold, 1 ... buffer_frames
    int playing;
    int64_t t_start_ns;         // CLOCK_MONOTONIC when playback started
    int64_t queued;             // frames written since the buffer was last empty

    // Virtual clock: the mapped ring and the tap's audio.
    uint8_t* ring_map;          // TAP_RING_MAP_BYTES, or null
    // Header at the start of ring_map; write_pos in it is published with a release store.
    tap_ring_header* ring_hdr;
    // Sample area, starting TAP_RING_HEADER_BYTES into the mapping.
    uint8_t* ring_data;
    uint32_t ring_channels;
    uint32_t ring_frame_bytes;
    // data_size / frame_bytes rounded down, at least 1 after the header checks.
    uint64_t ring_frames;
    const uint8_t* tap;         // mapped tap file, or null for silence
    size_t tap_bytes;
    // File frames of 2 bytes per ring channel, at least 1 whenever tap is mapped.
    uint64_t tap_frames;
    // Kept in the range -999999 ... 1000000 by sim_read_env.
    int64_t tap_ppm;
    // At least 1; the tap total is rounded down to a multiple of it.
    uint64_t tap_chunk;
};

struct dac_mixer_ctl {
    char name[DAC_SIM_NAME_BYTES];
    // 0 for an empty name field, which makes sim_ctl_get_name return null.
    int has_name;
    int type;                   // dac_ctl_type
    int min;
    int max;
    unsigned count;
    // Only the first count entries are meaningful; the parser refuses more than
    // DAC_SIM_MAX_VALUES.
    int values[DAC_SIM_MAX_VALUES];
    dac_mixer* mixer;
};

struct dac_mixer {
    char path[PATH_MAX];        // the card's mixer file, rewritten on every set
    unsigned count;
    // Filled in file order; only the first count entries are used.
    dac_mixer_ctl ctls[DAC_SIM_MAX_CTLS];
};

// Process-wide, main thread: the simulated clocks outlive any one PCM.
static uint64_t sim_consumed;   // D: frames written successfully
// Compared with the total from dac_sim_tap_total so that each write fills only the new frames.
static uint64_t sim_tap_written; // frames the simulated tap has put into the ring
// Also counts writes refused for an unplug or an injected failure, so fail_write numbering
// includes them.
static uint64_t sim_writes;     // pcm_write calls on ready handles
// Ensures SIGTERM is raised at most once between resets.
static int sim_stop_raised;

// tinyalsa 2.x hands out one shared handle for every failed open.
static dac_pcm sim_bad_pcm = {};

static void sim_set_error(dac_pcm* pcm, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
static void sim_set_error(dac_pcm* pcm, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(pcm->error, sizeof pcm->error, fmt, ap);
    va_end(ap);
}

// A regular file at the path does not count as the device.
static bool sim_dir_exists(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Parses a whole decimal value; false when there is text that is not one.
static bool sim_parse_i64(const char* s, int64_t* out)
{
    // Leading blanks are skipped by strtoll, and trailing blanks and tabs are allowed: " 42 "
    // parses, "42x" does not.
    if (!s || !s[0]) return false;
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(s, &end, 10);
    // errno catches values out of long long range.
    if (errno != 0 || end == s) return false;
    while (*end == ' ' || *end == '\t') end++;
    if (*end) return false;
    *out = v;
    return true;
}

// Reads an optional unsigned variable: 0 when unset, -1 when unusable.
static int sim_env_u64(const char* name, uint64_t def, uint64_t* out)
{
    // *out holds def both when the variable is unset and when it is unusable.
    const char* s = getenv(name);
    *out = def;
    if (!s || !s[0]) return 0;
    int64_t v;
    // Negative values are refused rather than wrapped to large unsigned numbers.
    if (!sim_parse_i64(s, &v) || v < 0) return -1;
    *out = (uint64_t)v;
    return 1;
}

static bool sim_format_allowed(int format)
{
    // Exact comma-separated names with no trimming: with "S16_LE, S32_LE" only S16_LE matches,
    // because the second item is " S32_LE".
    const char* list = getenv("SONODUCT_SIM_FORMATS");
    if (!list || !list[0]) list = "S16_LE,S24_3LE,S32_LE";
    const char* want = dac_format_name(format);
    size_t len = strlen(want);
    for (const char* p = list;;) {
        const char* comma = strchr(p, ',');
        size_t n = comma ? (size_t)(comma - p) : strlen(p);
        if (n == len && memcmp(p, want, len) == 0) return true;
        if (!comma) return false;
        p = comma + 1;
    }
}

// Shared by failed opens and sim_pcm_close: it closes the output, unmaps the ring and the tap,
// then frees the handle.
static void sim_release(dac_pcm* pcm)
{
    if (pcm->out_fd >= 0) close(pcm->out_fd);
    if (pcm->ring_map) munmap(pcm->ring_map, TAP_RING_MAP_BYTES);
    if (pcm->tap) munmap((void*)pcm->tap, pcm->tap_bytes);
    free(pcm);
}

// Ends a failed open: the text goes into the shared not-ready handle.
static dac_pcm* sim_fail_open(dac_pcm* pcm)
{
    // The shared handle's previous text is replaced by this open's text before the private handle
    // is freed.
    memcpy(sim_bad_pcm.error, pcm->error, sizeof sim_bad_pcm.error);
    sim_release(pcm);
    return &sim_bad_pcm;
}

// Maps and checks the ring the way the daemon's reader would.
static int sim_map_ring(dac_pcm* pcm)
{
    char path[PATH_MAX];
    if (path_root(PATH_RING, path, sizeof path) != 0) {
        sim_set_error(pcm, "sim: ring path too long");
        return -1;
    }
    // Opened read-write because write_pos and the samples are stored through the mapping.
    int fd = open(path, O_RDWR);
    if (fd < 0) {
        sim_set_error(pcm, "sim: ring %s: %s", path, strerror(errno));
        return -1;
    }
    struct stat st;
    // The file must be at least as long as the mapping, so every mapped byte is backed by the
    // file.
    if (fstat(fd, &st) != 0 || st.st_size < (off_t)TAP_RING_MAP_BYTES) {
        close(fd);
        sim_set_error(pcm, "sim: ring %s: shorter than %u bytes", path, TAP_RING_MAP_BYTES);
        return -1;
    }
    void* map = mmap(nullptr, TAP_RING_MAP_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping stays valid after its descriptor is closed.
    close(fd);
    if (map == MAP_FAILED) {
        sim_set_error(pcm, "sim: ring %s: mmap: %s", path, strerror(errno));
        return -1;
    }
    pcm->ring_map = (uint8_t*)map;
    tap_ring_header* h = (tap_ring_header*)map;
    // ring_map is already set, so the failed open's sim_release unmaps it.
    if (h->magic != TAP_RING_MAGIC) {
        sim_set_error(pcm, "sim: ring %s: bad magic", path);
        return -1;
    }
    uint32_t channels = h->channels;
    uint32_t frame_bytes = h->frame_bytes;
    uint32_t data_size = h->data_size;
    // Each ring frame must hold at least 2 bytes per channel, since tap frames are copied in at
    // that size. data_size must not exceed TAP_RING_DATA_MAX, so the ring stays inside the
    // mapping, and must be at least one frame, so ring_frames is never 0 as a modulus.
    if (channels == 0 || frame_bytes == 0 || (uint64_t)frame_bytes < 2ull * channels ||
        data_size == 0 || data_size > TAP_RING_DATA_MAX || data_size < frame_bytes) {
        sim_set_error(pcm, "sim: ring %s: bad header ch=%u fb=%u size=%u", path, channels,
                      frame_bytes, data_size);
        return -1;
    }
    pcm->ring_hdr = h;
    pcm->ring_data = (uint8_t*)map + TAP_RING_HEADER_BYTES;
    pcm->ring_channels = channels;
    pcm->ring_frame_bytes = frame_bytes;
    // Example: data_size 1000 and frame_bytes 12 give 83 frames; the last 4 bytes are never used.
    pcm->ring_frames = data_size / frame_bytes;
    return 0;
}

// Needs ring_channels from sim_map_ring, so it must run after it. With no tap file it succeeds
// with tap left null, and the ring is filled with zeros.
static int sim_map_tap(dac_pcm* pcm)
{
    const char* path = getenv("SONODUCT_SIM_TAP");
    if (!path || !path[0]) return 0;  // a silent tap
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        sim_set_error(pcm, "sim: tap %s: %s", path, strerror(errno));
        return -1;
    }
    struct stat st;
    uint64_t in_frame = 2ull * pcm->ring_channels;
    // The size must be positive and a whole number of frames. Example: with 2 channels a frame is
    // 4 bytes, so a 10-byte file is refused. tap_frames is therefore at least 1.
    if (fstat(fd, &st) != 0 || st.st_size <= 0 || (uint64_t)st.st_size % in_frame != 0) {
        close(fd);
        sim_set_error(pcm, "sim: tap %s: not a whole number of %u-channel 16-bit frames", path,
                      pcm->ring_channels);
        return -1;
    }
    // A private read-only mapping: the tap file is only ever read.
    void* map = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED) {
        sim_set_error(pcm, "sim: tap %s: mmap: %s", path, strerror(errno));
        return -1;
    }
    pcm->tap = (const uint8_t*)map;
    pcm->tap_bytes = (size_t)st.st_size;
    pcm->tap_frames = (uint64_t)st.st_size / in_frame;
    return 0;
}

// The clock and the fault settings of one open.
static int sim_read_env(dac_pcm* pcm)
{
    const char* clock = getenv("SONODUCT_SIM_CLOCK");
    // An unset, empty or "real" value all select the real clock.
    if (!clock || !clock[0] || strcmp(clock, "real") == 0) {
        pcm->virtual_clock = 0;
    } else if (strcmp(clock, "virtual") == 0) {
        pcm->virtual_clock = 1;
    } else {
        sim_set_error(pcm, "sim: bad SONODUCT_SIM_CLOCK \"%s\"", clock);
        return -1;
    }
    const char* ppm = getenv("SONODUCT_SIM_PPM");
    double dac_ppm = 0.0;
    if (ppm && ppm[0]) {
        char* end = nullptr;
        dac_ppm = strtod(ppm, &end);
        // The whole string must be a number: "12abc" is refused.
        if (end == ppm || *end) {
            sim_set_error(pcm, "sim: bad SONODUCT_SIM_PPM \"%s\"", ppm);
            return -1;
        }
    }
    // Example: ppm 100 makes the device drain DAC_SIM_RATE * 1.0001 frames per second.
    pcm->fps = (double)DAC_SIM_RATE * (1.0 + dac_ppm * 1e-6);
    // Also refuses ppm values of -1000000 or lower and a NaN, none of which give a positive drain
    // rate.
    if (!(pcm->fps > 0.0)) {
        sim_set_error(pcm, "sim: bad SONODUCT_SIM_PPM \"%s\"", ppm);
        return -1;
    }
    const char* tap_ppm = getenv("SONODUCT_SIM_TAP_PPM");
    pcm->tap_ppm = 0;
    // Accepted range is -999999 ... 1000000; at -1000000 or lower the tap would never produce a
    // frame.
    if (tap_ppm && tap_ppm[0] &&
        (!sim_parse_i64(tap_ppm, &pcm->tap_ppm) || pcm->tap_ppm <= -1000000 ||
         pcm->tap_ppm > 1000000)) {
        sim_set_error(pcm, "sim: bad SONODUCT_SIM_TAP_PPM \"%s\"", tap_ppm);
        return -1;
    }
    // Defaults to 1 when unset; 0 is refused, because totals are rounded down to a multiple of it.
    if (sim_env_u64("SONODUCT_SIM_TAP_CHUNK", 1, &pcm->tap_chunk) < 0 || pcm->tap_chunk == 0) {
        sim_set_error(pcm, "sim: bad SONODUCT_SIM_TAP_CHUNK");
        return -1;
    }
    // rc is 1 when the variable was given, so stop_set also holds for an explicit 0.
    int rc = sim_env_u64("SONODUCT_SIM_STOP_FRAMES", 0, &pcm->stop_frames);
    if (rc < 0) {
        sim_set_error(pcm, "sim: bad SONODUCT_SIM_STOP_FRAMES");
        return -1;
    }
    pcm->stop_set = rc > 0;
    if (sim_env_u64("SONODUCT_SIM_FAIL_WRITES", 0, &pcm->fail_write) < 0) {
        sim_set_error(pcm, "sim: bad SONODUCT_SIM_FAIL_WRITES");
        return -1;
    }
    return 0;
}

// Checks in order the device directory, the config, the environment, then (under the virtual
// clock) the ring and the tap, then the output file. Every failure goes through sim_fail_open, so
// the caller always gets either a ready handle or the shared bad one.
static dac_pcm* sim_pcm_open(unsigned card, unsigned device, unsigned flags, const dac_config* config)
{
    (void)flags;  // playback, blocking: the only mode there is
    dac_pcm* pcm = (dac_pcm*)calloc(1, sizeof *pcm);
    if (!pcm) {
        sim_set_error(&sim_bad_pcm, "cannot open device (%u) for card (%u): %s", device, card,
                      strerror(ENOMEM));
        return &sim_bad_pcm;
    }
    // Set before the first failure path, so that sim_release does not close descriptor 0 left by
    // calloc.
    pcm->out_fd = -1;
    if (path_rootf(pcm->dir, sizeof pcm->dir, PATH_PCM_DIR_FMT, card, (int)device) != 0 ||
        !sim_dir_exists(pcm->dir)) {
        sim_set_error(pcm, "cannot open device (%u) for card (%u): %s", device, card,
                      strerror(ENOENT));
        return sim_fail_open(pcm);
    }
    unsigned bytes = config ? dac_format_bytes(config->format) : 0;
    // A null config gives bytes 0, which stops the test before config is dereferenced. Only two
    // channels at exactly DAC_SIM_RATE are accepted.
    if (bytes == 0 || !sim_format_allowed(config->format) || config->channels != 2 ||
        config->rate != DAC_SIM_RATE || config->period_size == 0 || config->period_count == 0) {
        sim_set_error(pcm, "cannot set hw params: %s", strerror(EINVAL));
        return sim_fail_open(pcm);
    }
    if (sim_read_env(pcm) != 0) return sim_fail_open(pcm);
    pcm->frame_bytes = 2 * bytes;
    pcm->period_frames = config->period_size;
    pcm->buffer_frames = (int64_t)config->period_size * config->period_count;
    // Example: period 1024 and count 4 give a 4096-frame buffer and a start threshold of 2048. A
    // requested 10000 is clamped to 4096, so the buffer can never fill before playback starts.
    pcm->start_frames = config->start_threshold ? (int64_t)config->start_threshold
                                                : pcm->buffer_frames / 2;
    if (pcm->start_frames < 1) pcm->start_frames = 1;
    if (pcm->start_frames > pcm->buffer_frames) pcm->start_frames = pcm->buffer_frames;
    // The ring and the tap are mapped only under the virtual clock.
    if (pcm->virtual_clock && (sim_map_ring(pcm) != 0 || sim_map_tap(pcm) != 0))
        return sim_fail_open(pcm);
    const char* out = getenv("SONODUCT_SIM_OUT");
    if (out && out[0]) {
        // Appends, so successive opens add to the same output file instead of truncating it.
        pcm->out_fd = open(out, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (pcm->out_fd < 0) {
            sim_set_error(pcm, "sim: out %s: %s", out, strerror(errno));
            return sim_fail_open(pcm);
        }
    }
    pcm->ready = 1;
    return pcm;
}

static int sim_pcm_is_ready(dac_pcm* pcm) { return pcm && pcm->ready; }

static const char* sim_pcm_get_error(dac_pcm* pcm) { return pcm ? pcm->error : ""; }

static int64_t sim_now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * SIM_NS_PER_S + ts.tv_nsec;
}

// A real write is not restarted by a signal either: the block finishes.
static void sim_sleep_until(int64_t t_ns)
{
    struct timespec ts;
    ts.tv_sec = (time_t)(t_ns / SIM_NS_PER_S);
    ts.tv_nsec = (long)(t_ns % SIM_NS_PER_S);
    // clock_nanosleep returns its error number rather than setting errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// Queues `frames` into the simulated buffer, sleeping while it is full. The
// DAC wakes the writer a period at a time, as ALSA's avail_min does.
static void sim_pace(dac_pcm* pcm, int64_t frames)
{
    // Fill is recomputed from the clock on every pass, so any wait is followed by a fresh look at
    // the buffer.
    while (frames > 0) {
        int64_t now = sim_now_ns();
        int64_t fill = pcm->queued;
        if (pcm->playing) {
            // Frames drained since playback started. Example: with fps 1000, 10 ms elapsed gives
            // 10 frames.
            int64_t played = (int64_t)((double)(now - pcm->t_start_ns) * pcm->fps / 1e9);
            // Once everything queued has drained, the buffer is empty and playback must reach the
            // start threshold again.
            if (played >= pcm->queued) {
                // Ran dry: tinyalsa prepares again after EPIPE and writes the
                // block anew, so the caller never hears of it.
                pcm->playing = 0;
                pcm->queued = 0;
                fill = 0;
            } else {
                fill = pcm->queued - played;
            }
        }
        int64_t space = pcm->buffer_frames - fill;
        if (space > 0) {
            int64_t take = space < frames ? space : frames;
            pcm->queued += take;
            frames -= take;
            // Playback starts when the start threshold is reached, and the clock counts from this
            // moment.
            if (!pcm->playing && pcm->queued >= pcm->start_frames) {
                pcm->playing = 1;
                pcm->t_start_ns = now;
            }
            continue;
        }
        // Full buffer: sleep until enough has drained for min(frames, period) to fit. Example:
        // buffer 4096, queued 5000, period 1024, frames 3000 give need 1024, so it waits for 1928
        // played frames after t_start_ns. playing is set here because start_frames never exceeds
        // the buffer.
        int64_t need = frames < pcm->period_frames ? frames : pcm->period_frames;
        double until_played = (double)(pcm->queued - pcm->buffer_frames + need);
        sim_sleep_until(pcm->t_start_ns + (int64_t)std::ceil(until_played * 1e9 / pcm->fps));
    }
}

// The tap's part under the virtual clock: bring the ring up to the total
// that belongs to the DAC's consumption so far.
static void sim_tap_advance(dac_pcm* pcm)
{
    // The rate is read from the ring header on every write, so a rate the reader changes takes
    // effect on the next advance.
    uint32_t rate = __atomic_load_n(&pcm->ring_hdr->rate, __ATOMIC_RELAXED);
    uint64_t total = dac_sim_tap_total(sim_consumed, rate, pcm->tap_ppm, pcm->tap_chunk);
    if (total <= sim_tap_written) return;
    // Frames more than a ring behind the new total would be overwritten anyway.
    uint64_t t = sim_tap_written;
    // Example: ring_frames 100, 10 frames written, new total 250: filling starts at frame 150,
    // since anything earlier would be overwritten.
    if (total - t > pcm->ring_frames) t = total - pcm->ring_frames;
    uint64_t slot = t % pcm->ring_frames;
    // The tap is indexed by absolute frame number modulo its length, so looping and skipped frames
    // stay in phase.
    uint64_t src = pcm->tap ? t % pcm->tap_frames : 0;
    // Only 2 bytes per channel are written into each slot; any further bytes of a larger ring
    // frame are left as they are.
    size_t in_frame = 2u * pcm->ring_channels;
    for (; t < total; t++) {
        uint8_t* dst = pcm->ring_data + slot * pcm->ring_frame_bytes;
        if (pcm->tap) {
            memcpy(dst, pcm->tap + src * in_frame, in_frame);
            if (++src == pcm->tap_frames) src = 0;
        } else {
            memset(dst, 0, in_frame);
        }
        if (++slot == pcm->ring_frames) slot = 0;
    }
    // The samples are in place before write_pos counts them.
    __atomic_store_n(&pcm->ring_hdr->write_pos, total * pcm->ring_frame_bytes, __ATOMIC_RELEASE);
    sim_tap_written = total;
}

// Returns 0 or a positive errno value. A write that returns 0 yields EIO instead of repeating
// forever.
static int sim_write_out(dac_pcm* pcm, const uint8_t* data, size_t bytes)
{
    while (bytes > 0) {
        ssize_t w = write(pcm->out_fd, data, bytes);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return w < 0 ? errno : EIO;
        data += w;
        bytes -= (size_t)w;
    }
    return 0;
}

// Order per call: count the call, check for an unplug, check for an injected failure, pace (real
// clock), copy to the output, count the consumed frames, advance the tap (virtual clock), then
// raise the stop signal if due. Frames from a refused write are never counted.
static int sim_pcm_write(dac_pcm* pcm, const void* data, unsigned bytes)
{
    if (!pcm || !pcm->ready) return -1;
    sim_writes++;
    if (pcm->gone || !sim_dir_exists(pcm->dir)) {
        pcm->gone = 1;
        // Mirrors an unplug during a blocking write: the first call after it reports EBADFD, and
        // every later call reports ENODEV.
        int err = pcm->gone_writes++ == 0 ? EBADFD : ENODEV;
        sim_set_error(pcm, "cannot read/write stream data: %s", strerror(err));
        return -1;
    }
    // Example: fail_write 3 fails exactly the third ready write since reset; later writes go
    // through.
    if (pcm->fail_write != 0 && sim_writes == pcm->fail_write) {
        sim_set_error(pcm, "cannot read/write stream data: %s", strerror(EIO));
        return -1;
    }
    // A trailing partial frame is dropped, as with a real device.
    uint64_t frames = bytes / pcm->frame_bytes;
    if (!pcm->virtual_clock) sim_pace(pcm, (int64_t)frames);
    if (pcm->out_fd >= 0) {
        int err = sim_write_out(pcm, (const uint8_t*)data, frames * pcm->frame_bytes);
        if (err != 0) {
            sim_set_error(pcm, "cannot read/write stream data: %s", strerror(err));
            return -1;
        }
    }
    // Counted only after the output copy succeeded, so the tap total follows frames actually
    // delivered.
    sim_consumed += frames;
    if (pcm->virtual_clock) sim_tap_advance(pcm);
    // SIGTERM is raised once, on the first write that brings the process-wide total to stop_frames
    // or beyond.
    if (pcm->stop_set && !sim_stop_raised && sim_consumed >= pcm->stop_frames) {
        sim_stop_raised = 1;
        raise(SIGTERM);
    }
    return 0;
}

// Empties the simulated buffer, so the next write refills up to the start threshold before
// playback resumes. An unplug is reported as ENODEV.
static int sim_pcm_stop(dac_pcm* pcm)
{
    if (!pcm || !pcm->ready) return -1;
    if (pcm->gone || !sim_dir_exists(pcm->dir)) {
        pcm->gone = 1;
        sim_set_error(pcm, "cannot stop channel: %s", strerror(ENODEV));
        return -1;
    }
    pcm->playing = 0;
    pcm->queued = 0;
    return 0;
}

// Has the same effect on the simulated buffer as stop; an unplug is reported the same way.
static int sim_pcm_prepare(dac_pcm* pcm)
{
    if (!pcm || !pcm->ready) return -1;
    if (pcm->gone || !sim_dir_exists(pcm->dir)) {
        pcm->gone = 1;
        sim_set_error(pcm, "cannot prepare channel: %s", strerror(ENODEV));
        return -1;
    }
    pcm->playing = 0;
    pcm->queued = 0;
    return 0;
}

static int sim_pcm_close(dac_pcm* pcm)
{
    // The shared bad handle is static and is never released.
    if (!pcm || pcm == &sim_bad_pcm) return 0;
    sim_release(pcm);
    return 0;
}

// Splits off the next '|' field of a mixer line (in place).
static char* sim_field(char** cursor)
{
    // Example: with the cursor on "a|b", the first call returns "a", the second "b" and sets the
    // cursor to null, and the third returns null.
    char* start = *cursor;
    if (!start) return nullptr;
    char* bar = strchr(start, '|');
    if (bar) {
        *bar = '\0';
        *cursor = bar + 1;
    } else {
        *cursor = nullptr;
    }
    return start;
}

static bool sim_parse_int(const char* s, int* out)
{
    int64_t v;
    if (!sim_parse_i64(s, &v) || v < INT_MIN || v > INT_MAX) return false;
    *out = (int)v;
    return true;
}

// Line format is name|type|min|max|values. Example: "Master|2|0|100|50,60" gives name "Master",
// type 2, range 0 ... 100 and two values, 50 and 60. ctl may be left partly filled when it returns
// false.
static bool sim_parse_ctl(char* line, dac_mixer_ctl* ctl)
{
    char* cursor = line;
    char* name = sim_field(&cursor);
    char* type = sim_field(&cursor);
    char* min = sim_field(&cursor);
    char* max = sim_field(&cursor);
    char* values = sim_field(&cursor);
    // With fewer fields values is null; with more the cursor is still set. Either way the line is
    // refused.
    if (!values || cursor) return false;  // exactly five fields
    size_t len = strlen(name);
    // The name must fit with its terminator.
    if (len >= DAC_SIM_NAME_BYTES) return false;
    memcpy(ctl->name, name, len + 1);
    ctl->has_name = len > 0;
    if (!sim_parse_int(type, &ctl->type) || !sim_parse_int(min, &ctl->min) ||
        !sim_parse_int(max, &ctl->max))
        return false;
    ctl->count = 0;
    // Blanks before each value are skipped. "" or only blanks give no values, a trailing comma is
    // accepted, and an empty piece such as the middle of "1,,2" is refused.
    for (char* p = values; *p;) {
        while (*p == ' ' || *p == '\t') p++;
        if (!*p) break;  // only blanks: no values
        char* comma = strchr(p, ',');
        if (comma) *comma = '\0';
        if (ctl->count == DAC_SIM_MAX_VALUES || !sim_parse_int(p, &ctl->values[ctl->count]))
            return false;
        ctl->count++;
        if (!comma) break;
        p = comma + 1;
    }
    return true;
}

static dac_mixer* sim_mixer_open(unsigned card)
{
    char dir[PATH_MAX];
    // The mixer file is <card directory>/mixer; a missing file gives null, as a card without
    // controls does.
    if (path_rootf(dir, sizeof dir, PATH_CARD_DIR_FMT, card) != 0) return nullptr;
    dac_mixer* m = (dac_mixer*)calloc(1, sizeof *m);
    if (!m) return nullptr;
    int n = snprintf(m->path, sizeof m->path, "%s/mixer", dir);
    FILE* f = (n > 0 && (size_t)n < sizeof m->path) ? fopen(m->path, "r") : nullptr;
    if (!f) {
        free(m);
        return nullptr;
    }
    char line[2048];
    bool ok = true;
    while (ok && fgets(line, sizeof line, f)) {
        size_t len = strlen(line);
        // A chunk without a newline that is not at end of file means the line did not fit; a final
        // line without a newline is accepted.
        if (len > 0 && line[len - 1] != '\n' && !feof(f)) {
            ok = false;  // longer than any valid line
            break;
        }
        while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = '\0';
        // Lines of only blanks are skipped and take no slot.
        if (strspn(line, " \t") == len) continue;
        if (m->count == DAC_SIM_MAX_CTLS) {
            ok = false;
            break;
        }
        dac_mixer_ctl* ctl = &m->ctls[m->count];
        // Any bad line fails the whole open; the mixer is freed below.
        ok = sim_parse_ctl(line, ctl);
        ctl->mixer = m;
        m->count++;
    }
    fclose(f);
    if (!ok) {
        free(m);
        return nullptr;
    }
    return m;
}

// Writes the controls back in the file's own format, replacing it at once.
static int sim_mixer_save(const dac_mixer* m)
{
    // Writes a temporary file beside the real one and renames it over, so a reader sees the old
    // file or the new one, never half of either.
    char tmp[PATH_MAX + 8];
    snprintf(tmp, sizeof tmp, "%s.tmp", m->path);
    FILE* f = fopen(tmp, "w");
    if (!f) return -errno;
    for (unsigned i = 0; i < m->count; i++) {
        const dac_mixer_ctl* c = &m->ctls[i];
        // Same field order as sim_parse_ctl reads, so every saved file loads again unchanged.
        fprintf(f, "%s|%d|%d|%d|", c->name, c->type, c->min, c->max);
        for (unsigned k = 0; k < c->count; k++) fprintf(f, k ? ",%d" : "%d", c->values[k]);
        fputc('\n', f);
    }
    // fclose also reports errors from buffered writes; the temporary file is removed when either
    // step fails.
    if (fclose(f) != 0 || rename(tmp, m->path) != 0) {
        int err = errno;
        unlink(tmp);
        return -err;
    }
    return 0;
}

static unsigned sim_mixer_get_num_ctls(dac_mixer* m) { return m ? m->count : 0; }

static dac_mixer_ctl* sim_mixer_get_ctl(dac_mixer* m, unsigned id)
{
    return (m && id < m->count) ? &m->ctls[id] : nullptr;
}

static const char* sim_ctl_get_name(dac_mixer_ctl* c) { return (c && c->has_name) ? c->name : nullptr; }

static int sim_ctl_get_type(dac_mixer_ctl* c) { return c ? c->type : -EINVAL; }

static unsigned sim_ctl_get_num_values(dac_mixer_ctl* c) { return c ? c->count : 0; }

// The types whose values are plain ints; IEC958, INT64 and unknown controls are refused by get and
// set.
static bool sim_ctl_has_ints(const dac_mixer_ctl* c)
{
    return c->type == DAC_CTL_TYPE_BOOL || c->type == DAC_CTL_TYPE_INT ||
           c->type == DAC_CTL_TYPE_ENUM || c->type == DAC_CTL_TYPE_BYTE;
}

static int sim_ctl_get_value(dac_mixer_ctl* c, unsigned id)
{
    if (!c || id >= c->count || !sim_ctl_has_ints(c)) return -EINVAL;
    // Boolean values are read back as 0 or 1 whatever the file holds.
    return c->type == DAC_CTL_TYPE_BOOL ? c->values[id] != 0 : c->values[id];
}

static int sim_ctl_set_value(dac_mixer_ctl* c, unsigned id, int value)
{
    if (!c || id >= c->count || !sim_ctl_has_ints(c)) return -EINVAL;
    // The new value is stored in the table, then the whole file is rewritten; the return value is
    // the save's result.
    c->values[id] = c->type == DAC_CTL_TYPE_BOOL ? value != 0 : value;
    return sim_mixer_save(c->mixer);
}

static int sim_ctl_set_percent(dac_mixer_ctl* c, unsigned id, int percent)
{
    // Example: min -50, max 50, percent 25 gives -50 + 100 * 25 / 100 = -25. The range is taken in
    // 64 bits so that max - min cannot overflow.
    if (!c || c->type != DAC_CTL_TYPE_INT) return -EINVAL;
    if (percent < 0) percent = 0;
    if (percent > 100) percent = 100;
    int64_t range = (int64_t)c->max - c->min;
    return sim_ctl_set_value(c, id, (int)(c->min + range * percent / 100));
}

// The mixer holds no open file between calls, so freeing it is all that is needed.
static void sim_mixer_close(dac_mixer* m) { free(m); }

// Tap frames owed after consumed DAC frames: consumed * rate * (1000000 + ppm) / (DAC_SIM_RATE *
// 1000000), rounded down to a multiple of chunk. Example: rate equal to DAC_SIM_RATE, ppm 0 and
// consumed 1000 give 1000, or 768 with chunk 256.
uint64_t dac_sim_tap_total(uint64_t consumed, uint32_t rate, int64_t ppm, uint64_t chunk)
{
    // At or below -1000000 ppm the factor would be zero or negative.
    if (ppm <= -1000000) return 0;
    // At most 2^64 x 2^32 x 2^21: exact in 128 bits.
    unsigned __int128 num = (unsigned __int128)consumed * rate * (uint64_t)(1000000 + ppm);
    unsigned __int128 t = num / ((unsigned __int128)DAC_SIM_RATE * 1000000u);
    // A quotient too large for 64 bits saturates at UINT64_MAX.
    uint64_t total = t > (unsigned __int128)UINT64_MAX ? UINT64_MAX : (uint64_t)t;
    if (chunk > 1) total -= total % chunk;
    return total;
}

uint64_t dac_sim_consumed() { return sim_consumed; }

// Clears only the process-wide counters; the state of an open handle, such as its buffer or unplug
// flag, is untouched.
void dac_sim_reset()
{
    sim_consumed = 0;
    sim_tap_written = 0;
    sim_writes = 0;
    sim_stop_raised = 0;
}

// Positional initialiser: the entries must follow the member order of dac_ops.
const dac_ops dac_sim_ops = {
    "sim",
    sim_pcm_open,
    sim_pcm_is_ready,
    sim_pcm_write,
    sim_pcm_get_error,
    sim_pcm_stop,
    sim_pcm_prepare,
    sim_pcm_close,
    sim_mixer_open,
    sim_mixer_get_num_ctls,
    sim_mixer_get_ctl,
    sim_ctl_get_name,
    sim_ctl_get_type,
    sim_ctl_get_num_values,
    sim_ctl_get_value,
    sim_ctl_set_percent,
    sim_ctl_set_value,
    sim_mixer_close,
};
