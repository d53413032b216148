// eqtool, run as a program: exit codes, the reasons it gives for a rejected
// document, the exact recipe against the design run in this process, and
// the SVG plot.
#include "eq/eq_design.h"
#include "eq/eq_doc.h"
#include "tests/support/proc.h"
#include "tests/support/root.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Each test gets a fresh directory from root_make, removed again in TearDown, and runs the eqtool
// binary as a child process through run, checking its exit code and both captured streams.
class Eqtool : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = root_make("eqtool");
        // Every path the tests build starts with dir, so a failed root_make stops the test here
        // rather than letting files land under a bare "/" prefix.
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { root_remove(dir); }

    // A failed write is only a nonfatal expectation, so the caller still gets the path and the
    // test goes on; callers in loops reuse one name for each row.
    std::string doc(const std::string& name, const std::string& text)
    {
        std::string p = dir + "/" + name;
        EXPECT_TRUE(write_file(p, text));
        return p;
    }

    // argv is the eqtool binary followed by args in the given order; the result carries the exit
    // code and the captured standard output and error.
    proc_result run(std::vector<std::string> args)
    {
        proc_spec setup;
        setup.argv.push_back(bin_eqtool());
        for (std::string& a : args) setup.argv.push_back(a);
        return proc_run(setup, 10000);
    }

    // The per-test directory; it is empty only if root_make failed.
    std::string dir;
};

// Shared by the check, exact and plot tests: a peaking band, a 24 dB/oct highpass, a disabled low
// shelf and a 48 dB/oct high shelf, with loudness on at reference index 20. The check test counts
// these bands as 1, 2, 0 and 4 sections.
const char* const ROCK =
    "{\"schema\": 1, \"preset_name\": \"Rock\",\n"
    " \"eq\": {\"preamp_db\": -2.5, \"bands\": [\n"
    "  {\"type\": \"peaking\", \"freq_hz\": 1000, \"gain_db\": 6, \"q\": 1.4},\n"
    "  {\"type\": \"highpass\", \"freq_hz\": 40, \"slope_db_oct\": 24, \"q\": 0.707},\n"
    "  {\"type\": \"lowshelf\", \"freq_hz\": 100, \"gain_db\": 4, \"enabled\": false},\n"
    "  {\"type\": \"highshelf\", \"freq_hz\": 9000, \"gain_db\": -3, \"slope_db_oct\": 48}]},\n"
    " \"loudness\": {\"enabled\": true, \"ref_volume_index\": 20, \"strength\": 1}}\n";

