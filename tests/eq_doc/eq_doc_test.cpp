// eq_parse: which documents are accepted, and the whole record it leaves
// behind, field by field, for each kind of member (defaults, clamps, first
// member wins, wrong kinds, not-a-number values, truncation of integers).
#include "eq/eq_doc.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace {

// Builds the band that a band object with no recognised members is expected to produce. Zeroing
// first makes padding and any field not set below compare as 0.
eq_band default_band()
{
    eq_band b;
    memset(&b, 0, sizeof b);
    b.enabled = 1;
    b.type = EQ_PEAKING;
    b.freq_hz = 1000.0;
    b.gain_db = 0.0;
    b.q = 1.0;
    b.slope_db_oct = 12;
    return b;
}

// What {"schema":1} alone gives.
eq_config accepted_defaults()
{
    eq_config c;
    // Zeroing first leaves every field not set below at 0. That covers bypass, preamp_db,
    // band_count, loudness_enabled, every band slot and every byte of preset_name. preset_name is
    // compared with memcmp over the whole buffer, so its unused bytes must be zero too.
    memset(&c, 0, sizeof c);
    c.schema = 1;
    c.ref_volume_index = 14;
    c.max_lf_boost_db = 9.0;
    c.lf_corner_hz = 120.0;
    c.max_hf_boost_db = 3.0;
    c.hf_corner_hz = 8000.0;
    c.strength = 0.75;
    c.valid = 1;
    return c;
}

// Compares with exact equality, doubles included, so an expected value must be the very double the
// parser yields for the same literal. The band index goes into each failure message so a mismatch
// names its slot.
void expect_band_eq(const eq_band& got, const eq_band& want, int i)
{
    EXPECT_EQ(got.enabled, want.enabled) << "band " << i;
    EXPECT_EQ(got.type, want.type) << "band " << i;
    EXPECT_EQ(got.freq_hz, want.freq_hz) << "band " << i;
    EXPECT_EQ(got.gain_db, want.gain_db) << "band " << i;
    EXPECT_EQ(got.q, want.q) << "band " << i;
    EXPECT_EQ(got.slope_db_oct, want.slope_db_oct) << "band " << i;
}

// Checks every field and all EQ_MAX_BANDS slots, not only the first band_count. Slots past the
// parsed bands must therefore match the zeroed expectation.
void expect_config_eq(const eq_config& got, const eq_config& want)
{
    EXPECT_EQ(got.schema, want.schema);
    EXPECT_EQ(got.bypass, want.bypass);
    EXPECT_EQ(got.preamp_db, want.preamp_db);
    EXPECT_EQ(got.band_count, want.band_count);
    for (int i = 0; i < EQ_MAX_BANDS; i++) expect_band_eq(got.bands[i], want.bands[i], i);
    EXPECT_EQ(got.loudness_enabled, want.loudness_enabled);
    EXPECT_EQ(got.ref_volume_index, want.ref_volume_index);
    EXPECT_EQ(got.max_lf_boost_db, want.max_lf_boost_db);
    EXPECT_EQ(got.lf_corner_hz, want.lf_corner_hz);
    EXPECT_EQ(got.max_hf_boost_db, want.max_hf_boost_db);
    EXPECT_EQ(got.hf_corner_hz, want.hf_corner_hz);
    EXPECT_EQ(got.strength, want.strength);
    // memcmp covers all EQ_PRESET_BYTES, so bytes after the terminating zero must match as well.
    // The message uses strnlen so a buffer with no zero prints only up to its end.
    EXPECT_EQ(0, memcmp(got.preset_name, want.preset_name, EQ_PRESET_BYTES))
        << "got \"" << std::string(got.preset_name, strnlen(got.preset_name, EQ_PRESET_BYTES))
        << "\"";
    EXPECT_EQ(got.valid, want.valid);
}

using edit_fn = std::function<void(eq_config&)>;

// One parameterised case. name becomes the test's suffix through case_name, so it must be a valid
// identifier and unique within its suite.
struct doc_case {
    const char* name;
    std::string text;
    int rc;         // 0 accepted: expected starts from accepted_defaults(); -1: all zero
    edit_fn edit;   // changes to the expected record
};

// Found by argument-dependent lookup in this namespace, so gtest prints the case name rather than
// the raw bytes of a struct that holds a std::string and a std::function.
void PrintTo(const doc_case& c, std::ostream* os) { *os << c.name; }

