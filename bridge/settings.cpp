/*
 * Holds the built-in values of every global an option sets, and turns the command line into
 * bridge_options and those globals. The required order is settings_defaults, then settings_parse;
 * settings_reset_getopt must come before any second parse. Numeric options get a lower bound, so a
 * value below it (or a word that atoi reads as 0) becomes the bound.
 */
#include "bridge/settings.h"

#include "bridge/log.h"
#include "bridge/paths.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#if defined(__BIONIC__)
#include <getopt.h>  // optreset
#endif

int g_poll_ms = 200;
// This initial path does not pass through the path root; settings_defaults rewrites it through
// path_root before parsing.
char g_eqjson_path[SETTINGS_PATH_BYTES] = "/data/data/ru.tonewharf.cabintone/files/eq.json";
char g_status_path[SETTINGS_PATH_BYTES] = "/data/data/ru.tonewharf.cabintone/files/status.json";
int g_out_period = 960;
int g_out_count = 8;
double g_asrc_kp = 2e-5;
double g_ratio_dev = 0.004999999999999893;
int g_call_period = 480;
int g_call_count = 2;
const char* g_volcmd = nullptr;
int g_call_target_ms = 0;

eq_runtime* g_eq = nullptr;

// Media, phone and nav gains start at unity until the control thread stores others.
std::atomic<float> g_gain[3] = {{1.0f}, {1.0f}, {1.0f}};
std::atomic<int> g_want_card{-1};
std::atomic<int> g_call_active{0};
std::atomic<int> g_vol_index{14};
std::atomic<int> g_pk_m{0}, g_pk_p{0}, g_pk_n{0};
std::atomic<unsigned> g_under_atomic{0};

volatile sig_atomic_t g_stop = 0;

// Every global that an option sets is written again here, so a second parse in a test starts from
// the same state as the first.
void settings_defaults(bridge_options* opt)
{
    opt->card = 0;
    opt->card_fixed = false;
    opt->dev = 0;
    opt->gain = 1.0;
    opt->Lch = 1;
    opt->Rch = 2;
    opt->phone_ch = 5;
    opt->nav_ch = -1;
    opt->target_ms = 80;
    g_poll_ms = 200;
    g_out_period = 960;
    g_out_count = 8;
    g_asrc_kp = 2e-5;
    g_ratio_dev = 0.004999999999999893;
    g_call_period = 480;
    g_call_count = 2;
    g_volcmd = nullptr;
    g_call_target_ms = 0;
    // The results are not checked: a root too long for SETTINGS_PATH_BYTES leaves a cut path in
    // the buffer.
    path_root(PATH_EQ_JSON, g_eqjson_path, sizeof g_eqjson_path);
    path_root(PATH_STATUS_JSON, g_status_path, sizeof g_status_path);
}

void settings_reset_getopt()
{
#ifdef __GLIBC__
    // glibc treats optind 0 as a request for full re-initialisation; the other libraries need
    // optind 1, and those listed also need optreset.
    optind = 0;  // glibc: full re-initialisation
#else
    optind = 1;
#if defined(__BIONIC__) || defined(__APPLE__) || defined(__FreeBSD__)
    optreset = 1;
#endif
#endif
}

static void usage(const char* prog)
{
    log_line("usage: %s [-C card][-D dev][-g gain][-l Lch][-r Rch][-P phone_ch][-n nav_ch]"
             "[-V volcmd][-p poll_ms][-b target_ms][-E eq_dir][-O period][-c count][-k kp_us]"
             "[-R dev_ppm][-B call_ms][-J call_period][-K call_count]\n",
             prog);
}

// Raises v to bound and leaves larger values alone: -p 5 gives 20, -p 300 gives 300.
static int at_least(int v, int bound) { return v <= bound ? bound : v; }

int settings_parse(int argc, char** argv, bridge_options* opt)
{
    // Parsing stops at the first word that is not an option, as POSIX getopt
    // does; glibc permutes unless the string starts with '+'.
#ifdef __GLIBC__
    char optstring[64] = "+";
    // The result is "+" followed by the 35-character option string, which fits in the 64-byte
    // buffer.
    strcat(optstring, SETTINGS_OPTSTRING);
#else
    const char* optstring = SETTINGS_OPTSTRING;
#endif
    const char* prog = argc > 0 && argv[0] ? argv[0] : "sonoduct";
    int c;
    while ((c = getopt(argc, argv, optstring)) != -1) {
        switch (c) {
        case 'C': opt->card = (unsigned)atoi(optarg); opt->card_fixed = true; break;
        case 'D': opt->dev = (unsigned)atoi(optarg); break;
        case 'g': opt->gain = atof(optarg); break;
        case 'l': opt->Lch = atoi(optarg); break;
        case 'r': opt->Rch = atoi(optarg); break;
        case 'P': opt->phone_ch = atoi(optarg); break;
        case 'n': opt->nav_ch = atoi(optarg); break;
        // Keeps a pointer into argv, whose strings stay valid for the whole process.
        case 'V': g_volcmd = optarg; break;
        case 'p': g_poll_ms = at_least(atoi(optarg), 20); break;
        case 'b': opt->target_ms = at_least(atoi(optarg), 20); break;
        case 'E':
            // The -E directory is used as given, without the path root; snprintf cuts the result
            // at SETTINGS_PATH_BYTES.
            snprintf(g_eqjson_path, sizeof g_eqjson_path, "%s/eq.json", optarg);
            snprintf(g_status_path, sizeof g_status_path, "%s/status.json", optarg);
            break;
        case 'O': g_out_period = at_least(atoi(optarg), 120); break;
        case 'c': g_out_count = at_least(atoi(optarg), 2); break;
        case 'k':
            // -k is given in millionths: -k 20 gives 2e-5. The floor is 1e-8.
            g_asrc_kp = atof(optarg) * 1e-6;
            if (g_asrc_kp < 1e-8) g_asrc_kp = 1e-8;
            break;
        case 'R':
            // -R is given in ppm: -R 5000 gives 0.005. The floor is 1e-5 (10 ppm).
            g_ratio_dev = atof(optarg) * 1e-6;
            if (g_ratio_dev < 1e-5) g_ratio_dev = 1e-5;
            break;
        case 'B': {
            int v = atoi(optarg);
            // Only 0 keeps call mode off; any other value, negative ones included, is raised to at
            // least 20 ms.
            g_call_target_ms = v == 0 ? 0 : at_least(v, 20);
            break;
        }
        case 'J': g_call_period = at_least(atoi(optarg), 120); break;
        case 'K': g_call_count = at_least(atoi(optarg), 2); break;
        case 'h': usage(prog); return 0;
        // getopt returns '?' both for an unknown option and for a missing argument, so both cases
        // end here with exit code 2.
        default: usage(prog); return 2;
        }
    }
    // Reached when getopt meets the end of the options; words after the first non-option are left
    // unread.
    return -1;
}
