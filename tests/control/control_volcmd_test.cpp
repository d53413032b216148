// The volume command through the real system shell, with its deadline:
// what is applied, what is not, and that nothing it started is left behind.
// Short deadlines keep these real-clock tests quick.
#include "control/control.h"

#include "tests/support/root.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int SHORT_MS = 400;  // deadline for commands that are meant to miss it

struct gains_and_index {
    std::atomic<float> g[3] = {{0.25f}, {0.5f}, {0.75f}};
    std::atomic<int> vol{14};
};

// True when no process `pid` runs any more (gone, or a zombie waiting for
// a parent other than this process).
bool process_dead(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return kill(pid, 0) != 0 && errno == ESRCH;
    size_t close_paren = stat.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < stat.size() &&
           stat[close_paren + 2] == 'Z';
}

pid_t read_pid(const std::string& path)
{
    return (pid_t)atoi(read_file(path).c_str());
}

struct run_case {
    const char* name;
    const char* cmd;
    int timeout_ms;
    int result;          // control_volume_run
    bool applied;        // the line "-600 MUTED KEEP 22" took effect
};

class VolumeRun : public ::testing::TestWithParam<run_case> {};

TEST_P(VolumeRun, AppliesOnlyALineCompleteBeforeTheDeadline)
{
    const run_case& c = GetParam();
    gains_and_index s;
    EXPECT_EQ(control_volume_run(c.cmd, c.timeout_ms, s.g, &s.vol), c.result);
    if (c.applied) {
        EXPECT_EQ(s.g[0].load(), powf(10.0f, -600.0f / 2000.0f));
        EXPECT_EQ(s.g[1].load(), 0.0f);
        EXPECT_EQ(s.g[2].load(), 0.75f);
        EXPECT_EQ(s.vol.load(), 22);
    } else {
        EXPECT_EQ(s.g[0].load(), 0.25f);
        EXPECT_EQ(s.g[1].load(), 0.5f);
        EXPECT_EQ(s.g[2].load(), 0.75f);
        EXPECT_EQ(s.vol.load(), 14);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, VolumeRun,
    ::testing::Values(
        run_case{"NormalCommand", "echo '-600 MUTED KEEP 22'", CONTROL_VOLCMD_TIMEOUT_MS, 0, true},
        run_case{"LastLineWithoutLineFeed", "printf '%s' '-600 MUTED KEEP 22'",
                 CONTROL_VOLCMD_TIMEOUT_MS, 0, true},
        run_case{"ShellSyntaxAndPipes", "echo 'x -600 MUTED KEEP 22' | cut -d' ' -f2-",
                 CONTROL_VOLCMD_TIMEOUT_MS, 0, true},
        run_case{"OnlyTheFirstLine", "echo '-600 MUTED KEEP 22'; echo '0 0 0 30'",
                 CONTROL_VOLCMD_TIMEOUT_MS, 0, true},
        run_case{"ExitStatusNotUsed", "echo '-600 MUTED KEEP 22'; exit 3",
                 CONTROL_VOLCMD_TIMEOUT_MS, 0, true},
        run_case{"EndlessOutputEndsOnTheClosedPipe", "yes -- '-600 MUTED KEEP 22'",
                 CONTROL_VOLCMD_TIMEOUT_MS, 0, true},
        run_case{"PrintsNothing", "true", CONTROL_VOLCMD_TIMEOUT_MS, 0, false},
        run_case{"UnknownCommand", "no-such-command-here 2>/dev/null", CONTROL_VOLCMD_TIMEOUT_MS,
                 0, false},
        run_case{"PrintsLate", "sleep 2; echo '-600 MUTED KEEP 22'", SHORT_MS, -1, false},
        run_case{"HalfALineThenHangs", "printf '%s' '-600 MUTED KEEP'; sleep 1000", SHORT_MS, -1,
                 false},
        run_case{"NeverEnds", "sleep 1000", SHORT_MS, -1, false},
        // The line was complete in time; the command is killed for not
        // ending, but what it reported stands.
        run_case{"LineThenHangs", "echo '-600 MUTED KEEP 22'; sleep 1000", SHORT_MS, -1, true}),
    [](const ::testing::TestParamInfo<run_case>& i) { return i.param.name; });

class VolumeCommand : public ::testing::Test {
protected:
    void SetUp() override { dir = root_make("volcmd"); }
    void TearDown() override { root_remove(dir); }
    std::string dir;
};

TEST_F(VolumeCommand, HangingCommandIsKilledWithItsChildrenAndReaped)
{
    std::string child_pid_file = dir + "/child";
    std::string cmd = "sleep 1000 & echo $! > " + child_pid_file + "; wait";
    control_volcmd p;
    ASSERT_EQ(control_volcmd_open(&p, cmd.c_str(), SHORT_MS), 0);
    pid_t shell = p.pid;
    char line[CONTROL_VOLCMD_LINE_BYTES];
    EXPECT_EQ(control_volcmd_gets(&p, line, (int)sizeof line), -1);
    EXPECT_EQ(control_volcmd_close(&p), -1);

    // The shell was this process's child and has been reaped.
    int status;
    EXPECT_EQ(waitpid(shell, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_TRUE(process_dead(shell));
    // What it started went with it.
    pid_t child = read_pid(child_pid_file);
    ASSERT_GT(child, 0);
    for (int i = 0; i < 100 && !process_dead(child); i++) usleep(10000);
    EXPECT_TRUE(process_dead(child));
}

TEST_F(VolumeCommand, EndedCommandIsReapedAndNotKilled)
{
    control_volcmd p;
    ASSERT_EQ(control_volcmd_open(&p, "echo '0 0 0 9'", CONTROL_VOLCMD_TIMEOUT_MS), 0);
    pid_t shell = p.pid;
    char line[CONTROL_VOLCMD_LINE_BYTES];
    EXPECT_EQ(control_volcmd_gets(&p, line, (int)sizeof line), 1);
    EXPECT_STREQ(line, "0 0 0 9\n");
    EXPECT_EQ(control_volcmd_close(&p), 0);
    int status;
    EXPECT_EQ(waitpid(shell, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// As with a pipe closed by pclose, the command's end is what is waited for,
// not the end of its output: a background job that keeps the output open
// does not hold the cycle up and is not killed.
TEST_F(VolumeCommand, BackgroundJobOfAnEndedCommandIsLeftAlone)
{
    std::string child_pid_file = dir + "/child";
    std::string cmd = "echo '0 0 0 7'; sleep 1000 & echo $! > " + child_pid_file;
    gains_and_index s;
    EXPECT_EQ(control_volume_run(cmd.c_str(), SHORT_MS * 5, s.g, &s.vol), 0);
    EXPECT_EQ(s.vol.load(), 7);
    pid_t child = read_pid(child_pid_file);
    ASSERT_GT(child, 0);
    EXPECT_FALSE(process_dead(child));
    kill(child, SIGKILL);
}

TEST_F(VolumeCommand, LongLineIsCutAfter159Characters)
{
    control_volcmd p;
    ASSERT_EQ(control_volcmd_open(&p, "printf '%0200d\\n' 5", CONTROL_VOLCMD_TIMEOUT_MS), 0);
    char line[CONTROL_VOLCMD_LINE_BYTES];
    EXPECT_EQ(control_volcmd_gets(&p, line, (int)sizeof line), 1);
    EXPECT_EQ(std::string(line), std::string(159, '0'));
    EXPECT_EQ(control_volcmd_close(&p), 0);
}

TEST_F(VolumeCommand, NoOutputAtAllIsNoLine)
{
    control_volcmd p;
    ASSERT_EQ(control_volcmd_open(&p, "exit 0", CONTROL_VOLCMD_TIMEOUT_MS), 0);
    char line[CONTROL_VOLCMD_LINE_BYTES];
    EXPECT_EQ(control_volcmd_gets(&p, line, (int)sizeof line), 0);
    EXPECT_EQ(control_volcmd_close(&p), 0);
}

}  // namespace
