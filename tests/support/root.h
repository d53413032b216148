// A temporary root directory for the programs under test (SONODUCT_ROOT),
// with helpers to lay out what the kernel and the tap library would.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Paths of the built programs and of the shared test corpora.
const char* bin_sonoduct();
const char* bin_levelprobe();
const char* bin_tapsim();
const char* bin_eqtool();
const char* testdata_dir();  // may not exist; tests that need it skip

// A fresh directory below $TMPDIR (or /tmp); removed by root_remove.
std::string root_make(const char* tag);
void root_remove(const std::string& dir);

// mkdir -p.
bool make_dirs(const std::string& path);
// Writes (replaces) a file, creating its directory.
bool write_file(const std::string& path, const std::string& content);
// Reads a whole file; empty when it cannot.
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

// The ring file below a root.
std::string root_ring_path(const std::string& root);

// A ring header as the tap library writes it.
struct ring_spec {
    uint32_t magic = 0x54444d31;
    uint32_t channels = 8;
    uint32_t rate = 48000;
    uint32_t frame_bytes = 16;
    uint64_t write_pos = 0;
    uint32_t data_size = 1048576;
    uint32_t overruns = 0;
    uint64_t file_bytes = 1048640;  // size of the file
};

// Writes a ring file with that header and a zero data area.
bool ring_write_file(const std::string& path, const ring_spec& setup);

// Adds a simulated USB card: a line pair in proc/asound/cards (appended) and
// the playback device directories proc/asound/card<N>/pcm<D>p.
void root_add_card(const std::string& root, unsigned card, const std::string& id,
                   const std::string& name, const std::vector<int>& playback_devices);
