// bridge_poll: one cycle per poll period. The thread keeps the default
// scheduling policy and is never joined; it ends with the process or when it
// sees g_stop (at its start, before every 20 ms step and after every cycle).
#include "control/control.h"

#include "bridge/paths.h"
#include "bridge/settings.h"
#include "bridge/usb_card.h"
#include "eq/eq_status.h"

#include <sys/stat.h>
#include <unistd.h>

void* bridge_poll(void* arg)
{
    (void)arg;
    if (g_stop) return nullptr;

    control_card_watch card;
    control_card_init(&card);
    control_eq_watch doc;
    control_eq_init(&doc);
    int call_hold = 0;  // hang-over in 20 ms steps; carries over between cycles
    char call_path[512];
    path_root(PATH_CALL_STATUS, call_path, sizeof call_path);

    for (;;) {
        int c = best_usb_card();
        if (control_card_step(&card, c)) g_want_card.store(c);

        if (g_volcmd) control_volume_run(g_volcmd, CONTROL_VOLCMD_TIMEOUT_MS, g_gain, &g_vol_index);

        struct stat st;
        int stat_ok = stat(g_eqjson_path, &st) == 0;
        int v = g_vol_index.load();
        control_eq_step(&doc, g_eq, g_eqjson_path, stat_ok, stat_ok ? (long long)st.st_mtime : 0, v,
                        control_read_file);

        const char* source = control_active_source(g_pk_m.load(), g_pk_p.load(), g_pk_n.load());
        eq_write_status(g_status_path, v, source, doc.doc_loaded ? doc.cfg.preset_name : "",
                        doc.doc_loaded ? doc.cfg.valid : 0, g_under_atomic.load(), doc.status_lf_db,
                        doc.status_hf_db, doc.status_preamp_db);

        int steps = control_pause_steps(g_poll_ms);
        for (int i = 0; i < steps; i++) {
            if (g_stop) return nullptr;
            if (g_call_target_ms > 0) {
                char text[CONTROL_CALL_READ_BYTES + 1];
                int n = control_call_read(call_path, text, (int)sizeof text);
                int active = control_call_detect(n > 0 ? text : nullptr, g_pk_p.load());
                g_call_active.store(control_call_step(&call_hold, active));
            }
            usleep(CONTROL_STEP_MS * 1000);
        }
        if (g_stop) return nullptr;
    }
}
