#include "dac/dac.h"

#include <cstring>

// The default must be usable before dac_select runs (tests, tools), so it is
// the same choice dac_select makes for an unset SONODUCT_DAC. constexpr keeps
// g_dac constant-initialised: valid even in other files' static initialisers.
static constexpr const dac_ops* dac_default()
{
#if defined(SONODUCT_HAVE_TINYALSA)
    return &dac_tinyalsa_ops;
#elif defined(SONODUCT_HAVE_ALSA)
    return &dac_alsa_ops;
#else
    return &dac_sim_ops;
#endif
}

const dac_ops* g_dac = dac_default();

const dac_ops* dac_backend(const char* name)
{
    if (!name) return nullptr;
#if defined(SONODUCT_HAVE_TINYALSA)
    if (strcmp(name, "tinyalsa") == 0) return &dac_tinyalsa_ops;
#endif
#if defined(SONODUCT_HAVE_ALSA)
    if (strcmp(name, "alsa") == 0) return &dac_alsa_ops;
#endif
    if (strcmp(name, "sim") == 0) return &dac_sim_ops;
    return nullptr;
}

int dac_select(const char* name)
{
    const dac_ops* ops = (name && name[0]) ? dac_backend(name) : dac_default();
    if (!ops) return -1;
    g_dac = ops;
    return 0;
}

const char* dac_format_name(int format)
{
    switch (format) {
    case DAC_FORMAT_S16_LE: return "S16_LE";
    case DAC_FORMAT_S24_3LE: return "S24_3LE";
    case DAC_FORMAT_S32_LE: return "S32_LE";
    default: return "?";
    }
}

unsigned dac_format_bytes(int format)
{
    switch (format) {
    case DAC_FORMAT_S16_LE: return 2;
    case DAC_FORMAT_S24_3LE: return 3;
    case DAC_FORMAT_S32_LE: return 4;
    default: return 0;
    }
}
