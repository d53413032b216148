// The interpolation table: a Kaiser-windowed sinc kernel (beta 10, half-width
// 16 frames) sampled at 1024 fractional phases, 32 taps each. Built once at
// start-up on the main thread, read-only afterwards (audio thread).
#pragma once

constexpr int POLY_PHASES = 1024;
constexpr int POLY_TAPS = 32;
constexpr int POLY_BESSEL_MAX_TERMS = 49;  // series terms beyond the leading 1, at most

// Row j, tap k is g_poly[j * POLY_TAPS + k]: the kernel at (k - 15) - j/1024
// frames, each row normalised to sum 1. Tap k of row j multiplies ring frame
// n - 15 + k for a read position n + j/1024.
extern float g_poly[POLY_PHASES * POLY_TAPS];

// I0(sqrt(y)): the modified Bessel function of the first kind, order zero,
// of the argument whose square is y, by its power series in double
// precision. Any thread (pure).
double bessel_i0(double y);

// The same series; *terms receives how many terms beyond the leading 1 were
// added before it stopped (1 .. POLY_BESSEL_MAX_TERMS). Any thread (pure).
double bessel_i0_series(double y, int* terms);

// Fills g_poly. Cannot fail. Main thread, start-up, before the audio starts.
void poly_build();
