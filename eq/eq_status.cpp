// status.json writer. The app polls the file, so it is only ever replaced by
// a rename of a complete temporary file: a reader sees the old text or the
// new one, never a part.
#include "eq/eq_status.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

static constexpr int STATUS_BODY_BYTES = 512;
static constexpr int STATUS_TEXT_BYTES = 640;   // body + the "ts_ms" wrapper always fit
static constexpr int STATUS_TMP_BYTES = 512;
static constexpr int STATUS_PRESET_BYTES = 128; // escaped preset name with terminator
static constexpr size_t STATUS_ESCAPE_MAX = 6;  // longest escape, "\u001f"

// Control thread only: the body and time stamp of the last completed write.
static char last_payload[STATUS_BODY_BYTES];
static long long last_write_ms;

// Escapes `in` for a JSON string into out[STATUS_PRESET_BYTES]. The first
// byte is always taken; a further one only while a worst-case escape and the
// terminator still fit, so a long name is cut rather than overflowing.
static void escape_preset(const char* in, char* out)
{
    size_t n = 0;
    for (size_t i = 0; in[i] != '\0'; i++) {
        if (i > 0 && n + STATUS_ESCAPE_MAX + 1 >= STATUS_PRESET_BYTES) break;
        unsigned char b = static_cast<unsigned char>(in[i]);
        if (b == '\n') {
            out[n++] = '\\';
            out[n++] = 'n';
        } else if (b == '"' || b == '\\') {
            out[n++] = '\\';
            out[n++] = static_cast<char>(b);
        } else if (b < 0x20) {
            snprintf(out + n, STATUS_PRESET_BYTES - n, "\\u%04x", b);
            n += STATUS_ESCAPE_MAX;
        } else {
            out[n++] = static_cast<char>(b);
        }
    }
    out[n] = '\0';
}

void eq_write_status_at(long long now_ms, const char* path, int vol_index, const char* source,
                        const char* preset, int schema_ok, unsigned underruns, double lf_db,
                        double hf_db, double preamp_db)
{
    char preset_esc[STATUS_PRESET_BYTES];
    escape_preset(preset ? preset : "", preset_esc);

    char body[STATUS_BODY_BYTES];
    int body_len = snprintf(body, sizeof body,
                            "  \"volume_index\": %d,\n"
                            "  \"active_source\": \"%s\",\n"
                            "  \"loudness_lf_db\": %.2f,\n"
                            "  \"loudness_hf_db\": %.2f,\n"
                            "  \"preamp_db\": %.2f,\n"
                            "  \"applied_preset\": \"%s\",\n"
                            "  \"eq_schema_ok\": %s,\n"
                            "  \"underruns\": %u\n",
                            vol_index, source ? source : "none", lf_db, hf_db, preamp_db,
                            preset_esc, schema_ok ? "true" : "false", underruns);
    if (body_len < 1 || body_len > STATUS_BODY_BYTES - 1) return;
    if (strcmp(body, last_payload) == 0 && now_ms - last_write_ms < EQ_STATUS_REWRITE_MS) return;

    char text[STATUS_TEXT_BYTES];
    int text_len = snprintf(text, sizeof text, "{\n  \"ts_ms\": %lld,\n%s}\n", now_ms, body);
    if (text_len < 1) return;

    char tmp[STATUS_TMP_BYTES];
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    ssize_t written = write(fd, text, static_cast<size_t>(text_len));
    close(fd);
    if (written < text_len) {
        unlink(tmp);
        return;
    }
    // The umask may have narrowed the mode at creation; the app must be able
    // to read the file.
    chmod(tmp, 0644);
    rename(tmp, path);

    memcpy(last_payload, body, static_cast<size_t>(body_len) + 1);
    last_write_ms = now_ms;
}

void eq_write_status(const char* path, int vol_index, const char* source, const char* preset,
                     int schema_ok, unsigned underruns, double lf_db, double hf_db,
                     double preamp_db)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    long long now_ms = static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
    eq_write_status_at(now_ms, path, vol_index, source, preset, schema_ok, underruns, lf_db,
                       hf_db, preamp_db);
}

void eq_status_reset()
{
    last_payload[0] = '\0';
    last_write_ms = 0;
}
