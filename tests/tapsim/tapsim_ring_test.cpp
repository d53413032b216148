// tapsim without the clock: ring files it creates (right and wrong), frames
// it fills from each kind of source, the byte ring, the overrun rule and its
// command line.
#include "tests/tapsim/tapsim_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

// 64-byte header plus the 1048576-byte data area.
constexpr uint64_t MAP_BYTES = 1048640;
constexpr uint32_t DATA_AREA = 1048576;

// Appends the low n bytes of v, least significant first.
void put_le(std::vector<uint8_t>* out, uint64_t v, int n)
{
    for (int i = 0; i < n; i++) out->push_back((uint8_t)(v >> (8 * i)));
}

// ---------------------------------------------------------------------------

struct create_row {
    const char* name;
    std::vector<std::string> args;
    // Expected header fields and file length.
    uint32_t magic, channels, rate, frame_bytes;
    uint64_t write_pos, reader_pos;
    uint32_t data_size, overruns;
    uint64_t file_bytes;
};

// The default magic as create writes it.
constexpr uint32_t M = 0x54444d31;

// create writes fields as given even where tap_ring would refuse them. Without --frame-bytes the
// frame is 2 bytes per channel: 2 channels give 4 and 33 give 66. --file-bytes changes only the
// file length, never data_size.
const create_row CREATE_ROWS[] = {
    {"defaults", {}, M, 8, 48000, 16, 0, 0, DATA_AREA, 0, MAP_BYTES},
    {"two channels: frames of 4 bytes", {"--channels", "2"}, M, 2, 48000, 4, 0, 0, DATA_AREA, 0,
     MAP_BYTES},
    {"every geometry field",
     {"--channels", "6", "--rate", "44100", "--frame-bytes", "16", "--data-size", "1048000"}, M, 6,
     44100, 16, 0, 0, 1048000, 0, MAP_BYTES},
    {"magic letters in reading order", {"--magic", "314D4454"}, 0x314d4454, 8, 48000, 16, 0, 0,
     DATA_AREA, 0, MAP_BYTES},
    {"magic 0 with 0x prefix", {"--magic", "0x0"}, 0, 8, 48000, 16, 0, 0, DATA_AREA, 0,
     MAP_BYTES},
    {"positions and counter",
     {"--write-pos", "100", "--reader-pos", "77", "--overruns", "5"}, M, 8, 48000, 16, 100, 77,
     DATA_AREA, 5, MAP_BYTES},
    {"write_pos at the top of its range", {"--write-pos", "18446744073709551615"}, M, 8, 48000,
     16, 18446744073709551615ull, 0, DATA_AREA, 0, MAP_BYTES},
    {"0 channels, frame_bytes 0", {"--channels", "0", "--frame-bytes", "0"}, M, 0, 48000, 0, 0, 0,
     DATA_AREA, 0, MAP_BYTES},
    {"33 channels", {"--channels", "33"}, M, 33, 48000, 66, 0, 0, DATA_AREA, 0, MAP_BYTES},
    {"frame_bytes too small", {"--frame-bytes", "15"}, M, 8, 48000, 15, 0, 0, DATA_AREA, 0,
     MAP_BYTES},
    {"data_size 0", {"--data-size", "0"}, M, 8, 48000, 16, 0, 0, 0, 0, MAP_BYTES},
    {"data_size at the top of its range", {"--data-size", "4294967295"}, M, 8, 48000, 16, 0, 0,
     0xffffffffu, 0, MAP_BYTES},
    {"file one byte short", {"--file-bytes", "1048639"}, M, 8, 48000, 16, 0, 0, DATA_AREA, 0,
     MAP_BYTES - 1},
    {"header only", {"--file-bytes", "64"}, M, 8, 48000, 16, 0, 0, DATA_AREA, 0, 64},
    {"part of a header", {"--file-bytes", "10"}, M, 8, 48000, 16, 0, 0, DATA_AREA, 0, 10},
    {"empty file", {"--file-bytes", "0"}, M, 8, 48000, 16, 0, 0, DATA_AREA, 0, 0},
};

