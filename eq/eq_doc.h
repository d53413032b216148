// The equaliser document "eq.json", written by the companion app, parsed into
// a record with a default for every missing value and a clamp for every value
// out of range. Control thread.
#pragma once

constexpr int EQ_MAX_BANDS = 16;
constexpr int EQ_PRESET_BYTES = 64;  // 63 bytes and the terminator

// Band types; names in the document are matched byte for byte.
enum eq_band_type {
    EQ_PEAKING = 0,
    EQ_LOWSHELF = 1,
    EQ_HIGHSHELF = 2,
    EQ_HIGHPASS = 3,
    EQ_LOWPASS = 4,
    EQ_NOTCH = 5,
    EQ_BANDPASS = 6,
    EQ_ALLPASS = 7,
};

struct eq_band {
    int enabled;        // 1 on, 0 off (an off band still takes a place)
    int type;           // eq_band_type
    double freq_hz;     // centre or corner, Hz, 20..20000
    double gain_db;     // dB, -24..24 (peaking and shelves)
    double q;           // quality factor, 0.1..24
    int slope_db_oct;   // 24 or 48 make steep shelves and passes; else one section
};

struct eq_config {
    int schema;             // the truncated "schema" value; 0 when there is none
    int bypass;             // 1 when "bypass" is true
    double preamp_db;       // dB, -24..12
    int band_count;         // 0..EQ_MAX_BANDS
    eq_band bands[EQ_MAX_BANDS];  // document order; entries past band_count are zero
    int loudness_enabled;   // 1 when loudness compensation is on
    int ref_volume_index;   // volume index at and above which the boost is zero (not clamped)
    double max_lf_boost_db; // bass boost at full strength and volume 0, dB, 0..24
    double lf_corner_hz;    // bass shelf corner, Hz, 20..1000
    double max_hf_boost_db; // treble boost at full strength and volume 0, dB, 0..24
    double hf_corner_hz;    // treble shelf corner, Hz, 1000..20000
    double strength;        // 0..1
    char preset_name[EQ_PRESET_BYTES];  // NUL-terminated, at most 63 bytes
    int valid;              // 1 when the document was accepted
};

// Clears and refills `cfg` from a NUL-terminated text (null allowed).
// Returns 0 when accepted (cfg->valid 1), -1 otherwise; a rejected record is
// all zero apart from `schema`. Only the outer form and "schema" can reject
// (a not-a-number "schema" counts as missing); every other member falls
// back to its default when absent, of another kind or not-a-number, and is
// clamped otherwise (infinities included). Integer members are truncated
// toward zero and saturate beyond int's range. Releases its JSON tree on
// every path. Control thread.
int eq_parse(const char* text, eq_config* cfg);
