/*
 * Starts a child process with pipes on its standard output and error, then pumps those pipes into
 * the strings in proc_handle while a test waits for text or for the child to end. proc_start fills
 * the handle; proc_pump, proc_wait_for and proc_finish append to h->out and h->err and close each
 * pipe at end of file, setting its fd to -1; try_reap records the wait status once. proc_finish is
 * the only call that kills on timeout and it reaps the child, so it comes last; proc_signal does
 * nothing afterwards. proc_run is start followed by finish.
 */
#include "tests/support/proc.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// Steady clock, so deadlines are not moved by changes to the wall clock.
static long long now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int proc_start(proc_handle* h, const proc_spec& setup)
{
    int out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps the pipe ends from staying open across exec; the dup2 copies onto 1 and 2 do
    // not carry the flag, so the child keeps only those.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return -1;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return -1;
    }
    // Build the environment before forking (no allocation in the child).
    std::vector<std::string> env;
    // An inherited variable is dropped when it is in unset or when setup.env sets the same name,
    // so each name appears once in the result.
    for (char** e = environ; *e; e++) {
        std::string kv = *e;
        std::string name = kv.substr(0, kv.find('='));
        bool drop = false;
        for (auto& u : setup.unset) drop |= (u == name);
        for (auto& s : setup.env) drop |= (s.substr(0, s.find('=')) == name);
        if (!drop) env.push_back(kv);
    }
    // A later setting of the same name replaces an earlier one.
    for (size_t i = 0; i < setup.env.size(); i++) {
        const std::string& s = setup.env[i];
        std::string name = s.substr(0, s.find('='));
        // Only the last setting of a name is kept: env {"A=1", "A=2"} yields just "A=2".
        bool later = false;
        for (size_t j = i + 1; j < setup.env.size(); j++)
            later |= setup.env[j].substr(0, setup.env[j].find('=')) == name;
        if (!later) env.push_back(s);
    }
    // The pointers refer into env and setup.argv, which outlive the exec below.
    std::vector<char*> envp, argv;
    for (auto& s : env) envp.push_back(const_cast<char*>(s.c_str()));
    envp.push_back(nullptr);
    // SONODUCT_TEST_EXEC_WRAPPER (the path of a program, e.g. qemu-user for a
    // cross build) runs the program through it: wrapper program args...
    const char* wrapper = getenv("SONODUCT_TEST_EXEC_WRAPPER");
    // With a wrapper, execve runs it with the program path as its first argument.
    if (wrapper && wrapper[0]) argv.push_back(const_cast<char*>(wrapper));
    for (auto& s : setup.argv) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // Standard input reads end of file rather than the test runner's input.
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        // Exit 126 marks a failed chdir and 127 (below) a failed execve, so the two differ in the
        // result's exit_code.
        if (!setup.cwd.empty() && chdir(setup.cwd.c_str()) != 0) _exit(126);
        // Signals blocked or ignored by the test runner must not leak into the child.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        // execve does no PATH search, so argv[0] must be a path.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // The parent closes its write ends so that reads see end of file once the child closes its
    // own.
    close(out_pipe[1]);
    close(err_pipe[1]);
    h->pid = pid;
    h->out_fd = out_pipe[0];
    h->err_fd = err_pipe[0];
    h->out.clear();
    h->err.clear();
    h->reaped = false;
    return 0;
}