TEST(TapsimCreate, WritesTheHeaderItIsGivenAndAZeroDataArea)
{
    // Each row gets a fresh root, so no ring carries over.
    for (const create_row& row : CREATE_ROWS) {
        tapsim_temp_root root;
        std::vector<std::string> args = {"create", root.ring};
        args.insert(args.end(), row.args.begin(), row.args.end());
        proc_result r = tapsim_run(args);
        ASSERT_EQ(r.exit_code, 0) << row.name << ": " << r.err;

        std::vector<uint8_t> want;
        put_le(&want, row.magic, 4);
        put_le(&want, row.channels, 4);
        put_le(&want, row.rate, 4);
        put_le(&want, row.frame_bytes, 4);
        put_le(&want, row.write_pos, 8);
        // Bytes 24 to 31 hold the reader position.
        put_le(&want, row.reader_pos, 8);
        put_le(&want, row.data_size, 4);
        put_le(&want, row.overruns, 4);
        want.resize(64, 0);
        // A file shorter than the header is compared only over the bytes it has.
        if (row.file_bytes < 64) want.resize(row.file_bytes);

        std::string file = read_file(root.ring);
        ASSERT_EQ(file.size(), row.file_bytes) << row.name;
        EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + (long)want.size()), want)
            << row.name;
        bool data_zero = true;
        // Everything past the header must be zero.
        for (size_t i = 64; i < file.size(); i++) data_zero &= file[i] == 0;
        EXPECT_TRUE(data_zero) << row.name;
    }
}

TEST(TapsimCreate, DefaultMagicIsTheBytes31_4D_44_54)
{
    tapsim_temp_root root;
    ASSERT_EQ(tapsim_run({"create", root.ring}).exit_code, 0);
    EXPECT_EQ(read_bytes(root.ring, 0, 4), (std::vector<uint8_t>{0x31, 0x4d, 0x44, 0x54}));
}

TEST(TapsimCreate, ReplacesAnExistingRing)
{
    tapsim_temp_root root;
    // A larger file with a nonzero write position and written frames, so the create below must
    // reset size, header and data.
    ASSERT_EQ(tapsim_run({"create", root.ring, "--write-pos", "1600", "--file-bytes", "2000000"})
                  .exit_code,
              0);
    ASSERT_EQ(tapsim_run({"fill", root.ring, "--frames", "10", "--slot", "0=const:5"}).exit_code, 0);
    ASSERT_EQ(tapsim_run({"create", root.ring}).exit_code, 0);
    std::string file = read_file(root.ring);
    ASSERT_EQ(file.size(), MAP_BYTES);
    EXPECT_EQ(read_ring_fields(root.ring).write_pos, 0u);
    // No nonzero byte from 64 onward.
    EXPECT_EQ(file.find_first_not_of('\0', 64), std::string::npos);
}

TEST(TapsimCreate, WithoutAPathMakesTheRingBelowTheRoot)
{
    tapsim_temp_root root;
    proc_spec setup = tapsim_spec({"create", "--channels", "4"});
    // With no path the ring goes below SONODUCT_ROOT, and it is read back from root.ring, so that
    // default location must match it.
    setup.env.push_back("SONODUCT_ROOT=" + root.dir);
    ASSERT_EQ(proc_run(setup, TAPSIM_FINISH_MS).exit_code, 0);
    ring_fields f = read_ring_fields(root.ring);
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.channels, 4u);
}

// ---------------------------------------------------------------------------
// Sources: every frame of every slot checked against the source's definition.

std::vector<int16_t> clip_pattern(size_t n, int step, int base)
{
    // Ramp base + step * i: raw spans -500 to -203 and left 4000 to 3164, all within int16.
    std::vector<int16_t> v;
    for (size_t i = 0; i < n; i++) v.push_back((int16_t)(base + step * (int)i));
    return v;
}

std::string s16le(const std::vector<int16_t>& v)
{
    std::string s;
    for (int16_t x : v) {
        // Low byte first, then high.
        s.push_back((char)((uint16_t)x & 0xff));
        s.push_back((char)((uint16_t)x >> 8));
    }
    return s;
}

