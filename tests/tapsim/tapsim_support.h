// Helpers shared by the tapsim tests: running tapsim and reading a ring file
// back byte by byte, without any of the ring code under test.
#pragma once
#include "tests/support/proc.h"
#include "tests/support/root.h"

#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

constexpr int TAPSIM_FINISH_MS = 20000;  // generous: the machine is shared

// A root directory that goes away with the test.
struct tapsim_temp_root {
    std::string dir = root_make("tapsim");
    std::string ring = root_ring_path(dir);
    ~tapsim_temp_root() { root_remove(dir); }
};

inline proc_spec tapsim_spec(const std::vector<std::string>& args)
{
    proc_spec setup;
    setup.argv.push_back(bin_tapsim());
    setup.argv.insert(setup.argv.end(), args.begin(), args.end());
    return setup;
}

inline proc_result tapsim_run(const std::vector<std::string>& args)
{
    return proc_run(tapsim_spec(args), TAPSIM_FINISH_MS);
}

// The header fields, decoded from the file's little-endian bytes.
struct ring_fields {
    bool ok = false;  // a whole header was read
    uint32_t magic = 0, channels = 0, rate = 0, frame_bytes = 0;
    uint64_t write_pos = 0, reader_pos = 0;
    uint32_t data_size = 0, overruns = 0;
};

inline std::vector<uint8_t> read_bytes(const std::string& path, uint64_t offset, size_t n)
{
    std::vector<uint8_t> buf(n);
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return {};
    ssize_t got = pread(fd, buf.data(), n, (off_t)offset);
    close(fd);
    buf.resize(got < 0 ? 0 : (size_t)got);
    return buf;
}

inline uint64_t le_bytes(const uint8_t* p, int n)
{
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

inline ring_fields read_ring_fields(const std::string& path)
{
    ring_fields f;
    std::vector<uint8_t> b = read_bytes(path, 0, 64);
    if (b.size() != 64) return f;
    f.ok = true;
    f.magic = (uint32_t)le_bytes(&b[0], 4);
    f.channels = (uint32_t)le_bytes(&b[4], 4);
    f.rate = (uint32_t)le_bytes(&b[8], 4);
    f.frame_bytes = (uint32_t)le_bytes(&b[12], 4);
    f.write_pos = le_bytes(&b[16], 8);
    f.reader_pos = le_bytes(&b[24], 8);
    f.data_size = (uint32_t)le_bytes(&b[32], 4);
    f.overruns = (uint32_t)le_bytes(&b[36], 4);
    return f;
}

// Channel ch of stream frame `frame`, the data area read as a byte ring.
inline int16_t ring_sample_at(const std::string& path, const ring_fields& f, uint64_t frame,
                              unsigned ch)
{
    uint64_t p = frame * f.frame_bytes + 2u * ch;
    std::vector<uint8_t> lo = read_bytes(path, 64 + p % f.data_size, 1);
    std::vector<uint8_t> hi = read_bytes(path, 64 + (p + 1) % f.data_size, 1);
    if (lo.size() != 1 || hi.size() != 1) return INT16_MIN;
    return (int16_t)(uint16_t)(lo[0] | (hi[0] << 8));
}

inline double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
