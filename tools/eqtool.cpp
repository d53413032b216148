// eqtool: for the people who write eq.json. Checks a document with the
// daemon's own reader, parser and filter design, prints what the daemon
// would make of it (or the exact recipe, for programs that compare), and
// plots the designed magnitude response as a plain SVG.
//
//   eqtool check FILE [--volume N] [--exact]
//   eqtool plot FILE [--volume N ...] -o OUT.svg
//
// Exit codes: 0 document accepted (and, for plot, the SVG written); 1 the
// document is rejected, the file cannot be read or the SVG cannot be
// written; 2 usage error.
#include "eq/eq_design.h"
#include "eq/eq_doc.h"
#include "eq/json.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Used when no --volume is given; check designs for this index and plot draws one curve at it.
constexpr int EQTOOL_DEFAULT_VOLUME = 14;  // the document's default loudness reference
constexpr int EQTOOL_MAX_VOLUME = 40;      // the system volume index runs 0..40
// Bounds the volumes array below, so it is also the most --volume options parse_args accepts for
// plot.
constexpr int EQTOOL_MAX_CURVES = 64;
constexpr int EXIT_ACCEPTED = 0;
constexpr int EXIT_REJECTED = 1;
constexpr int EXIT_USAGE = 2;

enum eqtool_cmd { CMD_CHECK, CMD_PLOT };

// Filled only by parse_args. It zeroes the struct first, so every field not set by an option is 0
// or null.
struct eqtool_args {
    int cmd;                          // eqtool_cmd
    const char* file;                 // the document
    const char* out;                  // plot: the SVG to write
    // Non-zero only for check, because parse_args refuses --exact after the plot command.
    int exact;                        // check: machine-readable recipe
    // Only the first volume_count entries are set. check keeps at most one and plot at most
    // EQTOOL_MAX_CURVES; parse_args adds the default when none is given.
    int volumes[EQTOOL_MAX_CURVES];   // volume indices, in the order given
    int volume_count;
};

static const char* const TYPE_NAMES[] = {
    "peaking", "lowshelf", "highshelf", "highpass", "lowpass", "notch", "bandpass", "allpass",
};

// Indexes TYPE_NAMES by the band's type value. A value outside the table prints as "allpass"
// rather than reading past the array.
static const char* type_name(int type)
{
    if (type >= 0 && type < static_cast<int>(sizeof TYPE_NAMES / sizeof TYPE_NAMES[0]))
        return TYPE_NAMES[type];
    return "allpass";
}

static void usage(FILE* f)
{
    fprintf(f,
            "usage: eqtool check FILE [--volume N] [--exact]\n"
            "       eqtool plot FILE [--volume N ...] -o OUT.svg\n"
            "  check   says whether the daemon accepts FILE, shows the document after\n"
            "          defaults and clamps and the filter designed for volume index N\n"
            "          (0 to %d, default %d); --exact prints the recipe in the exact\n"
            "          form described in docs/eqtool.md\n"
            "  plot    writes the magnitude response, overall gain included, one curve\n"
            "          per --volume (default %d), as an SVG file\n"
            "exit: 0 accepted, 1 rejected or unreadable, 2 usage error\n",
            EQTOOL_MAX_VOLUME, EQTOOL_DEFAULT_VOLUME, EQTOOL_DEFAULT_VOLUME);
}

// Always returns -1, so callers can return its result directly. main turns that into EXIT_USAGE.
static int usage_error(const char* what, const char* arg)
{
    if (arg)
        fprintf(stderr, "eqtool: %s: %s\n", what, arg);
    else
        fprintf(stderr, "eqtool: %s\n", what);
    usage(stderr);
    return -1;
}

// Accepts only a whole base-10 integer in 0..EQTOOL_MAX_VOLUME. Trailing characters, overflow
// (errno set by strtol) and out-of-range values all give -1, and *out is then left alone.
static int parse_volume(const char* s, int* out)
{
    if (!s || !*s) return -1;
    char* end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno != 0 || *end != '\0' || v < 0 || v > EQTOOL_MAX_VOLUME) return -1;
    *out = static_cast<int>(v);
    return 0;
}

