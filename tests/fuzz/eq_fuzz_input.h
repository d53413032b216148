// One input of the eq.json fuzzer, run the way the control thread runs a
// changed document: eq_parse, then eq_build for a volume index. Shared by
// the libFuzzer target and the test that replays the kept inputs.
//
// Input layout: the bytes up to the first NUL are the document text (the
// control loop hands eq_parse a NUL-terminated file, so nothing after a NUL
// is ever seen); up to four bytes after that NUL are the volume index,
// little-endian. Without a NUL the volume index is 14, the daemon's start
// value. eq_build takes any int, so the whole range is tried, not only the
// 0..40 the volume command can set.
#pragma once
#include "eq/eq_design.h"
#include "eq/eq_doc.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

static inline bool eq_fuzz_in(double v, double lo, double hi)
{
    return v >= lo && v <= hi;  // false for NaN
}

static inline bool eq_fuzz_zero(const void* p, size_t n)
{
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i]) return false;
    return true;
}

// What every accepted record must hold, whatever the document said.
static inline int eq_fuzz_check_config(const eq_config* c)
{
    if (c->schema != 1 || c->valid != 1) return -10;
    if (c->bypass != 0 && c->bypass != 1) return -11;
    if (!eq_fuzz_in(c->preamp_db, -24.0, 12.0)) return -12;
    if (c->band_count < 0 || c->band_count > EQ_MAX_BANDS) return -13;
    for (int i = 0; i < EQ_MAX_BANDS; i++) {
        const eq_band* b = &c->bands[i];
        if (i >= c->band_count) {
            if (!eq_fuzz_zero(b, sizeof *b)) return -14;
            continue;
        }
        if (b->enabled != 0 && b->enabled != 1) return -15;
        if (b->type < EQ_PEAKING || b->type > EQ_ALLPASS) return -16;
        if (!eq_fuzz_in(b->freq_hz, 20.0, 20000.0)) return -17;
        if (!eq_fuzz_in(b->gain_db, -24.0, 24.0)) return -18;
        if (!eq_fuzz_in(b->q, 0.1, 24.0)) return -19;
    }
    if (c->loudness_enabled != 0 && c->loudness_enabled != 1) return -20;
    if (!eq_fuzz_in(c->max_lf_boost_db, 0.0, 24.0)) return -21;
    if (!eq_fuzz_in(c->lf_corner_hz, 20.0, 1000.0)) return -22;
    if (!eq_fuzz_in(c->max_hf_boost_db, 0.0, 24.0)) return -23;
    if (!eq_fuzz_in(c->hf_corner_hz, 1000.0, 20000.0)) return -24;
    if (!eq_fuzz_in(c->strength, 0.0, 1.0)) return -25;
    size_t name_len = strnlen(c->preset_name, EQ_PRESET_BYTES);
    if (name_len >= EQ_PRESET_BYTES) return -26;
    if (!eq_fuzz_zero(c->preset_name + name_len, EQ_PRESET_BYTES - name_len)) return -27;
    return 0;
}

// What the audio thread will be handed: a bounded cascade of finite numbers.
static inline int eq_fuzz_check_recipe(const eq_config* c, const eq_recipe* r, double lf, double hf)
{
    if (r->count < 0 || r->count > EQ_MAX_SECTIONS) return -30;
    if (!std::isfinite(r->gain)) return -31;
    for (int i = 0; i < EQ_MAX_SECTIONS; i++) {
        float k[5] = {r->b0[i], r->b1[i], r->b2[i], r->a1[i], r->a2[i]};
        for (float v : k) {
            if (i < r->count && !std::isfinite(v)) return -32;
            if (i >= r->count && v != 0.0f) return -33;
        }
    }
    if (!std::isfinite(lf) || !std::isfinite(hf)) return -34;
    if (!c->valid || c->bypass) {
        if (r->count != 0 || r->gain != 1.0f || lf != 0.0 || hf != 0.0) return -35;
    }
    return 0;
}

// 0, or the negative code of the first broken invariant.
static inline int eq_fuzz_one(const uint8_t* data, size_t size)
{
    // A copy with a terminator and nothing after it, so that a read past the
    // text's end is caught by AddressSanitizer.
    char* text = static_cast<char*>(malloc(size + 1));
    if (!text) return 0;
    memcpy(text, data, size);
    text[size] = '\0';
    size_t text_len = strlen(text);

    int vol = 14;
    if (text_len < size) {
        uint32_t v = 0;
        size_t n = size - text_len - 1;
        if (n > 4) n = 4;
        for (size_t i = 0; i < n; i++) v |= static_cast<uint32_t>(data[text_len + 1 + i]) << (8 * i);
        vol = static_cast<int>(v);
    }

    eq_config cfg;
    int rc = eq_parse(text, &cfg);
    free(text);
    if (rc != 0 && rc != -1) return -1;
    if ((rc == 0) != (cfg.valid == 1)) return -2;
    if (rc == 0) {
        int bad = eq_fuzz_check_config(&cfg);
        if (bad) return bad;
    } else {
        // Nothing but the schema survives a rejection.
        eq_config zero;
        memset(&zero, 0, sizeof zero);
        zero.schema = cfg.schema;
        if (memcmp(&zero, &cfg, sizeof cfg) != 0) return -3;
    }

    double lf = -1.0, hf = -1.0;
    eq_recipe* r = eq_build(&cfg, vol, &lf, &hf);
    if (!r) return 0;  // out of memory: the control loop retries next cycle
    int bad = eq_fuzz_check_recipe(&cfg, r, lf, hf);
    free(r);
    return bad;
}
