// levelprobe run as a program against ring files laid out by the test below
// a temporary SONODUCT_ROOT. The rows of each table run at the same time, so
// a table costs one sampling time, not one per row.
#include "tests/support/proc.h"
#include "tests/support/root.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Each ring file has a 64-byte header, which is why image_write puts the data at offset 64.
// MAP_BYTES is that header plus DATA_AREA, the file size levelprobe requires, as the "need
// 1048640" messages below show.
constexpr uint32_t DATA_AREA = 1048576;
constexpr uint64_t MAP_BYTES = 1048640;
// Timeout in milliseconds for proc_finish and proc_wait_for. It also bounds how long a test waits
// on a probe that hangs.
constexpr int FINISH_MS = 20000;  // generous: the machine is shared

// A root directory that goes away with the test.
struct temp_root {
    // Each temp_root creates its own directory on construction and removes it on destruction, so
    // every probe process gets a private root for as long as its probe_proc lives.
    std::string dir = root_make("probe");
    ~temp_root() { root_remove(dir); }
};

// A ring as the test lays it out: the header, and the data area filled the
// way a writer of a byte ring fills it (stream byte p at offset p mod data_size).
struct ring_image {
    // The header fields the tests set are magic, channels, frame_bytes, rate, data_size, write_pos
    // and file_bytes. Fields a test leaves alone keep the ring_spec defaults.
    ring_spec setup;
    // Always DATA_AREA bytes and zeroed, even when setup.data_size is smaller. Channels never set
    // read as 0, and bytes past data_size stay in the file, where the straddle test plants 0x7f.
    std::vector<uint8_t> data = std::vector<uint8_t>(DATA_AREA, 0);
};

// The sample goes in little-endian, low byte first. Each byte is wrapped on its own, so a sample
// that crosses data_size has its high byte at offset 0. For example, with data_size 3, frame_bytes
// 2 and frame 1 channel 0, p = 2: the low byte lands at offset 2 and the high byte at offset 0.
// data_size must not be 0.
void image_set(ring_image* img, uint64_t frame, unsigned ch, int16_t v)
{
    uint64_t p = frame * img->setup.frame_bytes + 2u * ch;
    uint16_t u = (uint16_t)v;
    img->data[p % img->setup.data_size] = (uint8_t)(u & 0xff);
    img->data[(p + 1) % img->setup.data_size] = (uint8_t)(u >> 8);
}

// Writes the header and file size through ring_write_file, then overwrites the data area after the
// 64-byte header. Returns false if the header write, the open or a short pwrite fails.
bool image_write(const std::string& root, const ring_image& img)
{
    std::string path = root_ring_path(root);
    if (!ring_write_file(path, img.setup)) return false;
    // A file meant to be shorter than MAP_BYTES gets no data, because the pwrite would lengthen it
    // past the size under test.
    if (img.setup.file_bytes < MAP_BYTES) return true;
    int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) return false;
    // Any shorter write fails the image, so the ring is either complete or the test stops at its
    // ASSERT_TRUE.
    bool ok = pwrite(fd, img.data.data(), img.data.size(), 64) == (ssize_t)img.data.size();
    close(fd);
    return ok;
}

// The root is held by pointer so that probe_proc objects can sit in vectors of unique_ptr. Many
// probes run at once, each with its own root and process handle.
struct probe_proc {
    std::unique_ptr<temp_root> root = std::make_unique<temp_root>();
    proc_handle h;
};

// SONODUCT_ROOT points the child at this probe's own root, so probes started together never share
// a ring. Arguments follow the binary path unchanged.
void probe_start(probe_proc* p, const std::vector<std::string>& args)
{
    proc_spec setup;
    setup.argv.push_back(bin_levelprobe());
    setup.argv.insert(setup.argv.end(), args.begin(), args.end());
    setup.env.push_back("SONODUCT_ROOT=" + p->root->dir);
    ASSERT_EQ(proc_start(&p->h, setup), 0);
}

