// The audio thread's block loop allocates nothing and takes no blocking lock:
// the only heap operation allowed is the release of a recipe it took from the
// equaliser runtime. Checked with allocator and mutex hooks interposed in this
// test program, armed on the audio thread only, while another thread keeps
// publishing recipes.
#include "bridge/asrc.h"
#include "bridge/output.h"
#include "bridge/poly.h"
#include "bridge/settings.h"
#include "bridge/tap_ring.h"
#include "eq/eq_runtime.h"
#include "tests/support/fake_dac.h"

#include <gtest/gtest.h>

#include "tests/support/rt_hooks.h"

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>


namespace {

TEST(AudioThread, BlockLoopAllocatesAndLocksNothing)
{
#if !RT_HOOKS
    GTEST_SKIP() << "allocator hooks are not available in this build";
#else
    poly_build();
    if (!g_eq) g_eq = eq_create();
    std::vector<uint8_t> map(TAP_RING_MAP_BYTES, 0);
    uint32_t hdr[9] = {TAP_RING_MAGIC, 8, 48000, 16, 0, 0, 0, 0, 1048576};
    memcpy(map.data(), hdr, sizeof hdr);
    for (size_t i = 64; i < map.size(); i++) map[i] = (uint8_t)(i * 7);
    tap_ring ring;
    ASSERT_EQ(tap_ring_attach(&ring, map.data()), TAP_RING_OK);
    bridge_options opt;
    settings_defaults(&opt);
    opt.nav_ch = 6;
    output_state out;
    output_init(&out, &opt, &ring);
    asrc_state st;
    asrc_start(&st);
    fake_dac dac;
    dac.record = false;
    fake_dac_install(&dac);
    std::vector<uint8_t> buf(960 * 8);

    // A control thread publishing band recipes as fast as it can.
    std::vector<void*> published;
    std::atomic<bool> done{false};
    std::thread control([&] {
        int k = 0;
        while (!done.load()) {
            eq_recipe* r = (eq_recipe*)calloc(1, sizeof(eq_recipe));
            r->gain = 0.9f;
            r->count = 1 + k % 8;
            for (int i = 0; i < r->count; i++) {
                r->b0[i] = 0.5f;
                r->b1[i] = 0.1f;
                r->a1[i] = -0.2f;
            }
            published.push_back(r);
            eq_publish(g_eq, r);
            k++;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });

    const int blocks = 3000;  // a minute of audio
    uint64_t w = 0;
    testing::internal::CaptureStderr();
    t_armed = true;
    asrc_reset(&st, &ring, 960, 3, false, 80);
    for (int b = 0; b < blocks; b++) {
        uint64_t wp = w * 16;
        memcpy(map.data() + 16, &wp, 8);
        asrc_block(&st, &ring, &out, g_eq, fake_dac_handle(), buf.data());
        w += (b == 0) ? 3840 : 960;
    }
    t_armed = false;
    testing::internal::GetCapturedStderr();
    done.store(true);
    control.join();
    fake_dac_uninstall();

    EXPECT_EQ(st.frames_out, (uint64_t)(blocks - 1) * 960);
    EXPECT_EQ(g_allocs.load(), 0);
    EXPECT_EQ(g_locks.load(), 0);
    int nfreed = g_nfreed.load();
    EXPECT_GT(nfreed, 0);  // recipes were taken while the audio ran
    ASSERT_LE(nfreed, MAX_FREES);
    for (int i = 0; i < nfreed; i++) {
        bool was_recipe = false;
        for (void* p : published) was_recipe |= (p == g_freed[i]);
        EXPECT_TRUE(was_recipe) << "the audio thread released something other than a recipe";
    }
#endif
}

}  // namespace
