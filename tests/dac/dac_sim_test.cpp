// The simulated DAC's card model: opens and their refusals, the bytes it
// receives, an unplug and a replug, chosen write failures and the mixer file.
#include "tests/dac/sim_rig.h"

#include <cerrno>
#include <iterator>
#include <string>
#include <vector>

namespace {

using SimDac = sim_rig;

// One row of the open table: the format list to put in the environment, the card and device to
// open, the configuration to ask for, and the exact error text a refused open must report.
struct open_case {
    const char* what;
    const char* formats;  // SONODUCT_SIM_FORMATS, null = unset
    unsigned card;
    unsigned dev;
    dac_config config;
    const char* error;    // null: the open succeeds
};

// Returns a copy of c with only channels and rate changed, so a row can start from the daemon's
// configuration and alter just those two, e.g. mono at 48000 or stereo at 44100.
dac_config with(dac_config c, unsigned channels, unsigned rate)
{
    c.channels = channels;
    c.rate = rate;
    return c;
}

TEST_F(SimDac, OpenFailsLikeTinyalsaForMissingDevicesAndRefusedSettings)
{
    // The card has devices 0 and 2 only, so device 1 is the missing one in the "no such device"
    // row.
    root_add_card(root, 1, "Audio", "USB-Audio - USB Audio", {0, 2});
    const char* hw = "cannot set hw params: Invalid argument";
    // Tracing two rows: "S16_LE3,XS32_LE" holds S32_LE only inside longer names, so an S32_LE open
    // is refused; with the variable unset, S16_LE, S24_3LE and S32_LE all open, while mono, 44100
    // Hz and a zero period size or count are refused.
    const open_case cases[] = {
        {"default formats: S16_LE", nullptr, 1, 0, config(DAC_FORMAT_S16_LE), nullptr},
        {"default formats: S24_3LE", nullptr, 1, 0, config(DAC_FORMAT_S24_3LE), nullptr},
        {"default formats: S32_LE", nullptr, 1, 2, config(DAC_FORMAT_S32_LE), nullptr},
        {"no such card", nullptr, 2, 0, config(DAC_FORMAT_S16_LE),
         "cannot open device (0) for card (2): No such file or directory"},
        {"no such device", nullptr, 1, 1, config(DAC_FORMAT_S16_LE),
         "cannot open device (1) for card (1): No such file or directory"},
        {"S32 only refuses S16", "S32_LE", 1, 0, config(DAC_FORMAT_S16_LE), hw},
        {"S32 only refuses S24", "S32_LE", 1, 0, config(DAC_FORMAT_S24_3LE), hw},
        {"S32 only takes S32", "S32_LE", 1, 0, config(DAC_FORMAT_S32_LE), nullptr},
        {"list order does not matter", "S24_3LE,S16_LE", 1, 0, config(DAC_FORMAT_S16_LE), nullptr},
        {"a name must match whole", "S16_LE3,XS32_LE", 1, 0, config(DAC_FORMAT_S32_LE), hw},
        {"unknown format code", nullptr, 1, 0, config(7), hw},
        {"mono", nullptr, 1, 0, with(config(DAC_FORMAT_S16_LE), 1, 48000), hw},
        {"44.1 kHz", nullptr, 1, 0, with(config(DAC_FORMAT_S16_LE), 2, 44100), hw},
        {"no period", nullptr, 1, 0, config(DAC_FORMAT_S16_LE, 0, 2), hw},
        {"no periods", nullptr, 1, 0, config(DAC_FORMAT_S16_LE, 480, 0), hw},
    };
    // The variable is set or cleared on every pass, because a value set by an earlier row would
    // otherwise still be in force.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.formats) {
            setenv("SONODUCT_SIM_FORMATS", c.formats, 1);
        } else {
            unsetenv("SONODUCT_SIM_FORMATS");
        }
        // A refused open still returns a handle; readiness and the error text carry the failure,
        // so null is never expected here.
        dac_pcm* pcm = dac_pcm_open(c.card, c.dev, DAC_PCM_OUT, &c.config);
        ASSERT_NE(pcm, nullptr);
        if (c.error) {
            EXPECT_EQ(dac_pcm_is_ready(pcm), 0);
            EXPECT_STREQ(dac_pcm_get_error(pcm), c.error);
        } else {
            // On a wrongly refused open the error text is streamed into the failure message to
            // show why.
            EXPECT_NE(dac_pcm_is_ready(pcm), 0) << dac_pcm_get_error(pcm);
        }
        // Closing returns 0 for ready and not-ready handles alike.
        EXPECT_EQ(dac_pcm_close(pcm), 0);
    }
}