// A stereo 16-bit WAV with an odd-sized chunk (and its pad byte) before the data.
std::string wav_stereo(const std::vector<int16_t>& left, int16_t right)
{
    std::vector<int16_t> inter;
    for (int16_t x : left) {
        inter.push_back(x);
        inter.push_back(right);
    }
    std::string data = s16le(inter);
    std::vector<uint8_t> b;
    auto tag = [&](const char* t) { b.insert(b.end(), t, t + 4); };
    tag("RIFF");
    // RIFF size = 4 for "WAVE" + fmt chunk (8 + 16) + LIST chunk (8 + 3 + pad byte) + data header
    // 8 + data bytes.
    put_le(&b, 4 + (8 + 16) + (8 + 3 + 1) + 8 + data.size(), 4);
    tag("WAVE");
    tag("fmt ");
    put_le(&b, 16, 4);
    put_le(&b, 1, 2);          // PCM
    put_le(&b, 2, 2);          // channels
    put_le(&b, 48000, 4);
    // Byte rate of 48000 frames of 4 bytes; block align 4 bytes.
    put_le(&b, 48000 * 4, 4);
    put_le(&b, 4, 2);
    put_le(&b, 16, 2);
    tag("LIST");
    // The declared size 3 excludes the pad byte, so a reader must round up to skip 4 bytes.
    put_le(&b, 3, 4);
    b.push_back('a');
    b.push_back('b');
    b.push_back('c');
    b.push_back(0);            // pad to an even size
    tag("data");
    put_le(&b, data.size(), 4);
    return std::string(b.begin(), b.end()) + data;
}

struct source_row {
    unsigned slot;
    std::string source;  // empty: slot left unlisted
    std::function<void(const std::vector<int16_t>& s)> check;  // every sample of the slot
};

