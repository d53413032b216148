// The interpolation alone, against the adaptive resamplers people use for
// this job, on the same 4-channel 16-bit input at three ratios, each making
// the same number of output frames per iteration; and the least time the
// multiply-adds of one frame can take on this machine's vector unit.
#include "bench/bench.h"

#include "bridge/output.h"
#include "bridge/poly.h"
#include "bridge/settings.h"
#include "bridge/tap_ring.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#if SD_BENCH_ZITA
#include <zita-resampler/vresampler.h>
#endif
#if SD_BENCH_SAMPLERATE
#include <samplerate.h>
#endif
#if SD_BENCH_SPEEXDSP
#include <speex/speex_resampler.h>
#endif
#if SD_BENCH_SOXR
#include <soxr.h>
#endif

namespace {

// Every benchmark in this file makes this many output frames per iteration and is registered with
// the same count, so the ns-per-frame figures of the peers and of sonoduct compare directly.
constexpr unsigned FRAMES = 960;          // output frames per iteration
// 131072 frames x 8 bytes = 1048576 bytes, the size written as the last word of the ring header
// below.
constexpr uint32_t RING_FRAMES = 131072;  // 4 channels x 16 bits fill the 1 MiB data area
constexpr uint32_t FRAME_BYTES = 8;
// The feeder's float buffer holds 4 x CHUNK samples, so take() must never be asked for more than
// CHUNK frames.
constexpr unsigned CHUNK = 256;           // input frames handed to a peer at a time

// The peers take the inverse (output over input), e.g. 1 / 0.995 ≈ 1.005025 for the first ratio.
const double RATIOS[3] = {0.995, 1.0001, 1.005};  // input frames per output frame
const char* const RATIO_KEYS[3] = {"0.995", "1.0001", "1.005"};

// The input: the ring's data area, as the ring and as plain interleaved
// 16-bit frames for the peers.
struct input {
    // The header sits at the start of the map and the frames begin at byte 64, where frames()
    // points and where the constructor writes them.
    std::vector<uint8_t> map = std::vector<uint8_t>(TAP_RING_MAP_BYTES, 0);
    tap_ring ring;
    const int16_t* frames() const { return (const int16_t*)(map.data() + 64); }
    input()
    {
        // Four channels at 48000 with 8-byte frames; the remaining zero words leave the ring's
        // positions at the start.
        uint32_t hdr[9] = {TAP_RING_MAGIC, 4, 48000, FRAME_BYTES, 0, 0, 0, 0,
                           RING_FRAMES * FRAME_BYTES};
        memcpy(map.data(), hdr, sizeof hdr);
        // The same generator as the asrc rig with another seed: noise is (lcg >> 16) % 3000,
        // always 0..2999, so with the 9000 sine every sample stays within -9000..11999 and fits
        // int16.
        uint32_t lcg = 7;
        for (uint32_t f = 0; f < RING_FRAMES; f++)
            for (int c = 0; c < 4; c++) {
                lcg = lcg * 1664525u + 1013904223u;
                // Channel c carries 300 + 200c Hz: 300, 500, 700 and 900 Hz.
                const double v = 9000.0 * std::sin(2 * M_PI * (300.0 + 200.0 * c) * f / 48000.0) +
                                 (double)((int32_t)(lcg >> 16) % 3000);
                const int16_t x = (int16_t)v;
                memcpy(map.data() + 64 + f * FRAME_BYTES + 2 * c, &x, 2);
            }
        tap_ring_attach(&ring, map.data());
    }
};

// Built once on first use and shared by every benchmark and feeder; each benchmark calls it before
// its timed loop, so filling the 1 MiB never lands in a measurement.
input& the_input()
{
    static input in;
    return in;
}

// The next `n` input frames (cyclic) as floats, for peers that take floats.
struct feeder {
    uint32_t next = 0;
    std::vector<float> buf = std::vector<float>(4 * CHUNK);
    // Restarts at frame 0 when fewer than n frames remain, so the pointer always covers n
    // contiguous frames; with n = CHUNK, 131072 / 256 = 512 chunks and the wrap lands exactly on
    // the end.
    const int16_t* take16(unsigned n)
    {
        if (next + n > RING_FRAMES) next = 0;
        const int16_t* p = the_input().frames() + 4 * next;
        next += n;
        return p;
    }
    // Converts without scaling, so the float peers see the int16 range (a sample of 9000 becomes
    // 9000.0f).
    float* take(unsigned n)
    {
        const int16_t* p = take16(n);
        for (unsigned i = 0; i < 4 * n; i++) buf[i] = (float)p[i];
        return buf.data();
    }
};

// P 0 runs the reference path and any other P the vector path; R picks the ratio. Input channels 0
// to 3 are wired to L, R, phone and nav, so all four are interpolated.
template <int P, int R>
void bm_sonoduct(benchmark::State& state)
{
    poly_build();
    input& in = the_input();
    bridge_options opt;
    settings_defaults(&opt);
    opt.Lch = 0;
    opt.Rch = 1;
    opt.phone_ch = 2;
    opt.nav_ch = 3;
    output_state st{};
    output_init(&st, &opt, &in.ring);
    std::vector<float> acc(4 * FRAMES);
    // The start position, passed by pointer to each call, 1000 frames into the ring.
    double pos = 1000.0;
    const int path = P == 0 ? OUTPUT_PATH_REFERENCE : OUTPUT_PATH_VECTOR;
    bench_run(state, [&] {
        output_interpolate(path, &st, &in.ring, &pos, RATIOS[R], FRAMES, acc.data());
        benchmark::DoNotOptimize(acc.data());
    });
}

#if SD_BENCH_ZITA
template <int R>
void bm_zita(benchmark::State& state)
{
    VResampler vr;
    vr.setup(1.0 / RATIOS[R], 4, 16);  // output rate / input rate; 16 taps each side
    feeder fd;
    std::vector<float> out(4 * FRAMES);
    const float* in = nullptr;
    unsigned avail = 0;
    // Feeds CHUNK frames whenever the previous chunk is used up; process() leaves the unused input
    // and unfilled output counts behind, so both pointers advance by what was consumed and
    // leftover input carries into the next iteration through avail and in.
    auto run = [&] {
        unsigned left = FRAMES;
        float* o = out.data();
        while (left > 0) {
            if (avail == 0) {
                in = fd.take(CHUNK);
                avail = CHUNK;
            }
            vr.inp_count = avail;
            vr.inp_data = const_cast<float*>(in);
            vr.out_count = left;
            vr.out_data = o;
            vr.process();
            in += 4 * (avail - vr.inp_count);
            avail = vr.inp_count;
            o += 4 * (left - vr.out_count);
            left = vr.out_count;
        }
    };
    // One untimed pass first, so the timed loop starts with the resampler already holding input.
    run();
    bench_run(state, [&] {
        run();
        benchmark::DoNotOptimize(out.data());
    });
}
#endif

#if SD_BENCH_SAMPLERATE
template <int R>
void bm_samplerate(benchmark::State& state)
{
    int err = 0;
    SRC_STATE* src = src_new(SRC_SINC_FASTEST, 4, &err);
    feeder fd;
    std::vector<float> out(4 * FRAMES);
    const float* in = nullptr;
    long avail = 0;
    auto run = [&] {
        long left = FRAMES;
        float* o = out.data();
        while (left > 0) {
            if (avail == 0) {
                in = fd.take(CHUNK);
                avail = CHUNK;
            }
            SRC_DATA d{};
            d.data_in = in;
            d.input_frames = avail;
            d.data_out = o;
            d.output_frames = left;
            // Output over input, as libsamplerate expects.
            d.src_ratio = 1.0 / RATIOS[R];
            // The input never ends, so the converter is never flushed.
            d.end_of_input = 0;
            src_process(src, &d);
            in += 4 * d.input_frames_used;
            avail -= d.input_frames_used;
            o += 4 * d.output_frames_gen;
            left -= d.output_frames_gen;
        }
    };
    run();
    bench_run(state, [&] {
        run();
        benchmark::DoNotOptimize(out.data());
    });
    src_delete(src);
}
#endif

#if SD_BENCH_SPEEXDSP
template <int R>
void bm_speex(benchmark::State& state)
{
    // Input / output = num / den.
    const spx_uint32_t num[3] = {199, 10001, 201};
    const spx_uint32_t den[3] = {200, 10000, 200};
    int err = 0;
    SpeexResamplerState* sp = speex_resampler_init_frac(
        4, num[R], den[R], (spx_uint32_t)std::lround(48000.0 * RATIOS[R]), 48000, 3, &err);
    feeder fd;
    // speexdsp works in int16 end to end, so it takes the ring frames as they are through
    // take16().
    std::vector<spx_int16_t> out(4 * FRAMES);
    const int16_t* in = nullptr;
    spx_uint32_t avail = 0;
    auto run = [&] {
        spx_uint32_t left = FRAMES;
        spx_int16_t* o = out.data();
        while (left > 0) {
            if (avail == 0) {
                in = fd.take16(CHUNK);
                avail = CHUNK;
            }
            spx_uint32_t in_len = avail, out_len = left;
            speex_resampler_process_interleaved_int(sp, in, &in_len, o, &out_len);
            in += 4 * in_len;
            avail -= in_len;
            o += 4 * out_len;
            left -= out_len;
        }
    };
    run();
    bench_run(state, [&] {
        run();
        benchmark::DoNotOptimize(out.data());
    });
    speex_resampler_destroy(sp);
}
#endif

#if SD_BENCH_SOXR
template <int R>
void bm_soxr(benchmark::State& state)
{
    // Variable rate: created for the largest input/output ratio it may see.
    soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, SOXR_VR);
    soxr_error_t err = nullptr;
    // Input rate 2.0 over output rate 1.0 bounds the ratio at 2; the actual ratio is then set with
    // no transition length.
    soxr_t sx = soxr_create(2.0, 1.0, 4, &err, &io, &q, nullptr);
    soxr_set_io_ratio(sx, RATIOS[R], 0);
    feeder fd;
    std::vector<float> out(4 * FRAMES);
    const int16_t* in = nullptr;
    size_t avail = 0;
    auto run = [&] {
        size_t left = FRAMES;
        float* o = out.data();
        while (left > 0) {
            if (avail == 0) {
                in = fd.take16(CHUNK);
                avail = CHUNK;
            }
            size_t idone = 0, odone = 0;
            soxr_process(sx, in, avail, &idone, o, left, &odone);
            in += 4 * idone;
            avail -= idone;
            o += 4 * odone;
            left -= odone;
        }
    };
    // 100 passes of 960 frames, 96000 output frames, before timing starts.
    for (int i = 0; i < 100; i++) run();  // past the start-up delay
    bench_run(state, [&] {
        run();
        benchmark::DoNotOptimize(out.data());
    });
    soxr_delete(sx);
}
#endif