// Every failed open returns the same not-ready handle, whose text is replaced by the latest
// failure and is left alone by calls made on it.
TEST_F(SimDac, FailedOpensShareOneNotReadyHandleThatIsSafeToUse)
{
    root_add_card(root, 1, "Audio", "USB-Audio - USB Audio", {0});
    setenv("SONODUCT_SIM_FORMATS", "S32_LE", 1);
    dac_config s16 = config(DAC_FORMAT_S16_LE);
    // Card 3 does not exist, so this fails at the device lookup; the next open reaches the card
    // and fails on the format instead.
    dac_pcm* a = dac_pcm_open(3, 0, DAC_PCM_OUT, &s16);
    EXPECT_STREQ(dac_pcm_get_error(a), "cannot open device (0) for card (3): No such file or directory");
    dac_pcm* b = dac_pcm_open(1, 0, DAC_PCM_OUT, &s16);
    EXPECT_EQ(a, b);
    EXPECT_STREQ(dac_pcm_get_error(a), "cannot set hw params: Invalid argument");

    // 1920 bytes are 480 stereo S16 frames.
    uint8_t block[1920] = {};
    EXPECT_EQ(dac_pcm_write(b, block, sizeof block), -1);
    EXPECT_EQ(dac_pcm_stop(b), -1);
    EXPECT_EQ(dac_pcm_prepare(b), -1);
    EXPECT_EQ(dac_pcm_close(b), 0);
    EXPECT_EQ(dac_pcm_close(b), 0);  // the shared handle is never freed
    EXPECT_STREQ(dac_pcm_get_error(b), "cannot set hw params: Invalid argument");
    // No write was accepted, so the simulated card has consumed no frames.
    EXPECT_EQ(dac_sim_consumed(), 0u);

    dac_config s32 = config(DAC_FORMAT_S32_LE);
    dac_pcm* c = dac_pcm_open(1, 0, DAC_PCM_OUT, &s32);
    EXPECT_NE(c, a);
    EXPECT_NE(dac_pcm_is_ready(c), 0);
    // For S32 stereo the same 1920 bytes are 240 frames of 8 bytes; the write returns 0 on
    // success.
    EXPECT_EQ(dac_pcm_write(c, block, sizeof block), 0);
    EXPECT_EQ(dac_pcm_close(c), 0);
}

// Bytes that differ from frame to frame and from block to block.
std::string pattern(size_t bytes, int seed)
{
    std::string s(bytes, '\0');
    // Byte i is i*7 + seed*31 + 1 narrowed to char, e.g. seed 1 gives 32, 39, 46, so each seed
    // shifts every byte and the three blocks differ.
    for (size_t i = 0; i < bytes; i++) s[i] = (char)(i * 7 + (size_t)seed * 31 + 1);
    return s;
}