// The exact first line of levelprobe's standard output. advanced is 0 whenever no writer runs.
std::string frames_line(uint64_t frames, uint64_t advanced)
{
    return "frames=" + std::to_string(frames) + "  (write_pos advanced " +
           std::to_string(advanced) + " bytes during sampling)\n";
}

// One table line, from the level definitions (peak, sum of squares).
std::string level_line(unsigned ch, int peak, double sum_sq, uint64_t frames)
{
    // A peak below 1 gives the -120.0 floor instead of log10(0). For example, 16384 gives
    // 20·log10(0.5) = -6.0. With no frames the RMS is 0 rather than a division by zero. The marker
    // needs a peak above 64, so 64 prints none and 65 prints one.
    double db = peak >= 1 ? 20.0 * std::log10(peak / 32768.0) : -120.0;
    double rms = frames ? std::sqrt(sum_sq / (double)frames) : 0.0;
    char buf[160];
    snprintf(buf, sizeof buf, "  ch%-2u peak=%-6d (%6.1f dBFS)  rms=%-8.1f %s\n", ch, peak, db, rms,
             peak > 64 ? "<== ACTIVE" : "");
    return buf;
}

// ---------------------------------------------------------------------------

TEST(LevelprobeTable, PrintsPeaksDecibelsRmsAndMarkersInTheExactFormat)
{
    // 8 channels, 1000 frames written, nothing moving.
    ring_image img;
    // 1000 frames of 16 bytes. The window equals everything written, so all 1000 frames are
    // measured.
    img.setup.write_pos = 1000 * 16;
    const uint64_t frames = 1000;
    // As a magnitude this counts as 32768, giving 0.0 dBFS. One such sample in 1000 frames gives
    // an RMS of 32768/√1000 = 1036.2.
    image_set(&img, 10, 0, -32768);  // counts as 32768
    image_set(&img, 20, 1, 32767);
    for (uint64_t f = 0; f < frames; f++) {
        // Alternating ±16384 keeps the RMS at exactly 16384.0 while the peak shows -6.0 dBFS.
        image_set(&img, f, 2, (f % 2) ? -16384 : 16384);
        image_set(&img, f, 7, 1000);
    }
    image_set(&img, 30, 3, -1);
    // A single -64 gives an RMS of √(4096/1000) = 2.0 and no marker. The 65 on ch6 gives √4.225 =
    // 2.1 and the marker.
    image_set(&img, 40, 5, -64);
    image_set(&img, 50, 6, 65);

    probe_proc p;
    ASSERT_TRUE(image_write(p.root->dir, img));
    // A one-second run. With nothing writing, the advance must be 0.
    probe_start(&p, {"1"});
    proc_result r = proc_finish(&p.h, FINISH_MS);

    const std::string expected = frames_line(frames, 0) +
        "  ch0  peak=32768  (   0.0 dBFS)  rms=1036.2   <== ACTIVE\n"
        "  ch1  peak=32767  (  -0.0 dBFS)  rms=1036.2   <== ACTIVE\n"
        "  ch2  peak=16384  (  -6.0 dBFS)  rms=16384.0  <== ACTIVE\n"
        "  ch3  peak=1      ( -90.3 dBFS)  rms=0.0      \n"
        "  ch4  peak=0      (-120.0 dBFS)  rms=0.0      \n"
        "  ch5  peak=64     ( -54.2 dBFS)  rms=2.0      \n"
        "  ch6  peak=65     ( -54.1 dBFS)  rms=2.1      <== ACTIVE\n"
        "  ch7  peak=1000   ( -30.3 dBFS)  rms=1000.0   <== ACTIVE\n";
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "levelprobe: ch=8 rate=48000 \xe2\x80\x94 sampling 1s...\n");
}

