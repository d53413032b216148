// The level probe's own reader of the tap ring. The probe links nothing of
// the daemon, so the file format is written down here a second time and
// checked by its own static_asserts. The probe is single-threaded: every
// function here runs on its one thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

constexpr const char* PROBE_RING_PATH = "/data/local/pipeworks/tdm_ring";

constexpr uint32_t TAP_RING_MAGIC = 0x54444d31;   // bytes 31 4D 44 54 in the file
constexpr uint32_t TAP_RING_HEADER_BYTES = 64;
constexpr uint32_t TAP_RING_DATA_MAX = 1048576;    // 1 MiB data area
constexpr uint32_t TAP_RING_MAP_BYTES = 1048640;   // header + data area

constexpr uint32_t PROBE_MAX_CHANNELS = 32;
constexpr uint32_t PROBE_FRAME_MAX = 64;           // frame buffer: 32 channels of 16 bit

// At file offset 0, little-endian, naturally aligned. The probe reads
// magic, channels, rate, frame_bytes, write_pos and data_size, and never
// touches reader_pos, overruns or the reserved bytes.
struct tap_ring_header {
    uint32_t magic;        // TAP_RING_MAGIC
    uint32_t channels;     // channels per frame
    uint32_t rate;         // sample rate, Hz
    uint32_t frame_bytes;  // stride from one frame to the next
    uint64_t write_pos;    // bytes written since set-up, by the writer
    uint64_t reader_pos;   // the daemon's read position
    uint32_t data_size;    // bytes of the data area in use
    uint32_t overruns;     // the writer's overrun counter
    uint8_t reserved[24];
};
static_assert(sizeof(tap_ring_header) == TAP_RING_HEADER_BYTES, "ring header is 64 bytes");
static_assert(offsetof(tap_ring_header, magic) == 0, "ring header layout");
static_assert(offsetof(tap_ring_header, channels) == 4, "ring header layout");
static_assert(offsetof(tap_ring_header, rate) == 8, "ring header layout");
static_assert(offsetof(tap_ring_header, frame_bytes) == 12, "ring header layout");
static_assert(offsetof(tap_ring_header, write_pos) == 16, "ring header layout");
static_assert(offsetof(tap_ring_header, reader_pos) == 24, "ring header layout");
static_assert(offsetof(tap_ring_header, data_size) == 32, "ring header layout");
static_assert(offsetof(tap_ring_header, overruns) == 36, "ring header layout");
static_assert(offsetof(tap_ring_header, reserved) == 40, "ring header layout");
static_assert(std::is_trivial<tap_ring_header>::value, "ring header is a plain value");

enum probe_header_result {
    PROBE_HEADER_OK = 0,
    PROBE_HEADER_BAD = -1,       // channels outside 1..32 or frame_bytes 0
    PROBE_HEADER_GEOMETRY = -2,  // would address outside the mapping or the frame buffer
};

// Levels of every channel over the analysed frames.
struct probe_levels {
    int32_t peak[PROBE_MAX_CHANNELS];  // largest |sample|, 0..32768
    double sum_sq[PROBE_MAX_CHANNELS]; // sum of sample squares
    uint64_t frames;                   // frames analysed
};

// Writes the ring's path into out[cap]: below $SONODUCT_ROOT when that is
// set and not empty, else the fixed path. Returns 0, or -1 when it did not fit.
int probe_ring_path(char* out, size_t cap);

// Checks the header values the analysis relies on. Returns a probe_header_result.
int probe_header_check(uint32_t channels, uint32_t frame_bytes, uint32_t data_size);

// write_pos: one 64-bit load, then a full fence, so that no sample read
// afterwards is older than the position returned.
uint64_t probe_write_pos(const tap_ring_header* hdr);

// First stream byte of the analysis window that ends at wp1: the last
// `seconds` of whole frames, at most one frame less than the ring holds.
// Always on a frame boundary (a multiple of frame_bytes).
uint64_t probe_window_start(uint64_t wp1, uint32_t frame_bytes, int seconds, uint32_t rate,
                            uint32_t data_size);

// Measures every whole frame from stream byte `start` up to `end` (wp1),
// reading the data area as a byte ring of data_size bytes. Clears `levels`
// first. The header values must have passed probe_header_check.
void probe_analyse(const uint8_t* data, uint32_t channels, uint32_t frame_bytes,
                   uint32_t data_size, uint64_t start, uint64_t end, probe_levels* levels);