// Each row is a bad command line: no command, an unknown one, a missing file, a missing,
// non-numeric, out-of-range (41, -1), trailing-text or repeated --volume, plot-only options given
// to check, two files, and plot without a usable -o or with --exact.
TEST_F(Eqtool, UsageErrorsExitWithTwo)
{
    std::string ok = doc("ok.json", "{\"schema\": 1}");
    const std::vector<std::vector<std::string>> rows = {
        {},
        {"lint", ok},
        {"check"},
        {"check", ok, "--volume"},
        {"check", ok, "--volume", "abc"},
        {"check", ok, "--volume", "41"},
        {"check", ok, "--volume", "-1"},
        {"check", ok, "--volume", "7x"},
        {"check", ok, "--volume", "3", "--volume", "4"},
        {"check", ok, "-o", dir + "/x.svg"},
        {"check", ok, "--loud"},
        {"check", ok, ok},
        {"plot", ok},
        {"plot", ok, "-o"},
        {"plot", ok, "--exact", "-o", dir + "/x.svg"},
        {"plot", "-o", dir + "/x.svg"},
    };
    // The joined arguments go into the trace, so a failure names its row; each row must exit 2,
    // print usage to standard error and nothing to standard output.
    for (const auto& args : rows) {
        std::string line;
        for (const auto& a : args) line += a + " ";
        SCOPED_TRACE(line);
        proc_result r = run(args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_NE(r.err.find("usage: eqtool"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // Several rows name x.svg as the output, and none of those rejected command lines may have
    // created it.
    EXPECT_FALSE(file_exists(dir + "/x.svg"));
}

// Unlike the usage errors, --help exits 0 and prints the usage to standard output.
TEST_F(Eqtool, HelpExitsWithZero)
{
    proc_result r = run({"--help"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("eqtool check FILE"), std::string::npos);
}

TEST_F(Eqtool, CheckGivesTheVerdictAndTheReason)
{
    struct row {
        const char* name;
        std::string text;
        int want_exit;
        const char* want_text;  // on standard output
    };
    // Schema 1.9 is accepted because it truncates to 1, and trailing whitespace with tab and CR is
    // allowed. 0.99 is echoed with 17 significant digits before it truncates to 0. With duplicate
    // keys the first "schema" decides. In "{"schema": 1} {}" the first object spans bytes 0 to 12
    // and byte 13 is a space, so the second value starts at byte 14.
    const row rows[] = {
        {"minimal", "{\"schema\": 1}", 0, "valid JSON, schema accepted"},
        {"schema 1.9 truncates to 1", "{\"schema\": 1.9}\n\t \r\n", 0, "schema accepted"},
        {"empty file", "", 1, "not valid JSON"},
        {"broken JSON", "{\"schema\": 1,}", 1, "not valid JSON"},
        {"unterminated", "{\"schema\": 1", 1, "not valid JSON"},
        {"a second value", "{\"schema\": 1} {}", 1, "text after the top-level value, at byte 14"},
        {"array", "[{\"schema\": 1}]", 1, "the top level is not an object (it is an array)"},
        {"number", "1", 1, "not an object (it is a number)"},
        {"no schema", "{\"eq\": {}}", 1, "\"schema\" is missing"},
        {"string schema", "{\"schema\": \"1\"}", 1, "\"schema\" is not a number (it is a string)"},
        {"NaN schema", "{\"schema\": NaN}", 1, "\"schema\" is not a number (it is NaN)"},
        {"schema 2", "{\"schema\": 2}", 1, "\"schema\" is 2, not 1"},
        {"schema 0.99", "{\"schema\": 0.99}", 1,
         "\"schema\" is 0.98999999999999999, which truncates to 0, not 1"},
        {"first schema decides", "{\"schema\": 2, \"schema\": 1}", 1, "\"schema\" is 2, not 1"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        // One file name for every row, rewritten each time.
        std::string p = doc("doc.json", c.text);
        proc_result r = run({"check", p});
        EXPECT_EQ(r.exit_code, c.want_exit) << r.out << r.err;
        EXPECT_NE(r.out.find(c.want_text), std::string::npos) << r.out;
        // A rejected document gives its reason on standard output behind the "rejected: " prefix.
        if (c.want_exit == 1) {
            EXPECT_NE(r.out.find("rejected: "), std::string::npos) << r.out;
        }
    }
}

// An unreadable file exits 1, not the usage code 2, names the path on standard error and prints
// nothing on standard output.
TEST_F(Eqtool, UnreadableFileExitsWithOne)
{
    proc_result r = run({"check", dir + "/missing.json"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("cannot read " + dir + "/missing.json"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");

    r = run({"plot", dir, "-o", dir + "/x.svg"});  // a directory reads as an error
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("cannot read"), std::string::npos) << r.err;
}

TEST_F(Eqtool, CheckShowsTheDocumentAfterDefaultsAndClamps)
{
    // The empty band {} shows the band defaults. The type "Lowpass" comes out as peaking. Values
    // out of range are clamped: 30000 Hz to 20000, -40 dB to -24, Q 0 to 0.1, slope 24.9 to 24 and
    // preamp 20 dB to 12. The loudness block is absent, so its defaults appear.
    std::string p = doc("d.json",
                        "{\"schema\": 1, \"preset_name\": \"Night\", \"eq\": {\"preamp_db\": 20,"
                        " \"bands\": [{}, {\"type\": \"Lowpass\", \"freq_hz\": 30000,"
                        " \"gain_db\": -40, \"q\": 0, \"slope_db_oct\": 24.9}]}}");
    proc_result r = run({"check", p});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const char* want[] = {
        "preset \"Night\"",
        "preamp 12.00 dB",
        "bands 2",
        "0 on  peaking    1000.00 Hz   +0.00 dB  Q 1       slope 12",
        "1 on  peaking   20000.00 Hz  -24.00 dB  Q 0.1     slope 24",
        "loudness off, reference volume 14, strength 0.75",
        "bass up to 9.00 dB at 120.00 Hz, treble up to 3.00 dB at 8000.00 Hz",
        "recipe at volume index 14",
        "sections 2 of 48",
    };
    // Each fragment is searched for anywhere in the output; their order is not checked.
    for (const char* w : want) EXPECT_NE(r.out.find(w), std::string::npos) << w << "\n" << r.out;
}

TEST_F(Eqtool, CheckLabelsSectionsAndReportsLoudness)
{
    std::string p = doc("rock.json", ROCK);
    proc_result r = run({"check", p, "--volume", "10"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // 1 peaking + 2 highpass + 4 high shelf sections, then both loudness shelves.
    EXPECT_NE(r.out.find("sections 9 of 48"), std::string::npos) << r.out;
    // At volume 10 against reference 20 with strength 1, the boosts are exactly half of the
    // default 9 dB and 3 dB maxima shown in the previous test.
    EXPECT_NE(r.out.find("loudness boosts: bass 4.50 dB, treble 1.50 dB"), std::string::npos);
    // The high shelf keeps its index 3 even though the band before it is disabled, and its four
    // sections each carry that label.
    EXPECT_EQ(count_of(r.out, " band 3 "), 4) << r.out;
    EXPECT_EQ(count_of(r.out, "bass shelf"), 1);
    EXPECT_EQ(count_of(r.out, "treble shelf"), 1);
}

// One line of --exact output: its name and the values after it.
struct exact_line {
    std::string name;
    std::vector<std::string> fields;
};

// Each line's first whitespace-separated word becomes name and the remaining words its fields. An
// empty line still yields an entry with an empty name and no fields, so it counts toward the line
// total.
std::vector<exact_line> split_lines(const std::string& out)
{
    std::vector<exact_line> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        exact_line l;
        ls >> l.name;
        std::string f;
        while (ls >> f) l.fields.push_back(f);
        lines.push_back(l);
    }
    return lines;
}

// A stored float from its %a text; strtof reads the same value exactly,
// and strtod then a conversion must agree with it.
float exact_float(const std::string& s)
{
    char* end = nullptr;
    float f = strtof(s.c_str(), &end);
    // end points at the first character strtof did not use, so anything but the terminator means
    // trailing text.
    EXPECT_EQ(*end, '\0') << s;
    double d = strtod(s.c_str(), nullptr);
    // Text with more precision than a float would read to a different double than the float
    // widened.
    EXPECT_EQ(static_cast<double>(f), d) << s << " is not a float value";
    return f;
}

// Used for the lf_db, hf_db and preamp_db lines, with the same whole-string check.
double exact_double(const std::string& s)
{
    char* end = nullptr;
    double d = strtod(s.c_str(), &end);
    EXPECT_EQ(*end, '\0') << s;
    return d;
}

// Comparing representations makes +0 and -0 differ and lets matching NaNs compare equal, which ==
// would not do.
bool same_bits(float a, float b) { return memcmp(&a, &b, sizeof a) == 0; }
bool same_bits(double a, double b) { return memcmp(&a, &b, sizeof a) == 0; }

// Each row runs check with --exact, then rebuilds the recipe in this process with eq_parse and
// eq_build at the same volume. The printed lines are gain, count, one "s" line per section (index,
// then b0 b1 b2 a1 a2), then lf_db, hf_db and preamp_db.
TEST_F(Eqtool, ExactRecipeMatchesTheDesignBitForBit)
{
    struct row {
        const char* name;
        std::string text;
        int volume;
        int want_exit;
    };
    // Thirteen 48 dB/oct lowpass bands from 12000 Hz to 18000 Hz in 500 Hz steps, with loudness
    // on.
    std::string many = "{\"schema\": 1, \"eq\": {\"bands\": [";
    for (int i = 0; i < 13; i++)
        many += std::string(i ? "," : "") + "{\"type\": \"lowpass\", \"slope_db_oct\": 48, \"freq_hz\": " +
                std::to_string(12000 + 500 * i) + "}";
    many += "]}, \"loudness\": {\"enabled\": true}}";
    // The bypass and rejected rows still print a recipe, which has to match what eq_build gives
    // for such a config.
    const row rows[] = {
        {"rock at 14", ROCK, 14, 0},
        {"rock at 0", ROCK, 0, 0},
        {"rock at 20 (no loudness)", ROCK, 20, 0},
        {"rock at 40", ROCK, 40, 0},
        {"only preamp", "{\"schema\": 1, \"eq\": {\"preamp_db\": -7.3}}", 14, 0},
        {"flat band", "{\"schema\": 1, \"eq\": {\"bands\": [{\"gain_db\": 0}]}}", 14, 0},
        {"full recipe", many, 0, 0},
        {"deep cut", "{\"schema\": 1, \"eq\": {\"preamp_db\": -24, \"bands\": [{\"type\": "
                     "\"lowpass\", \"freq_hz\": 20, \"q\": 0.1, \"slope_db_oct\": 48}]}}",
         14, 0},
        {"bypass", "{\"schema\": 1, \"bypass\": true, \"loudness\": {\"enabled\": true}}", 0, 0},
        {"rejected", "{\"schema\": 3, \"loudness\": {\"enabled\": true}}", 0, 1},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        std::string p = doc("doc.json", c.text);
        proc_result r = run({"check", p, "--volume", std::to_string(c.volume), "--exact"});
        ASSERT_EQ(r.exit_code, c.want_exit) << r.err;

        eq_config cfg;
        // The result is ignored on purpose: a rejected document still leaves a config, and
        // eq_build turns it into the recipe the tool must print.
        eq_parse(c.text.c_str(), &cfg);
        double lf = -1.0, hf = -1.0;
        // eq_build writes the two loudness boosts through lf and hf; they are compared with the
        // lf_db and hf_db lines.
        eq_recipe* want = eq_build(&cfg, c.volume, &lf, &hf);
        ASSERT_TRUE(want);
        // The preamp line is 20·log10 of the linear gain, so gain 1 gives 0 dB. Gains at or below
        // 1e-9 print -180, which is 20·log10(1e-9).
        double want_preamp = want->gain > 1e-9f ? 20.0 * std::log10(static_cast<double>(want->gain))
                                                : -180.0;

        std::vector<exact_line> lines = split_lines(r.out);
        // The five extra lines are gain and count before the sections and the three tail lines
        // after them.
        ASSERT_EQ(lines.size(), static_cast<size_t>(want->count) + 5) << r.out;
        size_t i = 0;
        ASSERT_EQ(lines[i].name, "gain");
        ASSERT_EQ(lines[i].fields.size(), 1u);
        EXPECT_TRUE(same_bits(exact_float(lines[i].fields[0]), want->gain));
        i++;
        ASSERT_EQ(lines[i].name, "count");
        ASSERT_EQ(lines[i].fields.size(), 1u);
        // count is compared as decimal text, not as a float.
        EXPECT_EQ(lines[i].fields[0], std::to_string(want->count));
        i++;
        for (int s = 0; s < want->count; s++, i++) {
            SCOPED_TRACE(s);
            ASSERT_EQ(lines[i].name, "s");
            ASSERT_EQ(lines[i].fields.size(), 6u);
            EXPECT_EQ(lines[i].fields[0], std::to_string(s));
            // The coefficients are parallel per-section arrays, indexed by s.
            const float* coef[] = {want->b0, want->b1, want->b2, want->a1, want->a2};
            for (int k = 0; k < 5; k++)
                EXPECT_TRUE(same_bits(exact_float(lines[i].fields[1 + k]), coef[k][s]))
                    << "coefficient " << k << ": " << lines[i].fields[1 + k];
        }
        const char* tail_names[] = {"lf_db", "hf_db", "preamp_db"};
        const double tail_values[] = {lf, hf, want_preamp};
        for (int k = 0; k < 3; k++, i++) {
            ASSERT_EQ(lines[i].name, tail_names[k]);
            ASSERT_EQ(lines[i].fields.size(), 1u);
            EXPECT_TRUE(same_bits(exact_double(lines[i].fields[0]), tail_values[k]))
                << tail_names[k] << " " << lines[i].fields[0];
        }
        // eq_build's recipe is released with free.
        free(want);
    }
}

// A minimal well-formedness check: every tag closes in order, attribute
// values are quoted, and text holds no bare '<' or unescaped '&'.
std::string xml_problem(const std::string& x)
{
    std::vector<std::string> open;
    size_t i = 0;
    // Any XML declaration is skipped up to its "?>".
    if (x.compare(0, 5, "<?xml") == 0) i = x.find("?>") + 2;
    bool root_seen = false;
    while (i < x.size()) {
        if (x[i] == '&') {
            size_t semi = x.find(';', i);
            if (semi == std::string::npos || semi - i > 6) return "bare & at " + std::to_string(i);
            std::string ent = x.substr(i, semi - i + 1);
            // Only the five predefined entities pass, so a numeric reference such as "&#233;" is
            // reported as unknown.
            if (ent != "&lt;" && ent != "&gt;" && ent != "&amp;" && ent != "&quot;" && ent != "&apos;")
                return "unknown entity " + ent;
            i = semi + 1;
            continue;
        }
        if (x[i] != '<') {
            // Outside every open element only whitespace may appear, which catches text both
            // before the root and after it closes.
            if (open.empty() && !isspace(static_cast<unsigned char>(x[i])))
                return "text outside the root at " + std::to_string(i);
            i++;
            continue;
        }
        size_t end = i + 1;
        char quote = 0;
        // The scan stops at the first '>' outside quotes, so a '>' inside an attribute value does
        // not end the tag; an unquoted '<' inside a tag is an error.
        while (end < x.size() && (quote || x[end] != '>')) {
            if (quote && x[end] == quote) quote = 0;
            else if (!quote && (x[end] == '"' || x[end] == '\'')) quote = x[end];
            else if (!quote && x[end] == '<') return "'<' inside a tag at " + std::to_string(end);
            end++;
        }
        if (end >= x.size()) return "unterminated tag at " + std::to_string(i);
        std::string tag = x.substr(i + 1, end - i - 1);
        if (!tag.empty() && tag[0] == '/') {
            std::string name = tag.substr(1);
            // A closing tag must name the innermost open element exactly.
            if (open.empty() || open.back() != name) return "unbalanced </" + name + ">";
            open.pop_back();
        } else {
            if (open.empty() && root_seen) return "second root element";
            root_seen = true;
            // The element name ends at the first space, tab, newline or '/'. A tag ending in '/'
            // closes itself and is never pushed.
            std::string name = tag.substr(0, tag.find_first_of(" \t\n/"));
            if (tag.back() != '/') open.push_back(name);
        }
        i = end + 1;
    }
    if (!open.empty()) return "unclosed <" + open.back() + ">";
    if (!root_seen) return "no element";
    // An empty string means no problem was found.
    return "";
}

// The "d" attributes of the <path> elements.
std::vector<std::string> path_data(const std::string& svg)
{
    std::vector<std::string> ds;
    // Each d value is taken from the first " d=\"" after a "<path" up to the next quote, in
    // document order.
    for (size_t i = svg.find("<path"); i != std::string::npos; i = svg.find("<path", i + 1)) {
        size_t d = svg.find(" d=\"", i);
        size_t e = svg.find('"', d + 4);
        ds.push_back(svg.substr(d + 4, e - d - 4));
    }
    return ds;
}

// With no --volume there is a single curve, labelled with the default index 14. Otherwise there is
// one path per --volume, in the order given. Each path starts with M and has more than 100 line
// segments.
TEST_F(Eqtool, PlotWritesOnePathPerVolume)
{
    std::string p = doc("rock.json", ROCK);
    const std::vector<std::vector<std::string>> volume_sets = {{}, {"7"}, {"0", "10", "20", "40"}};
    for (const auto& vols : volume_sets) {
        SCOPED_TRACE(vols.size());
        std::string out = dir + "/rock.svg";
        std::vector<std::string> args = {"plot", p};
        for (const auto& v : vols) {
            args.push_back("--volume");
            args.push_back(v);
        }
        args.push_back("-o");
        args.push_back(out);
        proc_result r = run(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::string svg = read_file(out);
        EXPECT_EQ(xml_problem(svg), "");
        EXPECT_NE(svg.find("<svg xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos);
        std::vector<std::string> ds = path_data(svg);
        size_t want = vols.empty() ? 1 : vols.size();
        ASSERT_EQ(ds.size(), want);
        for (size_t c = 0; c < want; c++) {
            std::string v = vols.empty() ? "14" : vols[c];
            EXPECT_NE(svg.find(">volume " + v + "<"), std::string::npos) << v;
            EXPECT_EQ(ds[c][0], 'M');
            EXPECT_GT(count_of(ds[c], " L"), 100);
        }
        if (want > 1) {
            // ROCK has loudness on, so the first and last curves must differ when more than one
            // volume is drawn.
            EXPECT_NE(ds[0], ds[want - 1]);  // loudness differs with volume
        }
        EXPECT_NE(svg.find("Frequency (Hz)"), std::string::npos);
        EXPECT_NE(svg.find("Magnitude (dB)"), std::string::npos);
        // The file is removed so that the next set cannot pass on a stale SVG.
        remove(out.c_str());
    }
}

// Both the file name and the preset name hold XML-special characters. The SVG must stay well
// formed, with <, &, > and " escaped, the control character U+0001 shown as '?', and é kept as its
// two UTF-8 bytes.
TEST_F(Eqtool, PlotEscapesNamesAndStaysWellFormed)
{
    std::string p = doc("a&b<c>.json", "{\"schema\": 1, \"preset_name\": \"<R&B> \\\"live\\\" \\u0001 \\u00e9\","
                                      " \"eq\": {\"bands\": [{\"gain_db\": 3}]}}");
    std::string out = dir + "/out.svg";
    proc_result r = run({"plot", p, "-o", out});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string svg = read_file(out);
    EXPECT_EQ(xml_problem(svg), "");
    EXPECT_NE(svg.find("&lt;R&amp;B&gt; &quot;live&quot; ? \xc3\xa9"), std::string::npos);
}

// Plot gives the reason on standard error, whereas check gives it on standard output, and it
// writes no file.
TEST_F(Eqtool, PlotOfARejectedDocumentWritesNothing)
{
    std::string p = doc("bad.json", "{\"schema\": 0}");
    std::string out = dir + "/bad.svg";
    proc_result r = run({"plot", p, "-o", out});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("rejected: \"schema\" is 0, not 1"), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(out));
}

TEST_F(Eqtool, PlotToAnUnwritablePlaceExitsWithOne)
{
    std::string p = doc("ok.json", "{\"schema\": 1}");
    // The parent directories do not exist, so the output cannot be opened.
    proc_result r = run({"plot", p, "-o", dir + "/no/such/dir/x.svg"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
}

}  // namespace
