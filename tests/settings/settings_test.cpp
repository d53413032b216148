// Command line: defaults, lower bounds, scaling, -E paths, exit codes.
#include "bridge/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Pairs the code returned by settings_parse with the options it filled in; the g_ globals are read
// directly after a parse, not through this struct.
struct parsed {
    // The tests expect -1 when parsing finished and the daemon should run, 0 after -h, and 2 for
    // an unknown option or a missing argument.
    int rc;
    bridge_options opt;
};

// The words stay alive until the next parse, as argv does for the daemon:
// g_volcmd points into them.
parsed parse(std::vector<std::string> args)
{
    static std::vector<std::string> words;
    words = std::move(args);
    // The program name goes in argv[0], so the test's own words start at argv[1], where option
    // parsing begins.
    words.insert(words.begin(), "sonoduct");
    std::vector<char*> argv;
    // These c_str pointers stay valid because words is not touched again until the next call.
    for (auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    // A null entry ends the array, as it does in a real argv.
    argv.push_back(nullptr);
    parsed p;
    settings_defaults(&p.opt);
    // Resets getopt's state so each parse starts again at argv[1] instead of where the previous
    // parse stopped.
    settings_reset_getopt();
    // Usage and error text are captured and thrown away so failing cases do not clutter the test
    // output; the usage test reads them instead.
    testing::internal::CaptureStderr();
    p.rc = settings_parse((int)words.size(), argv.data(), &p.opt);
    testing::internal::GetCapturedStderr();
    return p;
}

TEST(Settings, NoOptionsGiveTheDefaults)
{
    // With the variable unset, the default document paths carry no prefix; the root test sets it
    // and then clears it again.
    unsetenv("SONODUCT_ROOT");
    parsed p = parse({});
    EXPECT_EQ(p.rc, -1);
    EXPECT_FALSE(p.opt.card_fixed);
    EXPECT_EQ(p.opt.dev, 0u);
    EXPECT_EQ(p.opt.gain, 1.0);
    EXPECT_EQ(p.opt.Lch, 1);
    EXPECT_EQ(p.opt.Rch, 2);
    EXPECT_EQ(p.opt.phone_ch, 5);
    EXPECT_EQ(p.opt.nav_ch, -1);
    EXPECT_EQ(p.opt.target_ms, 80);
    EXPECT_EQ(g_poll_ms, 200);
    EXPECT_EQ(g_out_period, 960);
    EXPECT_EQ(g_out_count, 8);
    EXPECT_EQ(g_call_period, 480);
    EXPECT_EQ(g_call_count, 2);
    EXPECT_EQ(g_call_target_ms, 0);
    EXPECT_EQ(g_volcmd, nullptr);
    EXPECT_EQ(g_asrc_kp, 2e-5);
    // The comparison is exact, so this spells out the double the default actually holds instead of
    // 0.005.
    EXPECT_EQ(g_ratio_dev, 0.004999999999999893);
    EXPECT_STREQ(g_eqjson_path, "/data/data/ru.tonewharf.cabintone/files/eq.json");
    EXPECT_STREQ(g_status_path, "/data/data/ru.tonewharf.cabintone/files/status.json");
}

// One integer setting, read back after parsing.
struct int_case {
    std::vector<std::string> args;
    int* global;       // or null for a bridge_options field
    // A pointer to member that picks which field of p.opt to read; it is used only when global is
    // null.
    int bridge_options::*field;
    int expected;
};

TEST(Settings, IntegerOptionsApplyTheirLowerBounds)
{
    // Each timing option is raised to its floor: -p and -b to 20, -O to 120, -c and -K to 2, -J to
    // 120 (so -J -5 gives 120). Text that is not a number also lands on the floor, as -b abc gives
    // 20. -B is different: 0 and non-numbers stay 0, but 5 and -7 become 20. Channel options keep
    // any value, including -3.
    const int_case cases[] = {
        {{"-p", "0"}, &g_poll_ms, nullptr, 20},
        {{"-p", "21"}, &g_poll_ms, nullptr, 21},
        {{"-p", "20"}, &g_poll_ms, nullptr, 20},
        {{"-b", "abc"}, nullptr, &bridge_options::target_ms, 20},
        {{"-b", "100"}, nullptr, &bridge_options::target_ms, 100},
        {{"-O", "100"}, &g_out_period, nullptr, 120},
        {{"-O", "121"}, &g_out_period, nullptr, 121},
        {{"-c", "1"}, &g_out_count, nullptr, 2},
        {{"-c", "3"}, &g_out_count, nullptr, 3},
        {{"-K", "0"}, &g_call_count, nullptr, 2},
        {{"-J", "121"}, &g_call_period, nullptr, 121},
        {{"-J", "-5"}, &g_call_period, nullptr, 120},
        {{"-B", "5"}, &g_call_target_ms, nullptr, 20},
        {{"-B", "0"}, &g_call_target_ms, nullptr, 0},
        {{"-B", "abc"}, &g_call_target_ms, nullptr, 0},
        {{"-B", "-7"}, &g_call_target_ms, nullptr, 20},
        {{"-B", "60"}, &g_call_target_ms, nullptr, 60},
        {{"-l", "7"}, nullptr, &bridge_options::Lch, 7},
        {{"-r", "-3"}, nullptr, &bridge_options::Rch, -3},
        {{"-P", "9"}, nullptr, &bridge_options::phone_ch, 9},
        {{"-n", "3"}, nullptr, &bridge_options::nav_ch, 3},
        {{"-p", "50", "-p", "30"}, &g_poll_ms, nullptr, 30},  // the later value wins
    };
    for (const auto& c : cases) {
        parsed p = parse(c.args);
        std::string what = c.args[0] + " " + c.args[1];
        ASSERT_EQ(p.rc, -1) << what;
        // Reads the global when one is given, otherwise the selected member of the parsed options.
        int got = c.global ? *c.global : p.opt.*c.field;
        EXPECT_EQ(got, c.expected) << what;
    }
}

TEST(Settings, ScaledOptionsStoreMillionthsWithTheirFloors)
{
    const struct {
        const char* opt;
        const char* value;
        double* global;
        double expected;
    } cases[] = {
        {"-k", "20", &g_asrc_kp, 20 * 1e-6},  // 1.9999999999999998e-05, not the literal 2e-5
        {"-k", "0", &g_asrc_kp, 1e-8},
        {"-k", "0.005", &g_asrc_kp, 1e-8},
        {"-k", "abc", &g_asrc_kp, 1e-8},
        {"-k", "0.01", &g_asrc_kp, 0.01 * 1e-6},
        {"-R", "0", &g_ratio_dev, 1e-5},
        {"-R", "2000", &g_ratio_dev, 2000 * 1e-6},
        {"-R", "5000", &g_ratio_dev, 5000 * 1e-6},
        {"-R", "1e3", &g_ratio_dev, 1000 * 1e-6},
    };
    // Each value is scaled by 1e-6 and then raised to a floor: 1e-8 for -k, 1e-5 for -R. For
    // example, -k 0.005 gives 5e-9, which is below 1e-8, so the result is 1e-8.
    for (const auto& c : cases) {
        parsed p = parse({c.opt, c.value});
        ASSERT_EQ(p.rc, -1);
        EXPECT_EQ(*c.global, c.expected) << c.opt << " " << c.value;
    }
    // A separate parse shows that 20 * 1e-6 and the literal 2e-5 differ in the last bit.
    parse({"-k", "20"});
    EXPECT_NE(g_asrc_kp, 2e-5);
    EXPECT_EQ(g_asrc_kp, 1.9999999999999998e-05);
}

TEST(Settings, CardDeviceGainAndCommand)
{
    parsed p = parse({"-C", "3", "-D", "1", "-g", "0.5", "-V", "echo 0 0 0 14"});
    ASSERT_EQ(p.rc, -1);
    EXPECT_TRUE(p.opt.card_fixed);
    EXPECT_EQ(p.opt.card, 3u);
    EXPECT_EQ(p.opt.dev, 1u);
    EXPECT_EQ(p.opt.gain, 0.5);
    ASSERT_NE(g_volcmd, nullptr);
    EXPECT_STREQ(g_volcmd, "echo 0 0 0 14");

    // A card argument that is not a number still sets card_fixed, with card number 0.
    p = parse({"-C", "abc"});
    EXPECT_TRUE(p.opt.card_fixed);
    EXPECT_EQ(p.opt.card, 0u);
}

TEST(Settings, DirectoryOptionRewritesBothPathsAndCutsThem)
{
    parsed p = parse({"-E", "/sdcard/x"});
    ASSERT_EQ(p.rc, -1);
    EXPECT_STREQ(g_eqjson_path, "/sdcard/x/eq.json");
    EXPECT_STREQ(g_status_path, "/sdcard/x/status.json");

    // The directory is 301 characters long. Each path is cut to 255 characters, so the file names
    // are lost and both paths equal the first 255 characters of the directory.
    std::string longdir = "/" + std::string(300, 'd');
    p = parse({"-E", longdir});
    EXPECT_EQ(strlen(g_eqjson_path), 255u);
    EXPECT_EQ(strlen(g_status_path), 255u);
    EXPECT_EQ(std::string(g_eqjson_path), longdir.substr(0, 255));
}

TEST(Settings, RootPrefixesTheDefaultDocumentPathsOnly)
{
    // The root is put in front of the built-in defaults only; a path given with -E is used as
    // written.
    setenv("SONODUCT_ROOT", "/tmp/r", 1);
    parsed p = parse({});
    EXPECT_STREQ(g_eqjson_path, "/tmp/r/data/data/ru.tonewharf.cabintone/files/eq.json");
    EXPECT_STREQ(g_status_path, "/tmp/r/data/data/ru.tonewharf.cabintone/files/status.json");
    p = parse({"-E", "/sdcard/x"});
    EXPECT_STREQ(g_eqjson_path, "/sdcard/x/eq.json");
    // Cleared so that later tests see the unprefixed default paths.
    unsetenv("SONODUCT_ROOT");
}

TEST(Settings, ExitCodesForHelpAndBadCommandLines)
{
    const struct {
        std::vector<std::string> args;
        int rc;
    } cases[] = {
        {{"-h"}, 0},
        {{"-p", "50", "-b", "40", "-h"}, 0},  // -h after valid options
        {{"-Z"}, 2},                          // unknown option
        {{"-b"}, 2},                          // missing argument
        {{"-p", "50", "-b"}, 2},
        {{"stray", "-Z"}, -1},  // parsing ends at the first non-option
        {{"--", "-Z"}, -1},
    };
    for (const auto& c : cases) {
        parsed p = parse(c.args);
        EXPECT_EQ(p.rc, c.rc) << c.args[0];
    }
    // Options after a non-option word are ignored.
    parsed p = parse({"-p", "60", "x", "-p", "90"});
    EXPECT_EQ(p.rc, -1);
    // Parsing stopped at the word x, so the later -p 90 was never applied.
    EXPECT_EQ(g_poll_ms, 60);
}

TEST(Settings, UsageGoesToStandardErrorWithTheProgramName)
{
    // Calls settings_parse directly rather than through parse, so that argv[0] is a full path and
    // the captured stderr can be checked.
    settings_reset_getopt();
    bridge_options opt;
    settings_defaults(&opt);
    char prog[] = "/system/bin/sonoduct";
    char h[] = "-h";
    char* argv[] = {prog, h, nullptr};
    testing::internal::CaptureStderr();
    int rc = settings_parse(2, argv, &opt);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0);
    // The usage is a single line naming every option, with argv[0] as given.
    EXPECT_EQ(err,
              "usage: /system/bin/sonoduct [-C card][-D dev][-g gain][-l Lch][-r Rch][-P phone_ch]"
              "[-n nav_ch][-V volcmd][-p poll_ms][-b target_ms][-E eq_dir][-O period][-c count]"
              "[-k kp_us][-R dev_ppm][-B call_ms][-J call_period][-K call_count]\n");
}

}  // namespace
