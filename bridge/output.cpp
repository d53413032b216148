/*
 * Turns a fractional read position in the tap ring into one packed output frame, and sends whole
 * blocks of frames down one of three paths. output_init fills output_state once;
 * output_block_start reloads the gain targets and clears the peaks for each block, and then
 * output_frame or a block loop runs for each frame. For each frame, a polyphase filter
 * interpolates four sources, the gains glide toward their targets, phone and nav are mixed into
 * both sides and peaks are metered. The pair then goes through the equaliser, soft clip, dither,
 * rounding, clip counting and packing. The ramps, dither states and clip count carry over between
 * blocks.
 */
#include "bridge/output.h"

#include "bridge/output_frames.h"
#include "bridge/output_steps.h"

#include "bridge/poly.h"
#include "bridge/settings.h"
#include "bridge/tap_ring.h"
#include "eq/eq_runtime.h"

#include <climits>
#include <cmath>

// Defaults to the vector path; any value other than the reference or scalar path also selects it.
int g_output_path = OUTPUT_PATH_VECTOR;

// A source is on only when its channel lies inside the ring's frame.
static int output_source_channel(int ch, const tap_ring* ring)
{
    // With a 6-channel ring, channels 0 to 5 pass, and 6 or -3 become -1.
    return ch >= 0 && (int64_t)ch < (int64_t)ring->channels ? ch : -1;
}

int output_init(output_state* st, const bridge_options* opt, const tap_ring* ring)
{
    st->lch = opt->Lch;
    st->rch = opt->Rch;
    st->phone_ch = output_source_channel(opt->phone_ch, ring);
    st->nav_ch = output_source_channel(opt->nav_ch, ring);
    st->master = (float)opt->gain;
    // The ramps start equal to their targets, so the first block plays at the configured gains
    // without a glide.
    st->ramp_media = g_gain[0].load() * st->master;
    st->ramp_phone = g_gain[1].load() * st->master;
    st->ramp_nav = g_gain[2].load() * st->master;
    st->target_media = st->ramp_media;
    st->target_phone = st->ramp_phone;
    st->target_nav = st->ramp_nav;
    st->dither_l = OUTPUT_DITHER_SEED_L;
    st->dither_r = OUTPUT_DITHER_SEED_R;
    st->clip_count = 0;
    st->pk_media = 0;
    st->pk_phone = 0;
    st->pk_nav = 0;
    st->media_raw_peak = 0.0f;
    if (output_source_channel(opt->Lch, ring) < 0 || output_source_channel(opt->Rch, ring) < 0)
        return -1;
    return 0;
}

void output_block_start(output_state* st)
{
    // The gains are read once here, so every frame of a block glides toward the same targets.
    st->target_media = g_gain[0].load() * st->master;
    st->target_phone = g_gain[1].load() * st->master;
    st->target_nav = g_gain[2].load() * st->master;
    st->pk_media = 0;
    st->pk_phone = 0;
    st->pk_nav = 0;
    st->media_raw_peak = 0.0f;
}

// Above the knee, the excess goes through tanh and is scaled by the span, so the curve meets the
// identity at the knee and approaches 32767. For x = 32000, t = tanh(343/1110) ≈ 0.2996 and the
// result is about 31989.6.
float soft_clip(float x)
{
    float a = fabsf(x);
    if (a > OUTPUT_CLIP_KNEE) {
        float t = tanhf((a - OUTPUT_CLIP_KNEE) / OUTPUT_CLIP_SPAN);
        return copysignf(fmaf(t, OUTPUT_CLIP_SPAN, OUTPUT_CLIP_KNEE), x);
    }
    return x;
}

