// The equaliser's frame loop for x86-64 with AVX2 and FMA (built with
// -mavx2 -mfma): the kernels of eq_frames.h with left and right in two lanes
// of one 128-bit vector, and during a fade the old and the new filter's
// left and right in four. Each lane does exactly the scalar steps, products
// and sums rounded on their own (no fused step: the scalar code has none).
#if defined(__x86_64__) && defined(__AVX2__) && defined(__FMA__)
#include "eq/eq_frames.h"

#include <immintrin.h>

const char* const EQ_VECTOR_NAME = "avx2+fma";

namespace {

// [left, right, 0, 0] from an interleaved pair, and back.
inline __m128 eq_avx2_load_pair(const float* lr)
{
    return _mm_castpd_ps(_mm_load_sd((const double*)lr));
}
inline void eq_avx2_store_pair(float* lr, __m128 v)
{
    _mm_store_sd((double*)lr, _mm_castps_pd(v));
}

// One section's step on every lane: y = b0 x + z1, z1 = z2 + (b1 x - a1 y),
// z2 = b2 x - a2 y.
struct eq_avx2_section {
    __m128 b0, b1, b2, a1, a2;
};
inline __m128 eq_avx2_step(const eq_avx2_section* c, __m128* z1, __m128* z2, __m128 x)
{
    const __m128 y = _mm_add_ps(_mm_mul_ps(c->b0, x), *z1);
    *z1 = _mm_add_ps(*z2, _mm_sub_ps(_mm_mul_ps(c->b1, x), _mm_mul_ps(c->a1, y)));
    *z2 = _mm_sub_ps(_mm_mul_ps(c->b2, x), _mm_mul_ps(c->a2, y));
    return y;
}

// Sections [from, to) of a recipe, the same coefficients in every lane.
inline void eq_avx2_coefs2(const eq_recipe* r, int from, int to, eq_avx2_section* c)
{
    for (int i = from; i < to; i++) {
        c[i].b0 = _mm_set1_ps(r->b0[i]);
        c[i].b1 = _mm_set1_ps(r->b1[i]);
        c[i].b2 = _mm_set1_ps(r->b2[i]);
        c[i].a1 = _mm_set1_ps(r->a1[i]);
        c[i].a2 = _mm_set1_ps(r->a2[i]);
    }
}

struct eq_avx2 {
    static void run(eq_slot* sl, float* lr, unsigned frames)
    {
        const eq_recipe* r = &sl->recipe;
        const int count = r->count;
        eq_avx2_section c[EQ_MAX_SECTIONS];
        __m128 z1[EQ_MAX_SECTIONS], z2[EQ_MAX_SECTIONS];
        eq_avx2_coefs2(r, 0, count, c);
        for (int i = 0; i < count; i++) {
            z1[i] = _mm_setr_ps(sl->z1_l[i], sl->z1_r[i], 0.0f, 0.0f);
            z2[i] = _mm_setr_ps(sl->z2_l[i], sl->z2_r[i], 0.0f, 0.0f);
        }
        const __m128 gain = _mm_set1_ps(r->gain);
        for (unsigned f = 0; f < frames; f++) {
            __m128 x = _mm_mul_ps(eq_avx2_load_pair(lr + 2 * f), gain);
            for (int i = 0; i < count; i++) x = eq_avx2_step(&c[i], &z1[i], &z2[i], x);
            eq_avx2_store_pair(lr + 2 * f, x);
        }
        for (int i = 0; i < count; i++) {
            sl->z1_l[i] = _mm_cvtss_f32(z1[i]);
            sl->z1_r[i] = _mm_cvtss_f32(_mm_shuffle_ps(z1[i], z1[i], 1));
            sl->z2_l[i] = _mm_cvtss_f32(z2[i]);
            sl->z2_r[i] = _mm_cvtss_f32(_mm_shuffle_ps(z2[i], z2[i], 1));
        }
    }

