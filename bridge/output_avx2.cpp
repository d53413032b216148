// The output stage's block loop for x86-64 with AVX2 and FMA (built with
// -mavx2 -mfma): the inner loops of output_frames.h with the four sources
// of a frame in the four lanes of one 128-bit vector (or of one half of a
// 256-bit vector, two frames side by side). Each lane runs its own
// ascending chain of fused multiply-adds, which round once like fmaf, so
// every lane gives the bits of the scalar chain.
#if defined(__x86_64__) && defined(__AVX2__) && defined(__FMA__)
#include "bridge/output_frames.h"

#include <immintrin.h>

const char* const OUTPUT_VECTOR_NAME = "avx2+fma";

namespace {

struct output_avx2 {
    // Two frames per step where it can: each 128-bit half of a 256-bit
    // vector converts one frame.
    static void gather(const output_gather* g, uint64_t slot, unsigned count, float* dst)
    {
        const size_t fb = g->frame_bytes;
        const uint8_t* frame = g->data + slot * fb;
        unsigned i = 0;
        if (g->window == 16) {
            const __m128i shuffle = _mm_load_si128((const __m128i*)g->shuffle);
            const __m256i shuffle2 = _mm256_broadcastsi128_si256(shuffle);
            const uint8_t* p = frame + g->offset;
            for (; i + 2 <= count; i += 2, p += 2 * fb) {
                const __m256i v = _mm256_inserti128_si256(
                    _mm256_castsi128_si256(_mm_loadu_si128((const __m128i*)p)),
                    _mm_loadu_si128((const __m128i*)(p + fb)), 1);
                const __m256i s = _mm256_srai_epi32(_mm256_shuffle_epi8(v, shuffle2), 16);
                _mm256_storeu_ps(dst + 4 * i, _mm256_cvtepi32_ps(s));
            }
            for (; i < count; i++, p += fb) {
                const __m128i v = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)p), shuffle);
                _mm_store_ps(dst + 4 * i, _mm_cvtepi32_ps(_mm_srai_epi32(v, 16)));
            }
        } else if (g->window == 8) {
            const __m128i shuffle = _mm_load_si128((const __m128i*)g->shuffle);
            const uint8_t* p = frame + g->offset;
            if (fb == 8 && g->offset == 0) {
                // Two frames in 16 bytes: their four samples each as 16-bit
                // values side by side, then widened.
                alignas(16) uint8_t pick[16];
                for (int c = 0; c < 4; c++) {
                    const uint8_t b = g->shuffle[4 * c + 2];
                    pick[2 * c] = b;
                    pick[2 * c + 1] = (uint8_t)(b + 1);
                    pick[8 + 2 * c] = (uint8_t)(b + 8);
                    pick[8 + 2 * c + 1] = (uint8_t)(b + 9);
                }
                const __m128i pick2 = _mm_load_si128((const __m128i*)pick);
                for (; i + 2 <= count; i += 2, p += 16) {
                    const __m128i v = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)p), pick2);
                    _mm256_storeu_ps(dst + 4 * i, _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(v)));
                }
            }
            for (; i < count; i++, p += fb) {
                const __m128i v = _mm_shuffle_epi8(_mm_loadl_epi64((const __m128i*)p), shuffle);
                _mm_store_ps(dst + 4 * i, _mm_cvtepi32_ps(_mm_srai_epi32(v, 16)));
            }
        } else {
            const int o0 = 2 * g->ch[0], o1 = 2 * g->ch[1], o2 = 2 * g->ch[2], o3 = 2 * g->ch[3];
            for (; i < count; i++, frame += fb) {
                int16_t s[4];
                memcpy(&s[0], frame + o0, 2);
                memcpy(&s[1], frame + o1, 2);
                memcpy(&s[2], frame + o2, 2);
                memcpy(&s[3], frame + o3, 2);
                _mm_store_ps(dst + 4 * i, _mm_cvtepi32_ps(_mm_setr_epi32(s[0], s[1], s[2], s[3])));
            }
        }
    }

    // output_phase_of four frames at a time: the same truncation, the same
    // conversions and the same clamps on each lane.
    static void phases(const double* at, double first, unsigned count, int32_t* phase,
                       int32_t* start)
    {
        const __m256d first4 = _mm256_set1_pd(first);
        const __m256d span_max = _mm256_set1_pd((double)OUTPUT_WINDOW_MAX);
        const __m128 scale = _mm_set1_ps(1024.0f);
        const __m128i top = _mm_set1_epi32(POLY_PHASES - 1);
        const __m128i zero = _mm_setzero_si128();
        unsigned i = 0;
        for (; i + 4 <= count; i += 4) {
            const __m256d p = _mm256_loadu_pd(at + i);
            const __m256d whole = _mm256_round_pd(p, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
            const __m128 f = _mm256_cvtpd_ps(_mm256_sub_pd(p, whole));
            __m128i j = _mm_cvttps_epi32(_mm_mul_ps(f, scale));
            j = _mm_max_epi32(_mm_min_epi32(j, top), zero);
            _mm_storeu_si128((__m128i*)(phase + i), j);
            const __m256d span = _mm256_min_pd(_mm256_sub_pd(whole, first4), span_max);
            _mm_storeu_si128((__m128i*)(start + i), _mm256_cvttpd_epi32(span));
        }
        for (; i < count; i++) output_phase_of(at[i], first, &phase[i], &start[i]);
    }

    // Rows of a group of four: each frame's padded row shifted by its
    // distance from the group's first start.
    static inline void group_rows(const int32_t* start, const int32_t* phase, const float** row)
    {
        for (int k = 0; k < 4; k++)
            row[k] = g_poly_padded + phase[k] * POLY_PADDED_TAPS + POLY_PAD - (start[k] - start[0]);
    }

    // Eight output frames at a time, two per 256-bit vector: frames 2i and
    // 2i + 1 of a group share the samples (the same 128 bits in both
    // halves), each half holds one frame's four channels, each lane its own
    // chain of _mm256_fmadd_ps (rounded once per lane, like fmaf). The two
    // halves' taps come either from four taps of each row and an in-lane
    // permute, or from two broadcasts and a blend; mixing the two keeps
    // both the load ports and the shuffle port below the multiply-adds.
    // Four taps at a time: the group walks OUTPUT_GROUP_TAPS frames.
    static void interp8(const float* buf, const int32_t* start, const int32_t* phase, float* acc)
    {
        static_assert(OUTPUT_GROUP_TAPS % 4 == 0, "taps come four at a time");
        const float* r[8];
        group_rows(start, phase, r);
        group_rows(start + 4, phase + 4, r + 4);
        const float* xa = buf + 4 * start[0];
        const float* xb = buf + 4 * start[4];
        __m256 a01 = _mm256_setzero_ps(), a23 = a01, b45 = a01, b67 = a01;
        for (int t = 0; t < OUTPUT_GROUP_TAPS; t += 4) {
            const __m256 t01 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(r[0] + t)),
                                                    _mm_loadu_ps(r[1] + t), 1);
            const __m256 t45 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(r[4] + t)),
                                                    _mm_loadu_ps(r[5] + t), 1);
