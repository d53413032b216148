/*
 * Implements the dac_ops table on alsa-lib. PCM calls open a hw device, apply hardware and then
 * software parameters derived from a dac_config, and write interleaved frames. Mixer calls take
 * one snapshot of the card's control elements at open and read or write their values by numid. A
 * dac_pcm owns its snd_pcm_t handle, but every failed open returns the static alsa_bad_pcm
 * instead: its null handle makes write, stop and prepare return -1, and each later failure
 * overwrites its text. A dac_mixer owns the control handle, one scratch value shared by all its
 * controls and the control array, so every dac_mixer_ctl pointer dies with alsa_mixer_close.
 */
#include "dac/dac_alsa.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Size of the message buffer; vsnprintf cuts longer messages to fit, keeping the terminator.
constexpr unsigned ALSA_ERROR_BYTES = 256;
// snprintf copies into this buffer, so a longer name would be cut to 63 characters.
constexpr unsigned ALSA_NAME_BYTES = 64;  // control names are at most 43 characters

// One playback stream. alsa_bad_pcm is zero-initialised, so its handle stays null and it is never
// ready.
struct dac_pcm {
    snd_pcm_t* handle;          // null when not ready
    unsigned frame_bytes;       // channels x bytes per sample
    // Last failure text, returned by alsa_pcm_get_error; calloc leaves it empty in a new handle
    // until a call fails.
    char error[ALSA_ERROR_BYTES];
};

// Snapshot of one element taken at mixer open: name, type, count and range are never refreshed,
// only values are read live.
struct dac_mixer_ctl {
    // Back pointer to the owning mixer, which holds the ctl handle and the scratch value every
    // read and write goes through.
    dac_mixer* mixer;
    unsigned numid;             // the element's number on its card
    char name[ALSA_NAME_BYTES];
    int type;                   // dac_ctl_type
    unsigned count;             // values
    // Left at calloc's zero for every other type; set_percent refuses those types anyway.
    long min;                   // integer range (integer controls only)
    long max;
};

// One open control device plus the element table built from it at open.
struct dac_mixer {
    snd_ctl_t* ctl;
    // Every read or write on any control of this mixer overwrites it, so one call's result must be
    // taken before the next call.
    snd_ctl_elem_value_t* value;  // scratch for reads and writes
    // Set only after every entry has been described, so a mixer that failed halfway never reports
    // entries.
    unsigned count;
    dac_mixer_ctl* ctls;
};

// tinyalsa 2.x hands out one shared handle for every failed open.
static dac_pcm alsa_bad_pcm = {};

