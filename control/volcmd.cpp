// The volume command: popen/fgets/pclose with a deadline. The command still
// runs through the system shell (that is the feature); it gets a process
// group of its own so that a hanging command is killed together with
// whatever it started.
#include "control/control.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

// Interval between checks whether the shell has ended, µs.
constexpr useconds_t VOLCMD_REAP_POLL_US = 2000;

static long long volcmd_now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int control_volcmd_open(control_volcmd* p, const char* cmd, int timeout_ms)
{
    p->pid = -1;
    p->fd = -1;
    p->deadline_ms = volcmd_now_ms() + timeout_ms;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        // Child of a threaded process: async-signal-safe calls only.
        setpgid(0, 0);
        if (fds[1] == STDOUT_FILENO)
            fcntl(STDOUT_FILENO, F_SETFD, 0);
        else
            dup2(fds[1], STDOUT_FILENO);
        execl(CONTROL_SHELL, "sh", "-c", cmd, (char*)nullptr);
        _exit(127);
    }
    // Both sides set the group, so it exists whichever runs first.
    setpgid(pid, pid);
    close(fds[1]);
    p->pid = pid;
    p->fd = fds[0];
    return 0;
}

int control_volcmd_gets(control_volcmd* p, char* line, int cap)
{
    int len = 0;
    line[0] = '\0';
    if (p->fd < 0 || cap < 2) return -1;
    for (;;) {
        long long left = p->deadline_ms - volcmd_now_ms();
        if (left <= 0) return -1;
        struct pollfd pfd = {p->fd, POLLIN, 0};
        int r = poll(&pfd, 1, (int)left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        ssize_t n = read(p->fd, line + len, (size_t)(cap - 1 - len));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
            line[0] = '\0';
            return -1;
        }
        if (n == 0) {
            line[len] = '\0';
            return len > 0 ? 1 : 0;
        }
        // Whatever came after the line feed in this chunk is dropped.
        char* nl = (char*)memchr(line + len, '\n', (size_t)n);
        if (nl) {
            len = (int)(nl - line) + 1;
            line[len] = '\0';
            return 1;
        }
        len += (int)n;
        if (len == cap - 1) {
            line[len] = '\0';
            return 1;
        }
    }
}

int control_volcmd_close(control_volcmd* p)
{
    if (p->fd >= 0) close(p->fd);
    p->fd = -1;
    if (p->pid <= 0) return -1;
    int status;
    for (;;) {
        pid_t r = waitpid(p->pid, &status, WNOHANG);
        if (r == p->pid) {
            p->pid = -1;
            return 0;
        }
        if (r < 0 && errno != EINTR) {
            p->pid = -1;
            return -1;
        }
        if (volcmd_now_ms() >= p->deadline_ms) break;
        usleep(VOLCMD_REAP_POLL_US);
    }
    // The group goes first so that nothing the shell started lives on; the
    // shell itself is killed directly too, in case it never got its group.
    kill(-p->pid, SIGKILL);
    kill(p->pid, SIGKILL);
    while (waitpid(p->pid, &status, 0) < 0 && errno == EINTR) {
    }
    p->pid = -1;
    return -1;
}

int control_volume_run(const char* cmd, int timeout_ms, std::atomic<float>* gains,
                       std::atomic<int>* vol_index)
{
    control_volcmd p;
    if (control_volcmd_open(&p, cmd, timeout_ms) != 0) return -1;
    char line[CONTROL_VOLCMD_LINE_BYTES];
    int got = control_volcmd_gets(&p, line, (int)sizeof line);
    // Applied before the wait for the command's end, as soon as it is read.
    if (got == 1) control_volume_apply(line, gains, vol_index);
    int ended = control_volcmd_close(&p);
    return (got < 0 || ended < 0) ? -1 : 0;
}
