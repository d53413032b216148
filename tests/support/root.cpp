/*
 * Builds a throwaway directory tree standing in for the root seen by the programs under test, and
 * writes files into it. root_make creates a unique directory; write_file and ring_write_file
 * create parent directories through make_dirs; root_add_card appends to proc/asound/cards and
 * creates per-card directories; root_remove deletes the tree contents before each directory.
 * Program and corpus paths are macros supplied by the build.
 */
#include "tests/support/root.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

const char* bin_sonoduct() { return SONODUCT_BIN; }
const char* bin_levelprobe() { return LEVELPROBE_BIN; }
const char* bin_tapsim() { return TAPSIM_BIN; }
const char* bin_eqtool() { return EQTOOL_BIN; }
const char* testdata_dir() { return TESTDATA_DIR; }

std::string root_make(const char* tag)
{
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/sonoduct-" + tag + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // mkdtemp replaces the XXXXXX in place; an empty string means failure.
    if (!mkdtemp(buf.data())) return std::string();
    return std::string(buf.data());
}

static int rm_entry(const char* path, const struct stat*, int, struct FTW*)
{
    // Errors are ignored so removal goes on with the remaining entries.
    remove(path);
    return 0;
}

void root_remove(const std::string& dir)
{
    // Paths of five characters or fewer, such as "/" or "/tmp", are never removed. FTW_DEPTH
    // visits a directory's contents before the directory so it is empty when removed; FTW_PHYS
    // removes symbolic links themselves, not their targets.
    if (dir.size() > 5) nftw(dir.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
}

bool make_dirs(const std::string& path)
{
    std::string cur;
    // Creates every prefix ending at a slash and then the whole path, ignoring mkdir failures such
    // as existing directories; "a/b" creates "a" then "a/b", and a leading slash gives an empty
    // prefix that is skipped. The final stat decides the result.
    for (size_t i = 0; i <= path.size(); i++) {
        if (i == path.size() || path[i] == '/') {
            if (!cur.empty()) mkdir(cur.c_str(), 0755);
        }
        if (i < path.size()) cur += path[i];
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool write_file(const std::string& path, const std::string& content)
{
    size_t slash = path.rfind('/');
    // slash > 0 keeps a file directly below "/" from asking for an empty directory.
    if (slash != std::string::npos && slash > 0) make_dirs(path.substr(0, slash));
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(content.data(), 1, content.size(), f) == content.size();
    return fclose(f) == 0 && ok;
}

std::string read_file(const std::string& path)
{
    std::string s;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

bool file_exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string root_ring_path(const std::string& root) { return root + "/data/local/pipeworks/tdm_ring"; }

static void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
static void put64(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }

bool ring_write_file(const std::string& path, const ring_spec& setup)
{
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) make_dirs(path.substr(0, slash));
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    // ftruncate sets the exact length with zero bytes, which gives the zero data area and may
    // leave less than a header.
    bool ok = ftruncate(fd, (off_t)setup.file_bytes) == 0;
    uint8_t hdr[64] = {0};
    put32(hdr + 0, setup.magic);
    put32(hdr + 4, setup.channels);
    put32(hdr + 8, setup.rate);
    put32(hdr + 12, setup.frame_bytes);
    put64(hdr + 16, setup.write_pos);
    put32(hdr + 32, setup.data_size);
    put32(hdr + 36, setup.overruns);
    // The header is cut to the file length: file_bytes 10 writes only its first 10 bytes. Bytes 24
    // to 31 and 40 to 63 stay zero.
    size_t n = setup.file_bytes < 64 ? (size_t)setup.file_bytes : 64;
    if (ok && n > 0) ok = pwrite(fd, hdr, n, 0) == (ssize_t)n;
    close(fd);
    return ok;
}

void root_add_card(const std::string& root, unsigned card, const std::string& id,
                   const std::string& name, const std::vector<int>& playback_devices)
{
    std::string cards = read_file(root + "/proc/asound/cards");
    char line[512];
    // id is padded to 15 columns, and the name is repeated on an indented second line.
    snprintf(line, sizeof line, "%2u [%-15s]: %s\n                      %s\n", card, id.c_str(),
             name.c_str(), name.c_str());
    write_file(root + "/proc/asound/cards", cards + line);
    for (int d : playback_devices) {
        char dir[512];
        snprintf(dir, sizeof dir, "%s/proc/asound/card%u/pcm%dp", root.c_str(), card, d);
        make_dirs(dir);
    }
    // The card directory exists even with no playback devices.
    make_dirs(root + "/proc/asound/card" + std::to_string(card));
}
