// The benchmarks of the audio path: what each benchmark file registers, and
// the table the program prints at the end. Every figure is nanoseconds per
// output frame of the fastest iteration seen (an iteration is a block of
// output frames, timed on its own), and every ratio is taken between
// figures of the same run. The machine is shared; the fastest iteration is
// the one least disturbed, for every benchmark alike.
#pragma once
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

// Registers `fn` under `key` (the key the table looks it up by); one
// iteration of it produces `frames` output frames.
void bench_add(const std::string& key, double frames, void (*fn)(benchmark::State&));

// The least nanoseconds per output frame measured for `key`; negative when
// it did not run.
double bench_ns_per_frame(const std::string& key);

// Records one iteration of the running benchmark.
void bench_iteration(double ns);

// The benchmark loop: `body` once per iteration, each timed on its own.
template <class F>
inline void bench_run(benchmark::State& state, F&& body)
{
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        body();
        const auto t1 = std::chrono::steady_clock::now();
        bench_iteration(std::chrono::duration<double, std::nano>(t1 - t0).count());
    }
}

// Registration of each file's benchmarks, and its part of the table.
void asrc_bench_register();
void asrc_bench_table();
void interp_bench_register();
void interp_bench_table();

// The throughput of 128-bit fused multiply-adds: `count` of them, in
// independent chains, on this machine's vector unit (fma_avx2.cpp,
// fma_neon.cpp, or plain fmaf in fma_scalar.cpp). Returns a value that
// depends on every one of them.
float bench_fma_run(long count);
extern const char* const BENCH_FMA_NAME;