// 0, or -1 after printing the reason and the usage.
static int parse_args(int argc, char** argv, eqtool_args* a)
{
    // Zeroing makes volume_count 0, exact 0 and file/out null. The checks after the loop rely on
    // these starting values.
    memset(a, 0, sizeof *a);
    if (argc < 2) return usage_error("no command given", nullptr);
    if (strcmp(argv[1], "check") == 0)
        a->cmd = CMD_CHECK;
    else if (strcmp(argv[1], "plot") == 0)
        a->cmd = CMD_PLOT;
    else
        return usage_error("unknown command", argv[1]);

    for (int i = 2; i < argc; i++) {
        const char* s = argv[i];
        // Each option is checked against the command already chosen by argv[1]. So "check FILE -o
        // x" fails with a usage error instead of ignoring -o.
        if (strcmp(s, "--volume") == 0) {
            if (i + 1 >= argc) return usage_error("--volume needs a value", nullptr);
            int v;
            // The pre-increment uses up the value, so the loop resumes after it. argv[i] in the
            // error message is then the bad value itself.
            if (parse_volume(argv[++i], &v) != 0)
                return usage_error("--volume takes an integer from 0 to 40", argv[i]);
            // check designs a single recipe, so a second --volume is an error here rather than
            // being silently dropped.
            if (a->cmd == CMD_CHECK && a->volume_count == 1)
                return usage_error("check takes one --volume", nullptr);
            if (a->volume_count == EQTOOL_MAX_CURVES)
                return usage_error("too many --volume options (at most 64)", nullptr);
            a->volumes[a->volume_count++] = v;
        } else if (strcmp(s, "--exact") == 0) {
            if (a->cmd != CMD_CHECK) return usage_error("--exact belongs to check", nullptr);
            a->exact = 1;
        } else if (strcmp(s, "-o") == 0) {
            if (a->cmd != CMD_PLOT) return usage_error("-o belongs to plot", nullptr);
            if (i + 1 >= argc) return usage_error("-o needs a file name", nullptr);
            a->out = argv[++i];
        } else if (s[0] == '-' && s[1] != '\0') {
            return usage_error("unknown option", s);
        } else if (a->file) {
            return usage_error("more than one file given", s);
        } else {
            a->file = s;
        }
    }
    if (!a->file) return usage_error("no file given", nullptr);
    if (a->cmd == CMD_PLOT && !a->out) return usage_error("plot needs -o OUT.svg", nullptr);
    // The default is added only after the loop, so an explicit --volume never sits next to the
    // default.
    if (a->volume_count == 0) a->volumes[a->volume_count++] = EQTOOL_DEFAULT_VOLUME;
    return 0;
}

// Reads the whole file and NUL-terminates it, as the daemon does. *len is
// the number of bytes in the file (a NUL inside ends the text early for the
// parser). 0, or -1 with errno.
static int read_whole(const char* path, char** text, size_t* len)
{
    FILE* f = fopen(path, "rb");
    if (!f) return -1;
    // Starts at 4096 bytes and doubles. The n + 1 >= cap test always keeps one spare byte for the
    // terminating NUL.
    size_t cap = 4096, n = 0;
    char* buf = static_cast<char*>(malloc(cap));
    // The loop is left without returning only when malloc or realloc fails, which ends in the
    // ENOMEM path below.
    while (buf) {
        if (n + 1 >= cap) {
            char* grown = static_cast<char*>(realloc(buf, cap * 2));
            if (!grown) break;
            buf = grown;
            cap *= 2;
        }
        // Reads at most cap - 1 - n bytes, so buf[n] stays writable for the NUL at end of file.
        size_t got = fread(buf + n, 1, cap - 1 - n, f);
        n += got;
        if (got == 0) {
            // A zero read means end of file or an error. The error code is taken before fclose can
            // change errno, and EIO stands in when ferror is set but errno is 0.
            int err = ferror(f) ? (errno ? errno : EIO) : 0;
            fclose(f);
            if (err) {
                free(buf);
                errno = err;
                return -1;
            }
            buf[n] = '\0';
            *text = buf;
            *len = n;
            return 0;
        }
    }
    free(buf);
    fclose(f);
    errno = ENOMEM;
    return -1;
}

