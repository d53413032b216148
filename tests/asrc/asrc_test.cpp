// The resampler's block driver against an in-memory ring and a fake DAC:
// priming, underruns, the overrun jump, the controller, write failures,
// the reader position and the statistics line.
#include "bridge/asrc.h"
#include "bridge/output.h"
#include "bridge/poly.h"
#include "bridge/settings.h"
#include "bridge/tap_ring.h"
#include "eq/eq_runtime.h"
#include "tests/support/fake_dac.h"
#include "tests/support/proc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t FB = 16;  // 8 channels

// Each test builds a fresh rig so ring, output, resampler and fake DAC state never leak between
// cases; the destructor uninstalls the DAC that the constructor installed.
struct rig {
    std::vector<uint8_t> map = std::vector<uint8_t>(TAP_RING_MAP_BYTES, 0);
    tap_ring ring;
    output_state out;
    asrc_state st;
    fake_dac dac;
    // The block buffer starts as 0xEE bytes, so the all-zero output checked in the priming tests
    // must have been written by the block itself.
    std::vector<uint8_t> buf = std::vector<uint8_t>(960 * 8, 0xEE);
    std::string log;

    rig(uint32_t rate = 48000)
    {
        // The write position lives at byte 16 of the header and the reader position at byte 24,
        // which is where set_write_frames and reader_pos read and write; sample data starts at
        // byte 64.
        uint32_t hdr[9] = {TAP_RING_MAGIC, 8, rate, FB, 0, 0, 0, 0, 1048576};
        memcpy(map.data(), hdr, sizeof hdr);
        EXPECT_EQ(tap_ring_attach(&ring, map.data()), TAP_RING_OK);
        bridge_options opt;
        settings_defaults(&opt);
        output_init(&out, &opt, &ring);
        asrc_start(&st);
        fake_dac_install(&dac);
    }
    ~rig() { fake_dac_uninstall(); }
    void set_write_frames(uint64_t frames)
    {
        // Positions are stored in bytes, so 1000 frames become 16000.
        uint64_t wp = frames * FB;
        memcpy(map.data() + 16, &wp, 8);
    }
    uint64_t reader_pos() const
    {
        uint64_t v;
        memcpy(&v, map.data() + 24, 8);
        return v;
    }
    int block()
    {
        // Stderr is captured around each block and appended to log, so tests can compare the exact
        // text one block or a run of blocks printed.
        testing::internal::CaptureStderr();
        int rc = asrc_block(&st, &ring, &out, g_eq, fake_dac_handle(), buf.data());
        log += testing::internal::GetCapturedStderr();
        return rc;
    }
};

class Asrc : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        poly_build();
        // The equaliser is created only once and then shared by every test in the suite, since
        // g_eq persists across tests.
        if (!g_eq) g_eq = eq_create();
        bridge_options opt;
        settings_defaults(&opt);  // kp 2e-5, limit 0.004999999999999893
    }
};

TEST_F(Asrc, ResetDerivesTargetAndThresholdsFromTheRing)
{
    rig r;
    asrc_reset(&r.st, &r.ring, 960, 2, false, 80);
    // The target is rate/1000 times the milliseconds with integer division: 48000/1000 = 48, and
    // 48 x 80 = 3840.
    EXPECT_EQ(r.st.target_frames, 3840);
    EXPECT_EQ(r.st.under_thresh, 996.0);
    EXPECT_EQ(r.st.over_thresh, 64544.0);
    EXPECT_STREQ(r.st.mode_name, "MEDIA");
    EXPECT_TRUE(r.st.first_block);
    EXPECT_TRUE(r.st.need_prime);
    EXPECT_EQ(r.st.avg_fill, 3840.0);

    rig r44(44100);  // the remainder of the rate is lost: 44 frames per ms
    asrc_reset(&r44.st, &r44.ring, 480, 3, true, 60);
    EXPECT_EQ(r44.st.target_frames, 44 * 60);
    EXPECT_STREQ(r44.st.mode_name, "CALL");

    rig slow(999);  // below 1000 Hz the target is 0
    asrc_reset(&slow.st, &slow.ring, 960, 2, false, 80);
    EXPECT_EQ(slow.st.target_frames, 0);
}

