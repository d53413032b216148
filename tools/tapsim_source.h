// Test signals for tapsim, one per ring slot. A source produces one 16-bit
// sample per frame; it counts its own frames from 0 at the start of a run.
// Single-threaded: tapsim's one thread parses and runs the sources.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

enum tapsim_source_kind {
    TAPSIM_SRC_SILENCE = 0,
    TAPSIM_SRC_CONST,   // const:VALUE
    TAPSIM_SRC_SINE,    // sine:FREQ:AMPLITUDE
    TAPSIM_SRC_NOISE,   // noise:AMPLITUDE
    TAPSIM_SRC_FILE,    // file:PATH (raw s16le mono, or the first channel of a 16-bit WAV)
    TAPSIM_SRC_MUSIC,   // music:AMPLITUDE
    TAPSIM_SRC_BEEP,    // beep:FREQ:AMPLITUDE:ON_MS:OFF_MS
};

struct tapsim_source {
    int kind = TAPSIM_SRC_SILENCE;  // one of tapsim_source_kind
    double freq = 0;                // Hz (sine, beep)
    double amp = 0;                 // peak in sample units, 0..32767 (sine, noise, music, beep)
    int32_t value = 0;              // sample value (const)
    double on_ms = 0, off_ms = 0;   // beep cadence
    uint64_t n = 0;                 // frames produced so far
    uint32_t rng = 0;               // noise generator state, never 0
    std::vector<int16_t> clip;      // file samples, played in a loop
};

// Parses a source description such as "sine:1000:8000" into `src` (a file
// source reads its file here). Returns 0, or -1 with a one-line reason in
// err[err_cap]. `seed` makes noise of different slots differ.
int tapsim_source_parse(tapsim_source* src, const char* text, uint32_t seed, char* err,
                        size_t err_cap);

// The next sample of `src` at `rate` frames per second.
int16_t tapsim_source_next(tapsim_source* src, uint32_t rate);
