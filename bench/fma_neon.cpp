// The throughput of vfmaq_f32: twelve independent chains, enough to keep the
// vector units busy through the latency of each.
#include "bench/bench.h"

#include <arm_neon.h>

const char* const BENCH_FMA_NAME = "vfmaq_f32";

float bench_fma_run(long count)
{
    const float32x4_t m = vdupq_n_f32(0.999999f);
    const float32x4_t c = vdupq_n_f32(1e-7f);
    float32x4_t a[12];
    for (int i = 0; i < 12; i++) a[i] = vdupq_n_f32(1.0f + (float)i);
    for (long n = 0; n < count; n += 12) {
        for (int i = 0; i < 12; i++) a[i] = vfmaq_f32(c, a[i], m);
    }
    float32x4_t s = a[0];
    for (int i = 1; i < 12; i++) s = vaddq_f32(s, a[i]);
    return vgetq_lane_f32(s, 0);
}