std::string case_name(const ::testing::TestParamInfo<doc_case>& info)
{
    return info.param.name;
}

class EqParse : public ::testing::TestWithParam<doc_case> {};

// Builds the expected record from rc and edit, fills the output with a byte pattern, parses into
// it, then compares the whole record. The return code and the record are checked independently, so
// a wrong code does not hide a wrong record.
TEST_P(EqParse, FillsTheWholeRecord)
{
    const doc_case& c = GetParam();
    eq_config want;
    if (c.rc == 0) {
        want = accepted_defaults();
    } else {
        // A rejected document is expected to leave a zero record. Edit then runs on top of it,
        // which is how rejected cases still expect the parsed schema value.
        memset(&want, 0, sizeof want);
    }
    if (c.edit) c.edit(want);

    // Stale contents must not survive: start from a record full of garbage.
    eq_config got;
    // Any field eq_parse leaves unwritten keeps this pattern and fails the comparison. So every
    // case also proves the parser writes the whole record on both acceptance and rejection.
    memset(&got, 0xA5, sizeof got);
    EXPECT_EQ(eq_parse(c.text.c_str(), &got), c.rc);
    expect_config_eq(got, want);
}

// The caller passes bare comma-separated elements with no brackets. The result is an accepted
// document whose eq.bands array holds exactly those elements.
std::string with_band(const std::string& band)
{
    return "{\"schema\":1,\"eq\":{\"bands\":[" + band + "]}}";
}

// The caller passes bare members with no braces. An empty argument gives an empty loudness object.
std::string with_loudness(const std::string& members)
{
    return "{\"schema\":1,\"loudness\":{" + members + "}}";
}

// One band: the default band with `edit` applied.
edit_fn one_band(std::function<void(eq_band&)> edit)
{
    // The lambda copies edit. It sets band_count to 1 and replaces slot 0 with the default band
    // before editing it, so every other slot keeps the base record's zeros.
    return [edit](eq_config& c) {
        c.band_count = 1;
        c.bands[0] = default_band();
        edit(c.bands[0]);
    };
}

// Used mostly with rc -1, where the zero record of a rejected document still carries the truncated
// or saturated schema value.
edit_fn schema_is(int schema)
{
    return [schema](eq_config& c) { c.schema = schema; };
}

// Schema is read as a number, truncated toward zero and saturated to the int range, and only the
// value 1 is accepted. For example, 1.9 becomes 1 and is accepted, while 0.99 becomes 0 and is
// rejected. 2147483648 exceeds INT_MAX and saturates to it, and -1.9 becomes -1. Strings,
// booleans, null and NaN leave schema at 0. Only the first schema member counts, even when it has
// the wrong kind.
INSTANTIATE_TEST_SUITE_P(
    Schema, EqParse,
    ::testing::Values(
        doc_case{"only_schema", "{\"schema\":1}", 0, nullptr},
        doc_case{"schema_1_9_truncates_to_1", "{\"schema\":1.9}", 0, nullptr},
        doc_case{"schema_0_99_truncates_to_0", "{\"schema\":0.99}", -1, nullptr},
        doc_case{"schema_2", "{\"schema\":2}", -1, schema_is(2)},
        doc_case{"schema_negative_truncates_toward_zero", "{\"schema\":-1.9}", -1, schema_is(-1)},
        doc_case{"schema_string", "{\"schema\":\"1\"}", -1, nullptr},
        doc_case{"schema_true", "{\"schema\":true}", -1, nullptr},
        doc_case{"schema_null", "{\"schema\":null}", -1, nullptr},
        doc_case{"schema_missing", "{\"bypass\":false}", -1, nullptr},
        doc_case{"schema_nan_counts_as_missing", "{\"schema\":NaN}", -1, nullptr},
        doc_case{"schema_largest_int", "{\"schema\":2147483647.9}", -1, schema_is(INT_MAX)},
        doc_case{"schema_saturates_high", "{\"schema\":2147483648}", -1, schema_is(INT_MAX)},
        doc_case{"schema_saturates_huge", "{\"schema\":1e300}", -1, schema_is(INT_MAX)},
        doc_case{"schema_infinity_saturates", "{\"schema\":Infinity}", -1, schema_is(INT_MAX)},
        doc_case{"schema_smallest_int", "{\"schema\":-2147483648.9}", -1, schema_is(INT_MIN)},
        doc_case{"schema_saturates_low", "{\"schema\":-2147483649}", -1, schema_is(INT_MIN)},
        doc_case{"schema_saturates_negative_infinity", "{\"schema\":-Infinity}", -1,
                 schema_is(INT_MIN)},
        doc_case{"schema_hex", "{\"schema\":0x1}", 0, nullptr},
        doc_case{"first_schema_wins_even_when_wrong", "{\"schema\":\"1\",\"schema\":1}", -1, nullptr},
        doc_case{"first_schema_wins", "{\"schema\":1,\"schema\":\"x\"}", 0, nullptr},
        // A rejected document keeps nothing but its schema, whatever else it holds.
        doc_case{"rejected_keeps_only_schema",
                 "{\"schema\":3,\"bypass\":true,\"preset_name\":\"Rock\","
                 "\"eq\":{\"preamp_db\":5,\"bands\":[{}]},\"loudness\":{\"enabled\":true}}",
                 -1, schema_is(3)}),
    case_name);

