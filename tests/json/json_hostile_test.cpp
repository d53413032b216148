// Documents a broken or malicious companion app could write: nesting far
// past the bound, numbers out of every range, invalid UTF-8, NUL bytes,
// megabytes of whitespace, megabyte strings and very many members. The
// reader and eq_parse must give a plain answer without crashing, hanging or
// leaking (the leak part is checked by the sanitizer build).
#include "eq/eq_doc.h"
#include "eq/json.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// One hostile document and the eq_parse result it must give: 0 for accepted, -1 for rejected.
struct hostile_case {
    const char* name;
    std::string text;   // may hold NUL bytes; the reader sees up to the first
    int rc;             // eq_parse result
};

// gtest prints parameters through this, so a failing case shows its name and not its text, which
// can run to megabytes.
void PrintTo(const hostile_case& c, std::ostream* os) { *os << c.name; }

class HostileDocument : public ::testing::TestWithParam<hostile_case> {};

TEST_P(HostileDocument, GivesAPlainAnswer)
{
    const hostile_case& c = GetParam();
    eq_config cfg;
    EXPECT_EQ(eq_parse(c.text.c_str(), &cfg), c.rc);
    // valid must agree with the return code: 1 only when eq_parse returns 0.
    EXPECT_EQ(cfg.valid, c.rc == 0 ? 1 : 0);
}

// A literal that may hold NUL bytes, all of it.
template <size_t N>
std::string bytes(const char (&s)[N])
{
    // N - 1 drops only the literal's own terminator and keeps embedded NULs, where building from a
    // const char* would stop at the first one.
    return std::string(s, N - 1);
}

std::string repeat(const std::string& s, size_t n)
{
    std::string r;
    // Reserving first avoids repeated regrowth for the megabyte-sized repeats.
    r.reserve(s.size() * n);
    for (size_t i = 0; i < n; i++) r += s;
    return r;
}

std::string doc_with(const std::string& members)
{
    // members goes after a leading "schema":1, so it must be non-empty and must not end in a
    // comma.
    return "{\"schema\":1," + members + "}";
}

// The 511 arrays at the bound, counted with the enclosing object, make 512 levels and are still
// accepted. Text after a NUL is never seen, so a NUL inside the object leaves it unterminated. A
// byte-order mark and a text that is all whitespace are both rejected.
INSTANTIATE_TEST_SUITE_P(
    Corpus, HostileDocument,
    ::testing::Values(
        hostile_case{"million_open_brackets", std::string(1000000, '['), -1},
        hostile_case{"million_nested_arrays_in_a_document",
                     doc_with("\"x\":" + std::string(1000000, '[') + std::string(1000000, ']')), -1},
        hostile_case{"hundred_thousand_nested_objects", repeat("{\"a\":", 100000) + "1" +
                     std::string(100000, '}'), -1},
        hostile_case{"nesting_at_the_bound_inside_a_document",
                     doc_with("\"x\":" + std::string(511, '[') + std::string(511, ']')), 0},
        hostile_case{"deep_garbage_after_valid_prefix",
                     doc_with("\"eq\":{\"bands\":[{}]},\"x\":" + repeat("[{\"k\":", 50000)), -1},
        hostile_case{"nul_ends_the_text", bytes("{\"schema\":1}\0garbage{"), 0},
        hostile_case{"nul_inside_the_object", bytes("{\"schema\":1,\0\"bypass\":true}"), -1},
        hostile_case{"nul_inside_a_string", bytes("{\"schema\":1,\"preset_name\":\"a\0b\"}"),
                     -1},
        hostile_case{"nul_first", bytes("\0{\"schema\":1}"), -1},
        hostile_case{"whitespace_only_10mb", std::string(10 << 20, ' '), -1},
        hostile_case{"invalid_utf8_outside_strings", "{\"schema\":1,\xff:1}", -1},
        hostile_case{"utf8_bom_before_document", "\xEF\xBB\xBF{\"schema\":1}", -1},
        hostile_case{"half_escape_at_end", doc_with("\"preset_name\":\"\\u00"), -1},
        hostile_case{"array_of_100k_then_unclosed",
                     doc_with("\"x\":[" + repeat("{\"a\":[1,\"s\"]},", 100000)), -1},
        hostile_case{"many_members_then_unclosed", "{" + repeat("\"m\":\"v\",", 200000), -1}),
    [](const ::testing::TestParamInfo<hostile_case>& info) { return std::string(info.param.name); });

