/*
 * Turns text descriptions into per-slot signal generators and produces their samples one frame at
 * a time. tapsim_source_parse splits the text at colons, checks each field's range and, for file
 * sources, loads the whole clip into memory. tapsim_source_next switches on kind and advances the
 * source's frame counter n; sine, music, beep and file samples are computed from n directly. Only
 * noise carries extra state, the xorshift value rng that parse seeds from its seed argument.
 */
#include "tools/tapsim_source.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

constexpr double TWO_PI = 6.283185307179586476925286766559;

// music: a I-vi-IV-V progression in C, one chord per 2 s, as a soft pad of
// three chord tones, a sine bass and an arpeggio of eighth notes at 120 bpm.
struct music_chord {
    int pad[3];  // MIDI notes of the pad
    int bass;    // MIDI note of the bass
};
static const music_chord MUSIC_CHORDS[4] = {
    {{60, 64, 67}, 36},  // C
    {{57, 60, 64}, 33},  // A minor
    {{57, 60, 65}, 29},  // F
    {{55, 59, 62}, 31},  // G
};
constexpr double MUSIC_CHORD_S = 2.0;
constexpr double MUSIC_STEP_S = 0.25;     // one arpeggio note
constexpr double MUSIC_ATTACK_S = 0.4;    // pad and bass fade in ...
constexpr double MUSIC_RELEASE_S = 0.6;   // ... and out within each chord
constexpr double BEEP_RAMP_MS = 5.0;      // edges of a beep, against clicks

static void set_err(char* err, size_t cap, const char* fmt, const char* what, const char* more)
{
    if (cap) snprintf(err, cap, fmt, what, more);
}

// Accepts only a whole string that strtod reads as a finite number: "12x", "" and "inf" are
// refused, and errno is cleared first so a range error like "1e999" shows.
static bool parse_num(const std::string& s, double* out)
{
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    double v = strtod(s.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// Keeps empty fields, e.g. "a::b" gives "a", "", "b" and "" gives one empty string, so callers can
// count fields exactly.
static std::vector<std::string> split_colons(const std::string& s)
{
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        size_t at = s.find(':', from);
        parts.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return parts;
        from = at + 1;
    }
}

static uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24); }
static uint16_t le16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }

// Fills `clip` from a 16-bit PCM WAV (first channel) or, when the bytes do
// not start as a WAV file, from raw s16le mono.
static int load_clip(const char* path, std::vector<int16_t>* clip, char* err, size_t err_cap)
{
    FILE* f = fopen(path, "rb");
    if (!f) {
        set_err(err, err_cap, "file %s: %s", path, strerror(errno));
        return -1;
    }
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + got);
    fclose(f);

    const uint8_t* p = bytes.data();
    size_t size = bytes.size();
    // The defaults describe raw s16le: samples from byte 0, two bytes apart; an odd trailing byte
    // is dropped, e.g. 7 bytes give 3 samples.
    size_t first = 0, stride = 2, count = size / 2;  // bytes, bytes, samples
    if (size >= 12 && memcmp(p, "RIFF", 4) == 0 && memcmp(p + 8, "WAVE", 4) == 0) {
        uint16_t channels = 0, bits = 0, tag = 0;
        bool have_data = false;
        size_t at = 12;
        // Walks the chunks after the 12-byte RIFF header, each an id and a length; avail clamps a
        // body to the bytes present, so an overlong length only shortens it.
        while (at + 8 <= size) {
            uint32_t len = le32(p + at + 4);
            size_t body = at + 8;
            size_t avail = size - body < len ? size - body : len;
            if (memcmp(p + at, "fmt ", 4) == 0 && avail >= 16) {
                tag = le16(p + body);
                channels = le16(p + body + 2);
                bits = le16(p + body + 14);
                // For WAVE_FORMAT_EXTENSIBLE the real format tag is the first two bytes of the
                // subformat GUID at body offset 24.
                if (tag == 0xFFFE && avail >= 26) tag = le16(p + body + 24);  // extensible
            } else if (memcmp(p + at, "data", 4) == 0 && channels > 0) {
                first = body;
                stride = 2u * channels;
                // The stride spans all channels so only the first is read, e.g. stereo: stride 4,
                // 1000 body bytes give 250 samples.
                count = avail / (2u * channels);
                have_data = true;
                break;
            }
            // Chunk bodies are padded to even length, so an odd len skips one extra byte.
            at = body + (size_t)len + (len & 1u);
        }
        if (!have_data || tag != 1 || bits != 16) {
            set_err(err, err_cap, "file %s: %s", path, "not a 16-bit PCM WAV file");
            return -1;
        }
    }
    // An empty raw file or a data chunk shorter than one frame stops here, so next never takes a
    // modulo by a zero clip size.
    if (count == 0) {
        set_err(err, err_cap, "file %s: %s", path, "no samples");
        return -1;
    }
    clip->resize(count);
    for (size_t i = 0; i < count; i++) {
        (*clip)[i] = (int16_t)le16(p + first + i * stride);
    }
    return 0;
}