// Only space, tab, carriage return and newline may surround the single top-level object. Vertical
// tab, form feed, a second value, a comma or any other trailing byte rejects the text. A top-level
// array, number or string is rejected even when it holds a valid object.
INSTANTIATE_TEST_SUITE_P(
    OuterForm, EqParse,
    ::testing::Values(
        doc_case{"empty_text", "", -1, nullptr},
        doc_case{"whitespace_only", " \n\t ", -1, nullptr},
        doc_case{"syntax_error", "{\"schema\":1,}", -1, nullptr},
        doc_case{"top_level_array", "[{\"schema\":1}]", -1, nullptr},
        doc_case{"top_level_number", "1", -1, nullptr},
        doc_case{"top_level_string", "\"schema\"", -1, nullptr},
        doc_case{"second_value_after_object", "{\"schema\":1} {\"schema\":1}", -1, nullptr},
        doc_case{"byte_after_object", "{\"schema\":1}x", -1, nullptr},
        doc_case{"comma_after_object", "{\"schema\":1},", -1, nullptr},
        doc_case{"vertical_tab_after_object", "{\"schema\":1}\v", -1, nullptr},
        doc_case{"form_feed_after_object", "{\"schema\":1}\f", -1, nullptr},
        doc_case{"whitespace_around_object", " \r\n\t{\"schema\":1} \t\r\n ", 0, nullptr},
        doc_case{"unknown_members_ignored",
                 "{\"version\":7,\"schema\":1,\"extra\":{\"deep\":[1,2,{}]}}", 0, nullptr}),
    case_name);

// bypass becomes 1 only for the literal true; a number or string leaves it 0. preset_name keeps at
// most 63 bytes, copied byte for byte even when they are not valid text. It stops early at an
// escaped zero, and a non-string value leaves it empty.
INSTANTIATE_TEST_SUITE_P(
    TopMembers, EqParse,
    ::testing::Values(
        doc_case{"bypass_true", "{\"schema\":1,\"bypass\":true}", 0,
                 [](eq_config& c) { c.bypass = 1; }},
        doc_case{"bypass_false", "{\"schema\":1,\"bypass\":false}", 0, nullptr},
        doc_case{"bypass_number_is_false", "{\"schema\":1,\"bypass\":1}", 0, nullptr},
        doc_case{"bypass_string_is_false", "{\"schema\":1,\"bypass\":\"true\"}", 0, nullptr},
        doc_case{"preset_name", "{\"schema\":1,\"preset_name\":\"Rock\"}", 0,
                 [](eq_config& c) { strcpy(c.preset_name, "Rock"); }},
        doc_case{"preset_name_63_bytes_kept", "{\"schema\":1,\"preset_name\":\"" +
                 std::string(63, 'n') + "\"}", 0,
                 [](eq_config& c) { memset(c.preset_name, 'n', 63); }},
        doc_case{"preset_name_100_bytes_cut_to_63", "{\"schema\":1,\"preset_name\":\"" +
                 std::string(50, 'a') + std::string(50, 'b') + "\"}", 0,
                 [](eq_config& c) {
                     // 50 'a' bytes plus the first 13 of the 50 'b' bytes make the 63 kept; the
                     // remaining 37 are dropped.
                     memset(c.preset_name, 'a', 50);
                     memset(c.preset_name + 50, 'b', 13);
                 }},
        // 62 ASCII bytes and then a two-byte character: the cut splits it.
        doc_case{"preset_name_cut_inside_character", "{\"schema\":1,\"preset_name\":\"" +
                 std::string(62, 'x') + "\\u00e9\"}", 0,
                 [](eq_config& c) {
                     memset(c.preset_name, 'x', 62);
                     c.preset_name[62] = '\xC3';
                 }},
        doc_case{"preset_name_ends_at_escaped_zero",
                 "{\"schema\":1,\"preset_name\":\"ab\\u0000cd\"}", 0,
                 [](eq_config& c) { strcpy(c.preset_name, "ab"); }},
        doc_case{"preset_name_number_is_empty", "{\"schema\":1,\"preset_name\":5}", 0, nullptr},
        doc_case{"preset_name_raw_bytes_kept", "{\"schema\":1,\"preset_name\":\"\xff\x01\"}", 0,
                 [](eq_config& c) { strcpy(c.preset_name, "\xff\x01"); }}),
    case_name);