TEST(HostileDocument, HugeNumbersClampLikeAnyOther)
{
    std::string nines(400, '9');
    std::string tiny = "0." + std::string(400, '0') + "1";
    // The 400 nines overflow to infinity, and the 400-zero fraction and 1e-999 read as 0. Each
    // value is then clamped to its range ends, so q 0 becomes 0.1 and gain 0 stays 0. Slope and
    // reference volume have no range and saturate to INT_MIN or INT_MAX.
    std::string text = doc_with(
        "\"eq\":{\"preamp_db\":1e999,\"bands\":["
        "{\"freq_hz\":" + nines + ",\"gain_db\":-" + nines + ",\"q\":" + tiny +
        ",\"slope_db_oct\":-" + nines + "},"
        "{\"freq_hz\":-1e999,\"gain_db\":1e-999,\"q\":1e308,\"slope_db_oct\":" + nines + "}]},"
        "\"loudness\":{\"ref_volume_index\":-1e999,\"strength\":" + nines + "}");
    eq_config cfg;
    ASSERT_EQ(eq_parse(text.c_str(), &cfg), 0);
    EXPECT_EQ(cfg.preamp_db, 12.0);
    ASSERT_EQ(cfg.band_count, 2);
    EXPECT_EQ(cfg.bands[0].freq_hz, 20000.0);
    EXPECT_EQ(cfg.bands[0].gain_db, -24.0);
    EXPECT_EQ(cfg.bands[0].q, 0.1);
    EXPECT_EQ(cfg.bands[0].slope_db_oct, INT_MIN);
    EXPECT_EQ(cfg.bands[1].freq_hz, 20.0);
    EXPECT_EQ(cfg.bands[1].gain_db, 0.0);
    EXPECT_EQ(cfg.bands[1].q, 24.0);
    EXPECT_EQ(cfg.bands[1].slope_db_oct, INT_MAX);
    EXPECT_EQ(cfg.ref_volume_index, INT_MIN);
    EXPECT_EQ(cfg.strength, 1.0);
}

TEST(HostileDocument, FourHundredDigitNumbersRead)
{
    struct {
        std::string text;
        double value;
    } cases[] = {
        {std::string(400, '9'), INFINITY},
        {"-" + std::string(400, '9'), -INFINITY},
        {"0." + std::string(400, '0') + "1", 0.0},
        {"1" + std::string(399, '0') + "e-399", 1.0},
        {std::string(400, '0') + "42", 42.0},
    };
    for (const auto& c : cases) {
        mj_node* n = nullptr;
        // Each number must be read in full, with end at the terminator. A 1 followed by 399 zeros,
        // times 1e-399, reads as exactly 1, and leading zeros add nothing.
        const char* end = mj__val(c.text.c_str(), &n);
        ASSERT_NE(end, nullptr) << c.text.size();
        EXPECT_EQ(*end, '\0');
        EXPECT_EQ(n->type, MJ_NUMBER);
        EXPECT_EQ(n->number, c.value) << c.text.substr(0, 8);
        mj_free(n);
    }
}

TEST(HostileDocument, InvalidUtf8IsKeptByteForByte)
{
    // Overlong slash, lone continuation, bytes never valid, a sequence cut
    // short just before the closing quote, an encoded surrogate.
    const std::string raw = "\xC0\xAF\x80\xFE\xFF\xED\xA0\x80\xE2\x82";
    // The raw bytes sit in the preset name, a member key and a band type. They must survive
    // unchanged, and the unknown type falls back to peaking.
    std::string text = doc_with("\"preset_name\":\"" + raw + "\",\"" + raw +
                                "\":1,\"eq\":{\"bands\":[{\"type\":\"" + raw + "\"}]}");
    eq_config cfg;
    ASSERT_EQ(eq_parse(text.c_str(), &cfg), 0);
    EXPECT_EQ(std::string(cfg.preset_name), raw);
    ASSERT_EQ(cfg.band_count, 1);
    EXPECT_EQ(cfg.bands[0].type, EQ_PEAKING);

    mj_node* root = nullptr;
    ASSERT_NE(mj__val(text.c_str(), &root), nullptr);
    const mj_node* m = mj_member(root, raw.c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->number, 1.0);
    mj_free(root);
}

