// The output stage: one output frame from a fractional ring position.
// Interpolation of four channels, gliding gains, mix, meters, equaliser,
// soft clip, TPDF dither, rounding, clip count, packing. Audio thread only;
// the per-frame path allocates nothing and takes no lock.
#pragma once
#include <cstdint>

struct bridge_options;
struct eq_runtime;
struct tap_ring;

constexpr uint32_t OUTPUT_DITHER_SEED_L = 0x9E3779B9u;  // high half of 0x9E3779B985EBCA6B
constexpr uint32_t OUTPUT_DITHER_SEED_R = 0x85EBCA6Bu;  // low half
constexpr float OUTPUT_CLIP_KNEE = 31657.0f;            // soft clip leaves identity here
constexpr float OUTPUT_CLIP_SPAN = 1110.0f;             // knee + span = 32767

// Created once after the ring is mapped; lives across reconnects.
struct output_state {
    // configuration, fixed at start-up
    int lch, rch;            // media ring channels (checked against the ring at start-up)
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

// Sets up the stage: channels (a source whose channel is outside
// 0..channels-1 of the ring is off), master gain, ramps from one atomic read
// of g_gain, dither seeds, clip count 0. Main thread, start-up.
void output_init(output_state* st, const bridge_options* opt, const tap_ring* ring);

// Block start: targets from g_gain (atomic loads) x master, peaks cleared.
void output_block_start(output_state* st);

// Computes the frame at read position p (p >= 0, frames) into `slot`
// (2 x bytes_per_sample bytes, left first), running it through `eq`.
void output_frame(output_state* st, const tap_ring* ring, eq_runtime* eq, double p,
                  uint8_t* slot, unsigned bytes_per_sample);

// Soft limiter above OUTPUT_CLIP_KNEE; identity below.
float soft_clip(float x);

// One xorshift32 step.
inline uint32_t output_xorshift(uint32_t x)
{
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// Packs a clamped 16-bit pair as S16_LE (2), S24_3LE (3) or S32_LE (4).
void output_pack(int left, int right, uint8_t* slot, unsigned bytes_per_sample);
