// The eq.json watch as a state machine over a fake file (what stat says, what
// a read gives) and the real parser, filter design and runtime; and the
// whole-file reader against real files.
#include "control/control.h"

#include "eq/eq_design.h"
#include "eq/eq_runtime.h"
#include "tests/support/root.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The fake file behind the reader.
struct fake_file {
    // When readable is false, fake_read returns null as an unreadable file would. reads counts
    // every call, so the tests can check when the watch chose to read.
    bool readable = true;
    std::string text;
    int reads = 0;
};
// This is global because the reader callback gets only a path. Each test resets it with
// fake_file().
fake_file g_fake;

char* fake_read(const char* path)
{
    (void)path;
    g_fake.reads++;
    if (!g_fake.readable) return nullptr;
    // Returns a heap copy made with strdup, like control_read_file, whose result the tests release
    // with free.
    return strdup(g_fake.text.c_str());
}

struct recipe_free {
    // Recipes taken from the runtime are released with free, both here and in the loop test.
    void operator()(eq_recipe* r) const { free(r); }
};
using recipe_ptr = std::unique_ptr<eq_recipe, recipe_free>;

// Takes what the control side published since the last look, as the audio
// thread would.
recipe_ptr take_pending(eq_runtime* rt)
{
    // The lock makes taking the pending recipe and clearing the slot one step against a publisher.
    // Clearing it means the next publication is seen as new.
    pthread_mutex_lock(&rt->lock);
    eq_recipe* r = rt->pending;
    rt->pending = nullptr;
    pthread_mutex_unlock(&rt->lock);
    return recipe_ptr(r);
}

// One peaking band of +6 dB at 1 kHz and a -6 dB preamp: the design
// normalises the band's peak to 0.96605, so the overall gain is about
// 0.96605 / 2 x 0.5, -12.3 dB.
const char* DOC_ROCK =
    "{\"schema\":1,\"preset_name\":\"Rock\",\"eq\":{\"preamp_db\":-6,"
    "\"bands\":[{\"type\":\"peaking\",\"freq_hz\":1000,\"gain_db\":6,\"q\":1}]}}";
// Jazz has no bands, only a -3 dB preamp, so its recipe's gain differs from 1.
const char* DOC_JAZZ = "{\"schema\":1,\"preset_name\":\"Jazz\",\"eq\":{\"preamp_db\":-3}}";
// Loudness on with the default shape: at volume index 7 the weight is 0.5.
const char* DOC_LOUD =
    "{\"schema\":1,\"preset_name\":\"Loud\",\"eq\":{\"preamp_db\":-3},\"loudness\":{\"enabled\":true,"
    "\"ref_volume_index\":14,\"strength\":0.75,\"max_lf_boost_db\":9,\"max_hf_boost_db\":3}}";
// Schema 2 is not accepted: the case expects cfg.valid 0 and an empty preset name, yet the
// document still counts as loaded.
const char* DOC_BAD_SCHEMA = "{\"schema\":2,\"preset_name\":\"Future\"}";

// NONE means nothing is pending. UNITY means an empty recipe with gain 1. BUILT means any recipe
// that differs from unity.
enum published { NONE, UNITY, BUILT };

struct step {
    // exists and mtime are what stat would report for the file; readable and text are what a read
    // would give.
    bool exists;
    long long mtime;
    bool readable;
    const char* text;
    int vol;
    // expectations
    int reads;          // reads made in this step
    // What take_pending finds after the step.
    published pub;
    int loaded;         // doc_loaded after the step
    const char* preset; // cfg.preset_name when loaded
    int valid;          // cfg.valid when loaded
};

struct watch_case {
    const char* name;
    std::vector<step> steps;
};

class EqWatch : public ::testing::TestWithParam<watch_case> {
protected:
    void SetUp() override { rt = eq_create(); }
    void TearDown() override { eq_destroy(rt); }
    eq_runtime* rt = nullptr;
};

