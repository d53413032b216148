// Choosing the backend by name, and the format names and sizes of the seam.
#include "dac/dac.h"

#include <gtest/gtest.h>

namespace {

// What an unset SONODUCT_DAC gives: the first real backend that was built.
const dac_ops* default_backend()
{
#if defined(SONODUCT_HAVE_TINYALSA)
    return &dac_tinyalsa_ops;
#elif defined(SONODUCT_HAVE_ALSA)
    return &dac_alsa_ops;
#else
    return &dac_sim_ops;
#endif
}

// Returns a backend for a name only when that backend was compiled in, otherwise null; "sim" is
// always present.
const dac_ops* built(const char* name)
{
#if defined(SONODUCT_HAVE_TINYALSA)
    if (std::string(name) == "tinyalsa") return &dac_tinyalsa_ops;
#endif
#if defined(SONODUCT_HAVE_ALSA)
    if (std::string(name) == "alsa") return &dac_alsa_ops;
#endif
    if (std::string(name) == "sim") return &dac_sim_ops;
    return nullptr;
}

class DacSelect : public ::testing::Test {
protected:
    // g_dac is global, so it is saved here and restored in TearDown to keep each test's selection
    // from reaching later tests.
    void SetUp() override { saved_ = g_dac; }
    void TearDown() override { g_dac = saved_; }
    const dac_ops* saved_ = nullptr;
};

TEST_F(DacSelect, TheBackendInUseStartsAsTheDefault)
{
    EXPECT_EQ(g_dac, default_backend());
    ASSERT_NE(g_dac, nullptr);
    EXPECT_NE(g_dac->pcm_open, nullptr);
}

TEST_F(DacSelect, NamesChooseTheBackendsThatWereBuilt)
{
    const struct {
        const char* name;
        const dac_ops* expected;  // null: refused, g_dac unchanged
    } cases[] = {
        {"sim", &dac_sim_ops},
        {"alsa", built("alsa")},
        {"tinyalsa", built("tinyalsa")},
        {nullptr, default_backend()},
        {"", default_backend()},
        {"SIM", nullptr},
        {"sim ", nullptr},
        {"pulse", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        // Start from a backend that none of the expectations can be confused with.
        static const dac_ops marker = {};
        g_dac = &marker;
        EXPECT_EQ(dac_select(c.name), c.expected ? 0 : -1);
        EXPECT_EQ(g_dac, c.expected ? c.expected : &marker);
        // dac_backend is checked only for non-empty names: dac_select treats null and "" as the
        // default, but dac_backend(nullptr) gives null.
        if (c.name && c.name[0]) {
            EXPECT_EQ(dac_backend(c.name), c.expected);
        }
        if (c.expected) {
            // For a null or empty name, the selected backend reports the default backend's own
            // name.
            const char* want = c.name && c.name[0] ? c.name : default_backend()->name;
            EXPECT_STREQ(g_dac->name, want);
        }
    }
    EXPECT_EQ(dac_backend(nullptr), nullptr);
}

// Raw codes 0, 1 and 4 give the same results as the three constants. The codes 2, 3 and -1 give
// "?" and 0 bytes.
TEST(DacFormat, NamesAndBytesPerSample)
{
    const struct {
        int format;
        const char* name;
        unsigned bytes;
    } cases[] = {
        {DAC_FORMAT_S16_LE, "S16_LE", 2}, {DAC_FORMAT_S24_3LE, "S24_3LE", 3},
        {DAC_FORMAT_S32_LE, "S32_LE", 4}, {0, "S16_LE", 2},
        {1, "S32_LE", 4},                 {4, "S24_3LE", 3},
        {2, "?", 0},                      {3, "?", 0},
        {-1, "?", 0},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(dac_format_name(c.format), c.name) << c.format;
        EXPECT_EQ(dac_format_bytes(c.format), c.bytes) << c.format;
    }
}

}  // namespace