TEST(TapsimFill, EverySourceLandsInItsSlot)
{
    tapsim_temp_root root;
    // 2000 frames hold 20 passes of raw and 25 full passes of left plus 75 samples, so the checks
    // use n % size to follow the repetition.
    const std::vector<int16_t> raw = clip_pattern(100, 3, -500);
    const std::vector<int16_t> left = clip_pattern(77, -11, 4000);
    ASSERT_TRUE(write_file(root.dir + "/clip.raw", s16le(raw)));
    ASSERT_TRUE(write_file(root.dir + "/clip.wav", wav_stereo(left, 30000)));
    // 2000 frames fit well inside the 65536 slots, so frame n sits at byte 64 + n * 16.
    const uint64_t N = 2000;

    const source_row rows[] = {
        {0, "const:1000", [](const std::vector<int16_t>& s) {
             // An ASSERT inside a lambda ends only that lambda, so later rows are still checked.
             for (int16_t x : s) ASSERT_EQ(x, 1000);
         }},
        {1, "", [](const std::vector<int16_t>& s) {
             for (int16_t x : s) ASSERT_EQ(x, 0);
         }},
        {2, "const:-32768", [](const std::vector<int16_t>& s) {
             for (int16_t x : s) ASSERT_EQ(x, -32768);
         }},
        {3, "sine:1000:10000", [](const std::vector<int16_t>& s) {
             for (size_t n = 0; n < s.size(); n++) {
                 // The sine starts at phase 0 and must be within one step of the ideal value.
                 double want = 10000.0 * std::sin(2.0 * M_PI * 1000.0 * (double)n / 48000.0);
                 ASSERT_LE(std::fabs(s[n] - want), 1.0) << "frame " << n;
             }
         }},
        {4, "beep:1000:8000:10:10", [](const std::vector<int16_t>& s) {
             // 10 ms on (480 frames), 10 ms off, from the first frame.
             int on_peak = 0;
             for (size_t n = 0; n < s.size(); n++) {
                 // 480 frames on then 480 off, a period of 960 frames at 48000 Hz.
                 bool on = (n % 960) < 480;
                 ASSERT_LE(std::abs(s[n]), 8000) << "frame " << n;
                 if (on) {
                     on_peak = std::max(on_peak, std::abs((int)s[n]));
                 } else {
                     ASSERT_EQ(s[n], 0) << "frame " << n;
                 }
             }
             // The on periods must come close to the 8000 amplitude.
             EXPECT_GE(on_peak, 7900);
         }},
        {5, "file:" + root.dir + "/clip.raw", [&raw](const std::vector<int16_t>& s) {
             for (size_t n = 0; n < s.size(); n++) ASSERT_EQ(s[n], raw[n % raw.size()]) << n;
         }},
        {6, "file:" + root.dir + "/clip.wav", [&left](const std::vector<int16_t>& s) {
             // Only the WAV's left channel is used; the constant 30000 on the right never shows
             // up.
             for (size_t n = 0; n < s.size(); n++) ASSERT_EQ(s[n], left[n % left.size()]) << n;
         }},
        {7, "noise:3000", [](const std::vector<int16_t>& s) {
             int lo = 0, hi = 0;
             double sum = 0;
             for (int16_t x : s) {
                 ASSERT_LE(std::abs(x), 3000);
                 lo = std::min(lo, (int)x);
                 hi = std::max(hi, (int)x);
                 sum += x;
             }
             // Noise must reach well into both signs and average near zero.
             EXPECT_LT(lo, -2000);
             EXPECT_GT(hi, 2000);
             EXPECT_LT(std::fabs(sum / (double)s.size()), 300.0);
         }},
    };
    ASSERT_EQ(tapsim_run({"create", root.ring}).exit_code, 0);
    std::vector<std::string> args = {"fill", root.ring, "--frames", std::to_string(N)};
    for (const source_row& row : rows) {
        // Slot 1 is left unlisted and must stay zero.
        if (row.source.empty()) continue;
        args.push_back("--slot");
        args.push_back(std::to_string(row.slot) + "=" + row.source);
    }
    proc_result r = tapsim_run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ring_fields f = read_ring_fields(root.ring);
    // The write position is in bytes: 2000 frames * 16.
    ASSERT_EQ(f.write_pos, N * 16);

    std::string file = read_file(root.ring);
    ASSERT_EQ(file.size(), MAP_BYTES);
    for (const source_row& row : rows) {
        std::vector<int16_t> s;
        for (uint64_t n = 0; n < N; n++) {
            size_t at = 64 + n * 16 + 2 * row.slot;
            // Rebuilds a little-endian int16 from the file bytes.
            s.push_back((int16_t)(uint16_t)((uint8_t)file[at] | ((uint8_t)file[at + 1] << 8)));
        }
        SCOPED_TRACE("slot " + std::to_string(row.slot) + " " + row.source);
        row.check(s);
    }
    // Nothing may be written past the last filled frame.
    EXPECT_EQ(file.find_first_not_of('\0', 64 + N * 16), std::string::npos);
}

TEST(TapsimFill, MusicStaysWithinItsAmplitudeAndIsNotSilent)
{
    tapsim_temp_root root;
    // One channel, so each frame is 2 bytes.
    ASSERT_EQ(tapsim_run({"create", root.ring, "--channels", "1"}).exit_code, 0);
    // Eight seconds of mono: one pass of the four chords.
    const uint64_t N = 8 * 48000;
    ASSERT_EQ(tapsim_run({"fill", root.ring, "--frames", std::to_string(N), "--slot",
                          "0=music:12000"})
                  .exit_code,
              0);
    std::string file = read_file(root.ring);
    int peak = 0;
    size_t quiet_runs = 0, run = 0;
    // 1048576 / 2 = 524288 slots; the 384000 frames fit, so none wrap and the loop stops at N.
    for (uint64_t n = 0; n < DATA_AREA / 2; n++) {
        // The ring holds the last 524288 frames: all of the eight seconds.
        int16_t x = (int16_t)(uint16_t)((uint8_t)file[64 + 2 * n] | ((uint8_t)file[65 + 2 * n] << 8));
        if (n >= N) break;
        ASSERT_LE(std::abs(x), 12000) << n;
        peak = std::max(peak, std::abs((int)x));
        run = x == 0 ? run + 1 : 0;
        // A run counts once, when it reaches 4800; longer runs go past 4800 without counting
        // again.
        if (run == 4800) quiet_runs++;  // 100 ms of digital silence
    }
    EXPECT_GT(peak, 3000);
    EXPECT_EQ(quiet_runs, 0u);
}

