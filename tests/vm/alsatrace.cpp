// alsatrace.so: preloaded into sonoduct in the VM test's guest, it reports on
// standard error what the daemon's alsa-lib backend does with the PCM around
// a failure, so that the host can see the order of events at an unplug:
//
//   "alsatrace: writei failed: -77 (File descriptor in bad state)"
//   "alsatrace: drop -> 0"          (pcm_stop)
//   "alsatrace: prepare -> -19"     (pcm_prepare)
//
// Successful writes print nothing; the calls themselves go on to alsa-lib
// unchanged. The lines are single write(2) calls, like the daemon's own.
// For diagnosis, ALSATRACE_EVERY=N also prints "alsatrace: delay D" (the
// PCM's delay in frames) after every Nth write; the test does not set it.
#include <alsa/asoundlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <unistd.h>

using writei_fn = snd_pcm_sframes_t (*)(snd_pcm_t*, const void*, snd_pcm_uframes_t);
using pcm_fn = int (*)(snd_pcm_t*);

static void trace(const char* fmt, long value, const char* text)
{
    char line[256];
    int n = snprintf(line, sizeof line, fmt, value, text);
    if (n > 0) {
        ssize_t w = write(2, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
        (void)w;
    }
}

extern "C" snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t* pcm, const void* buffer,
                                            snd_pcm_uframes_t size)
{
    static writei_fn real = (writei_fn)dlsym(RTLD_NEXT, "snd_pcm_writei");
    static long every = getenv("ALSATRACE_EVERY") ? atol(getenv("ALSATRACE_EVERY")) : 0;
    static long count = 0;
    snd_pcm_sframes_t n = real(pcm, buffer, size);
    if (n < 0) trace("alsatrace: writei failed: %ld (%s)\n", (long)n, strerror((int)-n));
    if (every > 0 && ++count % every == 0) {
        snd_pcm_sframes_t delay = 0;
        snd_pcm_delay(pcm, &delay);
        trace("alsatrace: delay %ld%s\n", (long)delay, "");
    }
    return n;
}

extern "C" int snd_pcm_drop(snd_pcm_t* pcm)
{
    static pcm_fn real = (pcm_fn)dlsym(RTLD_NEXT, "snd_pcm_drop");
    int rc = real(pcm);
    trace("alsatrace: drop -> %ld%s\n", rc, "");
    return rc;
}

extern "C" int snd_pcm_prepare(snd_pcm_t* pcm)
{
    static pcm_fn real = (pcm_fn)dlsym(RTLD_NEXT, "snd_pcm_prepare");
    int rc = real(pcm);
    trace("alsatrace: prepare -> %ld%s\n", rc, "");
    return rc;
}
