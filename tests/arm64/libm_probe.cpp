// libm_probe: prints the exact bits that the platform's maths library returns
// for the functions of the signal path and the filter design, over fixed
// argument sets. Two builds whose output files are equal byte for byte get the
// same results from their maths libraries; the cross check runs it on x86-64
// and on 64-bit ARM (under qemu-user) and compares the files with cmp.
//
// Output: one line per call, "name argument-bits result-bits" in hex. The
// arguments come from ranges the daemon uses (sinc and window arguments,
// cookbook angles, dB conversions, the soft clip's tanhf, the crossfade's
// sinf/cosf) and from a fixed pseudo-random spread over each range.
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

// Points per function: the two ends, an even grid and pseudo-random points.
constexpr int PROBE_GRID = 4096;
constexpr int PROBE_RANDOM = 4096;

static uint64_t probe_bits(double x)
{
    uint64_t u;
    memcpy(&u, &x, sizeof u);
    return u;
}

static uint32_t probe_bits(float x)
{
    uint32_t u;
    memcpy(&u, &x, sizeof u);
    return u;
}

// A fixed 64-bit LCG (Knuth's MMIX constants); the top 53 bits give a double
// in [0, 1). The same sequence on every platform.
static uint64_t g_probe_rng = 0x2545F4914F6CDD1DULL;
static double probe_unit()
{
    g_probe_rng = g_probe_rng * 6364136223846793005ULL + 1442695040888963407ULL;
    return (double)(g_probe_rng >> 11) * (1.0 / 9007199254740992.0);
}

// Arguments pass through volatile so that the compiler cannot fold a call.
static void probe_d(const char* name, double (*f)(double), double lo, double hi)
{
    for (int i = 0; i < PROBE_GRID + PROBE_RANDOM; i++) {
        double t = i < PROBE_GRID ? (double)i / (PROBE_GRID - 1) : probe_unit();
        volatile double x = lo + (hi - lo) * t;
        double y = f(x);
        printf("%s %016" PRIx64 " %016" PRIx64 "\n", name, probe_bits((double)x), probe_bits(y));
    }
}

static void probe_f(const char* name, float (*f)(float), float lo, float hi)
{
    for (int i = 0; i < PROBE_GRID + PROBE_RANDOM; i++) {
        double t = i < PROBE_GRID ? (double)i / (PROBE_GRID - 1) : probe_unit();
        volatile float x = (float)(lo + (hi - lo) * t);
        float y = f(x);
        printf("%s %08" PRIx32 " %08" PRIx32 "\n", name, probe_bits((float)x), probe_bits(y));
    }
}

// Each wrapper calls the library function named, not a builtin: the argument
// is not a constant, and -fno-builtin is not needed for that.
static double p_sin(double x) { return sin(x); }
static double p_cos(double x) { return cos(x); }
static double p_exp(double x) { return exp(x); }
static double p_log10(double x) { return log10(x); }
static double p_sqrt(double x) { return sqrt(x); }
static double p_pow10(double x) { return pow(10.0, x); }
static double p_pow_base(double x) { return pow(x, 0.4375); }
static float p_tanhf(float x) { return tanhf(x); }
static float p_sinf(float x) { return sinf(x); }
static float p_cosf(float x) { return cosf(x); }
static float p_powf10(float x) { return powf(10.0f, x); }

int main()
{
    const double pi = 3.14159265358979323846;
    probe_d("sin", p_sin, -17.0 * pi, 17.0 * pi);     // sinc arguments of the table
    probe_d("sin_w0", p_sin, 0.0, pi);                 // cookbook angles
    probe_d("cos", p_cos, 0.0, pi);
    probe_d("cos_wide", p_cos, -17.0 * pi, 17.0 * pi);
    probe_d("exp", p_exp, -12.0, 12.0);
    probe_d("log10", p_log10, 1e-9, 1e3);
    probe_d("sqrt", p_sqrt, 0.0, 1e4);
    probe_d("pow10", p_pow10, -4.0, 4.0);              // dB conversions
    probe_d("pow", p_pow_base, 1e-6, 1e6);
    probe_f("tanhf", p_tanhf, -20.0f, 20.0f);          // soft clip
    probe_f("sinf", p_sinf, 0.0f, 1.5707964f);         // crossfade weights
    probe_f("cosf", p_cosf, 0.0f, 1.5707964f);
    probe_f("sinf_wide", p_sinf, -100.0f, 100.0f);
    probe_f("powf10", p_powf10, -10.0f, 1.0f);         // volume command gains
    return fflush(stdout) == 0 ? 0 : 1;
}
