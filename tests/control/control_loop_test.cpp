// bridge_poll itself, on a thread of this test process, against a temporary
// root: the loop reaches every input through the path root and the globals,
// and keeps cycling whatever the volume command does.
#include "control/control.h"

#include "bridge/settings.h"
#include "eq/eq_runtime.h"
#include "eq/eq_status.h"
#include "tests/support/proc.h"
#include "tests/support/root.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Checks the condition every 5 ms. It returns false only when the deadline has passed before a
// check succeeds.
bool wait_until(const std::function<bool()>& done, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool process_dead(pid_t pid)
{
    // An empty read means no /proc entry. The process is then dead only if kill with signal 0
    // fails with ESRCH.
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return kill(pid, 0) != 0 && errno == ESRCH;
    // The process name is in parentheses and may itself hold ')', so the state letter is taken two
    // characters after the last ')'. 'Z', a zombie, counts as dead.
    size_t close_paren = stat.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < stat.size() &&
           stat[close_paren + 2] == 'Z';
}

// Returns the raw pending recipe and clears the slot; the caller frees it.
eq_recipe* take_pending(eq_runtime* rt)
{
    pthread_mutex_lock(&rt->lock);
    eq_recipe* r = rt->pending;
    rt->pending = nullptr;
    pthread_mutex_unlock(&rt->lock);
    return r;
}

class PollLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = root_make("poll");
        ASSERT_FALSE(root.empty());
        // The loop finds its inputs, such as the call status file and cards, under this root.
        setenv("SONODUCT_ROOT", root.c_str(), 1);
        app = root + "/app";
        make_dirs(app);
        snprintf(g_eqjson_path, sizeof g_eqjson_path, "%s/eq.json", app.c_str());
        snprintf(g_status_path, sizeof g_status_path, "%s/status.json", app.c_str());
        // The call status file the loop reads under the root.
        call_status = root + "/proc/asound/card0/pcm28p/sub0/status";
        // 20 ms is one pause step per cycle.
        g_poll_ms = 20;
        g_volcmd = nullptr;
        // 0 turns call detection off. Only the call tests set a target.
        g_call_target_ms = 0;
        for (auto& g : g_gain) g.store(1.0f);
        g_vol_index.store(14);
        g_want_card.store(-1);
        g_call_active.store(0);
        g_pk_m.store(0);
        g_pk_p.store(0);
        g_pk_n.store(0);
        g_under_atomic.store(0);
        g_stop = 0;
        eq_status_reset();
        g_eq = eq_create();
    }

    void TearDown() override
    {
        // The thread is joined before g_eq is destroyed, because the loop uses it.
        stop();
        eq_destroy(g_eq);
        g_eq = nullptr;
        g_volcmd = nullptr;
        unsetenv("SONODUCT_ROOT");
        root_remove(root);
    }

    void start()
    {
        ASSERT_EQ(pthread_create(&thread, nullptr, bridge_poll, nullptr), 0);
        running = true;
    }

    void stop()
    {
        if (!running) return;
        g_stop = 1;
        pthread_join(thread, nullptr);
        running = false;
        // Cleared after the join, so a later start in the same test is not stopped at once.
        g_stop = 0;
    }

    std::string status() { return read_file(g_status_path); }

    bool status_has(const std::string& needle, int timeout_ms)
    {
        return wait_until([&] { return status().find(needle) != std::string::npos; }, timeout_ms);
    }

    std::string root, app, call_status;
    pthread_t thread{};
    bool running = false;
};

TEST_F(PollLoop, StopSetBeforeTheStartReturnsAtOnce)
{
    // Set before the thread exists, so the loop must return null without one cycle and without
    // writing the status.
    g_stop = 1;
    void* ret = reinterpret_cast<void*>(1);
    ASSERT_EQ(pthread_create(&thread, nullptr, bridge_poll, nullptr), 0);
    pthread_join(thread, &ret);
    EXPECT_EQ(ret, nullptr);
    EXPECT_FALSE(file_exists(g_status_path));
    g_stop = 0;
}

TEST_F(PollLoop, StopEndsTheThreadWithANullResult)
{
    start();
    ASSERT_TRUE(wait_until([&] { return file_exists(g_status_path); }, 3000));
    g_stop = 1;
    void* ret = reinterpret_cast<void*>(1);
    pthread_join(thread, &ret);
    running = false;
    g_stop = 0;
    EXPECT_EQ(ret, nullptr);
}

TEST_F(PollLoop, VolumeCommandSetsGainsIndexAndStatus)
{
    g_volcmd = "echo '-600 MUTED KEEP 22'";
    g_gain[2].store(0.75f);
    start();
    // The status shows index 22 only after a cycle has applied the command.
    ASSERT_TRUE(status_has("\"volume_index\": 22,", 5000)) << status();
    // -600 gives exactly powf(10, -0.3f). MUTED gives 0, and KEEP leaves nav at 0.75.
    EXPECT_EQ(g_gain[0].load(), powf(10.0f, -0.3f));
    EXPECT_EQ(g_gain[1].load(), 0.0f);
    EXPECT_EQ(g_gain[2].load(), 0.75f);
    EXPECT_EQ(g_vol_index.load(), 22);
}

