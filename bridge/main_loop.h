// The daemon's main loop: mode choice (media or call), connection to the USB
// DAC with the format fallback and retries, mixer preparation, the block loop,
// and reconnection after a disconnect, a call change or a better card.
// Main (audio) thread only.
#pragma once
#include <cstdint>

struct asrc_state;
struct bridge_options;
struct dac_config;
struct dac_pcm;
struct output_state;
struct tap_ring;

constexpr int MAIN_RETRY_SECONDS = 2;         // pause between open attempts
constexpr unsigned MAIN_WAIT_MSG_EVERY = 15;  // waiting messages on attempts 0, 15, 30 ...
constexpr int MAIN_CARD_SWITCH_BLOCKS = 150;  // blocks after an open before g_want_card counts

// Opens the DAC: the card (fixed, or discovered before every attempt and
// stored in opt->card), formats S16_LE, S24_3LE, S32_LE in turn, a 2-second
// wait between attempts. Returns 0 with *pcm ready and *format set, or -1
// when a stop was requested while waiting.
int dac_connect(bridge_options* opt, dac_config* config, dac_pcm** pcm, int* format);

// Runs until a stop; closes the PCM, prints the stop line, returns exit code 0.
int main_loop_run(bridge_options* opt, tap_ring* ring, output_state* out, asrc_state* asrc,
                  uint8_t* out_buf);
