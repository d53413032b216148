// The equaliser runtime: filters the stereo signal on the audio thread and
// takes new coefficient sets from the control thread with a 2880-frame
// equal-power crossfade, without ever making the audio thread wait.
#pragma once
#include <pthread.h>
#include <type_traits>

constexpr int EQ_MAX_SECTIONS = 48;
constexpr int EQ_FADE_FRAMES = 2880;  // 60 ms at 48 kHz

// One coefficient set: overall gain and up to 48 biquads, each already
// divided by its a0. Zero-filled heap allocation (calloc/free); owned by its
// builder until published, then by the runtime.
struct eq_recipe {
    float gain;                  // linear gain applied before the first section
    int count;                   // sections in use, 0..EQ_MAX_SECTIONS
    float b0[EQ_MAX_SECTIONS];
    float b1[EQ_MAX_SECTIONS];
    float b2[EQ_MAX_SECTIONS];
    float a1[EQ_MAX_SECTIONS];
    float a2[EQ_MAX_SECTIONS];
};
static_assert(std::is_trivial<eq_recipe>::value, "a recipe is a plain value");

// One running filter: coefficients by value plus per-channel state.
struct eq_slot {
    eq_recipe recipe;
    float z1_l[EQ_MAX_SECTIONS];
    float z1_r[EQ_MAX_SECTIONS];
    float z2_l[EQ_MAX_SECTIONS];
    float z2_r[EQ_MAX_SECTIONS];
};
static_assert(std::is_trivial<eq_slot>::value, "a slot is a plain value");

struct eq_runtime {
    eq_slot active;          // audio thread: the running filter (fading out during a fade)
    eq_slot incoming;        // audio thread: the filter fading in
    int fade;                // audio thread: frames left in the crossfade, 0 = none
    pthread_mutex_t lock;    // guards `pending` and nothing else
    eq_recipe* pending;      // latest published recipe not yet taken; owned
};

// New runtime (zero-filled heap allocation) with the unity recipe active,
// nothing incoming, no fade, nothing pending. Should the heap fail, a
// single static reserve is handed out instead, so the caller never gets
// null for its one runtime; null only comes back when that reserve is
// already in use. Main thread, start-up.
eq_runtime* eq_create();

// Hands `recipe` to the runtime (ownership passes); releases a recipe that
// is still pending. Locks the mutex (may wait). Control thread.
void eq_publish(eq_runtime* rt, eq_recipe* recipe);

// Once per block, before its frames: try-locks the mutex and, when a recipe
// is pending, starts a crossfade to it and releases it. Never waits; the
// release of the taken recipe is the audio thread's only heap operation.
// Audio thread.
void eq_block_update(eq_runtime* rt);

// Filters one frame in place: the active filter alone (a unity recipe
// leaves the samples untouched), or during a fade both filters mixed with
// equal-power weights. Audio thread; no lock, no allocation.
void eq_process(eq_runtime* rt, float* left, float* right);

// Ways through a run of frames. The reference is eq_process frame by frame;
// the two frame loops give the same bits and leave the same runtime state.
// The vector loop is the build's instruction set (eq_runtime_avx2.cpp on
// x86-64, eq_runtime_neon.cpp on aarch64), or the scalar loop again in a
// build without one.
enum eq_path {
    EQ_PATH_REFERENCE = 0,  // eq_process on each frame in turn
    EQ_PATH_SCALAR = 1,     // the frame loop, portable code
    EQ_PATH_VECTOR = 2,     // the frame loop, the build's vector code
};

// Filters `frames` frames in place, interleaved (lr[2i] left, lr[2i + 1]
// right), through the vector loop: the same bits and the same state as
// eq_process on each frame in turn, a fade starting, running or ending
// included. Audio thread; no lock, no allocation.
void eq_process_frames(eq_runtime* rt, float* lr, unsigned frames);

// The same through the given eq_path (tests and benchmarks compare them).
void eq_process_frames_path(int path, eq_runtime* rt, float* lr, unsigned frames);

// The instruction set behind EQ_PATH_VECTOR in this build: "avx2+fma",
// "neon", or "scalar" when the build has none. Any thread.
const char* eq_vector_name();

// Releases the runtime and a pending recipe; null does nothing. Called when
// neither thread uses the runtime any more.
void eq_destroy(eq_runtime* rt);
