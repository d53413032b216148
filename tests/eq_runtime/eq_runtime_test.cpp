// The equaliser runtime against a transposed direct form II filter and an
// equal-power crossfade written out here, compared bit for bit.
#include "eq/eq_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// --- reference filter, independent of the runtime ------------------------

struct ref_filter {
    // The recipe is held by value, so the reference keeps its coefficients after the caller's
    // recipe is freed or published.
    eq_recipe r;
    float z1[2][EQ_MAX_SECTIONS];  // [channel][section]
    float z2[2][EQ_MAX_SECTIONS];
};

ref_filter ref_make(const eq_recipe& r)
{
    ref_filter f;
    // Zeroing the whole struct starts every delay at zero, like a filter that has seen no input.
    // Sections past r.count stay zero and are never read.
    std::memset(&f, 0, sizeof f);
    f.r = r;
    return f;
}

// Runs one sample of one channel through the gain and then each section in turn, one transposed
// direct form II step per section. The grouping of every expression matters, because the tests
// compare results bit for bit.
float ref_channel(ref_filter* f, int ch, float in)
{
    float v = in * f->r.gain;
    for (int s = 0; s < f->r.count; s++) {
        float out = f->r.b0[s] * v + f->z1[ch][s];
        // z1_next needs the old z2, so it is computed before z2 is overwritten. b1*v - a1*out is
        // summed first and then added to z2.
        float z1_next = f->z2[ch][s] + (f->r.b1[s] * v - f->r.a1[s] * out);
        f->z2[ch][s] = f->r.b2[s] * v - f->r.a2[s] * out;
        f->z1[ch][s] = z1_next;
        // Each section's output is the next section's input.
        v = out;
    }
    return v;
}

// Frame n of a fade (n = 2880 first, 1 last): equal-power mix.
void ref_mix(int n, float old_l, float old_r, float new_l, float new_r, float* l, float* r)
{
    float n_f = (float)n;
    // theta = (1 - n/2880) times the constant. n = 2880 gives 0, so cos is 1 and sin is 0 and only
    // the old output passes. n = 1440 gives half the constant. n stops at 1, so the last fade
    // frame still carries a little of the old output.
    float theta = (n_f / -2880.0f + 1.0f) * 1.5707964f;
    float s = std::sin(theta), c = std::cos(theta);
    *l = old_l * c + new_l * s;
    *r = old_r * c + new_r * s;
}

// --- recipes -----------------------------------------------------------

struct peak_band {
    double freq, db, q;
};

// Peaking sections from the audio cookbook at 48 kHz, normalised by a0.
eq_recipe* recipe_make(float gain, std::initializer_list<peak_band> bands)
{
    // calloc zeroes count and every coefficient, so sections are appended from index 0 and an
    // empty band list leaves a gain-only recipe.
    eq_recipe* r = (eq_recipe*)calloc(1, sizeof *r);
    r->gain = gain;
    for (const peak_band& b : bands) {
        // A is the square root of the linear gain for db (db / 40, not / 20). w is the centre
        // frequency in radians per sample at 48 kHz.
        double A = std::pow(10.0, b.db / 40.0);
        double w = 2.0 * M_PI * b.freq / 48000.0;
        double alpha = std::sin(w) / (2.0 * b.q);
        double a0 = 1.0 + alpha / A;
        int i = r->count++;
        // Each coefficient is computed in double and rounded to float once. For a peaking section
        // b1 and a1 come out equal.
        r->b0[i] = (float)((1.0 + alpha * A) / a0);
        r->b1[i] = (float)((-2.0 * std::cos(w)) / a0);
        r->b2[i] = (float)((1.0 - alpha * A) / a0);
        r->a1[i] = (float)((-2.0 * std::cos(w)) / a0);
        r->a2[i] = (float)((1.0 - alpha / A) / a0);
    }
    return r;
}

eq_recipe* recipe_bands_a() { return recipe_make(0.8f, {{60, 6, 0.7}, {1000, -4, 1.4}, {8000, 3, 2}}); }
eq_recipe* recipe_bands_b() { return recipe_make(1.1f, {{250, -8, 0.9}, {3000, 5, 0.5}}); }
eq_recipe* recipe_unity() { return recipe_make(1.0f, {}); }

// The filter the runtime starts with.
ref_filter ref_unity()
{
    // Freeing at once is fine because ref_make copied the recipe into f.
    eq_recipe* u = recipe_unity();
    ref_filter f = ref_make(*u);
    free(u);
    return f;
}

// --- signal ------------------------------------------------------------