// ---------------------------------------------------------------------------
// The window: which stream frames are measured. Markers on channel 0: the
// first measured frame holds 20000 and the last 12000; the frame just before
// the window holds -32768 and the frame at write_pos (not yet counted)
// -32767, so a window one frame too long, too short or misplaced changes
// the peak or the RMS.

struct window_row {
    const char* name;
    uint32_t channels, frame_bytes, rate, data_size;
    uint64_t write_pos;
    int seconds;
    uint64_t frames;  // expected frames measured
    uint64_t first;   // expected first stream frame measured
};

// In the first row, 1 MiB holds 65536 frames of 16 bytes and 2 s at 48 kHz asks for 96000, so the
// window is capped at 65535. write_pos is 5·65536 frames, so the first measured frame is 5·65536 −
// 65535. A data_size of 16·65535+10 holds 65535 whole frames and caps at 65534. A one-frame ring
// measures nothing, and its first frame is write_pos/frame_bytes = 10.
const window_row WINDOW_ROWS[] = {
    {"8ch 48k 1MiB 2s: capped one frame short of the ring", 8, 16, 48000, DATA_AREA,
     5ull * DATA_AREA, 2, 65535, 5ull * 65536 - 65535},
    {"8ch 96k 1s: capped one frame short of the ring", 8, 16, 96000, DATA_AREA,
     3ull * DATA_AREA + 16 * 7, 1, 65535, 3ull * 65536 + 7 - 65535},
    {"2ch 48k 2s: two seconds of frames", 2, 4, 48000, DATA_AREA, 4ull * 500000, 2, 96000,
     500000 - 96000},
    {"2ch 48k 1s: one second of frames", 2, 4, 48000, DATA_AREA, 4ull * 500000, 1, 48000,
     500000 - 48000},
    {"write_pos below the window: from byte 0, whole frames only", 8, 16, 48000, DATA_AREA,
     100 * 16 + 6, 1, 100, 0},
    {"write_pos equal to the window", 2, 4, 48000, DATA_AREA, 4ull * 48000, 1, 48000, 0},
    {"write_pos inside a frame, window behind it: stays on frames", 2, 4, 48000, DATA_AREA,
     4ull * 500000 + 2, 1, 48000, 500000 - 48000},
    {"data area not a multiple of frames, capped: stays on frames", 8, 16, 96000,
     16 * 65535 + 10, 16ull * 500000, 1, 65534, 500000 - 65534},
    {"nothing written yet", 8, 16, 48000, DATA_AREA, 0, 1, 0, 0},
    {"a ring of one frame has an empty window", 1, 2, 48000, 2, 20, 1, 0, 10},
    {"32 channels in 64-byte frames", 32, 64, 48000, DATA_AREA, 64 * 10, 1, 10, 0},
};

// Every probe starts before any is finished, so the whole table costs about one sampling time.
TEST(LevelprobeWindow, MeasuresTheLastSecondsOfWholeFramesCappedByTheRing)
{
    std::vector<std::unique_ptr<probe_proc>> procs;
    for (const window_row& row : WINDOW_ROWS) {
        ring_image img;
        img.setup.channels = row.channels;
        img.setup.frame_bytes = row.frame_bytes;
        img.setup.rate = row.rate;
        img.setup.data_size = row.data_size;
        img.setup.write_pos = row.write_pos;
        // The guard frame before the window exists only when the window does not start at stream
        // frame 0.
        if (row.first > 0) image_set(&img, row.first - 1, 0, -32768);
        // This is the frame at write_pos, which must not be counted. When nothing is measured, it
        // is the only marker written.
        image_set(&img, row.first + row.frames, 0, -32767);
        if (row.frames > 0) {
            image_set(&img, row.first, 0, 20000);
            image_set(&img, row.first + row.frames - 1, 0, 12000);
        }
        procs.push_back(std::make_unique<probe_proc>());
        ASSERT_TRUE(image_write(procs.back()->root->dir, img)) << row.name;
        probe_start(procs.back().get(), {std::to_string(row.seconds)});
    }
    for (size_t i = 0; i < procs.size(); i++) {
        const window_row& row = WINDOW_ROWS[i];
        proc_result r = proc_finish(&procs[i]->h, FINISH_MS);
        std::string expected = frames_line(row.frames, 0);
        // Only two nonzero samples fall inside a correct window. The peak is 20000 and the sum of
        // squares is 20000²+12000². Every other channel reads zero.
        int peak0 = row.frames > 0 ? 20000 : 0;
        double sum0 = row.frames > 0 ? 20000.0 * 20000.0 + 12000.0 * 12000.0 : 0.0;
        expected += level_line(0, peak0, sum0, row.frames);
        for (unsigned c = 1; c < row.channels; c++) expected += level_line(c, 0, 0.0, row.frames);
        EXPECT_EQ(r.exit_code, 0) << row.name;
        EXPECT_EQ(r.out, expected) << row.name;
    }
}

