// Filter design: sections against the cookbook formulas evaluated here,
// the normalisation of the cascade, loudness shelves, steep slopes and the
// 48-section limit. Documents are built as records, not parsed.
#include "eq/eq_design.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Used only by cookbook() and the response helpers; the tests that demand bit-exact floats form w0
// with the literal 6.283185307179586 instead, in the order f × 2π / 48000.
constexpr double PI = 3.14159265358979323846;
// Every response here assumes this rate, so 24000 Hz is Nyquist (z = -1) and the top probe and
// grid points sit just below or on it.
constexpr double FS = 48000.0;

// Recipes from calloc, from malloc and from eq_build or eq_build_bypass are all held in
// recipe_ptr, so each of them is released with free().
struct recipe_deleter {
    void operator()(eq_recipe* r) const { free(r); }
};
using recipe_ptr = std::unique_ptr<eq_recipe, recipe_deleter>;

recipe_ptr empty_recipe()
{
    // calloc zeroes every field, so count starts at 0 and gain at 0.0f; the unity reference in the
    // invalid-document test therefore has to set its gain to 1 itself.
    return recipe_ptr(static_cast<eq_recipe*>(calloc(1, sizeof(eq_recipe))));
}

// A valid document with no bands, no preamp and loudness off with the
// document defaults.
eq_config plain_doc()
{
    eq_config c;
    // Zeroing first leaves every field not set below at 0: no bands, no bypass, loudness off, a
    // preamp of 0 dB.
    memset(&c, 0, sizeof c);
    c.schema = 1;
    c.valid = 1;
    c.ref_volume_index = 14;
    c.max_lf_boost_db = 9.0;
    c.lf_corner_hz = 120.0;
    c.max_hf_boost_db = 3.0;
    c.hf_corner_hz = 8000.0;
    // The loudness expectations scale by this: at volume 0 with reference 14 the reported boosts
    // are 0.75 × 9 = 6.75 dB and 0.75 × 3 = 2.25 dB.
    c.strength = 0.75;
    return c;
}

void add_band(eq_config* c, int type, double freq, double gain, double q, int slope = 12,
              int enabled = 1)
{
    // Writes at index band_count and then advances it; callers must stay within the bands array,
    // and the most any test adds is thirteen.
    eq_band& b = c->bands[c->band_count++];
    b.enabled = enabled;
    b.type = type;
    b.freq_hz = freq;
    b.gain_db = gain;
    b.q = q;
    b.slope_db_oct = slope;
}

// Unnormalised biquad coefficients of the cookbook, a0 included.
struct biquad {
    // a0 is kept so the formulas stay unnormalised; tests divide by it themselves, and stored
    // sections are rebuilt with a0 = 1.
    double b0, b1, b2, a0, a1, a2;
};

// w0 in radians per sample.
biquad cookbook_w(int type, double w0, double gain_db, double q)
{
    double c = std::cos(w0), s = std::sin(w0);
    double alpha = s / (2.0 * q);
    // A is 10^(gain/40), so a peaking section's centre gain is A² = 10^(gain/20): 6 dB gives A ≈
    // 1.413 and a centre of ≈ 1.995.
    double A = std::pow(10.0, gain_db / 40.0);
    double ra = std::sqrt(A);
    switch (type) {
    case EQ_PEAKING:
        return {1 + alpha * A, -2 * c, 1 - alpha * A, 1 + alpha / A, -2 * c, 1 - alpha / A};
    case EQ_LOWSHELF:
        return {A * ((A + 1) - (A - 1) * c + 2 * ra * alpha), 2 * A * ((A - 1) - (A + 1) * c),
                A * ((A + 1) - (A - 1) * c - 2 * ra * alpha), (A + 1) + (A - 1) * c + 2 * ra * alpha,
                -2 * ((A - 1) + (A + 1) * c), (A + 1) + (A - 1) * c - 2 * ra * alpha};
    case EQ_HIGHSHELF:
        return {A * ((A + 1) + (A - 1) * c + 2 * ra * alpha), -2 * A * ((A - 1) + (A + 1) * c),
                A * ((A + 1) + (A - 1) * c - 2 * ra * alpha), (A + 1) - (A - 1) * c + 2 * ra * alpha,
                2 * ((A - 1) - (A + 1) * c), (A + 1) - (A - 1) * c - 2 * ra * alpha};
    case EQ_HIGHPASS:
        return {(1 + c) / 2, -(1 + c), (1 + c) / 2, 1 + alpha, -2 * c, 1 - alpha};
    case EQ_LOWPASS:
        return {(1 - c) / 2, 1 - c, (1 - c) / 2, 1 + alpha, -2 * c, 1 - alpha};
    case EQ_NOTCH:
        return {1, -2 * c, 1, 1 + alpha, -2 * c, 1 - alpha};
    case EQ_BANDPASS:
        return {alpha, 0, -alpha, 1 + alpha, -2 * c, 1 - alpha};
    default:
        // EQ_ALLPASS has no case of its own and lands here, as does any unlisted type code.
        return {1 - alpha, -2 * c, 1 + alpha, 1 + alpha, -2 * c, 1 - alpha};
    }
}