TEST_P(EqWatch, FollowsTheDocumentStates)
{
    control_eq_watch w;
    control_eq_init(&w);
    // Starts each case with a readable, empty fake file and a read count of zero.
    g_fake = fake_file();
    const auto& steps = GetParam().steps;
    for (size_t i = 0; i < steps.size(); i++) {
        const step& s = steps[i];
        SCOPED_TRACE("step " + std::to_string(i + 1));
        g_fake.readable = s.readable;
        // A null text becomes an empty string; it is read only when readable is true.
        g_fake.text = s.text ? s.text : "";
        int reads_before = g_fake.reads;
        int res = control_eq_step(&w, rt, "eq.json", s.exists ? 1 : 0, s.mtime, s.vol, fake_read);
        // The read count shows that the watch reads only when the file's presence or mtime
        // changes, not on every step.
        EXPECT_EQ(g_fake.reads - reads_before, s.reads);
        // The recipe is taken after every step, so a publication is credited to the step that made
        // it.
        recipe_ptr r = take_pending(rt);
        EXPECT_EQ(res, s.pub == NONE ? 0 : 1);
        if (s.pub == NONE) {
            EXPECT_EQ(r, nullptr);
        } else {
            ASSERT_NE(r, nullptr);
            if (s.pub == UNITY) {
                EXPECT_EQ(r->count, 0);
                EXPECT_EQ(r->gain, 1.0f);
            } else {
                // Both documents built here differ from unity.
                EXPECT_TRUE(r->count > 0 || r->gain != 1.0f);
            }
        }
        EXPECT_EQ(w.doc_loaded, s.loaded);
        if (s.loaded) {
            EXPECT_STREQ(w.cfg.preset_name, s.preset);
            EXPECT_EQ(w.cfg.valid, s.valid);
        }
        if (s.pub == UNITY) {
            // A unity publication also zeroes every reported decibel value.
            EXPECT_EQ(w.status_lf_db, 0.0);
            EXPECT_EQ(w.status_hf_db, 0.0);
            EXPECT_EQ(w.status_preamp_db, 0.0);
        }
    }
}

// Short aliases keep the scenario rows readable.
const char* R = DOC_ROCK;
const char* J = DOC_JAZZ;

