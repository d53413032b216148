// The control thread: once per poll period it looks for a better USB card,
// runs the volume command, reloads eq.json when its file changes, works out
// the loudest source and writes status.json; in the pause of each cycle it
// checks every 20 ms for a phone call. Everything here may block, which is
// why it runs beside the audio thread and not on it. Nothing here prints.
//
// Each decision is a function over a small record (so tests can drive it
// without threads or sleeps); bridge_poll is the loop that does the I/O.
#pragma once
#include <atomic>
#include <sys/types.h>

#include "eq/eq_doc.h"

struct eq_runtime;

constexpr int CONTROL_STEP_MS = 20;              // length of one pause step, ms
constexpr int CONTROL_CARD_REPEAT_MAX = 10;      // card_repeat saturates here
constexpr int CONTROL_CARD_PUBLISH_REPEAT = 2;   // repeats (third equal result) before a wish
constexpr int CONTROL_VOLCMD_LINE_BYTES = 160;   // first line of the command: 159 chars + NUL
// The volume command must print its line and end within this time (ms), or
// its process group is killed and reaped; a line not complete by then is not
// applied. The cycle goes on either way.
constexpr int CONTROL_VOLCMD_TIMEOUT_MS = 2000;
constexpr int CONTROL_VOLUME_INDEX_MAX = 40;     // volume index range 0..40
constexpr int CONTROL_READ_FIRST_BYTES = 4096;   // first buffer for eq.json; doubles as needed
constexpr int CONTROL_SOURCE_PEAK_MIN = 80;      // a peak of 79 or less is no source
constexpr int CONTROL_CALL_PEAK = 500;           // phone peak above this = call (fallback)
constexpr int CONTROL_CALL_HOLD_STEPS = 100;     // hang-over, 20 ms steps
constexpr int CONTROL_CALL_READ_BYTES = 255;     // one read of the call status file

#ifdef __ANDROID__
constexpr const char* CONTROL_SHELL = "/system/bin/sh";
#else
constexpr const char* CONTROL_SHELL = "/bin/sh";
#endif

// Thread body, started detached by main with a null argument before the
// main thread goes real-time. Returns null once g_stop is seen.
void* bridge_poll(void* arg);

// ---- card watch (control thread) ----

struct control_card_watch {
    int card_prev;    // best_usb_card result of the previous cycle; -1 at start
    int card_repeat;  // consecutive equal results, 0..CONTROL_CARD_REPEAT_MAX
};

void control_card_init(control_card_watch* w);

// Takes this cycle's best_usb_card result. Returns 1 when `card` is to be
// stored into g_want_card (the third and every later equal result in a
// row), 0 otherwise.
int control_card_step(control_card_watch* w, int card);

// ---- volume command (control thread) ----

// Applies the first line of `text` (at most 159 characters, up to the first
// line feed) to the media, phone and nav gains in gains[0..2] and to
// *vol_index, storing each value as soon as its token is read. Tokens:
// "MUTED" -> 0, "KEEP" -> unchanged, a number x in hundredths of a dB ->
// min(10^(x/2000), 1) in single precision (not-a-number or no number ->
// unchanged); the fourth token is the volume index, taken when it has a
// digit and lies in 0..40. Returns the number of values stored.
int control_volume_apply(const char* text, std::atomic<float>* gains, std::atomic<int>* vol_index);

// The volume command in flight: the system shell running it in a process
// group of its own, its standard output on a pipe.
struct control_volcmd {
    pid_t pid;               // the shell; its process group has the same id
    int fd;                  // read end of its standard output, -1 once closed
    long long deadline_ms;   // monotonic ms by which the line must be read and the shell gone
};

// Starts `sh -c cmd` with its output on a pipe; the deadline is now +
// timeout_ms. Returns 0, or -1 when it cannot be started (nothing to close).
int control_volcmd_open(control_volcmd* p, const char* cmd, int timeout_ms);

// Reads the first line of output into line[cap] (NUL-terminated; a line feed
// or cap-1 characters end it, as does the end of the output). Returns 1 with
// a line, 0 when the output ended without a byte, -1 when the deadline came
// first or reading failed (line then holds nothing to apply).
int control_volcmd_gets(control_volcmd* p, char* line, int cap);

// Closes the pipe (further output is discarded) and waits for the shell to
// end until the deadline; past it, kills the whole process group and reaps
// the shell. Returns 0 when the command ended in time, -1 when it was killed.
int control_volcmd_close(control_volcmd* p);

// One run of the volume command: start, read the first line, apply it to
// gains[0..2] and *vol_index, close. A line that is complete before the
// deadline is applied even when the command has to be killed afterwards for
// not ending. Returns 0, or -1 when it could not be started or timed out.
int control_volume_run(const char* cmd, int timeout_ms, std::atomic<float>* gains,
                       std::atomic<int>* vol_index);

// ---- eq.json watch (control thread) ----

// Reads a whole file into a NUL-terminated heap buffer (free() it). Null
// when it cannot be opened, read or held in memory. No size limit.
char* control_read_file(const char* path);

using control_read_fn = char* (*)(const char* path);

// The document watch. States: no file (doc_loaded 0, last_mtime 0),
// loaded (doc_loaded 1), unreadable (doc_loaded 0, last_mtime set).
struct control_eq_watch {
    eq_config cfg;             // the parsed document, refilled by every parse
    int doc_loaded;            // a document is held (read and parsed, since then not lost)
    long long last_mtime;      // whole seconds of the file when last handled; 0 = no file seen
    int last_vol_index;        // volume index of the last build; -1 before any
    double status_lf_db;       // bass loudness boost of the last build, dB
    double status_hf_db;       // treble loudness boost of the last build, dB
    double status_preamp_db;   // overall gain of the recipe in force, dB
};

void control_eq_init(control_eq_watch* w);

// One cycle of the watch, given what stat said (stat_ok, mtime_s in whole
// seconds) and the volume index v. Reads through `reader`, parses, builds and
// publishes to `rt` as the document's state requires. When a recipe cannot
// be allocated nothing is published and the state is left so that the next
// cycle tries again. Returns 1 when a recipe was published, 0 when none was
// due, -1 when one was due but could not be allocated.
int control_eq_step(control_eq_watch* w, eq_runtime* rt, const char* path, int stat_ok,
                    long long mtime_s, int v, control_read_fn reader);

// ---- active source, call detection, pause (control thread) ----

// "media", "phone", "nav" or "none" from the three block peaks; ties go to
// media, then phone.
const char* control_active_source(int pk_m, int pk_p, int pk_n);

// Reads the call status file with one read of at most 255 bytes into
// buf[cap] (cap > 255) and NUL-terminates it. Returns the byte count, 0 when
// nothing was read, -1 when it could not be opened.
int control_call_read(const char* path, char* buf, int cap);

// Whether a call is in progress: the status text contains "RUNNING"; with
// no text (null: not opened or no bytes) the phone peak decides (> 500).
int control_call_detect(const char* status_text, int pk_p);

// Advances the hang-over counter *call_hold (100 on an active step, else
// down by one to 0). Returns the value for g_call_active (1 or 0).
int control_call_step(int* call_hold, int active);

// Number of 20 ms pause steps in one cycle of poll_ms (at least 1).
int control_pause_steps(int poll_ms);