static bool parse_amp(const std::string& s, double* amp)
{
    return parse_num(s, amp) && *amp >= 0 && *amp <= 32767;
}

int tapsim_source_parse(tapsim_source* src, const char* text, uint32_t seed, char* err,
                        size_t err_cap)
{
    *src = tapsim_source();
    // Different seeds give different start states; rng must not be 0 because xorshift maps 0 to 0.
    src->rng = seed * 2654435761u + 1u;
    if (src->rng == 0) src->rng = 1;
    std::string t = text;
    // "file:" is matched before splitting so the path may contain colons.
    if (t.compare(0, 5, "file:") == 0) {
        src->kind = TAPSIM_SRC_FILE;
        return load_clip(t.c_str() + 5, &src->clip, err, err_cap);
    }
    // split_colons returns at least one element, so a[0] exists; empty text then falls to unknown
    // source.
    std::vector<std::string> a = split_colons(t);
    const std::string& kind = a[0];
    bool ok = false;
    if (kind == "silence") {
        src->kind = TAPSIM_SRC_SILENCE;
        ok = a.size() == 1;
    } else if (kind == "const") {
        double v = 0;
        src->kind = TAPSIM_SRC_CONST;
        // const must be a whole number in the s16 range; "const:1.5" and "const:40000" fail.
        ok = a.size() == 2 && parse_num(a[1], &v) && v == std::floor(v) && v >= -32768 &&
             v <= 32767;
        src->value = (int32_t)v;
    } else if (kind == "sine") {
        src->kind = TAPSIM_SRC_SINE;
        ok = a.size() == 3 && parse_num(a[1], &src->freq) && src->freq >= 0 &&
             parse_amp(a[2], &src->amp);
    } else if (kind == "noise") {
        src->kind = TAPSIM_SRC_NOISE;
        ok = a.size() == 2 && parse_amp(a[1], &src->amp);
    } else if (kind == "music") {
        src->kind = TAPSIM_SRC_MUSIC;
        ok = a.size() == 2 && parse_amp(a[1], &src->amp);
    } else if (kind == "beep") {
        src->kind = TAPSIM_SRC_BEEP;
        // on_ms must be positive; off_ms 0 gives a continuous tone that still ramps at each
        // period's edges.
        ok = a.size() == 5 && parse_num(a[1], &src->freq) && src->freq >= 0 &&
             parse_amp(a[2], &src->amp) && parse_num(a[3], &src->on_ms) && src->on_ms > 0 &&
             parse_num(a[4], &src->off_ms) && src->off_ms >= 0;
    } else {
        // The extra "%s" with "" lets every message fit set_err's fixed two-argument form.
        set_err(err, err_cap, "unknown source '%s'%s", text, "");
        return -1;
    }
    if (!ok) {
        set_err(err, err_cap, "bad source '%s'%s", text,
                " (amplitudes 0..32767, const -32768..32767)");
        return -1;
    }
    return 0;
}

// Equal temperament from note 69 at 440 Hz, e.g. note 60 gives about 261.63 Hz.
static double midi_hz(int note) { return 440.0 * pow(2.0, (note - 69) / 12.0); }

// A soft tone: fundamental and a little second harmonic, within -1..1.
static double music_voice(double hz, double t)
{
    return (sin(TWO_PI * hz * t) + 0.3 * sin(2.0 * TWO_PI * hz * t)) / 1.3;
}

// Raised-cosine rise over `len` seconds from x = 0, 1 beyond.
static double rise(double x, double len) { return x >= len ? 1.0 : 0.5 - 0.5 * cos(M_PI * x / len); }

