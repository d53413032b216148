// The tinyalsa backend: the calls of the seam handed straight to the library
// (2.x, or the Android copy). Built only when the configure step finds it.
#include "dac/dac.h"

#include <tinyalsa/asoundlib.h>


// The seam's records are tinyalsa's own, seen through opaque pointers.
static struct pcm* ta_pcm(dac_pcm* pcm) { return reinterpret_cast<struct pcm*>(pcm); }
static struct mixer* ta_mixer(dac_mixer* m) { return reinterpret_cast<struct mixer*>(m); }
static struct mixer_ctl* ta_ctl(dac_mixer_ctl* c) { return reinterpret_cast<struct mixer_ctl*>(c); }

static bool ta_format(int format, enum pcm_format* out)
{
    switch (format) {
    case DAC_FORMAT_S16_LE: *out = PCM_FORMAT_S16_LE; return true;
    case DAC_FORMAT_S24_3LE: *out = PCM_FORMAT_S24_3LE; return true;
    case DAC_FORMAT_S32_LE: *out = PCM_FORMAT_S32_LE; return true;
    default: return false;
    }
}

static dac_pcm* ta_pcm_open(unsigned card, unsigned device, unsigned flags, const dac_config* config)
{
    (void)flags;  // the seam has playback only: PCM_OUT
    struct pcm_config c = {};
    if (config) {
        c.channels = config->channels;
        c.rate = config->rate;
        c.period_size = config->period_size;
        c.period_count = config->period_count;
        c.start_threshold = config->start_threshold;
        c.stop_threshold = config->stop_threshold;
        c.silence_threshold = config->silence_threshold;
        c.silence_size = config->silence_size;
        // An unknown code is handed on as it is; the library refuses it.
        if (!ta_format(config->format, &c.format)) c.format = (enum pcm_format)config->format;
    }
    return reinterpret_cast<dac_pcm*>(pcm_open(card, device, PCM_OUT, &c));
}

static int ta_pcm_is_ready(dac_pcm* pcm) { return pcm ? pcm_is_ready(ta_pcm(pcm)) : 0; }

// On a handle that is not ready only pcm_get_error and pcm_close are safe in
// 2.x (the shared failure handle has no device behind it), hence the checks.
static int ta_pcm_write(dac_pcm* pcm, const void* data, unsigned bytes)
{
    if (!ta_pcm_is_ready(pcm)) return -1;
    return pcm_write(ta_pcm(pcm), data, bytes);
}

static const char* ta_pcm_get_error(dac_pcm* pcm) { return pcm ? pcm_get_error(ta_pcm(pcm)) : ""; }

static int ta_pcm_stop(dac_pcm* pcm)
{
    if (!ta_pcm_is_ready(pcm)) return -1;
    return pcm_stop(ta_pcm(pcm));
}

static int ta_pcm_prepare(dac_pcm* pcm)
{
    if (!ta_pcm_is_ready(pcm)) return -1;
    return pcm_prepare(ta_pcm(pcm));
}

static int ta_pcm_close(dac_pcm* pcm) { return pcm ? pcm_close(ta_pcm(pcm)) : 0; }

static dac_mixer* ta_mixer_open(unsigned card) { return reinterpret_cast<dac_mixer*>(mixer_open(card)); }

static unsigned ta_mixer_get_num_ctls(dac_mixer* m) { return mixer_get_num_ctls(ta_mixer(m)); }

static dac_mixer_ctl* ta_mixer_get_ctl(dac_mixer* m, unsigned id)
{
    return reinterpret_cast<dac_mixer_ctl*>(mixer_get_ctl(ta_mixer(m), id));
}

static const char* ta_ctl_get_name(dac_mixer_ctl* c) { return mixer_ctl_get_name(ta_ctl(c)); }

static int ta_ctl_get_type(dac_mixer_ctl* c) { return (int)mixer_ctl_get_type(ta_ctl(c)); }

static unsigned ta_ctl_get_num_values(dac_mixer_ctl* c) { return mixer_ctl_get_num_values(ta_ctl(c)); }

static int ta_ctl_get_value(dac_mixer_ctl* c, unsigned id) { return mixer_ctl_get_value(ta_ctl(c), id); }

static int ta_ctl_set_percent(dac_mixer_ctl* c, unsigned id, int percent)
{
    return mixer_ctl_set_percent(ta_ctl(c), id, percent);
}

static int ta_ctl_set_value(dac_mixer_ctl* c, unsigned id, int value)
{
    return mixer_ctl_set_value(ta_ctl(c), id, value);
}

static void ta_mixer_close(dac_mixer* m) { mixer_close(ta_mixer(m)); }

const dac_ops dac_tinyalsa_ops = {
    "tinyalsa",
    ta_pcm_open,
    ta_pcm_is_ready,
    ta_pcm_write,
    ta_pcm_get_error,
    ta_pcm_stop,
    ta_pcm_prepare,
    ta_pcm_close,
    ta_mixer_open,
    ta_mixer_get_num_ctls,
    ta_mixer_get_ctl,
    ta_ctl_get_name,
    ta_ctl_get_type,
    ta_ctl_get_num_values,
    ta_ctl_get_value,
    ta_ctl_set_percent,
    ta_ctl_set_value,
    ta_mixer_close,
};