// 128-bit fused multiply-adds, 32 of them counted as one frame.
constexpr long FMA_PER_ITER = 1L << 16;
// Each iteration runs 65536 fused multiply-adds, registered as 65536 / 32 = 2048 frames.
void bm_fma(benchmark::State& state)
{
    // Keeping the returned sum stops the compiler from dropping the chains it depends on.
    bench_run(state, [&] { benchmark::DoNotOptimize(bench_fma_run(FMA_PER_ITER)); });
}

struct peer {
    const char* key;
    const char* name;
    // One benchmark per ratio index, in RATIOS order.
    void (*fn[3])(benchmark::State&);
};

// Ends with a null entry; both loops over PEERS stop at the null key, so a build with no peer
// enabled registers and prints none.
const peer PEERS[] = {
#if SD_BENCH_ZITA
    {"zita", "zita-resampler VResampler, 32 taps", {bm_zita<0>, bm_zita<1>, bm_zita<2>}},
#endif
#if SD_BENCH_SAMPLERATE
    {"samplerate", "libsamplerate SRC_SINC_FASTEST",
     {bm_samplerate<0>, bm_samplerate<1>, bm_samplerate<2>}},
#endif
#if SD_BENCH_SPEEXDSP
    {"speex", "speexdsp, quality 3", {bm_speex<0>, bm_speex<1>, bm_speex<2>}},
#endif
#if SD_BENCH_SOXR
    {"soxr", "soxr variable rate (SOXR_HQ, SOXR_VR)", {bm_soxr<0>, bm_soxr<1>, bm_soxr<2>}},
#endif
    {nullptr, nullptr, {nullptr, nullptr, nullptr}},
};