// Expectation helper for the eq.preamp_db cases.
edit_fn preamp_is(double db)
{
    return [db](eq_config& c) { c.preamp_db = db; };
}

// Takes the value as raw document text, so cases can pass NaN, -Infinity or a quoted string
// unchanged.
std::string with_preamp(const std::string& v)
{
    return "{\"schema\":1,\"eq\":{\"preamp_db\":" + v + "}}";
}

// preamp_db is clamped to the range -24 to 12; NaN and non-numbers leave the default 0. For
// example, 20 becomes 12 and -Infinity becomes -24. Only the first eq member is read. If it is not
// an object, a later eq object is ignored entirely, so both preamp_db and band_count stay 0. A
// bands member that is not an array, or is empty, leaves band_count at 0.
INSTANTIATE_TEST_SUITE_P(
    EqObject, EqParse,
    ::testing::Values(
        doc_case{"preamp_in_range", with_preamp("-3.5"), 0, preamp_is(-3.5)},
        doc_case{"preamp_20_clamps_to_12", with_preamp("20"), 0, preamp_is(12.0)},
        doc_case{"preamp_minus_30_clamps", with_preamp("-30"), 0, preamp_is(-24.0)},
        doc_case{"preamp_minus_infinity_clamps", with_preamp("-Infinity"), 0, preamp_is(-24.0)},
        doc_case{"preamp_nan_is_default", with_preamp("NaN"), 0, nullptr},
        doc_case{"preamp_string_is_default", with_preamp("\"6\""), 0, nullptr},
        doc_case{"eq_not_an_object", "{\"schema\":1,\"eq\":[{\"preamp_db\":5,\"bands\":[{}]}]}", 0,
                 nullptr},
        doc_case{"first_eq_not_an_object_wins",
                 "{\"schema\":1,\"eq\":5,\"eq\":{\"preamp_db\":6,\"bands\":[{}]}}", 0, nullptr},
        doc_case{"first_eq_object_wins",
                 "{\"schema\":1,\"eq\":{\"preamp_db\":6},\"eq\":{\"preamp_db\":3,\"bands\":[{}]}}", 0,
                 preamp_is(6.0)},
        doc_case{"bands_not_an_array", "{\"schema\":1,\"eq\":{\"bands\":{\"a\":{}}}}", 0, nullptr},
        doc_case{"bands_empty", "{\"schema\":1,\"eq\":{\"bands\":[]}}", 0, nullptr}),
    case_name);

