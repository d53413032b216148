// The audio thread over minutes of audio: the block loop, in this process,
// with allocator and mutex hooks interposed and armed around each block on
// the audio thread only, while a control thread publishes recipes all the
// time (a crossfade is in flight most of the time). The run goes through
// all three sample formats, media and call periods, reconnect-like resets
// between stretches, and a simulated tap writer that runs fast or slow in
// chunks, stalls (underruns) and bursts past the ring (overruns), starting
// just below frame 2^32 so that the frame numbers cross it. The only heap
// operation allowed is the release of a recipe taken from the runtime, at
// most one per block; no blocking lock at all.
//
// SONODUCT_SOAK_RT_SECONDS sets the audio length (default 300 s).
#include "bridge/asrc.h"
#include "bridge/output.h"
#include "bridge/poly.h"
#include "bridge/settings.h"
#include "bridge/tap_ring.h"
#include "eq/eq_runtime.h"
#include "tests/support/fake_dac.h"

#include <gtest/gtest.h>

#include "tests/support/rt_hooks.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>


namespace {

constexpr uint64_t FRAME_2_32 = 1ull << 32;
constexpr int TABLE_FRAMES = 4800;  // 0.1 s: whole periods of every test tone

// A ring in this process's memory, with the tap's header.
struct mem_ring {
    std::vector<uint8_t> map = std::vector<uint8_t>(TAP_RING_MAP_BYTES, 0);
    tap_ring ring;
    uint32_t channels, frame_bytes;

    mem_ring(uint32_t ch, uint32_t fb) : channels(ch), frame_bytes(fb)
    {
        uint32_t hdr[9] = {TAP_RING_MAGIC, ch, 48000, fb, 0, 0, 0, 0, TAP_RING_DATA_MAX};
        memcpy(map.data(), hdr, sizeof hdr);
    }
    bool attach() { return tap_ring_attach(&ring, map.data()) == TAP_RING_OK; }
    void set_write_frames(uint64_t w)
    {
        uint64_t bytes = w * frame_bytes;
        __atomic_store_n((uint64_t*)(map.data() + 16), bytes, __ATOMIC_RELEASE);
    }
    uint64_t reader_pos() const
    {
        uint64_t v;
        memcpy(&v, map.data() + 24, 8);
        return v;
    }
    uint8_t* slot(uint64_t frame) { return map.data() + TAP_RING_HEADER_BYTES + (frame % ring.ring_frames) * frame_bytes; }
};

// ---- the minutes of audio with every variety ----

// Eight channels of tones: media 1 kHz and 1.5 kHz, phone 300 Hz, nav 700 Hz.
[[maybe_unused]] std::vector<int16_t> tone_table()
{
    std::vector<int16_t> t(TABLE_FRAMES * 8, 0);
    for (int i = 0; i < TABLE_FRAMES; i++) {
        double x = 2.0 * M_PI * i / 48000.0;
        t[i * 8 + 1] = (int16_t)std::lrint(12000.0 * std::sin(1000.0 * x));
        t[i * 8 + 2] = (int16_t)std::lrint(12000.0 * std::sin(1500.0 * x));
        t[i * 8 + 5] = (int16_t)std::lrint(3000.0 * std::sin(300.0 * x));
        t[i * 8 + 6] = (int16_t)std::lrint(3000.0 * std::sin(700.0 * x));
    }
    return t;
}

// The simulated tap: after each block of the DAC it delivers what its clock
// (offset ppm) owes, in whole chunks; it can stall (the audio of the stall is
// never written) and burst (frames at once).
struct sim_writer {
    mem_ring* r;
    const std::vector<int16_t>* table;
    uint64_t w;           // frames written, absolute
    uint64_t owed = 0;    // frames due but not delivered (less than a chunk)
    uint64_t acc = 0;     // millionths of a frame due