static double music_sample(uint64_t n, uint32_t rate)
{
    // Everything follows from n alone; e.g. at 48000 Hz, n 150000 is t 3.125 s, chord k 1 (A
    // minor) and tc 1.125 s.
    double t = (double)n / rate;
    uint64_t k = (uint64_t)(t / MUSIC_CHORD_S);
    double tc = t - (double)k * MUSIC_CHORD_S;
    const music_chord& ch = MUSIC_CHORDS[k % 4];
    // The lower of the two ramps: full from 0.4 s to 1.4 s into each chord, then falling to 0 at
    // the chord change.
    double env = std::fmin(rise(tc, MUSIC_ATTACK_S), rise(MUSIC_CHORD_S - tc, MUSIC_RELEASE_S));
    double pad = 0;
    for (int i = 0; i < 3; i++) pad += music_voice(midi_hz(ch.pad[i]), t);
    pad = pad / 3.0 * env;
    double bass = sin(TWO_PI * midi_hz(ch.bass) * t) * env;

    static const int ARP_ORDER[8] = {0, 1, 2, 1, 0, 1, 2, 1};
    // Eight quarter-second steps per chord; the clamp covers tc rounding up to the chord length.
    int step = (int)(tc / MUSIC_STEP_S);
    if (step > 7) step = 7;
    double ts = tc - step * MUSIC_STEP_S;
    // Each note rises over 5 ms, decays with a 0.12 s time constant and closes over its last 10
    // ms; in the example, tc 1.125 s is step 4, order 0, note 57 + 12, so 440 Hz.
    double pluck = rise(ts, 0.005) * exp(-ts / 0.12) * rise(MUSIC_STEP_S - ts, 0.01);
    double arp = music_voice(midi_hz(ch.pad[ARP_ORDER[step]] + 12), ts) * pluck;
    // The weights sum to 1 and each part stays within -1..1, so the mix does too before amp scales
    // it.
    return 0.45 * pad + 0.25 * bass + 0.30 * arp;
}

static double beep_sample(const tapsim_source* s, uint32_t rate)
{
    // Cadence in whole frames: at 48000 Hz, on 100 ms and off 400 ms give on 4800 and period
    // 24000, so frames 0..4799 of each 24000 sound.
    uint64_t on = (uint64_t)llround(s->on_ms * rate / 1000.0);
    uint64_t period = (uint64_t)llround((s->on_ms + s->off_ms) * rate / 1000.0);
    if (period == 0 || on == 0) return 0;
    uint64_t pos = s->n % period;
    if (pos >= on) return 0;
    double ramp_s = std::fmin(BEEP_RAMP_MS / 1000.0, s->on_ms / 2000.0);
    double ts = (double)pos / rate;
    double env = std::fmin(rise(ts, ramp_s), rise((double)(on - pos) / rate, ramp_s));
    return sin(TWO_PI * s->freq * ts) * env;
}

static int16_t to_s16(double v)
{
    // Rounds to nearest, then clamps to int16, e.g. 40000.2 becomes 32767.
    long r = lrint(v);
    if (r > 32767) r = 32767;
    if (r < -32768) r = -32768;
    return (int16_t)r;
}

int16_t tapsim_source_next(tapsim_source* src, uint32_t rate)
{
    int16_t out = 0;
    switch (src->kind) {
    case TAPSIM_SRC_CONST:
        out = (int16_t)src->value;
        break;
    case TAPSIM_SRC_SINE: {
        // The phase from the frame count, not accumulated: no drift over hours.
        double phase = fmod((double)src->n * src->freq, (double)rate) / rate;
        out = to_s16(src->amp * sin(TWO_PI * phase));
        break;
    }
    case TAPSIM_SRC_NOISE: {
        uint32_t x = src->rng;  // xorshift32
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        src->rng = x;
        // x / 2^31 - 1 maps the state onto the interval from -1 to just under 1; x is never 0, so
        // -1 itself is not reached.
        out = to_s16(src->amp * ((double)x / 2147483648.0 - 1.0));
        break;
    }
    case TAPSIM_SRC_FILE:
        // The clip loops by n and is non-empty after a successful parse.
        out = src->clip[src->n % src->clip.size()];
        break;
    case TAPSIM_SRC_MUSIC:
        out = to_s16(src->amp * music_sample(src->n, rate));
        break;
    case TAPSIM_SRC_BEEP:
        out = to_s16(src->amp * beep_sample(src, rate));
        break;
    default:
        break;
    }
    src->n++;
    return out;
}
