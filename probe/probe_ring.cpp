#include "probe/probe_ring.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int probe_ring_path(char* out, size_t cap)
{
    const char* root = getenv("SONODUCT_ROOT");
    int n = (root && root[0]) ? snprintf(out, cap, "%s%s", root, PROBE_RING_PATH)
                              : snprintf(out, cap, "%s", PROBE_RING_PATH);
    return (n < 0 || (size_t)n >= cap) ? -1 : 0;
}

int probe_header_check(uint32_t channels, uint32_t frame_bytes, uint32_t data_size)
{
    if (channels < 1 || channels > PROBE_MAX_CHANNELS || frame_bytes == 0) return PROBE_HEADER_BAD;
    if (frame_bytes > PROBE_FRAME_MAX || (uint64_t)frame_bytes < 2ull * channels)
        return PROBE_HEADER_GEOMETRY;
    if (data_size == 0 || data_size > TAP_RING_DATA_MAX || data_size < frame_bytes)
        return PROBE_HEADER_GEOMETRY;
    return PROBE_HEADER_OK;
}

uint64_t probe_write_pos(const tap_ring_header* hdr)
{
    uint64_t wp = __atomic_load_n(&hdr->write_pos, __ATOMIC_RELAXED);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return wp;
}

uint64_t probe_window_start(uint64_t wp1, uint32_t frame_bytes, int seconds, uint32_t rate,
                            uint32_t data_size)
{
    // W wraps for absurd rates; the ring less one frame bounds the window anyway.
    uint64_t want = (uint64_t)frame_bytes * (uint64_t)seconds * (uint64_t)rate;
    uint32_t ring_less_one = data_size - frame_bytes;
    uint64_t len = want < ring_less_one ? want : ring_less_one;
    // Measured back from the end of the last whole frame, a whole number of
    // frames: when wp1 stops inside a frame or data_size is not a multiple
    // of frame_bytes, wp1 - len would fall between two frames and every
    // sample would be read at the wrong bytes.
    uint64_t end = wp1 - wp1 % frame_bytes;
    len -= len % frame_bytes;
    return end < len ? 0 : end - len;
}

void probe_analyse(const uint8_t* data, uint32_t channels, uint32_t frame_bytes,
                   uint32_t data_size, uint64_t start, uint64_t end, probe_levels* levels)
{
    memset(levels, 0, sizeof *levels);
    uint8_t frame[PROBE_FRAME_MAX];
    // end - start rather than start + frame_bytes <= end: the same test,
    // without wrapping when write_pos is near the top of its range.
    while (start <= end && end - start >= frame_bytes) {
        uint32_t off = (uint32_t)(start % data_size);
        if (off + frame_bytes <= data_size) {
            memcpy(frame, data + off, frame_bytes);
        } else {
            // The frame runs past the end of the data area and goes on at 0.
            uint32_t head = data_size - off;
            memcpy(frame, data + off, head);
            memcpy(frame + head, data, frame_bytes - head);
        }
        for (uint32_t c = 0; c < channels; c++) {
            int32_t x = (int16_t)(uint16_t)(frame[2 * c] | (frame[2 * c + 1] << 8));
            int32_t mag = x < 0 ? -x : x;
            if (mag > levels->peak[c]) levels->peak[c] = mag;
            levels->sum_sq[c] += (double)x * (double)x;
        }
        levels->frames++;
        start += frame_bytes;
    }
}
