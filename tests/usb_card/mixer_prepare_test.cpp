// Mixer preparation: the listing printed and the values driven, through a
// fake backend that records every mixer call, and once end to end over the
// simulated DAC's mixer file.
#include "bridge/usb_card.h"

#include "dac/dac.h"
#include "tests/support/root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// ---- a fake mixer -------------------------------------------------------

struct fake_ctl {
    const char* name;        // null: a control without a name
    int type;
    int min;
    int max;
    std::vector<int> values;
    bool missing;            // mixer_get_ctl gives null for it
};

struct fake_mixer_state {
    bool has_mixer = true;
    bool setters_fail = false;
    std::vector<fake_ctl> ctls;
    std::vector<std::string> calls;  // "get 2/0", "pct 0/1=100", "set 1/0=1", "close"
    int opens = 0;
    unsigned opened_card = 0;
};

fake_mixer_state g_fake;
int g_fake_mixer_token;  // the address handed out as the mixer

std::string call_text(const char* what, dac_mixer_ctl* c, unsigned id, int v = -1)
{
    // The index is recovered by pointer difference, which only works because fake_get_ctl hands
    // out addresses inside g_fake.ctls, so the vector must not grow or be reassigned while
    // mixer_prepare holds controls.
    size_t index = (size_t)((fake_ctl*)c - g_fake.ctls.data());
    char buf[64];
    // A value of -1 marks a read, which is logged without the "=value" part.
    if (v == -1) {
        snprintf(buf, sizeof buf, "%s %zu/%u", what, index, id);
    } else {
        snprintf(buf, sizeof buf, "%s %zu/%u=%d", what, index, id, v);
    }
    return buf;
}

// These PCM entries only fill the table's PCM slots, reporting failure or nothing.
dac_pcm* fake_pcm_open(unsigned, unsigned, unsigned, const dac_config*) { return nullptr; }
int fake_pcm_is_ready(dac_pcm*) { return 0; }
int fake_pcm_write(dac_pcm*, const void*, unsigned) { return -1; }
const char* fake_pcm_get_error(dac_pcm*) { return ""; }
int fake_pcm_int(dac_pcm*) { return -1; }
int fake_pcm_close(dac_pcm*) { return 0; }

// Counts opens and records the card, so tests can check that mixer_prepare opens exactly one
// mixer, and for the right card.
dac_mixer* fake_mixer_open(unsigned card)
{
    g_fake.opens++;
    g_fake.opened_card = card;
    // Only the token's address matters; a null return is how the no-mixer case is simulated.
    return g_fake.has_mixer ? (dac_mixer*)&g_fake_mixer_token : nullptr;
}
unsigned fake_num_ctls(dac_mixer*) { return (unsigned)g_fake.ctls.size(); }
dac_mixer_ctl* fake_get_ctl(dac_mixer*, unsigned id)
{
    // An out-of-range id or a control marked missing yields null; in the listing test, control 7
    // then prints no line, yet the next one is still numbered [8].
    if (id >= g_fake.ctls.size() || g_fake.ctls[id].missing) return nullptr;
    return (dac_mixer_ctl*)&g_fake.ctls[id];
}
const char* fake_get_name(dac_mixer_ctl* c) { return ((fake_ctl*)c)->name; }
int fake_get_type(dac_mixer_ctl* c) { return ((fake_ctl*)c)->type; }
unsigned fake_num_values(dac_mixer_ctl* c) { return (unsigned)((fake_ctl*)c)->values.size(); }
int fake_get_value(dac_mixer_ctl* c, unsigned id)
{
    g_fake.calls.push_back(call_text("get", c, id));
    // at() throws on a bad index; the zero-value row expects v0=-1 and no read at all.
    return ((fake_ctl*)c)->values.at(id);
}
int fake_set_percent(dac_mixer_ctl* c, unsigned id, int percent)
{
    g_fake.calls.push_back(call_text("pct", c, id, percent));
    // Failure is returned before the value is touched, so the stored values stay as they were.
    if (g_fake.setters_fail) return -22;
    fake_ctl* f = (fake_ctl*)c;
    // Linear scaling with integer division, e.g. min -50, max 50, percent 100 gives -50 +
    // 100*100/100 = 50, and 0..256 at 100 gives 256, matching the listing rows.
    f->values.at(id) = f->min + (f->max - f->min) * percent / 100;
    return 0;
}
int fake_set_value(dac_mixer_ctl* c, unsigned id, int value)
{
    g_fake.calls.push_back(call_text("set", c, id, value));
    if (g_fake.setters_fail) return -22;
    ((fake_ctl*)c)->values.at(id) = value;
    return 0;
}
// Logged so every test can check that close is the last call.
void fake_mixer_close(dac_mixer*) { g_fake.calls.push_back("close"); }

