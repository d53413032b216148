// Command line, the main thread's own settings, and every value that crosses
// threads. Option parsing finishes before the interpolation table is built,
// before the equaliser runtime exists and before the control thread starts;
// from then on the option values never change.
#pragma once
#include <atomic>
#include <csignal>
#include <cstdint>

struct eq_runtime;

// The main thread's own settings (plain fields, main thread only).
struct bridge_options {
    unsigned card;    // ALSA card; replaced by discovery before each open unless card_fixed
    bool card_fixed;  // -C given: no discovery, no card switching
    unsigned dev;     // ALSA PCM device number
    double gain;      // master gain factor, linear
    int Lch;          // ring channel of media left
    int Rch;          // ring channel of media right
    int phone_ch;     // ring channel of the phone source; outside 0..channels-1 = off
    int nav_ch;       // ring channel of the navigation source; same rule
    int target_ms;    // media-mode ring fill target, ms
};

constexpr const char* SETTINGS_OPTSTRING = "C:D:g:l:r:P:n:V:p:b:E:O:c:k:R:B:J:K:h";
constexpr int SETTINGS_PATH_BYTES = 256;

// Settings read by more than one part. Written by the main thread during
// option parsing only, read plainly afterwards (the control thread is created
// later, which orders the writes before its reads).
extern int g_poll_ms;                         // control loop period, ms; control thread
extern char g_eqjson_path[SETTINGS_PATH_BYTES]; // equaliser document; control thread
extern char g_status_path[SETTINGS_PATH_BYTES]; // status file; control thread
extern int g_out_period;                      // media-mode period, frames
extern int g_out_count;                       // media-mode period count
extern double g_asrc_kp;                      // resampler gain per frame of fill error
extern double g_ratio_dev;                    // resampler ratio limit, fraction
extern int g_call_period;                     // call-mode period, frames
extern int g_call_count;                      // call-mode period count
extern const char* g_volcmd;                  // volume command line, or null
extern int g_call_target_ms;                  // call-mode ring target, ms; 0 = call mode off

// Created once at start-up before the control thread exists; never replaced.
extern eq_runtime* g_eq;

// Cross-thread values: sequentially consistent atomic loads and stores.
// Written by the control thread, read by the main thread:
extern std::atomic<float> g_gain[3];          // media, phone, nav source gains (each on its own)
extern std::atomic<int> g_want_card;          // card the control thread wants; -1 = no wish
extern std::atomic<int> g_call_active;        // 1 while a call is detected
// Written and read by the control thread only:
extern std::atomic<int> g_vol_index;          // system volume index 0..40
// Written by the main thread once per processed block, read by the control thread:
extern std::atomic<int> g_pk_m, g_pk_p, g_pk_n; // block peaks, 16-bit sample units
extern std::atomic<unsigned> g_under_atomic;  // underrun count

static_assert(std::atomic<float>::is_always_lock_free, "gains must be lock-free");
static_assert(std::atomic<int>::is_always_lock_free, "ints must be lock-free");
static_assert(std::atomic<unsigned>::is_always_lock_free, "unsigneds must be lock-free");

// Set to 1 by on_sig (signal context), read fresh at every stop check of
// both threads.
extern volatile sig_atomic_t g_stop;

// Puts the built-in defaults into the options and into every global an
// option sets (the two document paths pass through the path root). Main
// thread, before parsing.
void settings_defaults(bridge_options* opt);

// Parses the command line into opt and the globals, applying the lower
// bounds. Returns -1 when the daemon should go on, otherwise the exit code:
// 0 after -h, 2 for an unknown option or a missing argument (usage printed).
int settings_parse(int argc, char** argv, bridge_options* opt);

// Resets getopt so that settings_parse can run again (tests).
void settings_reset_getopt();