// A reproducible test signal at 16-bit scale with fractional parts.
struct noise {
    uint32_t s = 12345;
    float next()
    {
        // s >> 8 keeps 24 bits, 0 to 16777215. Subtracting 2^23 centres that on -8388608..8388607,
        // and dividing by 256 gives -32768 to just under 32768 in steps of 1/256.
        s = s * 1664525u + 1013904223u;
        return (float)((int32_t)(s >> 8) - (1 << 23)) / 256.0f;  // about +-32768
    }
};

// Compares bit patterns, so -0 differs from +0 and a NaN can equal itself.
uint32_t bits(float v)
{
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
}

struct frame {
    float l, r;
};

// eq_process writes its results back into l and r through the pointers.
frame run(eq_runtime* rt, float l, float r)
{
    eq_process(rt, &l, &r);
    return {l, r};
}

#define EXPECT_BITS(got, want, what) \
    EXPECT_EQ(bits(got), bits(want)) << what << ": " << (got) << " vs " << (want)

struct EqRuntime : ::testing::Test {
    eq_runtime* rt = nullptr;
    noise sig;
    void SetUp() override { rt = eq_create(); ASSERT_NE(rt, nullptr); }
    void TearDown() override { eq_destroy(rt); }

    // Runs `frames` frames and checks them against the reference: a fade
    // from `oldf` to `newf` that stands at frame n = fade_left, after which
    // `newf` runs alone; with fade_left 0, `oldf` alone. Returns the fade
    // count left.
    int expect_frames(int frames, ref_filter* oldf, ref_filter* newf, int fade_left)
    {
        // The reference that runs alone once the fade ends; it switches to newf on the frame where
        // n reaches 1.
        ref_filter* running = oldf;
        for (int i = 0; i < frames; i++) {
            float l = sig.next(), r = sig.next();
            frame got = run(rt, l, r);
            float want_l, want_r;
            if (fade_left > 0) {
                // During a fade both references advance every frame, so newf's state is current
                // when it takes over.
                float ol = ref_channel(oldf, 0, l), orr = ref_channel(oldf, 1, r);
                float nl = ref_channel(newf, 0, l), nr = ref_channel(newf, 1, r);
                ref_mix(fade_left, ol, orr, nl, nr, &want_l, &want_r);
                if (--fade_left == 0) running = newf;
            } else {
                want_l = ref_channel(running, 0, l);
                want_r = ref_channel(running, 1, r);
            }
            EXPECT_BITS(got.l, want_l, "left, frame " << i);
            EXPECT_BITS(got.r, want_r, "right, frame " << i);
            // Stops at the first mismatching frame, so one divergence does not report every later
            // frame.
            if (HasFailure()) return fade_left;
        }
        return fade_left;
    }
};

TEST_F(EqRuntime, BeforeAnyPublicationOutputEqualsInputBitForBit)
{
    // Signed zero, denormals, the 16-bit extremes, a huge value, the infinities and NaN.
    // Pass-through must keep every bit pattern; for example, adding a zero delay term would turn
    // -0 into +0.
    const float unusual[] = {0.0f, -0.0f, 1e-42f, -1e-42f, 32767.0f, -32768.0f, 1e30f,
                              INFINITY, -INFINITY, NAN};
    for (float v : unusual) {
        // Updating with nothing published must change nothing.
        eq_block_update(rt);
        frame got = run(rt, v, -v);
        EXPECT_BITS(got.l, v, "unusual value");
        EXPECT_BITS(got.r, -v, "unusual value");
    }
    for (int i = 0; i < 5000; i++) {
        if (i % 480 == 0) eq_block_update(rt);
        float l = sig.next(), r = sig.next();
        frame got = run(rt, l, r);
        ASSERT_EQ(bits(got.l), bits(l));
        ASSERT_EQ(bits(got.r), bits(r));
    }
}

TEST_F(EqRuntime, PublishedRecipeFadesInOverExactly2880Frames)
{
    eq_recipe* a = recipe_bands_a();
    ref_filter oldf = ref_unity();
    ref_filter newf = ref_make(*a);
    eq_publish(rt, a);
    eq_block_update(rt);
    // The block update takes the published recipe and starts the fade at its full count.
    EXPECT_EQ(rt->fade, EQ_FADE_FRAMES);

    // n = 2880: the old (unity) filter alone.
    float l = sig.next(), r = sig.next();
    // At n = 2880 the new filter is weighted by sin 0 = 0, so the output is the input bit for bit.
    // The new reference is still advanced so that its state keeps pace.
    frame first = run(rt, l, r);
    EXPECT_BITS(first.l, l, "first fade frame");
    EXPECT_BITS(first.r, r, "first fade frame");
    ref_channel(&newf, 0, l);
    ref_channel(&newf, 1, r);

    // The remaining 2879 frames, n = 2879 down to 1.
    int left = expect_frames(EQ_FADE_FRAMES - 1, &oldf, &newf, EQ_FADE_FRAMES - 1);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(rt->fade, 0);
    // From the frame after n = 1 the new filter runs alone, from its own state.
    expect_frames(2000, &newf, nullptr, 0);
}

