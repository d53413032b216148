// The equaliser's frame loop in portable code: the kernels of eq_frames.h
// written out one channel at a time, with each section's state held in
// locals for the run. The reference for the vector files beside it.
#include "eq/eq_frames.h"

namespace {

// One channel through every section; the state lives in z1, z2.
inline float eq_scalar_channel(const eq_recipe* r, float* z1, float* z2, float x)
{
    x = x * r->gain;
    const int count = r->count;
    for (int i = 0; i < count; i++) {
        const float y = r->b0[i] * x + z1[i];
        z1[i] = z2[i] + (r->b1[i] * x - r->a1[i] * y);
        z2[i] = r->b2[i] * x - r->a2[i] * y;
        x = y;
    }
    return x;
}

struct eq_scalar {
    static void run(eq_slot* sl, float* lr, unsigned frames)
    {
        const eq_recipe* r = &sl->recipe;
        for (unsigned f = 0; f < frames; f++) {
            lr[2 * f] = eq_scalar_channel(r, sl->z1_l, sl->z2_l, lr[2 * f]);
            lr[2 * f + 1] = eq_scalar_channel(r, sl->z1_r, sl->z2_r, lr[2 * f + 1]);
        }
    }

    static void run_fade(eq_slot* old, eq_slot* in, const float* c, const float* s, float* lr,
                         unsigned frames)
    {
        for (unsigned f = 0; f < frames; f++) {
            const float l = lr[2 * f], r = lr[2 * f + 1];
            const float old_l = eq_scalar_channel(&old->recipe, old->z1_l, old->z2_l, l);
            const float old_r = eq_scalar_channel(&old->recipe, old->z1_r, old->z2_r, r);
            const float new_l = eq_scalar_channel(&in->recipe, in->z1_l, in->z2_l, l);
            const float new_r = eq_scalar_channel(&in->recipe, in->z1_r, in->z2_r, r);
            lr[2 * f] = old_l * c[f] + new_l * s[f];
            lr[2 * f + 1] = old_r * c[f] + new_r * s[f];
        }
    }
};

}  // namespace

void eq_frames_scalar(eq_runtime* rt, float* lr, unsigned frames)
{
    eq_frames_run<eq_scalar>(rt, lr, frames);
}
