// status.json: exact text, escaping of the preset name, the rewrite rule
// with an injected clock, failures that retry, and atomic replacement.
#include "eq/eq_status.h"
#include "tests/support/root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace {

class StatusFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clears the state kept between writes, so an earlier test's last body and time cannot
        // hold back this test's first write.
        eq_status_reset();
        dir = root_make("status");
        ASSERT_FALSE(dir.empty());
        path = dir + "/status.json";
    }
    void TearDown() override { root_remove(dir); }

    // A call with fixed values apart from the ones a test varies.
    void write_at(long long now_ms, unsigned underruns = 0, const char* preset = "Flat")
    {
        // Arguments in order: clock, path, volume, source, preset, schema flag, underruns, then
        // loudness lf, loudness hf and preamp in dB, as the expected text in WritesTheExactText
        // lays out.
        eq_write_status_at(now_ms, path.c_str(), 20, "media", preset, 1, underruns, 0.0, 0.0,
                           -0.3);
    }

    std::string dir;
    std::string path;
};

std::string between(const std::string& text, const std::string& open, const std::string& close)
{
    // Returns marker text instead of failing, so a missing or cut-off field shows up in the
    // compared value.
    size_t a = text.find(open);
    if (a == std::string::npos) return "<missing>";
    a += open.size();
    size_t b = text.find(close, a);
    if (b == std::string::npos) return "<unterminated>";
    return text.substr(a, b - a);
}

std::string written_preset(const std::string& text)
{
    // The match ends at the text that follows the preset, so escaped quotes inside the name do not
    // end it early.
    return between(text, "\"applied_preset\": \"", "\",\n  \"eq_schema_ok\"");
}

long long written_ts(const std::string& text)
{
    // A missing field reads as 0, since atoll of a marker gives 0.
    return atoll(between(text, "\"ts_ms\": ", ",\n").c_str());
}

TEST_F(StatusFile, WritesTheExactText)
{
    // 3.375 and 1.125 are exact binary halves and print as 3.38 and 1.12, so two-decimal output
    // rounds halves to even.
    eq_write_status_at(1700000000123LL, path.c_str(), 14, "media", "Late night", 1, 7, 3.375,
                       1.125, -0.3);
    EXPECT_EQ(read_file(path),
              "{\n"
              "  \"ts_ms\": 1700000000123,\n"
              "  \"volume_index\": 14,\n"
              "  \"active_source\": \"media\",\n"
              "  \"loudness_lf_db\": 3.38,\n"
              "  \"loudness_hf_db\": 1.12,\n"
              "  \"preamp_db\": -0.30,\n"
              "  \"applied_preset\": \"Late night\",\n"
              "  \"eq_schema_ok\": true,\n"
              "  \"underruns\": 7\n"
              "}\n");
    EXPECT_FALSE(file_exists(path + ".tmp"));
}

TEST_F(StatusFile, NullNamesAndFalseSchema)
{
    // A null source prints as none, a null preset as an empty string and schema 0 as false.
    // Underruns at the unsigned maximum prints without a sign.
    eq_write_status_at(5, path.c_str(), 0, nullptr, nullptr, 0, 4294967295u, 0.0, 0.0, -180.0);
    EXPECT_EQ(read_file(path),
              "{\n"
              "  \"ts_ms\": 5,\n"
              "  \"volume_index\": 0,\n"
              "  \"active_source\": \"none\",\n"
              "  \"loudness_lf_db\": 0.00,\n"
              "  \"loudness_hf_db\": 0.00,\n"
              "  \"preamp_db\": -180.00,\n"
              "  \"applied_preset\": \"\",\n"
              "  \"eq_schema_ok\": false,\n"
              "  \"underruns\": 4294967295\n"
              "}\n");
}

