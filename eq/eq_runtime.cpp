#include "eq/eq_runtime.h"

#include "eq/eq_frames.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

// Used when the heap cannot supply the runtime at start-up: the daemon
// keeps its runtime for the whole process and uses it without a check, so
// handing back null would crash the audio thread at the first block. One
// reserve is enough for the one runtime the daemon makes.
static eq_runtime s_eq_reserve;
static std::atomic<bool> s_eq_reserve_used{false};

static const float EQ_HALF_PI = 1.5707964f;  // pi/2 rounded to single precision

eq_runtime* eq_create()
{
    eq_runtime* rt = (eq_runtime*)calloc(1, sizeof *rt);
    if (!rt) {
        if (s_eq_reserve_used.exchange(true)) return nullptr;
        rt = &s_eq_reserve;
        memset(rt, 0, sizeof *rt);
    }
    rt->active.recipe.gain = 1.0f;
    pthread_mutex_init(&rt->lock, nullptr);
    return rt;
}

void eq_publish(eq_runtime* rt, eq_recipe* recipe)
{
    pthread_mutex_lock(&rt->lock);
    free(rt->pending);  // never taken: a newer one supersedes it
    rt->pending = recipe;
    pthread_mutex_unlock(&rt->lock);
}

void eq_block_update(eq_runtime* rt)
{
    // Never wait for the control thread: if it holds the lock, the recipe
    // stays pending until a later block.
    if (pthread_mutex_trylock(&rt->lock) != 0) return;
    eq_recipe* recipe = rt->pending;
    rt->pending = nullptr;
    pthread_mutex_unlock(&rt->lock);
    if (!recipe) return;

    // A fade still running is cut short: the filter fading in becomes the
    // running one at full weight, with its state, and the new fade starts
    // from it.
    if (rt->fade > 0) {
        rt->active = rt->incoming;
        rt->fade = 0;
    }
    rt->incoming.recipe = *recipe;
    memset(rt->incoming.z1_l, 0, sizeof rt->incoming.z1_l);
    memset(rt->incoming.z1_r, 0, sizeof rt->incoming.z1_r);
    memset(rt->incoming.z2_l, 0, sizeof rt->incoming.z2_l);
    memset(rt->incoming.z2_r, 0, sizeof rt->incoming.z2_r);
    rt->fade = EQ_FADE_FRAMES;
    // The one heap operation of the audio thread, at most once per block.
    free(recipe);
}

// One channel through every section of a recipe, transposed direct form II
// in single precision, products and sums as plain operations.
static float eq_run_channel(const eq_recipe* r, float* z1, float* z2, float x)
{
    x = x * r->gain;
    const int count = r->count;
    for (int i = 0; i < count; i++) {
        float y = r->b0[i] * x + z1[i];
        z1[i] = z2[i] + (r->b1[i] * x - r->a1[i] * y);
        z2[i] = r->b2[i] * x - r->a2[i] * y;
        x = y;
    }
    return x;
}

void eq_fade_weights(int n, float* c, float* s)
{
    const float theta = ((float)n / -(float)EQ_FADE_FRAMES + 1.0f) * EQ_HALF_PI;
    *s = sinf(theta);
    *c = cosf(theta);
}

void eq_process(eq_runtime* rt, float* left, float* right)
{
    const int n = rt->fade;
    eq_slot* a = &rt->active;
    if (n == 0) {
        if (a->recipe.count == 0) {
            if (a->recipe.gain == 1.0f) return;  // unity: untouched, bit for bit
            *left = *left * a->recipe.gain;
            *right = *right * a->recipe.gain;
            return;
        }
        *left = eq_run_channel(&a->recipe, a->z1_l, a->z2_l, *left);
        *right = eq_run_channel(&a->recipe, a->z1_r, a->z2_r, *right);
        return;
    }

    // Crossfade: both filters run on the same input, equal-power weights.
    eq_slot* in = &rt->incoming;
    const float old_l = eq_run_channel(&a->recipe, a->z1_l, a->z2_l, *left);
    const float old_r = eq_run_channel(&a->recipe, a->z1_r, a->z2_r, *right);
    const float new_l = eq_run_channel(&in->recipe, in->z1_l, in->z2_l, *left);
    const float new_r = eq_run_channel(&in->recipe, in->z1_r, in->z2_r, *right);
    float c, s;
    eq_fade_weights(n, &c, &s);
    *left = old_l * c + new_l * s;
    *right = old_r * c + new_r * s;
    rt->fade = n - 1;
    if (n == 1) rt->active = rt->incoming;
}

#ifndef SD_VECTOR
// No vector file in this build: the vector path is the scalar loop.
void eq_frames_vector(eq_runtime* rt, float* lr, unsigned frames)
{
    eq_frames_scalar(rt, lr, frames);
}
const char* const EQ_VECTOR_NAME = "scalar";
#endif

void eq_process_frames(eq_runtime* rt, float* lr, unsigned frames)
{
    eq_frames_vector(rt, lr, frames);
}

void eq_process_frames_path(int path, eq_runtime* rt, float* lr, unsigned frames)
{
    switch (path) {
    case EQ_PATH_REFERENCE:
        for (unsigned i = 0; i < frames; i++) eq_process(rt, &lr[2 * i], &lr[2 * i + 1]);
        break;
    case EQ_PATH_SCALAR:
        eq_frames_scalar(rt, lr, frames);
        break;
    default:
        eq_frames_vector(rt, lr, frames);
        break;
    }
}

const char* eq_vector_name()
{
    return EQ_VECTOR_NAME;
}

void eq_destroy(eq_runtime* rt)
{
    if (!rt) return;
    pthread_mutex_lock(&rt->lock);
    free(rt->pending);
    rt->pending = nullptr;
    pthread_mutex_unlock(&rt->lock);
    pthread_mutex_destroy(&rt->lock);
    if (rt == &s_eq_reserve) {
        s_eq_reserve_used.store(false);
        return;
    }
    free(rt);
}
