/*
 * Creates tap ring files and writes frames into a mapped one. tapsim_ring_create writes the header
 * fields little-endian at fixed offsets and sets the file length. tapsim_ring_open maps an
 * existing file, checks its frame geometry and caches it in a tapsim_ring, which write and restart
 * then use. Each write assembles frames in ring->frame, copies them through put_frame, publishes
 * write_pos in stream bytes and compares it with reader_pos.
 */
#include "tools/tapsim_ring.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

static void put64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i));
}

// Creates each prefix that ends before a slash, e.g. "a/b/c" tries "a" then "a/b"; mkdir errors,
// such as a directory that already exists, are ignored.
static void make_parent_dirs(const char* path)
{
    std::string cur;
    for (const char* p = path; *p; p++) {
        if (*p == '/' && !cur.empty()) mkdir(cur.c_str(), 0755);
        cur += *p;
    }
}

int tapsim_ring_create(const char* path, const tapsim_create_opts* o)
{
    make_parent_dirs(path);
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return -1;
    uint8_t hdr[TAP_RING_HEADER_BYTES] = {0};
    put32(hdr + 0, o->magic);
    put32(hdr + 4, o->channels);
    put32(hdr + 8, o->rate);
    put32(hdr + 12, o->frame_bytes ? o->frame_bytes : 2u * o->channels);
    put64(hdr + 16, o->write_pos);
    put64(hdr + 24, o->reader_pos);
    put32(hdr + 32, o->data_size);
    put32(hdr + 36, o->overruns);
    // Only the first n header bytes are written, e.g. file_bytes 10 keeps 10 of them.
    size_t n = o->file_bytes < sizeof hdr ? (size_t)o->file_bytes : sizeof hdr;
    int rc = 0;
    // After O_TRUNC, ftruncate fills the new length with zeros, so the data area starts zeroed.
    if (ftruncate(fd, (off_t)o->file_bytes) != 0) rc = -1;
    if (rc == 0 && n > 0 && pwrite(fd, hdr, n, 0) != (ssize_t)n) rc = -1;
    // close may change errno, so the failing call's value is kept for the caller.
    int saved = errno;
    close(fd);
    errno = saved;
    return rc;
}

int tapsim_ring_open(tapsim_ring* ring, const char* path, char* err, size_t err_cap)
{
    int fd = open(path, O_RDWR);
    if (fd < 0) {
        snprintf(err, err_cap, "open ring %s: %s", path, strerror(errno));
        return -1;
    }
    struct stat st;
    // The whole mapping must lie inside the file; an fstat failure is reported as a short file
    // too.
    if (fstat(fd, &st) != 0 || st.st_size < (off_t)TAP_RING_MAP_BYTES) {
        snprintf(err, err_cap, "ring %s: file shorter than %u bytes", path, TAP_RING_MAP_BYTES);
        close(fd);
        return -1;
    }
    void* map = mmap(nullptr, TAP_RING_MAP_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) {
        snprintf(err, err_cap, "mmap ring %s: %s", path, strerror(errno));
        return -1;
    }
    tap_ring_header* h = (tap_ring_header*)map;
    uint32_t ch = h->channels, fb = h->frame_bytes, ds = h->data_size;
    // Write puts channel c at frame bytes 2c and 2c+1, so a frame needs 2 bytes per channel, and
    // the data area must hold at least one whole frame.
    if (ch == 0 || fb == 0 || (uint64_t)fb < 2ull * ch || ds == 0 || ds > TAP_RING_DATA_MAX ||
        ds < fb) {
        snprintf(err, err_cap, "ring %s: cannot write frames of ch=%u fb=%u size=%u", path, ch, fb,
                 ds);
        munmap(map, TAP_RING_MAP_BYTES);
        return -1;
    }
    ring->hdr = h;
    ring->data = (uint8_t*)map + TAP_RING_HEADER_BYTES;
    ring->channels = ch;
    ring->rate = h->rate;
    ring->frame_bytes = fb;
    ring->data_size = ds;
    // Integer division drops a partial frame: write_pos 100 with fb 16 resumes at frame 6, which
    // starts at byte 96.
    ring->next_frame = __atomic_load_n(&h->write_pos, __ATOMIC_RELAXED) / fb;
    ring->frame.assign(fb, 0);
    return 0;
}

// The data area is a byte ring: stream byte p lives at data offset
// p mod data_size, and a frame that runs past the end goes on at offset 0.
static void put_frame(tapsim_ring* ring, uint64_t frame_no)
{
    uint32_t fb = ring->frame_bytes, ds = ring->data_size;
    // E.g. fb 16, ds 100, frame 6: off is 96, so 4 bytes go to offsets 96..99 and the other 12 to
    // 0..11.
    uint32_t off = (uint32_t)((frame_no * fb) % ds);
    const uint8_t* src = ring->frame.data();
    if (off + (uint64_t)fb <= ds) {
        memcpy(ring->data + off, src, fb);
    } else {
        uint32_t head = ds - off;
        memcpy(ring->data + off, src, head);
        memcpy(ring->data, src + head, fb - head);
    }
}

int tapsim_ring_write(tapsim_ring* ring, tapsim_source* sources, uint64_t count)
{
    // Samples go low byte first with channels interleaved; frame bytes past 2 x channels keep the
    // zero they got in open.
    uint8_t* f = ring->frame.data();
    for (uint64_t i = 0; i < count; i++) {
        for (uint32_t c = 0; c < ring->channels; c++) {
            uint16_t s = (uint16_t)tapsim_source_next(&sources[c], ring->rate);
            f[2 * c] = (uint8_t)s;
            f[2 * c + 1] = (uint8_t)(s >> 8);
        }
        put_frame(ring, ring->next_frame + i);
    }
    ring->next_frame += count;
    uint64_t wp = ring->next_frame * ring->frame_bytes;
    __atomic_store_n(&ring->hdr->write_pos, wp, __ATOMIC_RELEASE);

    // Overrun rule: a reader that has published a position (non-zero) and
    // is now more than the data area behind has been lapped by this write.
    uint64_t rp = __atomic_load_n(&ring->hdr->reader_pos, __ATOMIC_RELAXED);
    // E.g. data_size 1000, rp 500, wp 1600: the reader is 1100 bytes behind, so one overrun is
    // counted.
    if (rp != 0 && wp > rp && wp - rp > ring->data_size) {
        uint32_t n = __atomic_load_n(&ring->hdr->overruns, __ATOMIC_RELAXED);
        __atomic_store_n(&ring->hdr->overruns, n + 1, __ATOMIC_RELAXED);
        return 1;
    }
    return 0;
}

void tapsim_ring_restart(tapsim_ring* ring)
{
    // reader_pos, overruns and the data bytes are left as they are.
    ring->next_frame = 0;
    __atomic_store_n(&ring->hdr->write_pos, (uint64_t)0, __ATOMIC_RELEASE);
}
