// The JSON reader: structure, literals, numbers, string decoding, buffer
// growth, the nesting bound and the release of everything on failure (the
// last is checked by LeakSanitizer in the sanitizer build).
#include "eq/json.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <malloc.h>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
// Set when GCC reports an AddressSanitizer build; the buffer-growth test then checks the
// allocation size exactly instead of as a lower bound.
#define SD_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the same build through __has_feature rather than a predefined macro.
#define SD_ASAN 1
#endif
#endif

namespace {

// A pointer no reader may write into *out on failure.
mj_node* const UNTOUCHED = reinterpret_cast<mj_node*>(0x1);

// One input the reader must refuse; name becomes the generated test's suffix, so it must be unique
// and made only of letters, digits and underscores.
struct reject_case {
    const char* name;
    std::string text;
};
// gtest prints parameters on failure; printing only the name keeps reports short and free of raw
// control bytes from the text.
static void PrintTo(const reject_case& c, std::ostream* os) { *os << c.name; }


class ReaderRejects : public ::testing::TestWithParam<reject_case> {};

TEST_P(ReaderRejects, FailsAndLeavesOutputUnwritten)
{
    // Starting from a non-null sentinel that is never a real allocation lets the check below catch
    // any write to *out, even a write of nullptr.
    mj_node* out = UNTOUCHED;
    // The reader returns the byte after the value it read, or nullptr when the text is not a
    // value.
    const char* end = mj__val(GetParam().text.c_str(), &out);
    EXPECT_EQ(end, nullptr);
    EXPECT_EQ(out, UNTOUCHED);
}

// Each case must fail as a whole. Several fail only deep inside, after complete members and values
// were already built, which is where the sanitizer build would see anything not released. The
// vertical-tab case is refused, while the same byte before a number is accepted, because strtod,
// which reads numbers, skips it by itself.
INSTANTIATE_TEST_SUITE_P(
    Syntax, ReaderRejects,
    ::testing::Values(
        reject_case{"empty", ""},
        reject_case{"whitespace_only", " \t\r\n "},
        reject_case{"vertical_tab_is_not_whitespace_before_a_literal", "\vtrue"},
        reject_case{"array_trailing_comma", "[1,]"},
        reject_case{"object_trailing_comma", "{\"a\":1,}"},
        reject_case{"array_missing_comma", "[1 2]"},
        reject_case{"array_leading_comma", "[,1]"},
        reject_case{"member_missing_colon", "{\"a\" 1}"},
        reject_case{"member_missing_value", "{\"a\":}"},
        reject_case{"unquoted_key", "{a:1}"},
        reject_case{"single_quoted_key", "{'a':1}"},
        reject_case{"number_key", "{1:1}"},
        reject_case{"open_array", "[1, 2"},
        reject_case{"open_array_after_comma", "[1,"},
        reject_case{"open_object", "{\"a\":1"},
        reject_case{"open_object_bare", "{"},
        reject_case{"unterminated_string", "\"abc"},
        reject_case{"unterminated_string_after_escape", "\"abc\\"},
        reject_case{"unterminated_key", "{\"abc"},
        reject_case{"escape_x", "\"\\x41\""},
        reject_case{"escape_u_bad_digit", "\"\\u12G4\""},
        reject_case{"escape_u_short", "\"\\u12\""},
        reject_case{"escape_u_at_end", "\"\\u12"},
        reject_case{"escape_capital_u", "\"\\U0041\""},
        reject_case{"lower_case_nan", "nan"},
        reject_case{"lower_case_nan_in_array", "[nan]"},
        reject_case{"short_true", "tru"},
        reject_case{"short_false", "fals"},
        reject_case{"short_null", "nul"},
        reject_case{"capital_true", "True"},
        reject_case{"lone_minus", "-"},
        reject_case{"lone_plus", "+"},
        reject_case{"lone_point", "."},
        reject_case{"closing_bracket", "]"},
        reject_case{"fault_deep_inside", "{\"k\":[1,2,{\"x\":[true,\"s\",{\"y\":tru}]}],\"z\":3}"},
        reject_case{"fault_after_complete_members", "{\"a\":[1,2,3],\"b\":\"s\",\"c\" 1}"},
        reject_case{"key_read_value_fails", "{\"a\":1,\"key\":\"open}"},
        reject_case{"bad_separator_in_object", "{\"a\":1;\"b\":2}"},
        reject_case{"bad_separator_in_array", "[1;2]"}),
    [](const ::testing::TestParamInfo<reject_case>& info) { return std::string(info.param.name); });

// consumed counts from the start of text to the returned end, so it includes leading whitespace:
// the whitespace_before case reads four whitespace bytes and one digit, 5 in all.
struct number_case {
    const char* name;
    const char* text;
    double value;       // ignored when is_nan
    bool is_nan;
    size_t consumed;    // bytes of text read
};
static void PrintTo(const number_case& c, std::ostream* os) { *os << c.name; }


class ReaderNumbers : public ::testing::TestWithParam<number_case> {};

// Each case is a whole value: the node must be a number with no string and no children, and end
// must sit exactly consumed bytes in.
TEST_P(ReaderNumbers, ReadsWhatStrtodAccepts)
{
    const number_case& c = GetParam();
    mj_node* n = nullptr;
    const char* end = mj__val(c.text, &n);
    ASSERT_NE(end, nullptr);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->type, MJ_NUMBER);
    // NaN never compares equal, so NaN cases only check the class of the value, and their value
    // column is ignored.
    if (c.is_nan) EXPECT_TRUE(std::isnan(n->number));
    else EXPECT_EQ(n->number, c.value);
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed);
    EXPECT_EQ(n->string, nullptr);
    EXPECT_EQ(n->child, nullptr);
    mj_free(n);
}

