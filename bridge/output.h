// The output stage: one output frame from a fractional ring position.
// Interpolation of four channels, gliding gains, mix, meters, equaliser,
// soft clip, TPDF dither, rounding, clip count, packing. Audio thread only;
// the per-frame path allocates nothing and takes no lock.
//
// Samples inside the stage are single-precision floats at 16-bit full scale
// (a ring sample s is the float s, +-32767 is full scale).
#pragma once
#include <cstdint>

struct bridge_options;
struct eq_runtime;
struct tap_ring;

constexpr uint32_t OUTPUT_DITHER_SEED_L = 0x9E3779B9u;  // high half of 0x9E3779B985EBCA6B
constexpr uint32_t OUTPUT_DITHER_SEED_R = 0x85EBCA6Bu;  // low half
constexpr float OUTPUT_CLIP_KNEE = 31657.0f;            // soft clip leaves identity here
constexpr float OUTPUT_CLIP_SPAN = 1110.0f;             // knee + span = 32767
constexpr float OUTPUT_RAMP_COEF = 8e-4f;               // gain glide per frame (1250-frame time constant)
constexpr float OUTPUT_RAMP_SNAP = 1e-4f;               // closer than this: the gain jumps to its target
constexpr float OUTPUT_DITHER_SCALE = 0x1p-24f;         // 24 generator bits -> [0, 1)
constexpr int OUTPUT_SAMPLE_MAX = 32767;
constexpr int OUTPUT_SAMPLE_MIN = -32768;

// Created once after the ring is mapped; lives across reconnects.
struct output_state {
    // configuration, fixed at start-up
    int lch, rch;            // media ring channels, within 0..channels-1 of the ring
    int phone_ch, nav_ch;    // ring channels, or -1 when the source is off
    float master;            // master gain in single precision
    // long-lived state
    float ramp_media;        // current gains (master included)
    float ramp_phone;
    float ramp_nav;
    uint32_t dither_l;       // xorshift32 states
    uint32_t dither_r;
    uint32_t clip_count;     // frames with a rounded sample outside 16 bits, since start-up
    // per block
    float target_media;      // g_gain[i] x master, read at block start
    float target_phone;
    float target_nav;
    int pk_media;            // block peaks, 16-bit sample units
    int pk_phone;
    int pk_nav;
    float media_raw_peak;    // block maximum of |unscaled media left|
};

// Sets up the stage: channels (a phone or nav channel outside 0..channels-1
// of the ring switches that source off and is stored as -1), master gain,
// ramps and targets from one atomic read of g_gain, dither seeds, clip count
// and peaks 0. Returns 0, or -1 when Lch or Rch lies outside 0..channels-1
// (reading it would leave the frame, at the last slot the mapping); the
// state is filled either way. Main thread, start-up.
int output_init(output_state* st, const bridge_options* opt, const tap_ring* ring);

// Block start: targets from g_gain (atomic loads) x master, peaks cleared.
// Audio thread, once per processed block, before eq_block_update.
void output_block_start(output_state* st);

// Computes the frame at read position p (p >= 0, frames) into `slot`
// (2 x bytes_per_sample bytes, left first), running it through `eq`.
// Audio thread, once per output frame.
void output_frame(output_state* st, const tap_ring* ring, eq_runtime* eq, double p,
                  uint8_t* slot, unsigned bytes_per_sample);

// Ways through a block of frames. The reference is output_frame frame by
// frame; the two block loops give the same bytes and leave the same state,
// the equaliser's included. They read the ring slot of a window once and
// walk its frames in contiguous runs, convert each ring sample to float once
// per chunk of frames, and hold the four sources in the four lanes of one
// vector, several output frames at a time; every lane is its own ascending
// chain of fused multiply-adds over the 32 taps, as in output_frame.
enum output_path {
    OUTPUT_PATH_REFERENCE = 0,  // output_frame on each frame in turn
    OUTPUT_PATH_SCALAR = 1,     // the block loop, portable code (output_scalar.cpp)
    OUTPUT_PATH_VECTOR = 2,     // the block loop, the build's vector code (output_avx2.cpp,
                                // output_neon.cpp; the scalar loop again in a build without)
};

// Which path output_frames takes: OUTPUT_PATH_VECTOR unless a test or a
// benchmark picks another before the audio starts. Read by the audio thread
// once per block.
extern int g_output_path;

// `count` frames from the read position *pos on: frame i into out + i x 2 x
// bytes_per_sample, *pos advanced by `ratio` after each frame (repeated
// double addition). The same bytes, the same state of st and eq and the same
// *pos as output_frame and *pos += ratio in turn. Positions are >= 0. Audio
// thread, once per processed block, after output_block_start and
// eq_block_update; allocates nothing, locks nothing.
void output_frames(output_state* st, const tap_ring* ring, eq_runtime* eq, double* pos,
                   double ratio, unsigned count, uint8_t* out, unsigned bytes_per_sample);

// The same through the given output_path (tests and benchmarks compare them).
void output_frames_path(int path, output_state* st, const tap_ring* ring, eq_runtime* eq,
                        double* pos, double ratio, unsigned count, uint8_t* out,
                        unsigned bytes_per_sample);

// The interpolation alone (step 1 of output_frame) for `count` frames from
// *pos on, advancing as above: media left, media right, phone and nav of
// frame i into acc[4i .. 4i + 3], 0 for a source that is off. Reads the
// channels and nothing else of st. Any thread that owns st and reads the
// ring (tests, benchmarks).
void output_interpolate(int path, const output_state* st, const tap_ring* ring, double* pos,
                        double ratio, unsigned count, float* acc);

// The instruction set behind OUTPUT_PATH_VECTOR in this build: "avx2+fma",
// "neon", or "scalar" when the build has none. Any thread.
const char* output_vector_name();

// Soft limiter above OUTPUT_CLIP_KNEE; identity below. Never above 32767 in
// magnitude. Any thread (pure).
float soft_clip(float x);

// One xorshift32 step. Any thread (pure).
inline uint32_t output_xorshift(uint32_t x)
{
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// Packs a clamped 16-bit pair as S16_LE (2), S24_3LE (3) or S32_LE (4);
// any other width writes nothing. Any thread.
void output_pack(int left, int right, uint8_t* slot, unsigned bytes_per_sample);