// The default branch covers MJ_OBJECT and any other type value.
static const char* kind_name(int type)
{
    switch (type) {
    case MJ_NULL: return "null";
    case MJ_BOOL: return "a boolean";
    case MJ_NUMBER: return "a number";
    case MJ_STRING: return "a string";
    case MJ_ARRAY: return "an array";
    default: return "an object";
    }
}

// Why the parser rejected `text`, in words, into why[cap]. Follows the
// parser's own order of checks.
static void explain_rejection(const char* text, const eq_config* cfg, char* why, size_t cap)
{
    mj_node* root = nullptr;
    // Parses the text again with the reader's value parser. A null return means the text is not a
    // JSON value at all; otherwise end points just past the top-level value.
    const char* end = mj__val(text, &root);
    if (!end) {
        snprintf(why, cap, "not valid JSON for the daemon's reader");
        return;
    }
    const char* p = end;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') p++;
    if (*p != '\0') {
        snprintf(why, cap, "text after the top-level value, at byte %zu", static_cast<size_t>(p - text));
    } else if (root->type != MJ_OBJECT) {
        snprintf(why, cap, "the top level is not an object (it is %s)", kind_name(root->type));
    } else {
        const mj_node* s = mj_member(root, "schema");
        if (!s)
            snprintf(why, cap, "\"schema\" is missing");
        else if (s->type != MJ_NUMBER)
            snprintf(why, cap, "\"schema\" is not a number (it is %s)", kind_name(s->type));
        else if (std::isnan(s->number))
            snprintf(why, cap, "\"schema\" is not a number (it is NaN)");
        else if (s->number == cfg->schema)
            snprintf(why, cap, "\"schema\" is %d, not 1", cfg->schema);
        else
            snprintf(why, cap, "\"schema\" is %.17g, which truncates to %d, not 1", s->number,
                     cfg->schema);
    }
    mj_free(root);
}

// The preamp as the daemon reports it in status.json.
static double reported_preamp_db(float gain)
{
    // Any gain of 1e-9 or less, including 0 and negatives, is reported as -180 dB. A gain of 0.5,
    // for example, gives 20·log10(0.5) ≈ -6.02 dB.
    return gain > 1e-9f ? 20.0 * log10(static_cast<double>(gain)) : -180.0;
}

static void print_document(const eq_config* cfg)
{
    printf("document (after defaults and clamps)\n");
    printf("  schema %d, bypass %s, preset \"%s\"\n", cfg->schema, cfg->bypass ? "yes" : "no",
           cfg->preset_name);
    printf("  preamp %.2f dB\n", cfg->preamp_db);
    printf("  bands %d\n", cfg->band_count);
    for (int i = 0; i < cfg->band_count; i++) {
        const eq_band* b = &cfg->bands[i];
        printf("    %2d %-3s %-9s %8.2f Hz %+7.2f dB  Q %-7.4g slope %d\n", i,
               b->enabled ? "on" : "off", type_name(b->type), b->freq_hz, b->gain_db, b->q,
               b->slope_db_oct);
    }
    printf("  loudness %s, reference volume %d, strength %.2f\n",
           cfg->loudness_enabled ? "on" : "off", cfg->ref_volume_index, cfg->strength);
    printf("    bass up to %.2f dB at %.2f Hz, treble up to %.2f dB at %.2f Hz\n",
           cfg->max_lf_boost_db, cfg->lf_corner_hz, cfg->max_hf_boost_db, cfg->hf_corner_hz);
}