// ---------------------------------------------------------------------------
// A frame that runs past the end of the data area continues at offset 0.
// data_size = f x frame_bytes + k puts the first k bytes of frame f at the end
// of the data area and the rest at offset 0; bytes just past data_size (still
// inside the mapping) hold 0x7f, so reading on past the end shows as a peak
// near 32639.

struct straddle_row {
    const char* name;
    uint32_t channels, frame_bytes;
    // Fixes where the frame is cut: tail bytes at the end of the data area and the rest at offset
    // 0.
    uint32_t tail;  // bytes of the frame before the end of the data area
};

const straddle_row STRADDLE_ROWS[] = {
    {"split between two channels", 2, 4, 2},
    {"split inside a sample", 8, 16, 3},
    {"one byte before the end", 8, 16, 1},
    {"all but one byte before the end", 8, 16, 15},
    {"two channels before, one after", 3, 6, 4},
    {"mono, split inside the sample", 1, 2, 1},
};

// Values differ per channel and odd channels are negative. Both bytes of each sample are nonzero
// for these channel counts, so a byte read from the wrong place changes the result.
int16_t straddle_value(unsigned c)
{
    int v = 0x0f0f * (int)(c + 1) + 0x21;
    return (int16_t)((c % 2) ? -v : v);
}

TEST(LevelprobeWindow, JoinsAFrameThatStraddlesTheEndOfTheDataArea)
{
    std::vector<std::unique_ptr<probe_proc>> procs;
    std::vector<uint64_t> measured;
    for (const straddle_row& row : STRADDLE_ROWS) {
        // Puts frame f two frames before the 1 MiB end. For example, with 16-byte frames f =
        // 65534. data_size is then f·frame_bytes + tail, so frame f starts exactly tail bytes
        // before the wrap.
        uint64_t f = (DATA_AREA - 2 * row.frame_bytes) / row.frame_bytes;
        ring_image img;
        img.setup.channels = row.channels;
        img.setup.frame_bytes = row.frame_bytes;
        img.setup.data_size = (uint32_t)(f * row.frame_bytes + row.tail);
        // write_pos is three frames past f, so frame f falls inside the one-second window.
        img.setup.write_pos = (f + 3) * row.frame_bytes;
        // Poisons the bytes just past data_size inside the data vector. f leaves room, since
        // data_size + frame_bytes ≤ DATA_AREA − frame_bytes.
        for (uint32_t b = 0; b < row.frame_bytes; b++) img.data[img.setup.data_size + b] = 0x7f;
        for (unsigned c = 0; c < row.channels; c++) image_set(&img, f, c, straddle_value(c));
        // The frame really is split where the row says.
        ASSERT_EQ((f * row.frame_bytes) % img.setup.data_size, img.setup.data_size - row.tail);
        procs.push_back(std::make_unique<probe_proc>());
        ASSERT_TRUE(image_write(procs.back()->root->dir, img)) << row.name;
        probe_start(procs.back().get(), {"1"});
        measured.push_back(48000);  // W = one second, shorter than the ring
    }
    for (size_t i = 0; i < procs.size(); i++) {
        const straddle_row& row = STRADDLE_ROWS[i];
        proc_result r = proc_finish(&procs[i]->h, FINISH_MS);
        std::string expected = frames_line(measured[i], 0);
        for (unsigned c = 0; c < row.channels; c++) {
            int v = straddle_value(c);
            // Exactly one frame holds each channel's value, so the peak is |v| and the sum of
            // squares is v² over the 48000 measured frames.
            expected += level_line(c, std::abs(v), (double)v * v, measured[i]);
        }
        EXPECT_EQ(r.exit_code, 0) << row.name;
        EXPECT_EQ(r.out, expected) << row.name;
    }
}

