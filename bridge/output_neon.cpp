// The output stage's block loop for aarch64 with NEON: the inner loops of
// output_frames.h with the four sources in the four lanes of one 128-bit
// vector. Each lane runs its own ascending chain of vfmaq (FMLA, which rounds
// once like fmaf), so every lane gives the bits of the scalar chain. The
// taps come four at a time and enter the chains by lane.
#if defined(__aarch64__) && defined(__ARM_NEON)
#include "bridge/output_frames.h"

#include <arm_neon.h>

// Identifies the NEON inner loops as the build's vector set; the same name is defined in each
// instruction-set file.
const char* const OUTPUT_VECTOR_NAME = "neon";

namespace {

// NEON inner loops behind the template K of output_frames_run and output_interp_run. Each
// float32x4_t holds the four sources of one ring frame (media left, media right, phone, nav) or
// the four accumulators of one output frame.
struct output_neon {
    static void gather(const output_gather* g, uint64_t slot, unsigned count, float* dst)
    {
        const size_t fb = g->frame_bytes;
        const uint8_t* frame = g->data + slot * fb;
        // TBL yields 0 for the 0xFF indices, so each lane holds only its sample in bytes 2..3. The
        // arithmetic shift by 16 then sign-extends it: sample 0xFFFE gives lane 0xFFFE0000, and
        // the shift gives -2.
        if (g->window == 16) {
            const uint8x16_t shuffle = vld1q_u8(g->shuffle);
            const uint8_t* p = frame + g->offset;
            for (unsigned i = 0; i < count; i++, p += fb) {
                const uint8x16_t v = vqtbl1q_u8(vld1q_u8(p), shuffle);
                vst1q_f32(dst + 4 * i, vcvtq_f32_s32(vshrq_n_s32(vreinterpretq_s32_u8(v), 16)));
            }
        } else if (g->window == 8) {
            const uint8x16_t shuffle = vld1q_u8(g->shuffle);
            const uint8_t* p = frame + g->offset;
            for (unsigned i = 0; i < count; i++, p += fb) {
                // The 8-byte window fills the lower half and the upper half is zeroed, so all
                // shuffle indices (each below 8 here) read real window bytes.
                const uint8x16_t w = vcombine_u8(vld1_u8(p), vdup_n_u8(0));
                const uint8x16_t v = vqtbl1q_u8(w, shuffle);
                vst1q_f32(dst + 4 * i, vcvtq_f32_s32(vshrq_n_s32(vreinterpretq_s32_u8(v), 16)));
            }
        } else {
            // With no usable window, each lane is read by its own 2-byte memcpy, which needs no
            // alignment. vmovl_s16 then sign-extends the four samples before conversion.
            const int o0 = 2 * g->ch[0], o1 = 2 * g->ch[1], o2 = 2 * g->ch[2], o3 = 2 * g->ch[3];
            for (unsigned i = 0; i < count; i++, frame += fb) {
                int16_t s[4];
                memcpy(&s[0], frame + o0, 2);
                memcpy(&s[1], frame + o1, 2);
                memcpy(&s[2], frame + o2, 2);
                memcpy(&s[3], frame + o3, 2);
                vst1q_f32(dst + 4 * i, vcvtq_f32_s32(vmovl_s16(vld1_s16(s))));
            }
        }
    }