// ---------------------------------------------------------------------------

struct continue_row {
    const char* name;
    std::vector<std::string> create;
    uint64_t frames;           // filled
    uint64_t first_frame;      // expected first frame written
    uint64_t write_pos;        // expected afterwards
};

TEST(TapsimFill, ContinuesAtTheWholeFrameWritePosIsIn)
{
    // Filling starts at write_pos / 16 rounded down and leaves (first + frames) * 16: 100 gives
    // frame 6 and ends at 16 * 16 = 256; 1048000 gives 65500 and ends at 65600 * 16 = 1049600;
    // 104857600 gives 6553600 and ends at 6553603 * 16 = 104857648.
    const continue_row rows[] = {
        {"from 0", {}, 10, 0, 160},
        {"from frame 1000", {"--write-pos", "16000"}, 10, 1000, 16160},
        {"from the middle of frame 6: frame 6 again", {"--write-pos", "100"}, 10, 6, 256},
        {"across the end of the data area", {"--write-pos", "1048000"}, 100, 65500, 1049600},
        {"from a lapped position", {"--write-pos", "104857600"}, 3, 6553600, 104857648},
    };
    for (const continue_row& row : rows) {
        tapsim_temp_root root;
        std::vector<std::string> create = {"create", root.ring};
        create.insert(create.end(), row.create.begin(), row.create.end());
        ASSERT_EQ(tapsim_run(create).exit_code, 0) << row.name;
        ASSERT_EQ(tapsim_run({"fill", root.ring, "--frames", std::to_string(row.frames), "--slot",
                              "1=const:-2", "--slot", "7=const:7"})
                      .exit_code,
                  0)
            << row.name;
        ring_fields f = read_ring_fields(root.ring);
        EXPECT_EQ(f.write_pos, row.write_pos) << row.name;
        for (uint64_t i = 0; i < row.frames; i++) {
            // Channel 0 has no source and must read zero in every filled frame.
            ASSERT_EQ(ring_sample_at(root.ring, f, row.first_frame + i, 1), -2) << row.name;
            ASSERT_EQ(ring_sample_at(root.ring, f, row.first_frame + i, 7), 7) << row.name;
            ASSERT_EQ(ring_sample_at(root.ring, f, row.first_frame + i, 0), 0) << row.name;
        }
        if (row.first_frame > 0) {
            // The frame before the first one filled stays untouched.
            EXPECT_EQ(ring_sample_at(root.ring, f, row.first_frame - 1, 1), 0) << row.name;
        }
    }
}

TEST(TapsimFill, WritesAFrameAcrossTheEndOfTheDataAreaAsAByteRing)
{
    // Two channels, data_size 1048574: stream frame 262143 starts 2 bytes
    // before the end, so channel 0 ends the data area and channel 1 begins it.
    tapsim_temp_root root;
    // 262143 * 4 = 1048572 bytes leaves 2 bytes before data_size 1048574, so frame 262143 splits,
    // and frame 262144 starts at 1048576 - 1048574 = byte 2.
    ASSERT_EQ(tapsim_run({"create", root.ring, "--channels", "2", "--data-size", "1048574",
                          "--write-pos", std::to_string(262143ull * 4)})
                  .exit_code,
              0);
    ASSERT_EQ(tapsim_run({"fill", root.ring, "--frames", "2", "--slot", "0=const:4660", "--slot",
                          "1=const:-1383"})
                  .exit_code,
              0);
    // The write position grows by 2 frames (8 bytes) and is never wrapped.
    EXPECT_EQ(read_ring_fields(root.ring).write_pos, 262145ull * 4);
    // 4660 = 0x1234; -1383 = 0xfa99.
    EXPECT_EQ(read_bytes(root.ring, 64 + 1048572, 4), (std::vector<uint8_t>{0x34, 0x12, 0, 0}));
    // Bytes 0 and 1 are channel 1 of frame 262143, and bytes 2 to 5 are the whole of frame 262144.
    EXPECT_EQ(read_bytes(root.ring, 64 + 0, 6),
              (std::vector<uint8_t>{0x99, 0xfa, 0x34, 0x12, 0x99, 0xfa}));
}