// ---------------------------------------------------------------------------

struct argument_row {
    std::vector<std::string> args;
    const char* banner_seconds;
    // Runs of two or more seconds are killed once the banner shows. Only the sampling time in the
    // banner is checked for them.
    bool wait_for_table;  // short runs are left to finish
};

TEST(LevelprobeArguments, SamplingTimeComesFromTheFirstArgument)
{
    // No argument means two seconds. Zero, a negative number or non-numeric text fall back to one
    // second, and arguments after the first are ignored.
    const argument_row rows[] = {
        {{}, "2", false},
        {{"0"}, "1", true},
        {{"-3"}, "1", true},
        {{"abc"}, "1", true},
        {{"5"}, "5", false},
        {{"3", "ignored", "--also"}, "3", false},
    };
    std::vector<std::unique_ptr<probe_proc>> procs;
    for (const argument_row& row : rows) {
        ring_image img;
        img.setup.rate = 44100;
        procs.push_back(std::make_unique<probe_proc>());
        ASSERT_TRUE(image_write(procs.back()->root->dir, img));
        probe_start(procs.back().get(), row.args);
    }
    for (size_t i = 0; i < procs.size(); i++) {
        const argument_row& row = rows[i];
        probe_proc* p = procs[i].get();
        std::string banner = std::string("levelprobe: ch=8 rate=44100 \xe2\x80\x94 sampling ") +
                             row.banner_seconds + "s...\n";
        EXPECT_TRUE(proc_wait_for(&p->h, "...\n", FINISH_MS)) << row.banner_seconds;
        // Killing the long runs keeps this test from waiting two to five seconds each. Their exit
        // status is not checked.
        if (!row.wait_for_table) proc_signal(&p->h, SIGKILL);
        proc_result r = proc_finish(&p->h, FINISH_MS);
        EXPECT_EQ(r.err, banner);
        if (row.wait_for_table) {
            EXPECT_EQ(r.exit_code, 0);
            // The data area is all zero, so all eight channel lines read as silent.
            EXPECT_EQ(count_of(r.out, "peak=0      (-120.0 dBFS)  rms=0.0      \n"), 8);
        }
    }
}

// ---------------------------------------------------------------------------
// Refusals: one line on standard error, exit code 1, nothing on standard
// output, never a signal.

enum ring_kind { RING_FILE, RING_MISSING, RING_DIRECTORY, RING_FIFO };

struct error_row {
    const char* name;
    ring_kind kind;
    ring_spec setup;
    std::string message;
};

// file_bytes defaults to MAP_BYTES, so each row breaks only the field it names.
ring_spec with(uint32_t magic, uint32_t channels, uint32_t frame_bytes, uint32_t data_size,
               uint64_t file_bytes = MAP_BYTES)
{
    ring_spec s;
    s.magic = magic;
    s.channels = channels;
    s.frame_bytes = frame_bytes;
    s.data_size = data_size;
    s.file_bytes = file_bytes;
    return s;
}

// The magic levelprobe accepts. Its byte-reversed form is refused below, so the check depends on
// byte order in the file.
constexpr uint32_t MAGIC = 0x54444d31;