// The scenarios show the rules. Any mtime that differs from the last one reloads, even an older
// time. A rewrite within the same mtime is missed. Deletion and an unreadable file each publish
// unity once per change. A change of volume index alone rebuilds from the cached document without
// reading, and only when a document is loaded.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, EqWatch,
    ::testing::Values(
        watch_case{"NoFileFromTheStartPublishesNothing",
                   {{false, 0, true, nullptr, 14, 0, NONE, 0, "", 0},
                    {false, 0, true, nullptr, 14, 0, NONE, 0, "", 0},
                    {false, 0, true, nullptr, 20, 0, NONE, 0, "", 0}}},
        watch_case{"CreatedIsLoadedAndPublishedOnce",
                   {{false, 0, true, nullptr, 14, 0, NONE, 0, "", 0},
                    {true, 1000, true, R, 14, 1, BUILT, 1, "Rock", 1},
                    {true, 1000, true, R, 14, 0, NONE, 1, "Rock", 1}}},
        watch_case{"RewrittenInTheSameSecondIsNotReloaded",
                   {{true, 1000, true, R, 14, 1, BUILT, 1, "Rock", 1},
                    {true, 1000, true, J, 14, 0, NONE, 1, "Rock", 1}}},
        watch_case{"NewerTimeIsReloaded",
                   {{true, 1000, true, R, 14, 1, BUILT, 1, "Rock", 1},
                    {true, 1001, true, J, 14, 1, BUILT, 1, "Jazz", 1}}},
        watch_case{"TimeMovingBackwardsIsReloaded",
                   {{true, 1000, true, R, 14, 1, BUILT, 1, "Rock", 1},
                    {true, 999, true, J, 14, 1, BUILT, 1, "Jazz", 1}}},
        watch_case{"DeletedPublishesUnityOnceThenCreatedAgainReloads",
                   {{true, 1000, true, R, 14, 1, BUILT, 1, "Rock", 1},
                    {false, 0, true, nullptr, 14, 0, UNITY, 0, "", 0},
                    {false, 0, true, nullptr, 14, 0, NONE, 0, "", 0},
                    {false, 0, true, nullptr, 20, 0, NONE, 0, "", 0},
                    {true, 1000, true, R, 20, 1, BUILT, 1, "Rock", 1}}},
        watch_case{"UnreadablePublishesUnityOncePerChange",
                   {{true, 1000, true, R, 14, 1, BUILT, 1, "Rock", 1},
                    {true, 1001, false, nullptr, 14, 1, UNITY, 0, "", 0},
                    {true, 1001, false, nullptr, 14, 0, NONE, 0, "", 0},
                    {true, 1001, false, nullptr, 22, 0, NONE, 0, "", 0},
                    {true, 1002, false, nullptr, 22, 1, UNITY, 0, "", 0},
                    {true, 1003, true, J, 22, 1, BUILT, 1, "Jazz", 1}}},
        watch_case{"UnreadableFromTheStartPublishesUnity",
                   {{true, 1000, false, nullptr, 14, 1, UNITY, 0, "", 0},
                    {true, 1000, false, nullptr, 14, 0, NONE, 0, "", 0},
                    {false, 0, true, nullptr, 14, 0, UNITY, 0, "", 0},
                    {false, 0, true, nullptr, 14, 0, NONE, 0, "", 0}}},
        watch_case{"InvalidSchemaCountsAsLoadedAndBuildsUnity",
                   {{true, 1000, true, DOC_BAD_SCHEMA, 14, 1, UNITY, 1, "", 0}}},
        watch_case{"EmptyFileCountsAsLoadedAndBuildsUnity",
                   {{true, 1000, true, "", 14, 1, UNITY, 1, "", 0}}},
        watch_case{"VolumeChangeAloneRebuilds",
                   {{true, 1000, true, R, 14, 1, BUILT, 1, "Rock", 1},
                    {true, 1000, true, R, 15, 0, BUILT, 1, "Rock", 1},
                    {true, 1000, true, R, 15, 0, NONE, 1, "Rock", 1},
                    {true, 1000, true, R, 14, 0, BUILT, 1, "Rock", 1}}},
        watch_case{"VolumeChangeWithoutDocumentPublishesNothing",
                   {{true, 1000, false, nullptr, 14, 1, UNITY, 0, "", 0},
                    {true, 1000, false, nullptr, 30, 0, NONE, 0, "", 0}}}),
    [](const ::testing::TestParamInfo<watch_case>& i) { return i.param.name; });

TEST(EqWatchStatus, PreampIsTheRecipeGainInDecibels)
{
    eq_runtime* rt = eq_create();
    control_eq_watch w;
    control_eq_init(&w);
    g_fake = fake_file();
    g_fake.text = DOC_ROCK;
    ASSERT_EQ(control_eq_step(&w, rt, "eq.json", 1, 5, 14, fake_read), 1);
    recipe_ptr r = take_pending(rt);
    ASSERT_NE(r, nullptr);
    // The reported preamp is exactly 20·log10 of the published recipe's gain.
    EXPECT_EQ(w.status_preamp_db, 20.0 * log10((double)r->gain));
    // -6 dB preamp, a +6 dB band normalised to -0.3 dB: about -12.3 dB.
    EXPECT_NEAR(w.status_preamp_db, -6.0 - 6.0206 + 20.0 * log10(0.96605), 0.05);
    EXPECT_EQ(w.status_lf_db, 0.0);
    EXPECT_EQ(w.status_hf_db, 0.0);
    EXPECT_EQ(w.last_vol_index, 14);
    EXPECT_EQ(w.last_mtime, 5);
    eq_destroy(rt);
}

