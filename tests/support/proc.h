// Running the real programs from tests: a child process with its own
// environment, its standard output and error captured, a time limit.
#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

struct proc_spec {
    std::vector<std::string> argv;  // argv[0] is the program path
    std::vector<std::string> env;   // "NAME=VALUE" set on top of this process's environment; the last of a name wins
    std::vector<std::string> unset; // names removed from the environment
    std::string cwd;                // working directory, empty = this one
};

struct proc_handle {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    std::string out;   // standard output so far
    std::string err;   // standard error so far
    int status = 0;    // wait status once reaped
    bool reaped = false;
};

struct proc_result {
    int exit_code = -1;   // -1 when it did not exit normally
    int signal = 0;       // the signal that ended it, 0 if none
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Starts the child. Returns 0, or -1 (with errno) when it cannot.
int proc_start(proc_handle* h, const proc_spec& setup);

// Reads what the child printed so far, waiting at most timeout_ms for more.
void proc_pump(proc_handle* h, int timeout_ms);

// Waits until `needle` has appeared `count` times on standard error (or
// standard output with on_stdout), the child has ended, or timeout_ms passed.
// True when it appeared.
bool proc_wait_for(proc_handle* h, const std::string& needle, int timeout_ms, int count = 1,
                   bool on_stdout = false);

void proc_signal(proc_handle* h, int sig);

// Waits for the child to end (SIGKILL after timeout_ms) and collects output.
proc_result proc_finish(proc_handle* h, int timeout_ms);

// Start + finish.
proc_result proc_run(const proc_spec& setup, int timeout_ms);

// Number of times `needle` occurs in `text`.
int count_of(const std::string& text, const std::string& needle);