// The attribute lets the compiler check the arguments against the format string.
static void alsa_set_error(dac_pcm* pcm, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
static void alsa_set_error(dac_pcm* pcm, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(pcm->error, sizeof pcm->error, fmt, ap);
    va_end(ap);
}

// Has the signature of alsa-lib's error handler and throws every message away.
static void alsa_no_print(const char* file, int line, const char* function, int err, const char* fmt, ...)
{
    (void)file;
    (void)line;
    (void)function;
    (void)err;
    (void)fmt;
}

// alsa-lib prints its own diagnostics to stderr unless told otherwise.
static void alsa_quiet()
{
    // Process-wide flag: the handler is installed on the first PCM or mixer open, and later opens
    // skip the call.
    static bool done = false;
    if (!done) {
        snd_lib_error_set_handler(alsa_no_print);
        done = true;
    }
}

// Only the three formats below map; any other code yields -1, which dac_alsa_params_from_config
// reads as an unknown format.
int dac_alsa_format(int format)
{
    switch (format) {
    case DAC_FORMAT_S16_LE: return SND_PCM_FORMAT_S16_LE;
    case DAC_FORMAT_S24_3LE: return SND_PCM_FORMAT_S24_3LE;
    case DAC_FORMAT_S32_LE: return SND_PCM_FORMAT_S32_LE;
    default: return -1;
    }
}

// Anything outside the six listed types, SND_CTL_ELEM_TYPE_NONE included, becomes
// DAC_CTL_TYPE_UNKNOWN.
int dac_alsa_ctl_type(int elem_type)
{
    switch (elem_type) {
    case SND_CTL_ELEM_TYPE_BOOLEAN: return DAC_CTL_TYPE_BOOL;
    case SND_CTL_ELEM_TYPE_INTEGER: return DAC_CTL_TYPE_INT;
    case SND_CTL_ELEM_TYPE_ENUMERATED: return DAC_CTL_TYPE_ENUM;
    case SND_CTL_ELEM_TYPE_BYTES: return DAC_CTL_TYPE_BYTE;
    case SND_CTL_ELEM_TYPE_IEC958: return DAC_CTL_TYPE_IEC958;
    case SND_CTL_ELEM_TYPE_INTEGER64: return DAC_CTL_TYPE_INT64;
    default: return DAC_CTL_TYPE_UNKNOWN;
    }
}

// Example: period_size 1024 and period_count 4, with both thresholds 0, give buffer 4096, start
// threshold 2048, stop threshold 4096 and avail_min 1024.
int dac_alsa_params_from_config(const dac_config* config, dac_alsa_params* params)
{
    int format = dac_alsa_format(config->format);
    if (format < 0 || config->channels == 0 || config->rate == 0 || config->period_size == 0 ||
        config->period_count == 0)
        return -1;
    // The cast makes the multiplication happen at unsigned long width.
    unsigned long buffer = (unsigned long)config->period_size * config->period_count;
    params->access = SND_PCM_ACCESS_RW_INTERLEAVED;
    params->format = format;
    params->channels = config->channels;
    params->rate = config->rate;
    params->period_size = config->period_size;
    params->periods = config->period_count;
    params->buffer_size = buffer;
    // A zero threshold in the config means the default, never a zero threshold.
    params->start_threshold = config->start_threshold ? config->start_threshold : buffer / 2;
    params->stop_threshold = config->stop_threshold ? config->stop_threshold : buffer;
    params->avail_min = config->period_size;
    params->silence_threshold = config->silence_threshold;
    params->silence_size = config->silence_size;
    return 0;
}

// Constraints are applied in a fixed order, and resampling is switched off before the rate, so the
// rate must be native. Each setter passes dir 0, which asks for the exact value. snd_pcm_hw_params
// installs the result. The first negative alsa error is returned, and hw is freed on both paths.
static int alsa_set_hw(snd_pcm_t* h, const dac_alsa_params* p)
{
    snd_pcm_hw_params_t* hw = nullptr;
    int err = snd_pcm_hw_params_malloc(&hw);
    if (err < 0) return err;
    if ((err = snd_pcm_hw_params_any(h, hw)) < 0 ||
        (err = snd_pcm_hw_params_set_access(h, hw, (snd_pcm_access_t)p->access)) < 0 ||
        (err = snd_pcm_hw_params_set_format(h, hw, (snd_pcm_format_t)p->format)) < 0 ||
        (err = snd_pcm_hw_params_set_channels(h, hw, p->channels)) < 0 ||
        (err = snd_pcm_hw_params_set_rate_resample(h, hw, 0)) < 0 ||
        (err = snd_pcm_hw_params_set_rate(h, hw, p->rate, 0)) < 0 ||
        (err = snd_pcm_hw_params_set_period_size(h, hw, p->period_size, 0)) < 0 ||
        (err = snd_pcm_hw_params_set_periods(h, hw, p->periods, 0)) < 0 ||
        (err = snd_pcm_hw_params(h, hw)) < 0) {
        snd_pcm_hw_params_free(hw);
        return err;
    }
    snd_pcm_hw_params_free(hw);
    return 0;
}

// Starts from the stream's current software parameters, so it must run after alsa_set_hw has
// installed the hardware ones. It returns the first negative alsa error.
static int alsa_set_sw(snd_pcm_t* h, const dac_alsa_params* p)
{
    snd_pcm_sw_params_t* sw = nullptr;
    int err = snd_pcm_sw_params_malloc(&sw);
    if (err < 0) return err;
    if ((err = snd_pcm_sw_params_current(h, sw)) < 0 ||
        (err = snd_pcm_sw_params_set_start_threshold(h, sw, p->start_threshold)) < 0 ||
        (err = snd_pcm_sw_params_set_stop_threshold(h, sw, p->stop_threshold)) < 0 ||
        (err = snd_pcm_sw_params_set_avail_min(h, sw, p->avail_min)) < 0 ||
        (err = snd_pcm_sw_params_set_silence_threshold(h, sw, p->silence_threshold)) < 0 ||
        (err = snd_pcm_sw_params_set_silence_size(h, sw, p->silence_size)) < 0 ||
        (err = snd_pcm_sw_params(h, sw)) < 0) {
        snd_pcm_sw_params_free(sw);
        return err;
    }
    snd_pcm_sw_params_free(sw);
    return 0;
}

static dac_pcm* alsa_pcm_open(unsigned card, unsigned device, unsigned flags, const dac_config* config)
{
    (void)flags;  // playback, blocking, read/write transfers: the only mode used
    // Silences alsa-lib before its first call can print anything.
    alsa_quiet();
    // Every early return below reports through this shared handle until the device is fully
    // configured.
    dac_pcm* pcm = &alsa_bad_pcm;
    dac_alsa_params p;
    if (!config || dac_alsa_params_from_config(config, &p) != 0) {
        // An unusable config gets the same prefix as a refused hardware setting, with EINVAL text.
        alsa_set_error(pcm, "cannot set hw params: %s", strerror(EINVAL));
        return pcm;
    }
    char name[32];
    // Example: card 1, device 0 gives "hw:1,0", the raw device with no plugin conversion.
    snprintf(name, sizeof name, "hw:%u,%u", card, device);
    snd_pcm_t* h = nullptr;
    // Mode 0 opens the stream in blocking mode.
    int err = snd_pcm_open(&h, name, SND_PCM_STREAM_PLAYBACK, 0);
    if (err < 0) {
        alsa_set_error(pcm, "cannot open device (%u) for card (%u): %s", device, card,
                       snd_strerror(err));
        return pcm;
    }
    if ((err = alsa_set_hw(h, &p)) < 0) {
        alsa_set_error(pcm, "cannot set hw params: %s", snd_strerror(err));
        snd_pcm_close(h);
        return pcm;
    }
    if ((err = alsa_set_sw(h, &p)) < 0) {
        alsa_set_error(pcm, "cannot set sw params: %s", snd_strerror(err));
        snd_pcm_close(h);
        return pcm;
    }
    // The handle is allocated only after both parameter sets succeeded; calloc leaves error empty.
    pcm = (dac_pcm*)calloc(1, sizeof *pcm);
    if (!pcm) {
        snd_pcm_close(h);
        // The device is closed first; the allocation failure is reported through the shared
        // handle.
        alsa_set_error(&alsa_bad_pcm, "cannot open device (%u) for card (%u): %s", device, card,
                       strerror(ENOMEM));
        return &alsa_bad_pcm;
    }
    pcm->handle = h;
    // alsa_pcm_write uses this to turn byte counts into frame counts.
    pcm->frame_bytes = config->channels * dac_format_bytes(config->format);
    return pcm;
}

// alsa_bad_pcm has a null handle, so this is the test for a failed open.
static int alsa_pcm_is_ready(dac_pcm* pcm) { return pcm && pcm->handle; }

static const char* alsa_pcm_get_error(dac_pcm* pcm) { return pcm ? pcm->error : ""; }

// The byte count is cut to whole frames. Example: 4102 bytes at 4 bytes per frame send 1025 frames
// and drop 2 bytes. Short writes are resumed until every frame is accepted.
static int alsa_pcm_write(dac_pcm* pcm, const void* data, unsigned bytes)
{
    if (!pcm || !pcm->handle) return -1;
    const uint8_t* p = (const uint8_t*)data;
    snd_pcm_uframes_t left = bytes / pcm->frame_bytes;
    while (left > 0) {
        snd_pcm_sframes_t n = snd_pcm_writei(pcm->handle, p, left);
        // An underrun leaves the stream stopped. Preparing it and retrying from the same position
        // makes the next writei start it again.
        if (n == -EPIPE) {
            // Underrun: start over and write on, as tinyalsa does.
            int err = snd_pcm_prepare(pcm->handle);
            if (err < 0) {
                alsa_set_error(pcm, "cannot prepare channel: %s", strerror(-err));
                return -1;
            }
            continue;
        }
        if (n < 0) {
            // snd_pcm_writei returns negative errno codes, so -n is the system error.
            alsa_set_error(pcm, "cannot read/write stream data: %s", strerror((int)-n));
            return -1;
        }
        // Advances past only the frames the device accepted.
        p += (size_t)n * pcm->frame_bytes;
        left -= (snd_pcm_uframes_t)n;
    }
    return 0;
}

// snd_pcm_drop discards pending frames at once; the stream needs a prepare before the next write.
static int alsa_pcm_stop(dac_pcm* pcm)
{
    if (!pcm || !pcm->handle) return -1;
    int err = snd_pcm_drop(pcm->handle);
    if (err < 0) {
        alsa_set_error(pcm, "cannot stop channel: %s", strerror(-err));
        return -1;
    }
    return 0;
}

// Brings a stopped or failed stream back to the prepared state so the next write can start it.
static int alsa_pcm_prepare(dac_pcm* pcm)
{
    if (!pcm || !pcm->handle) return -1;
    int err = snd_pcm_prepare(pcm->handle);
    if (err < 0) {
        alsa_set_error(pcm, "cannot prepare channel: %s", strerror(-err));
        return -1;
    }
    return 0;
}

static int alsa_pcm_close(dac_pcm* pcm)
{
    // The shared bad handle is static and is never freed; every path returns 0.
    if (!pcm || pcm == &alsa_bad_pcm) return 0;
    if (pcm->handle) snd_pcm_close(pcm->handle);
    free(pcm);
    return 0;
}

// Also used on half-built mixers: each member is released only when it was set, and free accepts
// null.
static void alsa_mixer_close(dac_mixer* m)
{
    if (!m) return;
    if (m->value) snd_ctl_elem_value_free(m->value);
    if (m->ctl) snd_ctl_close(m->ctl);
    free(m->ctls);
    free(m);
}

// Reads what tinyalsa keeps of one element: name, type, count, range.
static void alsa_describe(snd_ctl_t* ctl, snd_ctl_elem_info_t* info, dac_mixer_ctl* c)
{
    // Marked unknown first, so a failed info query leaves the element unknown with the name taken
    // from the list.
    c->type = DAC_CTL_TYPE_UNKNOWN;
    // info is reused for every element, so it is cleared before its numid is set.
    snd_ctl_elem_info_clear(info);
    snd_ctl_elem_info_set_numid(info, c->numid);
    if (snd_ctl_elem_info(ctl, info) < 0) return;
    // Replaces the list's name with the one info reports.
    snprintf(c->name, sizeof c->name, "%s", snd_ctl_elem_info_get_name(info));
    c->type = dac_alsa_ctl_type(snd_ctl_elem_info_get_type(info));
    c->count = snd_ctl_elem_info_get_count(info);
    // Only integer elements have a range kept; min and max stay 0 for the rest.
    if (c->type == DAC_CTL_TYPE_INT) {
        c->min = snd_ctl_elem_info_get_min(info);
        c->max = snd_ctl_elem_info_get_max(info);
    }
}

// Lists elements in two passes: the first snd_ctl_elem_list call only counts, then space is
// allocated and a second call fills in the ids. Each entry is then described by numid. On any
// failure everything is released and null is returned.
static dac_mixer* alsa_mixer_open(unsigned card)
{
    alsa_quiet();
    char name[32];
    snprintf(name, sizeof name, "hw:%u", card);
    dac_mixer* m = (dac_mixer*)calloc(1, sizeof *m);
    if (!m) return nullptr;
    if (snd_ctl_open(&m->ctl, name, 0) < 0) {
        // Cleared so alsa_mixer_close does not close a handle the failed open left behind.
        m->ctl = nullptr;
        alsa_mixer_close(m);
        return nullptr;
    }
    snd_ctl_elem_list_t* list = nullptr;
    snd_ctl_elem_info_t* info = nullptr;
    // Stops at the first failed step; pointers that were never allocated stay null, and the
    // cleanup below checks them.
    bool ok = snd_ctl_elem_value_malloc(&m->value) == 0 && snd_ctl_elem_list_malloc(&list) == 0 &&
              snd_ctl_elem_info_malloc(&info) == 0 && snd_ctl_elem_list(m->ctl, list) == 0;
    if (ok) {
        unsigned count = snd_ctl_elem_list_get_count(list);
        ok = snd_ctl_elem_list_alloc_space(list, count) == 0 && snd_ctl_elem_list(m->ctl, list) == 0;
    }
    if (ok) {
        // used is the number of entries the second call actually filled in.
        unsigned used = snd_ctl_elem_list_get_used(list);
        // At least one entry is allocated, so a card without elements does not get a null result
        // from calloc(0) that would look like a failure.
        m->ctls = (dac_mixer_ctl*)calloc(used ? used : 1, sizeof *m->ctls);
        ok = m->ctls != nullptr;
        for (unsigned i = 0; ok && i < used; i++) {
            dac_mixer_ctl* c = &m->ctls[i];
            c->mixer = m;
            c->numid = snd_ctl_elem_list_get_numid(list, i);
            snprintf(c->name, sizeof c->name, "%s", snd_ctl_elem_list_get_name(list, i));
            alsa_describe(m->ctl, info, c);
        }
        if (ok) m->count = used;
    }
    // The list and info are scratch: they are freed on both success and failure.
    if (list) {
        snd_ctl_elem_list_free_space(list);
        snd_ctl_elem_list_free(list);
    }
    if (info) snd_ctl_elem_info_free(info);
    if (!ok) {
        alsa_mixer_close(m);
        return nullptr;
    }
    return m;
}

static unsigned alsa_mixer_get_num_ctls(dac_mixer* m) { return m ? m->count : 0; }

static dac_mixer_ctl* alsa_mixer_get_ctl(dac_mixer* m, unsigned id)
{
    // id is an index into the snapshot, not the element's numid.
    return (m && id < m->count) ? &m->ctls[id] : nullptr;
}

static const char* alsa_ctl_get_name(dac_mixer_ctl* c) { return c ? c->name : nullptr; }

static int alsa_ctl_get_type(dac_mixer_ctl* c) { return c ? c->type : -EINVAL; }

static unsigned alsa_ctl_get_num_values(dac_mixer_ctl* c) { return c ? c->count : 0; }

// Fetches every value of the element into the mixer's scratch value. c must not be null; both
// callers check first.
static int alsa_ctl_read(dac_mixer_ctl* c)
{
    snd_ctl_elem_value_t* v = c->mixer->value;
    snd_ctl_elem_value_clear(v);
    snd_ctl_elem_value_set_numid(v, c->numid);
    return snd_ctl_elem_read(c->mixer->ctl, v);
}

// Booleans come back as 0 or 1 and integers are narrowed to int. INT64, IEC958 and unknown types
// return -EINVAL, and a failed read returns alsa's negative error.
static int alsa_ctl_get_value(dac_mixer_ctl* c, unsigned id)
{
    if (!c || id >= c->count) return -EINVAL;
    int err = alsa_ctl_read(c);
    if (err < 0) return err;
    snd_ctl_elem_value_t* v = c->mixer->value;
    switch (c->type) {
    case DAC_CTL_TYPE_BOOL: return snd_ctl_elem_value_get_boolean(v, id) != 0;
    case DAC_CTL_TYPE_INT: return (int)snd_ctl_elem_value_get_integer(v, id);
    case DAC_CTL_TYPE_ENUM: return (int)snd_ctl_elem_value_get_enumerated(v, id);
    case DAC_CTL_TYPE_BYTE: return snd_ctl_elem_value_get_byte(v, id);
    default: return -EINVAL;
    }
}

// Read-modify-write: the element is written whole, so it is read first and the other indices keep
// their current values.
static int alsa_ctl_set_value(dac_mixer_ctl* c, unsigned id, int value)
{
    if (!c || id >= c->count) return -EINVAL;
    int err = alsa_ctl_read(c);
    if (err < 0) return err;
    snd_ctl_elem_value_t* v = c->mixer->value;
    switch (c->type) {
    case DAC_CTL_TYPE_BOOL: snd_ctl_elem_value_set_boolean(v, id, value); break;
    case DAC_CTL_TYPE_INT: snd_ctl_elem_value_set_integer(v, id, value); break;
    case DAC_CTL_TYPE_ENUM: snd_ctl_elem_value_set_enumerated(v, id, (unsigned)value); break;
    case DAC_CTL_TYPE_BYTE: snd_ctl_elem_value_set_byte(v, id, (unsigned char)value); break;
    default: return -EINVAL;
    }
    err = snd_ctl_elem_write(c->mixer->ctl, v);
    return err < 0 ? err : 0;
}

// Example: min 0, max 255, percent 50 gives 0 + 255 * 50 / 100 = 127, with integer division
// truncating. The range is taken in long long so that max - min cannot overflow.
static int alsa_ctl_set_percent(dac_mixer_ctl* c, unsigned id, int percent)
{
    if (!c || c->type != DAC_CTL_TYPE_INT) return -EINVAL;
    if (percent < 0) percent = 0;
    if (percent > 100) percent = 100;
    long long range = (long long)c->max - c->min;
    return alsa_ctl_set_value(c, id, (int)(c->min + range * percent / 100));
}

// Positional initialiser: the entries must follow the member order of dac_ops.
const dac_ops dac_alsa_ops = {
    "alsa",
    alsa_pcm_open,
    alsa_pcm_is_ready,
    alsa_pcm_write,
    alsa_pcm_get_error,
    alsa_pcm_stop,
    alsa_pcm_prepare,
    alsa_pcm_close,
    alsa_mixer_open,
    alsa_mixer_get_num_ctls,
    alsa_mixer_get_ctl,
    alsa_ctl_get_name,
    alsa_ctl_get_type,
    alsa_ctl_get_num_values,
    alsa_ctl_get_value,
    alsa_ctl_set_percent,
    alsa_ctl_set_value,
    alsa_mixer_close,
};