TEST_F(StatusFile, FileIsReadableByAllWhateverTheUmask)
{
    // A umask of 077 would strip the group and other bits. The file still ends up 0644, so its
    // mode does not depend on the umask.
    mode_t old = umask(077);
    write_at(1000);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(StatusFile, EscapesThePresetName)
{
    struct row {
        const char* name;
        std::string in, want;
    };
    const row rows[] = {
        {"quote backslash LF CR", "a\"b\\c\nd\re", "a\\\"b\\\\c\\nd\\u000de"},
        {"tab", "x\ty", "x\\u0009y"},
        {"other control bytes", std::string("\x01\x1f") + "z", "\\u0001\\u001fz"},
        {"DEL, slash and UTF-8 pass", "\x7f/\xc3\xa9", "\x7f/\xc3\xa9"},
        {"63 tabs are cut after 21 escapes", std::string(63, '\t'), [] {
             std::string s;
             for (int i = 0; i < 21; i++) s += "\\u0009";
             return s;
         }()},
        {"an escape still fits at 120 bytes", std::string(120, 'a') + "\t",
         std::string(120, 'a') + "\\u0009"},
        {"nothing more from 121 bytes on", std::string(121, 'a') + "\tb", std::string(121, 'a')},
        {"plain long name keeps 121 bytes", std::string(200, 'n'), std::string(121, 'n')},
        {"first byte is always converted", "\n", "\\n"},
    };
    // The limits in the rows: 21 six-byte escapes make 126 bytes, and 120 bytes plus one escape
    // also make 126. From 121 bytes of output nothing more is added, not even a plain b.
    long long t = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The clock moves on 1 ms per row. Each preset differs from the one before, so every call
        // writes at once.
        t += 1;
        write_at(t, 0, r.in.c_str());
        EXPECT_EQ(written_preset(read_file(path)), r.want);
    }
}

TEST_F(StatusFile, UnchangedBodyIsRewrittenOnlyAfterTenSeconds)
{
    const long long t0 = 1700000000000LL;
    write_at(t0);
    ASSERT_EQ(written_ts(read_file(path)), t0);
    // With the file removed, whether it reappears shows whether a later call wrote.
    ASSERT_EQ(unlink(path.c_str()), 0);

    write_at(t0 + 1);
    // The same body 1 ms and 9999 ms after the write: nothing is written.
    write_at(t0 + 9999);
    EXPECT_FALSE(file_exists(path));

    // At exactly 10000 ms the unchanged body is rewritten with the new time stamp.
    write_at(t0 + 10000);
    ASSERT_TRUE(file_exists(path));
    EXPECT_EQ(written_ts(read_file(path)), t0 + 10000);

    // The ten seconds count from the last write.
    ASSERT_EQ(unlink(path.c_str()), 0);
    // 19999 is only 9999 ms after the rewrite at t0 + 10000, so it is still too early.
    write_at(t0 + 19999);
    EXPECT_FALSE(file_exists(path));
    write_at(t0 + 20000);
    EXPECT_EQ(written_ts(read_file(path)), t0 + 20000);
}

TEST_F(StatusFile, AnyChangeIsWrittenAtOnce)
{
    struct row {
        const char* name;
        int vol;
        const char* source;
        const char* preset;
        int schema_ok;
        unsigned underruns;
        double lf, hf, preamp;
    };
    const row base = {"base", 20, "media", "Flat", 1, 0, 1.0, 0.5, -0.3};
    // Each row changes one field from base. 1.01 and -0.31 print differently from 1.00 and -0.30
    // at two decimals.
    const row rows[] = {
        {"volume", 21, "media", "Flat", 1, 0, 1.0, 0.5, -0.3},
        {"source", 20, "phone", "Flat", 1, 0, 1.0, 0.5, -0.3},
        {"preset", 20, "media", "Flat2", 1, 0, 1.0, 0.5, -0.3},
        {"schema", 20, "media", "Flat", 0, 0, 1.0, 0.5, -0.3},
        {"underruns", 20, "media", "Flat", 1, 1, 1.0, 0.5, -0.3},
        {"bass boost", 20, "media", "Flat", 1, 0, 1.01, 0.5, -0.3},
        {"treble boost", 20, "media", "Flat", 1, 0, 1.0, 0.51, -0.3},
        {"preamp", 20, "media", "Flat", 1, 0, 1.0, 0.5, -0.31},
    };
    long long t = 1000000;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // base and the row alternate, so every call differs from the one before and must write
        // although only 1 ms has passed. The file is removed first, so its presence proves the
        // write.
        for (const row* c : {&base, &r}) {
            t += 1;
            unlink(path.c_str());
            eq_write_status_at(t, path.c_str(), c->vol, c->source, c->preset, c->schema_ok,
                               c->underruns, c->lf, c->hf, c->preamp);
            ASSERT_TRUE(file_exists(path));
            EXPECT_EQ(written_ts(read_file(path)), t);
        }
    }
}

