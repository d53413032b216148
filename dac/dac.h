// The DAC seam: the PCM and mixer calls the daemon makes, in tinyalsa's
// shape, dispatched to one backend chosen once at start-up.
//
// Backends: "tinyalsa" (the target's library, built when found), "alsa"
// (alsa-lib, any Linux) and "sim" (a simulated USB DAC for tests and the
// demo, see dac_sim.h). SONODUCT_DAC picks one; unset, the first real backend
// that was built is used (tinyalsa, else alsa, else sim).
//
// Conventions follow tinyalsa 2.x: pcm_open never returns null (a failed open
// gives a handle that is not ready; only get_error and close are valid on it),
// pcm_write returns 0 or a negative value, functions keep their error text in
// the handle, and no backend prints anything. Error texts look like
// "cannot open device (0) for card (1): No such file or directory" and
// "cannot read/write stream data: No such device".
#pragma once
#include <cstdint>

// Sample formats, numbered as tinyalsa 2.x numbers them.
enum dac_format {
    DAC_FORMAT_S16_LE = 0,
    DAC_FORMAT_S32_LE = 1,
    DAC_FORMAT_S24_3LE = 4,
};

constexpr unsigned DAC_PCM_OUT = 0;  // playback, blocking transfers, no mmap

// Mixer control types (tinyalsa codes).
enum dac_ctl_type {
    DAC_CTL_TYPE_BOOL = 0,
    DAC_CTL_TYPE_INT = 1,
    DAC_CTL_TYPE_ENUM = 2,
    DAC_CTL_TYPE_BYTE = 3,
    DAC_CTL_TYPE_IEC958 = 4,
    DAC_CTL_TYPE_INT64 = 5,
    DAC_CTL_TYPE_UNKNOWN = 6,
};

// Mirrors tinyalsa's pcm_config; zero fields select the library defaults.
struct dac_config {
    unsigned channels;
    unsigned rate;
    unsigned period_size;        // frames
    unsigned period_count;
    int format;                  // dac_format
    unsigned start_threshold;    // frames
    unsigned stop_threshold;     // frames
    unsigned silence_threshold;
    unsigned silence_size;
};

struct dac_pcm;        // owned by the backend that opened it
struct dac_mixer;
struct dac_mixer_ctl;  // belongs to its mixer

// One backend: the calls behind the seam.
struct dac_ops {
    const char* name;
    dac_pcm* (*pcm_open)(unsigned card, unsigned device, unsigned flags, const dac_config* config);
    int (*pcm_is_ready)(dac_pcm* pcm);
    int (*pcm_write)(dac_pcm* pcm, const void* data, unsigned bytes);
    const char* (*pcm_get_error)(dac_pcm* pcm);
    int (*pcm_stop)(dac_pcm* pcm);
    int (*pcm_prepare)(dac_pcm* pcm);
    int (*pcm_close)(dac_pcm* pcm);
    dac_mixer* (*mixer_open)(unsigned card);
    unsigned (*mixer_get_num_ctls)(dac_mixer* mixer);
    dac_mixer_ctl* (*mixer_get_ctl)(dac_mixer* mixer, unsigned id);
    const char* (*mixer_ctl_get_name)(dac_mixer_ctl* ctl);
    int (*mixer_ctl_get_type)(dac_mixer_ctl* ctl);
    unsigned (*mixer_ctl_get_num_values)(dac_mixer_ctl* ctl);
    int (*mixer_ctl_get_value)(dac_mixer_ctl* ctl, unsigned id);
    int (*mixer_ctl_set_percent)(dac_mixer_ctl* ctl, unsigned id, int percent);
    int (*mixer_ctl_set_value)(dac_mixer_ctl* ctl, unsigned id, int value);
    void (*mixer_close)(dac_mixer* mixer);
};

// The backends' tables. A table exists only when its backend was built
// (SONODUCT_HAVE_TINYALSA, SONODUCT_HAVE_ALSA); the simulated one always does.
extern const dac_ops dac_tinyalsa_ops;
extern const dac_ops dac_alsa_ops;
extern const dac_ops dac_sim_ops;

// The backend in use. Set once by dac_select on the main thread before any
// other thread exists; tests may point it at a record of their own.
extern const dac_ops* g_dac;

// The backend of that name if it was built, else null.
const dac_ops* dac_backend(const char* name);

// Chooses the backend: `name` (SONODUCT_DAC), or the default when null or
// empty. Returns 0, or -1 when no such backend was built (g_dac unchanged).
int dac_select(const char* name);

// Names of a format for the open line ("S16_LE", ...) and its bytes per
// sample; "?" and 0 for a code that is none of the three. Any thread.
const char* dac_format_name(int format);
unsigned dac_format_bytes(int format);

// Thin wrappers over g_dac, named like the calls they stand for.
inline dac_pcm* dac_pcm_open(unsigned card, unsigned device, unsigned flags, const dac_config* config)
{ return g_dac->pcm_open(card, device, flags, config); }
inline int dac_pcm_is_ready(dac_pcm* pcm) { return g_dac->pcm_is_ready(pcm); }
inline int dac_pcm_write(dac_pcm* pcm, const void* data, unsigned bytes)
{ return g_dac->pcm_write(pcm, data, bytes); }
inline const char* dac_pcm_get_error(dac_pcm* pcm) { return g_dac->pcm_get_error(pcm); }
inline int dac_pcm_stop(dac_pcm* pcm) { return g_dac->pcm_stop(pcm); }
inline int dac_pcm_prepare(dac_pcm* pcm) { return g_dac->pcm_prepare(pcm); }
inline int dac_pcm_close(dac_pcm* pcm) { return g_dac->pcm_close(pcm); }
inline dac_mixer* dac_mixer_open(unsigned card) { return g_dac->mixer_open(card); }
inline unsigned dac_mixer_get_num_ctls(dac_mixer* m) { return g_dac->mixer_get_num_ctls(m); }
inline dac_mixer_ctl* dac_mixer_get_ctl(dac_mixer* m, unsigned id) { return g_dac->mixer_get_ctl(m, id); }
inline const char* dac_mixer_ctl_get_name(dac_mixer_ctl* c) { return g_dac->mixer_ctl_get_name(c); }
inline int dac_mixer_ctl_get_type(dac_mixer_ctl* c) { return g_dac->mixer_ctl_get_type(c); }
inline unsigned dac_mixer_ctl_get_num_values(dac_mixer_ctl* c) { return g_dac->mixer_ctl_get_num_values(c); }
inline int dac_mixer_ctl_get_value(dac_mixer_ctl* c, unsigned id) { return g_dac->mixer_ctl_get_value(c, id); }
inline int dac_mixer_ctl_set_percent(dac_mixer_ctl* c, unsigned id, int percent)
{ return g_dac->mixer_ctl_set_percent(c, id, percent); }
inline int dac_mixer_ctl_set_value(dac_mixer_ctl* c, unsigned id, int value)
{ return g_dac->mixer_ctl_set_value(c, id, value); }
inline void dac_mixer_close(dac_mixer* m) { g_dac->mixer_close(m); }
