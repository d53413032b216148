// Filter design. Every step runs in double precision in the order the
// formulas are written (the build forbids contraction into fused steps), and
// only the finished coefficients are rounded to float, so that a recipe is
// reproducible bit for bit on any machine with the same maths library.
#include "eq/eq_design.h"

#include <cmath>
#include <cstdlib>

static constexpr double TWO_PI = 6.283185307179586;
static constexpr double FREQ_MIN_HZ = 20.0;
static constexpr double FREQ_MAX_HZ = 23900.0;  // the grid's top, just below Nyquist
static constexpr double Q_MIN = 0.0001;
static constexpr double GRID_LOG_SPAN = 7.085901464365611;  // ln(23900 / 20)
static constexpr double DENOM_FLOOR = 1e-20;   // keeps a pole on the unit circle finite
static constexpr double NORM_MIN_PEAK = 1e-6;  // below this the cascade is left alone
static constexpr double LOUDNESS_MIN_DB = 0.01;
static constexpr double LOUDNESS_Q = 0.707;

eq_recipe* eq_build_bypass()
{
    eq_recipe* r = static_cast<eq_recipe*>(calloc(1, sizeof(eq_recipe)));
    if (!r) return nullptr;
    r->gain = 1.0f;
    return r;
}

// Shelves and passes get steeper by repetition; peaking, notch, band-pass and
// all-pass never do.
static int copies_for_slope(int type, int slope_db_oct)
{
    if (type != EQ_LOWSHELF && type != EQ_HIGHSHELF && type != EQ_HIGHPASS && type != EQ_LOWPASS)
        return 0;
    if (slope_db_oct == 24) return 1;
    if (slope_db_oct == 48) return 3;
    return 0;
}

void recipe_append(eq_recipe* r, int type, int slope_db_oct, double freq_hz, double gain_db,
                   double q)
{
    if (freq_hz < FREQ_MIN_HZ) freq_hz = FREQ_MIN_HZ;
    if (freq_hz > FREQ_MAX_HZ) freq_hz = FREQ_MAX_HZ;
    double w0 = freq_hz * TWO_PI / EQ_DESIGN_RATE;
    double c = cos(w0);
    double s = sin(w0);
    if (q < Q_MIN) q = Q_MIN;
    double alpha = s / (2.0 * q);
    double A = pow(10.0, gain_db / 40.0);
    double sqrt_a = sqrt(A);

    double b0, b1, b2, a0, a1, a2;
    switch (type) {
    case EQ_PEAKING:
        b0 = 1.0 + alpha * A;
        b1 = -2.0 * c;
        b2 = 1.0 - alpha * A;
        a0 = 1.0 + alpha / A;
        a1 = -2.0 * c;
        a2 = 1.0 - alpha / A;
        break;
    case EQ_LOWSHELF:
        b0 = A * ((A + 1.0) - (A - 1.0) * c + 2.0 * sqrt_a * alpha);
        b1 = 2.0 * A * ((A - 1.0) - (A + 1.0) * c);
        b2 = A * ((A + 1.0) - (A - 1.0) * c - 2.0 * sqrt_a * alpha);
        a0 = (A + 1.0) + (A - 1.0) * c + 2.0 * sqrt_a * alpha;
        a1 = -2.0 * ((A - 1.0) + (A + 1.0) * c);
        a2 = (A + 1.0) + (A - 1.0) * c - 2.0 * sqrt_a * alpha;
        break;
    case EQ_HIGHSHELF:
        b0 = A * ((A + 1.0) + (A - 1.0) * c + 2.0 * sqrt_a * alpha);
        b1 = -2.0 * A * ((A - 1.0) + (A + 1.0) * c);
        b2 = A * ((A + 1.0) + (A - 1.0) * c - 2.0 * sqrt_a * alpha);
        a0 = (A + 1.0) - (A - 1.0) * c + 2.0 * sqrt_a * alpha;
        a1 = 2.0 * ((A - 1.0) - (A + 1.0) * c);
        a2 = (A + 1.0) - (A - 1.0) * c - 2.0 * sqrt_a * alpha;
        break;
    case EQ_HIGHPASS:
        b0 = (1.0 + c) / 2.0;
        b1 = -(1.0 + c);
        b2 = (1.0 + c) / 2.0;
        a0 = 1.0 + alpha;
        a1 = -2.0 * c;
        a2 = 1.0 - alpha;
        break;
    case EQ_LOWPASS:
        b0 = (1.0 - c) / 2.0;
        b1 = 1.0 - c;
        b2 = (1.0 - c) / 2.0;
        a0 = 1.0 + alpha;
        a1 = -2.0 * c;
        a2 = 1.0 - alpha;
        break;
    case EQ_NOTCH:
        b0 = 1.0;
        b1 = -2.0 * c;
        b2 = 1.0;
        a0 = 1.0 + alpha;
        a1 = -2.0 * c;
        a2 = 1.0 - alpha;
        break;
    case EQ_BANDPASS:  // constant 0 dB peak gain
        b0 = alpha;
        b1 = 0.0;
        b2 = -alpha;
        a0 = 1.0 + alpha;
        a1 = -2.0 * c;
        a2 = 1.0 - alpha;
        break;
    default:  // EQ_ALLPASS, and any code the document format does not know
        b0 = 1.0 - alpha;
        b1 = -2.0 * c;
        b2 = 1.0 + alpha;
        a0 = 1.0 + alpha;
        a1 = -2.0 * c;
        a2 = 1.0 - alpha;
        break;
    }

    if (r->count >= EQ_MAX_SECTIONS) return;
    int i = r->count;
    r->b0[i] = static_cast<float>(b0 / a0);
    r->b1[i] = static_cast<float>(b1 / a0);
    r->b2[i] = static_cast<float>(b2 / a0);
    r->a1[i] = static_cast<float>(a1 / a0);
    r->a2[i] = static_cast<float>(a2 / a0);
    r->count = i + 1;

    for (int k = copies_for_slope(type, slope_db_oct); k > 0 && r->count < EQ_MAX_SECTIONS; k--) {
        int j = r->count;
        r->b0[j] = r->b0[i];
        r->b1[j] = r->b1[i];
        r->b2[j] = r->b2[i];
        r->a1[j] = r->a1[i];
        r->a2[j] = r->a2[i];
        r->count = j + 1;
    }
}

