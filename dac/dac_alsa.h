// The alsa-lib backend (SONODUCT_DAC=alsa, table dac_alsa_ops in dac.h):
// tinyalsa's behaviour on any Linux with alsa-lib.
//
// pcm_open opens "hw:CARD,DEV" for blocking playback with exactly the
// daemon's configuration: interleaved read/write access, the channels, the
// rate, the format, the period size and the period count, all exact (a device
// that cannot take one of them refuses the open), then the start and stop
// thresholds (tinyalsa's defaults when 0), avail_min one period, silence
// fields as given. A failed open returns one shared handle that is not ready
// (as tinyalsa 2.x does) whose text the next failed open overwrites:
// "cannot open device (D) for card (N): <system text>",
// "cannot set hw params: <system text>", "cannot set sw params: <system text>".
// pcm_write writes the whole block; after an underrun (EPIPE) it prepares
// and writes on, as tinyalsa does; any other failure returns -1 with
// "cannot read/write stream data: <system text>". A USB DAC unplugged during
// a blocking write thus reports "File descriptor in bad state" first and
// "No such device" on the writes after it. pcm_write, pcm_stop and
// pcm_prepare on a handle that is not ready return -1 and change nothing.
//
// The mixer maps tinyalsa's calls onto the card's control elements
// ("hw:CARD"): names, types as tinyalsa codes, value counts, integer values;
// set_percent sets min + (max - min) x percent / 100 (percent clamped to
// 0 ... 100). mixer_open returns null when the card has no control device.
//
// alsa-lib's own error printing is silenced at the first open: like
// tinyalsa, the backend prints nothing. Main thread only.
#pragma once
#include "dac/dac.h"

// Hardware and software parameters derived from a dac_config. Values are
// alsa-lib's: access and format are snd_pcm_access_t / snd_pcm_format_t
// codes, sizes are frames.
struct dac_alsa_params {
    int access;                  // SND_PCM_ACCESS_RW_INTERLEAVED
    int format;                  // snd_pcm_format_t
    unsigned channels;
    unsigned rate;               // Hz, exact
    unsigned long period_size;   // frames, exact
    unsigned periods;            // exact
    unsigned long buffer_size;   // period_size x periods
    unsigned long start_threshold;
    unsigned long stop_threshold;
    unsigned long avail_min;
    unsigned long silence_threshold;
    unsigned long silence_size;
};

// alsa-lib's format for a dac_format code, or -1 when there is none.
int dac_alsa_format(int format);

// tinyalsa's control type code (dac_ctl_type) for an snd_ctl_elem_type_t.
int dac_alsa_ctl_type(int elem_type);

// Fills `params` for `config` the way tinyalsa would configure the device:
// start threshold period_count x period_size / 2 when 0, stop threshold the
// whole buffer when 0, avail_min one period. Returns 0, or -1 when the format
// is unknown or channels, rate, period size or count is 0.
int dac_alsa_params_from_config(const dac_config* config, dac_alsa_params* params);