biquad cookbook(int type, double f0, double gain_db, double q)
{
    return cookbook_w(type, 2.0 * PI * f0 / FS, gain_db, q);
}

std::complex<double> response(const biquad& q, double f)
{
    // z^-1 on the unit circle at f Hz: f = 0 gives z1 = 1 and f = 24000 gives z1 = -1, the points
    // where pass filters have their zeros.
    std::complex<double> z1 = std::polar(1.0, -2.0 * PI * f / FS);
    std::complex<double> z2 = z1 * z1;
    return (q.b0 + q.b1 * z1 + q.b2 * z2) / (q.a0 + q.a1 * z1 + q.a2 * z2);
}

biquad stored_section(const eq_recipe* r, int i)
{
    // The recipe keeps only five float coefficients per section with a0 already divided out, so a0
    // is restored as 1 and the floats are widened to double.
    return {r->b0[i], r->b1[i], r->b2[i], 1.0, r->a1[i], r->a2[i]};
}

double section_mag(const eq_recipe* r, int i, double f)
{
    return std::abs(response(stored_section(r, i), f));
}

// |gain × cascade| at f.
double recipe_mag(const eq_recipe* r, double f)
{
    // Starting from the recipe's gain folds the overall scale in; with count 0 the result is just
    // |gain|.
    std::complex<double> h = r->gain;
    for (int i = 0; i < r->count; i++) h *= response(stored_section(r, i), f);
    return std::abs(h);
}

// Gives -infinity for a magnitude of 0, which is why expect_section_is sends near-zero responses
// to a separate check.
double db(double mag) { return 20.0 * std::log10(mag); }

// DC and 24000 Hz are included on purpose: shelves reach their full gain there and pass filters
// their zeros.
const double PROBE_HZ[] = {0.0, 31.0, 250.0, 999.0, 4321.0, 15000.0, 22000.0, 24000.0};

bool same_section(const eq_recipe* x, int i, const eq_recipe* y, int j)
{
    // Compares the stored bits, so sections count as the same only when every float is identical,
    // not merely close.
    return memcmp(&x->b0[i], &y->b0[j], sizeof(float)) == 0 &&
           memcmp(&x->b1[i], &y->b1[j], sizeof(float)) == 0 &&
           memcmp(&x->b2[i], &y->b2[j], sizeof(float)) == 0 &&
           memcmp(&x->a1[i], &y->a1[j], sizeof(float)) == 0 &&
           memcmp(&x->a2[i], &y->a2[j], sizeof(float)) == 0;
}

// Largest relative change of |H| at f (to first order) that rounding each of
// the section's coefficients to float can cause:
// 2^-24 × (Σ|b| / |numerator| + (1 + |a1| + |a2|) / |denominator|).
// Low shelves and passes are sensitive near DC, so a fixed dB tolerance
// would be either loose or wrong there.
double storage_tol(const eq_recipe* r, int i, double f)
{
    std::complex<double> z1 = std::polar(1.0, -2.0 * PI * f / FS);
    std::complex<double> z2 = z1 * z1;
    double b0 = r->b0[i], b1 = r->b1[i], b2 = r->b2[i], a1 = r->a1[i], a2 = r->a2[i];
    // At a zero of the numerator num is 0 and cond becomes infinite; expect_section_is avoids that
    // case by checking such points against an absolute bound instead.
    double num = std::abs(b0 + b1 * z1 + b2 * z2);
    double den = std::abs(1.0 + a1 * z1 + a2 * z2);
    double cond = (std::fabs(b0) + std::fabs(b1) + std::fabs(b2)) / num +
                  (1.0 + std::fabs(a1) + std::fabs(a2)) / den;
    // 2^-24 is the relative rounding of a float; the 1e-12 floor keeps the bound above zero where
    // cond is tiny.
    return 2.0 * std::ldexp(cond, -24) + 1e-12;  // twice the bound, for the evaluation itself
}

// Section i of r against a magnitude in dB at f.
void expect_section_db(const eq_recipe* r, int i, double f, double want_db, const char* what)
{
    double got = section_mag(r, i, f);
    // Turns the dB difference back into a relative magnitude error so it can be compared with
    // storage_tol, which is relative.
    double rel = std::pow(10.0, (db(got) - want_db) / 20.0) - 1.0;
    EXPECT_LE(std::fabs(rel), storage_tol(r, i, f))
        << what << " at " << f << " Hz: " << db(got) << " dB, want " << want_db << " dB";
}

// Section i of r against the cookbook section evaluated here.
void expect_section_is(const eq_recipe* r, int i, int type, double f0, double gain_db, double q,
                       const char* what)
{
    biquad want = cookbook(type, f0, gain_db, q);
    for (double f : PROBE_HZ) {
        double w = std::abs(response(want, f));
        // Where the reference is effectively zero a dB comparison is meaningless, so the stored
        // section need only be below 1e-6 in magnitude.
        if (w < 1e-9)  // a zero of the section (pass filters at DC or Nyquist)
            EXPECT_LT(section_mag(r, i, f), 1e-6) << what << " at " << f << " Hz";
        else
            expect_section_db(r, i, f, db(w), what);
    }
}

struct band_case {
    const char* name;
    int type;
    double f0, gain_db, q;
};