    // output_phase_of four frames at a time: the same truncation, the same
    // conversions and the same clamps on each lane.
    static void phases(const double* at, double first, unsigned count, int32_t* phase,
                       int32_t* start)
    {
        const float64x2_t first2 = vdupq_n_f64(first);
        const float64x2_t span_max = vdupq_n_f64((double)OUTPUT_WINDOW_MAX);
        const int32x4_t top = vdupq_n_s32(POLY_PHASES - 1);
        const int32x4_t zero = vdupq_n_s32(0);
        unsigned i = 0;
        for (; i + 4 <= count; i += 4) {
            const float64x2_t p0 = vld1q_f64(at + i), p1 = vld1q_f64(at + i + 2);
            // vrndq_f64 rounds toward zero like std::trunc, so w0 and w1 are each position's
            // integer part.
            const float64x2_t w0 = vrndq_f64(p0), w1 = vrndq_f64(p1);
            const float32x4_t f =
                vcombine_f32(vcvt_f32_f64(vsubq_f64(p0, w0)), vcvt_f32_f64(vsubq_f64(p1, w1)));
            // vcvtq_s32_f32 truncates toward zero as the (int) cast does. For example, fraction
            // 0.5 gives 512.0f, which is phase 512 before the clamps.
            int32x4_t j = vcvtq_s32_f32(vmulq_n_f32(f, 1024.0f));
            j = vmaxq_s32(vminq_s32(j, top), zero);
            vst1q_s32(phase + i, j);
            // a < max ? a : max, as output_phase_of has it (FMIN differs for NaN).
            const float64x2_t a0 = vsubq_f64(w0, first2), a1 = vsubq_f64(w1, first2);
            const float64x2_t s0 = vbslq_f64(vcltq_f64(a0, span_max), a0, span_max);
            const float64x2_t s1 = vbslq_f64(vcltq_f64(a1, span_max), a1, span_max);
            // Spans are at most OUTPUT_WINDOW_MAX after the select, so narrowing the 64-bit
            // conversions to 32 bits keeps their values.
            vst1q_s32(start + i, vcombine_s32(vmovn_s64(vcvtq_s64_f64(s0)),
                                              vmovn_s64(vcvtq_s64_f64(s1))));
        }
        // A tail of fewer than four positions goes through the scalar helper, so every frame gets
        // the same phase and start.
        for (; i < count; i++) output_phase_of(at[i], first, &phase[i], &start[i]);
    }

    // Row k is moved back by frame k's distance d from the group's first start. The group walks
    // frames from start[0], so frame start[0]+t meets padded index POLY_PAD + t - d. With d = 2,
    // the frame at t = 2 meets index POLY_PAD. output_group_fits keeps d at most POLY_PAD, so the
    // pointer never goes before its row.
    static inline void group_rows(const int32_t* start, const int32_t* phase, const float** row)
    {
        for (int k = 0; k < 4; k++)
            row[k] = g_poly_padded + phase[k] * POLY_PADDED_TAPS + POLY_PAD - (start[k] - start[0]);
    }

// x[k] holds the four sources of buf frame t+k, and taps lane k is that frame's tap. The four FMAs
// therefore extend every lane's chain in ascending tap order, each rounding once.
#define OUTPUT_NEON_TAP4(acc, x, taps)       \
    acc = vfmaq_laneq_f32(acc, x[0], taps, 0); \
    acc = vfmaq_laneq_f32(acc, x[1], taps, 1); \
    acc = vfmaq_laneq_f32(acc, x[2], taps, 2); \
    acc = vfmaq_laneq_f32(acc, x[3], taps, 3)

    // Eight chains at a time, so that their latencies overlap.
    static void interp8(const float* buf, const int32_t* start, const int32_t* phase, float* acc)
    {
        const float* ra[4];
        const float* rb[4];
        group_rows(start, phase, ra);
        group_rows(start + 4, phase + 4, rb);
        // buf stores four floats per frame, so xa + 4 * t is frame t and each x load covers frames
        // t .. t+3 of the first group. y does the same for the second group.
        const float* xa = buf + 4 * start[0];
        const float* xb = buf + 4 * start[4];
        float32x4_t a0 = vdupq_n_f32(0.0f), a1 = a0, a2 = a0, a3 = a0;
        float32x4_t b0 = a0, b1 = a0, b2 = a0, b3 = a0;
        static_assert(OUTPUT_GROUP_TAPS % 4 == 0, "taps come four at a time");
        for (int t = 0; t < OUTPUT_GROUP_TAPS; t += 4) {
            const float32x4_t x[4] = {vld1q_f32(xa + 4 * t), vld1q_f32(xa + 4 * t + 4),
                                      vld1q_f32(xa + 4 * t + 8), vld1q_f32(xa + 4 * t + 12)};
            const float32x4_t y[4] = {vld1q_f32(xb + 4 * t), vld1q_f32(xb + 4 * t + 4),
                                      vld1q_f32(xb + 4 * t + 8), vld1q_f32(xb + 4 * t + 12)};
            OUTPUT_NEON_TAP4(a0, x, vld1q_f32(ra[0] + t));
            OUTPUT_NEON_TAP4(a1, x, vld1q_f32(ra[1] + t));
            OUTPUT_NEON_TAP4(a2, x, vld1q_f32(ra[2] + t));
            OUTPUT_NEON_TAP4(a3, x, vld1q_f32(ra[3] + t));
            OUTPUT_NEON_TAP4(b0, y, vld1q_f32(rb[0] + t));
            OUTPUT_NEON_TAP4(b1, y, vld1q_f32(rb[1] + t));
            OUTPUT_NEON_TAP4(b2, y, vld1q_f32(rb[2] + t));
            OUTPUT_NEON_TAP4(b3, y, vld1q_f32(rb[3] + t));
        }
        // Output frame i's accumulators go to acc[4i .. 4i+3], so the eight frames fill acc[0 ..
        // 31] in group order.
        vst1q_f32(acc, a0);
        vst1q_f32(acc + 4, a1);
        vst1q_f32(acc + 8, a2);
        vst1q_f32(acc + 12, a3);
        vst1q_f32(acc + 16, b0);
        vst1q_f32(acc + 20, b1);
        vst1q_f32(acc + 24, b2);
        vst1q_f32(acc + 28, b3);
    }