// ---------------------------------------------------------------------------

struct overrun_row {
    const char* name;
    uint64_t reader_pos, write_pos;
    uint32_t overruns_before;
    uint64_t frames;  // one fill
    uint32_t overruns_after;
};

TEST(TapsimOverruns, CountsOnceForAWriteThatLapsAPublishedReader)
{
    // A fill counts one overrun when its end passes reader_pos + data_size and reader_pos is not
    // 0. With reader 16 and write 1048576, one frame ends at 1048592, exactly 16 + 1048576, so no
    // count; starting one frame later, it ends at 1048608 and counts. Starting at 2000000, 48
    // frames end at 2000768, so 7 becomes 8.
    const overrun_row rows[] = {
        {"no reader has published a position", 0, 0, 0, 200000, 0},
        {"a full ring less the reader's frame", 16, 0, 0, 65536, 0},
        {"exactly one data area ahead", 16, 1048576, 0, 1, 0},
        {"one frame past a data area ahead", 16, 1048592, 0, 1, 1},
        {"a write that laps many times counts once", 16, 0, 0, 200000, 1},
        {"a reader ahead of the writer", 5000000, 0, 0, 10, 0},
        {"adds to the count already there", 16, 2000000, 7, 48, 8},
    };
    for (const overrun_row& row : rows) {
        tapsim_temp_root root;
        ASSERT_EQ(tapsim_run({"create", root.ring, "--reader-pos", std::to_string(row.reader_pos),
                              "--write-pos", std::to_string(row.write_pos), "--overruns",
                              std::to_string(row.overruns_before)})
                      .exit_code,
                  0);
        ASSERT_EQ(tapsim_run({"fill", root.ring, "--frames", std::to_string(row.frames)}).exit_code,
                  0)
            << row.name;
        ring_fields f = read_ring_fields(root.ring);
        EXPECT_EQ(f.overruns, row.overruns_after) << row.name;
        // fill never moves the reader position.
        EXPECT_EQ(f.reader_pos, row.reader_pos) << row.name;
    }
}

// ---------------------------------------------------------------------------

struct usage_row {
    const char* name;
    std::vector<std::string> create;  // ring made first (empty: none)
    std::vector<std::string> args;    // after the ring path; "-" stands for no path
    int exit_code;
    const char* err_has;
};

