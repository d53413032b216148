// The control thread's decisions, driven without threads or sleeps: volume
// lines, card watch, active source, call detection and the pause length.
#include "control/control.h"

#include "tests/support/root.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Starting values that no line below produces by accident, so "unchanged"
// is visible.
constexpr float G0_MEDIA = 0.25f;
constexpr float G0_PHONE = 0.5f;
constexpr float G0_NAV = 0.75f;
// V0 is a volume index inside the 0..40 range the index cases accept, and it differs from every
// index a case writes (0, 7, 12, 22, 40), so a rejected index token shows up as V0.
constexpr int V0 = 14;

// One case feeds one line to control_volume_apply. The line's tokens go, in order, to the media,
// phone and nav gains and then to the volume index. The case lists the values expected afterwards
// and the count the call returns.
struct volume_case {
    const char* name;
    std::string line;
    float media, phone, nav;
    int vol;
    // Counted per token that changed something. In "-600 MUTED KEEP 22", the media gain, the phone
    // gain and the index are stored, but KEEP stores nothing, so the count is 3.
    int stored;  // values stored
};

// 10^(x/2000) as the single-precision power function gives it.
float db100(float x) { return powf(10.0f, x / 2000.0f); }

// Gain tokens are hundredths of a decibel: "-600" is -6 dB, giving 10^(-600/2000) ≈ 0.501. MUTED
// gives exactly 0 and -inf also gives 0. A positive value such as "250" is held to 1.0. Upper-case
// words must match exactly, and an index is kept only within 0..40.
std::vector<volume_case> volume_cases()
{
    // 155 spaces put "-6001" at characters 156..160. The line is cut after 159 characters, so the
    // parser sees only "-600".
    std::string spaces155(155, ' ');
    // 160 spaces push "22" past the cut, so the index keeps V0 even though the three gain tokens
    // before the spaces are applied.
    std::string spaces160(160, ' ');
    return {
        {"MixedTokensAndIndex", "-600 MUTED KEEP 22", db100(-600.0f), 0.0f, G0_NAV, 22, 3},
        {"ThreeTokensLeaveIndex", "250 0 -600", 1.0f, 1.0f, db100(-600.0f), V0, 3},
        {"IndexAboveRangeIgnored", "KEEP KEEP KEEP 41", G0_MEDIA, G0_PHONE, G0_NAV, V0, 0},
        {"NegativeIndexIgnored", "KEEP KEEP KEEP -1", G0_MEDIA, G0_PHONE, G0_NAV, V0, 0},
        {"IndexTrailingTextIgnored", "KEEP KEEP KEEP 12abc", G0_MEDIA, G0_PHONE, G0_NAV, 12, 1},
        {"IndexLowerBound", "KEEP KEEP KEEP 0", G0_MEDIA, G0_PHONE, G0_NAV, 0, 1},
        {"IndexUpperBound", "KEEP KEEP KEEP 40", G0_MEDIA, G0_PHONE, G0_NAV, 40, 1},
        {"IndexWithoutDigitIgnored", "KEEP KEEP KEEP +x", G0_MEDIA, G0_PHONE, G0_NAV, V0, 0},
        {"IndexHugeIgnored", "KEEP KEEP KEEP 99999999999999999999", G0_MEDIA, G0_PHONE, G0_NAV, V0,
         0},
        {"NonNumberAndNanLeaveGains", "abc nan NaN", G0_MEDIA, G0_PHONE, G0_NAV, V0, 0},
        {"MinusInfinityIsSilence", "-inf", 0.0f, G0_PHONE, G0_NAV, V0, 1},
        {"PlusInfinityCapped", "KEEP inf", G0_MEDIA, 1.0f, G0_NAV, V0, 1},
        {"ZeroIsUnity", "0", 1.0f, G0_PHONE, G0_NAV, V0, 1},
        {"TrailingTextAfterNumber", "-1200dB", db100(-1200.0f), G0_PHONE, G0_NAV, V0, 1},
        {"ExponentNotation", "-1e2", db100(-100.0f), G0_PHONE, G0_NAV, V0, 1},
        {"WordsAreUpperCaseExact", "muted Muted MUTEDX", G0_MEDIA, G0_PHONE, G0_NAV, V0, 0},
        {"EmptyLine", "", G0_MEDIA, G0_PHONE, G0_NAV, V0, 0},
        {"BlankLine", " \t\r\n", G0_MEDIA, G0_PHONE, G0_NAV, V0, 0},
        {"RunsOfSeparators", "\t -600 \r MUTED\t\t-300 7\r\n", db100(-600.0f), 0.0f,
         db100(-300.0f), 7, 4},
        {"OnlyTheFirstLineCounts", "-600\n0 0 0 30\n", db100(-600.0f), G0_PHONE, G0_NAV, V0, 1},
        {"TokensAfterTheFourthIgnored", "KEEP KEEP KEEP 22 5 MUTED", G0_MEDIA, G0_PHONE, G0_NAV, 22,
         1},
        // Characters 156..159 are "-600"; the "1" is the 160th and is cut.
        {"LongLineCutAfter159", spaces155 + "-6001", db100(-600.0f), G0_PHONE, G0_NAV, V0, 1},
        {"TokenBeyondTheCutIgnored", "0 0 0" + spaces160 + "22", 1.0f, 1.0f, 1.0f, V0, 3},
    };
}

