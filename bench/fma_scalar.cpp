// Without vector code: four fmaf make one 128-bit step, twelve chains.
#include "bench/bench.h"

#include <cmath>

const char* const BENCH_FMA_NAME = "fmaf x 4";

float bench_fma_run(long count)
{
    float a[48];
    for (int i = 0; i < 48; i++) a[i] = 1.0f + (float)i;
    for (long n = 0; n < count; n += 12)
        for (int i = 0; i < 48; i++) a[i] = fmaf(a[i], 0.999999f, 1e-7f);
    float s = 0.0f;
    for (float v : a) s = s + v;
    return s;
}