// Labels the recipe's sections with the band or loudness shelf that made
// them, by appending them once more the way the design does. label[i] is the
// band index, -1 for the bass shelf, -2 for the treble shelf. 0 when the
// labels account for every section of r.
static int label_sections(const eq_config* cfg, const eq_recipe* r, double lf, double hf,
                          int* label)
{
    // calloc leaves scratch->count at 0, so the first append's sections start at index 0.
    eq_recipe* scratch = static_cast<eq_recipe*>(calloc(1, sizeof(eq_recipe)));
    if (!scratch) return -1;
    // before marks where the last append's sections began. Every index from it up to the new count
    // gets the same label, because one band may add more than one section.
    int before = 0;
    for (int i = 0; i < cfg->band_count; i++) {
        const eq_band* b = &cfg->bands[i];
        if (!b->enabled) continue;
        recipe_append(scratch, b->type, b->slope_db_oct, b->freq_hz, b->gain_db, b->q);
        for (int k = before; k < scratch->count; k++) label[k] = i;
        before = scratch->count;
    }
    // These conditions, corners, slope 12 and Q 0.707 have to match the design's own loudness
    // shelves. Otherwise the count check below fails and the recipe prints without labels.
    if (cfg->loudness_enabled && lf > 0.01) {
        recipe_append(scratch, EQ_LOWSHELF, 12, cfg->lf_corner_hz, lf, 0.707);
        for (int k = before; k < scratch->count; k++) label[k] = -1;
        before = scratch->count;
    }
    if (cfg->loudness_enabled && hf > 0.01) {
        recipe_append(scratch, EQ_HIGHSHELF, 12, cfg->hf_corner_hz, hf, 0.707);
        for (int k = before; k < scratch->count; k++) label[k] = -2;
    }
    // Only the section counts are compared, not the coefficients. A mismatch just turns labelling
    // off.
    int rc = scratch->count == r->count ? 0 : -1;
    free(scratch);
    return rc;
}

static void print_recipe(const eq_config* cfg, const eq_recipe* r, int vol, double lf, double hf)
{
    printf("recipe at volume index %d\n", vol);
    printf("  gain %.9g (preamp_db %.2f as the daemon reports it)\n", static_cast<double>(r->gain),
           reported_preamp_db(r->gain));
    printf("  loudness boosts: bass %.2f dB, treble %.2f dB\n", lf, hf);
    printf("  sections %d of %d\n", r->count, EQ_MAX_SECTIONS);
    int label[EQ_MAX_SECTIONS];
    // The && short-circuits, so label_sections runs only for an accepted, non-bypassed document.
    // For a rejected or bypassed document every section's label column stays empty.
    int labelled = cfg->valid && !cfg->bypass && label_sections(cfg, r, lf, hf, label) == 0;
    for (int i = 0; i < r->count; i++) {
        char from[32] = "";
        if (labelled) {
            if (label[i] >= 0)
                snprintf(from, sizeof from, "band %d", label[i]);
            else
                snprintf(from, sizeof from, "%s shelf", label[i] == -1 ? "bass" : "treble");
        }
        printf("    %2d %-12s b0 %-15.9g b1 %-15.9g b2 %-15.9g a1 %-15.9g a2 %.9g\n", i, from,
               static_cast<double>(r->b0[i]), static_cast<double>(r->b1[i]),
               static_cast<double>(r->b2[i]), static_cast<double>(r->a1[i]),
               static_cast<double>(r->a2[i]));
    }
}

// Every stored float is widened to double and printed with %a, which is
// exact: strtod gives the double back and the conversion to float the
// stored value.
static void print_exact(const eq_recipe* r, double lf, double hf)
{
    // %a prints the value in hexadecimal floating-point notation. This loses nothing, so another
    // program can compare recipes bit for bit.
    printf("gain %a\n", static_cast<double>(r->gain));
    printf("count %d\n", r->count);
    for (int i = 0; i < r->count; i++)
        printf("s %d %a %a %a %a %a\n", i, static_cast<double>(r->b0[i]),
               static_cast<double>(r->b1[i]), static_cast<double>(r->b2[i]),
               static_cast<double>(r->a1[i]), static_cast<double>(r->a2[i]));
    printf("lf_db %a\n", lf);
    printf("hf_db %a\n", hf);
    printf("preamp_db %a\n", reported_preamp_db(r->gain));
}