// For left = -2, l = 0xFFFFFFFE. S16_LE writes FE FF, and S24_3LE writes 00 FE FF, which is -512,
// that is -2 x 256.
void output_pack(int left, int right, uint8_t* slot, unsigned bytes_per_sample)
{
    // Unsigned arithmetic: the shifts of negative values are then defined
    // and give the two's complement bytes.
    uint32_t l = (uint32_t)left;
    uint32_t r = (uint32_t)right;
    switch (bytes_per_sample) {
    case 2:
        slot[0] = (uint8_t)l;
        slot[1] = (uint8_t)(l >> 8);
        slot[2] = (uint8_t)r;
        slot[3] = (uint8_t)(r >> 8);
        break;
    case 3:  // the value x 256 in 24 bits
        slot[0] = 0;
        slot[1] = (uint8_t)l;
        slot[2] = (uint8_t)(l >> 8);
        slot[3] = 0;
        slot[4] = (uint8_t)r;
        slot[5] = (uint8_t)(r >> 8);
        break;
    case 4:  // the value x 65536 in 32 bits
        slot[0] = 0;
        slot[1] = 0;
        slot[2] = (uint8_t)l;
        slot[3] = (uint8_t)(l >> 8);
        slot[4] = 0;
        slot[5] = 0;
        slot[6] = (uint8_t)r;
        slot[7] = (uint8_t)(r >> 8);
        break;
    default:
        break;
    }
}

// Step 1, the interpolation: the four accumulators at read position p,
// media left and right, phone and nav (a source that is off stays 0). The
// phase comes from the fraction quantised down to 1/1024 frame (a fraction
// that rounds up to 1.0f stays in row 1023 of frame n).
static void output_interp_at(const output_state* st, const tap_ring* ring, double p, float acc[4])
{
    const int lch = st->lch;
    const int rch = st->rch;
    const int phone_ch = st->phone_ch;
    const int nav_ch = st->nav_ch;
    const bool phone_on = phone_ch >= 0;
    const bool nav_on = nav_ch >= 0;

    // For p = 10.75: n = 10, f = 0.75 and j = 768, the row for three quarters of a frame.
    const int64_t n = (int64_t)p;
    const float f = (float)(p - (double)n);
    int j = (int)(f * 1024.0f);
    if (j > POLY_PHASES - 1) j = POLY_PHASES - 1;
    const float* row = g_poly + j * POLY_TAPS;
    float acc_l = 0.0f, acc_r = 0.0f, acc_p = 0.0f, acc_n = 0.0f;
    for (int k = 0; k < POLY_TAPS; k++) {
        // The 32 taps read frames n - 15 to n + 16, so for n = 100 the window is frames 85 to 116,
        // centred between n and n + 1.
        const int64_t i = n - 15 + k;
        const float tap = row[k];
        acc_l = fmaf((float)tap_ring_sample(ring, i, lch), tap, acc_l);
        acc_r = fmaf((float)tap_ring_sample(ring, i, rch), tap, acc_r);
        if (phone_on) acc_p = fmaf((float)tap_ring_sample(ring, i, phone_ch), tap, acc_p);
        if (nav_on) acc_n = fmaf((float)tap_ring_sample(ring, i, nav_ch), tap, acc_n);
    }
    acc[0] = acc_l;
    acc[1] = acc_r;
    acc[2] = acc_p;
    acc[3] = acc_n;
}

void output_frame(output_state* st, const tap_ring* ring, eq_runtime* eq, double p,
                  uint8_t* slot, unsigned bytes_per_sample)
{
    const bool phone_on = st->phone_ch >= 0;
    const bool nav_on = st->nav_ch >= 0;

    // 1. Interpolation.
    float acc[4];
    output_interp_at(st, ring, p, acc);
    const float acc_l = acc[0], acc_r = acc[1], acc_p = acc[2], acc_n = acc[3];

    // 2. Gain ramps; the new values serve this frame.
    const float ramp_media = output_ramp(st->ramp_media, st->target_media);
    const float ramp_phone = output_ramp(st->ramp_phone, st->target_phone);
    const float ramp_nav = output_ramp(st->ramp_nav, st->target_nav);
    // Writing the ramps back lets the glide carry on into the next frame and the next block.
    st->ramp_media = ramp_media;
    st->ramp_phone = ramp_phone;
    st->ramp_nav = ramp_nav;

    // 3. Mix: phone and nav go equally into both media channels.
    float left = acc_l * ramp_media;
    float right = acc_r * ramp_media;
    if (phone_on) {
        left = fmaf(acc_p, ramp_phone, left);
        right = fmaf(acc_p, ramp_phone, right);
    }
    if (nav_on) {
        left = fmaf(acc_n, ramp_nav, left);
        right = fmaf(acc_n, ramp_nav, right);
    }

    // 4. Meters, before the equaliser; media from the left channel alone.
    int pk = output_meter(acc_l * ramp_media);
    if (pk > st->pk_media) st->pk_media = pk;
    if (phone_on) {
        pk = output_meter(acc_p * ramp_phone);
        if (pk > st->pk_phone) st->pk_phone = pk;
    }
    if (nav_on) {
        pk = output_meter(acc_n * ramp_nav);
        if (pk > st->pk_nav) st->pk_nav = pk;
    }

    // 5. - 7. Equaliser, soft clip, dither and rounding (ties to even, the
    // default rounding mode).
    eq_process(eq, &left, &right);
    left = soft_clip(left);
    right = soft_clip(right);
    // Each channel has its own generator state and seed, so left and right dither come from
    // separate sequences.
    const float out_l = rintf(left + output_dither(&st->dither_l));
    const float out_r = rintf(right + output_dither(&st->dither_r));

    // 8. One count per frame, however many channels went over.
    if (output_outside(out_l) || output_outside(out_r)) st->clip_count++;

    // 9. Unscaled media level for the statistics line.
    const float raw = fabsf(acc_l);
    if (raw > st->media_raw_peak) st->media_raw_peak = raw;

    // 10. - 11.
    output_pack(output_clamp(out_l), output_clamp(out_r), slot, bytes_per_sample);
}

