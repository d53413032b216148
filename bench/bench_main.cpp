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
// that a busy moment of the machine weighs on all of them alike; the table
// keeps the least time of each.
constexpr int BENCH_REPETITIONS = 10;

std::map<std::string, double> s_frames;  // frames per iteration, by key
std::map<std::string, double> s_best;    // least ns per frame, by key

// Keeps the least time per frame of every repetition and prints nothing.
class table_reporter : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0)
                continue;
            const std::string key = run.run_name.function_name;
            auto f = s_frames.find(key);
            if (f == s_frames.end()) continue;
            const double ns = run.real_accumulated_time * 1e9 / (double)run.iterations / f->second;
            auto b = s_best.find(key);
            if (b == s_best.end() || ns < b->second) s_best[key] = ns;
        }
    }
};

}  // namespace

void bench_add(const std::string& key, double frames, void (*fn)(benchmark::State&))
{
    s_frames[key] = frames;
    benchmark::RegisterBenchmark(key.c_str(), fn)
        ->Repetitions(BENCH_REPETITIONS)
        ->MinTime(0.1);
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
    table_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    fflush(stderr);
    if (saved >= 0) dup2(saved, 2);

    printf("sonoduct audio path: ns per output frame (least of %d repetitions); vector code: %s\n",
           BENCH_REPETITIONS, output_vector_name());
    asrc_bench_table();
    interp_bench_table();
    benchmark::Shutdown();
    return 0;
}
