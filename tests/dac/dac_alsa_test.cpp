// The alsa-lib backend without a sound card: the mappings onto alsa-lib's
// codes, the configuration it would set, and failures that leave a safe,
// not-ready handle with a tinyalsa-style text.
#include "dac/dac_alsa.h"

#include <gtest/gtest.h>

#if defined(SONODUCT_HAVE_ALSA)

#include <alsa/asoundlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Only the three named format constants map onto alsa-lib formats; the raw codes 2, 3 and -1 all
// give -1, so any unknown code is refused rather than passed through.
TEST(DacAlsa, FormatsMapOntoAlsaLibFormats)
{
    const struct {
        int format;
        int expected;
    } cases[] = {
        {DAC_FORMAT_S16_LE, SND_PCM_FORMAT_S16_LE},
        {DAC_FORMAT_S24_3LE, SND_PCM_FORMAT_S24_3LE},
        {DAC_FORMAT_S32_LE, SND_PCM_FORMAT_S32_LE},
        {2, -1},
        {3, -1},
        {-1, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(dac_alsa_format(c.format), c.expected) << c.format;
}

// The alsa-lib element types map onto the codes 0 to 5 in this order; SND_CTL_ELEM_TYPE_NONE and
// an unknown value such as 99 both fall to 6.
TEST(DacAlsa, ElementTypesMapOntoTinyalsaCodes)
{
    const struct {
        int elem;
        int expected;
    } cases[] = {
        {SND_CTL_ELEM_TYPE_BOOLEAN, 0},  {SND_CTL_ELEM_TYPE_INTEGER, 1},
        {SND_CTL_ELEM_TYPE_ENUMERATED, 2}, {SND_CTL_ELEM_TYPE_BYTES, 3},
        {SND_CTL_ELEM_TYPE_IEC958, 4},   {SND_CTL_ELEM_TYPE_INTEGER64, 5},
        {SND_CTL_ELEM_TYPE_NONE, 6},     {99, 6},
    };
    for (const auto& c : cases) EXPECT_EQ(dac_alsa_ctl_type(c.elem), c.expected) << c.elem;
}

// Builds a stereo 48000 Hz configuration; every other field stays zero from the `= {}` start, so
// the silence fields are 0 unless a caller sets them.
dac_config make_config(int format, unsigned period, unsigned count, unsigned start, unsigned stop)
{
    dac_config c = {};
    c.channels = 2;
    c.rate = 48000;
    c.format = format;
    c.period_size = period;
    c.period_count = count;
    c.start_threshold = start;
    c.stop_threshold = stop;
    return c;
}

// The buffer is period_size times period_count, e.g. 960 x 8 = 7680. A zero start threshold
// becomes half the buffer (7680 / 2 = 3840, or 15 / 2 = 7 by integer division for 5 x 3). A zero
// stop threshold becomes the whole buffer, and avail_min is always one period.
TEST(DacAlsa, ConfigurationBecomesExactHardwareAndSoftwareParameters)
{
    const struct {
        const char* what;
        dac_config config;
        unsigned long buffer, start, stop;
        int format;
    } cases[] = {
        {"media mode", make_config(DAC_FORMAT_S16_LE, 960, 8, 960, 7680), 7680, 960, 7680,
         SND_PCM_FORMAT_S16_LE},
        {"call mode", make_config(DAC_FORMAT_S24_3LE, 480, 2, 480, 960), 960, 480, 960,
         SND_PCM_FORMAT_S24_3LE},
        {"library defaults for zero thresholds", make_config(DAC_FORMAT_S32_LE, 960, 8, 0, 0), 7680,
         3840, 7680, SND_PCM_FORMAT_S32_LE},
        {"odd buffer halves downwards", make_config(DAC_FORMAT_S16_LE, 5, 3, 0, 0), 15, 7, 15,
         SND_PCM_FORMAT_S16_LE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dac_alsa_params p;
        // Filling every byte with 0xff means a field the conversion forgets to set cannot pass by
        // happening to match a zero expectation.
        memset(&p, 0xff, sizeof p);
        ASSERT_EQ(dac_alsa_params_from_config(&c.config, &p), 0);
        EXPECT_EQ(p.access, (int)SND_PCM_ACCESS_RW_INTERLEAVED);
        EXPECT_EQ(p.format, c.format);
        EXPECT_EQ(p.channels, 2u);
        EXPECT_EQ(p.rate, 48000u);
        EXPECT_EQ(p.period_size, (unsigned long)c.config.period_size);
        EXPECT_EQ(p.periods, c.config.period_count);
        EXPECT_EQ(p.buffer_size, c.buffer);
        EXPECT_EQ(p.start_threshold, c.start);
        EXPECT_EQ(p.stop_threshold, c.stop);
        EXPECT_EQ(p.avail_min, (unsigned long)c.config.period_size);
        EXPECT_EQ(p.silence_threshold, 0u);
        EXPECT_EQ(p.silence_size, 0u);
    }
    // Non-zero silence values are passed through unchanged, unlike the zero defaults checked
    // above.
    dac_config silence = make_config(DAC_FORMAT_S16_LE, 960, 8, 960, 7680);
    silence.silence_threshold = 11;
    silence.silence_size = 22;
    dac_alsa_params p;
    ASSERT_EQ(dac_alsa_params_from_config(&silence, &p), 0);
    EXPECT_EQ(p.silence_threshold, 11u);
    EXPECT_EQ(p.silence_size, 22u);
}

// Each bad copy differs from the good configuration in one field only: format 2 has no mapping,
// and zero channels, rate, period size or period count are each enough to refuse.
TEST(DacAlsa, ConfigurationsThatCannotBeSetAreRefused)
{
    const dac_config good = make_config(DAC_FORMAT_S16_LE, 960, 8, 960, 7680);
    dac_config bad[5] = {good, good, good, good, good};
    bad[0].format = 2;
    bad[1].channels = 0;
    bad[2].rate = 0;
    bad[3].period_size = 0;
    bad[4].period_count = 0;
    for (const auto& c : bad) {
        dac_alsa_params p;
        EXPECT_EQ(dac_alsa_params_from_config(&c, &p), -1);
    }
}

// Runs `fn` with standard error going to a temporary file; returns the text.
template <typename F>
std::string stderr_of(F fn)
{
    // Flushing first keeps text buffered before the call out of the capture.
    fflush(stderr);
    FILE* f = tmpfile();
    // With no temp file the marker text can never equal an expected "", so a comparison fails
    // instead of passing by accident.
    if (!f) return "<no temp file>";
    // A duplicate of descriptor 2 is kept so the real standard error can be put back once fn has
    // run.
    int saved = dup(2);
    dup2(fileno(f), 2);
    fn();
    // Flushing again makes sure everything fn printed reaches the file before descriptor 2 is
    // restored.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    // The file position is at its end after writing, so it is rewound before reading the captured
    // text.
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
}

TEST(DacAlsa, OpeningACardThatDoesNotExistGivesASafeNotReadyHandle)
{
    const dac_ops& alsa = dac_alsa_ops;
    const dac_config cfg = make_config(DAC_FORMAT_S16_LE, 960, 8, 960, 7680);
    dac_pcm* a = nullptr;
    dac_pcm* b = nullptr;
    std::string printed = stderr_of([&] {
        a = alsa.pcm_open(99, 0, DAC_PCM_OUT, &cfg);
        b = alsa.pcm_open(98, 3, DAC_PCM_OUT, &cfg);
    });
    EXPECT_EQ(printed, "");  // the library prints nothing
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(alsa.pcm_is_ready(a), 0);
    EXPECT_EQ(a, b);  // one shared failure handle, the latest text
    const std::string text = alsa.pcm_get_error(b);
    // The numbers come from the second open (device 3, card 98), which shows that the shared
    // handle holds the latest failure's text.
    const std::string head = "cannot open device (3) for card (98): ";
    EXPECT_EQ(text.compare(0, head.size(), head), 0) << text;
    EXPECT_GT(text.size(), head.size()) << "the system's error text follows";

    // 3840 bytes is 960 frames of 2-channel S16_LE (960 x 2 x 2). On the failure handle, write,
    // stop and prepare all return -1 and leave the text unchanged, and closing the same handle
    // twice returns 0 both times.
    uint8_t block[3840] = {};
    EXPECT_EQ(alsa.pcm_write(b, block, sizeof block), -1);
    EXPECT_EQ(alsa.pcm_stop(b), -1);
    EXPECT_EQ(alsa.pcm_prepare(b), -1);
    EXPECT_EQ(alsa.pcm_get_error(b), text);
    EXPECT_EQ(alsa.pcm_close(b), 0);
    EXPECT_EQ(alsa.pcm_close(a), 0);
}

// Format 7 has no mapping, so the handle carries the hw params text rather than the "cannot open
// device" text seen for a missing card.
TEST(DacAlsa, ARefusedConfigurationFailsBeforeTheDeviceIsTouched)
{
    const dac_ops& alsa = dac_alsa_ops;
    dac_config cfg = make_config(7, 960, 8, 960, 7680);
    dac_pcm* p = alsa.pcm_open(99, 0, DAC_PCM_OUT, &cfg);
    EXPECT_EQ(alsa.pcm_is_ready(p), 0);
    EXPECT_STREQ(alsa.pcm_get_error(p), "cannot set hw params: Invalid argument");
    EXPECT_EQ(alsa.pcm_close(p), 0);
}

// A missing card gives a null mixer rather than a failure handle, and nothing is printed.
TEST(DacAlsa, ACardWithoutAControlDeviceHasNoMixer)
{
    const dac_ops& alsa = dac_alsa_ops;
    dac_mixer* m = nullptr;
    std::string printed = stderr_of([&] { m = alsa.mixer_open(99); });
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(printed, "");
}

}  // namespace

#endif
