// The daemon from the outside: start-up lines, ring refusals, exit codes,
// stop signals.
#include "tests/daemon/daemon_rig.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

// Default ring and no card added, so the daemon stops at waiting for a DAC; SIGTERM must end it
// with exit code 0, not by signal.
TEST(Startup, ValidRingPrintsTheStartupLinesAndStopsOnSigterm)
{
    daemon_rig d("startup");
    ASSERT_TRUE(ring_write_file(d.ring(), ring_spec{}));
    proc_handle h;
    ASSERT_EQ(proc_start(&h, d.setup({})), 0);
    ASSERT_TRUE(proc_wait_for(&h, "waiting for USB DAC...\n", 10000)) << h.err;
    proc_signal(&h, SIGTERM);
    proc_result r = proc_finish(&h, 10000);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.signal, 0);
    // The numbers follow from 48000 Hz: an 80 ms target is 0.080 × 48000 = 3840 frames, and 8
    // periods of 960 frames are 7680 frames, about 160 ms.
    std::string expect_tail =
        "warn: no RT prio\n"
        "sonoduct(ASRC): ch=8 rate=48000; media=ch1,2 phone=ch5 nav=ch-1 gain=1.00 "
        "target=80ms(3840fr) taps=32 phases=1024\n"
        "USB out buffer: media period=960 count=8 (~160ms); asrc kp=2.0e-05 dev=5000ppm\n"
        "waiting for USB DAC...\n"
        "sonoduct: stopped\n";
    // The poll line holds the rig's own temporary path, so it is built here and put first; the
    // whole of standard error must then match exactly.
    std::string poll_line = "poll thread: volume=none (200ms) + eq.json watch=" + d.app_dir + "/eq.json\n";
    EXPECT_EQ(r.err, poll_line + expect_tail);
}

TEST(Startup, CallModeAndOptionsShowInTheStartupLines)
{
    daemon_rig d("startup-call");
    ring_spec setup;
    setup.channels = 4;
    setup.frame_bytes = 8;
    // Four channels of 2-byte samples make 8-byte frames, so the ring stays consistent with the
    // smaller channel count.
    ASSERT_TRUE(ring_write_file(d.ring(), setup));
    proc_handle h;
    ASSERT_EQ(proc_start(&h, d.setup({"-B", "5", "-P", "4", "-n", "3", "-g", "0.5", "-b", "100",
                                     "-O", "480", "-c", "4", "-k", "20", "-R", "2000", "-V",
                                     "echo 0"})),
              0);
    ASSERT_TRUE(proc_wait_for(&h, "waiting for USB DAC...\n", 10000)) << h.err;
    // SIGINT here and SIGTERM above both lead to exit code 0.
    proc_signal(&h, SIGINT);
    proc_result r = proc_finish(&h, 10000);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.err.find("poll thread: volume=echo 0 (200ms)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("sonoduct(ASRC): ch=4 rate=48000; media=ch1,2 phone=ch-1 nav=ch3 "
                         "gain=0.50 target=100ms(4800fr) taps=32 phases=1024\n"),
              std::string::npos)
        << r.err;
    // The buffer figure follows from -O 480 and -c 4: 480 × 4 = 1920 frames, 40 ms at 48000 Hz.
    EXPECT_NE(r.err.find("USB out buffer: media period=480 count=4 (~40ms) + dynamic call-mode; "
                         "asrc kp=2.0e-05 dev=2000ppm\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("call-mode: ring=20ms period=480 count=2 (~20ms ALSA)\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("==> MEDIA mode: ring=100ms period=480 count=4\n"), std::string::npos)
        << r.err;
}

TEST(Startup, HelpAndBadCommandLines)
{
    daemon_rig d("startup-cmdline");
    const struct {
        std::vector<std::string> args;
        int code;
    } cases[] = {{{"-p", "50", "-h"}, 0}, {{"-Z"}, 2}, {{"-b"}, 2}};
    for (const auto& c : cases) {
        proc_result r = proc_run(d.setup(c.args), 10000);
        // The first argument labels the failing case.
        EXPECT_EQ(r.exit_code, c.code) << c.args[0];
        EXPECT_NE(r.err.find("usage: " + std::string(bin_sonoduct()) + " [-C card]"), std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("sonoduct(ASRC)"), std::string::npos);  // nothing else started
    }
}

