#include "bridge/asrc.h"

#include "bridge/log.h"
#include "bridge/output.h"
#include "bridge/settings.h"
#include "bridge/tap_ring.h"
#include "dac/dac.h"
#include "eq/eq_runtime.h"

#include <cmath>
#include <cstring>

// Frames kept between the reader and the writer before a block counts as
// starved, on top of the period: the interpolator reads 16 frames ahead of
// the integer position, and a little slack covers the fractional advance.
constexpr unsigned ASRC_UNDER_MARGIN = 36;
// Frames kept free behind the writer before the reader counts as overrun.
constexpr unsigned ASRC_OVER_MARGIN = 32;
// The reader position written back lies this many frames before the integer
// read position: the oldest frame the next block can read is 15 before it.
constexpr int64_t ASRC_READER_LAG = 17;

void asrc_start(asrc_state* st)
{
    memset(st, 0, sizeof *st);
    st->mode_name = "MEDIA";
    st->under_count = 0;
    st->frames_out = 0;
    st->last_mark = -1;
}

void asrc_reset(asrc_state* st, const tap_ring* ring, unsigned period, unsigned bytes_per_sample,
                bool call, int target_ms)
{
    uint32_t rate = tap_ring_rate(ring);
    st->target_frames = (int64_t)(rate / 1000) * target_ms;
    st->period = period;
    st->bytes_per_sample = bytes_per_sample;
    st->mode_name = call ? "CALL" : "MEDIA";
    st->under_thresh = (double)period + ASRC_UNDER_MARGIN;
    st->over_thresh = (double)((int64_t)ring->ring_frames - (int64_t)(period + ASRC_OVER_MARGIN));
    st->first_block = true;
    st->need_prime = true;
    st->avg_fill = (double)st->target_frames;
    st->ratio = 1.0;
    st->eff_fill = 0.0;
}

bool asrc_is_disconnect(const char* error_text)
{
    if (!error_text) return false;
    return strstr(error_text, "disconnected") || strstr(error_text, "No such device") ||
           strstr(error_text, "ENODEV");
}

// Writes one block of silence. True when the write failed with a disconnect;
// any other failure of a silent block is of no consequence.
static bool write_silence(dac_pcm* pcm, uint8_t* out_buf, unsigned block_bytes)
{
    memset(out_buf, 0, block_bytes);
    if (dac_pcm_write(pcm, out_buf, block_bytes) == 0) return false;
    return asrc_is_disconnect(dac_pcm_get_error(pcm));
}

static void print_statistics(const asrc_state* st, const tap_ring* ring, const output_state* out,
                             int seconds)
{
    uint32_t rate = tap_ring_rate(ring);
    long fill_ms = 0, avg_ms = 0;
    if (rate != 0) {
        fill_ms = (long)((int64_t)st->eff_fill * 1000 / (int64_t)rate);
        avg_ms = (long)(st->avg_fill * 1000.0 / rate);
    }
    log_line("[+%ds] fill=%ldms avg=%ldms ratio=%.6f g[m=%.3f p=%.3f n=%.3f] mediaPk=%.0f clip=%u "
             "under=%u ovr=%u\n",
             seconds, fill_ms, avg_ms, st->ratio, (double)out->ramp_media, (double)out->ramp_phone,
             (double)out->ramp_nav, (double)out->media_raw_peak, out->clip_count, st->under_count,
             tap_ring_overruns(ring));
}

int asrc_block(asrc_state* st, tap_ring* ring, output_state* out, eq_runtime* eq, dac_pcm* pcm,
               uint8_t* out_buf)
{
    const unsigned period = st->period;
    const unsigned frame_out_bytes = 2 * st->bytes_per_sample;
    const unsigned block_bytes = period * frame_out_bytes;

    const uint64_t W = tap_ring_write_frames(ring);
    const double w = (double)W;
    if (st->first_block) {
        st->read_pos = w;
        st->first_block = false;
    }
    double fill = w - st->read_pos;

    if (st->need_prime) {
        // The writer is behind the reader only when it has started over
        // (write_pos went back): wait for the target from where it is now,
        // not until it passes the old position again.
        if (fill < 0.0) st->read_pos = w;
        if (fill < (double)st->target_frames)
            return write_silence(pcm, out_buf, block_bytes) ? ASRC_DISCONNECT : ASRC_OK;
        uint32_t per_ms = tap_ring_rate(ring) / 1000;
        log_line("ASRC primed: %s fill=%ldms\n", st->mode_name,
                 per_ms ? (long)(st->target_frames / (int64_t)per_ms) : 0L);
        st->read_pos = w - (double)st->target_frames;
        fill = (double)st->target_frames;
        st->avg_fill = (double)st->target_frames;
    }

    if (fill < st->under_thresh) {
        if (write_silence(pcm, out_buf, block_bytes)) return ASRC_DISCONNECT;
        tap_ring_set_reader_pos(ring, W * ring->frame_bytes);
        st->under_count++;
        st->need_prime = true;
        st->read_pos = w;
        return ASRC_OK;
    }

    double eff_fill = fill;
    if (fill > st->over_thresh) {
        st->read_pos = w - (double)st->target_frames;
        eff_fill = (double)st->target_frames;
    }
    st->eff_fill = eff_fill;
    st->avg_fill = std::fma(ASRC_AVG_COEF, eff_fill - st->avg_fill, st->avg_fill);
    double ratio = std::fma(g_asrc_kp, st->avg_fill - (double)st->target_frames, 1.0);
    if (ratio < 1.0 - g_ratio_dev) ratio = 1.0 - g_ratio_dev;
    if (ratio > 1.0 + g_ratio_dev) ratio = 1.0 + g_ratio_dev;
    st->ratio = ratio;

    output_block_start(out);
    eq_block_update(eq);
    // Frame i at read_pos into slot i, read_pos += ratio after each.
    double pos = st->read_pos;
    output_frames(out, ring, eq, &pos, ratio, period, out_buf, st->bytes_per_sample);
    st->read_pos = pos;

    int64_t oldest = ((int64_t)pos - ASRC_READER_LAG) * (int64_t)ring->frame_bytes;
    tap_ring_set_reader_pos(ring, (uint64_t)oldest);

    g_pk_m.store(out->pk_media);
    g_pk_p.store(out->pk_phone);
    g_pk_n.store(out->pk_nav);
    g_under_atomic.store(st->under_count);

    if (dac_pcm_write(pcm, out_buf, block_bytes) == 0) {
        st->need_prime = false;
    } else {
        if (asrc_is_disconnect(dac_pcm_get_error(pcm))) return ASRC_DISCONNECT;
        dac_pcm_stop(pcm);
        dac_pcm_prepare(pcm);
        st->need_prime = true;
    }

    st->frames_out += period;
    int s = (int)(st->frames_out / ASRC_DAC_RATE);
    if (s != st->last_mark && s % 10 == 0) {
        print_statistics(st, ring, out, s);
        st->last_mark = s;
    }
    return ASRC_OK;
}
