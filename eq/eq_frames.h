// The frame loop of the equaliser runtime, shared by its instruction-set
// files (eq_runtime_scalar.cpp, eq_runtime_avx2.cpp, eq_runtime_neon.cpp),
// which differ only in the two kernels it calls. Private to the equaliser
// module and its tests; audio thread only.
#pragma once
#include "eq/eq_runtime.h"

// Frames per call of a fade kernel: its weights are computed beforehand.
constexpr unsigned EQ_FRAMES_CHUNK = 64;

// The equal-power weights of the fade frame with n frames left (n = 2880
// first): cos and sin of (n / -2880 + 1) x pi/2 in single precision. The one
// place they are computed, for eq_process and the frame loops alike.
void eq_fade_weights(int n, float* c, float* s);

// The loops of each instruction set (eq_runtime_<set>.cpp).
void eq_frames_scalar(eq_runtime* rt, float* lr, unsigned frames);
void eq_frames_vector(eq_runtime* rt, float* lr, unsigned frames);
extern const char* const EQ_VECTOR_NAME;

// K, the kernels of one instruction set:
//   K::run(slot, lr, frames): `frames` interleaved pairs in place through a
//     slot with count > 0, left and right alike, its state carried along;
//   K::run_fade(old, in, c, s, lr, frames): both slots on the same pairs,
//     each with its own state, and out = old x c[i] + new x s[i] per frame.
// Each keeps the order of the scalar code within a frame: x = sample x gain,
// then per section y = b0 x + z1, z1 = z2 + (b1 x - a1 y), z2 = b2 x - a2 y,
// every product and sum rounded on its own.
template <class K>
void eq_frames_run(eq_runtime* rt, float* lr, unsigned frames)
{
    while (frames > 0) {
        const int n = rt->fade;
        eq_slot* a = &rt->active;
        if (n == 0) {
            if (a->recipe.count == 0) {
                const float g = a->recipe.gain;
                if (g == 1.0f) return;  // unity: untouched, bit for bit
                for (unsigned i = 0; i < 2 * frames; i++) lr[i] = lr[i] * g;
                return;
            }
            K::run(a, lr, frames);
            return;
        }
        unsigned m = frames < EQ_FRAMES_CHUNK ? frames : EQ_FRAMES_CHUNK;
        if (n > 0 && (unsigned)n < m) m = (unsigned)n;
        float c[EQ_FRAMES_CHUNK], s[EQ_FRAMES_CHUNK];
        for (unsigned i = 0; i < m; i++) eq_fade_weights(n - (int)i, &c[i], &s[i]);
        K::run_fade(a, &rt->incoming, c, s, lr, m);
        rt->fade = n - (int)m;
        if (n > 0 && rt->fade == 0) rt->active = rt->incoming;  // the new filter runs on alone
        lr += 2 * m;
        frames -= m;
    }
}