// Band members clamp to these ranges: freq_hz 20 to 20000, gain_db -24 to 24, q 0.1 to 24.
// Infinities clamp to the nearest end, while NaN of either sign, or a non-number, leaves the
// default. enabled changes only for the literal false, so the number 0 counts as absent. Within a
// band the first member wins, and unknown members are skipped.
INSTANTIATE_TEST_SUITE_P(
    Band, EqParse,
    ::testing::Values(
        doc_case{"empty_band_takes_every_default", with_band("{}"), 0, one_band([](eq_band&) {})},
        doc_case{"band_in_range",
                 with_band("{\"enabled\":false,\"type\":\"notch\",\"freq_hz\":440.5,"
                           "\"gain_db\":-6.25,\"q\":2.5,\"slope_db_oct\":48}"),
                 0, one_band([](eq_band& b) {
                     // Every field differs from the default band, so each one must really come
                     // from the document.
                     b.enabled = 0;
                     b.type = EQ_NOTCH;
                     b.freq_hz = 440.5;
                     b.gain_db = -6.25;
                     b.q = 2.5;
                     b.slope_db_oct = 48;
                 })},
        doc_case{"freq_5_clamps_to_20", with_band("{\"freq_hz\":5}"), 0,
                 one_band([](eq_band& b) { b.freq_hz = 20.0; })},
        doc_case{"freq_30000_clamps_to_20000", with_band("{\"freq_hz\":30000}"), 0,
                 one_band([](eq_band& b) { b.freq_hz = 20000.0; })},
        doc_case{"freq_minus_infinity_clamps_to_20", with_band("{\"freq_hz\":-Infinity}"), 0,
                 one_band([](eq_band& b) { b.freq_hz = 20.0; })},
        doc_case{"freq_infinity_clamps_to_20000", with_band("{\"freq_hz\":Infinity}"), 0,
                 one_band([](eq_band& b) { b.freq_hz = 20000.0; })},
        doc_case{"freq_nan_is_default", with_band("{\"freq_hz\":NaN}"), 0, one_band([](eq_band&) {})},
        doc_case{"freq_negative_nan_is_default", with_band("{\"freq_hz\":-nan}"), 0,
                 one_band([](eq_band&) {})},
        doc_case{"gain_minus_40_clamps", with_band("{\"gain_db\":-40}"), 0,
                 one_band([](eq_band& b) { b.gain_db = -24.0; })},
        doc_case{"gain_40_clamps", with_band("{\"gain_db\":40}"), 0,
                 one_band([](eq_band& b) { b.gain_db = 24.0; })},
        doc_case{"gain_nan_is_default", with_band("{\"gain_db\":NaN}"), 0, one_band([](eq_band&) {})},
        doc_case{"q_0_clamps_to_0_1", with_band("{\"q\":0}"), 0,
                 one_band([](eq_band& b) { b.q = 0.1; })},
        doc_case{"q_100_clamps_to_24", with_band("{\"q\":100}"), 0,
                 one_band([](eq_band& b) { b.q = 24.0; })},
        doc_case{"q_nan_is_default", with_band("{\"q\":NaN}"), 0, one_band([](eq_band&) {})},
        doc_case{"enabled_number_0_is_absent", with_band("{\"enabled\":0}"), 0,
                 one_band([](eq_band&) {})},
        doc_case{"enabled_false", with_band("{\"enabled\":false}"), 0,
                 one_band([](eq_band& b) { b.enabled = 0; })},
        doc_case{"first_member_of_band_wins", with_band("{\"freq_hz\":\"50\",\"freq_hz\":50}"), 0,
                 one_band([](eq_band&) {})},
        doc_case{"unknown_band_members_ignored", with_band("{\"color\":\"red\",\"gain_db\":3}"), 0,
                 one_band([](eq_band& b) { b.gain_db = 3.0; })}),
    case_name);

// Expectation helper: one default band with only its type code replaced.
edit_fn band_type_is(int code)
{
    return one_band([code](eq_band& b) { b.type = code; });
}

// type must match a known name exactly: case, trailing spaces and prefixes all count. Any other
// string, or a number even if it equals a type code, leaves EQ_PEAKING.
INSTANTIATE_TEST_SUITE_P(
    BandType, EqParse,
    ::testing::Values(
        doc_case{"peaking", with_band("{\"type\":\"peaking\"}"), 0, band_type_is(EQ_PEAKING)},
        doc_case{"lowshelf", with_band("{\"type\":\"lowshelf\"}"), 0, band_type_is(EQ_LOWSHELF)},
        doc_case{"highshelf", with_band("{\"type\":\"highshelf\"}"), 0, band_type_is(EQ_HIGHSHELF)},
        doc_case{"highpass", with_band("{\"type\":\"highpass\"}"), 0, band_type_is(EQ_HIGHPASS)},
        doc_case{"lowpass", with_band("{\"type\":\"lowpass\"}"), 0, band_type_is(EQ_LOWPASS)},
        doc_case{"notch", with_band("{\"type\":\"notch\"}"), 0, band_type_is(EQ_NOTCH)},
        doc_case{"bandpass", with_band("{\"type\":\"bandpass\"}"), 0, band_type_is(EQ_BANDPASS)},
        doc_case{"allpass", with_band("{\"type\":\"allpass\"}"), 0, band_type_is(EQ_ALLPASS)},
        doc_case{"letter_case_differs", with_band("{\"type\":\"LowShelf\"}"), 0,
                 band_type_is(EQ_PEAKING)},
        doc_case{"not_in_table", with_band("{\"type\":\"shelf\"}"), 0, band_type_is(EQ_PEAKING)},
        doc_case{"trailing_space", with_band("{\"type\":\"notch \"}"), 0, band_type_is(EQ_PEAKING)},
        doc_case{"prefix_of_a_name", with_band("{\"type\":\"low\"}"), 0, band_type_is(EQ_PEAKING)},
        doc_case{"type_as_code_number", with_band("{\"type\":3}"), 0, band_type_is(EQ_PEAKING)}),
    case_name);

