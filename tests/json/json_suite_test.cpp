// The public JSON parsing corpus (JSONTestSuite, test_parsing): every file
// goes through the reader with the document's rule that only whitespace may
// follow the value, and through eq_parse. No file may crash or leak (the
// sanitizer build checks that); y_ files must be accepted and n_ files
// refused, apart from the listed leniencies; i_ files may go either way.
#include "eq/eq_doc.h"
#include "eq/json.h"
#include "tests/support/root.h"

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace {

// n_ files this reader accepts on purpose.
const std::set<std::string> LENIENT_N = {
    // The text is NUL-terminated: "123" and then a NUL byte is just "123".
    "n_multidigit_number_then_00.json",
    // Numbers are whatever strtod accepts: signs, leading zeros, a point
    // without digits on one side, hexadecimal, infinity and not-a-number
    // words in any letter case (a lower-case "nan" is still refused).
    "n_number_+1.json",
    "n_number_+Inf.json",
    "n_number_-01.json",
    "n_number_-2..json",
    "n_number_-NaN.json",
    "n_number_.2e-3.json",
    "n_number_0.e1.json",
    "n_number_2.e+3.json",
    "n_number_2.e-3.json",
    "n_number_2.e3.json",
    "n_number_Inf.json",
    "n_number_NaN.json",
    "n_number_hex_1_digit.json",
    "n_number_hex_2_digits.json",
    "n_number_infinity.json",
    "n_number_minus_infinity.json",
    "n_number_neg_int_starting_with_zero.json",
    "n_number_neg_real_without_int_part.json",
    "n_number_real_without_fractional_part.json",
    "n_number_starting_with_dot.json",
    "n_number_with_leading_zero.json",
    // Raw control bytes inside strings are kept as they are.
    "n_string_unescaped_newline.json",
    "n_string_unescaped_tab.json",
};

// y_ files this reader refuses on purpose: none. (Lone and unpaired
// surrogate escapes, invalid UTF-8 and escaped NULs are all taken.)
const std::set<std::string> STRICT_Y = {};

std::string suite_dir()
{
    return std::string(testdata_dir()) + "/JSONTestSuite/test_parsing";
}

std::vector<std::string> list_files(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > 5 && n.compare(n.size() - 5, 5, ".json") == 0) names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::string slurp(const std::string& path)
{
    std::string s;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return s;
    char buf[65536];
    size_t k;
    while ((k = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, k);
    fclose(f);
    return s;
}

// The reader plus the top-level rule of the document: only whitespace
// (space, tab, line feed, carriage return) after the value.
bool accepts(const char* text)
{
    mj_node* root = nullptr;
    const char* end = mj__val(text, &root);
    if (!end) return false;
    mj_free(root);
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') end++;
    return *end == '\0';
}

class JsonTestSuite : public ::testing::Test {
protected:
    void SetUp() override
    {
        files_ = list_files(suite_dir());
        if (files_.empty()) GTEST_SKIP() << "no JSONTestSuite corpus at " << suite_dir();
    }
    std::vector<std::string> files_;
};

TEST_F(JsonTestSuite, EveryFileMatchesItsVerdictOrALeniency)
{
    int checked = 0;
    for (const std::string& name : files_) {
        std::string text = slurp(suite_dir() + "/" + name);
        bool ok = accepts(text.c_str());
        if (name[0] == 'y') {
            EXPECT_EQ(ok, STRICT_Y.count(name) == 0) << name;
            checked++;
        } else if (name[0] == 'n') {
            EXPECT_EQ(ok, LENIENT_N.count(name) != 0) << name;
            checked++;
        }
    }
    EXPECT_GT(checked, 0);
}

TEST_F(JsonTestSuite, EveryFileGoesThroughEqParse)
{
    for (const std::string& name : files_) {
        std::string text = slurp(suite_dir() + "/" + name);
        eq_config cfg;
        int rc = eq_parse(text.c_str(), &cfg);
        // None of the corpus files is an object with "schema" 1.
        EXPECT_EQ(rc, -1) << name;
        EXPECT_EQ(cfg.valid, 0) << name;
        EXPECT_EQ(cfg.band_count, 0) << name;
    }
}

TEST_F(JsonTestSuite, ListedLenienciesStillExist)
{
    // Keeps the list exact: a listed file that is missing from the corpus
    // would hide a change in the corpus.
    std::set<std::string> present(files_.begin(), files_.end());
    for (const std::string& name : LENIENT_N) EXPECT_TRUE(present.count(name)) << name;
    for (const std::string& name : STRICT_Y) EXPECT_TRUE(present.count(name)) << name;
}

}  // namespace