TEST_F(EqRuntime, FadeFrameAfterLastUsesNewFilterAlone)
{
    eq_recipe* a = recipe_bands_a();
    ref_filter newf = ref_make(*a);
    eq_publish(rt, a);
    eq_block_update(rt);
    // Runs every fade frame unchecked, only keeping the new reference in step.
    for (int i = 0; i < EQ_FADE_FRAMES; i++) {
        float l = sig.next(), r = sig.next();
        run(rt, l, r);
        ref_channel(&newf, 0, l);
        ref_channel(&newf, 1, r);
    }
    float l = sig.next(), r = sig.next();
    frame got = run(rt, l, r);
    // The frame after n = 1 must be the new filter's output alone, with none of the old left in
    // it.
    EXPECT_BITS(got.l, ref_channel(&newf, 0, l), "after fade");
    EXPECT_BITS(got.r, ref_channel(&newf, 1, r), "after fade");
}

TEST_F(EqRuntime, OnlyTheLastOfTwoPublicationsBetweenBlocksIsApplied)
{
    eq_recipe* a = recipe_bands_a();
    eq_recipe* b = recipe_bands_b();
    ref_filter oldf = ref_unity();
    ref_filter newf = ref_make(*b);
    eq_publish(rt, a);  // released by the next publication, never applied
    eq_publish(rt, b);
    eq_block_update(rt);
    EXPECT_EQ(rt->pending, nullptr);
    // b fades in from unity at full length; a contributes to no frame.
    expect_frames(EQ_FADE_FRAMES + 500, &oldf, &newf, EQ_FADE_FRAMES);
}

TEST_F(EqRuntime, PublicationMidFadeMakesFadingInFilterTheRunningOne)
{
    eq_recipe* a = recipe_bands_a();
    ref_filter oldf = ref_unity();
    ref_filter af = ref_make(*a);
    eq_publish(rt, a);
    eq_block_update(rt);
    int left = expect_frames(1000, &oldf, &af, EQ_FADE_FRAMES);
    // 1000 frames into the fade, n stands at 1880.
    ASSERT_EQ(left, EQ_FADE_FRAMES - 1000);

    eq_recipe* b = recipe_bands_b();
    ref_filter bf = ref_make(*b);
    eq_publish(rt, b);
    eq_block_update(rt);
    // The second publication restarts the fade at its full count rather than continuing from 1880.
    // Unity is dropped, and a, at its current state, becomes the filter fading out.
    EXPECT_EQ(rt->fade, EQ_FADE_FRAMES);
    // A continues from its state at full weight and fades out against B.
    expect_frames(EQ_FADE_FRAMES + 500, &af, &bf, EQ_FADE_FRAMES);
}

TEST_F(EqRuntime, SameCoefficientsAgainRunAFullFadeToAFreshCopy)
{
    ref_filter oldf = ref_unity();
    eq_recipe* a = recipe_bands_a();
    ref_filter af = ref_make(*a);
    eq_publish(rt, a);
    eq_block_update(rt);
    expect_frames(EQ_FADE_FRAMES + 300, &oldf, &af, EQ_FADE_FRAMES);

    eq_recipe* again = recipe_bands_a();
    // The fresh reference starts from zero delay state. So even with equal coefficients the old
    // and new outputs differ, and the fade shows in the output.
    ref_filter fresh = ref_make(*again);
    eq_publish(rt, again);
    eq_block_update(rt);
    expect_frames(EQ_FADE_FRAMES + 300, &af, &fresh, EQ_FADE_FRAMES);
}

TEST_F(EqRuntime, BlockFindingTheLockHeldChangesNothingAndRecipeWaits)
{
    eq_recipe* a = recipe_bands_a();
    ref_filter oldf = ref_unity();
    ref_filter af = ref_make(*a);
    eq_publish(rt, a);

    // The control thread holds the lock across a block.
    pthread_mutex_lock(&rt->lock);
    eq_block_update(rt);
    pthread_mutex_unlock(&rt->lock);
    EXPECT_EQ(rt->fade, 0);
    EXPECT_EQ(rt->pending, a);
    expect_frames(500, &oldf, &af, 0);  // still pass-through

    // Held by another thread: same result.
    std::atomic<int> stage{0};
    // The holder keeps the lock until stage 2, which is set only after eq_block_update returns. An
    // update that waited for the lock would therefore never return.
    std::thread holder([&] {
        pthread_mutex_lock(&rt->lock);
        stage = 1;
        while (stage.load() != 2) std::this_thread::yield();
        pthread_mutex_unlock(&rt->lock);
    });
    while (stage.load() != 1) std::this_thread::yield();
    eq_block_update(rt);
    stage = 2;
    holder.join();
    EXPECT_EQ(rt->fade, 0);
    expect_frames(500, &oldf, &af, 0);

    // With the lock free, the waiting recipe is taken and the full fade begins.
    eq_block_update(rt);
    EXPECT_EQ(rt->pending, nullptr);
    expect_frames(EQ_FADE_FRAMES + 100, &oldf, &af, EQ_FADE_FRAMES);
}