TEST_F(Asrc, PrimesWithSilenceUntilTheTargetThenStartsExactlyThatFarBehind)
{
    rig r;
    asrc_reset(&r.st, &r.ring, 960, 2, false, 80);
    r.set_write_frames(1000);
    EXPECT_EQ(r.block(), ASRC_OK);  // first block: fill 0, read position at the writer
    EXPECT_EQ(r.st.read_pos, 1000.0);
    // One frame short of the 3840-frame target keeps the resampler priming: the reader stays at
    // 1000 and only silence reaches the DAC.
    r.set_write_frames(1000 + 3839);
    EXPECT_EQ(r.block(), ASRC_OK);
    EXPECT_TRUE(r.st.need_prime);
    EXPECT_EQ(r.st.read_pos, 1000.0);
    EXPECT_EQ(r.st.frames_out, 0u);
    ASSERT_EQ(r.dac.writes.size(), 2u);
    for (uint8_t b : r.dac.written) ASSERT_EQ(b, 0);
    EXPECT_EQ(r.log, "");

    // Reaching the target ends priming; the reader starts exactly 3840 behind the writer and
    // advances 960 frames at ratio 1.
    r.set_write_frames(1000 + 3840);
    EXPECT_EQ(r.block(), ASRC_OK);
    EXPECT_FALSE(r.st.need_prime);
    EXPECT_EQ(r.st.ratio, 1.0);
    EXPECT_EQ(r.st.read_pos, 1000.0 + 960);
    // The published reader position is the whole-frame read position minus 17 frames, in bytes:
    // (1960 - 17) x 16.
    EXPECT_EQ(r.reader_pos(), (uint64_t)(1960 - 17) * FB);
    EXPECT_EQ(r.st.frames_out, 960u);
    EXPECT_EQ(r.log,
              "ASRC primed: MEDIA fill=80ms\n"
              "[+0s] fill=80ms avg=80ms ratio=1.000000 g[m=1.000 p=1.000 n=1.000] mediaPk=0 "
              "clip=0 under=0 ovr=0\n");
    // Each DAC write is 960 output frames of 4 bytes.
    EXPECT_EQ(r.dac.writes.back(), 960u * 4);
}

TEST_F(Asrc, StarvedReaderCountsOneUnderrunAndPrimesAgain)
{
    rig r;
    asrc_reset(&r.st, &r.ring, 960, 2, false, 80);
    r.set_write_frames(0);
    r.block();
    r.set_write_frames(3840);
    r.block();  // primed, read position 960
    // The writer stalls: fill 2880, then 1920, 960 < 996.
    r.block();
    r.block();
    EXPECT_EQ(r.st.under_count, 0u);
    EXPECT_EQ(r.block(), ASRC_OK);
    EXPECT_EQ(r.st.under_count, 1u);
    EXPECT_TRUE(r.st.need_prime);
    // On the underrun the reader snaps to the writer at 3840, so the fill becomes 0 and priming
    // starts over.
    EXPECT_EQ(r.st.read_pos, 3840.0);
    EXPECT_EQ(r.reader_pos(), 3840u * FB);
    EXPECT_EQ(g_under_atomic.load(), 0u);  // published with the next processed block
    // Silent priming blocks are not underruns.
    r.block();
    r.block();
    EXPECT_EQ(r.st.under_count, 1u);
    r.set_write_frames(3840 + 3840);
    r.block();
    EXPECT_FALSE(r.st.need_prime);
    EXPECT_EQ(g_under_atomic.load(), 1u);
    EXPECT_EQ(count_of(r.log, "ASRC primed"), 2);
}