// Parses the file into cfg. Returns 0 accepted, 1 rejected (why filled),
// -1 unreadable (message printed).
static int load_document(const char* path, eq_config* cfg, char* why, size_t why_cap)
{
    char* text = nullptr;
    size_t len = 0;
    if (read_whole(path, &text, &len) != 0) {
        fprintf(stderr, "eqtool: cannot read %s: %s\n", path, strerror(errno));
        return -1;
    }
    // strlen stops at the first NUL. A length below the byte count means the parser will see only
    // the text before that byte.
    if (strlen(text) < len)
        fprintf(stderr,
                "eqtool: %s holds a NUL byte at offset %zu; the daemon reads only the text "
                "before it\n",
                path, strlen(text));
    // Any non-zero result from eq_parse counts as rejection. cfg is still read afterwards, both by
    // explain_rejection and by the callers.
    int rc = eq_parse(text, cfg) == 0 ? 0 : 1;
    if (rc) explain_rejection(text, cfg, why, why_cap);
    free(text);
    return rc;
}

static int cmd_check(const eqtool_args* a)
{
    eq_config cfg;
    char why[160] = "";
    int rc = load_document(a->file, &cfg, why, sizeof why);
    // Only an unreadable file stops here. A rejected document goes on to eq_build, so check prints
    // a recipe in both cases.
    if (rc < 0) return EXIT_REJECTED;

    int vol = a->volumes[0];
    double lf = 0.0, hf = 0.0;
    eq_recipe* r = eq_build(&cfg, vol, &lf, &hf);
    if (!r) {
        fprintf(stderr, "eqtool: out of memory\n");
        return EXIT_REJECTED;
    }
    if (a->exact) {
        // With --exact, the rejection goes to stderr so stdout holds nothing but the recipe lines.
        if (rc) fprintf(stderr, "eqtool: %s: rejected: %s\n", a->file, why);
        print_exact(r, lf, hf);
    } else {
        if (rc) {
            printf("%s: rejected: %s\n", a->file, why);
            printf("the daemon plays it flat and reports \"eq_schema_ok\": false\n");
        } else {
            printf("%s: valid JSON, schema accepted\n", a->file);
            print_document(&cfg);
            if (cfg.bypass) printf("bypass is on: the daemon plays it flat\n");
        }
        print_recipe(&cfg, r, vol, lf, hf);
    }
    free(r);
    // The exit status depends only on acceptance, even though the recipe was printed for a
    // rejected document.
    return rc ? EXIT_REJECTED : EXIT_ACCEPTED;
}

// |gain × cascade| in dB at f Hz, from the stored coefficients.
static double response_db(const eq_recipe* r, double f)
{
    // Converts f to an angle in radians per sample at the design rate, then evaluates each section
    // at z = e^{jw}. Squaring the magnitude discards the sign of the imaginary parts.
    double w = f * 6.283185307179586 / EQ_DESIGN_RATE;
    double cw = cos(w), sw = sin(w), c2w = cos(2.0 * w), s2w = sin(2.0 * w);
    // The starting power is the overall gain squared, so the curve includes the preamp. Each
    // section multiplies in |numerator|² / |denominator|².
    double power = static_cast<double>(r->gain) * static_cast<double>(r->gain);
    for (int i = 0; i < r->count; i++) {
        double nre = r->b0[i] + r->b1[i] * cw + r->b2[i] * c2w;
        double nim = r->b1[i] * sw + r->b2[i] * s2w;
        double dre = 1.0 + r->a1[i] * cw + r->a2[i] * c2w;
        double dim = r->a1[i] * sw + r->a2[i] * s2w;
        double den = dre * dre + dim * dim;
        // A denominator at or below 1e-300 is raised to that floor, so a pole exactly on the unit
        // circle does not divide by zero.
        power *= (nre * nre + nim * nim) / (den > 1e-300 ? den : 1e-300);
    }
    return 10.0 * log10(power > 1e-30 ? power : 1e-30);  // floor at -300 dB
}