// Positional initialiser: the order must follow dac_ops' members; fake_pcm_int fills two adjacent
// slots.
const dac_ops fake_ops = {
    "fake-mixer",   fake_pcm_open,   fake_pcm_is_ready, fake_pcm_write,   fake_pcm_get_error,
    fake_pcm_int,   fake_pcm_int,    fake_pcm_close,    fake_mixer_open,  fake_num_ctls,
    fake_get_ctl,   fake_get_name,   fake_get_type,     fake_num_values,  fake_get_value,
    fake_set_percent, fake_set_value, fake_mixer_close,
};

// Runs mixer_prepare with standard error going to a file; returns the text.
std::string run_prepare(unsigned card)
{
    // Flushed first so text already buffered for stderr is not captured in the file.
    fflush(stderr);
    FILE* f = tmpfile();
    if (!f) return "<no temp file>";
    // The original descriptor 2 is kept so it can be restored after the run.
    int saved = dup(2);
    dup2(fileno(f), 2);
    mixer_prepare(card);
    // Flushed again before restoring, or buffered output from mixer_prepare would reach the real
    // stderr instead of the file.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    // Writing left the position at the end; reading starts from the beginning.
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
}

class MixerPrepare : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The global backend is saved and restored so later tests see the previous one, and the
        // fake's state is reset for each test.
        saved_ = g_dac;
        g_fake = fake_mixer_state();
        g_dac = &fake_ops;
    }
    void TearDown() override { g_dac = saved_; }
    const dac_ops* saved_ = nullptr;
};

// One control per row: what the fake holds, the line expected for it and
// its values afterwards (an empty line: no line at all).
struct mixer_row {
    fake_ctl ctl;
    const char* line;
    std::vector<int> after;
};