TEST_F(PollLoop, HangingVolumeCommandIsKilledAndTheLoopGoesOn)
{
    // Each run records the shell's pid and its background child's pid.
    std::string shells = app + "/shells", children = app + "/children";
    // The shell records its pid, starts a background sleep, records that child and then waits, so
    // the command never ends on its own.
    std::string cmd = "echo $$ >> " + shells + "; sleep 1000 & echo $! >> " + children + "; wait";
    g_volcmd = cmd.c_str();
    start();
    // The first cycle reaches the status only once the command is given up.
    ASSERT_TRUE(wait_until([&] { return file_exists(g_status_path); }, 3 * CONTROL_VOLCMD_TIMEOUT_MS));
    // And the next cycle runs the command again.
    ASSERT_TRUE(wait_until([&] { return count_of(read_file(shells), "\n") >= 2; },
                           3 * CONTROL_VOLCMD_TIMEOUT_MS));
    stop();
    std::string shell_list = read_file(shells), child_list = read_file(children);
    size_t pos = 0;
    int checked = 0;
    while (pos < shell_list.size()) {
        pid_t shell = (pid_t)atoi(shell_list.c_str() + pos);
        int st;
        // -1 from waitpid means the shell is no longer an unreaped child of this process.
        EXPECT_EQ(waitpid(shell, &st, WNOHANG), -1) << "shell " << shell << " not reaped";
        EXPECT_TRUE(process_dead(shell)) << shell;
        pos = shell_list.find('\n', pos) + 1;
        checked++;
    }
    EXPECT_GE(checked, 2);
    pos = 0;
    while (pos < child_list.size()) {
        pid_t child = (pid_t)atoi(child_list.c_str() + pos);
        // The background sleep must also be gone within a second of the stop.
        EXPECT_TRUE(wait_until([&] { return process_dead(child); }, 1000)) << child;
        pos = child_list.find('\n', pos) + 1;
    }
    // A command that was given up leaves the gains and index at their starting values.
    EXPECT_EQ(g_gain[0].load(), 1.0f);
    EXPECT_EQ(g_vol_index.load(), 14);
}

TEST_F(PollLoop, CardSeenInThreeCyclesBecomesTheWish)
{
    // Card 0 is an onboard codec and card 2 a USB DAC. Card 2 becomes the wish after three equal
    // cycles.
    root_add_card(root, 0, "sun4i", "sun4i-codec", {0});
    root_add_card(root, 2, "DAC", "USB-Audio - USB DAC", {0});
    start();
    ASSERT_TRUE(wait_until([] { return g_want_card.load() == 2; }, 3000));
}

TEST_F(PollLoop, EqDocumentIsPublishedAndReported)
{
    write_file(g_eqjson_path, "{\"schema\":1,\"preset_name\":\"Night\",\"eq\":{\"preamp_db\":-6}}");
    start();
    ASSERT_TRUE(status_has("\"applied_preset\": \"Night\"", 3000)) << status();
    std::string s = status();
    EXPECT_NE(s.find("\"eq_schema_ok\": true"), std::string::npos) << s;
    EXPECT_NE(s.find("\"preamp_db\": -6.00"), std::string::npos) << s;
    eq_recipe* r = take_pending(g_eq);
    ASSERT_NE(r, nullptr);
    // A -6 dB preamp with no bands gives gain 10^(-0.3) ≈ 0.501.
    EXPECT_NEAR(r->gain, pow(10.0, -6.0 / 20.0), 1e-6);
    free(r);

    // Deleting the file publishes a unity recipe and resets the reported preset, preamp and schema
    // flag.
    unlink(g_eqjson_path);
    ASSERT_TRUE(status_has("\"applied_preset\": \"\"", 3000)) << status();
    s = status();
    EXPECT_NE(s.find("\"preamp_db\": 0.00"), std::string::npos) << s;
    EXPECT_NE(s.find("\"eq_schema_ok\": false"), std::string::npos) << s;
    r = take_pending(g_eq);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->count, 0);
    EXPECT_EQ(r->gain, 1.0f);
    free(r);
}

TEST_F(PollLoop, ActiveSourceFromThePeaks)
{
    start();
    struct {
        int m, p, n;
        const char* source;
    } cases[] = {{0, 0, 0, "none"}, {0, 1000, 0, "phone"}, {1000, 1000, 0, "media"}, {0, 0, 300, "nav"}};
    for (auto& c : cases) {
        g_pk_m.store(c.m);
        g_pk_p.store(c.p);
        g_pk_n.store(c.n);
        EXPECT_TRUE(status_has(std::string("\"active_source\": \"") + c.source + "\"", 3000))
            << c.source << "\n" << status();
    }
}

TEST_F(PollLoop, CallStatusFileSwitchesTheCallStateWithHangOver)
{
    // A nonzero call target turns detection on.
    g_call_target_ms = 60;
    write_file(call_status, "state: RUNNING\n");
    start();
    ASSERT_TRUE(wait_until([] { return g_call_active.load() == 1; }, 2000));
    write_file(call_status, "closed\n");
    // About 100 steps of 20 ms of hang-over before it falls.
    ASSERT_TRUE(wait_until([] { return g_call_active.load() == 0; }, 6000));
}

TEST_F(PollLoop, PhonePeakDecidesWithoutTheStatusFile)
{
    g_call_target_ms = 60;
    // No status file exists, so the phone peak decides, and 501 is above 500.
    g_pk_p.store(501);
    start();
    ASSERT_TRUE(wait_until([] { return g_call_active.load() == 1; }, 2000));
}

TEST_F(PollLoop, CallDetectionOffWithoutACallTarget)
{
    g_call_target_ms = 0;
    g_pk_p.store(20000);
    write_file(call_status, "state: RUNNING\n");
    start();
    // Several whole cycles, each with its pause steps.
    ASSERT_TRUE(status_has("\"active_source\": \"phone\"", 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(g_call_active.load(), 0);
}

}  // namespace