TEST_F(StatusFile, ChangeBelowPrintedPrecisionIsNoChange)
{
    eq_write_status_at(100, path.c_str(), 20, "media", "", 1, 0, 1.0, 0.0, 0.0);
    unlink(path.c_str());
    // 1.001 prints as 1.00, the same body as 100 ms earlier. Change is judged on the printed text,
    // so nothing is written.
    eq_write_status_at(200, path.c_str(), 20, "media", "", 1, 0, 1.001, 0.0, 0.0);
    EXPECT_FALSE(file_exists(path));
}

TEST_F(StatusFile, MissingDirectoryWritesNothingAndRetriesNextCall)
{
    std::string sub = dir + "/files";
    std::string p = sub + "/status.json";
    eq_write_status_at(1000, p.c_str(), 3, "nav", "X", 1, 0, 0.0, 0.0, 0.0);
    // The writer does not create the missing directory.
    EXPECT_FALSE(file_exists(sub));
    eq_write_status_at(1001, p.c_str(), 3, "nav", "X", 1, 0, 0.0, 0.0, 0.0);
    EXPECT_FALSE(file_exists(sub));

    ASSERT_TRUE(make_dirs(sub));
    // The write goes through 2 ms after the failed calls with the same body, so failed writes do
    // not count as the last write.
    eq_write_status_at(1002, p.c_str(), 3, "nav", "X", 1, 0, 0.0, 0.0, 0.0);
    ASSERT_TRUE(file_exists(p));
    EXPECT_EQ(written_ts(read_file(p)), 1002);
}

TEST_F(StatusFile, FailedTimedRewriteRetriesNextCall)
{
    std::string sub = dir + "/files";
    std::string p = sub + "/status.json";
    ASSERT_TRUE(make_dirs(sub));
    eq_write_status_at(1000, p.c_str(), 3, "nav", "X", 1, 0, 0.0, 0.0, 0.0);
    ASSERT_TRUE(file_exists(p));
    root_remove(sub);

    // The timed rewrite fails with the directory gone. The call 1 ms later still writes, so the
    // failure did not restart the ten seconds.
    eq_write_status_at(11000, p.c_str(), 3, "nav", "X", 1, 0, 0.0, 0.0, 0.0);
    ASSERT_TRUE(make_dirs(sub));
    eq_write_status_at(11001, p.c_str(), 3, "nav", "X", 1, 0, 0.0, 0.0, 0.0);
    ASSERT_TRUE(file_exists(p));
    EXPECT_EQ(written_ts(read_file(p)), 11001);
}

TEST_F(StatusFile, FailedWriteRemovesTheTempFileAndRetries)
{
    // The temp file is a link to a device that refuses every byte.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    std::string tmp = path + ".tmp";
    // The temporary name already exists as a link to /dev/full, so writing through it fails for
    // lack of space.
    ASSERT_EQ(symlink("/dev/full", tmp.c_str()), 0);
    write_at(1000);
    struct stat st;
    // lstat fails, so the link itself was removed, not only written through.
    EXPECT_NE(lstat(tmp.c_str(), &st), 0);
    EXPECT_FALSE(file_exists(path));

    // 1 ms later, with the same body, the write goes through, so the failed one did not count.
    write_at(1001);
    ASSERT_TRUE(file_exists(path));
    EXPECT_EQ(written_ts(read_file(path)), 1001);
}