class VolumeLine : public ::testing::TestWithParam<volume_case> {};

TEST_P(VolumeLine, SetsGainsAndIndexAsTheTokensSay)
{
    const volume_case& c = GetParam();
    // Each case starts from the distinct G0 gains and V0, so a token that is ignored leaves a
    // value that can be told apart from one that was written.
    std::atomic<float> gains[3] = {{G0_MEDIA}, {G0_PHONE}, {G0_NAV}};
    std::atomic<int> vol{V0};
    // control_volume_apply writes through the atomics and returns how many values it stored, which
    // is checked against c.stored.
    int stored = control_volume_apply(c.line.c_str(), gains, &vol);
    // Exact float comparison: the expectations are the same single-precision
    // operations, not approximations.
    EXPECT_EQ(gains[0].load(), c.media);
    EXPECT_EQ(gains[1].load(), c.phone);
    EXPECT_EQ(gains[2].load(), c.nav);
    EXPECT_EQ(vol.load(), c.vol);
    EXPECT_EQ(stored, c.stored);
}

// The case name becomes the gtest name, so names must be unique and hold only identifier
// characters.
INSTANTIATE_TEST_SUITE_P(Lines, VolumeLine, ::testing::ValuesIn(volume_cases()),
                         [](const ::testing::TestParamInfo<volume_case>& i) { return i.param.name; });

TEST(VolumeLine, MinusSixDbIsAboutHalf)
{
    std::atomic<float> gains[3] = {{1.0f}, {1.0f}, {1.0f}};
    std::atomic<int> vol{V0};
    // -600 hundredths is -6 dB: 10^(-0.3) = 0.501187, which is close to half amplitude.
    control_volume_apply("-600", gains, &vol);
    EXPECT_NEAR(gains[0].load(), 0.501187, 1e-6);
}

TEST(VolumeLine, NoGainEverExceedsUnity)
{
    // Every line here is zero or more decibels, or a huge, infinite or hexadecimal number.
    // Starting from a gain of 0, each one must end exactly at 1.0, never above it.
    for (const char* line : {"1", "250", "2000", "1e30", "inf", "0x7fffffff"}) {
        std::atomic<float> gains[3] = {{0.0f}, {0.0f}, {0.0f}};
        std::atomic<int> vol{V0};
        control_volume_apply(line, gains, &vol);
        EXPECT_EQ(gains[0].load(), 1.0f) << line;
    }
}

// ---- card watch ----

struct card_case {
    const char* name;
    std::vector<int> results;    // best_usb_card per cycle
    // Parallel to results, one entry per cycle, so the two vectors must have the same length.
    std::vector<int> published;  // 1 where the result is stored into g_want_card
};

class CardWatch : public ::testing::TestWithParam<card_case> {};

