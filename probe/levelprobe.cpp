// levelprobe [SECONDS]
//
// Lets the tap ring's writer run for SECONDS (default 2, at least 1), then
// prints the peak, the peak in dBFS and the RMS of every ring channel over
// the last SECONDS of audio in the ring, to find which TDM slot carries
// which source. The banner and every error go to standard error, the table
// to standard output. Writes nothing into the ring. Exit 0 after the table,
// 1 after any error.
#include "probe/probe_ring.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static int probe_seconds(int argc, char** argv)
{
    if (argc < 2) return 2;
    int s = atoi(argv[1]);
    return s < 1 ? 1 : s;
}

static void probe_print_table(const probe_levels* lv, uint32_t channels, uint64_t advanced)
{
    printf("frames=%llu  (write_pos advanced %llu bytes during sampling)\n",
           (unsigned long long)lv->frames, (unsigned long long)advanced);
    for (uint32_t c = 0; c < channels; c++) {
        int32_t peak = lv->peak[c];
        double db = peak >= 1 ? 20.0 * log10((double)peak / 32768.0) : -120.0;
        double rms = lv->frames > 0 ? sqrt(lv->sum_sq[c] / (double)lv->frames) : 0.0;
        printf("  ch%-2u peak=%-6d (%6.1f dBFS)  rms=%-8.1f %s\n", c, peak, db, rms,
               peak > 64 ? "<== ACTIVE" : "");
    }
}

int main(int argc, char** argv)
{
    int seconds = probe_seconds(argc, argv);

    char path[PATH_MAX];
    int fd = -1;
    if (probe_ring_path(path, sizeof path) != 0) {
        errno = ENAMETOOLONG;
    } else {
        fd = open(path, O_RDWR);
    }
    if (fd < 0) {
        perror("open ring");
        return 1;
    }
    // The length is taken before the mapping is touched: pages past the end
    // of the file would raise SIGBUS on the first access.
    struct stat st;
    long long file_bytes = fstat(fd, &st) == 0 ? (long long)st.st_size : -1;
    void* map = mmap(nullptr, TAP_RING_MAP_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    int map_errno = errno;
    close(fd);
    if (map == MAP_FAILED) {
        errno = map_errno;
        perror("mmap");
        return 1;
    }
    if (file_bytes < (long long)TAP_RING_MAP_BYTES) {
        fprintf(stderr, "ring file too short: %lld bytes, need %u\n", file_bytes,
                TAP_RING_MAP_BYTES);
        return 1;
    }

    const tap_ring_header* hdr = (const tap_ring_header*)map;
    const uint8_t* data = (const uint8_t*)map + TAP_RING_HEADER_BYTES;
    if (hdr->magic != TAP_RING_MAGIC) {
        fprintf(stderr, "ring magic bad\n");
        return 1;
    }
    uint32_t channels = hdr->channels;
    uint32_t frame_bytes = hdr->frame_bytes;
    uint32_t data_size = hdr->data_size;
    int rc = probe_header_check(channels, frame_bytes, data_size);
    if (rc == PROBE_HEADER_BAD) {
        fprintf(stderr, "bad ring header ch=%u fb=%u\n", channels, frame_bytes);
        return 1;
    }
    if (rc == PROBE_HEADER_GEOMETRY) {
        fprintf(stderr, "bad ring header ch=%u fb=%u size=%u\n", channels, frame_bytes, data_size);
        return 1;
    }

    uint64_t wp0 = probe_write_pos(hdr);
    fprintf(stderr, "levelprobe: ch=%u rate=%u \xe2\x80\x94 sampling %ds...\n", channels,
            hdr->rate, seconds);
    unsigned left = (unsigned)seconds;
    while (left > 0) left = sleep(left);

    uint64_t wp1 = probe_write_pos(hdr);
    uint32_t rate = hdr->rate;
    data_size = hdr->data_size;
    // data_size is read a second time: a writer that rewrote it meanwhile
    // must not make the analysis read past the mapping.
    if (probe_header_check(channels, frame_bytes, data_size) != PROBE_HEADER_OK) {
        fprintf(stderr, "bad ring header ch=%u fb=%u size=%u\n", channels, frame_bytes, data_size);
        return 1;
    }
    uint64_t start = probe_window_start(wp1, frame_bytes, seconds, rate, data_size);

    probe_levels levels;
    probe_analyse(data, channels, frame_bytes, data_size, start, wp1, &levels);
    probe_print_table(&levels, channels, wp1 - wp0);
    return 0;
}
