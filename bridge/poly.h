// The interpolation table: a Kaiser-windowed sinc kernel (beta 10, half-width
// 16 frames) sampled at 1024 fractional phases, 32 taps each. Built once at
// start-up on the main thread, read-only afterwards (audio thread).
#pragma once

constexpr int POLY_PHASES = 1024;
constexpr int POLY_TAPS = 32;

// Row j, tap k is g_poly[j * POLY_TAPS + k]: the kernel at (k - 15) - j/1024
// frames, each row normalised to sum 1. Tap k of row j multiplies ring frame
// n - 15 + k for a read position n + j/1024.
extern float g_poly[POLY_PHASES * POLY_TAPS];

// I0(sqrt(y)): the modified Bessel function of the first kind, order zero,
// of the argument whose square is y, by its power series.
double bessel_i0(double y);

// Fills g_poly. Cannot fail.
void poly_build();