const band_case BAND_CASES[] = {
    {"peaking_boost", EQ_PEAKING, 1000.0, 6.0, 1.4},
    {"peaking_cut_narrow", EQ_PEAKING, 3150.0, -12.0, 8.0},
    {"lowshelf_boost", EQ_LOWSHELF, 200.0, 9.0, 0.707},
    {"lowshelf_cut", EQ_LOWSHELF, 80.0, -6.0, 0.5},
    {"highshelf_boost", EQ_HIGHSHELF, 6000.0, 4.5, 0.9},
    {"highshelf_cut", EQ_HIGHSHELF, 12000.0, -10.0, 0.707},
    {"highpass", EQ_HIGHPASS, 120.0, 0.0, 0.707},
    {"lowpass", EQ_LOWPASS, 9000.0, 0.0, 2.0},
    {"notch", EQ_NOTCH, 50.0 * 60.0, 0.0, 4.0},
    {"bandpass", EQ_BANDPASS, 440.0, 0.0, 3.0},
    {"allpass", EQ_ALLPASS, 2000.0, 0.0, 0.7},
};

TEST(FilterDesign, EachTypeMatchesTheCookbookResponse)
{
    for (const band_case& bc : BAND_CASES) {
        SCOPED_TRACE(bc.name);
        recipe_ptr r = empty_recipe();
        // A slope of 12 keeps every type to a single section, so section 0 is the whole design.
        recipe_append(r.get(), bc.type, 12, bc.f0, bc.gain_db, bc.q);
        ASSERT_EQ(r->count, 1);
        expect_section_is(r.get(), 0, bc.type, bc.f0, bc.gain_db, bc.q, bc.name);
    }
}

// Properties of the filter shapes that hold whatever formula produced them.
TEST(FilterDesign, SectionsHaveTheirDefiningGainAtTheCornerFrequency)
{
    struct row {
        const char* name;
        int type;
        // probe_hz is where the section is evaluated and want_db what it must show there; for pass
        // filters the corner magnitude equals Q, e.g. Q 2 gives db(2.0) ≈ 6.02 dB.
        double f0, gain_db, q, probe_hz, want_db;
    };
    const row rows[] = {
        {"peaking centre = gain", EQ_PEAKING, 1000.0, 6.0, 1.0, 1000.0, 6.0},
        {"peaking cut centre = gain", EQ_PEAKING, 250.0, -9.5, 3.0, 250.0, -9.5},
        {"lowshelf DC = gain", EQ_LOWSHELF, 300.0, 7.0, 0.707, 0.0, 7.0},
        {"lowshelf Nyquist = 0", EQ_LOWSHELF, 300.0, 7.0, 0.707, 24000.0, 0.0},
        {"highshelf Nyquist = gain", EQ_HIGHSHELF, 5000.0, -5.0, 0.707, 24000.0, -5.0},
        {"highshelf DC = 0", EQ_HIGHSHELF, 5000.0, -5.0, 0.707, 0.0, 0.0},
        {"highpass corner = Q", EQ_HIGHPASS, 500.0, 0.0, 2.0, 500.0, db(2.0)},
        {"lowpass corner = Q", EQ_LOWPASS, 5000.0, 0.0, 0.5, 5000.0, db(0.5)},
        {"bandpass centre = 0", EQ_BANDPASS, 700.0, 0.0, 5.0, 700.0, 0.0},
        {"allpass anywhere = 0", EQ_ALLPASS, 700.0, 0.0, 5.0, 3333.0, 0.0},
        {"notch passes DC", EQ_NOTCH, 700.0, 0.0, 5.0, 0.0, 0.0},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        recipe_ptr r = empty_recipe();
        recipe_append(r.get(), c.type, 12, c.f0, c.gain_db, c.q);
        expect_section_db(r.get(), 0, c.probe_hz, c.want_db, c.name);
    }
    recipe_ptr notch = empty_recipe();
    recipe_append(notch.get(), EQ_NOTCH, 12, 700.0, 0.0, 5.0);
    // The cookbook notch has an exact zero at its centre, but float coefficients leave a residue,
    // so only a depth below 1e-4 is required.
    EXPECT_LT(section_mag(notch.get(), 0, 700.0), 1e-4);  // -80 dB; float storage limits depth
}

// The stored values are the double-precision quotients rounded once to float,
// with w0 formed as f × 2π / 48000 in that order.
TEST(FilterDesign, StoredCoefficientsAreDoubleQuotientsRoundedToFloat)
{
    for (const band_case& bc : BAND_CASES) {
        SCOPED_TRACE(bc.name);
        recipe_ptr r = empty_recipe();
        recipe_append(r.get(), bc.type, 12, bc.f0, bc.gain_db, bc.q);
        // Rebuilding w0 the same way and dividing by a0 in double lets EXPECT_EQ demand the
        // identical float; any other order of operations could round differently in the last bit.
        biquad k = cookbook_w(bc.type, bc.f0 * 6.283185307179586 / 48000.0, bc.gain_db, bc.q);
        EXPECT_EQ(r->b0[0], static_cast<float>(k.b0 / k.a0));
        EXPECT_EQ(r->b1[0], static_cast<float>(k.b1 / k.a0));
        EXPECT_EQ(r->b2[0], static_cast<float>(k.b2 / k.a0));
        EXPECT_EQ(r->a1[0], static_cast<float>(k.a1 / k.a0));
        EXPECT_EQ(r->a2[0], static_cast<float>(k.a2 / k.a0));
    }
}

