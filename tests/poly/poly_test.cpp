// The interpolation table against its defining properties and against a
// kernel computed here, independently of poly_build.
#include "bridge/poly.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// poly_build is deterministic, so one table serves every test.
class PolyTable : public ::testing::Test {
protected:
    static void SetUpTestSuite() { poly_build(); }
    static float tap(int j, int k) { return g_poly[j * POLY_TAPS + k]; }
};

// I0(z) by its power series with z^2 given: sum of ((z^2/4)^m / (m!)^2),
// built term by term as the kernel definition asks.
double ref_i0_sq(double y, int* terms)
{
    double sum = 1.0, term = 1.0;
    int m = 0;
    while (m < 49) {
        m++;
        term = term * (y / (double)(4 * m * m));
        sum = sum + term;
        if (term < sum * 1e-14) break;
    }
    if (terms) *terms = m;
    return sum;
}

// One row of the kernel the straightforward way: sinc x Kaiser window at
// t = (k - 15) - j/1024, normalised by the rounded double sum.
std::vector<float> ref_row(int j)
{
    const double pi = 3.141592653589793;
    const double i0_10 = ref_i0_sq(10.0 * 10.0, nullptr);
    std::vector<float> row(32);
    double sum = 0.0;
    for (int k = 0; k < 32; k++) {
        double t = (double)(k - 15) - (double)j / 1024.0;
        double sinc = std::fabs(t) < 1e-9 ? 1.0 : std::sin(t * pi) / (t * pi);
        double r = t / 16.0;
        double w = 0.0;
        if (std::fabs(r) < 1.0) {
            double arg = 10.0 * std::sqrt(std::fma(-r, r, 1.0));
            w = ref_i0_sq(arg * arg, nullptr) / i0_10;
        }
        double h = sinc * w;
        row[k] = (float)h;
        sum += h;
    }
    float s = (float)sum;
    for (float& v : row) v = v / s;
    return row;
}

TEST_F(PolyTable, RowZeroPassesFrameNThrough)
{
    EXPECT_EQ(tap(0, 15), 1.0f);
    EXPECT_EQ(tap(0, 31), 0.0f);  // window edge, t = +16
    for (int k = 0; k < 31; k++) {
        if (k == 15) continue;
        EXPECT_LT(std::fabs(tap(0, k)), 1e-16f) << "tap " << k;
    }
}

TEST_F(PolyTable, HalfFrameRowIsSymmetricWithTwoEqualPeaks)
{
    for (int k = 0; k < 16; k++) EXPECT_EQ(tap(512, k), tap(512, 31 - k)) << "tap " << k;
    EXPECT_GT(tap(512, 15), 0.0f);
    EXPECT_LT(tap(512, 14), 0.0f);
    for (int k = 0; k < 32; k++) {
        if (k == 15 || k == 16) continue;
        EXPECT_LT(std::fabs(tap(512, k)), tap(512, 15)) << "tap " << k;
    }
}

TEST_F(PolyTable, RowsJAndComplementAreMirrorImages)
{
    for (int j = 1; j < POLY_PHASES; j++)
        for (int k = 0; k < POLY_TAPS; k++)
            ASSERT_EQ(tap(j, k), tap(POLY_PHASES - j, 31 - k)) << "row " << j << " tap " << k;
}

TEST_F(PolyTable, EveryRowSumsToOne)
{
    for (int j = 0; j < POLY_PHASES; j++) {
        double s = 0.0;
        for (int k = 0; k < POLY_TAPS; k++) s += tap(j, k);
        ASSERT_NEAR(s, 1.0, 2e-7) << "row " << j;
    }
}

TEST_F(PolyTable, EveryRowMatchesIndependentKernelBitForBit)
{
    for (int j = 0; j < POLY_PHASES; j++) {
        std::vector<float> want = ref_row(j);
        for (int k = 0; k < POLY_TAPS; k++) {
            uint32_t got_bits, want_bits;
            float got = tap(j, k);
            std::memcpy(&got_bits, &got, 4);
            std::memcpy(&want_bits, &want[k], 4);
            ASSERT_EQ(got_bits, want_bits) << "row " << j << " tap " << k << ": " << got
                                           << " vs " << want[k];
        }
    }
}

// The library's Bessel function as a cross-check on the kernel formula
// itself (a different algorithm, so only close, not equal).
TEST_F(PolyTable, RowsAgreeWithLibraryBesselKernel)
{
    const double pi = 3.141592653589793;
    const int rows[] = {1, 300, 512, 901};
    for (int j : rows) {
        double h[32], sum = 0.0;
        for (int k = 0; k < 32; k++) {
            double t = (double)(k - 15) - j / 1024.0;
            double w = std::fabs(t) < 16.0
                           ? std::cyl_bessel_i(0.0, 10.0 * std::sqrt(1.0 - (t / 16) * (t / 16))) /
                                 std::cyl_bessel_i(0.0, 10.0)
                           : 0.0;
            h[k] = std::sin(pi * t) / (pi * t) * w;
            sum += h[k];
        }
        for (int k = 0; k < 32; k++)
            EXPECT_NEAR(tap(j, k), h[k] / sum, 1e-7) << "row " << j << " tap " << k;
    }
}

struct bessel_case {
    double y;        // squared argument
    int max_terms;   // the relative test must have stopped the series by then
};

TEST(BesselI0, SeriesMatchesLibraryAndStopsEarly)
{
    const bessel_case cases[] = {
        {0.0, 1}, {1e-6, 3}, {1.0, 12}, {25.0, 30}, {64.0, 30}, {100.0, 22},
    };
    for (const bessel_case& c : cases) {
        int terms = -1;
        double v = bessel_i0_series(c.y, &terms);
        double want = std::cyl_bessel_i(0.0, std::sqrt(c.y));
        EXPECT_NEAR(v, want, want * 1e-13) << "y " << c.y;
        EXPECT_EQ(v, bessel_i0(c.y)) << "y " << c.y;
        EXPECT_GE(terms, 1);
        EXPECT_LE(terms, c.max_terms) << "y " << c.y;
    }
}

TEST(BesselI0, LargestKernelArgumentNeedsTwentyTwoTerms)
{
    int terms = -1;
    double v = bessel_i0_series(100.0, &terms);
    EXPECT_EQ(terms, 22);
    int ref_terms = -1;
    EXPECT_EQ(v, ref_i0_sq(100.0, &ref_terms));
    EXPECT_EQ(ref_terms, 22);
}

// Every squared argument the kernel uses: the order of the rounding steps
// (quotient first, then the product) shows in the double result.
TEST(BesselI0, EveryKernelArgumentMatchesSeriesBitForBit)
{
    for (int j = 0; j < 1024; j++) {
        for (int k = 0; k < 32; k++) {
            double r = ((double)(k - 15) - (double)j / 1024.0) / 16.0;
            if (std::fabs(r) >= 1.0) continue;
            double z = 10.0 * std::sqrt(std::fma(-r, r, 1.0));
            double y = z * z;
            double got = bessel_i0(y), want = ref_i0_sq(y, nullptr);
            ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << "y " << y;
        }
    }
}

TEST(BesselI0, SeriesIsCutAfterFortyNineTerms)
{
    int terms = -1;
    bessel_i0_series(1e6, &terms);  // far outside the kernel's range
    EXPECT_EQ(terms, 49);
}

}  // namespace
