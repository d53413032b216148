// Filter design: a parsed document and a volume index become an eq_recipe of
// up to 48 biquads for 48000 Hz, normalised to peak at 0.96605 on a fixed
// 256-point grid, with loudness shelves on top. Control thread.
#pragma once
#include "eq/eq_doc.h"
#include "eq/eq_runtime.h"

constexpr double EQ_DESIGN_RATE = 48000.0;
constexpr double EQ_NORM_PEAK = 0.96605;   // about -0.3 dB
constexpr int EQ_NORM_POINTS = 256;

// New unity recipe (gain 1, count 0), owned by the caller; null only when
// memory cannot be had (the control loop then tries again next cycle).
eq_recipe* eq_build_bypass();

// New recipe for `cfg` at volume index `vol_index`, owned by the caller.
// *lf_db and *hf_db (either may be null) receive the loudness boosts in dB,
// 0 unless loudness was computed. Null only when memory cannot be had.
eq_recipe* eq_build(const eq_config* cfg, int vol_index, double* lf_db, double* hf_db);

// Module-internal (exposed for tests and for eqtool, which labels sections
// with the band that made them): appends one section of `type` (two or four
// identical ones for slope 24 or 48 on shelves and passes) while room
// remains; frequency clamped to 20..23900 Hz, Q raised to 0.0001. Control
// thread.
void recipe_append(eq_recipe* r, int type, int slope_db_oct, double freq_hz, double gain_db,
                   double q);
