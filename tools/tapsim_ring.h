// tapsim's side of the tap ring: the writer. It makes ring files (also
// deliberately broken ones), writes frames into the data area as a byte
// ring, publishes write_pos and keeps the overrun counter.
// Single-threaded: everything runs on tapsim's one thread.
#pragma once
#include "bridge/tap_ring.h"
#include "tools/tapsim_source.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Everything `tapsim create` can put into a ring file, right or wrong.
struct tapsim_create_opts {
    uint32_t magic = TAP_RING_MAGIC;
    uint32_t channels = 8;
    uint32_t rate = 48000;           // Hz
    uint32_t frame_bytes = 0;        // 0: 2 x channels
    uint32_t data_size = TAP_RING_DATA_MAX;
    uint64_t write_pos = 0;          // bytes
    uint64_t reader_pos = 0;         // bytes
    uint32_t overruns = 0;
    uint64_t file_bytes = TAP_RING_MAP_BYTES;  // length of the file
};

// Creates (or replaces) the file at `path`, with its directories, holding
// the header of `opts` and a zero data area. A file shorter than the header
// gets only the header's first bytes. Returns 0, or -1 with errno set.
int tapsim_ring_create(const char* path, const tapsim_create_opts* opts);

// One mapped ring being written.
struct tapsim_ring {
    tap_ring_header* hdr;         // start of the mapping
    uint8_t* data;                // data area
    uint32_t channels;            // header values, read once when opened
    uint32_t rate;
    uint32_t frame_bytes;
    uint32_t data_size;
    uint64_t next_frame;          // stream frame number written next
    std::vector<uint8_t> frame;   // one frame being assembled, frame_bytes long
};

// Maps the ring file at `path` for writing and continues at the whole frame
// that write_pos is in (a partly written frame is written again). Refuses a
// short file and a header whose frames would not fit the data area.
// Returns 0, or -1 with a one-line reason in err[err_cap].
int tapsim_ring_open(tapsim_ring* ring, const char* path, char* err, size_t err_cap);

// Writes `count` frames from the sources (sources[c] feeds slot c; there is
// one per channel) at next_frame onwards, then publishes the new write_pos
// with a release store, so that every sample is in place before it is
// counted. Then applies the overrun rule once. Returns 1 when it counted an
// overrun, else 0.
int tapsim_ring_write(tapsim_ring* ring, tapsim_source* sources, uint64_t count);

// A writer that starts over: next_frame and write_pos go back to 0.
void tapsim_ring_restart(tapsim_ring* ring);