// Expectation helper: one default band with only slope_db_oct replaced.
edit_fn slope_is(int slope)
{
    return one_band([slope](eq_band& b) { b.slope_db_oct = slope; });
}

// slope_db_oct is not clamped, unlike the other band numbers. Like schema, it is truncated toward
// zero and saturated to the int range. For example, 24.9 gives 24, -0.9 gives 0, -12 is kept and
// 1e12 gives INT_MAX. NaN or a string keeps the default 12.
INSTANTIATE_TEST_SUITE_P(
    BandSlope, EqParse,
    ::testing::Values(
        doc_case{"slope_24_9_truncates_to_24", with_band("{\"slope_db_oct\":24.9}"), 0, slope_is(24)},
        doc_case{"slope_minus_12_kept", with_band("{\"slope_db_oct\":-12}"), 0, slope_is(-12)},
        doc_case{"slope_minus_0_9_truncates_to_0", with_band("{\"slope_db_oct\":-0.9}"), 0,
                 slope_is(0)},
        doc_case{"slope_huge_saturates", with_band("{\"slope_db_oct\":1e12}"), 0, slope_is(INT_MAX)},
        doc_case{"slope_minus_huge_saturates", with_band("{\"slope_db_oct\":-1e12}"), 0,
                 slope_is(INT_MIN)},
        doc_case{"slope_infinity_saturates", with_band("{\"slope_db_oct\":Infinity}"), 0,
                 slope_is(INT_MAX)},
        doc_case{"slope_nan_is_default", with_band("{\"slope_db_oct\":NaN}"), 0, slope_is(12)},
        doc_case{"slope_string_is_default", with_band("{\"slope_db_oct\":\"24\"}"), 0,
                 slope_is(12)}),
    case_name);

// n band objects with frequencies 100, 101, ... so that order shows.
std::string numbered_bands(int n)
{
    // For n = 3 this yields {"freq_hz":100},{"freq_hz":101},{"freq_hz":102}. Commas go only
    // between elements, so the result is valid inside an array by itself.
    std::string s;
    for (int i = 0; i < n; i++) {
        if (i) s += ",";
        s += "{\"freq_hz\":" + std::to_string(100 + i) + "}";
    }
    return s;
}

// Matches numbered_bands(n): n default bands whose freq_hz is 100 + i. It writes bands[i]
// directly, so n must not exceed EQ_MAX_BANDS; the twenty-band case therefore passes 16.
edit_fn numbered(int n)
{
    return [n](eq_config& c) {
        c.band_count = n;
        for (int i = 0; i < n; i++) {
            c.bands[i] = default_band();
            c.bands[i].freq_hz = 100.0 + i;
        }
    };
}

// For n = 3 this yields "0,1,2,". The trailing comma lets it sit directly in front of further
// elements.
std::string numbers(int n)
{
    std::string s;
    for (int i = 0; i < n; i++) s += std::to_string(i) + ",";
    return s;
}

// Only object elements fill band slots, in document order; numbers, strings, null, booleans and
// nested arrays are skipped without using a slot. Past sixteen objects, further objects are
// dropped, but the whole text must still be well formed. In the mixed case, the two objects get
// 100 and 101 because skipped elements take no slot.
INSTANTIATE_TEST_SUITE_P(
    BandList, EqParse,
    ::testing::Values(
        doc_case{"three_bands_in_order", with_band(numbered_bands(3)), 0, numbered(3)},
        doc_case{"sixteen_bands", with_band(numbered_bands(16)), 0, numbered(16)},
        doc_case{"twenty_bands_keep_sixteen", with_band(numbered_bands(20)), 0, numbered(16)},
        doc_case{"twenty_numbers_then_three_objects",
                 with_band(numbers(20) + numbered_bands(3)), 0, numbered(3)},
        doc_case{"non_objects_skipped_between",
                 with_band("1,{\"freq_hz\":100},\"x\",null,[{}],true,{\"freq_hz\":101},false"), 0,
                 numbered(2)},
        // Sixteen bands fill the record; a malformed element after them
        // still fails the whole text at the reader.
        doc_case{"syntax_error_after_sixteen_bands", with_band(numbered_bands(17) + ",}"), -1,
                 nullptr}),
    case_name);