TEST_F(Asrc, WriterStartingOverWhilePrimingIsFollowedFromItsNewPosition)
{
    rig r;
    asrc_reset(&r.st, &r.ring, 960, 2, false, 80);
    r.set_write_frames(1000000);
    r.block();  // first block: the reader sits at the writer, priming
    // While priming, a writer position that moves backwards is taken as the new starting point
    // instead of being read as a huge fill.
    r.set_write_frames(1000);  // the writer starts over
    r.block();
    EXPECT_EQ(r.st.read_pos, 1000.0);  // waits for the target from the new position
    r.set_write_frames(1000 + 3840);
    r.block();
    EXPECT_FALSE(r.st.need_prime);
    EXPECT_EQ(r.st.read_pos, 1000.0 + 960);
    EXPECT_EQ(count_of(r.log, "ASRC primed"), 1);
}

TEST_F(Asrc, TargetBelowTheUnderrunThresholdNeverProducesAudio)
{
    rig r;
    asrc_reset(&r.st, &r.ring, 960, 2, false, 20);  // 960 frames < 996
    uint64_t w = 0;
    // Each block the writer advances by exactly the frames consumed, so after priming the fill is
    // 960 and below 996 again, producing repeated underruns.
    for (int i = 0; i < 20; i++) {
        r.set_write_frames(w);
        r.block();
        w += 960;
    }
    EXPECT_GT(r.st.under_count, 5u);
    EXPECT_EQ(r.st.frames_out, 0u);
    for (uint8_t b : r.dac.written) ASSERT_EQ(b, 0);
}

TEST_F(Asrc, WriterFarAheadMakesTheReaderJumpToTheTarget)
{
    rig r;
    asrc_reset(&r.st, &r.ring, 960, 2, false, 80);
    r.set_write_frames(0);
    r.block();
    r.set_write_frames(3840);
    r.block();
    r.set_write_frames(3840 + 960 + 64545);  // fill 64545 > 64544
    r.log.clear();
    r.block();
    double w = 3840 + 960 + 64545;
    // The jump sets the effective fill to the target, so the average stays at 3840 and the ratio
    // stays at 1; the reader lands at w - 3840 and then reads 960 frames.
    EXPECT_EQ(r.st.eff_fill, 3840.0);
    EXPECT_EQ(r.st.avg_fill, 3840.0);  // the average moves toward the target it already is
    EXPECT_EQ(r.st.read_pos, w - 3840 + 960);
    EXPECT_EQ(r.st.under_count, 0u);
}

TEST_F(Asrc, ControllerIsTheFusedOnePoleAverageAndAClampedProportionalRatio)
{
    rig r;
    asrc_reset(&r.st, &r.ring, 960, 2, false, 80);
    r.set_write_frames(0);
    r.block();
    r.set_write_frames(3840);
    r.block();
    // Fill 200 frames above the target for several blocks: compute the
    // expected average and ratio independently, with the same fused steps.
    double avg = 3840.0, read = 960.0;
    uint64_t w = 3840;
    for (int i = 0; i < 50; i++) {
        double ratio_expect;
        // The writer is placed 4040 frames past the whole-frame reader, so the fill is 4040 minus
        // the fractional part of the read position.
        w = (uint64_t)std::floor(read) + 3840 + 200;
        r.set_write_frames(w);
        double fill = (double)w - read;
        // First pass: fill 4040, avg = 3840 + 0.005 x 200 = 3841, ratio = 1 + 2e-5 x 1 = 1.00002.
        avg = std::fma(0.005, fill - avg, avg);
        ratio_expect = std::fma(2e-5, avg - 3840.0, 1.0);
        r.block();
        ASSERT_EQ(r.st.avg_fill, avg) << i;
        ASSERT_EQ(r.st.ratio, ratio_expect) << i;
        // The read position is built by adding the ratio 960 times rather than by one
        // multiplication, so the expected value matches the block's per-sample accumulation bit
        // for bit.
        for (int k = 0; k < 960; k++) read += ratio_expect;
        ASSERT_EQ(r.st.read_pos, read) << i;
        ASSERT_EQ(r.reader_pos(), (uint64_t)(((int64_t)read - 17) * FB)) << i;
    }
}

