// The benchmark program: registers every benchmark, runs them with a few
// repetitions (quietly), then prints one table of nanoseconds per output
// frame and the ratios between them.
#include "bench/bench.h"

#include "bridge/output.h"

#include <cstdio>
#include <fcntl.h>
#include <map>
#include <unistd.h>
#include <vector>

namespace {

// Repetitions of every benchmark, run in random order across benchmarks so
// that a busy moment of the machine weighs on all of them alike.
constexpr int BENCH_REPETITIONS = 5;

std::map<std::string, double> s_frames;  // frames per iteration, by key
std::map<std::string, double> s_best;    // least ns per frame, by key
std::string s_current;                   // the benchmark running now

// The table is printed at the end; nothing per run.
class quiet_reporter : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>&) override {}
};

}  // namespace

void bench_add(const std::string& key, double frames, void (*fn)(benchmark::State&))
{
    s_frames[key] = frames;
    benchmark::RegisterBenchmark(key.c_str(),
                                 [key, fn](benchmark::State& state) {
                                     s_current = key;
                                     fn(state);
                                 })
        ->Repetitions(BENCH_REPETITIONS)
        ->MinTime(0.1);
}

void bench_iteration(double ns)
{
    const double per_frame = ns / s_frames[s_current];
    auto b = s_best.find(s_current);
    if (b == s_best.end() || per_frame < b->second) s_best[s_current] = per_frame;
}

double bench_ns_per_frame(const std::string& key)
{
    auto b = s_best.find(key);
    return b == s_best.end() ? -1.0 : b->second;
}

int main(int argc, char** argv)
{
    asrc_bench_register();
    interp_bench_register();
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int nargs = (int)args.size();
    benchmark::Initialize(&nargs, args.data());
    if (benchmark::ReportUnrecognizedArguments(nargs, args.data())) return 1;

    // The daemon's code logs to standard error (the statistics line every
    // ten seconds of audio); keep it out of the table.
    fflush(stderr);
    const int saved = dup(2);
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) dup2(null_fd, 2);
    quiet_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    fflush(stderr);
    if (saved >= 0) dup2(saved, 2);

    printf("sonoduct audio path: ns per output frame (fastest block of %d repetitions "
           "in random order); vector code: %s\n",
           BENCH_REPETITIONS, output_vector_name());
    asrc_bench_table();
    interp_bench_table();
    benchmark::Shutdown();
    return 0;
}
