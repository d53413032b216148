// The output stage's block loop in portable code: the inner loops of
// output_frames.h written out lane by lane. The reference for the vector
// files beside it, and the loop of a build without vector code.
#include "bridge/output_frames.h"

namespace {

// Builds the value from two bytes in little-endian order, whatever the host's byte order or the
// pointer's alignment; the cast through uint16_t turns bit 15 into the sign. Bytes 00 80 give
// -32768.
inline int16_t output_scalar_sample(const uint8_t* p)
{
    return (int16_t)(uint16_t)(p[0] | (p[1] << 8));
}

struct output_scalar {
    // Copies channels ch[0..3] of count consecutive frames, starting at ring slot `slot`, into dst
    // as four floats per frame. The pointer never wraps, so the caller must keep slot + count
    // within ring_frames.
    static void gather(const output_gather* g, uint64_t slot, unsigned count, float* dst)
    {
        const uint8_t* frame = g->data + slot * g->frame_bytes;
        for (unsigned i = 0; i < count; i++, frame += g->frame_bytes, dst += 4) {
            for (int c = 0; c < 4; c++) dst[c] = (float)output_scalar_sample(frame + 2 * g->ch[c]);
        }
    }

    // Fills one phase and one window start for each of count output positions, each taken relative
    // to `first`.
    static void phases(const double* at, double first, unsigned count, int32_t* phase,
                       int32_t* start)
    {
        for (unsigned i = 0; i < count; i++) output_phase_of(at[i], first, &phase[i], &start[i]);
    }

    // One or two groups of four output frames (output_frames.h).
    static void interp_groups(const float* buf, const int32_t* start, const int32_t* phase,
                              int groups, float* acc)
    {
        // Each group uses one shared run of gathered frames that begins at the window start of its
        // first frame. The padded row of frame k is moved back by s[k] - s[0], so tap t of every
        // row meets the same ring frame. Example: s = {10, 11, 11, 13} gives frame 3 an offset of
        // POLY_PAD - 3, so its first real tap meets t = 3, which is ring frame 13. A spread larger
        // than POLY_PAD would point before the row.
        for (int gi = 0; gi < groups; gi++) {
            const int32_t* s = start + 4 * gi;
            const int32_t* j = phase + 4 * gi;
            const float* x = buf + 4 * s[0];
            const float* row[4];
            for (int k = 0; k < 4; k++)
                row[k] = g_poly_padded + j[k] * POLY_PADDED_TAPS + POLY_PAD - (s[k] - s[0]);
            float a[4][4] = {};
            for (int t = 0; t < OUTPUT_GROUP_TAPS; t++, x += 4) {
                for (int k = 0; k < 4; k++) {
                    const float tap = row[k][t];
                    // A finite sample times a zero padding tap leaves the sum exactly unchanged,
                    // which is why the extra taps cost no precision.
                    for (int c = 0; c < 4; c++) a[k][c] = fmaf(x[c], tap, a[k][c]);
                }
            }
            // Writes 16 floats per group, frame by frame, four channels each.
            for (int k = 0; k < 4; k++)
                for (int c = 0; c < 4; c++) acc[16 * gi + 4 * k + c] = a[k][c];
        }
    }

    static void interp8(const float* buf, const int32_t* start, const int32_t* phase, float* acc)
    {
        interp_groups(buf, start, phase, 2, acc);
    }

    static void interp4(const float* buf, const int32_t* start, const int32_t* phase, float* acc)
    {
        interp_groups(buf, start, phase, 1, acc);
    }

    // Handles a single output frame with the unpadded row: POLY_TAPS ring frames starting at
    // `start`.
    static void interp1(const float* buf, int32_t start, int32_t phase, float* acc)
    {
        const float* x = buf + 4 * start;
        const float* row = g_poly + phase * POLY_TAPS;
        float a[4] = {};
        for (int t = 0; t < POLY_TAPS; t++, x += 4)
            for (int c = 0; c < 4; c++) a[c] = fmaf(x[c], row[t], a[c]);
        for (int c = 0; c < 4; c++) acc[c] = a[c];
    }
};

void output_scalar_eq(eq_runtime* eq, float* lr, unsigned frames)
{
    eq_process_frames_path(EQ_PATH_SCALAR, eq, lr, frames);
}

}  // namespace

void output_frames_scalar(output_state* st, const tap_ring* ring, eq_runtime* eq, double* pos,
                          double ratio, unsigned count, uint8_t* out, unsigned bytes_per_sample)
{
    output_frames_run<output_scalar, output_scalar_eq>(st, ring, eq, pos, ratio, count, out,
                                                       bytes_per_sample);
}

void output_interp_scalar(const output_state* st, const tap_ring* ring, double* pos, double ratio,
                          unsigned count, float* acc)
{
    output_interp_run<output_scalar>(st, ring, pos, ratio, count, acc);
}