TEST_F(MixerPrepare, ListsEveryControlAndDrivesOnlyTheOutputControls)
{
    // Covers driven names (playback volume and switch, headphone switch, case-insensitive names),
    // lookalikes that are left alone (capture, mic, tone, boost, channel map), non-integer types,
    // null and empty names, a missing control and one with no values.
    const mixer_row rows[] = {
        {{"PCM Playback Volume", 1, 0, 256, {10, 20}, false},
         "  [0] t=1 nv=2 v0=10 \"PCM Playback Volume\" -> max\n", {256, 256}},
        {{"Speaker Playback Switch", 0, 0, 1, {0, 0}, false},
         "  [1] t=0 nv=2 v0=0 \"Speaker Playback Switch\" -> unmute\n", {1, 1}},
        {{"Mic Playback Volume", 1, 0, 100, {5, 6}, false},
         "  [2] t=1 nv=2 v0=5 \"Mic Playback Volume\"\n", {5, 6}},
        {{"Capture Switch", 0, 0, 1, {0}, false}, "  [3] t=0 nv=1 v0=0 \"Capture Switch\"\n", {0}},
        {{"Playback Channel Map", 1, 0, 36, {3, 4}, false},
         "  [4] t=1 nv=2 v0=3 \"Playback Channel Map\"\n", {3, 4}},
        {{"PCM Clock Source", 2, 0, 0, {1}, false}, "  [5] t=2 nv=1 v0=-1 \"PCM Clock Source\"\n", {1}},
        {{nullptr, 1, 0, 100, {7}, false}, "  [6] t=1 nv=1 v0=7 \"?\"\n", {7}},
        {{"Speaker Playback Volume", 1, 0, 100, {9}, true}, "", {9}},
        {{"Master Playback Volume", 1, 0, 100, {}, false},
         "  [8] t=1 nv=0 v0=-1 \"Master Playback Volume\" -> max\n", {}},
        {{"Headphone Switch", 0, 0, 1, {0}, false},
         "  [9] t=0 nv=1 v0=0 \"Headphone Switch\" -> unmute\n", {1}},
        {{"Line Out Volume", 1, 0, 100, {1}, false}, "  [10] t=1 nv=1 v0=1 \"Line Out Volume\"\n", {1}},
        {{"pcm playback volume", 1, -50, 50, {-50}, false},
         "  [11] t=1 nv=1 v0=-50 \"pcm playback volume\" -> max\n", {50}},
        {{"Speaker Tone", 1, 0, 10, {4}, false}, "  [12] t=1 nv=1 v0=4 \"Speaker Tone\"\n", {4}},
        {{"IEC958 Playback Default", 4, 0, 0, {0}, false},
         "  [13] t=4 nv=1 v0=-1 \"IEC958 Playback Default\"\n", {0}},
        {{"Master Playback Byte", 3, 0, 255, {3}, false},
         "  [14] t=3 nv=1 v0=-1 \"Master Playback Byte\"\n", {3}},
        {{"Audio Output Volume Control Playback Switch", 0, 0, 1, {0}, false},
         "  [15] t=0 nv=1 v0=0 \"Audio Output Volume Control Playback Switch\" -> unmute\n", {1}},
        {{"Audio Output Volume Control Playback Volume", 1, 0, 256, {128, 64}, false},
         "  [16] t=1 nv=2 v0=128 \"Audio Output Volume Control Playback Volume\" -> max\n",
         {256, 256}},
        {{"Speaker MIC Boost Volume", 1, 0, 3, {2}, false},
         "  [17] t=1 nv=1 v0=2 \"Speaker MIC Boost Volume\"\n", {2}},
        {{"Headphone Capture Volume", 1, 0, 3, {0}, false},
         "  [18] t=1 nv=1 v0=0 \"Headphone Capture Volume\"\n", {0}},
        {{"Master Playback Volume 64", 5, 0, 100, {3}, false},
         "  [19] t=5 nv=1 v0=-1 \"Master Playback Volume 64\"\n", {3}},
        {{"", 0, 0, 1, {0}, false}, "  [20] t=0 nv=1 v0=0 \"\"\n", {0}},
        {{"Playback Channel Map Volume", 1, 0, 36, {1, 2}, false},
         "  [21] t=1 nv=2 v0=1 \"Playback Channel Map Volume\"\n", {1, 2}},
        {{"Playback Channel Map Switch", 0, 0, 1, {0}, false},
         "  [22] t=0 nv=1 v0=0 \"Playback Channel Map Switch\"\n", {0}},
    };
    // The count in the header comes from the number of controls, including the missing one that
    // prints no line.
    std::string expected = "mixer: card3 has " + std::to_string(std::size(rows)) + " control(s):\n";
    for (const auto& r : rows) {
        // Controls are copied in before the run; no further pushes happen while pointers to them
        // are in use.
        g_fake.ctls.push_back(r.ctl);
        expected += r.line;
    }
    EXPECT_EQ(run_prepare(3), expected);
    EXPECT_EQ(g_fake.opens, 1);
    EXPECT_EQ(g_fake.opened_card, 3u);
    // The values after the run show which controls were driven and to what; the undriven ones must
    // be unchanged.
    for (size_t i = 0; i < std::size(rows); i++) {
        EXPECT_EQ(g_fake.ctls[i].values, rows[i].after) << "control " << i;
    }
    ASSERT_FALSE(g_fake.calls.empty());
    EXPECT_EQ(g_fake.calls.back(), "close");
}

TEST_F(MixerPrepare, ReadsTheFirstValueBeforeChangingAnyAndSetsValuesInOrder)
{
    g_fake.ctls = {
        {"PCM Playback Volume", 1, 0, 256, {10, 20, 30}, false},
        {"Speaker Playback Switch", 0, 0, 1, {0, 1}, false},
        {"Mic Capture Switch", 0, 0, 1, {0}, false},
        {"PCM Clock Source", 2, 0, 0, {1}, false},
    };
    run_prepare(1);
    // Each control's first value is read once before any change; volumes then get 100 percent and
    // switches get 1 on every value in index order; the capture switch is only read.
    const std::vector<std::string> expected = {
        "get 0/0", "pct 0/0=100", "pct 0/1=100", "pct 0/2=100",
        "get 1/0", "set 1/0=1",   "set 1/1=1",
        "get 2/0",
        "close",
    };
    EXPECT_EQ(g_fake.calls, expected);
}