TEST(EqWatchStatus, LoudnessBoostsFollowTheVolumeIndex)
{
    eq_runtime* rt = eq_create();
    control_eq_watch w;
    control_eq_init(&w);
    g_fake = fake_file();
    g_fake.text = DOC_LOUD;
    struct {
        int vol;
        double lf, hf;
    } cases[] = {{7, 0.75 * 9 * 0.5, 0.75 * 3 * 0.5}, {0, 0.75 * 9, 0.75 * 3}, {14, 0.0, 0.0}, {7, 0.75 * 9 * 0.5, 0.75 * 3 * 0.5}};
    for (auto& c : cases) {
        // mtime stays 5 on every call, so only the changed index triggers each rebuild. The last
        // case returns to 7 after 14, so it is still a change.
        ASSERT_EQ(control_eq_step(&w, rt, "eq.json", 1, 5, c.vol, fake_read), 1) << c.vol;
        recipe_ptr r = take_pending(rt);
        EXPECT_NEAR(w.status_lf_db, c.lf, 1e-12) << c.vol;
        EXPECT_NEAR(w.status_hf_db, c.hf, 1e-12) << c.vol;
    }
    // One read in total: the four rebuilds reuse the document read on the first step.
    EXPECT_EQ(g_fake.reads, 1);
    eq_destroy(rt);
}

// A gain at or below 1e-9 is reported as -180 dB, which is exactly 20·log10(1e-9), instead of a
// lower value or -inf.
TEST(EqWatchStatus, VanishingGainReportsMinus180)
{
    // Sixteen +24 dB peaks stacked at one frequency make the normalisation
    // factor far below 1e-9.
    std::string doc = "{\"schema\":1,\"eq\":{\"preamp_db\":-24,\"bands\":[";
    for (int i = 0; i < 16; i++)
        doc += std::string(i ? "," : "") + "{\"freq_hz\":1000,\"gain_db\":24,\"q\":1}";
    doc += "]}}";
    eq_runtime* rt = eq_create();
    control_eq_watch w;
    control_eq_init(&w);
    g_fake = fake_file();
    g_fake.text = doc;
    ASSERT_EQ(control_eq_step(&w, rt, "eq.json", 1, 5, 14, fake_read), 1);
    recipe_ptr r = take_pending(rt);
    ASSERT_NE(r, nullptr);
    EXPECT_LE(r->gain, 1e-9f);
    EXPECT_EQ(w.status_preamp_db, -180.0);
    eq_destroy(rt);
}

TEST(EqWatchStatus, DeletionClearsTheReportedValues)
{
    eq_runtime* rt = eq_create();
    control_eq_watch w;
    control_eq_init(&w);
    g_fake = fake_file();
    g_fake.text = DOC_LOUD;
    // Volume index 0 gives the full loudness weight, so the low-frequency boost is above zero
    // before the deletion.
    control_eq_step(&w, rt, "eq.json", 1, 5, 0, fake_read);
    take_pending(rt);
    ASSERT_GT(w.status_lf_db, 0.0);
    ASSERT_NE(w.status_preamp_db, 0.0);
    // exists 0 publishes unity and clears the reported values, doc_loaded and last_mtime.
    ASSERT_EQ(control_eq_step(&w, rt, "eq.json", 0, 0, 0, fake_read), 1);
    take_pending(rt);
    EXPECT_EQ(w.status_lf_db, 0.0);
    EXPECT_EQ(w.status_hf_db, 0.0);
    EXPECT_EQ(w.status_preamp_db, 0.0);
    EXPECT_EQ(w.doc_loaded, 0);
    EXPECT_EQ(w.last_mtime, 0);
    eq_destroy(rt);
}

// ---- whole-file reader ----

class ReadFile : public ::testing::Test {
protected:
    void SetUp() override { dir = root_make("readfile"); }
    void TearDown() override { root_remove(dir); }
    std::string dir;
};

