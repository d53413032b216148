// The equaliser's frame loop for aarch64 with NEON: the kernels of
// eq_frames.h with left and right in two lanes of one 128-bit vector, and
// during a fade the old and the new filter's left and right in four. Each
// lane does exactly the scalar steps, products and sums rounded on their own
// (no fused step: the scalar code has none, and -ffp-contract=off keeps the
// compiler from fusing the multiplies and adds below).
#if defined(__aarch64__) && defined(__ARM_NEON)
#include "eq/eq_frames.h"

#include <arm_neon.h>

const char* const EQ_VECTOR_NAME = "neon";

namespace {

// [left, right, 0, 0] from an interleaved pair, and back.
inline float32x4_t eq_neon_load_pair(const float* lr)
{
    return vcombine_f32(vld1_f32(lr), vdup_n_f32(0.0f));
}
inline void eq_neon_store_pair(float* lr, float32x4_t v)
{
    vst1_f32(lr, vget_low_f32(v));
}

struct eq_neon_section {
    float32x4_t b0, b1, b2, a1, a2;
};
// y = b0 x + z1, z1 = z2 + (b1 x - a1 y), z2 = b2 x - a2 y on every lane.
inline float32x4_t eq_neon_step(const eq_neon_section* c, float32x4_t* z1, float32x4_t* z2,
                                float32x4_t x)
{
    const float32x4_t y = vaddq_f32(vmulq_f32(c->b0, x), *z1);
    *z1 = vaddq_f32(*z2, vsubq_f32(vmulq_f32(c->b1, x), vmulq_f32(c->a1, y)));
    *z2 = vsubq_f32(vmulq_f32(c->b2, x), vmulq_f32(c->a2, y));
    return y;
}

inline void eq_neon_coefs2(const eq_recipe* r, int from, int to, eq_neon_section* c)
{
    for (int i = from; i < to; i++) {
        c[i].b0 = vdupq_n_f32(r->b0[i]);
        c[i].b1 = vdupq_n_f32(r->b1[i]);
        c[i].b2 = vdupq_n_f32(r->b2[i]);
        c[i].a1 = vdupq_n_f32(r->a1[i]);
        c[i].a2 = vdupq_n_f32(r->a2[i]);
    }
}

inline float32x4_t eq_neon_lanes(float a, float b, float c, float d)
{
    const float v[4] = {a, b, c, d};
    return vld1q_f32(v);
}

struct eq_neon {
    static void run(eq_slot* sl, float* lr, unsigned frames)
    {
        const eq_recipe* r = &sl->recipe;
        const int count = r->count;
        eq_neon_section c[EQ_MAX_SECTIONS];
        float32x4_t z1[EQ_MAX_SECTIONS], z2[EQ_MAX_SECTIONS];
        eq_neon_coefs2(r, 0, count, c);
        for (int i = 0; i < count; i++) {
            z1[i] = eq_neon_lanes(sl->z1_l[i], sl->z1_r[i], 0.0f, 0.0f);
            z2[i] = eq_neon_lanes(sl->z2_l[i], sl->z2_r[i], 0.0f, 0.0f);
        }
        const float32x4_t gain = vdupq_n_f32(r->gain);
        for (unsigned f = 0; f < frames; f++) {
            float32x4_t x = vmulq_f32(eq_neon_load_pair(lr + 2 * f), gain);
            for (int i = 0; i < count; i++) x = eq_neon_step(&c[i], &z1[i], &z2[i], x);
            eq_neon_store_pair(lr + 2 * f, x);
        }
        for (int i = 0; i < count; i++) {
            sl->z1_l[i] = vgetq_lane_f32(z1[i], 0);
            sl->z1_r[i] = vgetq_lane_f32(z1[i], 1);
            sl->z2_l[i] = vgetq_lane_f32(z2[i], 0);
            sl->z2_r[i] = vgetq_lane_f32(z2[i], 1);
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

        eq_neon_section c[EQ_MAX_SECTIONS];
        float32x4_t z1[EQ_MAX_SECTIONS], z2[EQ_MAX_SECTIONS];
        for (int i = 0; i < common; i++) {
            c[i].b0 = eq_neon_lanes(ro->b0[i], ro->b0[i], rn->b0[i], rn->b0[i]);
            c[i].b1 = eq_neon_lanes(ro->b1[i], ro->b1[i], rn->b1[i], rn->b1[i]);
            c[i].b2 = eq_neon_lanes(ro->b2[i], ro->b2[i], rn->b2[i], rn->b2[i]);
            c[i].a1 = eq_neon_lanes(ro->a1[i], ro->a1[i], rn->a1[i], rn->a1[i]);
            c[i].a2 = eq_neon_lanes(ro->a2[i], ro->a2[i], rn->a2[i], rn->a2[i]);
            z1[i] = eq_neon_lanes(old->z1_l[i], old->z1_r[i], in->z1_l[i], in->z1_r[i]);
            z2[i] = eq_neon_lanes(old->z2_l[i], old->z2_r[i], in->z2_l[i], in->z2_r[i]);
        }
        eq_neon_coefs2(rt, common, tail_end, c);
        for (int i = common; i < tail_end; i++) {
            z1[i] = eq_neon_lanes(tail_slot->z1_l[i], tail_slot->z1_r[i], 0.0f, 0.0f);
            z2[i] = eq_neon_lanes(tail_slot->z2_l[i], tail_slot->z2_r[i], 0.0f, 0.0f);
        }

        const float32x4_t gain = eq_neon_lanes(ro->gain, ro->gain, rn->gain, rn->gain);
        for (unsigned f = 0; f < frames; f++) {
            const float32x2_t pair = vld1_f32(lr + 2 * f);
            float32x4_t x = vmulq_f32(vcombine_f32(pair, pair), gain);
            for (int i = 0; i < common; i++) x = eq_neon_step(&c[i], &z1[i], &z2[i], x);
            float32x4_t o = x;  // old left, old right in lanes 0, 1
            float32x4_t n = vcombine_f32(vget_high_f32(x), vget_high_f32(x));
            float32x4_t t = old_longer ? o : n;
            for (int i = common; i < tail_end; i++) t = eq_neon_step(&c[i], &z1[i], &z2[i], t);
            if (old_longer) o = t;
            else n = t;
            const float32x2_t out = vadd_f32(vmul_n_f32(vget_low_f32(o), cw[f]),
                                             vmul_n_f32(vget_low_f32(n), sw[f]));
            vst1_f32(lr + 2 * f, out);
        }

        for (int i = 0; i < common; i++) {
            float v1[4], v2[4];
            vst1q_f32(v1, z1[i]);
            vst1q_f32(v2, z2[i]);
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
            float v1[4], v2[4];
            vst1q_f32(v1, z1[i]);
            vst1q_f32(v2, z2[i]);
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
    eq_frames_run<eq_neon>(rt, lr, frames);
}

#elif defined(SD_VECTOR_NEON)
#error "eq_runtime_neon.cpp needs aarch64 with NEON"
#endif