// Writes `s` as XML character data: markup characters escaped, bytes that
// XML 1.0 or UTF-8 do not allow replaced by '?'.
static void svg_text(FILE* f, const char* s)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    while (*p) {
        unsigned char c = *p;
        // Only the lead byte and the continuation bytes are checked. The inner loop also stops at
        // a NUL, because a NUL is never a continuation byte, so a truncated sequence never reads
        // past the string's end.
        int len = 0;  // length of the UTF-8 sequence that c begins; 0 when c cannot begin one
        if (c < 0x80)
            len = 1;
        else if ((c & 0xE0) == 0xC0)
            len = 2;
        else if ((c & 0xF0) == 0xE0)
            len = 3;
        else if ((c & 0xF8) == 0xF0)
            len = 4;
        int ok = len > 0;
        for (int k = 1; ok && k < len; k++) ok = (p[k] & 0xC0) == 0x80;
        // A failing byte is replaced by a single '?' and scanning resumes at the very next byte.
        // An invalid sequence of three bytes can therefore produce up to three '?' characters.
        if (!ok || (c < 0x20 && c != '\t' && c != '\n' && c != '\r')) {
            fputc('?', f);
            p++;
            continue;
        }
        if (c == '<') fputs("&lt;", f);
        else if (c == '>') fputs("&gt;", f);
        else if (c == '&') fputs("&amp;", f);
        else if (c == '"') fputs("&quot;", f);
        else fwrite(p, 1, static_cast<size_t>(len), f);
        p += len;
    }
}

// Plot geometry, in SVG user units.
constexpr double SVG_W = 1000.0, SVG_H = 560.0;
// The plot box fills the left part of the canvas; the legend is drawn to the right of PLOT_X1.
constexpr double PLOT_X0 = 70.0, PLOT_X1 = 730.0, PLOT_Y0 = 60.0, PLOT_Y1 = 490.0;
constexpr double F_LO = 20.0, F_HI = 24000.0;
constexpr int CURVE_POINTS = 480;
static const char* const CURVE_COLOURS[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd",
                                            "#ff7f0e", "#17becf", "#8c564b", "#e377c2"};

// Log-frequency axis: 20 Hz maps to 70 and 24000 Hz to 730. 1000 Hz lands near 434, since (3 -
// 1.301) / 3.079 × 660 ≈ 364.
static double plot_x(double f)
{
    return PLOT_X0 + (log10(f) - log10(F_LO)) / (log10(F_HI) - log10(F_LO)) * (PLOT_X1 - PLOT_X0);
}

// Values are clamped into [bottom, top] first, so deep cuts draw along the bottom edge. top maps
// to y 60 and bottom to y 490.
static double plot_y(double db, double top, double bottom)
{
    if (db > top) db = top;
    if (db < bottom) db = bottom;
    return PLOT_Y0 + (top - db) / (top - bottom) * (PLOT_Y1 - PLOT_Y0);
}

// Spaces the points geometrically: k = 0 gives 20 Hz and k = CURVE_POINTS - 1 gives 24000 Hz. Each
// step multiplies the frequency by the same factor.
static double curve_freq(int k)
{
    return F_LO * pow(F_HI / F_LO, static_cast<double>(k) / (CURVE_POINTS - 1));
}

static void svg_grid(FILE* f, double top, double bottom, double step)
{
    static const double freqs[] = {20, 30, 40, 50, 60, 70, 80, 90, 100, 200, 300, 400, 500, 600,
                                   700, 800, 900, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000,
                                   9000, 10000, 20000};
    static const double labelled[] = {20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000};
    fprintf(f, "<g stroke=\"#dddddd\" stroke-width=\"1\">\n");
    for (double fr : freqs)
        fprintf(f, "<line x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\"/>\n", plot_x(fr), PLOT_Y0,
                plot_x(fr), PLOT_Y1);
    // The 1e-9 margin stops rounding in the repeated additions of step from dropping the top line.
    // The 0 dB line is drawn darker.
    for (double d = bottom; d <= top + 1e-9; d += step)
        fprintf(f, "<line x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\"%s/>\n", PLOT_X0,
                plot_y(d, top, bottom), PLOT_X1, plot_y(d, top, bottom),
                fabs(d) < 1e-9 ? " stroke=\"#888888\"" : "");
    fprintf(f, "</g>\n");
    fprintf(f, "<rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"none\" "
               "stroke=\"#000000\"/>\n",
            PLOT_X0, PLOT_Y0, PLOT_X1 - PLOT_X0, PLOT_Y1 - PLOT_Y0);
    fprintf(f, "<g font-family=\"sans-serif\" font-size=\"12\" fill=\"#000000\">\n");
    for (double fr : labelled) {
        char text[16];
        // Values of 1000 and above are printed in thousands with a k, so 20000 becomes "20k".
        if (fr >= 1000)
            snprintf(text, sizeof text, "%gk", fr / 1000);
        else
            snprintf(text, sizeof text, "%g", fr);
        fprintf(f, "<text x=\"%.2f\" y=\"%.2f\" text-anchor=\"middle\">%s</text>\n", plot_x(fr),
                PLOT_Y1 + 18, text);
    }
    for (double d = bottom; d <= top + 1e-9; d += step) {
        char text[16];
        if (fabs(d) < 1e-9)
            snprintf(text, sizeof text, "0");
        else
            snprintf(text, sizeof text, "%+g", d);
        fprintf(f, "<text x=\"%.2f\" y=\"%.2f\" text-anchor=\"end\">%s</text>\n", PLOT_X0 - 6,
                plot_y(d, top, bottom) + 4, text);
    }
    fprintf(f, "<text x=\"%.2f\" y=\"%.2f\" text-anchor=\"middle\">Frequency (Hz)</text>\n",
            (PLOT_X0 + PLOT_X1) / 2, PLOT_Y1 + 40);
    fprintf(f, "<text x=\"18\" y=\"%.2f\" text-anchor=\"middle\" transform=\"rotate(-90 18 %.2f)\">"
               "Magnitude (dB)</text>\n",
            (PLOT_Y0 + PLOT_Y1) / 2, (PLOT_Y0 + PLOT_Y1) / 2);
    fprintf(f, "</g>\n");
}