TEST_F(ReadFile, WholeContentAcrossBufferGrowth)
{
    // Sizes around each doubling of the buffer (4095 bytes fill the first
    // 4096 with the terminator).
    for (size_t size : {0u, 1u, 4094u, 4095u, 4096u, 4097u, 8191u, 8192u, 70000u}) {
        // The string is sized first and then filled with letters, so it holds no NUL and strlen of
        // the result must equal size.
        std::string content(size, '\0');
        // The letter pattern repeats every 26 bytes, so a chunk that is lost or misplaced across a
        // buffer growth shows up in memcmp.
        for (size_t i = 0; i < size; i++) content[i] = (char)('a' + (i * 7) % 26);
        std::string path = dir + "/eq.json";
        ASSERT_TRUE(write_file(path, content));
        char* text = control_read_file(path.c_str());
        ASSERT_NE(text, nullptr) << size;
        EXPECT_EQ(strlen(text), size);
        EXPECT_EQ(memcmp(text, content.data(), size), 0) << size;
        free(text);
    }
}

TEST_F(ReadFile, FiftyMegabytesReadWhole)
{
    std::string path = dir + "/eq.json";
    const size_t size = 50u * 1024 * 1024;
    std::string content(size, ' ');
    content[0] = '{';
    // The last bytes are distinct, so a read that stops short fails both strlen and memcmp.
    content[size - 2] = '}';
    content[size - 1] = '\n';
    ASSERT_TRUE(write_file(path, content));
    char* text = control_read_file(path.c_str());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(strlen(text), size);
    EXPECT_EQ(memcmp(text, content.data(), size), 0);
    free(text);
}

TEST_F(ReadFile, DirectoryIsUnreadable)
{
    ASSERT_TRUE(make_dirs(dir + "/eq.json"));
    EXPECT_EQ(control_read_file((dir + "/eq.json").c_str()), nullptr);
}

TEST_F(ReadFile, MissingFileAndSymlinkLoopAreUnreadable)
{
    EXPECT_EQ(control_read_file((dir + "/absent.json").c_str()), nullptr);
    // A symlink that points to itself; opening it fails instead of reaching a file.
    ASSERT_EQ(symlink("loop.json", (dir + "/loop.json").c_str()), 0);
    EXPECT_EQ(control_read_file((dir + "/loop.json").c_str()), nullptr);
    struct stat st;
    // Confirms that stat fails on the loop too, so the case really tests a path that cannot be
    // resolved.
    EXPECT_NE(stat((dir + "/loop.json").c_str(), &st), 0);
}

TEST_F(ReadFile, EmbeddedNulEndsTheText)
{
    std::string path = dir + "/eq.json";
    // The explicit length 10 keeps the NUL and "garbage" in the file. The returned text ends at
    // the NUL as a C string.
    ASSERT_TRUE(write_file(path, std::string("{}\0garbage", 10)));
    char* text = control_read_file(path.c_str());
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "{}");
    free(text);
}

// The real reader under the watch: a directory named eq.json is unreadable,
// a 50 MB document is parsed.
TEST_F(ReadFile, WatchSurvivesDirectoryAndHugeDocument)
{
    eq_runtime* rt = eq_create();
    control_eq_watch w;
    control_eq_init(&w);
    std::string path = dir + "/eq.json";
    ASSERT_TRUE(make_dirs(path));
    // The directory cannot be read, yet the step still publishes. It records mtime 100 and leaves
    // doc_loaded at 0.
    EXPECT_EQ(control_eq_step(&w, rt, path.c_str(), 1, 100, 14, control_read_file), 1);
    EXPECT_EQ(w.doc_loaded, 0);
    EXPECT_EQ(w.last_mtime, 100);
    take_pending(rt);
    // Removes the directory so a regular file can take its path.
    rmdir(path.c_str());

    std::string doc = "{\"schema\":1,\"preset_name\":\"Big\"" + std::string(50u * 1024 * 1024, ' ') + "}";
    ASSERT_TRUE(write_file(path, doc));
    // mtime 101 differs from the recorded 100, so the step reads and parses the 50 MB document.
    EXPECT_EQ(control_eq_step(&w, rt, path.c_str(), 1, 101, 14, control_read_file), 1);
    EXPECT_EQ(w.doc_loaded, 1);
    EXPECT_STREQ(w.cfg.preset_name, "Big");
    EXPECT_EQ(w.cfg.valid, 1);
    take_pending(rt);
    eq_destroy(rt);
}

}  // namespace