// The output file is appended to across opens, keeps only whole frames and uses the frame size of
// the opened format: 2 channels times 2, 3 or 4 bytes.
TEST_F(SimDac, OutFileReceivesEveryWholeFrameWrittenInTheOpenedFormat)
{
    root_add_card(root, 1, "Audio", "USB-Audio - USB Audio", {0});
    const std::string out = root + "/out.raw";
    setenv("SONODUCT_SIM_OUT", out.c_str(), 1);
    const struct {
        int format;
        size_t frame_bytes;
    } cases[] = {{DAC_FORMAT_S16_LE, 4}, {DAC_FORMAT_S24_3LE, 6}, {DAC_FORMAT_S32_LE, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(dac_format_name(c.format));
        // Rewriting "old" before each format restarts the file, so each case checks only its own
        // bytes and that nothing before them was truncated.
        ASSERT_TRUE(write_file(out, "old"));
        // A buffer far larger than what is written: the real clock never waits.
        dac_config cfg = config(c.format, 4800, 4);
        const std::string b1 = pattern(10 * c.frame_bytes, 1);
        const std::string b2 = pattern(7 * c.frame_bytes + 3, 2);  // a partial frame at the end
        const std::string b3 = pattern(5 * c.frame_bytes, 3);

        dac_pcm* pcm = dac_pcm_open(1, 0, DAC_PCM_OUT, &cfg);
        ASSERT_NE(dac_pcm_is_ready(pcm), 0) << dac_pcm_get_error(pcm);
        EXPECT_EQ(dac_pcm_write(pcm, b1.data(), (unsigned)b1.size()), 0);
        EXPECT_EQ(dac_pcm_write(pcm, b2.data(), (unsigned)b2.size()), 0);
        dac_pcm_close(pcm);
        pcm = dac_pcm_open(1, 0, DAC_PCM_OUT, &cfg);
        ASSERT_NE(dac_pcm_is_ready(pcm), 0) << dac_pcm_get_error(pcm);
        EXPECT_EQ(dac_pcm_write(pcm, b3.data(), (unsigned)b3.size()), 0);
        dac_pcm_close(pcm);

        // b2's last 3 bytes are less than a frame and are dropped, e.g. for S16 the 31 bytes
        // written leave 28 in the file.
        EXPECT_EQ(read_file(out), "old" + b1 + b2.substr(0, 7 * c.frame_bytes) + b3);
    }
}

TEST_F(SimDac, UnplugFailsTheNextWriteWithBadStateAndTheLaterOnesWithNoSuchDevice)
{
    root_add_card(root, 1, "Audio", "USB-Audio - USB Audio", {0});
    const std::string out = root + "/out.raw";
    setenv("SONODUCT_SIM_OUT", out.c_str(), 1);
    dac_config cfg = config(DAC_FORMAT_S16_LE, 4800, 4);
    // 480 stereo S16 frames of 4 bytes each, 1920 bytes.
    const std::string block = pattern(480 * 4, 5);
    dac_pcm* pcm = dac_pcm_open(1, 0, DAC_PCM_OUT, &cfg);
    ASSERT_NE(dac_pcm_is_ready(pcm), 0) << dac_pcm_get_error(pcm);
    // One successful write before the unplug gives the out file and the consumed count a known
    // starting content.
    ASSERT_EQ(dac_pcm_write(pcm, block.data(), (unsigned)block.size()), 0);

    // Removing the device's pcm directory is how the simulator models an unplug.
    root_remove(pcm_dir(1, 0));
    // What the daemon does: a failed write that is not a disconnect is
    // answered with stop and prepare, then the next (silent) write.
    const struct {
        const char* call;
        int result;
        const char* error;
    } steps[] = {
        {"write", -1, "cannot read/write stream data: File descriptor in bad state"},
        {"stop", -1, "cannot stop channel: No such device"},
        {"prepare", -1, "cannot prepare channel: No such device"},
        {"write", -1, "cannot read/write stream data: No such device"},
        {"write", -1, "cannot read/write stream data: No such device"},
        {"replug", 0, nullptr},  // the old handle stays dead
        {"write", -1, "cannot read/write stream data: No such device"},
        {"prepare", -1, "cannot prepare channel: No such device"},
    };
    // Each step's name picks the call; "replug" recreates the directory and leaves r at 0, which
    // is its expected result.
    for (size_t i = 0; i < std::size(steps); i++) {
        const auto& s = steps[i];
        SCOPED_TRACE(std::to_string(i) + " " + s.call);
        int r = 0;
        if (std::string(s.call) == "write") {
            r = dac_pcm_write(pcm, block.data(), (unsigned)block.size());
        } else if (std::string(s.call) == "stop") {
            r = dac_pcm_stop(pcm);
        } else if (std::string(s.call) == "prepare") {
            r = dac_pcm_prepare(pcm);
        } else {
            ASSERT_TRUE(make_dirs(pcm_dir(1, 0)));
        }
        EXPECT_EQ(r, s.result);
        // Steps without an error text check only the return value.
        if (s.error) {
            EXPECT_STREQ(dac_pcm_get_error(pcm), s.error);
        }
    }
    EXPECT_EQ(dac_pcm_close(pcm), 0);
    EXPECT_EQ(read_file(out), block);  // failed writes deliver nothing
    // Only the first write, 480 frames, was taken by the card.
    EXPECT_EQ(dac_sim_consumed(), 480u);
}

// An open during the unplug gives a not-ready handle; after the directory returns, a fresh open
// works and stop, prepare and further writes all succeed on it.
TEST_F(SimDac, ReplugLetsTheNextOpenSucceed)
{
    root_add_card(root, 1, "Audio", "USB-Audio - USB Audio", {0});
    dac_config cfg = config(DAC_FORMAT_S16_LE, 4800, 4);
    uint8_t block[1920] = {};
    root_remove(pcm_dir(1, 0));
    dac_pcm* pcm = dac_pcm_open(1, 0, DAC_PCM_OUT, &cfg);
    EXPECT_EQ(dac_pcm_is_ready(pcm), 0);
    EXPECT_STREQ(dac_pcm_get_error(pcm), "cannot open device (0) for card (1): No such file or directory");
    dac_pcm_close(pcm);

    ASSERT_TRUE(make_dirs(pcm_dir(1, 0)));
    pcm = dac_pcm_open(1, 0, DAC_PCM_OUT, &cfg);
    ASSERT_NE(dac_pcm_is_ready(pcm), 0) << dac_pcm_get_error(pcm);
    EXPECT_EQ(dac_pcm_write(pcm, block, sizeof block), 0);
    EXPECT_EQ(dac_pcm_stop(pcm), 0);
    EXPECT_EQ(dac_pcm_prepare(pcm), 0);
    EXPECT_EQ(dac_pcm_write(pcm, block, sizeof block), 0);
    dac_pcm_close(pcm);
}

TEST_F(SimDac, ChosenWriteOfTheProcessFailsWithAnErrorThatIsNotADisconnect)
{
    root_add_card(root, 1, "Audio", "USB-Audio - USB Audio", {0});
    // The value picks which write, counted across the process, fails; here the third.
    setenv("SONODUCT_SIM_FAIL_WRITES", "3", 1);
    dac_config cfg = config(DAC_FORMAT_S16_LE, 4800, 4);
    uint8_t block[400] = {};  // 100 frames
    // The count runs over every PCM of the process: two writes on the first
    // one, the third write is the first on the second one.
    dac_pcm* a = dac_pcm_open(1, 0, DAC_PCM_OUT, &cfg);
    ASSERT_NE(dac_pcm_is_ready(a), 0) << dac_pcm_get_error(a);
    EXPECT_EQ(dac_pcm_write(a, block, sizeof block), 0);
    EXPECT_EQ(dac_pcm_write(a, block, sizeof block), 0);
    dac_pcm_close(a);
    dac_pcm* b = dac_pcm_open(1, 0, DAC_PCM_OUT, &cfg);
    ASSERT_NE(dac_pcm_is_ready(b), 0) << dac_pcm_get_error(b);
    EXPECT_EQ(dac_pcm_write(b, block, sizeof block), -1);
    EXPECT_STREQ(dac_pcm_get_error(b), "cannot read/write stream data: Input/output error");
    // Unlike the unplug, this failure leaves the handle usable: stop and prepare return 0 and
    // later writes succeed.
    EXPECT_EQ(dac_pcm_stop(b), 0);
    EXPECT_EQ(dac_pcm_prepare(b), 0);
    EXPECT_EQ(dac_pcm_write(b, block, sizeof block), 0);
    EXPECT_EQ(dac_pcm_write(b, block, sizeof block), 0);
    dac_pcm_close(b);
    // Four accepted writes of 100 frames, two on each handle, make 400.
    EXPECT_EQ(dac_sim_consumed(), 400u);  // the failed write consumed nothing
}

// Each unusable value makes the open fail with a text that contains the variable's name; the table
// covers non-numbers, trailing characters, fractions, zero or negative sizes and PPM values at or
// past one million either way.
TEST_F(SimDac, UnusableSettingsFailTheOpenWithATextNamingThem)
{
    root_add_card(root, 1, "Audio", "USB-Audio - USB Audio", {0});
    const struct {
        const char* var;
        const char* value;
    } cases[] = {
        {"SONODUCT_SIM_CLOCK", "fast"},
        {"SONODUCT_SIM_PPM", "abc"},
        {"SONODUCT_SIM_PPM", "12x"},
        {"SONODUCT_SIM_PPM", "-1000000"},
        {"SONODUCT_SIM_TAP_PPM", "1.5"},
        {"SONODUCT_SIM_TAP_PPM", "-1000000"},
        {"SONODUCT_SIM_TAP_PPM", "1000001"},
        {"SONODUCT_SIM_TAP_CHUNK", "0"},
        {"SONODUCT_SIM_TAP_CHUNK", "-3"},
        {"SONODUCT_SIM_STOP_FRAMES", "many"},
        {"SONODUCT_SIM_FAIL_WRITES", "-1"},
    };
    dac_config cfg = config(DAC_FORMAT_S16_LE);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.var) + "=" + c.value);
        setenv(c.var, c.value, 1);
        dac_pcm* pcm = dac_pcm_open(1, 0, DAC_PCM_OUT, &cfg);
        EXPECT_EQ(dac_pcm_is_ready(pcm), 0);
        EXPECT_NE(std::string(dac_pcm_get_error(pcm)).find(c.var), std::string::npos)
            << dac_pcm_get_error(pcm);
        dac_pcm_close(pcm);
        // Clearing the variable keeps each row testing only its own setting; the open after the
        // loop shows nothing refused is left over.
        unsetenv(c.var);
    }
    dac_pcm* pcm = dac_pcm_open(1, 0, DAC_PCM_OUT, &cfg);
    EXPECT_NE(dac_pcm_is_ready(pcm), 0) << dac_pcm_get_error(pcm);
    dac_pcm_close(pcm);
}

