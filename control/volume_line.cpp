#include "control/control.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

// A gain token: 1 with *gain set, 0 when the gain stays as it is.
static int volume_gain_token(const char* tok, float* gain)
{
    if (strcmp(tok, "MUTED") == 0) {
        *gain = 0.0f;
        return 1;
    }
    if (strcmp(tok, "KEEP") == 0) return 0;
    char* end = nullptr;
    double x = strtod(tok, &end);
    if (end == tok || std::isnan(x)) return 0;
    // Hundredths of a dB: 10^(x/20/100). -inf gives 0; never above unity.
    float g = powf(10.0f, (float)x / 2000.0f);
    *gain = g > 1.0f ? 1.0f : g;
    return 1;
}

// The volume index token: 1 with *vol set when it has a digit and is 0..40.
static int volume_index_token(const char* tok, int* vol)
{
    char* end = nullptr;
    long v = strtol(tok, &end, 10);
    if (end == tok || v < 0 || v > CONTROL_VOLUME_INDEX_MAX) return 0;
    *vol = (int)v;
    return 1;
}

int control_volume_apply(const char* text, std::atomic<float>* gains, std::atomic<int>* vol_index)
{
    char line[CONTROL_VOLCMD_LINE_BYTES];
    size_t len = 0;
    while (len < sizeof line - 1 && text[len] && text[len] != '\n') {
        line[len] = text[len];
        len++;
    }
    line[len] = '\0';

    int stored = 0;
    int pos = 0;
    char* save = nullptr;
    for (char* tok = strtok_r(line, " \t\r\n", &save); tok && pos < 4;
         tok = strtok_r(nullptr, " \t\r\n", &save), pos++) {
        if (pos < 3) {
            float g;
            if (volume_gain_token(tok, &g)) {
                gains[pos].store(g);
                stored++;
            }
        } else {
            int v;
            if (volume_index_token(tok, &v)) {
                vol_index->store(v);
                stored++;
            }
        }
    }
    return stored;
}