TEST_F(StatusFile, FailedRenameStillCountsAsWritten)
{
    // A non-empty directory in the file's place: the rename fails, the temp
    // file stays, and the same body waits the full ten seconds.
    ASSERT_TRUE(make_dirs(path + "/occupied"));
    // The rename fails but the write still counts, so the same body is held back until 10000 ms
    // after it.
    write_at(1000);
    EXPECT_TRUE(file_exists(path + ".tmp"));
    root_remove(path);
    unlink((path + ".tmp").c_str());

    write_at(1001);
    write_at(10999);
    EXPECT_FALSE(file_exists(path));
    write_at(11000);
    EXPECT_EQ(written_ts(read_file(path)), 11000);
}

TEST_F(StatusFile, OverlongBodyWritesNothing)
{
    // A 600-byte source makes the body too long, and neither the file nor the temporary file is
    // created.
    std::string source(600, 's');
    eq_write_status_at(1000, path.c_str(), 1, source.c_str(), "", 1, 0, 0.0, 0.0, 0.0);
    EXPECT_FALSE(file_exists(path));
    EXPECT_FALSE(file_exists(path + ".tmp"));
}

TEST_F(StatusFile, WallClockTimeStampInMilliseconds)
{
    struct timeval before, after;
    gettimeofday(&before, nullptr);
    eq_write_status(path.c_str(), 1, "media", "", 1, 0, 0.0, 0.0, 0.0);
    gettimeofday(&after, nullptr);
    // Milliseconds truncated from microseconds; the written stamp must fall within the window
    // around the call.
    long long lo = static_cast<long long>(before.tv_sec) * 1000 + before.tv_usec / 1000;
    long long hi = static_cast<long long>(after.tv_sec) * 1000 + after.tv_usec / 1000;
    long long ts = written_ts(read_file(path));
    EXPECT_GE(ts, lo);
    EXPECT_LE(ts, hi);
}

// What a polling reader sees is always one whole document: the text of
// some write, never a mix or a prefix.
TEST_F(StatusFile, PollingReaderAlwaysSeesACompleteDocument)
{
    const unsigned writes = 400;
    std::atomic<bool> done{false};
    std::atomic<unsigned> reads{0}, bad{0};
    std::string first_bad;
    // One write before the reader starts, so the file exists from the first read.
    write_at(0, 0);
    std::thread reader([&] {
        while (!done.load()) {
            std::string t = read_file(path);
            reads.fetch_add(1);
            long long ts = written_ts(t);
            char want[640];
            // underruns equals ts_ms in every write, so the reader rebuilds the whole expected
            // text from the stamp it read. A prefix or a mix of two writes fails the comparison.
            snprintf(want, sizeof want,
                     "{\n  \"ts_ms\": %lld,\n  \"volume_index\": 20,\n"
                     "  \"active_source\": \"media\",\n  \"loudness_lf_db\": 0.00,\n"
                     "  \"loudness_hf_db\": 0.00,\n  \"preamp_db\": -0.30,\n"
                     "  \"applied_preset\": \"Flat\",\n  \"eq_schema_ok\": true,\n"
                     "  \"underruns\": %lld\n}\n",
                     ts, ts);
            // fetch_add returns 0 only for the first bad read, so first_bad is set once.
            if (t != want && bad.fetch_add(1) == 0) first_bad = t;
        }
    });
    // Each write changes underruns, so every call writes at once rather than waiting ten seconds.
    for (unsigned i = 1; i <= writes; i++) write_at(i, i);  // underruns = ts_ms
    done.store(true);
    reader.join();
    EXPECT_EQ(bad.load(), 0u) << first_bad;
    EXPECT_GT(reads.load(), 0u);
}

}  // namespace