TEST_F(MixerPrepare, FailingSettersAreIgnoredAndTheSuffixIsStillPrinted)
{
    // Every setter returns -22, yet the listing must still show "-> max" and "-> unmute".
    g_fake.setters_fail = true;
    g_fake.ctls = {
        {"PCM Playback Volume", 1, 0, 256, {10}, false},
        {"Speaker Playback Switch", 0, 0, 1, {0}, false},
    };
    EXPECT_EQ(run_prepare(2),
              "mixer: card2 has 2 control(s):\n"
              "  [0] t=1 nv=1 v0=10 \"PCM Playback Volume\" -> max\n"
              "  [1] t=0 nv=1 v0=0 \"Speaker Playback Switch\" -> unmute\n");
    // A failing setter must not skip closing the mixer.
    EXPECT_EQ(g_fake.calls.back(), "close");
}

TEST_F(MixerPrepare, CardWithoutControlsOrWithoutMixer)
{
    const struct {
        bool has_mixer;
        unsigned card;
        const char* text;
        std::vector<std::string> calls;
    } cases[] = {
        {true, 1, "mixer: card1 has 0 control(s):\n", {"close"}},
        {false, 4, "mixer: card4 \xE2\x80\x94 no mixer (ok for some DACs)\n", {}},
    };
    for (const auto& c : cases) {
        // SetUp runs once for the whole loop, so each case resets the fake itself.
        g_fake = fake_mixer_state();
        g_fake.has_mixer = c.has_mixer;
        EXPECT_EQ(run_prepare(c.card), c.text);
        EXPECT_EQ(g_fake.calls, c.calls);
    }
}

// ---- end to end over the simulated DAC ------------------------------------

class MixerPrepareSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = g_dac;
        // Selects the simulated backend by name; a non-zero result fails the setup.
        ASSERT_EQ(dac_select("sim"), 0);
        root = root_make("mixsim");
        ASSERT_FALSE(root.empty());
        // Exported so the simulated backend resolves the card and mixer paths under the temporary
        // tree.
        setenv("SONODUCT_ROOT", root.c_str(), 1);
    }
    void TearDown() override
    {
        // Cleared before the tree is removed, so no later test uses a path that no longer exists.
        unsetenv("SONODUCT_ROOT");
        root_remove(root);
        g_dac = saved_;
    }
    std::string root;

private:
    const dac_ops* saved_ = nullptr;
};

TEST_F(MixerPrepareSim, DrivesTheSimulatedQemuCardToFullLevel)
{
    // Only card 1 is created, so the run for card 2 below finds no mixer.
    root_add_card(root, 1, "Audio", "USB-Audio - QEMU USB Audio", {0});
    const std::string mixer = root + "/proc/asound/card1/mixer";
    // Each line is name|type|min|max|comma-separated values, which the listing shows as t=, nv=
    // and v0=.
    ASSERT_TRUE(write_file(mixer,
                           "Playback Channel Map|1|0|36|3,4\n"
                           "Audio Output Volume Control Playback Switch|0|0|1|0\n"
                           "Audio Output Volume Control Playback Volume|1|0|256|100,90\n"));
    EXPECT_EQ(run_prepare(1),
              "mixer: card1 has 3 control(s):\n"
              "  [0] t=1 nv=2 v0=3 \"Playback Channel Map\"\n"
              "  [1] t=0 nv=1 v0=0 \"Audio Output Volume Control Playback Switch\" -> unmute\n"
              "  [2] t=1 nv=2 v0=100 \"Audio Output Volume Control Playback Volume\" -> max\n");
    // The file is rewritten with the driven values: the switch becomes 1, both volume values reach
    // the max of 256, and the channel map is left as it was.
    EXPECT_EQ(read_file(mixer),
              "Playback Channel Map|1|0|36|3,4\n"
              "Audio Output Volume Control Playback Switch|0|0|1|1\n"
              "Audio Output Volume Control Playback Volume|1|0|256|256,256\n");
    EXPECT_EQ(run_prepare(2), "mixer: card2 \xE2\x80\x94 no mixer (ok for some DACs)\n");
}

}  // namespace