// E.g. key("speex", 2) gives "interp/speex/1.005"; registration and table share this function, so
// their lookups match.
std::string key(const char* who, int r)
{
    return std::string("interp/") + who + "/" + RATIO_KEYS[r];
}

}  // namespace

void interp_bench_register()
{
    bench_add(key("sonoduct", 0), FRAMES, bm_sonoduct<1, 0>);
    bench_add(key("sonoduct", 1), FRAMES, bm_sonoduct<1, 1>);
    bench_add(key("sonoduct", 2), FRAMES, bm_sonoduct<1, 2>);
    bench_add(key("reference", 0), FRAMES, bm_sonoduct<0, 0>);
    bench_add(key("reference", 1), FRAMES, bm_sonoduct<0, 1>);
    bench_add(key("reference", 2), FRAMES, bm_sonoduct<0, 2>);
    for (const peer* p = PEERS; p->key; p++)
        for (int r = 0; r < 3; r++) bench_add(key(p->key, r), FRAMES, p->fn[r]);
    // 32 vectors of four lanes make the 4 channels x 32 taps of one output frame.
    bench_add("fma", (double)FMA_PER_ITER / 32.0, bm_fma);  // a frame: 4 x 32 in 32 vectors
}

void interp_bench_table()
{
    printf("\ninterpolation alone, 4 channels of 16-bit input     ratio 0.995     1.0001      1.005"
           "   (peer / sonoduct)\n");
    double ours[3];
    for (int r = 0; r < 3; r++) ours[r] = bench_ns_per_frame(key("sonoduct", r));
    printf("  %-48s %9.1f  %9.1f  %9.1f\n", "sonoduct (vector)", ours[0], ours[1], ours[2]);
    {
        double ns[3];
        for (int r = 0; r < 3; r++) ns[r] = bench_ns_per_frame(key("reference", r));
        // Each parenthesised figure is this row's time over sonoduct's vector time at the same
        // ratio.
        printf("  %-48s %9.1f  %9.1f  %9.1f   (%.1fx %.1fx %.1fx)\n", "sonoduct reference (scalar)",
               ns[0], ns[1], ns[2], ns[0] / ours[0], ns[1] / ours[1], ns[2] / ours[2]);
    }
    for (const peer* p = PEERS; p->key; p++) {
        double ns[3];
        for (int r = 0; r < 3; r++) ns[r] = bench_ns_per_frame(key(p->key, r));
        printf("  %-48s %9.1f  %9.1f  %9.1f   (%.1fx %.1fx %.1fx)\n", p->name, ns[0], ns[1], ns[2],
               ns[0] / ours[0], ns[1] / ours[1], ns[2] / ours[2]);
    }
    // Nanoseconds per 32 vector multiply-adds; 32 / limit gives their rate, e.g. a limit of 4.0 ns
    // means 8 per ns.
    const double limit = bench_ns_per_frame("fma");
    double worst = 0;
    for (double o : ours) worst = o > worst ? o : worst;
    printf("\nphysical limit: 128-bit fused multiply-adds (%s) at %.2f per ns; the 4 x 32 of one "
           "frame take at least %.2f ns\n", BENCH_FMA_NAME, 32.0 / limit, limit);
    // A figure of 1.00x would mean the interpolation runs as fast as the multiply-adds of a frame
    // alone allow.
    printf("  sonoduct interpolation / limit: %.2fx %.2fx %.2fx\n", ours[0] / limit,
           ours[1] / limit, ours[2] / limit);
}