// Whatever strtod takes is taken, and reading stops where strtod stops: "12," gives 12 after 2
// bytes and leaves the comma; "1e999" overflows to infinity and "1e-999" underflows to zero
// without failing.
INSTANTIATE_TEST_SUITE_P(
    Strtod, ReaderNumbers,
    ::testing::Values(
        number_case{"integer", "42", 42.0, false, 2},
        number_case{"negative", "-7.25", -7.25, false, 5},
        number_case{"leading_plus", "+5", 5.0, false, 2},
        number_case{"hexadecimal", "0x10", 16.0, false, 4},
        number_case{"leading_point", ".5", 0.5, false, 2},
        number_case{"exponent", "1e3", 1000.0, false, 3},
        number_case{"leading_zeros", "007", 7.0, false, 3},
        number_case{"infinity", "Infinity", INFINITY, false, 8},
        number_case{"negative_infinity", "-Infinity", -INFINITY, false, 9},
        number_case{"short_inf", "inf", INFINITY, false, 3},
        number_case{"overflow_to_infinity", "1e999", INFINITY, false, 5},
        number_case{"underflow_to_zero", "1e-999", 0.0, false, 6},
        number_case{"nan_word", "NaN", 0.0, true, 3},
        number_case{"nan_capitals", "NAN", 0.0, true, 3},
        number_case{"stops_at_comma", "12,", 12.0, false, 2},
        number_case{"whitespace_before", " \t\r\n3", 3.0, false, 5},
        // strtod skips vertical tab and form feed by itself.
        number_case{"vertical_tab_before_number", "\v\f9", 9.0, false, 3}),
    [](const ::testing::TestParamInfo<number_case>& info) { return std::string(info.param.name); });

// rest is the text right after the returned end; the reader compares only the literal's letters,
// so refusing "truex" is left to the caller's check of what follows the value.
struct literal_case {
    const char* name;
    const char* text;
    int type;
    int boolean;
    const char* rest;   // what the reader leaves to the caller
};
static void PrintTo(const literal_case& c, std::ostream* os) { *os << c.name; }


class ReaderLiterals : public ::testing::TestWithParam<literal_case> {};

// A literal is accepted from its letters alone; leading whitespace is skipped first, and end
// points at whatever follows the last letter.
TEST_P(ReaderLiterals, ComparesPrefixOnly)
{
    const literal_case& c = GetParam();
    mj_node* n = nullptr;
    const char* end = mj__val(c.text, &n);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(n->type, c.type);
    EXPECT_EQ(n->boolean, c.boolean);
    EXPECT_STREQ(end, c.rest);
    mj_free(n);
}

INSTANTIATE_TEST_SUITE_P(
    Literals, ReaderLiterals,
    ::testing::Values(literal_case{"true", "true", MJ_BOOL, 1, ""},
                      literal_case{"false", "false", MJ_BOOL, 0, ""},
                      literal_case{"null", "null", MJ_NULL, 0, ""},
                      literal_case{"truex_leaves_x", "truex", MJ_BOOL, 1, "x"},
                      literal_case{"falsey_leaves_y", "falsey", MJ_BOOL, 0, "y"},
                      literal_case{"nullnull_leaves_second", "nullnull", MJ_NULL, 0, "null"},
                      literal_case{"trailing_whitespace_left", " true \n", MJ_BOOL, 1, " \n"}),
    [](const ::testing::TestParamInfo<literal_case>& info) { return std::string(info.param.name); });

