#include "bridge/usb_card.h"

#include "bridge/log.h"
#include "bridge/paths.h"
#include "dac/dac.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <unistd.h>

constexpr int USB_CARD_MAX_PCM = 8;       // playback devices 0..7 are looked for
constexpr unsigned USB_CARD_LINE_BYTES = 256; // longer lines of the cards file arrive in pieces

// Case-insensitive substring test (ASCII), for "hub" and the control names.
static bool usb_has_nocase(const char* text, const char* word)
{
    size_t n = strlen(word);
    for (; *text; text++) {
        size_t i = 0;
        while (i < n && text[i] &&
               tolower((unsigned char)text[i]) == tolower((unsigned char)word[i]))
            i++;
        if (i == n) return true;
    }
    return n == 0;
}

static bool usb_has_playback(unsigned card)
{
    // The path root may make the path longer than the fixed one, hence PATH_MAX.
    char path[PATH_MAX];
    for (int d = 0; d < USB_CARD_MAX_PCM; d++) {
        if (path_rootf(path, sizeof path, PATH_PCM_DIR_FMT, card, d) != 0) continue;
        if (access(path, F_OK) == 0) return true;
    }
    return false;
}

int best_usb_card()
{
    char path[PATH_MAX];
    if (path_root(PATH_CARDS, path, sizeof path) != 0) return -1;
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    char line[USB_CARD_LINE_BYTES];
    if (!fgets(line, sizeof line, f)) {
        fclose(f);
        return -1;
    }
    int plain = -1;  // last qualifying card whose line does not mention a hub
    int hub = -1;    // last qualifying card whose line does
    do {
        unsigned n;
        if (sscanf(line, " %u [", &n) != 1) continue;
        if (!strstr(line, "USB")) continue;
        if (!usb_has_playback(n)) continue;
        if (usb_has_nocase(line, "hub")) {
            hub = (int)n;
        } else {
            plain = (int)n;
        }
    } while (fgets(line, sizeof line, f));
    fclose(f);
    return plain != -1 ? plain : hub;
}

enum mixer_action {
    MIXER_LEAVE = 0,
    MIXER_MAX,     // integer volume: every value to 100 %
    MIXER_UNMUTE,  // switch: every value to 1
};

// The first matching rule decides; output controls only, never capture.
static mixer_action mixer_decide(const char* name, int type)
{
    if (!name) return MIXER_LEAVE;
    if (usb_has_nocase(name, "Capture") || usb_has_nocase(name, "Mic")) return MIXER_LEAVE;
    if (usb_has_nocase(name, "Channel Map")) return MIXER_LEAVE;
    if (!usb_has_nocase(name, "Playback") && !usb_has_nocase(name, "Speaker") &&
        !usb_has_nocase(name, "PCM") && !usb_has_nocase(name, "Master") &&
        !usb_has_nocase(name, "Headphone"))
        return MIXER_LEAVE;
    if (type == DAC_CTL_TYPE_INT) return usb_has_nocase(name, "Volume") ? MIXER_MAX : MIXER_LEAVE;
    if (type == DAC_CTL_TYPE_BOOL) return MIXER_UNMUTE;
    return MIXER_LEAVE;
}

void mixer_prepare(unsigned card)
{
    dac_mixer* m = dac_mixer_open(card);
    if (!m) {
        log_line("mixer: card%u — no mixer (ok for some DACs)\n", card);
        return;
    }
    unsigned n = dac_mixer_get_num_ctls(m);
    log_line("mixer: card%u has %u control(s):\n", card, n);
    for (unsigned i = 0; i < n; i++) {
        dac_mixer_ctl* ctl = dac_mixer_get_ctl(m, i);
        if (!ctl) continue;
        const char* name = dac_mixer_ctl_get_name(ctl);
        int type = dac_mixer_ctl_get_type(ctl);
        unsigned nv = dac_mixer_ctl_get_num_values(ctl);
        int v0 = -1;
        if ((type == DAC_CTL_TYPE_BOOL || type == DAC_CTL_TYPE_INT) && nv >= 1)
            v0 = dac_mixer_ctl_get_value(ctl, 0);
        mixer_action action = mixer_decide(name, type);
        const char* suffix = "";
        if (action == MIXER_MAX) {
            for (unsigned k = 0; k < nv; k++) dac_mixer_ctl_set_percent(ctl, k, 100);
            suffix = " -> max";
        } else if (action == MIXER_UNMUTE) {
            for (unsigned k = 0; k < nv; k++) dac_mixer_ctl_set_value(ctl, k, 1);
            suffix = " -> unmute";
        }
        log_line("  [%u] t=%d nv=%u v0=%d \"%s\"%s\n", i, type, nv, v0, name ? name : "?", suffix);
    }
    dac_mixer_close(m);
}