// Every faulty ring ends with one message and exit code 1, never a signal;
// the control thread has already started and the priority been asked for.
TEST(Startup, FaultyRingsAreRefusedWithAMessage)
{
    struct fault {
        const char* what;
        ring_spec setup;
        bool create;
        std::string message;
        int code;
    };
    // Builds a default ring_spec with one change applied, so each case differs from a valid ring
    // in a single field.
    auto with = [](auto change) {
        ring_spec s;
        change(s);
        return s;
    };
    daemon_rig d("startup-ring");
    // 1048640 is 64 bytes more than the default data_size of 1048576; the short file is one byte
    // below it. fb=15 is under 8 channels × 2 bytes, and a data size of 8 is under one 16-byte
    // frame.
    const fault cases[] = {
        {"missing file", ring_spec{}, false, "open ring " + d.ring() + ": No such file or directory\n", 1},
        {"bad magic", with([](ring_spec& s) { s.magic = 0x314d4454; }), true,
         "ring magic bad (libsiphon injected?)\n", 1},
        {"empty file", with([](ring_spec& s) { s.file_bytes = 0; }), true,
         "ring file too short: 0 bytes, need 1048640\n", 1},
        {"short file", with([](ring_spec& s) { s.file_bytes = 1048639; }), true,
         "ring file too short: 1048639 bytes, need 1048640\n", 1},
        {"frame_bytes 0", with([](ring_spec& s) { s.frame_bytes = 0; }), true,
         "bad ring header ch=8 fb=0 size=1048576\n", 1},
        {"frame below its samples", with([](ring_spec& s) { s.frame_bytes = 15; }), true,
         "bad ring header ch=8 fb=15 size=1048576\n", 1},
        {"data_size 0", with([](ring_spec& s) { s.data_size = 0; }), true,
         "bad ring header ch=8 fb=16 size=0\n", 1},
        {"data_size too large", with([](ring_spec& s) { s.data_size = 1048577; }), true,
         "bad ring header ch=8 fb=16 size=1048577\n", 1},
        {"data below one frame", with([](ring_spec& s) { s.data_size = 8; }), true,
         "bad ring header ch=8 fb=16 size=8\n", 1},
        {"media left outside the frame", with([](ring_spec& s) {
             // Two channels in 4-byte frames keep the header valid, so only the media channel
             // check fails, with the command-line exit code 2.
             s.channels = 2;
             s.frame_bytes = 4;
         }),
         true, "option -r 2: media channel outside the ring's 2 channels\n", 2},
    };
    for (const auto& c : cases) {
        // The previous case's ring file is removed first, so the uncreated case really finds none.
        remove(d.ring().c_str());
        if (c.create) {
            ASSERT_TRUE(ring_write_file(d.ring(), c.setup)) << c.what;
        }
        proc_result r = proc_run(d.setup({}), 10000);
        EXPECT_EQ(r.signal, 0) << c.what;
        EXPECT_EQ(r.exit_code, c.code) << c.what << "\n" << r.err;
        EXPECT_NE(r.err.find("poll thread:"), std::string::npos) << c.what;
        EXPECT_NE(r.err.find("warn: no RT prio\n"), std::string::npos) << c.what;
        // Without this guard the size_t subtraction below would wrap, and substr would throw
        // instead of failing the case.
        ASSERT_GE(r.err.size(), c.message.size()) << c.what;
        EXPECT_EQ(r.err.substr(r.err.size() - c.message.size()), c.message) << c.what << "\n" << r.err;
        // No ASRC line means the refusal came before the audio path was set up.
        EXPECT_EQ(r.err.find("sonoduct(ASRC)"), std::string::npos) << c.what;
    }
    // A media channel given on the command line is checked the same way.
    ASSERT_TRUE(ring_write_file(d.ring(), ring_spec{}));
    // Channels are counted 0 to 7 here, so both -1 and 8 fall outside the ring's 8 channels.
    proc_result r = proc_run(d.setup({"-l", "-1"}), 10000);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("option -l -1: media channel outside the ring's 8 channels\n"), std::string::npos);
    r = proc_run(d.setup({"-r", "8"}), 10000);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("option -r 8: media channel outside the ring's 8 channels\n"), std::string::npos);
}

TEST(Startup, UnknownDacBackendIsRefused)
{
    daemon_rig d("startup-backend");
    ASSERT_TRUE(ring_write_file(d.ring(), ring_spec{}));
    proc_spec s = d.setup({});
    // The test relies on this later entry taking effect over the rig's SONODUCT_DAC=sim.
    s.env.push_back("SONODUCT_DAC=nonesuch");
    proc_result r = proc_run(s, 10000);
    EXPECT_EQ(r.exit_code, 2);
    // The exact match means nothing else was printed, not even the poll thread line.
    EXPECT_EQ(r.err, "DAC backend nonesuch is not built in\n");
}

}  // namespace