// ---- mixer file ------------------------------------------------------------

class SimMixer : public sim_rig {
protected:
    // The base SetUp runs first because it creates root; the mixer file is not written here, so
    // each test chooses its contents or leaves it absent.
    void SetUp() override
    {
        sim_rig::SetUp();
        root_add_card(root, 1, "Audio", "USB-Audio - USB Audio", {0});
        file = root + "/proc/asound/card1/mixer";
    }
    std::string file;
};

TEST_F(SimMixer, ControlsComeFromTheCardsMixerFile)
{
    // Each line is name|type|min|max|comma-separated values; the blank line is skipped, an empty
    // name gives a null name, an empty value list gives no values and a trailing carriage return
    // is accepted, so six lines give five controls.
    ASSERT_TRUE(write_file(file,
                           "Playback Channel Map|1|0|36|3,4\n"
                           "\n"
                           "Audio Output Volume Control Playback Switch|0|0|1|5\n"
                           "|2|0|3|1\n"
                           "Nothing Yet|1|-10|10|\n"
                           "IEC958 Playback Default|4|0|0|7\r\n"));
    dac_mixer* m = dac_mixer_open(1);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(dac_mixer_get_num_ctls(m), 5u);
    // An index at or past the count gives null.
    EXPECT_EQ(dac_mixer_get_ctl(m, 5), nullptr);
    const struct {
        const char* name;
        int type;
        std::vector<int> values;  // as mixer_ctl_get_value gives them
    } expected[] = {
        {"Playback Channel Map", DAC_CTL_TYPE_INT, {3, 4}},
        {"Audio Output Volume Control Playback Switch", DAC_CTL_TYPE_BOOL, {1}},
        {nullptr, DAC_CTL_TYPE_ENUM, {1}},
        {"Nothing Yet", DAC_CTL_TYPE_INT, {}},
        {"IEC958 Playback Default", DAC_CTL_TYPE_IEC958, {-EINVAL}},
    };
    for (unsigned i = 0; i < std::size(expected); i++) {
        SCOPED_TRACE(i);
        const auto& e = expected[i];
        dac_mixer_ctl* c = dac_mixer_get_ctl(m, i);
        ASSERT_NE(c, nullptr);
        if (e.name) {
            EXPECT_STREQ(dac_mixer_ctl_get_name(c), e.name);
        } else {
            EXPECT_EQ(dac_mixer_ctl_get_name(c), nullptr);
        }
        EXPECT_EQ(dac_mixer_ctl_get_type(c), e.type);
        EXPECT_EQ(dac_mixer_ctl_get_num_values(c), (unsigned)e.values.size());
        // Each listed value must read back, and one index past the count must give -EINVAL; the
        // IEC958 control reports one value that itself reads as -EINVAL.
        for (unsigned k = 0; k < e.values.size(); k++) EXPECT_EQ(dac_mixer_ctl_get_value(c, k), e.values[k]);
        EXPECT_EQ(dac_mixer_ctl_get_value(c, (unsigned)e.values.size()), -EINVAL);
    }
    dac_mixer_close(m);
}