TEST(FilterDesign, FrequencyAndQAreClampedBeforeDesign)
{
    struct row {
        const char* name;
        int type;
        double freq, q, same_freq, same_q;
    };
    // Each row gives an out-of-range value and the in-range value it must produce identically:
    // frequencies are held to 20 ... 23900 Hz and Q to at least 0.0001.
    const row rows[] = {
        {"30000 Hz is designed at 23900 Hz", EQ_PEAKING, 30000.0, 1.0, 23900.0, 1.0},
        {"above the top on a highpass", EQ_HIGHPASS, 24000.0, 0.707, 23900.0, 0.707},
        {"5 Hz is designed at 20 Hz", EQ_LOWSHELF, 5.0, 0.707, 20.0, 0.707},
        {"negative frequency is designed at 20 Hz", EQ_LOWPASS, -100.0, 0.707, 20.0, 0.707},
        {"Q 0 is designed at 0.0001", EQ_BANDPASS, 1000.0, 0.0, 1000.0, 0.0001},
        {"negative Q is designed at 0.0001", EQ_PEAKING, 1000.0, -3.0, 1000.0, 0.0001},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        recipe_ptr got = empty_recipe();
        recipe_append(got.get(), c.type, 12, c.freq, 3.0, c.q);
        ASSERT_EQ(got->count, 1);
        biquad k = cookbook_w(c.type, c.same_freq * 6.283185307179586 / 48000.0, 3.0, c.same_q);
        EXPECT_EQ(got->b0[0], static_cast<float>(k.b0 / k.a0));
        EXPECT_EQ(got->b1[0], static_cast<float>(k.b1 / k.a0));
        EXPECT_EQ(got->b2[0], static_cast<float>(k.b2 / k.a0));
        EXPECT_EQ(got->a1[0], static_cast<float>(k.a1 / k.a0));
        EXPECT_EQ(got->a2[0], static_cast<float>(k.a2 / k.a0));
    }
    // And the clamp really is at 23900, not at the document's 20000.
    recipe_ptr top = empty_recipe();
    recipe_append(top.get(), EQ_PEAKING, 12, 30000.0, 12.0, 4.0);
    // A peak designed at 23900 Hz shows its full 12 dB there; had the value stopped at 20000 Hz,
    // the 23900 Hz point would sit on the narrow Q 4 peak's flank, well below 12 dB.
    EXPECT_NEAR(db(section_mag(top.get(), 0, 23900.0)), 12.0, 1e-3);
}

TEST(FilterDesign, UnknownTypeCodeIsDesignedAsAllpass)
{
    recipe_ptr odd = empty_recipe();
    recipe_ptr ap = empty_recipe();
    // Slope 48 is passed to show that an unknown type, like the allpass it becomes, is not
    // repeated: one section only.
    recipe_append(odd.get(), 99, 48, 1500.0, 6.0, 0.8);
    recipe_append(ap.get(), EQ_ALLPASS, 12, 1500.0, 6.0, 0.8);
    ASSERT_EQ(odd->count, 1);
    EXPECT_TRUE(same_section(odd.get(), 0, ap.get(), 0));
}

TEST(FilterDesign, SteepSlopesRepeatOnlyShelfAndPassSections)
{
    struct row {
        int type, slope, want_count;
    };
    // Only 24 and 48 dB/oct multiply shelf and pass sections (2 and 4 copies); 36, 96, 0 and
    // negative slopes give one, and other types give one at any slope.
    const row rows[] = {
        {EQ_HIGHPASS, 12, 1},  {EQ_HIGHPASS, 24, 2},  {EQ_HIGHPASS, 48, 4},
        {EQ_LOWPASS, 24, 2},   {EQ_LOWPASS, 48, 4},   {EQ_LOWSHELF, 24, 2},
        {EQ_LOWSHELF, 48, 4},  {EQ_HIGHSHELF, 24, 2}, {EQ_HIGHSHELF, 48, 4},
        {EQ_HIGHPASS, 36, 1},  {EQ_HIGHPASS, 96, 1},  {EQ_HIGHPASS, -24, 1},
        {EQ_HIGHPASS, 0, 1},   {EQ_PEAKING, 48, 1},   {EQ_PEAKING, 24, 1},
        {EQ_NOTCH, 48, 1},     {EQ_BANDPASS, 24, 1},  {EQ_ALLPASS, 48, 1},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(::testing::Message() << "type " << c.type << " slope " << c.slope);
        recipe_ptr r = empty_recipe();
        recipe_append(r.get(), c.type, c.slope, 700.0, 4.0, 0.9);
        ASSERT_EQ(r->count, c.want_count);
        // The extra sections are bitwise copies of the first, not sections of a redesigned, split
        // slope.
        for (int i = 1; i < r->count; i++) EXPECT_TRUE(same_section(r.get(), i, r.get(), 0));
    }
}

