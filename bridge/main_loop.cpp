/*
 * Connects to a USB DAC and keeps feeding it blocks until a stop is requested. dac_connect retries
 * until a PCM opens and is ready, choosing the card again before each attempt unless the card is
 * fixed. main_loop_run picks the media or call parameters, builds the PCM configuration, connects,
 * resets the resampler and then calls asrc_block once per block. The inner loop ends on a
 * call-mode change, a better card, a disconnect or a stop. The PCM is then closed and, unless
 * stopping, everything is rebuilt and reopened.
 */
#include "bridge/main_loop.h"

#include "bridge/asrc.h"
#include "bridge/log.h"
#include "bridge/settings.h"
#include "bridge/usb_card.h"
#include "dac/dac.h"

#include <cstring>
#include <unistd.h>

static const int MAIN_FORMATS[3] = {DAC_FORMAT_S16_LE, DAC_FORMAT_S24_3LE, DAC_FORMAT_S32_LE};

int dac_connect(bridge_options* opt, dac_config* config, dac_pcm** pcm, int* format)
{
    for (unsigned attempt = 0;; attempt++) {
        bool quiet = attempt % MAIN_WAIT_MSG_EVERY != 0;
        int card;
        if (opt->card_fixed) {
            card = (int)opt->card;
        } else {
            card = best_usb_card();
            // The discovered card is stored so the open, the log lines and the later card-switch
            // comparison all use it.
            if (card >= 0) opt->card = (unsigned)card;
        }
        if (!opt->card_fixed && card < 0) {
            if (!quiet) log_line("waiting for USB DAC...\n");
        } else {
            for (int fmt : MAIN_FORMATS) {
                config->format = fmt;
                dac_pcm* p = dac_pcm_open(opt->card, opt->dev, DAC_PCM_OUT, config);
                if (p && dac_pcm_is_ready(p)) {
                    *pcm = p;
                    *format = fmt;
                    return 0;
                }
                // A handle that opened but is not ready is closed before the next format, so at
                // most one PCM stays open; a null p means the open failed.
                if (p) dac_pcm_close(p);
            }
            if (!quiet) log_line("waiting for USB DAC (card %u)...\n", opt->card);
        }
        // Interrupted early by SIGINT/SIGTERM (installed without SA_RESTART).
        sleep(MAIN_RETRY_SECONDS);
        // g_stop is checked after the sleep, so a stop during the wait returns -1 without another
        // attempt.
        if (g_stop) return -1;
    }
}

static const char* mode_name(bool call) { return call ? "CALL" : "MEDIA"; }

int main_loop_run(bridge_options* opt, tap_ring* ring, output_state* out, asrc_state* asrc,
                  uint8_t* out_buf)
{
    // Call mode exists only with a positive call target; otherwise every pass uses the media
    // period, count and target.
    const bool call_on = g_call_target_ms > 0;
    for (;;) {
        // Mode choice. g_call_active is never read while call mode is off.
        const bool call = call_on && g_call_active.load() != 0;
        const int period = call ? g_call_period : g_out_period;
        const int count = call ? g_call_count : g_out_count;
        const int target_ms = call ? g_call_target_ms : opt->target_ms;
        dac_config config;
        memset(&config, 0, sizeof config);
        config.channels = 2;
        config.rate = 48000;
        config.period_size = (unsigned)period;
        config.period_count = (unsigned)count;
        config.start_threshold = (unsigned)period;
        config.stop_threshold = (unsigned)period * (unsigned)count;
        if (call_on)
            log_line("==> %s mode: ring=%dms period=%d count=%d\n", mode_name(call), target_ms,
                     period, count);
        if (g_stop) break;

        dac_pcm* pcm = nullptr;
        int format = DAC_FORMAT_S16_LE;
        if (dac_connect(opt, &config, &pcm, &format) != 0) break;
        log_line("USB DAC open card%u/dev%u fmt=%s\n", opt->card, opt->dev, dac_format_name(format));
        mixer_prepare(opt->card);
        const unsigned bps = dac_format_bytes(format);
        // Clears period frames x 2 channels x bps bytes, e.g. 1024 x 2 x 3 = 6144 for S24_3LE.
        memset(out_buf, 0, (size_t)period * 2 * bps);
        if (g_stop) {
            dac_pcm_close(pcm);
            break;
        }
        asrc_reset(asrc, ring, (unsigned)period, bps, call, target_ms);
        int countdown = MAIN_CARD_SWITCH_BLOCKS;

        bool stopped = false;
        for (;;) {
            if (call_on && (g_call_active.load() != 0) != call) {
                log_line("call-mode: %s -> %s, reopening DAC\n", mode_name(call),
                         mode_name(g_call_active.load() != 0));
                break;
            }
            if (!opt->card_fixed) {
                if (countdown > 0) {
                    countdown--;
                } else {
                    int want = g_want_card.load();
                    // -1 means no preferred card; a different card ends the inner loop, and
                    // dac_connect then rediscovers the card.
                    if (want != -1 && (unsigned)want != opt->card) {
                        log_line("USB: better card appeared (card%u -> card%u), switching\n",
                                 opt->card, (unsigned)want);
                        break;
                    }
                }
            }
            if (asrc_block(asrc, ring, out, g_eq, pcm, out_buf) == ASRC_DISCONNECT) {
                log_line("USB DAC disconnected, will reconnect\n");
                break;
            }
            if (g_stop) {
                stopped = true;
                break;
            }
        }
        dac_pcm_close(pcm);
        // Only a stop ends the outer loop; every other exit reopens the DAC with the mode
        // parameters chosen again.
        if (stopped || g_stop) break;
    }
    log_line("sonoduct: stopped\n");
    return 0;
}