TEST_F(SimMixer, NoFileOrABadFileMeansNoMixer)
{
    // Neither a missing mixer file nor a missing card yields a mixer.
    EXPECT_EQ(dac_mixer_open(1), nullptr);  // no file
    EXPECT_EQ(dac_mixer_open(7), nullptr);  // no card
    std::string many_ctls;
    // Lines for indices 0 through DAC_SIM_MAX_CTLS make one control more than the limit.
    for (unsigned i = 0; i <= DAC_SIM_MAX_CTLS; i++) many_ctls += "Switch " + std::to_string(i) + "|0|0|1|0\n";
    std::string many_values = "Volume|1|0|9|0";
    // A first value plus DAC_SIM_MAX_VALUES-1 more gives exactly the limit; one more ",0" passes
    // it.
    for (unsigned i = 1; i < DAC_SIM_MAX_VALUES; i++) many_values += ",0";
    // A name of DAC_SIM_NAME_BYTES characters is refused, and one of a character fewer is the
    // longest accepted.
    const std::string long_name(DAC_SIM_NAME_BYTES, 'n');
    const struct {
        const char* what;
        std::string text;
        bool opens;
        unsigned count;
    } cases[] = {
        {"empty file: a mixer without controls", "", true, 0},
        {"blank lines only", "\n  \n\t\n", true, 0},
        {"four fields", "Volume|1|0|9\n", false, 0},
        {"six fields", "Volume|1|0|9|1|2\n", false, 0},
        {"type not a number", "Volume|int|0|9|1\n", false, 0},
        {"empty value in the list", "Volume|1|0|9|1,,2\n", false, 0},
        {"value not a number", "Volume|1|0|9|1,x\n", false, 0},
        {"name too long", long_name + "|0|0|1|0\n", false, 0},
        {"longest name", long_name.substr(1) + "|0|0|1|0\n", true, 1},
        {"too many controls", many_ctls, false, 0},
        {"too many values", many_values + ",0\n", false, 0},
        {"most values", many_values + "\n", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(write_file(file, c.text));
        dac_mixer* m = dac_mixer_open(1);
        // One malformed line refuses the whole file; an empty or blank-only file opens with no
        // controls.
        EXPECT_EQ(m != nullptr, c.opens);
        if (m) {
            EXPECT_EQ(dac_mixer_get_num_ctls(m), c.count);
            dac_mixer_close(m);
        }
    }
}

// The stored value is min + (max-min)*percent/100 and stays within min..max: 0..255 at 33% gives
// 84.15, kept as 84; -10..10 at 50% gives 0; 150% and -5% give 100 and 0.
TEST_F(SimMixer, SetPercentMapsOntoTheRangeAndIsWrittenBack)
{
    const struct {
        int min, max, percent, expected;
    } cases[] = {
        {0, 256, 100, 256}, {0, 256, 50, 128}, {0, 255, 33, 84},   {-10, 10, 50, 0},
        {-6400, 0, 100, 0}, {-6400, 0, 0, -6400}, {0, 100, 150, 100}, {0, 100, -5, 0},
        {3, 3, 100, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.min) + ".." + std::to_string(c.max) + " at " +
                     std::to_string(c.percent) + "%");
        const std::string head = "PCM Playback Volume|1|" + std::to_string(c.min) + "|" + std::to_string(c.max) + "|";
        // A second value and a second control are present so the test can check that only value 1
        // of control 0 changes and the rest is written back as read.
        ASSERT_TRUE(write_file(file, head + "1,1\nSpeaker Playback Switch|0|0|1|0\n"));
        dac_mixer* m = dac_mixer_open(1);
        ASSERT_NE(m, nullptr);
        dac_mixer_ctl* vol = dac_mixer_get_ctl(m, 0);
        EXPECT_EQ(dac_mixer_ctl_set_percent(vol, 1, c.percent), 0);
        EXPECT_EQ(dac_mixer_ctl_get_value(vol, 1), c.expected);
        EXPECT_EQ(dac_mixer_ctl_get_value(vol, 0), 1);
        dac_mixer_close(m);
        // By the time close returns, the file holds the new value in place of the old one.
        EXPECT_EQ(read_file(file), head + "1," + std::to_string(c.expected) +
                                       "\nSpeaker Playback Switch|0|0|1|0\n");
    }
}