#define OUTPUT_AVX2_STEP(u, lane)                                                              \
    {                                                                                          \
        const __m256 x = _mm256_broadcast_ps((const __m128*)(xa + 4 * (t + u)));              \
        const __m256 y = _mm256_broadcast_ps((const __m128*)(xb + 4 * (t + u)));              \
        a01 = _mm256_fmadd_ps(x, _mm256_permute_ps(t01, lane), a01);                           \
        a23 = _mm256_fmadd_ps(x, _mm256_blend_ps(_mm256_broadcast_ss(r[2] + t + u),            \
                                                 _mm256_broadcast_ss(r[3] + t + u), 0xF0),     \
                              a23);                                                            \
        b45 = _mm256_fmadd_ps(y, _mm256_permute_ps(t45, lane), b45);                           \
        b67 = _mm256_fmadd_ps(y, _mm256_blend_ps(_mm256_broadcast_ss(r[6] + t + u),            \
                                                 _mm256_broadcast_ss(r[7] + t + u), 0xF0),     \
                              b67);                                                            \
    }
            OUTPUT_AVX2_STEP(0, 0x00)
            OUTPUT_AVX2_STEP(1, 0x55)
            OUTPUT_AVX2_STEP(2, 0xAA)
            OUTPUT_AVX2_STEP(3, 0xFF)
#undef OUTPUT_AVX2_STEP
        }
        _mm256_storeu_ps(acc, a01);
        _mm256_storeu_ps(acc + 8, a23);
        _mm256_storeu_ps(acc + 16, b45);
        _mm256_storeu_ps(acc + 24, b67);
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