TEST_P(CardWatch, PublishesFromTheThirdEqualResultOn)
{
    const card_case& c = GetParam();
    // Checked first, because the loop indexes published with the positions of results.
    ASSERT_EQ(c.results.size(), c.published.size());
    control_card_watch w;
    control_card_init(&w);
    // control_card_step returns 1 when a result is published. The cases show this happens once a
    // result has repeated the previous one twice in a row. card_prev starts at -1, so a run of -1
    // from the start publishes already in cycle 2, while 3,3,3 publishes only in cycle 3.
    for (size_t i = 0; i < c.results.size(); i++)
        EXPECT_EQ(control_card_step(&w, c.results[i]), c.published[i]) << "cycle " << i + 1;
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, CardWatch,
    ::testing::Values(
        card_case{"SameCardEveryCycle", {3, 3, 3, 3, 3}, {0, 0, 1, 1, 1}},
        card_case{"AlternatingNeverPublished", {3, 4, 3, 4, 3, 4, 3, 4}, {0, 0, 0, 0, 0, 0, 0, 0}},
        card_case{"NoCardFromTheStartInTheSecondCycle", {-1, -1, -1}, {0, 1, 1}},
        card_case{"ChangeStartsCountingAgain", {3, 3, 3, 5, 5, 5, 5}, {0, 0, 1, 0, 0, 1, 1}},
        card_case{"OneOddCycleBreaksTheRun", {2, 2, 7, 2, 2, 2}, {0, 0, 0, 0, 0, 1}},
        card_case{"CardLostAfterPublishing", {1, 1, 1, -1, -1, -1}, {0, 0, 1, 0, 0, 1}}),
    [](const ::testing::TestParamInfo<card_case>& i) { return i.param.name; });

TEST(CardWatch, RepeatCountStopsAtTen)
{
    control_card_watch w;
    control_card_init(&w);
    EXPECT_EQ(w.card_prev, -1);
    EXPECT_EQ(w.card_repeat, 0);
    // After 25 equal steps the repeat count is held at 10 instead of growing, so long stable runs
    // cannot overflow it.
    for (int i = 0; i < 25; i++) control_card_step(&w, 4);
    EXPECT_EQ(w.card_repeat, 10);
    EXPECT_EQ(w.card_prev, 4);
    // A different card resets the count to 0 and publishes nothing, so the new card needs its own
    // run before it is published.
    EXPECT_EQ(control_card_step(&w, 6), 0);
    EXPECT_EQ(w.card_repeat, 0);
}

// ---- active source ----

struct source_case {
    // Peak levels of the media, phone and nav streams.
    int m, p, n;
    const char* source;
};

class ActiveSource : public ::testing::TestWithParam<source_case> {};

// A peak below 80 counts as silent. The loudest source at or above 80 wins, and ties go to media
// first, then phone. So {0,79,80} is nav, because 79 is under the threshold, and {100,101,50} is
// phone.
TEST_P(ActiveSource, LoudestAboveThresholdTiesToMediaThenPhone)
{
    const source_case& c = GetParam();
    EXPECT_STREQ(control_active_source(c.m, c.p, c.n), c.source)
        << c.m << "," << c.p << "," << c.n;
}

INSTANTIATE_TEST_SUITE_P(Peaks, ActiveSource,
                         ::testing::Values(source_case{80, 80, 80, "media"},
                                           source_case{0, 80, 80, "phone"},
                                           source_case{0, 79, 80, "nav"},
                                           source_case{79, 79, 79, "none"},
                                           source_case{0, 0, 0, "none"},
                                           source_case{80, 0, 0, "media"},
                                           source_case{79, 80, 79, "phone"},
                                           source_case{0, 0, 80, "nav"},
                                           source_case{100, 101, 50, "phone"},
                                           source_case{100, 50, 101, "nav"},
                                           source_case{32767, 32767, 0, "media"}));

// ---- call detection ----

struct detect_case {
    // Non-null text is taken as the contents of the call status file.
    const char* text;  // null: no file or no bytes
    int pk_p;
    int active;
};

class CallDetect : public ::testing::TestWithParam<detect_case> {};

// With text, only an upper-case RUNNING makes the call active, and the phone peak is not looked
// at: "closed" with peak 20000 gives 0. With no text, a phone peak above 500 decides, so 501 gives
// 1 and 500 gives 0.
TEST_P(CallDetect, FileDecidesElsePhonePeak)
{
    const detect_case& c = GetParam();
    EXPECT_EQ(control_call_detect(c.text, c.pk_p), c.active)
        << (c.text ? c.text : "(none)") << " peak " << c.pk_p;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CallDetect,
    ::testing::Values(detect_case{"state: RUNNING\nowner_pid   : 1234\n", 0, 1},
                      detect_case{"state: PREPARED\n", 0, 0},
                      detect_case{"closed\n", 20000, 0},  // a readable file overrides the peak
                      detect_case{"state: running\n", 0, 0},
                      detect_case{nullptr, 501, 1},
                      detect_case{nullptr, 500, 0},
                      detect_case{nullptr, 0, 0}));

