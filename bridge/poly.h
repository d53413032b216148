// The interpolation table: a Kaiser-windowed sinc kernel (beta 10, half-width
// 16 frames) sampled at 1024 fractional phases, 32 taps each. Built once at
// start-up on the main thread, read-only afterwards (audio thread).
#pragma once

constexpr int POLY_PHASES = 1024;
constexpr int POLY_TAPS = 32;
constexpr int POLY_BESSEL_MAX_TERMS = 49;  // series terms beyond the leading 1, at most
constexpr int POLY_PAD = 4;                 // zero taps before and after each padded row
constexpr int POLY_PADDED_TAPS = POLY_PAD + POLY_TAPS + POLY_PAD;  // 40: a padded row

// Row j, tap k is g_poly[j * POLY_TAPS + k]: the kernel at (k - 15) - j/1024
// frames, each row normalised to sum 1. Tap k of row j multiplies ring frame
// n - 15 + k for a read position n + j/1024.
extern float g_poly[POLY_PHASES * POLY_TAPS];

// g_poly again with POLY_PAD zero taps on each side of every row: tap k of
// row j is g_poly_padded[j * POLY_PADDED_TAPS + POLY_PAD + k]. The block
// loop of the output stage runs several output frames, whose windows start
// up to POLY_PAD frames apart, over one common run of ring frames; a frame
// outside its own window meets a zero tap there, and a fused multiply-add
// of a finite sample with a zero tap leaves its sum exactly as it was.
// Built by poly_build with g_poly; read-only afterwards (audio thread).
extern float g_poly_padded[POLY_PHASES * POLY_PADDED_TAPS];

// I0(sqrt(y)): the modified Bessel function of the first kind, order zero,
// of the argument whose square is y, by its power series in double
// precision. Any thread (pure).
double bessel_i0(double y);

// The same series; *terms receives how many terms beyond the leading 1 were
// added before it stopped (1 .. POLY_BESSEL_MAX_TERMS). Any thread (pure).
double bessel_i0_series(double y, int* terms);

// Fills g_poly and g_poly_padded. Cannot fail. Main thread, start-up, before the audio starts.
void poly_build();