TEST(FilterDesign, SteepShelfCopiesCarryTheFullGainEach)
{
    eq_config c = plain_doc();
    add_band(&c, EQ_LOWSHELF, 100.0, 5.0, 0.707, 24);
    recipe_ptr r(eq_build(&c, 0, nullptr, nullptr));
    ASSERT_EQ(r->count, 2);
    EXPECT_TRUE(same_section(r.get(), 0, r.get(), 1));
    // Each copy keeps the whole 5 dB at DC, so the two together boost the lowest frequencies by 10
    // dB.
    expect_section_db(r.get(), 0, 0.0, 5.0, "each copy");
}

TEST(FilterDesign, FullRecipeDropsFurtherSections)
{
    recipe_ptr r = empty_recipe();
    for (int i = 0; i < EQ_MAX_SECTIONS - 1; i++)
        recipe_append(r.get(), EQ_PEAKING, 12, 100.0 + 10.0 * i, 1.0, 1.0);
    ASSERT_EQ(r->count, 47);
    recipe_append(r.get(), EQ_HIGHPASS, 48, 80.0, 0.0, 0.707);
    ASSERT_EQ(r->count, 48);
    // The last section is the highpass: b1 = -2 b0 holds exactly in float.
    EXPECT_EQ(r->b1[47], -2.0f * r->b0[47]);
    // A byte snapshot of the full recipe: appending to it must change nothing at all, count and
    // coefficients included.
    recipe_ptr before(static_cast<eq_recipe*>(malloc(sizeof(eq_recipe))));
    memcpy(before.get(), r.get(), sizeof(eq_recipe));
    recipe_append(r.get(), EQ_PEAKING, 12, 1000.0, 6.0, 1.0);
    EXPECT_EQ(memcmp(before.get(), r.get(), sizeof(eq_recipe)), 0);
}

TEST(FilterDesign, TwelveSteepLowpassBandsFillTheRecipe)
{
    eq_config c = plain_doc();
    // Twelve bands of four lowpass copies fill all 48 sections, so the thirteenth band and both
    // loudness shelves find no room.
    for (int i = 0; i < 12; i++) add_band(&c, EQ_LOWPASS, 15000.0 + 500.0 * i, 0.0, 0.707, 48);
    add_band(&c, EQ_PEAKING, 1000.0, 6.0, 1.0);  // the thirteenth band
    c.loudness_enabled = 1;
    double lf = -1.0, hf = -1.0;
    recipe_ptr r(eq_build(&c, 0, &lf, &hf));
    ASSERT_EQ(r->count, 48);
    for (int i = 0; i < 48; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r->b1[i], 2.0f * r->b0[i]);  // a lowpass section
        // i / 4 * 4 is the first copy of the band's group of four: i = 7 belongs to the group
        // starting at 4.
        EXPECT_TRUE(same_section(r.get(), i, r.get(), i / 4 * 4));
    }
    // The dropped shelves are still reported.
    EXPECT_EQ(lf, 0.75 * 9.0);
    EXPECT_EQ(hf, 0.75 * 3.0);
}

// Highest point of |gain × cascade| over the design grid, evaluated here with
// complex arithmetic.
double grid_peak(const eq_recipe* r)
{
    double peak = 0.0;
    for (int k = 0; k < 256; k++) {
        // 256 points spaced evenly in log frequency: k = 0 gives 20 Hz and k = 255 gives 23900 Hz.
        double f = 20.0 * std::pow(23900.0 / 20.0, k / 255.0);
        peak = std::max(peak, recipe_mag(r, f));
    }
    return peak;
}

TEST(FilterDesign, CascadePeaksAtNormLevelTimesPreamp)
{
    struct row {
        const char* name;
        double preamp_db;
        std::vector<band_case> bands;
    };
    const row rows[] = {
        {"one boost", 0.0, {{"", EQ_PEAKING, 1000.0, 6.0, 1.0}}},
        {"boosts add up", -3.5,
         {{"", EQ_PEAKING, 100.0, 8.0, 0.7}, {"", EQ_PEAKING, 150.0, 8.0, 0.7},
          {"", EQ_HIGHSHELF, 9000.0, 4.0, 0.707}}},
        {"cuts only are raised", 2.0,
         {{"", EQ_PEAKING, 60.0, -10.0, 1.0}, {"", EQ_LOWPASS, 5000.0, 0.0, 0.5},
          {"", EQ_HIGHPASS, 40.0, 0.0, 0.5}}},
        {"resonant lowpass", 0.0, {{"", EQ_LOWPASS, 2000.0, 0.0, 10.0}}},
        {"cut with preamp boost", 12.0, {{"", EQ_LOWSHELF, 300.0, -24.0, 0.707}}},
    };
    for (const row& rc : rows) {
        SCOPED_TRACE(rc.name);
        eq_config c = plain_doc();
        c.preamp_db = rc.preamp_db;
        for (const band_case& b : rc.bands) add_band(&c, b.type, b.f0, b.gain_db, b.q);
        recipe_ptr r(eq_build(&c, 0, nullptr, nullptr));
        ASSERT_EQ(r->count, static_cast<int>(rc.bands.size()));
        // The normalised cascade peaks at 0.96605 times the linear preamp, for boosts and for cuts
        // alike: a cut-only cascade is raised to that level.
        double want = 0.96605 * std::pow(10.0, rc.preamp_db / 20.0);
        EXPECT_NEAR(grid_peak(r.get()) / want, 1.0, 1e-6);
    }
}

