// The throughput of _mm_fmadd_ps (built with -mavx2 -mfma): twelve
// independent chains, enough to keep both units of a core busy through the
// latency of each.
#include "bench/bench.h"

#include <immintrin.h>

const char* const BENCH_FMA_NAME = "_mm_fmadd_ps";

float bench_fma_run(long count)
{
    const __m128 m = _mm_set1_ps(0.999999f);
    const __m128 c = _mm_set1_ps(1e-7f);
    __m128 a[12];
    for (int i = 0; i < 12; i++) a[i] = _mm_set1_ps(1.0f + (float)i);
    for (long n = 0; n < count; n += 12) {
        a[0] = _mm_fmadd_ps(a[0], m, c);
        a[1] = _mm_fmadd_ps(a[1], m, c);
        a[2] = _mm_fmadd_ps(a[2], m, c);
        a[3] = _mm_fmadd_ps(a[3], m, c);
        a[4] = _mm_fmadd_ps(a[4], m, c);
        a[5] = _mm_fmadd_ps(a[5], m, c);
        a[6] = _mm_fmadd_ps(a[6], m, c);
        a[7] = _mm_fmadd_ps(a[7], m, c);
        a[8] = _mm_fmadd_ps(a[8], m, c);
        a[9] = _mm_fmadd_ps(a[9], m, c);
        a[10] = _mm_fmadd_ps(a[10], m, c);
        a[11] = _mm_fmadd_ps(a[11], m, c);
    }
    __m128 s = a[0];
    for (int i = 1; i < 12; i++) s = _mm_add_ps(s, a[i]);
    return _mm_cvtss_f32(s);
}
