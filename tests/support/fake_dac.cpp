/*
 * Replaces the global g_dac operation table with one whose functions record into a caller-owned
 * fake_dac, so code that goes through g_dac reaches this fake instead of a device.
 * fake_dac_install saves the previous table only when no fake is active, so a second install
 * before uninstall still keeps the original for fake_dac_uninstall to restore. Every pcm operation
 * dereferences g_fake, so they may only run between install and uninstall. The mixer operations
 * report no mixer and no controls.
 */
#include "tests/support/fake_dac.h"

namespace {

// The fake every fk_ function updates; null when none is installed.
fake_dac* g_fake = nullptr;
// The table that was in g_dac before the first install.
const dac_ops* g_saved = nullptr;
// Only its address is used, as the handle; its value is never read.
int g_handle_storage;

dac_pcm* fk_open(unsigned, unsigned, unsigned, const dac_config*)
{
    g_fake->opens++;
    // Open still returns the handle when open_fails is set; the failure shows only through
    // fk_ready returning 0 and through this error text.
    if (g_fake->open_fails) g_fake->error = "cannot open device (0) for card (0): No such file or directory";
    return fake_dac_handle();
}
int fk_ready(dac_pcm*) { return g_fake->open_fails ? 0 : 1; }
int fk_write(dac_pcm*, const void* data, unsigned bytes)
{
    g_fake->write_calls++;
    // With record false the call is counted in write_calls, but writes, script and written are
    // untouched and the write reports success.
    if (!g_fake->record) return 0;
    g_fake->writes.push_back(bytes);
    std::string outcome;
    // Script entries are used in call order, and calls past its end succeed: with script {"", "x"}
    // the first write appends its bytes, the second returns -1 with error "x", and the third
    // succeeds.
    if (g_fake->next_write < g_fake->script.size()) outcome = g_fake->script[g_fake->next_write];
    g_fake->next_write++;
    if (!outcome.empty()) {
        g_fake->error = outcome;
        return -1;
    }
    const uint8_t* p = (const uint8_t*)data;
    g_fake->written.insert(g_fake->written.end(), p, p + bytes);
    return 0;
}
// The pointer stays valid only until error is assigned again.
const char* fk_error(dac_pcm*) { return g_fake->error.c_str(); }
int fk_stop(dac_pcm*) { g_fake->stops++; return 0; }
int fk_prepare(dac_pcm*) { g_fake->prepares++; return 0; }
int fk_close(dac_pcm*) { g_fake->closes++; return 0; }
dac_mixer* fk_mixer_open(unsigned) { return nullptr; }
unsigned fk_num_ctls(dac_mixer*) { return 0; }
dac_mixer_ctl* fk_get_ctl(dac_mixer*, unsigned) { return nullptr; }
const char* fk_ctl_name(dac_mixer_ctl*) { return nullptr; }
int fk_ctl_type(dac_mixer_ctl*) { return DAC_CTL_TYPE_UNKNOWN; }
unsigned fk_ctl_num(dac_mixer_ctl*) { return 0; }
int fk_ctl_get(dac_mixer_ctl*, unsigned) { return 0; }
int fk_ctl_pct(dac_mixer_ctl*, unsigned, int) { return 0; }
int fk_ctl_set(dac_mixer_ctl*, unsigned, int) { return 0; }
void fk_mixer_close(dac_mixer*) {}

const dac_ops FAKE_OPS = {
    "fake",     fk_open,     fk_ready,    fk_write,   fk_error,   fk_stop,     fk_prepare,
    fk_close,   fk_mixer_open, fk_num_ctls, fk_get_ctl, fk_ctl_name, fk_ctl_type, fk_ctl_num,
    fk_ctl_get, fk_ctl_pct,  fk_ctl_set,  fk_mixer_close,
};

}  // namespace

void fake_dac_install(fake_dac* fake)
{
    if (!g_fake) g_saved = g_dac;
    g_fake = fake;
    g_dac = &FAKE_OPS;
}

void fake_dac_uninstall()
{
    g_dac = g_saved;
    g_fake = nullptr;
}

// Every call returns the same address, so handles compare equal.
dac_pcm* fake_dac_handle() { return reinterpret_cast<dac_pcm*>(&g_handle_storage); }
