/*
 * Formats into a stack buffer and writes to standard error, retrying short and interrupted writes.
 */
#include "bridge/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <unistd.h>

void log_line(const char* fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    // n is the untruncated length, so n = 2000 sends only the 1023 stored bytes.
    size_t len = (size_t)n < sizeof buf ? (size_t)n : sizeof buf - 1;
    size_t off = 0;
    while (off < len) {
        ssize_t w = write(2, buf + off, len - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        off += (size_t)w;
    }
}