// Both fields are std::string, so the expected bytes may contain a NUL, as in the escaped-zero
// case built with an explicit length of 5.
struct string_case {
    const char* name;
    std::string text;      // JSON source, opening quote first
    std::string bytes;     // expected decoded bytes
};
static void PrintTo(const string_case& c, std::ostream* os) { *os << c.name; }


class ReaderStrings : public ::testing::TestWithParam<string_case> {};

TEST_P(ReaderStrings, DecodesBytes)
{
    const string_case& c = GetParam();
    char* s = nullptr;
    // mj__str wants the opening quote at text[0], returns the byte after the closing quote, and
    // gives a heap buffer that the caller releases with free.
    const char* end = mj__str(c.text.c_str(), &s);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(*end, '\0');
    ASSERT_NE(s, nullptr);
    // The buffer holds the bytes and a terminator after them.
    EXPECT_EQ(0, memcmp(s, c.bytes.data(), c.bytes.size() + 1));
    free(s);

    // The same text as a value gives a string node with those bytes.
    mj_node* n = nullptr;
    ASSERT_NE(mj__val(c.text.c_str(), &n), nullptr);
    EXPECT_EQ(n->type, MJ_STRING);
    EXPECT_EQ(0, memcmp(n->string, c.bytes.data(), c.bytes.size() + 1));
    // Only object members get keys; a string read as a lone value has none.
    EXPECT_EQ(n->key, nullptr);
    mj_free(n);
}

