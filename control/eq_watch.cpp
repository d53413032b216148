#include "control/control.h"

#include "eq/eq_design.h"
#include "eq/eq_runtime.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

char* control_read_file(const char* path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    size_t cap = CONTROL_READ_FIRST_BYTES;
    size_t held = 0;
    char* buf = (char*)malloc(cap);
    if (!buf) {
        close(fd);
        return nullptr;
    }
    for (;;) {
        if (held + 1 >= cap) {
            char* bigger = (char*)realloc(buf, cap * 2);
            if (!bigger) {
                free(buf);
                close(fd);
                return nullptr;
            }
            buf = bigger;
            cap *= 2;
        }
        // One byte stays free for the terminator.
        ssize_t n = read(fd, buf + held, cap - held - 1);
        if (n == 0) break;
        if (n < 0) {
            free(buf);
            close(fd);
            return nullptr;
        }
        held += (size_t)n;
    }
    close(fd);
    buf[held] = '\0';
    return buf;
}

void control_eq_init(control_eq_watch* w)
{
    memset(w, 0, sizeof *w);
    w->last_vol_index = -1;
}

// Publishes the unity recipe and clears the reported dB values. -1 when it
// could not be allocated (nothing changed then).
static int eq_watch_unity(control_eq_watch* w, eq_runtime* rt)
{
    eq_recipe* r = eq_build_bypass();
    if (!r) return -1;
    w->status_lf_db = 0.0;
    w->status_hf_db = 0.0;
    w->status_preamp_db = 0.0;
    eq_publish(rt, r);
    return 1;
}

int control_eq_step(control_eq_watch* w, eq_runtime* rt, const char* path, int stat_ok,
                    long long mtime_s, int v, control_read_fn reader)
{
    if (!stat_ok) {
        // The unity recipe goes out once, on the edge into "no file". When it
        // cannot be allocated the state stays, so the edge comes again.
        int res = 0;
        if (w->doc_loaded || w->last_mtime != 0) {
            res = eq_watch_unity(w, rt);
            if (res < 0) return -1;
        }
        w->doc_loaded = 0;
        w->last_mtime = 0;
        return res;
    }

    int parsed = 0;
    if (mtime_s != w->last_mtime) {
        // Changed either way: a time that moves backwards is a new file too.
        char* text = reader(path);
        if (!text) {
            // Unreadable until the time changes again; unity once per change.
            int res = eq_watch_unity(w, rt);
            if (res < 0) return -1;
            w->doc_loaded = 0;
            w->last_mtime = mtime_s;
            return res;
        }
        eq_parse(text, &w->cfg);  // an invalid document still counts as loaded
        free(text);
        w->doc_loaded = 1;
        parsed = 1;
    }

    int res = 0;
    if (w->doc_loaded && (parsed || v != w->last_vol_index)) {
        double lf = 0.0, hf = 0.0;
        eq_recipe* r = eq_build(&w->cfg, v, &lf, &hf);
        // No memory: last_mtime and last_vol_index stay, so the next cycle
        // reads or builds again.
        if (!r) return -1;
        w->status_lf_db = lf;
        w->status_hf_db = hf;
        float g = r->gain;
        w->status_preamp_db = g > 1e-9f ? 20.0 * log10((double)g) : -180.0;
        eq_publish(rt, r);
        w->last_vol_index = v;
        res = 1;
    }
    w->last_mtime = mtime_s;
    return res;
}
