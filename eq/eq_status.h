// The status file "status.json" for the companion app: written when its
// content changed or 10 s after the last write, replaced atomically through
// "<path>.tmp" and a rename. Every failure is silent. Control thread only
// (keeps two private values between calls; not reentrant).
#pragma once

constexpr int EQ_STATUS_REWRITE_MS = 10000;

// Writes the status with the wall clock as "ts_ms".
void eq_write_status(const char* path, int vol_index, const char* source, const char* preset,
                     int schema_ok, unsigned underruns, double lf_db, double hf_db,
                     double preamp_db);

// The same with the time stamp given (milliseconds since the epoch), for tests.
void eq_write_status_at(long long now_ms, const char* path, int vol_index, const char* source,
                        const char* preset, int schema_ok, unsigned underruns, double lf_db,
                        double hf_db, double preamp_db);

// Forgets the last write (tests).
void eq_status_reset();
