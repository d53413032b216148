#include "bridge/poly.h"

#include <cmath>

float g_poly[POLY_PHASES * POLY_TAPS];
alignas(64) float g_poly_padded[POLY_PHASES * POLY_PADDED_TAPS];

// Written out rather than taken from a header constant so that the value the
// kernel uses is exactly this double on every platform.
static const double POLY_PI = 3.141592653589793;
static const double POLY_BETA = 10.0;
static const double POLY_HALF_WIDTH_INV = 0.0625;  // 1/16 frames

double bessel_i0_series(double y, int* terms)
{
    double sum = 1.0;
    double term = 1.0;
    int k = 1;
    for (; k <= POLY_BESSEL_MAX_TERMS; k++) {
        // 4k^2 is exact as an integer; the quotient is formed before the
        // product, which fixes the rounding of every term.
        term = term * (y / (double)(4 * k * k));
        sum = sum + term;
        if (term < sum * 1e-14) break;
    }
    if (terms) *terms = k > POLY_BESSEL_MAX_TERMS ? POLY_BESSEL_MAX_TERMS : k;
    return sum;
}

double bessel_i0(double y)
{
    return bessel_i0_series(y, nullptr);
}

void poly_build()
{
    const double i0_beta = bessel_i0(POLY_BETA * POLY_BETA);
    for (int j = 0; j < POLY_PHASES; j++) {
        float* row = g_poly + j * POLY_TAPS;
        double sum = 0.0;  // of the unrounded taps, in ascending order
        for (int k = 0; k < POLY_TAPS; k++) {
            double x = (double)(k - 15) - (double)j / 1024.0;
            double sinc = 1.0;
            if (std::fabs(x) >= 1e-9) {
                double a = x * POLY_PI;
                sinc = std::sin(a) / a;
            }
            double u = x * POLY_HALF_WIDTH_INV;
            double window = 0.0;
            if (std::fabs(u) < 1.0) {
                // 1 - u^2 with a single rounding.
                double z = POLY_BETA * std::sqrt(std::fma(-u, u, 1.0));
                window = bessel_i0(z * z) / i0_beta;
            }
            double h = sinc * window;
            row[k] = (float)h;
            sum = sum + h;
        }
        // The row is normalised in single precision by the rounded sum, so
        // the stored taps are quotients of two floats.
        float sum_f = (float)sum;
        for (int k = 0; k < POLY_TAPS; k++) row[k] = row[k] / sum_f;
        float* padded = g_poly_padded + j * POLY_PADDED_TAPS;
        for (int k = 0; k < POLY_PADDED_TAPS; k++) {
            int t = k - POLY_PAD;
            padded[k] = (t >= 0 && t < POLY_TAPS) ? row[t] : 0.0f;
        }
    }
}
