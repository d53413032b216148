// Allocator and mutex hooks for the tests that prove the audio thread's
// block loop allocates nothing and takes no blocking lock. Include it in
// exactly one file of a test program: it defines malloc, calloc, realloc,
// posix_memalign, aligned_alloc, free and pthread_mutex_lock for the whole
// program. Counting happens only on a thread that has set t_armed; every
// free there is recorded, so a test can check that only recipes taken from
// the equaliser runtime were released. RT_HOOKS is 0 where interposing is
// not possible (sanitizer builds, static links, C libraries without the
// __libc_ entry points); tests then skip.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RT_HOOKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RT_HOOKS 0
#endif
#endif
#ifndef RT_HOOKS
#if defined(__GLIBC__)
#define RT_HOOKS 1
#else
#define RT_HOOKS 0
#endif
#endif

#include <atomic>
#include <cerrno>
#include <cstddef>

#if RT_HOOKS
#include <dlfcn.h>
#include <pthread.h>

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* __libc_memalign(size_t, size_t);
extern "C" void __libc_free(void*);

namespace {
thread_local bool t_armed = false;  // this thread is running a block
std::atomic<long> g_allocs{0};
std::atomic<long> g_locks{0};
constexpr int MAX_FREES = 1 << 20;  // releases recorded: more than the blocks of 17 h of audio
void* g_freed[MAX_FREES];
std::atomic<int> g_nfreed{0};
}  // namespace

extern "C" void* malloc(size_t n)
{
    if (t_armed) g_allocs++;
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t size)
{
    if (t_armed) g_allocs++;
    return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t n)
{
    if (t_armed) g_allocs++;
    return __libc_realloc(p, n);
}
extern "C" int posix_memalign(void** out, size_t align, size_t n)
{
    if (t_armed) g_allocs++;
    void* p = __libc_memalign(align, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
extern "C" void* aligned_alloc(size_t align, size_t n)
{
    if (t_armed) g_allocs++;
    return __libc_memalign(align, n);
}
extern "C" void free(void* p)
{
    if (t_armed && p) {
        int i = g_nfreed++;
        if (i < MAX_FREES) g_freed[i] = p;
    }
    __libc_free(p);
}
extern "C" int pthread_mutex_lock(pthread_mutex_t* m)
{
    using lock_fn = int (*)(pthread_mutex_t*);
    static lock_fn real = (lock_fn)dlsym(RTLD_NEXT, "pthread_mutex_lock");
    if (t_armed) g_locks++;
    return real(m);
}
#endif