TEST(LevelprobeErrors, RefusesEveryFaultyRingWithItsMessageAndExitCodeOne)
{
    // From the rows, the checks run in this order: open and map, file size, magic, then channels
    // 1..32 with nonzero frame_bytes (a message without size). After that come frame_bytes between
    // 2·channels and 64, and data_size from frame_bytes to DATA_AREA (a message with size).
    const error_row rows[] = {
        {"missing file", RING_MISSING, {}, "open ring: No such file or directory\n"},
        {"ring is a directory", RING_DIRECTORY, {}, "open ring: Is a directory\n"},
        {"ring cannot be mapped", RING_FIFO, {}, "mmap: No such device\n"},
        {"magic 0", RING_FILE, with(0, 8, 16, DATA_AREA), "ring magic bad\n"},
        // The bytes 54 44 4D 31: the letters in reading order.
        {"magic letters in reading order", RING_FILE, with(0x314d4454, 8, 16, DATA_AREA),
         "ring magic bad\n"},
        {"bad magic is reported before a bad header", RING_FILE, with(1, 0, 0, 0),
         "ring magic bad\n"},
        {"0 channels", RING_FILE, with(MAGIC, 0, 16, DATA_AREA), "bad ring header ch=0 fb=16\n"},
        {"33 channels", RING_FILE, with(MAGIC, 33, 66, DATA_AREA),
         "bad ring header ch=33 fb=66\n"},
        {"frame_bytes 0", RING_FILE, with(MAGIC, 8, 0, DATA_AREA), "bad ring header ch=8 fb=0\n"},
        {"0 channels and frame_bytes 0", RING_FILE, with(MAGIC, 0, 0, 0),
         "bad ring header ch=0 fb=0\n"},
        {"file one byte short", RING_FILE, with(MAGIC, 8, 16, DATA_AREA, MAP_BYTES - 1),
         "ring file too short: 1048639 bytes, need 1048640\n"},
        {"empty file", RING_FILE, with(MAGIC, 8, 16, DATA_AREA, 0),
         "ring file too short: 0 bytes, need 1048640\n"},
        {"header only", RING_FILE, with(MAGIC, 8, 16, DATA_AREA, 64),
         "ring file too short: 64 bytes, need 1048640\n"},
        {"short file is refused before its header is read", RING_FILE, with(0, 0, 0, 0, 100),
         "ring file too short: 100 bytes, need 1048640\n"},
        {"frame_bytes above the frame buffer", RING_FILE, with(MAGIC, 8, 66, DATA_AREA),
         "bad ring header ch=8 fb=66 size=1048576\n"},
        {"frame_bytes below two bytes a channel", RING_FILE, with(MAGIC, 8, 15, DATA_AREA),
         "bad ring header ch=8 fb=15 size=1048576\n"},
        {"32 channels in 63 bytes", RING_FILE, with(MAGIC, 32, 63, DATA_AREA),
         "bad ring header ch=32 fb=63 size=1048576\n"},
        {"data_size 0", RING_FILE, with(MAGIC, 8, 16, 0), "bad ring header ch=8 fb=16 size=0\n"},
        {"data_size above the data area", RING_FILE, with(MAGIC, 8, 16, DATA_AREA + 1),
         "bad ring header ch=8 fb=16 size=1048577\n"},
        {"data_size far above the data area", RING_FILE, with(MAGIC, 2, 4, 0xffffffffu),
         "bad ring header ch=2 fb=4 size=4294967295\n"},
        {"data_size below one frame", RING_FILE, with(MAGIC, 8, 16, 15),
         "bad ring header ch=8 fb=16 size=15\n"},
    };
    std::vector<std::unique_ptr<probe_proc>> procs;
    for (const error_row& row : rows) {
        procs.push_back(std::make_unique<probe_proc>());
        std::string ring = root_ring_path(procs.back()->root->dir);
        // The parent directory is always created, so only the ring path itself is missing, a
        // directory or a FIFO.
        std::string dir = ring.substr(0, ring.rfind('/'));
        ASSERT_TRUE(make_dirs(dir)) << row.name;
        if (row.kind == RING_FILE) {
            ASSERT_TRUE(ring_write_file(ring, row.setup)) << row.name;
        } else if (row.kind == RING_DIRECTORY) {
            ASSERT_TRUE(make_dirs(ring)) << row.name;
        } else if (row.kind == RING_FIFO) {
            ASSERT_EQ(mkfifo(ring.c_str(), 0644), 0) << row.name;
        }
        probe_start(procs.back().get(), {"1"});
    }
    for (size_t i = 0; i < procs.size(); i++) {
        const error_row& row = rows[i];
        proc_result r = proc_finish(&procs[i]->h, FINISH_MS);
        EXPECT_EQ(r.exit_code, 1) << row.name;
        EXPECT_EQ(r.signal, 0) << row.name;
        EXPECT_EQ(r.err, row.message) << row.name;
        EXPECT_EQ(r.out, "") << row.name;
    }
}