// The overall gain is P × N in double, rounded once; N from the squared
// magnitudes of the stored sections on the grid, evaluated as real sums.
TEST(FilterDesign, GainIsPreampTimesNormalisationRoundedOnce)
{
    const double preamps[] = {0.0, -4.5, 6.0};
    for (double p : preamps) {
        SCOPED_TRACE(p);
        eq_config c = plain_doc();
        c.preamp_db = p;
        add_band(&c, EQ_PEAKING, 180.0, 7.0, 1.2);
        add_band(&c, EQ_HIGHSHELF, 6500.0, -3.0, 0.707, 24);
        add_band(&c, EQ_NOTCH, 1234.0, 0.0, 9.0);
        recipe_ptr r(eq_build(&c, 0, nullptr, nullptr));
        ASSERT_EQ(r->count, 4);
        double peak = 0.0;
        for (int k = 0; k < 256; k++) {
            // The same grid as grid_peak written with exp: 7.085901464365611 is ln(23900 / 20), so
            // k = 255 again lands on 23900 Hz.
            double f = 20.0 * std::exp(k * 7.085901464365611 / 255.0);
            double w = f * 6.283185307179586 / 48000.0;
            double prod = 1.0;
            for (int i = 0; i < r->count; i++) {
                double b0 = r->b0[i], b1 = r->b1[i], b2 = r->b2[i], a1 = r->a1[i], a2 = r->a2[i];
                double nr = b0 + b1 * std::cos(w) + b2 * std::cos(2.0 * w);
                double ni = b1 * std::sin(w) + b2 * std::sin(2.0 * w);
                double dr = 1.0 + a1 * std::cos(w) + a2 * std::cos(2.0 * w);
                double di = a1 * std::sin(w) + a2 * std::sin(2.0 * w);
                // Squared magnitudes multiply across sections, and the denominator is floored at
                // 1e-20 so a near-zero value cannot divide by zero.
                prod = prod * ((nr * nr + ni * ni) / std::max(dr * dr + di * di, 1e-20));
            }
            peak = std::max(peak, prod);
        }
        // The square root of the squared peak gives N: a grid peak of squared magnitude 4 gives N
        // = 0.96605 / 2 ≈ 0.483.
        double n = 0.96605 / std::sqrt(peak);
        // Preamp and N are multiplied in double and rounded to float once; rounding each factor
        // first could differ in the last bit.
        EXPECT_EQ(r->gain, static_cast<float>(std::pow(10.0, p / 20.0) * n));
    }
}

TEST(FilterDesign, PeakIsMeasuredOnTheGridOnly)
{
    // A narrow boost centred half way between two grid points: the grid sees
    // only its flanks, so the true peak ends above the normalised level.
    const double L = 7.085901464365611;
    // Grid index 200.5: half way in log frequency between grid points 200 and 201, so with Q 24
    // neither point sees the top of the boost.
    double between = 20.0 * std::exp(200.5 * L / 255.0);
    eq_config c = plain_doc();
    add_band(&c, EQ_PEAKING, between, 12.0, 24.0);
    recipe_ptr r(eq_build(&c, 0, nullptr, nullptr));
    EXPECT_NEAR(grid_peak(r.get()), 0.96605, 1e-6);
    // The unsampled centre rises above 1.1 even though the grid peak was scaled to 0.96605.
    EXPECT_GT(recipe_mag(r.get(), between), 1.1);
}

TEST(FilterDesign, ZeroDbPeakingBandIsExactlyFlat)
{
    const double preamps[] = {0.0, -6.0, 3.25, 12.0, -24.0};
    for (double p : preamps) {
        SCOPED_TRACE(p);
        eq_config c = plain_doc();
        c.preamp_db = p;
        add_band(&c, EQ_PEAKING, 2500.0, 0.0, 3.0);
        recipe_ptr r(eq_build(&c, 0, nullptr, nullptr));
        ASSERT_EQ(r->count, 1);
        // At 0 dB A = 1, numerator and denominator coincide, and the section is exactly flat; its
        // grid peak is then 1, so the gain is the preamp times 0.96605 alone.
        EXPECT_EQ(r->b0[0], 1.0f);
        EXPECT_EQ(r->b1[0], r->a1[0]);
        EXPECT_EQ(r->b2[0], r->a2[0]);
        EXPECT_EQ(r->gain, static_cast<float>(std::pow(10.0, p / 20.0) * 0.96605));
    }
}