INSTANTIATE_TEST_SUITE_P(
    Decoding, ReaderStrings,
    ::testing::Values(
        string_case{"empty", "\"\"", ""},
        string_case{"plain", "\"abc\"", "abc"},
        string_case{"simple_escapes", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
        string_case{"u_one_byte", "\"\\u0041\"", "A"},
        string_case{"u_e_acute", "\"\\u00e9\"", "\xC3\xA9"},
        string_case{"u_upper_case_hex", "\"\\u00C9\"", "\xC3\x89"},
        string_case{"u_last_two_byte", "\"\\u07FF\"", "\xDF\xBF"},
        string_case{"u_first_three_byte", "\"\\u0800\"", "\xE0\xA0\x80"},
        string_case{"u_highest", "\"\\uffff\"", "\xEF\xBF\xBF"},
        string_case{"surrogate_pair_unpaired", "\"\\ud83d\\ude00\"",
                    "\xED\xA0\xBD\xED\xB8\x80"},
        string_case{"lone_low_surrogate", "\"\\udc00\"", "\xED\xB0\x80"},
        string_case{"raw_tab_kept", "\"a\tb\"", "a\tb"},
        string_case{"raw_line_feed_kept", "\"a\nb\"", "a\nb"},
        string_case{"raw_control_byte_kept", "\"\x01\x1f\"", "\x01\x1f"},
        string_case{"invalid_utf8_kept", "\"\xff\xfe\xc3\"", "\xff\xfe\xc3"},
        string_case{"escaped_zero_ends_consumer_view", "\"ab\\u0000cd\"",
                    std::string("ab\0cd", 5)}),
    [](const ::testing::TestParamInfo<string_case>& info) { return std::string(info.param.name); });

// No whitespace is skipped before the quote, so a leading space fails like a missing quote; none
// of the three failures may write *s.
TEST(ReaderStrings, StrNeedsOpeningQuote)
{
    char* s = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(mj__str("abc\"", &s), nullptr);
    EXPECT_EQ(mj__str(" \"abc\"", &s), nullptr);
    EXPECT_EQ(mj__str("", &s), nullptr);
    EXPECT_EQ(s, reinterpret_cast<char*>(0x1));
}

TEST(ReaderStrings, StrStopsAfterClosingQuote)
{
    const char* text = "\"ab\" , 1";
    char* s = nullptr;
    const char* end = mj__str(text, &s);
    ASSERT_NE(end, nullptr);
    // The end is one past the closing quote: the quote is at index 3, so end is text + 4, leaving
    // " , 1" unread.
    EXPECT_EQ(end, text + 4);
    EXPECT_STREQ(s, "ab");
    free(s);
}

TEST(ReaderStrings, StrFailureLeavesOutputUnwritten)
{
    // Failures at the end of input, on an unknown escape, on a bad hex digit and on a backslash as
    // the last byte.
    for (const char* text : {"\"abc", "\"\\x\"", "\"\\u12G4\"", "\"\\"}) {
        char* s = reinterpret_cast<char*>(0x1);
        EXPECT_EQ(mj__str(text, &s), nullptr) << text;
        EXPECT_EQ(s, reinterpret_cast<char*>(0x1)) << text;
    }
}

// The string buffer starts at 16 bytes and doubles before a step whenever
// the stored length + 4 reaches the capacity; one step stores one to three
// bytes. The capacity is the size of the returned allocation. With
// AddressSanitizer malloc_usable_size is exactly the requested size; with
// glibc it may be a little more, so only the lower bound is checked there.
struct capacity_case {
    const char* name;
    std::string body;      // between the quotes
    size_t stored;         // decoded length
    size_t capacity;
};
static void PrintTo(const capacity_case& c, std::ostream* os) { *os << c.name; }


class ReaderStringBuffer : public ::testing::TestWithParam<capacity_case> {};

static std::string repeat(const std::string& s, size_t n)
{
    std::string r;
    for (size_t i = 0; i < n; i++) r += s;
    return r;
}

// The body is wrapped in quotes and the stored length is taken with strlen, which works only
// because no case here stores a NUL.
TEST_P(ReaderStringBuffer, DoublesBeforeTheStepThatWouldCrowdIt)
{
    const capacity_case& c = GetParam();
    std::string text = "\"" + c.body + "\"";
    char* s = nullptr;
    ASSERT_NE(mj__str(text.c_str(), &s), nullptr);
    EXPECT_EQ(strlen(s), c.stored);
    // malloc_usable_size is the glibc extension from malloc.h; it reports the size of the
    // allocation behind s, which is the buffer's capacity.
    size_t usable = malloc_usable_size(s);
#ifdef SD_ASAN
    EXPECT_EQ(usable, c.capacity);
#else
    EXPECT_GE(usable, c.capacity);
#endif
    free(s);
}

// Worked against the rule above: twelve bytes stay at 16 because before the twelfth step 11 + 4 =
// 15 is below 16, while the thirteenth finds 12 + 4 = 16 and doubles to 32; likewise 28 bytes stay
// at 32, and 29 find 28 + 4 = 32 and go to 64. Seven two-byte escapes find 12 + 4 = 16 before the
// seventh step; thirteen escaped newlines store one byte per step and grow like thirteen plain
// bytes.
INSTANTIATE_TEST_SUITE_P(
    Growth, ReaderStringBuffer,
    ::testing::Values(
        capacity_case{"empty", "", 0, 16},
        capacity_case{"eleven_bytes", std::string(11, 'a'), 11, 16},
        capacity_case{"twelve_bytes_stay", std::string(12, 'a'), 12, 16},
        capacity_case{"thirteen_bytes_double", std::string(13, 'a'), 13, 32},
        capacity_case{"twenty_eight_bytes", std::string(28, 'a'), 28, 32},
        capacity_case{"twenty_nine_bytes", std::string(29, 'a'), 29, 64},
        capacity_case{"sixty_bytes", std::string(60, 'a'), 60, 64},
        capacity_case{"sixty_one_bytes", std::string(61, 'a'), 61, 128},
        // Four three-byte steps store 12 bytes from 24 source bytes: the
        // check counts stored bytes, not source bytes.
        capacity_case{"four_three_byte_escapes", repeat("\\u20ac", 4), 12, 16},
        capacity_case{"four_three_byte_escapes_then_one", repeat("\\u20ac", 4) + "a", 13, 32},
        // Stored length 10, then a three-byte step: 10 + 4 < 16, no growth.
        capacity_case{"three_byte_step_at_ten", std::string(10, 'a') + "\\u20ac", 13, 16},
        capacity_case{"six_two_byte_escapes", repeat("\\u00e9", 6), 12, 16},
        capacity_case{"seven_two_byte_escapes", repeat("\\u00e9", 7), 14, 32},
        capacity_case{"escaped_newlines", repeat("\\n", 13), 13, 32}),
    [](const ::testing::TestParamInfo<capacity_case>& info) { return std::string(info.param.name); });

TEST(ReaderStringBuffer, LongStringsAtEveryDoublingBoundary)
{
    // For each capacity the three lengths sit on either side of growth: cap - 5 and cap - 4 finish
    // without it, and cap - 3 finds (cap - 4) + 4 = cap before its last step and doubles, up to a
    // buffer of 131072 bytes.
    for (size_t cap = 16; cap <= 65536; cap *= 2) {
        for (size_t len : {cap - 5, cap - 4, cap - 3}) {
            std::string body;
            // Letters cycling from a to z make any copy that drops, repeats or shifts bytes across
            // a doubling differ from the body.
            for (size_t i = 0; i < len; i++) body += static_cast<char>('a' + i % 26);
            std::string text = "\"" + body + "\"";
            char* s = nullptr;
            ASSERT_NE(mj__str(text.c_str(), &s), nullptr) << len;
            EXPECT_EQ(std::string(s), body) << len;
            free(s);
        }
    }
}

TEST(ReaderStructure, EmptyContainers)
{
    // Whitespace inside an empty container is allowed and leaves child null.
    for (const char* text : {"[]", "{ }", "[ \t\r\n]", "{}"}) {
        mj_node* n = nullptr;
        const char* end = mj__val(text, &n);
        ASSERT_NE(end, nullptr) << text;
        EXPECT_EQ(*end, '\0') << text;
        EXPECT_EQ(n->type, text[0] == '[' ? MJ_ARRAY : MJ_OBJECT) << text;
        EXPECT_EQ(n->child, nullptr) << text;
        mj_free(n);
    }
}

TEST(ReaderStructure, ListsKeepDocumentOrderWithKeysOnMembersOnly)
{
    // Spaces around every token and trailing text after the value; the reader stops after the
    // closing brace and returns " rest".
    const char* text = " { \"x\" : [ 1 , \"s\" , { \"y\" : null } , [ ] ] , \"z\" : true } rest";
    mj_node* root = nullptr;
    const char* end = mj__val(text, &root);
    ASSERT_NE(end, nullptr);
    EXPECT_STREQ(end, " rest");
    ASSERT_EQ(root->type, MJ_OBJECT);
    EXPECT_EQ(root->key, nullptr);

    // Containers link their first element through child and the rest through next, in document
    // order.
    const mj_node* x = root->child;
    ASSERT_NE(x, nullptr);
    EXPECT_STREQ(x->key, "x");
    ASSERT_EQ(x->type, MJ_ARRAY);

    const mj_node* e = x->child;
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, MJ_NUMBER);
    EXPECT_EQ(e->number, 1.0);
    EXPECT_EQ(e->key, nullptr);
    e = e->next;
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, MJ_STRING);
    EXPECT_STREQ(e->string, "s");
    EXPECT_EQ(e->key, nullptr);
    e = e->next;
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, MJ_OBJECT);
    ASSERT_NE(e->child, nullptr);
    EXPECT_STREQ(e->child->key, "y");
    EXPECT_EQ(e->child->type, MJ_NULL);
    EXPECT_EQ(e->child->next, nullptr);
    e = e->next;
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, MJ_ARRAY);
    EXPECT_EQ(e->child, nullptr);
    EXPECT_EQ(e->next, nullptr);

    const mj_node* z = x->next;
    ASSERT_NE(z, nullptr);
    EXPECT_STREQ(z->key, "z");
    EXPECT_EQ(z->type, MJ_BOOL);
    EXPECT_EQ(z->boolean, 1);
    EXPECT_EQ(z->next, nullptr);
    mj_free(root);
}

