// The per-frame steps of the output stage after the interpolation, shared by
// the reference (output.cpp) and the block loops (output_frames.h). Private
// to the output stage. Everything here has internal linkage, so that a file
// compiled for another instruction set keeps its own copies.
#pragma once
#include "bridge/output.h"

#include <climits>
#include <cmath>
#include <cstdint>

namespace {

// One glide step toward the target, snapping once within OUTPUT_RAMP_SNAP.
inline float output_ramp(float g, float target)
{
    g = fmaf(OUTPUT_RAMP_COEF, target - g, g);
    if (fabsf(target - g) < OUTPUT_RAMP_SNAP) g = target;
    return g;
}

// |v| truncated toward zero. An extreme master gain can push a product
// beyond int (or to NaN through inf x 0), where a plain conversion is
// undefined: such values saturate at INT_MAX, and NaN reads as 0.
inline int output_meter(float v)
{
    float a = fabsf(v);
    if (a >= 2147483648.0f) return INT_MAX;
    if (!(a >= 0.0f)) return 0;
    return (int)a;
}

inline uint32_t output_step_xorshift(uint32_t x)
{
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// Triangular dither of one LSB peak: two generator steps, the state keeps
// the second. u1 - u2 is exact (both are multiples of 2^-24 in [0, 1)).
inline float output_dither(uint32_t* state)
{
    uint32_t r1 = output_step_xorshift(*state);
    uint32_t r2 = output_step_xorshift(r1);
    *state = r2;
    float u1 = (float)(r1 >> 8) * OUTPUT_DITHER_SCALE;
    float u2 = (float)(r2 >> 8) * OUTPUT_DITHER_SCALE;
    return u1 - u2;
}

// Whether a rounded sample lies outside the 16-bit range; NaN (only from
// a non-finite master gain) counts as outside.
inline bool output_outside(float r)
{
    return !(r >= (float)OUTPUT_SAMPLE_MIN && r <= (float)OUTPUT_SAMPLE_MAX);
}

// Clamps a rounded sample into 16 bits; NaN becomes silence.
inline int output_clamp(float r)
{
    if (r > (float)OUTPUT_SAMPLE_MAX) return OUTPUT_SAMPLE_MAX;
    if (r < (float)OUTPUT_SAMPLE_MIN) return OUTPUT_SAMPLE_MIN;
    if (r != r) return 0;
    return (int)r;
}

}  // namespace