TEST(TapsimCommandLine, RefusesWhatItCannotDo)
{
    // Exit 2 marks a command line that is refused; exit 1 marks a ring that cannot be used.
    const usage_row rows[] = {
        {"no command", {}, {"-"}, 2, "no command"},
        {"unknown command", {}, {"-", "bogus"}, 2, "unknown command bogus"},
        {"option of another command", {}, {"create", "--seconds", "1"}, 2, "unknown option --seconds"},
        {"value that is not a number", {}, {"create", "--channels", "x"}, 2, "bad value for --channels"},
        {"option without its value", {}, {"create", "--rate"}, 2, "missing value for --rate"},
        {"chunk of 0 frames", {"create"}, {"run", "--chunk", "0"}, 2, "bad value for --chunk"},
        {"stall without its length", {"create"}, {"run", "--stall-at", "1"}, 2, "go in pairs"},
        {"burst without its length", {"create"}, {"run", "--burst-at", "1"}, 2, "go in pairs"},
        {"fill without --frames", {"create"}, {"fill"}, 2, "fill needs --frames"},
        {"slot beyond the channels", {"create"}, {"fill", "--frames", "1", "--slot", "8=silence"}, 2,
         "slot 8 is not below the ring's 8 channels"},
        {"slot without a source", {"create"}, {"fill", "--frames", "1", "--slot", "3"}, 2,
         "bad --slot 3"},
        {"unknown source", {"create"}, {"fill", "--frames", "1", "--slot", "0=wobble:1"}, 2,
         "unknown source 'wobble:1'"},
        {"sine without amplitude", {"create"}, {"fill", "--frames", "1", "--slot", "0=sine:1000"}, 2,
         "bad source 'sine:1000'"},
        {"const out of range", {"create"}, {"fill", "--frames", "1", "--slot", "0=const:40000"}, 2,
         "bad source 'const:40000'"},
        {"amplitude out of range", {"create"}, {"fill", "--frames", "1", "--slot", "0=noise:-1"}, 2,
         "bad source 'noise:-1'"},
        {"missing clip", {"create"}, {"fill", "--frames", "1", "--slot", "0=file:/nonexistent/x.raw"},
         2, "file /nonexistent/x.raw: No such file or directory"},
        {"missing ring", {}, {"run", "--seconds", "0"}, 1, "No such file or directory"},
        {"short ring", {"create", "--file-bytes", "1048639"}, {"run", "--seconds", "0"}, 1,
         "file shorter than 1048640 bytes"},
        {"frames too big for the data area", {"create", "--data-size", "8"},
         {"fill", "--frames", "1"}, 1, "cannot write frames of ch=8 fb=16 size=8"},
        {"frames too small for the channels", {"create", "--frame-bytes", "15"},
         {"fill", "--frames", "1"}, 1, "cannot write frames of ch=8 fb=15 size=1048576"},
        {"no rate to pace by", {"create", "--rate", "0"}, {"run", "--seconds", "1"}, 1,
         "gives no frames"},
    };
    for (const usage_row& row : rows) {
        tapsim_temp_root root;
        if (!row.create.empty()) {
            std::vector<std::string> c = {"create", root.ring};
            // row.create[0] is only a marker; the create command and path come first, followed by
            // the rest of the row.
            c.insert(c.end(), row.create.begin() + 1, row.create.end());
            ASSERT_EQ(tapsim_run(c).exit_code, 0) << row.name;
        }
        std::vector<std::string> args;
        // "-" means no path: the rest of the row is passed as it stands.
        if (row.args[0] != "-") {
            args.push_back(row.args[0]);
            // The unknown command is given no path.
            if (row.args[0] != "bogus") args.push_back(root.ring);
            args.insert(args.end(), row.args.begin() + 1, row.args.end());
        } else {
            args.insert(args.end(), row.args.begin() + 1, row.args.end());
        }
        proc_result r = tapsim_run(args);
        EXPECT_EQ(r.exit_code, row.exit_code) << row.name << ": " << r.err;
        // The error only has to contain err_has.
        EXPECT_NE(r.err.find(row.err_has), std::string::npos) << row.name << ": " << r.err;
    }
}

TEST(TapsimCommandLine, HelpPrintsTheUsage)
{
    proc_result r = tapsim_run({"--help"});
    EXPECT_EQ(r.exit_code, 0);
    // rfind at position 0 returns 0 only when the output starts with the usage line.
    EXPECT_EQ(r.out.rfind("usage: tapsim create", 0), 0u) << r.out;
    for (const char* word : {"run", "fill", "--stall-at", "--burst-at", "--restart-at", "beep:",
                             "music:", "file:"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

TEST(TapsimShow, PrintsTheHeaderFields)
{
    tapsim_temp_root root;
    ASSERT_EQ(tapsim_run({"create", root.ring, "--channels", "2", "--write-pos", "40",
                          "--reader-pos", "8", "--overruns", "3"})
                  .exit_code,
              0);
    proc_result r = tapsim_run({"show", root.ring});
    EXPECT_EQ(r.exit_code, 0);
    // The whole output is one line; frame_bytes 4 comes from the 2 channels.
    EXPECT_EQ(r.out, "magic=0x54444d31 channels=2 rate=48000 frame_bytes=4 write_pos=40 "
                     "reader_pos=8 data_size=1048576 overruns=3\n");
}

}  // namespace