TEST_F(EqRuntime, UnityAfterBandsFadesToUntouchedPassThrough)
{
    eq_recipe* a = recipe_bands_a();
    ref_filter oldf = ref_unity();
    ref_filter af = ref_make(*a);
    eq_publish(rt, a);
    eq_block_update(rt);
    expect_frames(EQ_FADE_FRAMES + 200, &oldf, &af, EQ_FADE_FRAMES);

    eq_recipe* u = recipe_unity();
    ref_filter uf = ref_make(*u);
    eq_publish(rt, u);
    eq_block_update(rt);
    // Exactly EQ_FADE_FRAMES frames, so the next frame is the first with unity alone.
    expect_frames(EQ_FADE_FRAMES, &af, &uf, EQ_FADE_FRAMES);

    const float unusual[] = {-0.0f, 1e-42f, NAN, INFINITY, 123.25f};
    for (float v : unusual) {
        frame got = run(rt, v, v);
        EXPECT_BITS(got.l, v, "after fade to unity");
        EXPECT_BITS(got.r, v, "after fade to unity");
    }
}

TEST_F(EqRuntime, NoSectionsWithGainOtherThanOneMultiplies)
{
    const float gains[] = {0.5f, 2.0f, -1.0f, 0.0f, 0.70710677f};
    ref_filter prev = ref_unity();
    for (float g : gains) {
        eq_recipe* r = recipe_make(g, {});
        ref_filter rf = ref_make(*r);
        eq_publish(rt, r);
        eq_block_update(rt);
        // With no sections the delay state is never used, so copying rf into prev carries only the
        // gain.
        expect_frames(EQ_FADE_FRAMES, &prev, &rf, EQ_FADE_FRAMES);
        for (int i = 0; i < 100; i++) {
            float l = sig.next(), rr = sig.next();
            frame got = run(rt, l, rr);
            // Once the fade ends the output is exactly input times gain, including for 0 and -1.
            EXPECT_BITS(got.l, l * g, "gain " << g);
            EXPECT_BITS(got.r, rr * g, "gain " << g);
        }
        prev = rf;
    }
}

TEST_F(EqRuntime, CreateStartsIdleWithUnityActive)
{
    EXPECT_EQ(rt->active.recipe.gain, 1.0f);
    EXPECT_EQ(rt->active.recipe.count, 0);
    EXPECT_EQ(rt->fade, 0);
    EXPECT_EQ(rt->pending, nullptr);
    eq_slot zero;
    // memset rather than value-initialisation, so padding bytes are zero too, since the check
    // compares raw bytes.
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&rt->incoming, &zero, sizeof zero), 0);
}

// Ownership across threads: every recipe is released exactly once (the
// sanitizer build reports leaks and double releases), and the last one
// published is the one that ends up faded in.
TEST_F(EqRuntime, RecipesPublishedWhileAudioRunsAreAllReleasedAndLastWins)
{
    const int count = 300;
    // Gains 1 to 300 are published while the main thread runs blocks, interleaving with updates in
    // no fixed order.
    std::thread control([&] {
        for (int i = 0; i < count; i++) eq_publish(rt, recipe_make(1.0f + (float)i, {}));
    });
    float l = 1.0f, r = 1.0f;
    for (int block = 0; block < 2000; block++) {
        eq_block_update(rt);
        // l and r feed back from frame to frame. Their values are never checked; only the
        // ownership of the recipes matters here.
        for (int i = 0; i < 16; i++) eq_process(rt, &l, &r);
    }
    control.join();
    // One more update takes any recipe published after the last block. incoming then holds the
    // last one, with gain 300.
    eq_block_update(rt);
    EXPECT_EQ(rt->pending, nullptr);
    EXPECT_EQ(rt->incoming.recipe.gain, (float)count);
}

TEST(EqRuntimeLifecycle, DestroyReleasesPendingRecipeAndAcceptsNull)
{
    eq_runtime* rt = eq_create();
    ASSERT_NE(rt, nullptr);
    eq_publish(rt, recipe_bands_a());
    eq_destroy(rt);  // the sanitizer build reports the recipe if it leaked
    eq_destroy(nullptr);
}

}  // namespace