TEST(FilterDesign, NoEnabledBandGivesPreampOnly)
{
    const double preamps[] = {0.0, -6.0, 7.5};
    for (double p : preamps) {
        SCOPED_TRACE(p);
        eq_config c = plain_doc();
        c.preamp_db = p;
        add_band(&c, EQ_PEAKING, 1000.0, 12.0, 1.0, 12, 0);
        add_band(&c, EQ_HIGHPASS, 80.0, 0.0, 0.7, 48, 0);
        // Both bands are disabled, so no sections are made and no normalisation factor is applied:
        // the gain is the preamp alone. Volume 3 has no effect with loudness off.
        recipe_ptr r(eq_build(&c, 3, nullptr, nullptr));
        EXPECT_EQ(r->count, 0);
        EXPECT_EQ(r->gain, static_cast<float>(std::pow(10.0, p / 20.0)));
    }
    eq_config c = plain_doc();
    recipe_ptr r(eq_build(&c, 0, nullptr, nullptr));
    recipe_ptr unity(eq_build_bypass());
    // With no bands and a 0 dB preamp the recipe must be byte-identical to the bypass recipe,
    // unused coefficient slots included.
    EXPECT_EQ(memcmp(r.get(), unity.get(), sizeof(eq_recipe)), 0);
}

TEST(FilterDesign, DisabledBandsAreSkippedInPlace)
{
    eq_config with_off = plain_doc();
    add_band(&with_off, EQ_PEAKING, 100.0, 3.0, 1.0);
    // The disabled band sits between two enabled ones; the later band's section moves up to index
    // 1 as if the disabled band were never there.
    add_band(&with_off, EQ_LOWPASS, 300.0, 0.0, 1.0, 48, 0);
    add_band(&with_off, EQ_NOTCH, 3000.0, 0.0, 2.0);
    eq_config without = plain_doc();
    add_band(&without, EQ_PEAKING, 100.0, 3.0, 1.0);
    add_band(&without, EQ_NOTCH, 3000.0, 0.0, 2.0);
    recipe_ptr a(eq_build(&with_off, 0, nullptr, nullptr));
    recipe_ptr b(eq_build(&without, 0, nullptr, nullptr));
    EXPECT_EQ(a->count, 2);
    EXPECT_EQ(memcmp(a.get(), b.get(), sizeof(eq_recipe)), 0);
}

TEST(FilterDesign, CascadeBelowTheFloorIsNotNormalised)
{
    // 48 lowpass sections at 20 Hz with Q 0.1: even the grid's first point is
    // at 0.1^48, far below 1e-6 in magnitude.
    eq_config c = plain_doc();
    c.preamp_db = -2.0;
    // Twelve bands of four copies make 48 sections at 20 Hz; as the cascade peak is too small to
    // normalise, the gain stays at the preamp, 10^(-2/20) ≈ 0.794.
    for (int i = 0; i < 12; i++) add_band(&c, EQ_LOWPASS, 20.0, 0.0, 0.1, 48);
    recipe_ptr r(eq_build(&c, 0, nullptr, nullptr));
    ASSERT_EQ(r->count, 48);
    EXPECT_EQ(r->gain, static_cast<float>(std::pow(10.0, -2.0 / 20.0)));
}

TEST(FilterDesign, InvalidOrBypassedDocumentGivesUnityEvenWithLoudness)
{
    struct row {
        const char* name;
        int valid, bypass;
    };
    const row rows[] = {{"invalid", 0, 0}, {"bypassed", 1, 1}, {"invalid and bypassed", 0, 1}};
    recipe_ptr unity = empty_recipe();
    // Set by hand, as calloc left it at 0; the bypass recipe checked at the end must match this
    // too.
    unity->gain = 1.0f;
    for (const row& rc : rows) {
        SCOPED_TRACE(rc.name);
        eq_config c = plain_doc();
        c.valid = rc.valid;
        c.bypass = rc.bypass;
        c.preamp_db = 6.0;
        add_band(&c, EQ_PEAKING, 1000.0, 6.0, 1.0);
        c.loudness_enabled = 1;
        // Nonzero starting values show that eq_build writes 0 to both outputs instead of leaving
        // them alone.
        double lf = 42.0, hf = 42.0;
        recipe_ptr r(eq_build(&c, 0, &lf, &hf));
        ASSERT_TRUE(r);
        EXPECT_EQ(memcmp(r.get(), unity.get(), sizeof(eq_recipe)), 0);
        EXPECT_EQ(lf, 0.0);
        EXPECT_EQ(hf, 0.0);
    }
    recipe_ptr b(eq_build_bypass());
    EXPECT_EQ(memcmp(b.get(), unity.get(), sizeof(eq_recipe)), 0);
}

TEST(FilterDesign, OutValuesAreZeroWhenLoudnessIsOff)
{
    eq_config c = plain_doc();
    add_band(&c, EQ_PEAKING, 1000.0, 6.0, 1.0);
    // Opposite-signed starting values show both outputs are overwritten with 0 when loudness is
    // off.
    double lf = 42.0, hf = -42.0;
    recipe_ptr r(eq_build(&c, 0, &lf, &hf));
    EXPECT_EQ(lf, 0.0);
    EXPECT_EQ(hf, 0.0);
    EXPECT_EQ(r->count, 1);
}

struct loudness_case {
    const char* name;
    int ref, vol;
    double strength, max_lf, max_hf;
    double want_lf, want_hf;  // reported boosts
    // Whether a shelf section must follow the normalised sections; a boost of exactly 0.01 dB is
    // still reported but adds none, as the two 0.01 rows show.
    bool lf_shelf, hf_shelf;
};