// Loudness members clamp to these ranges: max_lf_boost_db 0 to 24, lf_corner_hz 20 to 1000,
// max_hf_boost_db 0 to 24, hf_corner_hz 1000 to 20000, strength 0 to 1. ref_volume_index is only
// truncated and saturated, never clamped. NaN keeps each default. A loudness value that is not an
// object, including an array or a first member of the wrong kind, leaves every default. enabled
// turns on only for the literal true.
INSTANTIATE_TEST_SUITE_P(
    Loudness, EqParse,
    ::testing::Values(
        doc_case{"all_members_in_range",
                 with_loudness("\"enabled\":true,\"ref_volume_index\":20,\"max_lf_boost_db\":6,"
                               "\"lf_corner_hz\":90,\"max_hf_boost_db\":2,\"hf_corner_hz\":9000,"
                               "\"strength\":0.5"),
                 0, edit_fn([](eq_config& c) {
                     // Every value lies inside its range and differs from its default, so each is
                     // kept as given.
                     c.loudness_enabled = 1;
                     c.ref_volume_index = 20;
                     c.max_lf_boost_db = 6.0;
                     c.lf_corner_hz = 90.0;
                     c.max_hf_boost_db = 2.0;
                     c.hf_corner_hz = 9000.0;
                     c.strength = 0.5;
                 })},
        doc_case{"empty_object_gives_defaults", with_loudness(""), 0, nullptr},
        doc_case{"not_an_object_gives_defaults", "{\"schema\":1,\"loudness\":true}", 0, nullptr},
        doc_case{"array_gives_defaults",
                 "{\"schema\":1,\"loudness\":[{\"enabled\":true,\"strength\":0.1}]}", 0, nullptr},
        doc_case{"enabled_number_is_off", with_loudness("\"enabled\":1"), 0, nullptr},
        doc_case{"low_values_clamp",
                 with_loudness("\"max_lf_boost_db\":-1,\"lf_corner_hz\":5,\"max_hf_boost_db\":-2,"
                               "\"hf_corner_hz\":500,\"strength\":-0.5"),
                 0, edit_fn([](eq_config& c) {
                     // Each value sits below its range and rises to the lower end: -1 to 0, 5 to
                     // 20, -2 to 0, 500 to 1000, -0.5 to 0.
                     c.max_lf_boost_db = 0.0;
                     c.lf_corner_hz = 20.0;
                     c.max_hf_boost_db = 0.0;
                     c.hf_corner_hz = 1000.0;
                     c.strength = 0.0;
                 })},
        doc_case{"high_values_clamp",
                 with_loudness("\"max_lf_boost_db\":30,\"lf_corner_hz\":5000,\"max_hf_boost_db\":25,"
                               "\"hf_corner_hz\":30000,\"strength\":2"),
                 0, edit_fn([](eq_config& c) {
                     // Each value sits above its range and falls to the upper end: 30 to 24, 5000
                     // to 1000, 25 to 24, 30000 to 20000, 2 to 1.
                     c.max_lf_boost_db = 24.0;
                     c.lf_corner_hz = 1000.0;
                     c.max_hf_boost_db = 24.0;
                     c.hf_corner_hz = 20000.0;
                     c.strength = 1.0;
                 })},
        doc_case{"infinite_values_clamp",
                 with_loudness("\"max_lf_boost_db\":Infinity,\"strength\":-Infinity"), 0,
                 edit_fn([](eq_config& c) {
                     // Infinity and -Infinity clamp like finite values; the members not given keep
                     // their defaults.
                     c.max_lf_boost_db = 24.0;
                     c.strength = 0.0;
                 })},
        doc_case{"nan_values_are_defaults",
                 with_loudness("\"ref_volume_index\":NaN,\"max_lf_boost_db\":NaN,\"lf_corner_hz\":NaN,"
                               "\"max_hf_boost_db\":NaN,\"hf_corner_hz\":NaN,\"strength\":NaN"),
                 0, nullptr},
        doc_case{"ref_volume_index_0_kept", with_loudness("\"ref_volume_index\":0"), 0,
                 edit_fn([](eq_config& c) { c.ref_volume_index = 0; })},
        doc_case{"ref_volume_index_negative_kept", with_loudness("\"ref_volume_index\":-5"), 0,
                 edit_fn([](eq_config& c) { c.ref_volume_index = -5; })},
        doc_case{"ref_volume_index_above_40_kept", with_loudness("\"ref_volume_index\":100"), 0,
                 edit_fn([](eq_config& c) { c.ref_volume_index = 100; })},
        doc_case{"ref_volume_index_truncates", with_loudness("\"ref_volume_index\":14.7"), 0,
                 edit_fn([](eq_config& c) { c.ref_volume_index = 14; })},
        doc_case{"ref_volume_index_saturates", with_loudness("\"ref_volume_index\":1e10"), 0,
                 edit_fn([](eq_config& c) { c.ref_volume_index = INT_MAX; })},
        doc_case{"ref_volume_index_saturates_low", with_loudness("\"ref_volume_index\":-1e10"), 0,
                 edit_fn([](eq_config& c) { c.ref_volume_index = INT_MIN; })},
        doc_case{"first_loudness_wins",
                 "{\"schema\":1,\"loudness\":7,\"loudness\":{\"enabled\":true}}", 0, nullptr}),
    case_name);

