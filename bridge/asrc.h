// The adaptive resampler: per DAC period, decides between silence and audio,
// runs the fill controller, iterates the output stage over the period,
// publishes the reader position and the meters, writes the block to the DAC
// and prints the statistics line. Main (audio) thread only.
#pragma once
#include <cstdint>

struct dac_pcm;
struct eq_runtime;
struct output_state;
struct tap_ring;

enum asrc_result {
    ASRC_OK = 0,          // the loop may go on
    ASRC_DISCONNECT = 1,  // the DAC has gone away: close and reconnect
};

constexpr double ASRC_AVG_COEF = 0.005;  // one-pole fill average, per block
constexpr int ASRC_DAC_RATE = 48000;     // output frames per second, for the statistics

struct asrc_state {
    double read_pos;          // absolute frame number (with fraction) of the next output frame
    bool first_block;         // the next block is the first since the DAC was opened
    bool need_prime;          // the fill must reach the target before audio is produced
    double avg_fill;          // smoothed fill, frames
    int64_t target_frames;    // (rate / 1000) x target ms
    unsigned period;          // output frames per block
    unsigned bytes_per_sample;// 2, 3 or 4
    const char* mode_name;    // "MEDIA" or "CALL"
    double under_thresh;      // period + 36, frames
    double over_thresh;       // ring_frames - (period + 32), frames
    double ratio;             // read-position advance per output frame, this block
    double eff_fill;          // fill the controller used this block
    // live for the whole process
    uint32_t under_count;     // underruns since start-up
    uint64_t frames_out;      // output frames of processed blocks since start-up
    int last_mark;            // second count of the last statistics line; -1 at start
};

// Start-up: counters to zero, no statistics line yet.
void asrc_start(asrc_state* st);

// After every DAC open: target from the ring's current rate, thresholds,
// mode name, unprimed with the first block pending.
void asrc_reset(asrc_state* st, const tap_ring* ring, unsigned period, unsigned bytes_per_sample,
                bool call, int target_ms);

// One block of `st->period` frames into out_buf and to the DAC. Returns
// ASRC_DISCONNECT when a write failed with a disconnect error (nothing else
// of the block is done), else ASRC_OK.
int asrc_block(asrc_state* st, tap_ring* ring, output_state* out, eq_runtime* eq, dac_pcm* pcm,
               uint8_t* out_buf);

// The disconnect test on a DAC error text: "disconnected", "No such device"
// or "ENODEV" anywhere in it.
bool asrc_is_disconnect(const char* error_text);
