// The output stage's block loop for x86-64 with AVX2 and FMA (built with
// -mavx2 -mfma): the inner loops of output_frames.h with the four sources
// in the four lanes of one 128-bit vector. Each lane runs its own ascending
// chain of _mm_fmadd_ps, which rounds once like fmaf, so every lane gives
// the bits of the scalar chain.
#if defined(__x86_64__) && defined(__AVX2__) && defined(__FMA__)
#include "bridge/output_frames.h"

#include <immintrin.h>

const char* const OUTPUT_VECTOR_NAME = "avx2+fma";

namespace {

struct output_avx2 {
    static void gather(const output_gather* g, uint64_t slot, unsigned count, float* dst)
    {
        const size_t fb = g->frame_bytes;
        const uint8_t* frame = g->data + slot * fb;
        if (g->window == 16) {
            const __m128i shuffle = _mm_load_si128((const __m128i*)g->shuffle);
            const uint8_t* p = frame + g->offset;
            for (unsigned i = 0; i < count; i++, p += fb) {
                const __m128i v = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)p), shuffle);
                _mm_store_ps(dst + 4 * i, _mm_cvtepi32_ps(_mm_srai_epi32(v, 16)));
            }
        } else if (g->window == 8) {
            const __m128i shuffle = _mm_load_si128((const __m128i*)g->shuffle);
            const uint8_t* p = frame + g->offset;
            for (unsigned i = 0; i < count; i++, p += fb) {
                const __m128i v = _mm_shuffle_epi8(_mm_loadl_epi64((const __m128i*)p), shuffle);
                _mm_store_ps(dst + 4 * i, _mm_cvtepi32_ps(_mm_srai_epi32(v, 16)));
            }
        } else {
            const int o0 = 2 * g->ch[0], o1 = 2 * g->ch[1], o2 = 2 * g->ch[2], o3 = 2 * g->ch[3];
            for (unsigned i = 0; i < count; i++, frame += fb) {
                int16_t s[4];
                memcpy(&s[0], frame + o0, 2);
                memcpy(&s[1], frame + o1, 2);
                memcpy(&s[2], frame + o2, 2);
                memcpy(&s[3], frame + o3, 2);
                _mm_store_ps(dst + 4 * i, _mm_cvtepi32_ps(_mm_setr_epi32(s[0], s[1], s[2], s[3])));
            }
        }
    }

    // Rows of a group of four: each frame's padded row shifted by its
    // distance from the group's first start.
    static inline void group_rows(const int32_t* start, const int32_t* phase, const float** row)
    {
        for (int k = 0; k < 4; k++)
            row[k] = g_poly_padded + phase[k] * POLY_PADDED_TAPS + POLY_PAD - (start[k] - start[0]);
    }

    // Eight chains at a time: with a latency of four cycles and two fused
    // multiply-adds per cycle, fewer would leave the units idle.
    static void interp8(const float* buf, const int32_t* start, const int32_t* phase, float* acc)
    {
        const float* ra[4];
        const float* rb[4];
        group_rows(start, phase, ra);
        group_rows(start + 4, phase + 4, rb);
        const float* xa = buf + 4 * start[0];
        const float* xb = buf + 4 * start[4];
        __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        __m128 b0 = a0, b1 = a0, b2 = a0, b3 = a0;
        // The frames of both groups' windows; the zero taps beyond add nothing.
        const int da = start[3] - start[0], db = start[7] - start[4];
        const int taps = POLY_TAPS + (da > db ? da : db);
#pragma GCC unroll 4
        for (int t = 0; t < taps; t++) {
            const __m128 x = _mm_load_ps(xa + 4 * t);
            const __m128 y = _mm_load_ps(xb + 4 * t);
            a0 = _mm_fmadd_ps(x, _mm_broadcast_ss(ra[0] + t), a0);
            a1 = _mm_fmadd_ps(x, _mm_broadcast_ss(ra[1] + t), a1);
            a2 = _mm_fmadd_ps(x, _mm_broadcast_ss(ra[2] + t), a2);
            a3 = _mm_fmadd_ps(x, _mm_broadcast_ss(ra[3] + t), a3);
            b0 = _mm_fmadd_ps(y, _mm_broadcast_ss(rb[0] + t), b0);
            b1 = _mm_fmadd_ps(y, _mm_broadcast_ss(rb[1] + t), b1);
            b2 = _mm_fmadd_ps(y, _mm_broadcast_ss(rb[2] + t), b2);
            b3 = _mm_fmadd_ps(y, _mm_broadcast_ss(rb[3] + t), b3);
        }
        _mm_storeu_ps(acc, a0);
        _mm_storeu_ps(acc + 4, a1);
        _mm_storeu_ps(acc + 8, a2);
        _mm_storeu_ps(acc + 12, a3);
        _mm_storeu_ps(acc + 16, b0);
        _mm_storeu_ps(acc + 20, b1);
        _mm_storeu_ps(acc + 24, b2);
        _mm_storeu_ps(acc + 28, b3);
    }

    static void interp4(const float* buf, const int32_t* start, const int32_t* phase, float* acc)
    {
        const float* ra[4];
        group_rows(start, phase, ra);
        const float* xa = buf + 4 * start[0];
        __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        const int taps = POLY_TAPS + start[3] - start[0];
        for (int t = 0; t < taps; t++) {
            const __m128 x = _mm_load_ps(xa + 4 * t);
            a0 = _mm_fmadd_ps(x, _mm_broadcast_ss(ra[0] + t), a0);
            a1 = _mm_fmadd_ps(x, _mm_broadcast_ss(ra[1] + t), a1);
            a2 = _mm_fmadd_ps(x, _mm_broadcast_ss(ra[2] + t), a2);
            a3 = _mm_fmadd_ps(x, _mm_broadcast_ss(ra[3] + t), a3);
        }
        _mm_storeu_ps(acc, a0);
        _mm_storeu_ps(acc + 4, a1);
        _mm_storeu_ps(acc + 8, a2);
        _mm_storeu_ps(acc + 12, a3);
    }

    static void interp1(const float* buf, int32_t start, int32_t phase, float* acc)
    {
        const float* x = buf + 4 * start;
        const float* row = g_poly + phase * POLY_TAPS;
        __m128 a = _mm_setzero_ps();
        for (int t = 0; t < POLY_TAPS; t++)
            a = _mm_fmadd_ps(_mm_load_ps(x + 4 * t), _mm_broadcast_ss(row + t), a);
        _mm_storeu_ps(acc, a);
    }
};

void output_avx2_eq(eq_runtime* eq, float* lr, unsigned frames)
{
    eq_process_frames_path(EQ_PATH_VECTOR, eq, lr, frames);
}

}  // namespace

void output_frames_vector(output_state* st, const tap_ring* ring, eq_runtime* eq, double* pos,
                          double ratio, unsigned count, uint8_t* out, unsigned bytes_per_sample)
{
    output_frames_run<output_avx2, output_avx2_eq>(st, ring, eq, pos, ratio, count, out,
                                                   bytes_per_sample);
}

void output_interp_vector(const output_state* st, const tap_ring* ring, double* pos, double ratio,
                          unsigned count, float* acc)
{
    output_interp_run<output_avx2>(st, ring, pos, ratio, count, acc);
}

#elif defined(SD_VECTOR_AVX2)
#error "output_avx2.cpp needs x86-64 with -mavx2 -mfma"
#endif