TEST_F(SimMixer, SetValueIsWrittenBackAndWrongCallsAreRefused)
{
    ASSERT_TRUE(write_file(file,
                           "Speaker Playback Switch|0|0|1|0,0\n"
                           "|2|0|3|1\n"
                           "IEC958 Playback Default|4|0|0|0\n"));
    dac_mixer* m = dac_mixer_open(1);
    ASSERT_NE(m, nullptr);
    dac_mixer_ctl* sw = dac_mixer_get_ctl(m, 0);
    dac_mixer_ctl* en = dac_mixer_get_ctl(m, 1);
    dac_mixer_ctl* iec = dac_mixer_get_ctl(m, 2);
    EXPECT_EQ(dac_mixer_ctl_set_value(sw, 0, 1), 0);
    EXPECT_EQ(dac_mixer_ctl_set_value(sw, 1, 1), 0);
    EXPECT_EQ(dac_mixer_ctl_set_value(en, 0, 2), 0);
    // Every refused call returns -EINVAL and changes nothing, as the file contents checked after
    // close show.
    EXPECT_EQ(dac_mixer_ctl_set_value(sw, 2, 1), -EINVAL);        // no third value
    EXPECT_EQ(dac_mixer_ctl_set_percent(sw, 0, 100), -EINVAL);    // not an integer control
    EXPECT_EQ(dac_mixer_ctl_set_percent(en, 0, 100), -EINVAL);
    EXPECT_EQ(dac_mixer_ctl_set_value(iec, 0, 1), -EINVAL);
    dac_mixer_close(m);
    EXPECT_EQ(read_file(file),
              "Speaker Playback Switch|0|0|1|1,1\n"
              "|2|0|3|2\n"
              "IEC958 Playback Default|4|0|0|0\n");
    m = dac_mixer_open(1);
    ASSERT_NE(m, nullptr);
    // Reopening reads the enum's new value back from the file.
    EXPECT_EQ(dac_mixer_ctl_get_value(dac_mixer_get_ctl(m, 1), 0), 2);
    dac_mixer_close(m);
}

}  // namespace