// ---------------------------------------------------------------------------

proc_spec tool_spec(const std::vector<std::string>& argv)
{
    proc_spec setup;
    setup.argv = argv;
    return setup;
}

// Checks the readings against a real writer that keeps writing while levelprobe samples.
TEST(LevelprobeWithWriter, ReportsTheAdvanceOfALiveWriterAndItsChannels)
{
    probe_proc p;
    std::string ring = root_ring_path(p.root->dir);
    ASSERT_EQ(proc_run(tool_spec({bin_tapsim(), "create", ring}), FINISH_MS).exit_code, 0);
    // A full second already in the ring, so the window is whole from the start.
    ASSERT_EQ(proc_run(tool_spec({bin_tapsim(), "fill", ring, "--frames", "48000", "--slot",
                                  "2=const:1000", "--slot", "5=const:-20000"}),
                       FINISH_MS)
                  .exit_code,
              0);
    proc_handle writer;
    ASSERT_EQ(proc_start(&writer, tool_spec({bin_tapsim(), "run", ring, "--slot", "2=const:1000",
                                             "--slot", "5=const:-20000"})),
              0);
    // The probe starts only after the writer reports that it is writing, so write_pos moves during
    // the sampling second.
    ASSERT_TRUE(proc_wait_for(&writer, "tapsim: writing", FINISH_MS));
    probe_start(&p, {"1"});
    proc_result r = proc_finish(&p.h, FINISH_MS);
    // The writer is stopped only after the probe finishes, and it must exit 0 on SIGTERM.
    proc_signal(&writer, SIGTERM);
    proc_result w = proc_finish(&writer, FINISH_MS);
    EXPECT_EQ(w.exit_code, 0);

    ASSERT_EQ(r.exit_code, 0);
    // The advance depends on timing, so it is parsed rather than compared. It must be positive and
    // a whole number of 16-byte frames.
    unsigned long long frames = 0, advanced = 0;
    ASSERT_EQ(sscanf(r.out.c_str(), "frames=%llu  (write_pos advanced %llu bytes", &frames,
                     &advanced),
              2)
        << r.out;
    EXPECT_EQ(frames, 48000u);
    EXPECT_GT(advanced, 0u);
    EXPECT_EQ(advanced % 16, 0u);
    // The writer repeats the fill's constants, so levels across the full window stay exact: 1000
    // on slot 2 and 20000 on slot 5 over 48000 frames, with channel 0 silent.
    EXPECT_NE(r.out.find(level_line(2, 1000, 1000.0 * 1000.0 * 48000, 48000)), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(level_line(5, 20000, 20000.0 * 20000.0 * 48000, 48000)),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(level_line(0, 0, 0.0, 48000)), std::string::npos) << r.out;
}

}  // namespace
