/*
 * Turns the call status file and the phone peak into a held call flag, and counts the 20 ms pause
 * steps per cycle.
 */
#include "control/control.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

int control_call_read(const char* path, char* buf, int cap)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    // One byte stays free for the terminator, so a cap of 256 allows the full 255.
    int want = cap - 1 < CONTROL_CALL_READ_BYTES ? cap - 1 : CONTROL_CALL_READ_BYTES;
    ssize_t n = read(fd, buf, (size_t)want);
    close(fd);
    if (n < 0) n = 0;  // a failed read counts as no bytes: the phone peak decides
    buf[n] = '\0';
    return (int)n;
}

int control_call_detect(const char* status_text, int pk_p)
{
    if (!status_text) return pk_p > CONTROL_CALL_PEAK ? 1 : 0;
    return strstr(status_text, "RUNNING") ? 1 : 0;
}

int control_call_step(int* call_hold, int active)
{
    // After the last active step the flag drops only on the 100th idle step.
    if (active)
        *call_hold = CONTROL_CALL_HOLD_STEPS;
    else if (*call_hold > 0)
        (*call_hold)--;
    return *call_hold != 0 ? 1 : 0;
}

int control_pause_steps(int poll_ms)
{
    int n = poll_ms / CONTROL_STEP_MS;
    return n < 1 ? 1 : n;
}