TEST(ReaderStructure, DuplicateKeysAreKeptAndTheFirstIsFound)
{
    mj_node* root = nullptr;
    // Both "a" members are kept, so the object has three children.
    ASSERT_NE(mj__val("{\"a\":1,\"b\":3,\"a\":2}", &root), nullptr);
    const mj_node* m = root->child;
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->key, "a");
    EXPECT_EQ(m->number, 1.0);
    ASSERT_NE(m->next, nullptr);
    ASSERT_NE(m->next->next, nullptr);
    EXPECT_STREQ(m->next->next->key, "a");
    EXPECT_EQ(m->next->next->number, 2.0);

    // The lookup returns the first match in document order, the member worth 1, not the later one
    // worth 2.
    const mj_node* found = mj_member(root, "a");
    EXPECT_EQ(found, m);
    mj_free(root);
}

struct member_case {
    const char* name;
    const char* doc;
    const char* key;
    double number;   // expected number of the found member; NAN: none found
};
static void PrintTo(const member_case& c, std::ostream* os) { *os << c.name; }


class ReaderMember : public ::testing::TestWithParam<member_case> {};

TEST_P(ReaderMember, FirstKeyEqualByteForByte)
{
    const member_case& c = GetParam();
    mj_node* root = nullptr;
    ASSERT_NE(mj__val(c.doc, &root), nullptr);
    // mj_member looks only at root's direct children and compares whole keys byte for byte; a null
    // root gives null.
    const mj_node* m = mj_member(root, c.key);
    if (std::isnan(c.number)) {
        EXPECT_EQ(m, nullptr);
    } else {
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->number, c.number);
    }
    mj_free(root);
}

