// The tap ring: a shared-memory file that the tap library fills with the
// device's multichannel 16-bit TDM stream. This is the daemon's reader; the
// probe has its own. Only the main thread touches the ring.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

constexpr uint32_t TAP_RING_MAGIC = 0x54444d31;      // bytes 31 4D 44 54 in the file
constexpr uint32_t TAP_RING_HEADER_BYTES = 64;
constexpr uint32_t TAP_RING_DATA_MAX = 1048576;       // 1 MiB data area
constexpr uint32_t TAP_RING_MAP_BYTES = 1048640;      // header + data area

// At file offset 0, little-endian, naturally aligned.
struct tap_ring_header {
    uint32_t magic;        // TAP_RING_MAGIC
    uint32_t channels;     // channels per frame
    uint32_t rate;         // sample rate, Hz
    uint32_t frame_bytes;  // stride from one frame to the next
    uint64_t write_pos;    // bytes written since set-up (writer); never decreases
    uint64_t reader_pos;   // byte position written back by the daemon
    uint32_t data_size;    // bytes of the data area in use, at most TAP_RING_DATA_MAX
    uint32_t overruns;     // the writer's overrun counter
    uint8_t reserved[24];  // touched by neither reader
};
static_assert(sizeof(tap_ring_header) == 64, "ring header is 64 bytes");
static_assert(offsetof(tap_ring_header, channels) == 4, "ring header layout");
static_assert(offsetof(tap_ring_header, rate) == 8, "ring header layout");
static_assert(offsetof(tap_ring_header, frame_bytes) == 12, "ring header layout");
static_assert(offsetof(tap_ring_header, write_pos) == 16, "ring header layout");
static_assert(offsetof(tap_ring_header, reader_pos) == 24, "ring header layout");
static_assert(offsetof(tap_ring_header, data_size) == 32, "ring header layout");
static_assert(offsetof(tap_ring_header, overruns) == 36, "ring header layout");
static_assert(std::is_trivial<tap_ring_header>::value, "ring header is a plain value");

// One attached ring and the values fixed at start-up.
struct tap_ring {
    tap_ring_header* hdr;  // start of the mapping
    uint8_t* data;         // data area, TAP_RING_HEADER_BYTES into the mapping
    uint32_t channels;     // read once at start-up
    uint32_t frame_bytes;  // read once at start-up
    uint32_t data_size;    // read once at start-up
    uint64_t ring_frames;  // data_size / frame_bytes, at least 1
};

enum tap_ring_result {
    TAP_RING_OK = 0,
    TAP_RING_ERR_OPEN = -1,     // "open ring %s: %s"
    TAP_RING_ERR_MMAP = -2,     // "mmap ring failed"
    TAP_RING_ERR_SHORT = -3,    // file shorter than the mapping (access would fault)
    TAP_RING_ERR_MAGIC = -4,    // "ring magic bad (libsiphon injected?)"
    TAP_RING_ERR_HEADER = -5,   // header would address outside the mapping or divide by zero
};

// Checks a mapped region of TAP_RING_MAP_BYTES and fills `ring`.
// Refuses a bad magic, and a header whose frame_bytes is 0 or below
// 2 x channels, or whose data_size is 0, above TAP_RING_DATA_MAX or below
// frame_bytes. Reads nothing of the data area. Main thread, start-up.
int tap_ring_attach(tap_ring* ring, void* map);

// Opens, maps and attaches the ring file (through the path root). Prints the
// message for any failure and returns a tap_ring_result; the caller exits 1.
int tap_ring_open(tap_ring* ring);

// The rate as written in the header now (read where it is used).
uint32_t tap_ring_rate(const tap_ring* ring);
// The writer's overrun counter as written now.
uint32_t tap_ring_overruns(const tap_ring* ring);

// write_pos / frame_bytes: one 64-bit load of write_pos followed by a full
// fence, so that no sample read afterwards is older than the position.
uint64_t tap_ring_write_frames(const tap_ring* ring);

// Channel c of frame number i (i may be negative), by the slot rule.
inline int16_t tap_ring_sample(const tap_ring* ring, int64_t i, int c)
{
    int64_t s = i % (int64_t)ring->ring_frames;
    if (s < 0) s += (int64_t)ring->ring_frames;
    const uint8_t* p = ring->data + (uint64_t)s * ring->frame_bytes + 2u * (unsigned)c;
    return (int16_t)(uint16_t)(p[0] | (p[1] << 8));
}

// Stores reader_pos: one aligned 64-bit store, no fence.
void tap_ring_set_reader_pos(tap_ring* ring, uint64_t bytes);