    // Lanes old left, old right, new left, new right through the sections
    // both recipes have; the longer recipe's remaining sections then run on
    // its own two lanes.
    static void run_fade(eq_slot* old, eq_slot* in, const float* cw, const float* sw, float* lr,
                         unsigned frames)
    {
        const eq_recipe* ro = &old->recipe;
        const eq_recipe* rn = &in->recipe;
        const int common = ro->count < rn->count ? ro->count : rn->count;
        const bool old_longer = ro->count > rn->count;
        eq_slot* tail_slot = old_longer ? old : in;
        const eq_recipe* rt = &tail_slot->recipe;
        const int tail_end = rt->count;

        eq_avx2_section c[EQ_MAX_SECTIONS];
        __m128 z1[EQ_MAX_SECTIONS], z2[EQ_MAX_SECTIONS];
        for (int i = 0; i < common; i++) {
            c[i].b0 = _mm_setr_ps(ro->b0[i], ro->b0[i], rn->b0[i], rn->b0[i]);
            c[i].b1 = _mm_setr_ps(ro->b1[i], ro->b1[i], rn->b1[i], rn->b1[i]);
            c[i].b2 = _mm_setr_ps(ro->b2[i], ro->b2[i], rn->b2[i], rn->b2[i]);
            c[i].a1 = _mm_setr_ps(ro->a1[i], ro->a1[i], rn->a1[i], rn->a1[i]);
            c[i].a2 = _mm_setr_ps(ro->a2[i], ro->a2[i], rn->a2[i], rn->a2[i]);
            z1[i] = _mm_setr_ps(old->z1_l[i], old->z1_r[i], in->z1_l[i], in->z1_r[i]);
            z2[i] = _mm_setr_ps(old->z2_l[i], old->z2_r[i], in->z2_l[i], in->z2_r[i]);
        }
        eq_avx2_coefs2(rt, common, tail_end, c);
        for (int i = common; i < tail_end; i++) {
            z1[i] = _mm_setr_ps(tail_slot->z1_l[i], tail_slot->z1_r[i], 0.0f, 0.0f);
            z2[i] = _mm_setr_ps(tail_slot->z2_l[i], tail_slot->z2_r[i], 0.0f, 0.0f);
        }

        const __m128 gain = _mm_setr_ps(ro->gain, ro->gain, rn->gain, rn->gain);
        for (unsigned f = 0; f < frames; f++) {
            const __m128 pair = eq_avx2_load_pair(lr + 2 * f);
            __m128 x = _mm_mul_ps(_mm_movelh_ps(pair, pair), gain);
            for (int i = 0; i < common; i++) x = eq_avx2_step(&c[i], &z1[i], &z2[i], x);
            __m128 o = x;                    // old left, old right in lanes 0, 1
            __m128 n = _mm_movehl_ps(x, x);  // new left, new right in lanes 0, 1
            __m128 t = old_longer ? o : n;
            for (int i = common; i < tail_end; i++) t = eq_avx2_step(&c[i], &z1[i], &z2[i], t);
            if (old_longer) o = t;
            else n = t;
            const __m128 out = _mm_add_ps(_mm_mul_ps(o, _mm_set1_ps(cw[f])),
                                          _mm_mul_ps(n, _mm_set1_ps(sw[f])));
            eq_avx2_store_pair(lr + 2 * f, out);
        }

        for (int i = 0; i < common; i++) {
            alignas(16) float v1[4], v2[4];
            _mm_store_ps(v1, z1[i]);
            _mm_store_ps(v2, z2[i]);
            old->z1_l[i] = v1[0];
            old->z1_r[i] = v1[1];
            in->z1_l[i] = v1[2];
            in->z1_r[i] = v1[3];
            old->z2_l[i] = v2[0];
            old->z2_r[i] = v2[1];
            in->z2_l[i] = v2[2];
            in->z2_r[i] = v2[3];
        }
        for (int i = common; i < tail_end; i++) {
            alignas(16) float v1[4], v2[4];
            _mm_store_ps(v1, z1[i]);
            _mm_store_ps(v2, z2[i]);
            tail_slot->z1_l[i] = v1[0];
            tail_slot->z1_r[i] = v1[1];
            tail_slot->z2_l[i] = v2[0];
            tail_slot->z2_r[i] = v2[1];
        }
    }
};

}  // namespace

void eq_frames_vector(eq_runtime* rt, float* lr, unsigned frames)
{
    eq_frames_run<eq_avx2>(rt, lr, frames);
}

#elif defined(SD_VECTOR_AVX2)
#error "eq_runtime_avx2.cpp needs x86-64 with -mavx2 -mfma"
#endif