#ifndef SD_VECTOR
// No vector file in this build: the vector path is the scalar loop.
void output_frames_vector(output_state* st, const tap_ring* ring, eq_runtime* eq, double* pos,
                          double ratio, unsigned count, uint8_t* out, unsigned bytes_per_sample)
{
    output_frames_scalar(st, ring, eq, pos, ratio, count, out, bytes_per_sample);
}
void output_interp_vector(const output_state* st, const tap_ring* ring, double* pos, double ratio,
                          unsigned count, float* acc)
{
    output_interp_scalar(st, ring, pos, ratio, count, acc);
}
const char* const OUTPUT_VECTOR_NAME = "scalar";
#endif

void output_frames(output_state* st, const tap_ring* ring, eq_runtime* eq, double* pos,
                   double ratio, unsigned count, uint8_t* out, unsigned bytes_per_sample)
{
    // The path is read on every call, so a change takes effect at the next block.
    output_frames_path(g_output_path, st, ring, eq, pos, ratio, count, out, bytes_per_sample);
}

void output_frames_path(int path, output_state* st, const tap_ring* ring, eq_runtime* eq,
                        double* pos, double ratio, unsigned count, uint8_t* out,
                        unsigned bytes_per_sample)
{
    switch (path) {
    case OUTPUT_PATH_REFERENCE: {
        // Two channels per frame: 4 bytes for S16_LE, 6 for S24_3LE, 8 for S32_LE.
        const unsigned frame_out_bytes = 2 * bytes_per_sample;
        double p = *pos;
        for (unsigned i = 0; i < count; i++, out += frame_out_bytes) {
            output_frame(st, ring, eq, p, out, bytes_per_sample);
            // Advancing by repeated addition rather than start + i x ratio gives the same
            // positions as the block loops.
            p += ratio;
        }
        *pos = p;
        break;
    }
    case OUTPUT_PATH_SCALAR:
        output_frames_scalar(st, ring, eq, pos, ratio, count, out, bytes_per_sample);
        break;
    // Any other path value, OUTPUT_PATH_VECTOR included, takes the vector entry point.
    default:
        output_frames_vector(st, ring, eq, pos, ratio, count, out, bytes_per_sample);
        break;
    }
}

void output_interpolate(int path, const output_state* st, const tap_ring* ring, double* pos,
                        double ratio, unsigned count, float* acc)
{
    switch (path) {
    case OUTPUT_PATH_REFERENCE: {
        double p = *pos;
        for (unsigned i = 0; i < count; i++, acc += 4) {
            output_interp_at(st, ring, p, acc);
            p += ratio;
        }
        *pos = p;
        break;
    }
    case OUTPUT_PATH_SCALAR:
        output_interp_scalar(st, ring, pos, ratio, count, acc);
        break;
    default:
        output_interp_vector(st, ring, pos, ratio, count, acc);
        break;
    }
}

// Returns the OUTPUT_VECTOR_NAME defined either by the fallback above or by the vector code
// compiled into the build.
const char* output_vector_name()
{
    return OUTPUT_VECTOR_NAME;
}