TEST(HostileDocument, TenMegabytesOfWhitespaceAroundAValidDocument)
{
    // That is 10 MiB of whitespace, placed before, between and after every token.
    std::string ws = repeat(" \t\r\n", (10 << 20) / 4);
    std::string text = ws + "{\"schema\":1," + ws + "\"preset_name\"" + ws + ":" + ws +
                       "\"Deep\"" + ws + "}" + ws;
    eq_config cfg;
    ASSERT_EQ(eq_parse(text.c_str(), &cfg), 0);
    EXPECT_STREQ(cfg.preset_name, "Deep");
}

TEST(HostileDocument, MegabyteStrings)
{
    std::string big(1 << 20, 'z');
    std::string text = doc_with("\"preset_name\":\"" + big + "\",\"" + big +
                                "\":{},\"eq\":{\"bands\":[{\"type\":\"" + big + "\"}]}");
    eq_config cfg;
    ASSERT_EQ(eq_parse(text.c_str(), &cfg), 0);
    // Of the 1 MiB name only the first 63 bytes are kept; the huge key and type are read and
    // ignored or defaulted.
    EXPECT_EQ(std::string(cfg.preset_name), std::string(63, 'z'));
    ASSERT_EQ(cfg.band_count, 1);
    EXPECT_EQ(cfg.bands[0].type, EQ_PEAKING);
}

TEST(HostileDocument, MegabyteOfEscapesDecodesCompletely)
{
    // 1 MiB of source: \u20ac (three bytes out) and \n (one byte out) mixed.
    const size_t units = (1 << 20) / 8;
    // There are 131072 pairs. Each 8 source characters decode to 4 bytes, so the result is 512
    // KiB, and the memcmp includes the terminator.
    std::string text = "\"" + repeat("\\u20ac\\n", units) + "\"";
    std::string want = repeat("\xE2\x82\xAC\n", units);
    char* s = nullptr;
    ASSERT_NE(mj__str(text.c_str(), &s), nullptr);
    EXPECT_EQ(strlen(s), want.size());
    EXPECT_EQ(0, memcmp(s, want.data(), want.size() + 1));
    free(s);
}

TEST(HostileDocument, ManyMembersFirstOneWins)
{
    std::string members;
    for (int i = 0; i < 100000; i++) members += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    members += repeat("\"bypass\":false,", 1000);
    members += repeat("\"schema\":2,", 1000);
    // Both eq_parse and mj_member take a key's first occurrence: bypass true comes first, and
    // schema 2 comes before the thousand later ones and the final 3.
    std::string text = "{\"bypass\":true," + members + "\"schema\":3}";
    eq_config cfg;
    // The first "schema" is 2: rejected, whatever the thousand others say.
    EXPECT_EQ(eq_parse(text.c_str(), &cfg), -1);
    EXPECT_EQ(cfg.schema, 2);

    mj_node* root = nullptr;
    ASSERT_NE(mj__val(text.c_str(), &root), nullptr);
    const mj_node* m = mj_member(root, "m99999");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->number, 99999.0);
    EXPECT_EQ(mj_member(root, "bypass")->boolean, 1);
    mj_free(root);
}

TEST(HostileDocument, HundredThousandBandsKeepSixteen)
{
    std::string bands;
    // There are 100000 bands with gains cycling 0 to 6. Only the first EQ_MAX_BANDS are kept, in
    // order.
    for (int i = 0; i < 100000; i++) bands += (i ? ",{\"gain_db\":" : "{\"gain_db\":") + std::to_string(i % 7) + "}";
    std::string text = doc_with("\"eq\":{\"bands\":[" + bands + "]}");
    eq_config cfg;
    ASSERT_EQ(eq_parse(text.c_str(), &cfg), 0);
    ASSERT_EQ(cfg.band_count, EQ_MAX_BANDS);
    for (int i = 0; i < EQ_MAX_BANDS; i++) EXPECT_EQ(cfg.bands[i].gain_db, i % 7) << i;
}

}  // namespace