void proc_pump(proc_handle* h, int timeout_ms)
{
    struct pollfd fds[2];
    int n = 0;
    if (h->out_fd >= 0) fds[n++] = {h->out_fd, POLLIN, 0};
    if (h->err_fd >= 0) fds[n++] = {h->err_fd, POLLIN, 0};
    // With both pipes closed there is nothing to poll; sleeping keeps callers' loops from
    // spinning.
    if (n == 0) {
        if (timeout_ms > 0) usleep((useconds_t)timeout_ms * 1000);
        return;
    }
    // Timeout or poll error returns with nothing read.
    if (poll(fds, (nfds_t)n, timeout_ms) <= 0) return;
    for (int i = 0; i < n; i++) {
        // POLLHUP and POLLERR are read too, so a closed pipe yields 0 and is closed below.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[8192];
        ssize_t r = read(fds[i].fd, buf, sizeof buf);
        bool is_out = fds[i].fd == h->out_fd;
        if (r > 0) {
            (is_out ? h->out : h->err).append(buf, (size_t)r);
        } else if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) {
            // End of file or a hard error closes the pipe; EINTR and EAGAIN leave it open for the
            // next call.
            close(fds[i].fd);
            (is_out ? h->out_fd : h->err_fd) = -1;
        }
    }
}

static bool try_reap(proc_handle* h)
{
    if (h->reaped) return true;
    int status;
    pid_t r = waitpid(h->pid, &status, WNOHANG);
    if (r == h->pid) {
        h->status = status;
        h->reaped = true;
    }
    return h->reaped;
}

bool proc_wait_for(proc_handle* h, const std::string& needle, int timeout_ms, int count,
                   bool on_stdout)
{
    long long end = now_ms() + timeout_ms;
    for (;;) {
        const std::string& text = on_stdout ? h->out : h->err;
        // Checked before pumping, so text already captured counts, including text that count_of
        // finds overlapping.
        if (count_of(text, needle) >= count) return true;
        long long left = end - now_ms();
        if (left <= 0) return false;
        // Gives up early only when both pipes are closed and the child is reaped; a child that
        // closed its pipes but still runs is waited for until the deadline.
        if (h->out_fd < 0 && h->err_fd < 0 && try_reap(h)) return false;
        // Pumps in slices of at most 50 ms so the deadline is checked often.
        proc_pump(h, (int)(left < 50 ? left : 50));
    }
}

void proc_signal(proc_handle* h, int sig)
{
    // A reaped pid is not signalled, as the number may belong to another process by then.
    if (h->pid > 0 && !h->reaped) kill(h->pid, sig);
}

proc_result proc_finish(proc_handle* h, int timeout_ms)
{
    proc_result res;
    long long end = now_ms() + timeout_ms;
    bool killed = false;
    // Loops until the child is reaped and both pipes reach end of file, so output written just
    // before exit is kept.
    while (!try_reap(h) || h->out_fd >= 0 || h->err_fd >= 0) {
        // After the kill the loop goes on draining the pipes.
        if (!killed && now_ms() > end) {
            kill(h->pid, SIGKILL);
            killed = true;
            res.timed_out = true;
        }
        if (h->out_fd < 0 && h->err_fd < 0) {
            // Once killed with both pipes closed, a blocking wait ends the loop.
            if (killed) {
                waitpid(h->pid, &h->status, 0);
                h->reaped = true;
                break;
            }
            // Pipes closed but child not reaped: polls the child every 5 ms.
            usleep(5000);
        } else {
            proc_pump(h, 20);
        }
    }
    // When the child neither exited nor was signalled, exit_code stays -1 and signal 0.
    if (WIFEXITED(h->status)) res.exit_code = WEXITSTATUS(h->status);
    if (WIFSIGNALED(h->status)) res.signal = WTERMSIG(h->status);
    res.out = h->out;
    res.err = h->err;
    return res;
}

proc_result proc_run(const proc_spec& setup, int timeout_ms)
{
    proc_handle h;
    if (proc_start(&h, setup) != 0) {
        proc_result r;
        // A start failure gives exit_code -1 and the reason in err.
        r.err = std::string("cannot start ") + setup.argv[0] + ": " + strerror(errno);
        return r;
    }
    return proc_finish(&h, timeout_ms);
}

int count_of(const std::string& text, const std::string& needle)
{
    if (needle.empty()) return 0;
    int n = 0;
    // The search restarts one character after each match, so overlaps count: "aaa" holds "aa"
    // twice.
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) n++;
    return n;
}