// Each expected boost is strength × maximum × weight: half way, (14 - 7) / 14 = 0.5, gives 0.75 ×
// 9 × 0.5 = 3.375 dB and 0.75 × 3 × 0.5 = 1.125 dB.
const loudness_case LOUDNESS_CASES[] = {
    {"half way to the reference", 14, 7, 0.75, 9.0, 3.0, 3.375, 1.125, true, true},
    {"volume 0 is full weight", 14, 0, 0.75, 9.0, 3.0, 6.75, 2.25, true, true},
    {"at the reference", 14, 14, 0.75, 9.0, 3.0, 0.0, 0.0, false, false},
    {"above the reference", 14, 30, 0.75, 9.0, 3.0, 0.0, 0.0, false, false},
    {"below zero is clamped to full weight", 14, -7, 1.0, 4.0, 2.0, 4.0, 2.0, true, true},
    {"reference 0, volume 0", 0, 0, 1.0, 6.0, 3.0, 6.0, 3.0, true, true},
    {"reference 0, volume 1", 0, 1, 1.0, 6.0, 3.0, 0.0, 0.0, false, false},
    {"reference 1, volume 0", 1, 0, 0.5, 6.0, 3.0, 3.0, 1.5, true, true},
    {"reference 1, volume 1", 1, 1, 1.0, 6.0, 3.0, 0.0, 0.0, false, false},
    {"negative reference acts as 1", -5, 0, 1.0, 6.0, 3.0, 6.0, 3.0, true, true},
    {"exactly 0.01 dB reports but adds no shelf", 10, 0, 1.0, 0.01, 0.5, 0.01, 0.5, false, true},
    {"just above 0.01 dB adds a shelf", 10, 0, 1.0, 0.0100001, 0.01, 0.0100001, 0.01, true,
     false},
    {"zero strength", 14, 0, 0.0, 9.0, 3.0, 0.0, 0.0, false, false},
};

TEST(FilterDesign, LoudnessBoostsAndShelves)
{
    for (const loudness_case& lc : LOUDNESS_CASES) {
        SCOPED_TRACE(lc.name);
        eq_config c = plain_doc();
        c.preamp_db = -1.0;
        add_band(&c, EQ_PEAKING, 1000.0, 6.0, 1.0);
        add_band(&c, EQ_HIGHPASS, 60.0, 0.0, 0.707, 24);
        // Copied before loudness is switched on, so base is the same document without shelves.
        eq_config off = c;
        c.loudness_enabled = 1;
        c.ref_volume_index = lc.ref;
        c.strength = lc.strength;
        c.max_lf_boost_db = lc.max_lf;
        c.max_hf_boost_db = lc.max_hf;
        c.lf_corner_hz = 150.0;
        c.hf_corner_hz = 7000.0;

        double lf = 42.0, hf = 42.0;
        recipe_ptr r(eq_build(&c, lc.vol, &lf, &hf));
        recipe_ptr base(eq_build(&off, lc.vol, nullptr, nullptr));
        EXPECT_EQ(lf, lc.want_lf);
        EXPECT_EQ(hf, lc.want_hf);

        // The shelves come after the normalised sections and change neither
        // them nor the gain.
        int extra = (lc.lf_shelf ? 1 : 0) + (lc.hf_shelf ? 1 : 0);
        ASSERT_EQ(r->count, base->count + extra);
        // The gain must match the document without shelves, so the shelves play no part in the
        // normalisation.
        EXPECT_EQ(r->gain, base->gain);
        for (int i = 0; i < base->count; i++) EXPECT_TRUE(same_section(r.get(), i, base.get(), i));

        int i = base->count;
        if (lc.lf_shelf) {
            // Shelves are designed at the document's corner frequencies with Q 0.707 and the
            // reported boost as their gain.
            expect_section_is(r.get(), i, EQ_LOWSHELF, 150.0, lc.want_lf, 0.707, "low shelf");
            expect_section_db(r.get(), i, 0.0, lc.want_lf, "low shelf");
            i++;
        }
        if (lc.hf_shelf) {
            expect_section_is(r.get(), i, EQ_HIGHSHELF, 7000.0, lc.want_hf, 0.707, "high shelf");
            expect_section_db(r.get(), i, 24000.0, lc.want_hf, "high shelf");
        }
    }
}

TEST(FilterDesign, LoudnessShelvesAreAddedWithoutOutPointers)
{
    eq_config c = plain_doc();
    c.loudness_enabled = 1;
    recipe_ptr r(eq_build(&c, 7, nullptr, nullptr));
    ASSERT_EQ(r->count, 2);
    // The shelves are not normalised, so with no bands the gain stays exactly 1.
    EXPECT_EQ(r->gain, 1.0f);  // no bands: nothing to normalise
    // The corners 120 and 8000 Hz come from plain_doc; volume 7 of reference 14 gives the
    // half-weight boosts 3.375 and 1.125 dB.
    expect_section_is(r.get(), 0, EQ_LOWSHELF, 120.0, 3.375, 0.707, "low shelf");
    expect_section_is(r.get(), 1, EQ_HIGHSHELF, 8000.0, 1.125, 0.707, "high shelf");
}

}  // namespace
