#include "eq/eq_doc.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "eq/json.h"

// Names in code order; matched byte for byte, so "Peaking" is no match.
static const char* const BAND_TYPE_NAMES[] = {
    "peaking", "lowshelf", "highshelf", "highpass", "lowpass", "notch", "bandpass", "allpass",
};

// The member `name` of `obj` when its kind is `type`; null when absent or of
// another kind (only the first member of a name is ever looked at).
static const mj_node* member_typed(const mj_node* obj, const char* name, int type)
{
    const mj_node* m = mj_member(obj, name);
    return (m && m->type == type) ? m : nullptr;
}

// A numeric member, or null. A not-a-number value (strtod reads "NaN")
// counts as absent: it would pass every clamp unchanged and reach the
// filter design.
static const mj_node* member_number(const mj_node* obj, const char* name)
{
    const mj_node* m = member_typed(obj, name, MJ_NUMBER);
    return (m && !std::isnan(m->number)) ? m : nullptr;
}

static double clamp(double v, double lo, double hi)
{
    if (v < lo) return lo;
    if (v > hi) return hi;
    return v;
}

static double number_or(const mj_node* obj, const char* name, double def, double lo, double hi)
{
    const mj_node* m = member_number(obj, name);
    return m ? clamp(m->number, lo, hi) : def;
}

// Truncation toward zero; beyond int's range it saturates (a plain cast
// would be undefined there). v is never NaN.
static int trunc_int(double v)
{
    if (v >= 2147483648.0) return INT_MAX;
    if (v <= -2147483649.0) return INT_MIN;
    return (int)v;
}

static int int_or(const mj_node* obj, const char* name, int def)
{
    const mj_node* m = member_number(obj, name);
    return m ? trunc_int(m->number) : def;
}

static int bool_or(const mj_node* obj, const char* name, int def)
{
    const mj_node* m = member_typed(obj, name, MJ_BOOL);
    return m ? m->boolean : def;
}

static int band_type(const mj_node* band)
{
    const mj_node* m = member_typed(band, "type", MJ_STRING);
    if (!m) return EQ_PEAKING;
    for (int i = 0; i < (int)(sizeof BAND_TYPE_NAMES / sizeof BAND_TYPE_NAMES[0]); i++) {
        if (strcmp(m->string, BAND_TYPE_NAMES[i]) == 0) return i;
    }
    return EQ_PEAKING;
}

static void read_band(const mj_node* obj, eq_band* b)
{
    b->enabled = bool_or(obj, "enabled", 1);
    b->type = band_type(obj);
    b->freq_hz = number_or(obj, "freq_hz", 1000.0, 20.0, 20000.0);
    b->gain_db = number_or(obj, "gain_db", 0.0, -24.0, 24.0);
    b->q = number_or(obj, "q", 1.0, 0.1, 24.0);
    b->slope_db_oct = int_or(obj, "slope_db_oct", 12);
}

static void read_eq(const mj_node* eq, eq_config* cfg)
{
    cfg->preamp_db = number_or(eq, "preamp_db", 0.0, -24.0, 12.0);
    const mj_node* bands = member_typed(eq, "bands", MJ_ARRAY);
    if (!bands) return;
    for (const mj_node* e = bands->child; e; e = e->next) {
        if (cfg->band_count >= EQ_MAX_BANDS) break;
        if (e->type != MJ_OBJECT) continue;
        read_band(e, &cfg->bands[cfg->band_count++]);
    }
}

// `loud` may be null (no "loudness" object): every field then takes its
// default, since each lookup below finds nothing.
static void read_loudness(const mj_node* loud, eq_config* cfg)
{
    cfg->loudness_enabled = bool_or(loud, "enabled", 0);
    cfg->ref_volume_index = int_or(loud, "ref_volume_index", 14);
    cfg->max_lf_boost_db = number_or(loud, "max_lf_boost_db", 9.0, 0.0, 24.0);
    cfg->lf_corner_hz = number_or(loud, "lf_corner_hz", 120.0, 20.0, 1000.0);
    cfg->max_hf_boost_db = number_or(loud, "max_hf_boost_db", 3.0, 0.0, 24.0);
    cfg->hf_corner_hz = number_or(loud, "hf_corner_hz", 8000.0, 1000.0, 20000.0);
    cfg->strength = number_or(loud, "strength", 0.75, 0.0, 1.0);
}

// Only the outer form and "schema" can reject the document; everything
// below it is read member by member with a default and a clamp.
static int read_document(const mj_node* root, eq_config* cfg)
{
    if (root->type != MJ_OBJECT) return -1;
    const mj_node* schema = member_number(root, "schema");
    if (!schema) return -1;
    cfg->schema = trunc_int(schema->number);
    if (cfg->schema != 1) return -1;

    cfg->bypass = bool_or(root, "bypass", 0);
    const mj_node* name = member_typed(root, "preset_name", MJ_STRING);
    if (name) memcpy(cfg->preset_name, name->string, strnlen(name->string, EQ_PRESET_BYTES - 1));
    const mj_node* eq = member_typed(root, "eq", MJ_OBJECT);
    if (eq) read_eq(eq, cfg);
    read_loudness(member_typed(root, "loudness", MJ_OBJECT), cfg);
    cfg->valid = 1;
    return 0;
}

int eq_parse(const char* text, eq_config* cfg)
{
    memset(cfg, 0, sizeof *cfg);
    if (!text) return -1;
    mj_node* root = nullptr;
    const char* end = mj__val(text, &root);
    if (!end) return -1;
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') end++;
    int rc = *end == '\0' ? read_document(root, cfg) : -1;
    mj_free(root);
    return rc;
}
