/*
 * Opens and maps the shared ring file, checks its header, and caches the geometry in a tap_ring.
 * The accessors then read or write the live header fields, which another process shares, with
 * single relaxed atomic accesses. tap_ring_open calls tap_ring_attach and must succeed before any
 * accessor is used. On success the mapping is never unmapped.
 */
#include "bridge/tap_ring.h"

#include "bridge/log.h"
#include "bridge/paths.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

int tap_ring_attach(tap_ring* ring, void* map)
{
    tap_ring_header* h = (tap_ring_header*)map;
    // The magic is checked before any other field, so a file of another format is not read as
    // geometry.
    if (h->magic != TAP_RING_MAGIC) return TAP_RING_ERR_MAGIC;
    uint32_t channels = h->channels;
    uint32_t frame_bytes = h->frame_bytes;
    uint32_t data_size = h->data_size;
    // Requires two bytes for every channel within a frame; the 64-bit product cannot overflow.
    // Example: 8 channels need frame_bytes of at least 16.
    if (frame_bytes == 0 || (uint64_t)frame_bytes < 2ull * channels) return TAP_RING_ERR_HEADER;
    // data_size at or above frame_bytes makes ring_frames at least 1, so the modulo in
    // tap_ring_sample never divides by zero. The cap at TAP_RING_DATA_MAX keeps every slot inside
    // the mapping.
    if (data_size == 0 || data_size > TAP_RING_DATA_MAX || data_size < frame_bytes)
        return TAP_RING_ERR_HEADER;
    ring->hdr = h;
    ring->data = (uint8_t*)map + TAP_RING_HEADER_BYTES;
    ring->channels = channels;
    ring->frame_bytes = frame_bytes;
    ring->data_size = data_size;
    // Example: data_size 1048576 with frame_bytes 24 gives 43690 frames; the 16 remaining bytes
    // are never addressed.
    ring->ring_frames = data_size / frame_bytes;
    return TAP_RING_OK;
}

int tap_ring_open(tap_ring* ring)
{
    char path[PATH_MAX];
    path_root(PATH_RING, path, sizeof path);
    int fd = open(path, O_RDWR);
    if (fd < 0) {
        log_line("open ring %s: %s\n", path, strerror(errno));
        return TAP_RING_ERR_OPEN;
    }
    struct stat st;
    // If fstat fails, size becomes -1, so the short-file check below refuses the mapping.
    long long size = fstat(fd, &st) == 0 ? (long long)st.st_size : -1;
    void* map = mmap(nullptr, TAP_RING_MAP_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // Under POSIX, closing the descriptor leaves the mapping in place.
    close(fd);
    if (map == MAP_FAILED) {
        log_line("mmap ring failed\n");
        return TAP_RING_ERR_MMAP;
    }
    // Pages past the end of the file fault on access: refuse before reading.
    if (size < (long long)TAP_RING_MAP_BYTES) {
        log_line("ring file too short: %lld bytes, need %u\n", size, TAP_RING_MAP_BYTES);
        munmap(map, TAP_RING_MAP_BYTES);
        return TAP_RING_ERR_SHORT;
    }
    int rc = tap_ring_attach(ring, map);
    if (rc == TAP_RING_ERR_MAGIC) {
        log_line("ring magic bad (libsiphon injected?)\n");
    } else if (rc == TAP_RING_ERR_HEADER) {
        const tap_ring_header* h = (const tap_ring_header*)map;
        log_line("bad ring header ch=%u fb=%u size=%u\n", h->channels, h->frame_bytes,
                 h->data_size);
    }
    // The mapping is kept only when the header passed; every failure path unmaps it.
    if (rc != TAP_RING_OK) munmap(map, TAP_RING_MAP_BYTES);
    return rc;
}

uint32_t tap_ring_rate(const tap_ring* ring)
{
    return __atomic_load_n(&ring->hdr->rate, __ATOMIC_RELAXED);
}

uint32_t tap_ring_overruns(const tap_ring* ring)
{
    return __atomic_load_n(&ring->hdr->overruns, __ATOMIC_RELAXED);
}

uint64_t tap_ring_write_frames(const tap_ring* ring)
{
    uint64_t wp = __atomic_load_n(&ring->hdr->write_pos, __ATOMIC_RELAXED);
    // The fence comes after the load, so sample reads that follow are not ordered before the
    // position.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Integer division drops a partially written frame: write_pos 1000 with frame_bytes 24 gives
    // 41.
    return wp / ring->frame_bytes;
}

void tap_ring_set_reader_pos(tap_ring* ring, uint64_t bytes)
{
    // Relaxed, so the writer gets no ordering guarantee against the daemon's earlier sample reads.
    __atomic_store_n(&ring->hdr->reader_pos, bytes, __ATOMIC_RELAXED);
}
