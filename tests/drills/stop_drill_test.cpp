// Stop drills: SIGTERM at random moments between the start of the daemon
// and streaming, over 100 runs, four at a time. Every run must end with
// "sonoduct: stopped\n" and exit code 0 (or, with no ring file, the ring's
// exit code 1 and its message), within a bounded time, never by the signal.
// The delays come from a seeded generator; the seed is printed and
// SONODUCT_DRILL_SEED sets another.
#include "tests/drills/drill_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <random>

namespace {

constexpr int RUNS = 100;
constexpr int WORKERS = 4;
constexpr int MAX_DELAY_MS = 1500;
constexpr long long STOP_BOUND_MS = 3000;  // a block, or an interrupted wait, and a loaded machine

unsigned drill_seed()
{
    const char* s = getenv("SONODUCT_DRILL_SEED");
    return s && s[0] ? (unsigned)strtoul(s, nullptr, 10) : 20240611u;
}

enum stop_kind {
    STOP_DAC,      // a DAC to stream to
    STOP_NO_DAC,   // no USB card: the open loop waits
    STOP_NO_RING,  // no ring file
};

enum stop_origin {
    FROM_EXEC,    // the delay counts from the moment the process runs the daemon's image
    FROM_BANNER,  // from the start-up banner, printed once the ring is mapped
};

struct stop_case {
    int delay_ms;
    int kind;  // stop_kind
};

struct stop_outcome {
    bool started = false;
    bool reached_origin = false;
    proc_result r;
    long long stop_ms = 0;  // SIGTERM to the end of the process
};

// How far start-up had come when the signal arrived, from the lines printed.
std::string phase_of(const std::string& err)
{
    if (err.find("sonoduct(ASRC)") == std::string::npos) return "before the ring was mapped";
    if (err.find("USB DAC open") == std::string::npos) return "waiting for a DAC";
    if (err.find("ASRC primed") == std::string::npos) return "priming";
    return "streaming";
}

// The roots one worker uses: with a DAC, without one, without a ring.
struct stop_site {
    daemon_rig with_dac{"drill-stop"};
    daemon_rig no_dac{"drill-stop-nodac"};
    daemon_rig no_ring{"drill-stop-noring"};
    std::unique_ptr<tap_writer> tap_dac, tap_no_dac;