// Array elements have no key, so even the empty key finds nothing in an array, while an object
// member named by the empty string is found.
INSTANTIATE_TEST_SUITE_P(
    Lookup, ReaderMember,
    ::testing::Values(member_case{"present", "{\"a\":1,\"b\":2}", "b", 2.0},
                      member_case{"absent", "{\"a\":1}", "b", NAN},
                      member_case{"empty_object", "{}", "a", NAN},
                      member_case{"case_differs", "{\"A\":1}", "a", NAN},
                      member_case{"prefix_is_no_match", "{\"ab\":1}", "a", NAN},
                      member_case{"empty_key", "{\"\":5}", "", 5.0},
                      member_case{"array_elements_have_no_key", "[1,2]", "", NAN},
                      member_case{"nested_members_not_searched", "{\"o\":{\"a\":1}}", "a", NAN}),
    [](const ::testing::TestParamInfo<member_case>& info) { return std::string(info.param.name); });

TEST(ReaderMember, NullObjectFindsNothing)
{
    EXPECT_EQ(mj_member(nullptr, "a"), nullptr);
}

TEST(ReaderFree, NullIsNothing)
{
    mj_free(nullptr);
}

// depth openers then depth closers: nested_arrays(3) is "[[[]]]", three levels.
static std::string nested_arrays(size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

// Each level wraps the next in {"a":...} around a final 1, so depth counts objects.
static std::string nested_objects(size_t depth)
{
    std::string s;
    for (size_t i = 0; i < depth; i++) s += "{\"a\":";
    s += "1";
    for (size_t i = 0; i < depth; i++) s += "}";
    return s;
}

struct depth_case {
    const char* name;
    std::string text;
    bool accepted;
};
static void PrintTo(const depth_case& c, std::ostream* os) { *os << c.name; }


class ReaderDepth : public ::testing::TestWithParam<depth_case> {};

TEST_P(ReaderDepth, BoundedAtMaxDepth)
{
    const depth_case& c = GetParam();
    // Refused inputs must leave n as the sentinel, as for every other syntax error.
    mj_node* n = UNTOUCHED;
    const char* end = mj__val(c.text.c_str(), &n);
    if (c.accepted) {
        ASSERT_NE(end, nullptr);
        EXPECT_EQ(*end, '\0');
        mj_free(n);
    } else {
        EXPECT_EQ(end, nullptr);
        EXPECT_EQ(n, UNTOUCHED);
    }
}

// The bound is 512 containers open at once, counted across arrays and objects alike: one object
// around 511 arrays is accepted and around 512 is not, and two sibling branches of 511 under one
// array reach only 512. Both million-level inputs fail at the bound, so neither the length nor the
// missing closers decide the outcome.
INSTANTIATE_TEST_SUITE_P(
    Nesting, ReaderDepth,
    ::testing::Values(
        depth_case{"arrays_at_bound", nested_arrays(512), true},
        depth_case{"arrays_past_bound", nested_arrays(513), false},
        depth_case{"objects_at_bound", nested_objects(512), true},
        depth_case{"objects_past_bound", nested_objects(513), false},
        depth_case{"mixed_at_bound",
                   "{\"a\":" + nested_arrays(511) + "}", true},
        depth_case{"mixed_past_bound", "{\"a\":" + nested_arrays(512) + "}", false},
        // Siblings do not add depth.
        depth_case{"wide_at_bound",
                   "[" + nested_arrays(511) + "," + nested_arrays(511) + "]",
                   true},
        depth_case{"million_open_brackets", std::string(1000000, '['), false},
        depth_case{"million_balanced_brackets", nested_arrays(1000000), false}),
    [](const ::testing::TestParamInfo<depth_case>& info) { return std::string(info.param.name); });

}  // namespace