TEST(CallStep, HangsOverFor99InactiveStepsAndDropsAtThe100th)
{
    int hold = 0;
    // An active step sets hold to 100 and reports active. Each inactive step then lowers hold by
    // one and keeps reporting active until hold reaches 0.
    EXPECT_EQ(control_call_step(&hold, 0), 0);
    EXPECT_EQ(control_call_step(&hold, 1), 1);
    EXPECT_EQ(hold, 100);
    for (int i = 1; i <= 99; i++) ASSERT_EQ(control_call_step(&hold, 0), 1) << "inactive step " << i;
    EXPECT_EQ(control_call_step(&hold, 0), 0);
    EXPECT_EQ(hold, 0);
    // Once hold is 0, further inactive steps leave it at 0; it does not go negative.
    EXPECT_EQ(control_call_step(&hold, 0), 0);
    EXPECT_EQ(hold, 0);
}

TEST(CallStep, ActiveStepRestartsTheHangOver)
{
    int hold = 0;
    control_call_step(&hold, 1);
    for (int i = 0; i < 50; i++) control_call_step(&hold, 0);
    // 100 minus 50 inactive steps leaves 50. The next active step restores the full 100 rather
    // than adding to it.
    EXPECT_EQ(hold, 50);
    EXPECT_EQ(control_call_step(&hold, 1), 1);
    EXPECT_EQ(hold, 100);
}

class CallRead : public ::testing::Test {
protected:
    void SetUp() override { dir = root_make("callread"); }
    void TearDown() override { root_remove(dir); }
    std::string dir;
};

TEST_F(CallRead, MissingFileIsNoText)
{
    // One byte more than the read limit, so the text always has room for its terminator.
    char buf[CONTROL_CALL_READ_BYTES + 1];
    // A missing file gives -1, which is distinct from the 0 returned for a file with no bytes.
    EXPECT_EQ(control_call_read((dir + "/absent").c_str(), buf, (int)sizeof buf), -1);
}

TEST_F(CallRead, EmptyFileReadsNoBytes)
{
    ASSERT_TRUE(write_file(dir + "/status", ""));
    char buf[CONTROL_CALL_READ_BYTES + 1];
    EXPECT_EQ(control_call_read((dir + "/status").c_str(), buf, (int)sizeof buf), 0);
}

TEST_F(CallRead, ReadsAtMost255Bytes)
{
    // "RUNNING" beyond byte 255 is never seen.
    ASSERT_TRUE(write_file(dir + "/status", std::string(255, 'x') + "RUNNING"));
    char buf[CONTROL_CALL_READ_BYTES + 1];
    // The buffer is filled with 'Z' first, so the test can see that the reader itself wrote the
    // terminator at buf[255].
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(control_call_read((dir + "/status").c_str(), buf, (int)sizeof buf), 255);
    EXPECT_EQ(buf[255], '\0');
    // The 255 bytes read are all 'x', so detection sees no RUNNING and gives 0.
    EXPECT_EQ(control_call_detect(buf, 0), 0);
}

TEST_F(CallRead, KernelStatusText)
{
    ASSERT_TRUE(write_file(dir + "/status", "state: RUNNING\nowner_pid   : 812\n"));
    char buf[CONTROL_CALL_READ_BYTES + 1];
    int n = control_call_read((dir + "/status").c_str(), buf, (int)sizeof buf);
    // "state: RUNNING\n" is 15 bytes and "owner_pid   : 812\n" is 18 bytes, making 33.
    EXPECT_EQ(n, 33);
    EXPECT_EQ(control_call_detect(buf, 0), 1);
}

TEST_F(CallRead, DirectoryReadsNoBytes)
{
    // A directory at the status path gives 0, the same count as an empty file, not the -1 of a
    // missing one.
    ASSERT_TRUE(make_dirs(dir + "/status"));
    char buf[CONTROL_CALL_READ_BYTES + 1];
    EXPECT_EQ(control_call_read((dir + "/status").c_str(), buf, (int)sizeof buf), 0);
}

// ---- pause ----

TEST(PauseSteps, WholeTwentyMillisecondStepsOfThePollPeriod)
{
    struct {
        int poll_ms, steps;
    } cases[] = {{20, 1}, {30, 1}, {39, 1}, {40, 2}, {50, 2}, {200, 10}, {1000, 50}};
    // The result is the poll period divided by 20 with the remainder dropped: 39 ms gives 1 step,
    // 40 ms gives 2 and 1000 ms gives 50.
    for (auto& c : cases) EXPECT_EQ(control_pause_steps(c.poll_ms), c.steps) << c.poll_ms;
}

}  // namespace
