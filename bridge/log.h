// The daemon's one logging function: one line on standard error per event.
#pragma once

// Formats one message and writes it to standard error with a single write,
// without allocating (a 1 KiB stack buffer; longer messages are cut). Safe on
// the audio thread, where it is used only for the primed and statistics lines.
void log_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