// A null text must be rejected and must still zero the whole record. The fill pattern exposes any
// field left unwritten.
TEST(EqParseNull, NullTextIsRejectedWithAZeroRecord)
{
    eq_config got;
    memset(&got, 0x5A, sizeof got);
    EXPECT_EQ(eq_parse(nullptr, &got), -1);
    eq_config zero;
    memset(&zero, 0, sizeof zero);
    expect_config_eq(got, zero);
}

TEST(EqParseFullDocument, ReadsATypicalAppDocument)
{
    const char* text =
        "{\n"
        "  \"schema\": 1,\n"
        "  \"preset_name\": \"Car \\u00e9t\\u00e9\",\n"
        "  \"bypass\": false,\n"
        "  \"eq\": {\n"
        "    \"preamp_db\": -4.5,\n"
        "    \"bands\": [\n"
        "      {\"enabled\": true, \"type\": \"lowshelf\", \"freq_hz\": 80, \"gain_db\": 4,"
        " \"q\": 0.707, \"slope_db_oct\": 24},\n"
        "      {\"enabled\": true, \"type\": \"peaking\", \"freq_hz\": 2500, \"gain_db\": -3,"
        " \"q\": 1.4},\n"
        "      {\"enabled\": false, \"type\": \"highpass\", \"freq_hz\": 25, \"q\": 0.5,"
        " \"slope_db_oct\": 48}\n"
        "    ]\n"
        "  },\n"
        "  \"loudness\": {\"enabled\": true, \"ref_volume_index\": 18, \"strength\": 0.6}\n"
        "}\n";
    // Starts from the accepted defaults, so loudness members the document omits keep their
    // defaults.
    eq_config want = accepted_defaults();
    strcpy(want.preset_name, "Car \xC3\xA9t\xC3\xA9");
    want.preamp_db = -4.5;
    want.band_count = 3;
    // Band 1 omits slope_db_oct, so it keeps 12. Band 2 omits gain_db, so it keeps 0.0. Slots 3
    // onward stay zero.
    want.bands[0] = {1, EQ_LOWSHELF, 80.0, 4.0, 0.707, 24};
    want.bands[1] = {1, EQ_PEAKING, 2500.0, -3.0, 1.4, 12};
    want.bands[2] = {0, EQ_HIGHPASS, 25.0, 0.0, 0.5, 48};
    want.loudness_enabled = 1;
    want.ref_volume_index = 18;
    want.strength = 0.6;

    // Left uninitialised, because the comparison covers every field, so eq_parse must write them
    // all.
    eq_config got;
    EXPECT_EQ(eq_parse(text, &got), 0);
    expect_config_eq(got, want);
}

TEST(EqParseReuse, ARejectedDocumentClearsAnEarlierAcceptedOne)
{
    // The first parse fills five bands. Parsing the truncated second text into the same record
    // must then zero all of it, including those bands. A rejected parse never leaves the earlier
    // configuration in place.
    eq_config cfg;
    ASSERT_EQ(eq_parse(with_band(numbered_bands(5)).c_str(), &cfg), 0);
    // ASSERT stops the test here if the first parse failed, since the clearing check would then
    // prove nothing.
    ASSERT_EQ(cfg.band_count, 5);
    EXPECT_EQ(eq_parse("{\"schema\":1", &cfg), -1);
    eq_config zero;
    memset(&zero, 0, sizeof zero);
    expect_config_eq(cfg, zero);
}

}  // namespace