    static void interp4(const float* buf, const int32_t* start, const int32_t* phase, float* acc)
    {
        const float* ra[4];
        group_rows(start, phase, ra);
        const float* xa = buf + 4 * start[0];
        float32x4_t a0 = vdupq_n_f32(0.0f), a1 = a0, a2 = a0, a3 = a0;
        for (int t = 0; t < OUTPUT_GROUP_TAPS; t += 4) {
            const float32x4_t x[4] = {vld1q_f32(xa + 4 * t), vld1q_f32(xa + 4 * t + 4),
                                      vld1q_f32(xa + 4 * t + 8), vld1q_f32(xa + 4 * t + 12)};
            OUTPUT_NEON_TAP4(a0, x, vld1q_f32(ra[0] + t));
            OUTPUT_NEON_TAP4(a1, x, vld1q_f32(ra[1] + t));
            OUTPUT_NEON_TAP4(a2, x, vld1q_f32(ra[2] + t));
            OUTPUT_NEON_TAP4(a3, x, vld1q_f32(ra[3] + t));
        }
        vst1q_f32(acc, a0);
        vst1q_f32(acc + 4, a1);
        vst1q_f32(acc + 8, a2);
        vst1q_f32(acc + 12, a3);
    }

    // A lone frame uses its unpadded row and exactly POLY_TAPS buf frames from its own start, so
    // it needs no group fit.
    static void interp1(const float* buf, int32_t start, int32_t phase, float* acc)
    {
        const float* xa = buf + 4 * start;
        const float* row = g_poly + phase * POLY_TAPS;
        float32x4_t a = vdupq_n_f32(0.0f);
        static_assert(POLY_TAPS % 4 == 0, "taps come four at a time");
        for (int t = 0; t < POLY_TAPS; t += 4) {
            const float32x4_t x[4] = {vld1q_f32(xa + 4 * t), vld1q_f32(xa + 4 * t + 4),
                                      vld1q_f32(xa + 4 * t + 8), vld1q_f32(xa + 4 * t + 12)};
            OUTPUT_NEON_TAP4(a, x, vld1q_f32(row + t));
        }
        vst1q_f32(acc, a);
    }
#undef OUTPUT_NEON_TAP4
};

// Gives the equaliser's vector path the signature EQF expects.
void output_neon_eq(eq_runtime* eq, float* lr, unsigned frames)
{
    eq_process_frames_path(EQ_PATH_VECTOR, eq, lr, frames);
}

}  // namespace

// Binds the shared block loop to the NEON inner loops and equaliser.
void output_frames_vector(output_state* st, const tap_ring* ring, eq_runtime* eq, double* pos,
                          double ratio, unsigned count, uint8_t* out, unsigned bytes_per_sample)
{
    output_frames_run<output_neon, output_neon_eq>(st, ring, eq, pos, ratio, count, out,
                                                   bytes_per_sample);
}

// Same binding for interpolation alone; its accumulators skip mix, equaliser and packing.
void output_interp_vector(const output_state* st, const tap_ring* ring, double* pos, double ratio,
                          unsigned count, float* acc)
{
    output_interp_run<output_neon>(st, ring, pos, ratio, count, acc);
}

#elif defined(SD_VECTOR_NEON)
#error "output_neon.cpp needs aarch64 with NEON"
#endif