// Every curve is computed before anything is drawn, so write_svg can fit one dB range to all of
// them.
struct plot_curve {
    int volume;
    double lf_db, hf_db;
    double preamp_db;
    double db[CURVE_POINTS];
};

static int write_svg(const char* out, const char* file, const eq_config* cfg,
                     const plot_curve* curves, int n)
{
    // n is at least 1, because parse_args always leaves one volume. hi and lo therefore always
    // take real values.
    double hi = -1e300, lo = 1e300;
    for (int c = 0; c < n; c++)
        for (int k = 0; k < CURVE_POINTS; k++) {
            if (curves[c].db[k] > hi) hi = curves[c].db[k];
            if (curves[c].db[k] < lo) lo = curves[c].db[k];
        }
    // Whole 6 dB steps with a little room above the highest point; deep
    // cuts (a highpass far below its corner) are cut off 60 dB down.
    double top = 6.0 * ceil((hi + 1.0) / 6.0);
    if (top < 6.0) top = 6.0;
    double bottom = 6.0 * floor((lo - 1.0) / 6.0);
    if (bottom > -12.0) bottom = -12.0;
    if (bottom < top - 60.0) bottom = top - 60.0;
    double step = top - bottom > 36.0 ? 6.0 : 3.0;

    FILE* f = fopen(out, "w");
    if (!f) return -1;
    fprintf(f, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    fprintf(f, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%g\" height=\"%g\" "
               "viewBox=\"0 0 %g %g\">\n",
            SVG_W, SVG_H, SVG_W, SVG_H);
    fprintf(f, "<rect x=\"0\" y=\"0\" width=\"%g\" height=\"%g\" fill=\"#ffffff\"/>\n", SVG_W, SVG_H);
    fprintf(f, "<text x=\"%.2f\" y=\"24\" font-family=\"sans-serif\" font-size=\"16\">", PLOT_X0);
    // Only the file name and the preset name go through svg_text. The fixed bytes written between
    // them are sent as they are.
    svg_text(f, file);
    if (cfg->preset_name[0]) {
        fputs(" \xe2\x80\x94 preset \xe2\x80\x9c", f);
        svg_text(f, cfg->preset_name);
        fputs("\xe2\x80\x9d", f);
    }
    fprintf(f, "</text>\n");
    fprintf(f, "<text x=\"%.2f\" y=\"44\" font-family=\"sans-serif\" font-size=\"12\" "
               "fill=\"#555555\">designed response, overall gain included; preamp %.2f dB%s"
               "</text>\n",
            PLOT_X0, cfg->preamp_db, cfg->bypass ? "; bypass on, played flat" : "");
    svg_grid(f, top, bottom, step);

    for (int c = 0; c < n; c++) {
        // Colours repeat every eight curves. Legend entries stack 36 units apart below the top of
        // the plot.
        const char* colour = CURVE_COLOURS[c % (sizeof CURVE_COLOURS / sizeof CURVE_COLOURS[0])];
        fprintf(f, "<path fill=\"none\" stroke=\"%s\" stroke-width=\"2\" d=\"", colour);
        for (int k = 0; k < CURVE_POINTS; k++)
            fprintf(f, "%s%.2f,%.2f", k == 0 ? "M" : " L", plot_x(curve_freq(k)),
                    plot_y(curves[c].db[k], top, bottom));
        fprintf(f, "\"/>\n");
        double ly = PLOT_Y0 + 10 + 36.0 * c;
        fprintf(f, "<line x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\" stroke=\"%s\" "
                   "stroke-width=\"2\"/>\n",
                PLOT_X1 + 16, ly, PLOT_X1 + 40, ly, colour);
        fprintf(f, "<text x=\"%.2f\" y=\"%.2f\" font-family=\"sans-serif\" font-size=\"12\">"
                   "volume %d</text>\n",
                PLOT_X1 + 46, ly + 4, curves[c].volume);
        fprintf(f, "<text x=\"%.2f\" y=\"%.2f\" font-family=\"sans-serif\" font-size=\"10\" "
                   "fill=\"#555555\">gain %+.2f, bass %+.2f, treble %+.2f dB</text>\n",
                PLOT_X1 + 46, ly + 18, curves[c].preamp_db, curves[c].lf_db, curves[c].hf_db);
    }
    fprintf(f, "</svg>\n");
    // The stream error flag is checked as well as fclose's result, so failures in earlier buffered
    // writes are caught, not only those at close.
    int bad = ferror(f);
    if (fclose(f) != 0 || bad) return -1;
    return 0;
}

static int cmd_plot(const eqtool_args* a)
{
    eq_config cfg;
    char why[160] = "";
    int rc = load_document(a->file, &cfg, why, sizeof why);
    if (rc < 0) return EXIT_REJECTED;
    // A rejected document is not plotted at all. This differs from check, which still prints its
    // recipe.
    if (rc > 0) {
        fprintf(stderr, "eqtool: %s: rejected: %s; the daemon plays it flat\n", a->file, why);
        return EXIT_REJECTED;
    }
    // calloc zeroes every curve, so fields not yet set stay 0 if the loop stops early.
    plot_curve* curves = static_cast<plot_curve*>(calloc(a->volume_count, sizeof(plot_curve)));
    if (!curves) {
        fprintf(stderr, "eqtool: out of memory\n");
        return EXIT_REJECTED;
    }
    int status = EXIT_ACCEPTED;
    for (int c = 0; c < a->volume_count && status == EXIT_ACCEPTED; c++) {
        plot_curve* pc = &curves[c];
        pc->volume = a->volumes[c];
        // eq_build writes the loudness boosts for this volume straight into the curve. They appear
        // in the legend beside the reported gain.
        eq_recipe* r = eq_build(&cfg, pc->volume, &pc->lf_db, &pc->hf_db);
        if (!r) {
            fprintf(stderr, "eqtool: out of memory\n");
            status = EXIT_REJECTED;
            break;
        }
        pc->preamp_db = reported_preamp_db(r->gain);
        for (int k = 0; k < CURVE_POINTS; k++) pc->db[k] = response_db(r, curve_freq(k));
        free(r);
    }
    if (status == EXIT_ACCEPTED && write_svg(a->out, a->file, &cfg, curves, a->volume_count) != 0) {
        // errno here is whatever the failed fopen, write or fclose left behind.
        fprintf(stderr, "eqtool: cannot write %s: %s\n", a->out, strerror(errno));
        status = EXIT_REJECTED;
    }
    free(curves);
    return status;
}

int main(int argc, char** argv)
{
    // Help is recognised only as the sole argument. Anywhere else, -h reaches parse_args and is
    // rejected as an unknown option.
    if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
        usage(stdout);
        return EXIT_ACCEPTED;
    }
    eqtool_args a;
    if (parse_args(argc, argv, &a) != 0) return EXIT_USAGE;
    return a.cmd == CMD_CHECK ? cmd_check(&a) : cmd_plot(&a);
}