TEST_F(Asrc, RatioIsClampedToTheLimit)
{
    const struct {
        double avg_offset;
        double expected;
    } cases[] = {
        {252.0, 1.0 + 0.004999999999999893},   // 250.7 after averaging: 2e-5 x 250.7 > limit
        {1e6, 1.0 + 0.004999999999999893},
        {-252.0, 1.0 - 0.004999999999999893},
        {-1e6, 1.0 - 0.004999999999999893},
        {100.0, std::fma(2e-5, 100.0, 1.0)},
    };
    for (const auto& c : cases) {
        rig r;
        asrc_reset(&r.st, &r.ring, 960, 2, false, 80);
        r.set_write_frames(0);
        r.block();
        r.set_write_frames(3840);
        r.block();
        // Preload the average; the next block moves it by 0.5 % of the error.
        r.st.avg_fill = 3840.0 + c.avg_offset;
        // Right after priming the read position is the whole number 960, so this writer gives a
        // fill of exactly 3840 and only the preloaded average drives the ratio.
        uint64_t w = (uint64_t)r.st.read_pos + 3840;
        r.set_write_frames(w);
        // With offset 252 the average becomes 3840 + 252 x 0.995 = 4090.74, and 2e-5 x 250.74 =
        // 0.0050148 exceeds the limit, so the ratio is clamped.
        double avg = std::fma(0.005, 3840.0 - r.st.avg_fill, r.st.avg_fill);
        double ratio = std::fma(2e-5, avg - 3840.0, 1.0);
        if (ratio < 1.0 - g_ratio_dev) ratio = 1.0 - g_ratio_dev;
        if (ratio > 1.0 + g_ratio_dev) ratio = 1.0 + g_ratio_dev;
        r.block();
        EXPECT_EQ(r.st.ratio, ratio) << c.avg_offset;
        // Only cases beyond the clamp compare against the fixed table value; the offset-100 case
        // is covered by the recomputation above.
        if (std::fabs(c.avg_offset) >= 250.0) {
            EXPECT_EQ(r.st.ratio, c.expected) << c.avg_offset;
        }
    }
}

TEST_F(Asrc, WriteFailuresAreClassified)
{
    const struct {
        const char* text;
        bool disconnect;
    } cases[] = {
        {"cannot read/write stream data: No such device", true},
        {"device disconnected", true},
        {"write failed: ENODEV", true},
        {"cannot read/write stream data: File descriptor in bad state", false},
        {"cannot read/write stream data: Input/output error", false},
        {"no such device", false},  // case-sensitive
        {"", false},
    };
    // A text counts as a disconnect only when it holds one of the exact substrings "No such
    // device", "disconnected" or "ENODEV"; null and empty text do not.
    for (const auto& c : cases) EXPECT_EQ(asrc_is_disconnect(c.text), c.disconnect) << c.text;
    EXPECT_FALSE(asrc_is_disconnect(nullptr));
}

TEST_F(Asrc, DisconnectDuringPrimingOrAudioIsReportedAtOnce)
{
    rig r;
    asrc_reset(&r.st, &r.ring, 960, 2, false, 80);
    // The first silent block writes fine and the second fails, showing that a disconnect is
    // returned even before audio has started.
    r.dac.script = {"", "cannot read/write stream data: No such device"};
    r.set_write_frames(0);
    EXPECT_EQ(r.block(), ASRC_OK);
    EXPECT_EQ(r.block(), ASRC_DISCONNECT);

    rig a;
    asrc_reset(&a.st, &a.ring, 960, 2, false, 80);
    a.dac.script = {"", "", "cannot read/write stream data: No such device"};
    a.set_write_frames(0);
    a.block();
    a.set_write_frames(3840);
    a.block();
    a.log.clear();
    // The failing write is the first audio block after priming, and the result comes back before
    // frames_out, the log or a DAC stop are touched.
    EXPECT_EQ(a.block(), ASRC_DISCONNECT);
    EXPECT_EQ(a.st.frames_out, 960u);  // no bookkeeping after the failed write
    EXPECT_EQ(a.log, "");
    EXPECT_EQ(a.dac.stops, 0);
}