    stop_site()
    {
        ring_write_file(with_dac.ring(), ring_spec{});
        ring_write_file(no_dac.ring(), ring_spec{});
        root_add_card(with_dac.root, 0, "Dac", "USB-Audio - Drill DAC", {0});
        tap_dac.reset(new tap_writer(with_dac.ring(), sine_slots()));
        tap_no_dac.reset(new tap_writer(no_dac.ring(), sine_slots()));
    }
    const daemon_rig& rig(int kind) const
    {
        return kind == STOP_DAC ? with_dac : kind == STOP_NO_DAC ? no_dac : no_ring;
    }
};

bool runs_daemon_image(pid_t pid)
{
    char path[64], exe[4096];
    snprintf(path, sizeof path, "/proc/%d/exe", (int)pid);
    ssize_t n = readlink(path, exe, sizeof exe - 1);
    if (n <= 0) return false;
    exe[n] = '\0';
    return strcmp(exe, bin_sonoduct()) == 0;
}

stop_outcome run_stop(const daemon_rig& rig, int delay_ms, stop_origin origin)
{
    stop_outcome out;
    proc_handle h;
    if (proc_start(&h, rig.setup({})) != 0) return out;
    out.started = true;
    auto t0 = drill_clock::now();
    const char* wrapper = getenv("SONODUCT_TEST_EXEC_WRAPPER");
    if (origin == FROM_EXEC && !(wrapper && wrapper[0])) {
        while (!runs_daemon_image(h.pid) && ms_since(t0) < 5000) usleep(100);
        out.reached_origin = runs_daemon_image(h.pid);
        t0 = drill_clock::now();
    } else if (origin == FROM_BANNER) {
        out.reached_origin = proc_wait_for(&h, "sonoduct(ASRC)", 10000);
        t0 = drill_clock::now();
    } else {
        out.reached_origin = true;
    }
    for (long long left = delay_ms; left > 0; left = delay_ms - ms_since(t0))
        proc_pump(&h, (int)std::min(left, 20LL));
    proc_signal(&h, SIGTERM);
    auto sent = drill_clock::now();
    out.r = proc_finish(&h, 10000);
    out.stop_ms = ms_since(sent);
    return out;
}

// Runs the cases WORKERS at a time, each worker on roots of its own.
std::vector<stop_outcome> run_all(const std::vector<stop_case>& cases, stop_origin origin)
{
    std::vector<stop_outcome> out(cases.size());
    std::vector<std::thread> workers;
    for (int w = 0; w < WORKERS; w++) {
        workers.emplace_back([&, w] {
            stop_site site;
            for (size_t i = (size_t)w; i < cases.size(); i += WORKERS)
                out[i] = run_stop(site.rig(cases[i].kind), cases[i].delay_ms, origin);
        });
    }
    for (std::thread& t : workers) t.join();
    return out;
}

void check_outcomes(const std::vector<stop_case>& cases, const std::vector<stop_outcome>& out,
                    const char* drill)
{
    std::map<std::string, int> phases;
    long long worst_stop = 0;
    for (size_t i = 0; i < cases.size(); i++) {
        const stop_outcome& o = out[i];
        SCOPED_TRACE("run " + std::to_string(i) + ", SIGTERM after " + std::to_string(cases[i].delay_ms) +
                     " ms");
        ASSERT_TRUE(o.started);
        EXPECT_TRUE(o.reached_origin) << o.r.err;
        EXPECT_FALSE(o.r.timed_out) << "no end within 10 s of SIGTERM\n" << o.r.err;
        EXPECT_EQ(o.r.signal, 0) << "ended by signal " << o.r.signal << "\n" << o.r.err;
        EXPECT_LE(o.stop_ms, STOP_BOUND_MS);
        if (cases[i].kind == STOP_NO_RING) {
            EXPECT_EQ(o.r.exit_code, 1) << o.r.err;
            EXPECT_NE(o.r.err.find("open ring "), std::string::npos) << o.r.err;
        } else {
            EXPECT_EQ(o.r.exit_code, 0) << o.r.err;
            EXPECT_TRUE(ends_with(o.r.err, "sonoduct: stopped\n")) << o.r.err;
        }
        phases[cases[i].kind == STOP_NO_RING ? "no ring" : phase_of(o.r.err)]++;
        worst_stop = std::max(worst_stop, o.stop_ms);
    }
    std::string summary;
    for (const auto& p : phases) summary += " " + p.first + ": " + std::to_string(p.second) + ";";
    printf("%s: %zu runs; signalled while%s slowest stop %lld ms\n", drill, cases.size(), summary.c_str(),
           worst_stop);
}

// RUNS delays, uniform in 0 ... MAX_DELAY_MS; every tenth run has no DAC
// (the open loop's wait), and with `no_ring` every tenth another has no ring.
std::vector<stop_case> random_cases(unsigned seed, bool no_ring)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> delay(0, MAX_DELAY_MS);
    std::vector<stop_case> cases;
    for (int i = 0; i < RUNS; i++) {
        int kind = i % 10 == 9 ? STOP_NO_DAC : (no_ring && i % 10 == 4) ? STOP_NO_RING : STOP_DAC;
        cases.push_back({delay(rng), kind});
    }
    return cases;
}

TEST(StopDrill, SigtermAtRandomMomentsOnceTheRingIsMappedStopsCleanly)
{
    unsigned seed = drill_seed();
    printf("stop drill (from the banner): seed %u (SONODUCT_DRILL_SEED)\n", seed);
    std::vector<stop_case> cases = random_cases(seed, false);
    check_outcomes(cases, run_all(cases, FROM_BANNER), "stop drill (from the banner)");
}

TEST(StopDrill, SigtermAtRandomMomentsFromStartToStreamingStopsCleanly)
{
    unsigned seed = drill_seed() + 1;
    printf("stop drill (from exec): seed %u (SONODUCT_DRILL_SEED + 1)\n", seed);
    std::vector<stop_case> cases = random_cases(seed, true);
    int smallest = INT_MAX;
    for (const stop_case& c : cases) smallest = std::min(smallest, c.delay_ms);
    printf("stop drill (from exec): smallest delay %d ms\n", smallest);
    check_outcomes(cases, run_all(cases, FROM_EXEC), "stop drill (from exec)");
}

TEST(StopDrill, SigtermInTheFirstMillisecondsOfStartUpStopsCleanly)
{
    // While the interpolation table is built and the control thread starts:
    // before anything is printed.
    std::vector<stop_case> cases;
    for (int ms : {5, 10, 15, 20, 25, 30}) cases.push_back({ms, STOP_DAC});
    std::vector<stop_outcome> out(cases.size());
    stop_site site;
    for (size_t i = 0; i < cases.size(); i++)
        out[i] = run_stop(site.rig(cases[i].kind), cases[i].delay_ms, FROM_EXEC);
    check_outcomes(cases, out, "stop drill (first milliseconds)");
}

}  // namespace
