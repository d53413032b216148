// sonoduct: carries the tap ring's media, phone and navigation audio to a USB
// DAC at 48 kHz, following the DAC's clock with an adaptive resampler.
#include "bridge/asrc.h"
#include "bridge/log.h"
#include "bridge/main_loop.h"
#include "bridge/output.h"
#include "bridge/poly.h"
#include "bridge/settings.h"
#include "bridge/tap_ring.h"
#include "control/control.h"
#include "dac/dac.h"
#include "eq/eq_runtime.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sched.h>

// The block buffer: allocated once at start-up, kept for the life of the
// process (main thread).
static uint8_t* s_out_buf;

// Stores the stop request and returns. errno is kept as the interrupted code
// left it (the store cannot change it, but some tools check every handler).
static void on_sig(int)
{
    int saved = errno;
    g_stop = 1;
    errno = saved;
}

// A source's ring channel, or -1 when it lies outside the ring's frame.
static int usable_channel(int ch, uint32_t channels)
{
    return (ch >= 0 && (int64_t)ch < (int64_t)channels) ? ch : -1;
}

// Media channels address samples unconditionally; one outside the frame
// would read past it (and past the data area at the last slot).
static bool media_channels_ok(const bridge_options* opt, uint32_t channels)
{
    const struct { char letter; int ch; } media[2] = {{'l', opt->Lch}, {'r', opt->Rch}};
    for (const auto& m : media) {
        if (usable_channel(m.ch, channels) < 0) {
            log_line("option -%c %d: media channel outside the ring's %u channels\n", m.letter,
                     m.ch, channels);
            return false;
        }
    }
    return true;
}

static void start_control_thread()
{
    pthread_t t;
    if (pthread_create(&t, nullptr, bridge_poll, nullptr) != 0) {
        log_line("warn: poll thread failed; no volume/eq\n");
        return;
    }
    pthread_detach(t);
    log_line("poll thread: volume=%s (%dms) + eq.json watch=%s\n", g_volcmd ? g_volcmd : "none",
             g_poll_ms, g_eqjson_path);
}

static void raise_priority()
{
    // SONODUCT_NO_RT keeps the default policy: a virtual-clock run never
    // blocks, and at FIFO 99 it would starve the machine it is tested on.
    const char* no_rt = getenv("SONODUCT_NO_RT");
    struct sched_param sp;
    memset(&sp, 0, sizeof sp);
    sp.sched_priority = 99;
    if ((no_rt && no_rt[0] && strcmp(no_rt, "0") != 0) || sched_setscheduler(0, SCHED_FIFO, &sp) != 0)
        log_line("warn: no RT prio\n");
}

static void install_signals()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_sig;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the open loop's wait ends early
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

int main(int argc, char** argv)
{
    bridge_options opt;
    settings_defaults(&opt);
    int rc = settings_parse(argc, argv, &opt);
    if (rc >= 0) return rc;

    const char* backend = getenv("SONODUCT_DAC");
    if (dac_select(backend) != 0) {
        log_line("DAC backend %s is not built in\n", backend);
        return 2;
    }

    // The stop handlers go in before anything that takes time: a SIGTERM
    // while the table is built or the control thread starts then ends the
    // daemon at its first stop check, as it would later, rather than
    // killing it with the signal's default action.
    install_signals();
    poly_build();
    g_eq = eq_create();
    if (!g_eq) {
        log_line("out of memory\n");
        return 1;
    }
    start_control_thread();
    raise_priority();

    tap_ring ring;
    if (tap_ring_open(&ring) != TAP_RING_OK) return 1;
    if (!media_channels_ok(&opt, ring.channels)) return 2;

    uint32_t rate = tap_ring_rate(&ring);
    log_line("sonoduct(ASRC): ch=%u rate=%u; media=ch%d,%d phone=ch%d nav=ch%d gain=%.2f "
             "target=%dms(%lldfr) taps=%d phases=%d\n",
             ring.channels, rate, opt.Lch, opt.Rch, usable_channel(opt.phone_ch, ring.channels),
             usable_channel(opt.nav_ch, ring.channels), opt.gain, opt.target_ms,
             (long long)(rate / 1000) * opt.target_ms, POLY_TAPS, POLY_PHASES);
    log_line("USB out buffer: media period=%d count=%d (~%dms)%s; asrc kp=%.1e dev=%.0fppm\n",
             g_out_period, g_out_count, (int)((long long)g_out_period * g_out_count / 48),
             g_call_target_ms > 0 ? " + dynamic call-mode" : "", g_asrc_kp, g_ratio_dev * 1000000);
    if (g_call_target_ms > 0)
        log_line("call-mode: ring=%dms period=%d count=%d (~%dms ALSA)\n", g_call_target_ms,
                 g_call_period, g_call_count, (int)((long long)g_call_period * g_call_count / 48));

    // Two channels of the widest sample for the longer of the two periods.
    size_t widest = (size_t)(g_out_period > g_call_period ? g_out_period : g_call_period);
    s_out_buf = (uint8_t*)malloc(widest * 8);
    if (!s_out_buf) {
        log_line("out of memory for a %zu-frame block\n", widest);
        return 1;
    }

    output_state out;
    output_init(&out, &opt, &ring);
    asrc_state asrc;
    asrc_start(&asrc);
    if (g_stop) {
        log_line("sonoduct: stopped\n");
        return 0;
    }
    return main_loop_run(&opt, &ring, &out, &asrc, s_out_buf);
}