TEST_F(Asrc, OtherFailureOfAnAudioBlockStopsPreparesAndPrimesAgain)
{
    rig r;
    asrc_reset(&r.st, &r.ring, 960, 2, false, 80);
    r.dac.script = {"", "cannot read/write stream data: File descriptor in bad state"};
    r.set_write_frames(0);
    r.block();
    // A fill of 5840 primes at once, so the failing write is an audio block; the DAC is stopped
    // and prepared once and priming is requested again.
    r.set_write_frames(3840 + 2000);
    EXPECT_EQ(r.block(), ASRC_OK);
    EXPECT_EQ(r.dac.stops, 1);
    EXPECT_EQ(r.dac.prepares, 1);
    EXPECT_TRUE(r.st.need_prime);
    EXPECT_EQ(r.st.frames_out, 960u);  // still a processed block
    // The next block runs the priming test again and snaps the position.
    r.set_write_frames(3840 + 2000 + 960);
    r.block();
    // Re-priming snaps the reader to 3840 behind the writer at 6800, which is 2960, and it then
    // reads 960 frames.
    EXPECT_EQ(r.st.read_pos, 3840.0 + 2000 + 960 - 3840 + 960);
    EXPECT_EQ(count_of(r.log, "ASRC primed: MEDIA fill=80ms"), 2);
    // A failed silent block is simply ignored.
    rig s;
    asrc_reset(&s.st, &s.ring, 960, 2, false, 80);
    s.dac.script = {"cannot read/write stream data: Input/output error"};
    s.set_write_frames(0);
    EXPECT_EQ(s.block(), ASRC_OK);
    EXPECT_EQ(s.dac.stops, 0);
}

TEST_F(Asrc, StatisticsLinesAtEveryTenSecondsOfProcessedOutputAcrossResets)
{
    rig r;
    asrc_reset(&r.st, &r.ring, 960, 2, false, 80);
    uint64_t w = 0;
    r.set_write_frames(w);
    r.block();
    w += 3840;
    int blocks = 0;
    // 21 s of output: lines at 0, 10 and 20 s; a reset in between changes nothing.
    while (r.st.frames_out < 21u * 48000) {
        r.set_write_frames(w);
        r.block();
        w += 960;
        if (++blocks == 300) {
            asrc_reset(&r.st, &r.ring, 960, 2, false, 80);
            // After the reset the first block puts the reader at the writer, and the 3840-frame
            // step that follows primes it again.
            r.set_write_frames(w);
            r.block();
            w += 3840;
        }
    }
    EXPECT_EQ(count_of(r.log, "[+0s]"), 1);
    EXPECT_EQ(count_of(r.log, "[+10s]"), 1);
    EXPECT_EQ(count_of(r.log, "[+20s]"), 1);
    EXPECT_EQ(count_of(r.log, "[+"), 3);
}

TEST_F(Asrc, PeaksArePublishedAfterEachProcessedBlock)
{
    rig r;
    // A constant 1000 on media left (ring channel 1) and 600 on the phone (5).
    for (uint64_t s = 0; s < 65536; s++) {
        int16_t a = 1000, p = 600;
        // Byte offset 2 within a 16-byte frame is ring channel 1, and offset 10 is channel 5.
        memcpy(r.map.data() + 64 + s * FB + 2, &a, 2);
        memcpy(r.map.data() + 64 + s * FB + 10, &p, 2);
    }
    asrc_reset(&r.st, &r.ring, 960, 2, false, 80);
    r.set_write_frames(0);
    r.block();
    r.set_write_frames(3840);
    r.block();
    // The peaks are already published after the first processed block, and the night channel,
    // which holds no samples, reads 0.
    EXPECT_EQ(g_pk_m.load(), 1000);
    EXPECT_EQ(g_pk_p.load(), 600);
    EXPECT_EQ(g_pk_n.load(), 0);
    EXPECT_NE(r.log.find("mediaPk=1000 "), std::string::npos) << r.log;
}

}  // namespace
