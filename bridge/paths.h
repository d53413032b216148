// Every absolute path the daemon has built in is formed here.
//
// With SONODUCT_ROOT set, each fixed path is looked up below that directory
// instead ($SONODUCT_ROOT/proc/asound/cards, ...), so tests and the demo run
// the real programs against a directory of their own. Unset, the paths are
// exactly the ones below. A directory given on the command line (-E) is used
// as given and does not pass through here.
#pragma once
#include <cstddef>

constexpr const char* PATH_RING = "/data/local/pipeworks/tdm_ring";
constexpr const char* PATH_CARDS = "/proc/asound/cards";
constexpr const char* PATH_CARD_DIR_FMT = "/proc/asound/card%u";       // card number
constexpr const char* PATH_PCM_DIR_FMT = "/proc/asound/card%u/pcm%dp"; // card, device
constexpr const char* PATH_CALL_STATUS = "/proc/asound/card0/pcm28p/sub0/status";
constexpr const char* PATH_APP_DIR = "/data/data/ru.tonewharf.cabintone/files";
constexpr const char* PATH_EQ_JSON = "/data/data/ru.tonewharf.cabintone/files/eq.json";
constexpr const char* PATH_STATUS_JSON = "/data/data/ru.tonewharf.cabintone/files/status.json";

// Writes the system path for `fixed` (an absolute path) into out[cap].
// Returns 0, or -1 when it did not fit (out then holds the cut path).
// Any thread; reads the environment only.
int path_root(const char* fixed, char* out, size_t cap);

// The same for a printf-style pattern of a fixed path, such as
// PATH_PCM_DIR_FMT with a card and a device number.
int path_rootf(char* out, size_t cap, const char* fixed_fmt, ...)
    __attribute__((format(printf, 3, 4)));