    void write(uint64_t n)
    {
        // Only the last ring's worth of a long write can survive in the ring.
        uint64_t from = w, to = w + n;
        if (to - from > r->ring.ring_frames) from = to - r->ring.ring_frames;
        for (uint64_t i = from; i < to; i++) memcpy(r->slot(i), &(*table)[(i % TABLE_FRAMES) * 8], 16);
        w = to;
        r->set_write_frames(w);
    }
    void clock(unsigned dac_frames, int ppm, unsigned chunk, bool stalled)
    {
        acc += (uint64_t)dac_frames * (uint64_t)(1000000 + ppm);
        owed += acc / 1000000;
        acc %= 1000000;
        if (stalled) {
            owed = 0;
            return;
        }
        uint64_t n = owed - owed % chunk;
        owed -= n;
        if (n) write(n);
    }
};

struct stretch {
    unsigned bytes;        // 2, 3, 4: S16_LE, S24_3LE, S32_LE
    unsigned period;       // 960 media, 480 call
    bool call;
    int target_ms;
    int ppm;
    unsigned chunk;
    unsigned blocks;       // at the default length
    unsigned stall_at, stall_blocks;  // stall_blocks 0: none
    unsigned burst_at;
    uint64_t burst_frames;            // 0: none
};

// 18000 blocks, 300 s of audio at the default length.
const stretch STRETCHES[] = {
    {2, 960, false, 80, 300, 240, 4000, 0, 0, 0, 0},
    {3, 480, true, 60, -300, 1, 3000, 700, 40, 0, 0},
    {4, 960, false, 80, 0, 48, 2500, 500, 20, 1600, 70000},
    {2, 480, true, 40, 150, 96, 2000, 1500, 30, 600, 100000},
    {3, 960, false, 120, -200, 240, 3000, 300, 25, 1800, 65600},
    {4, 480, true, 60, 500, 1, 1000, 0, 0, 400, 200000},
    {2, 960, false, 80, -500, 480, 2500, 1000, 15, 1500, 131072},
};

[[maybe_unused]] double rt_seconds()
{
    const char* s = getenv("SONODUCT_SOAK_RT_SECONDS");
    double v = s && s[0] ? atof(s) : 300.0;
    return v > 30.0 ? v : 30.0;
}

struct stretch_result {
    unsigned blocks = 0;
    unsigned underruns = 0;         // under_count added
    unsigned stalls = 0;            // stalls that drained the ring
    unsigned bursts = 0, jumps = 0; // bursts past the overrun threshold, overrun jumps seen
    unsigned fading_blocks = 0;     // blocks that ended with a crossfade in flight
    unsigned processed = 0;         // blocks of audio
    unsigned loud_blocks = 0;       // processed blocks with a sample above 1000
    unsigned bad_silence = 0;       // silent blocks holding a non-zero byte
    unsigned bad_reader = 0;        // processed blocks whose reader_pos was not (read_pos - 17) x fb
    int max_frees = 0;              // heap releases in one block
};

TEST(AudioThreadSoak, MinutesOfBlocksAllocateNothingButTakenRecipesAndLockNothing)
{
#if !RT_HOOKS
    GTEST_SKIP() << "allocator hooks are not available in this build";
#else
    // The hooks see what the audio thread does: one armed allocation and one
    // armed lock are counted (and then forgotten).
    {
        pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
        t_armed = true;
        void* volatile p = malloc(16);
        pthread_mutex_lock(&m);
        t_armed = false;
        pthread_mutex_unlock(&m);
        __libc_free(p);
        ASSERT_EQ(g_allocs.exchange(0), 1);
        ASSERT_EQ(g_locks.exchange(0), 1);
    }
    poly_build();
    eq_runtime* eq = eq_create();
    ASSERT_NE(eq, nullptr);
    mem_ring r(8, 16);
    ASSERT_TRUE(r.attach());
    std::vector<int16_t> table = tone_table();
    bridge_options opt;
    settings_defaults(&opt);
    opt.nav_ch = 6;
    output_state out;
    ASSERT_EQ(output_init(&out, &opt, &r.ring), 0);
    asrc_state st;
    asrc_start(&st);
    fake_dac dac;
    dac.record = false;
    fake_dac_install(&dac);
    std::vector<uint8_t> buf(960 * 8);

    // The control thread: recipes of 0 to 16 sections, one every 50 to
    // 300 us, about one per block here, so that most blocks start or
    // continue a crossfade.
    std::vector<void*> published;
    std::atomic<bool> done{false};
    std::thread control([&] {
        std::mt19937 rng(7);
        while (!done.load()) {
            eq_recipe* rec = (eq_recipe*)calloc(1, sizeof(eq_recipe));
            rec->gain = 0.8f + 0.05f * (float)(rng() % 5);
            rec->count = (int)(rng() % 17);
            for (int i = 0; i < rec->count; i++) {  // near unity: the tones stay loud
                rec->b0[i] = 0.9f;
                rec->b1[i] = 0.05f;
                rec->b2[i] = 0.02f;
                rec->a1[i] = -0.05f;
                rec->a2[i] = 0.02f;
            }
            published.push_back(rec);
            eq_publish(eq, rec);
            std::this_thread::sleep_for(std::chrono::microseconds(50 + rng() % 250));
        }
    });

    const double scale = rt_seconds() / 300.0;
    // A third of the way through, the frame numbers pass 2^32.
    sim_writer tap{&r, &table, FRAME_2_32 - (uint64_t)(rt_seconds() / 3.0) * 48000};
    r.set_write_frames(tap.w);
    const uint64_t first_frame = tap.w;
    std::vector<stretch_result> results;
    testing::internal::CaptureStderr();
    for (const stretch& s : STRETCHES) {
        stretch_result res;
        const unsigned blocks = std::max(1u, (unsigned)std::lround(s.blocks * scale));
        const unsigned stall_at = (unsigned)std::lround(s.stall_at * scale);
        const unsigned burst_at = (unsigned)std::lround(s.burst_at * scale);
        const unsigned block_bytes = s.period * 2 * s.bytes;
        // A reconnect: the writer went on meanwhile (a second of audio).
        tap.write(48000);
        t_armed = true;
        asrc_reset(&st, &r.ring, s.period, s.bytes, s.call, s.target_ms);
        t_armed = false;
        const unsigned under_before = st.under_count;
        for (unsigned b = 0; b < blocks; b++) {
            bool burst = s.burst_frames && b == burst_at;
            if (burst) tap.write(s.burst_frames);
            int freed_before = g_nfreed.load();
            t_armed = true;
            asrc_block(&st, &r.ring, &out, eq, fake_dac_handle(), buf.data());
            t_armed = false;
            res.max_frees = std::max(res.max_frees, g_nfreed.load() - freed_before);
            res.blocks++;
            if (eq->fade > 0) res.fading_blocks++;
            if (st.need_prime) {
                for (unsigned i = 0; i < block_bytes; i++) {
                    if (buf[i] != 0) {
                        res.bad_silence++;
                        break;
                    }
                }
            } else {
                int64_t want = ((int64_t)st.read_pos - 17) * 16;
                if (r.reader_pos() != (uint64_t)want) res.bad_reader++;
                int peak = 0;
                for (unsigned i = 0; i < s.period; i++) {
                    const uint8_t* p = &buf[i * 2 * s.bytes + s.bytes - 2];  // top 16 bits, left
                    peak = std::max(peak, std::abs((int)(int16_t)(p[0] | p[1] << 8)));
                }
                res.processed++;
                if (peak > 1000) res.loud_blocks++;
                if (burst && st.eff_fill == (double)st.target_frames) res.jumps++;
            }
            if (burst && s.burst_frames + (uint64_t)st.target_frames > r.ring.ring_frames - s.period - 32)
                res.bursts++;
            bool stalled = s.stall_blocks && b >= stall_at && b < stall_at + s.stall_blocks;
            if (stalled && b == stall_at) res.stalls++;
            tap.clock(s.period, s.ppm, s.chunk, stalled);
        }
        res.underruns = st.under_count - under_before;
        results.push_back(res);
    }
    std::string log = testing::internal::GetCapturedStderr();
    done.store(true);
    control.join();
    fake_dac_uninstall();

    double audio_s = 0;
    unsigned total_blocks = 0, fading = 0;
    for (size_t i = 0; i < results.size(); i++) {
        const stretch& s = STRETCHES[i];
        const stretch_result& res = results[i];
        SCOPED_TRACE("stretch " + std::to_string(i) + ": " + std::to_string(s.bytes) + " bytes, period " +
                     std::to_string(s.period) + (s.call ? " CALL" : " MEDIA"));
        audio_s += (double)res.blocks * s.period / 48000.0;
        total_blocks += res.blocks;
        fading += res.fading_blocks;
        EXPECT_EQ(res.underruns, res.stalls) << "one underrun per stall, none otherwise";
        EXPECT_EQ(res.jumps, res.bursts) << "an overrun jump for every burst past the threshold";
        EXPECT_EQ(res.bad_silence, 0u) << "silent blocks are all zero bytes";
        EXPECT_EQ(res.bad_reader, 0u) << "reader_pos is (read position - 17) frames";
        EXPECT_GT(res.fading_blocks, 0u) << "crossfades ran during the stretch";
        EXPECT_GT(res.processed, 0u);
        EXPECT_EQ(res.loud_blocks, res.processed) << "every block of audio carries the tones";
        EXPECT_LE(res.max_frees, 1);
    }
    printf("audio thread soak: %.0f s of audio in %u blocks (frames %llu to %llu, past 2^32), "
           "a crossfade in flight at the end of %u of them; %ld allocations, %ld mutex locks, "
           "%d recipes released\n",
           audio_s, total_blocks, (unsigned long long)first_frame, (unsigned long long)tap.w, fading,
           g_allocs.load(), g_locks.load(), g_nfreed.load());
    EXPECT_LT(first_frame, FRAME_2_32);
    EXPECT_GT(tap.w, FRAME_2_32);
    EXPECT_EQ(g_allocs.load(), 0);
    EXPECT_EQ(g_locks.load(), 0);
    int nfreed = g_nfreed.load();
    ASSERT_LE(nfreed, MAX_FREES);
    EXPECT_GT(nfreed, 0);
    std::vector<void*> recipes = published;
    std::sort(recipes.begin(), recipes.end());
    for (int i = 0; i < nfreed; i++)
        EXPECT_TRUE(std::binary_search(recipes.begin(), recipes.end(), g_freed[i]))
            << "the audio thread released something other than a recipe";
    EXPECT_NE(log.find("ASRC primed: CALL"), std::string::npos);
    EXPECT_NE(log.find("ASRC primed: MEDIA"), std::string::npos);
    eq_destroy(eq);
#endif
}

// ---- frame numbers past 2^32, exactly ----

// The sample of ring frame i on channel c: a hash, within +-30000, so that a
// frame read from the wrong slot cannot pass.
int16_t frame_sample(uint64_t i, int c)
{
    uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull ^ (uint64_t)(c + 1) * 0xC2B2AE3D27D4EB4Full;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    return (int16_t)((int64_t)(x % 60001) - 30000);
}

TEST(AudioThreadSoak, FramesPast2To32AreReadFromTheirOwnSlotsInEveryFormat)
{
    // Six channels: 87381 ring frames, not a power of two, so that a frame
    // number cut to 32 bits would land in another slot. The writer delivers
    // exactly a block per block: the fill stays on the target and the ratio
    // is exactly 1, the read positions are whole frames, and every output
    // sample is the ring sample plus dither (less than one step).
    poly_build();
    const unsigned formats[] = {2, 3, 4};
    for (unsigned bytes : formats) {
        SCOPED_TRACE(std::to_string(bytes) + " bytes per sample");
        eq_runtime* eq = eq_create();  // unity: the samples pass untouched
        ASSERT_NE(eq, nullptr);
        mem_ring r(6, 12);
        ASSERT_TRUE(r.attach());
        ASSERT_EQ(r.ring.ring_frames, 87381u);
        bridge_options opt;
        settings_defaults(&opt);
        opt.phone_ch = -1;
        opt.nav_ch = -1;
        output_state out;
        ASSERT_EQ(output_init(&out, &opt, &r.ring), 0);
        asrc_state st;
        asrc_start(&st);
        fake_dac dac;
        dac.record = false;
        fake_dac_install(&dac);
        std::vector<uint8_t> buf(960 * 8);

        uint64_t w = FRAME_2_32 - 10ull * 48000;
        auto write_to = [&](uint64_t to) {
            for (; w < to; w++)
                for (int c = 0; c < 6; c++) {
                    int16_t v = frame_sample(w, c);
                    memcpy(r.slot(w) + 2 * c, &v, 2);
                }
            r.set_write_frames(w);
        };
        write_to(w);
#if RT_HOOKS
        const long allocs_before = g_allocs.load(), locks_before = g_locks.load();
        const int frees_before = g_nfreed.load();
#endif
        testing::internal::CaptureStderr();
        asrc_reset(&st, &r.ring, 960, bytes, false, 80);
        long bad = 0, checked = 0, bad_reader = 0;
        uint64_t first_bad = 0;
        for (int b = 0; b < 1000; b++) {  // 20 s of audio, 2^32 in the middle
#if RT_HOOKS
            t_armed = true;
#endif
            asrc_block(&st, &r.ring, &out, eq, fake_dac_handle(), buf.data());
#if RT_HOOKS
            t_armed = false;
#endif
            if (!st.need_prime) {
                EXPECT_EQ(st.ratio, 1.0);
                uint64_t f0 = (uint64_t)(st.read_pos - 960.0);
                if ((double)f0 != st.read_pos - 960.0) bad++;
                for (unsigned i = 0; i < 960; i++) {
                    for (int c = 0; c < 2; c++) {
                        const uint8_t* p = &buf[(i * 2 + c) * bytes + bytes - 2];
                        int got = (int16_t)(p[0] | p[1] << 8);
                        int want = frame_sample(f0 + i, 1 + c);
                        if (std::abs(got - want) > 1 && bad++ == 0) first_bad = f0 + i;
                        checked++;
                    }
                }
                int64_t want_reader = ((int64_t)st.read_pos - 17) * 12;
                if (r.reader_pos() != (uint64_t)want_reader) bad_reader++;
            }
            write_to(w + 960);
        }
        testing::internal::GetCapturedStderr();
        fake_dac_uninstall();
        EXPECT_GT(w, FRAME_2_32 + 9ull * 48000);
        EXPECT_GT(checked, 2L * 960 * 990);
        EXPECT_EQ(bad, 0) << "first wrong frame " << first_bad;
        EXPECT_EQ(bad_reader, 0);
        EXPECT_EQ(st.under_count, 0u);
#if RT_HOOKS
        EXPECT_EQ(g_allocs.load(), allocs_before);
        EXPECT_EQ(g_locks.load(), locks_before);
        EXPECT_EQ(g_nfreed.load(), frees_before);
#endif
        eq_destroy(eq);
    }
}

}  // namespace