// Squared magnitude of the whole cascade at angular frequency w (radians per
// sample), from the stored float coefficients.
static double cascade_power(const eq_recipe* r, double w)
{
    double cw = cos(w);
    double sw = sin(w);
    double c2w = cos(2.0 * w);
    double s2w = sin(2.0 * w);
    double product = 1.0;
    for (int i = 0; i < r->count; i++) {
        double b0 = r->b0[i], b1 = r->b1[i], b2 = r->b2[i];
        double a1 = r->a1[i], a2 = r->a2[i];
        double nre = b0 + b1 * cw + b2 * c2w;
        double nim = b1 * sw + b2 * s2w;
        double num = nre * nre + nim * nim;
        double dre = 1.0 + a1 * cw + a2 * c2w;
        double dim = a1 * sw + a2 * s2w;
        double den = dre * dre + dim * dim;
        if (den < DENOM_FLOOR) den = DENOM_FLOOR;
        product = product * (num / den);
    }
    return product;
}

// Factor that brings the cascade's highest point on the 256-point log grid
// (20 Hz to 23900 Hz) to EQ_NORM_PEAK; cuts are raised as well as boosts
// lowered.
static double normalisation(const eq_recipe* r)
{
    double peak = 0.0;
    for (int k = 0; k < EQ_NORM_POINTS; k++) {
        double f = 20.0 * exp(k * GRID_LOG_SPAN / 255.0);
        double w = f * TWO_PI / EQ_DESIGN_RATE;
        double p = cascade_power(r, w);
        if (p > peak) peak = p;
    }
    double s = sqrt(peak);
    return s > NORM_MIN_PEAK ? EQ_NORM_PEAK / s : 1.0;
}

eq_recipe* eq_build(const eq_config* cfg, int vol_index, double* lf_db, double* hf_db)
{
    if (lf_db) *lf_db = 0.0;
    if (hf_db) *hf_db = 0.0;
    if (!cfg->valid || cfg->bypass) return eq_build_bypass();

    eq_recipe* r = static_cast<eq_recipe*>(calloc(1, sizeof(eq_recipe)));
    if (!r) return nullptr;
    double preamp = pow(10.0, cfg->preamp_db / 20.0);

    for (int i = 0; i < cfg->band_count && i < EQ_MAX_BANDS; i++) {
        const eq_band* b = &cfg->bands[i];
        if (!b->enabled) continue;
        recipe_append(r, b->type, b->slope_db_oct, b->freq_hz, b->gain_db, b->q);
    }
    double norm = r->count > 0 ? normalisation(r) : 1.0;
    r->gain = static_cast<float>(preamp * norm);

    // Loudness shelves sit on top of the normalised response on purpose: at
    // low volume the bass and treble are meant to rise above the -0.3 dB
    // ceiling, and the overall gain is not lowered for them.
    if (cfg->loudness_enabled) {
        int ref = cfg->ref_volume_index > 1 ? cfg->ref_volume_index : 1;
        // The difference in double equals the integer one and cannot overflow.
        double weight = (static_cast<double>(ref) - static_cast<double>(vol_index)) / ref;
        if (weight < 0.0) weight = 0.0;
        if (weight > 1.0) weight = 1.0;
        double lf = cfg->strength * cfg->max_lf_boost_db * weight;
        double hf = cfg->strength * cfg->max_hf_boost_db * weight;
        if (lf_db) *lf_db = lf;
        if (hf_db) *hf_db = hf;
        if (lf > LOUDNESS_MIN_DB)
            recipe_append(r, EQ_LOWSHELF, 12, cfg->lf_corner_hz, lf, LOUDNESS_Q);
        if (hf > LOUDNESS_MIN_DB)
            recipe_append(r, EQ_HIGHSHELF, 12, cfg->hf_corner_hz, hf, LOUDNESS_Q);
    }
    return r;
}
