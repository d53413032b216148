// The block loop of the output stage, shared by its instruction-set files
// (output_scalar.cpp, output_avx2.cpp, output_neon.cpp), which differ only in
// the inner loops it calls: taking the four sources' samples out of a run of
// ring frames, and the chains of fused multiply-adds. Private to the output
// stage and its tests; audio thread only. Everything here has internal
// linkage, so that each instruction-set file keeps its own copy.
//
// A block is cut into chunks of up to OUTPUT_CHUNK frames. For each chunk:
//   1. the read positions by repeated addition, each one's integer part n and
//      phase j exactly as output_frame takes them;
//   2. the ring frames of the chunk's windows (n - 15 .. n + 16 of every
//      frame), slot computed once and walked in contiguous runs, each sample
//      converted to float once, the four sources in four lanes;
//   3. the interpolation: per output frame one vector of four accumulators,
//      each lane its own ascending fused chain over the 32 taps, eight (or
//      four) output frames at a time so that their chains overlap;
//   4. gain ramps, mix and meters, frame by frame;
//   5. the equaliser over the chunk (eq_process_frames);
//   6. soft clip, dither, rounding, clip count, clamp and packing.
// Every frame sees exactly the operations of output_frame in the same
// order; only independent work is interleaved.
#pragma once
#include "bridge/output.h"
#include "bridge/output_steps.h"
#include "bridge/poly.h"
#include "bridge/tap_ring.h"
#include "eq/eq_runtime.h"

#include <cmath>
#include <cstdint>
#include <cstring>

constexpr unsigned OUTPUT_CHUNK = 128;  // output frames per chunk
// Ring frames gathered for one chunk, at most: a chunk ends early when its
// windows would span more (read ratios far from 1).
constexpr unsigned OUTPUT_WINDOW_MAX = 2 * OUTPUT_CHUNK + POLY_TAPS;
// Floats of the gather buffer: the windows' frames and POLY_PAD zero frames.
constexpr unsigned OUTPUT_BUF_FLOATS = 4 * (OUTPUT_WINDOW_MAX + POLY_PAD);

// How the four lanes take their samples from a ring frame.
struct output_gather {
    const uint8_t* data;   // ring data area
    uint32_t frame_bytes;  // stride between frames
    uint64_t ring_frames;
    int ch[4];             // ring channel of each lane: media left, media right, phone, nav;
                           // a source that is off reads media left (read anyway) instead
    int window;            // bytes loaded at `offset` of each frame: 16 or 8; 0: four 16-bit loads
    int offset;            // first byte of the window within the frame
    alignas(16) uint8_t shuffle[16];  // lane byte b is window byte shuffle[b], 0xFF gives 0: each
                                      // sample lands in the high half of its 32-bit lane
};

// The instruction-set files' entry points (output.cpp dispatches to them).
void output_frames_scalar(output_state* st, const tap_ring* ring, eq_runtime* eq, double* pos,
                          double ratio, unsigned count, uint8_t* out, unsigned bytes_per_sample);
void output_frames_vector(output_state* st, const tap_ring* ring, eq_runtime* eq, double* pos,
                          double ratio, unsigned count, uint8_t* out, unsigned bytes_per_sample);
void output_interp_scalar(const output_state* st, const tap_ring* ring, double* pos, double ratio,
                          unsigned count, float* acc);
void output_interp_vector(const output_state* st, const tap_ring* ring, double* pos, double ratio,
                          unsigned count, float* acc);
extern const char* const OUTPUT_VECTOR_NAME;

// K, the inner loops of one instruction set:
//   K::gather(g, slot, count, dst): ring slots slot .. slot + count - 1 (no
//     wrap) into dst, four floats per frame, lane c from channel g->ch[c];
//   K::interp8(buf, start, phase, acc): output frames 0..7, two groups of
//     four whose starts lie within POLY_PAD frames of their group's first;
//   K::interp4(buf, start, phase, acc): one such group;
//   K::interp1(buf, start, phase, acc): one output frame;
//   K::phases(at, first, count, phase, start): output_phase_of for count
//     positions at[i].
// Output frame i reads buf frames start[i] .. start[i] + 31 against row
// phase[i] and writes its four accumulators to acc[4i .. 4i + 3]. A group
// walks up to OUTPUT_GROUP_TAPS buf frames from its first frame's start, each
// frame against its padded row shifted by its distance from that start: the
// frames outside a frame's window meet zero taps (buf holds POLY_PAD zero
// frames after the last window, so every sample met is finite).
constexpr int OUTPUT_GROUP_TAPS = POLY_TAPS + POLY_PAD;

namespace {

// The lanes' channels, and the widest window that holds them and that the
// last ring slot can load without leaving the data area.
inline void output_gather_plan(const output_state* st, const tap_ring* ring, output_gather* g)
{
    g->data = ring->data;
    g->frame_bytes = ring->frame_bytes;
    g->ring_frames = ring->ring_frames;
    g->ch[0] = st->lch;
    g->ch[1] = st->rch;
    g->ch[2] = st->phone_ch >= 0 ? st->phone_ch : st->lch;
    g->ch[3] = st->nav_ch >= 0 ? st->nav_ch : st->lch;
    int lo = 2 * g->ch[0], hi = 2 * g->ch[0] + 2;
    for (int c = 1; c < 4; c++) {
        if (2 * g->ch[c] < lo) lo = 2 * g->ch[c];
        if (2 * g->ch[c] + 2 > hi) hi = 2 * g->ch[c] + 2;
    }
    const int64_t fb = (int64_t)ring->frame_bytes;
    g->window = 0;
    g->offset = 0;
    if (lo >= 0 && hi <= fb) {
        static const int widths[2] = {16, 8};
        for (int w : widths) {
            if (hi - lo > w) continue;
            int64_t off = lo;
            if (off + w > fb) off = fb >= w ? fb - w : 0;
            const int64_t last_end = ((int64_t)ring->ring_frames - 1) * fb + off + w;
            if (last_end > (int64_t)ring->data_size) continue;
            g->window = w;
            g->offset = (int)off;
            break;
        }
    }
    memset(g->shuffle, 0xFF, sizeof g->shuffle);
    if (g->window) {
        for (int c = 0; c < 4; c++) {
            const int b = 2 * g->ch[c] - g->offset;
            g->shuffle[4 * c + 2] = (uint8_t)b;
            g->shuffle[4 * c + 3] = (uint8_t)(b + 1);
        }
    }
}

// Step 1 while the read positions only grow (ratio > 0): the positions of
// a chunk by repeated addition, each one's phase and its window's start
// relative to the first frame's. The chain of additions is a chain of
// latencies; the next chunk's chain runs in slices between the current
// chunk's interpolation calls, whose work fills the time between its steps.
struct output_chain {
    double p;       // position of the next frame to place
    double ratio;
    double first;   // integer part of the chunk's first position
    unsigned limit; // frames the chunk may take
    unsigned done;  // frames placed so far
    double at[OUTPUT_CHUNK];
    int32_t start[OUTPUT_CHUNK];
    int32_t phase[OUTPUT_CHUNK];
};

inline void output_chain_begin(output_chain* c, double p, double ratio, unsigned count)
{
    c->p = p;
    c->ratio = ratio;
    c->first = std::trunc(p);  // (int64_t)p as a double, exactly
    c->limit = count < OUTPUT_CHUNK ? count : OUTPUT_CHUNK;
    c->done = 0;
}

// One frame's phase and window start from its position p, given the
// integer part of the chunk's first position: what K::phases does for
// several frames at once.
inline void output_phase_of(double p, double first, int32_t* phase, int32_t* start)
{
    const double whole = std::trunc(p);  // (int64_t)p as a double, exactly
    const float f = (float)(p - whole);
    int j = (int)(f * 1024.0f);
    j = j > POLY_PHASES - 1 ? POLY_PHASES - 1 : j;
    *phase = j < 0 ? 0 : j;  // below position 0: outside the stage's domain
    // Beyond OUTPUT_WINDOW_MAX the value is of no use (the chunk ends
    // before); the clamp keeps the conversion defined.
    const double span = whole - first < (double)OUTPUT_WINDOW_MAX ? whole - first
                                                                  : (double)OUTPUT_WINDOW_MAX;
    *start = (int32_t)span;
}

// Places up to `frames` more frames of the chunk: the additions, then the
// phases and starts of the new positions (K::phases).
template <class K>
inline void output_chain_step(output_chain* c, unsigned frames)
{
    const unsigned from = c->done;
    const unsigned end = from + frames < c->limit ? from + frames : c->limit;
    const double ratio = c->ratio;
    double p = c->p;
    for (unsigned i = from; i < end; i++) {
        c->at[i] = p;
        p = p + ratio;
    }
    c->p = p;
    c->done = end;
    K::phases(c->at + from, c->first, end - from, c->phase + from, c->start + from);
}

// Completes the chunk and takes as many of its frames as the gather buffer
// holds windows for (at least 1): *pos becomes the position after the last
// frame taken, *lo and *hi the integer positions of the first and the last.
template <class K>
inline unsigned output_chain_end(output_chain* c, double* pos, int64_t* lo, int64_t* hi)
{
    output_chain_step<K>(c, OUTPUT_CHUNK);
    unsigned m = c->limit;
    while (m > 1 && c->start[m - 1] + POLY_TAPS > (int32_t)OUTPUT_WINDOW_MAX) m--;
    *pos = m < c->limit ? c->at[m] : c->p;
    *lo = (int64_t)c->first;
    *hi = *lo + c->start[m - 1];
    return m;
}

// Step 1 for any ratio: positions from *pos on (advanced past the frames
// taken), each frame's window start relative to the lowest and its phase,
// as many frames as the gather buffer holds windows for. Returns the frames
// taken, at least 1 when count is; *lo and *hi the lowest and highest
// integer positions.
inline unsigned output_chunk_positions(double* pos, double ratio, unsigned count, int32_t* start,
                                       int32_t* phase, int64_t* lo_out, int64_t* hi_out)
{
    const unsigned limit = count < OUTPUT_CHUNK ? count : OUTPUT_CHUNK;
    int64_t n_of[OUTPUT_CHUNK];
    int64_t lo = 0, hi = 0;
    unsigned m = 0;
    double p = *pos;
    while (m < limit) {
        const int64_t n = (int64_t)p;
        if (m == 0) {
            lo = hi = n;
        } else {
            const int64_t l = n < lo ? n : lo;
            const int64_t h = n > hi ? n : hi;
            if (h - l + POLY_TAPS > (int64_t)OUTPUT_WINDOW_MAX) break;
            lo = l;
            hi = h;
        }
        const float f = (float)(p - (double)n);
        int j = (int)(f * 1024.0f);
        if (j > POLY_PHASES - 1) j = POLY_PHASES - 1;
        if (j < 0) j = 0;
        n_of[m] = n;
        phase[m] = j;
        m++;
        p = p + ratio;
    }
    *pos = p;
    for (unsigned i = 0; i < m; i++) start[i] = (int32_t)(n_of[i] - lo);
    *lo_out = lo;
    *hi_out = hi;
    return m;
}

// Step 2: ring frames lo - 15 .. hi + 16 into buf, POLY_PAD zero frames
// after them.
template <class K>
inline void output_chunk_gather(const output_gather* g, int64_t lo, int64_t hi, float* buf)
{
    // The slot once, then contiguous runs (two at most, unless the ring is
    // shorter than the window).
    const int64_t rf = (int64_t)g->ring_frames;
    int64_t slot = (lo - 15) % rf;
    if (slot < 0) slot += rf;
    unsigned len = (unsigned)(hi - lo) + POLY_TAPS;
    float* dst = buf;
    while (len > 0) {
        const int64_t room = rf - slot;
        const unsigned run = (int64_t)len < room ? len : (unsigned)room;
        K::gather(g, (uint64_t)slot, run, dst);
        dst += 4 * run;
        len -= run;
        slot = 0;
    }
    for (int i = 0; i < 4 * POLY_PAD; i++) dst[i] = 0.0f;
}

// Steps 1 and 2 for the next chunk; `chains` holds the one computed beside
// the previous chunk (ratio > 0), `*cur` says which, and the next chunk's
// chain is begun here. Returns the frames taken; start and phase point to
// their windows' starts within buf and their phases.
template <class K>
inline unsigned output_chunk_prepare(const output_gather* g, double* pos, double ratio,
                                     unsigned count, output_chain* chains, int* cur,
                                     int32_t* own_start, int32_t* own_phase,
                                     const int32_t** start, const int32_t** phase, float* buf)
{
    int64_t lo, hi;
    unsigned m;
    if (ratio > 0.0) {
        output_chain* c = &chains[*cur];
        m = output_chain_end<K>(c, pos, &lo, &hi);
        *start = c->start;
        *phase = c->phase;
        *cur ^= 1;
        output_chain_begin(&chains[*cur], *pos, ratio, count - m);
    } else {
        m = output_chunk_positions(pos, ratio, count, own_start, own_phase, &lo, &hi);
        *start = own_start;
        *phase = own_phase;
    }
    output_chunk_gather<K>(g, lo, hi, buf);
    return m;
}

// Whether four output frames can share one run of ring frames: their windows
// start in order, the last at most POLY_PAD frames after the first.
inline bool output_group_fits(const int32_t* start)
{
    const int32_t d1 = start[1] - start[0];
    const int32_t d2 = start[2] - start[0];
    const int32_t d3 = start[3] - start[0];
    return d1 >= 0 && d2 >= d1 && d3 >= d2 && d3 <= POLY_PAD;
}

// Step 3 for a prepared chunk, the next chunk's chain (if any) advancing
// by as many frames as each call interpolates.
template <class K>
inline void output_chunk_interp(const float* buf, const int32_t* start, const int32_t* phase,
                                unsigned m, float* acc, output_chain* next)
{
    unsigned i = 0;
    while (i < m) {
        unsigned step;
        if (i + 8 <= m && output_group_fits(start + i) && output_group_fits(start + i + 4)) {
            K::interp8(buf, start + i, phase + i, acc + 4 * i);
            step = 8;
        } else if (i + 4 <= m && output_group_fits(start + i)) {
            K::interp4(buf, start + i, phase + i, acc + 4 * i);
            step = 4;
        } else {
            K::interp1(buf, start[i], phase[i], acc + 4 * i);
            step = 1;
        }
        if (next) output_chain_step<K>(next, step);
        i += step;
    }
}

// The chunk loop's position state: the two chains and which is current.
struct output_positions {
    output_chain chains[2];
    int cur;
    int32_t start[OUTPUT_CHUNK];  // for ratios <= 0
    int32_t phase[OUTPUT_CHUNK];
};

inline void output_positions_begin(output_positions* ps, double pos, double ratio, unsigned count)
{
    ps->cur = 0;
    if (ratio > 0.0) output_chain_begin(&ps->chains[0], pos, ratio, count);
}

// Whether a gain at its target stays there: one ramp step gives exactly
// the target's bits when the two are equal and finite (an infinite target
// gives NaN, which the ramp keeps).
inline bool output_ramp_settled(float g, float target)
{
    return g == target && std::isfinite(target);
}

// Step 11 for a chunk of clamped pairs.
inline void output_pack_run(const int32_t* pcm, unsigned frames, uint8_t* out,
                            unsigned bytes_per_sample)
{
    switch (bytes_per_sample) {
    case 2:
        for (unsigned i = 0; i < frames; i++, out += 4) {
            const uint32_t l = (uint32_t)pcm[2 * i], r = (uint32_t)pcm[2 * i + 1];
            out[0] = (uint8_t)l;
            out[1] = (uint8_t)(l >> 8);
            out[2] = (uint8_t)r;
            out[3] = (uint8_t)(r >> 8);
        }
        break;
    case 3:
        for (unsigned i = 0; i < frames; i++, out += 6) {
            const uint32_t l = (uint32_t)pcm[2 * i], r = (uint32_t)pcm[2 * i + 1];
            out[0] = 0;
            out[1] = (uint8_t)l;
            out[2] = (uint8_t)(l >> 8);
            out[3] = 0;
            out[4] = (uint8_t)r;
            out[5] = (uint8_t)(r >> 8);
        }
        break;
    case 4:
        for (unsigned i = 0; i < frames; i++, out += 8) {
            const uint32_t l = (uint32_t)pcm[2 * i], r = (uint32_t)pcm[2 * i + 1];
            out[0] = 0;
            out[1] = 0;
            out[2] = (uint8_t)l;
            out[3] = (uint8_t)(l >> 8);
            out[4] = 0;
            out[5] = 0;
            out[6] = (uint8_t)r;
            out[7] = (uint8_t)(r >> 8);
        }
        break;
    default:
        break;
    }
}

// The block loop: output_frames for one instruction set K, with EQF the
// equaliser's frame loop of the same set.
template <class K, void (*EQF)(eq_runtime*, float*, unsigned)>
void output_frames_run(output_state* st, const tap_ring* ring, eq_runtime* eq, double* pos,
                       double ratio, unsigned count, uint8_t* out, unsigned bytes_per_sample)
{
    output_gather g;
    output_gather_plan(st, ring, &g);
    alignas(16) float buf[OUTPUT_BUF_FLOATS];
    alignas(16) float acc[4 * OUTPUT_CHUNK];
    alignas(16) float lr[2 * OUTPUT_CHUNK];
    int32_t pcm[2 * OUTPUT_CHUNK];
    output_positions ps;
    output_positions_begin(&ps, *pos, ratio, count);

    const bool phone_on = st->phone_ch >= 0;
    const bool nav_on = st->nav_ch >= 0;
    const float target_m = st->target_media;
    const float target_p = st->target_phone;
    const float target_n = st->target_nav;
    float ramp_m = st->ramp_media;
    float ramp_p = st->ramp_phone;
    float ramp_n = st->ramp_nav;
    uint32_t dither_l = st->dither_l;
    uint32_t dither_r = st->dither_r;
    uint32_t clips = 0;
    // Meters as the largest magnitudes (NaN never wins a comparison); turned
    // into integers at the end, which truncation, saturation and NaN as 0
    // make the same as the largest of the integers.
    float peak_m = 0.0f, peak_p = 0.0f, peak_n = 0.0f;
    float raw_peak = st->media_raw_peak;
    const unsigned frame_out_bytes = 2 * bytes_per_sample;

    while (count > 0) {
        const int32_t* start;
        const int32_t* phase;
        const unsigned m = output_chunk_prepare<K>(&g, pos, ratio, count, ps.chains, &ps.cur,
                                                   ps.start, ps.phase, &start, &phase, buf);
        output_chunk_interp<K>(buf, start, phase, m, acc,
                               ratio > 0.0 ? &ps.chains[ps.cur] : nullptr);

        // 2. - 4. Ramps (skipped while all three sit at their targets), mix,
        // meters.
        const bool glide = !(output_ramp_settled(ramp_m, target_m) &&
                             output_ramp_settled(ramp_p, target_p) &&
                             output_ramp_settled(ramp_n, target_n));
        if (!glide) {
            ramp_m = target_m;
            ramp_p = target_p;
            ramp_n = target_n;
        }
        for (unsigned i = 0; i < m; i++) {
            if (glide) {
                ramp_m = output_ramp(ramp_m, target_m);
                ramp_p = output_ramp(ramp_p, target_p);
                ramp_n = output_ramp(ramp_n, target_n);
            }
            const float* a = acc + 4 * i;
            float left = a[0] * ramp_m;
            float right = a[1] * ramp_m;
            const float mag_m = fabsf(left);
            peak_m = mag_m > peak_m ? mag_m : peak_m;
            const float raw = fabsf(a[0]);
            raw_peak = raw > raw_peak ? raw : raw_peak;
            if (phone_on) {
                left = fmaf(a[2], ramp_p, left);
                right = fmaf(a[2], ramp_p, right);
                const float mag = fabsf(a[2] * ramp_p);
                peak_p = mag > peak_p ? mag : peak_p;
            }
            if (nav_on) {
                left = fmaf(a[3], ramp_n, left);
                right = fmaf(a[3], ramp_n, right);
                const float mag = fabsf(a[3] * ramp_n);
                peak_n = mag > peak_n ? mag : peak_n;
            }
            lr[2 * i] = left;
            lr[2 * i + 1] = right;
        }

        // 5. Equaliser.
        EQF(eq, lr, m);

        // 6. - 10. Soft clip (tanhf only above the knee), dither, rounding,
        // clip count, clamp.
        for (unsigned i = 0; i < m; i++) {
            float left = lr[2 * i];
            float right = lr[2 * i + 1];
            if (fabsf(left) > OUTPUT_CLIP_KNEE) left = soft_clip(left);
            if (fabsf(right) > OUTPUT_CLIP_KNEE) right = soft_clip(right);
            const float out_l = rintf(left + output_dither(&dither_l));
            const float out_r = rintf(right + output_dither(&dither_r));
            clips += (uint32_t)(output_outside(out_l) | output_outside(out_r));
            pcm[2 * i] = output_clamp(out_l);
            pcm[2 * i + 1] = output_clamp(out_r);
        }
        // 11.
        output_pack_run(pcm, m, out, bytes_per_sample);
        out += m * frame_out_bytes;
        count -= m;
    }

    st->ramp_media = ramp_m;
    st->ramp_phone = ramp_p;
    st->ramp_nav = ramp_n;
    st->dither_l = dither_l;
    st->dither_r = dither_r;
    st->clip_count += clips;
    int pk = output_meter(peak_m);
    if (pk > st->pk_media) st->pk_media = pk;
    if (phone_on) {
        pk = output_meter(peak_p);
        if (pk > st->pk_phone) st->pk_phone = pk;
    }
    if (nav_on) {
        pk = output_meter(peak_n);
        if (pk > st->pk_nav) st->pk_nav = pk;
    }
    st->media_raw_peak = raw_peak;
}

// output_interpolate for one instruction set K.
template <class K>
void output_interp_run(const output_state* st, const tap_ring* ring, double* pos, double ratio,
                       unsigned count, float* acc)
{
    output_gather g;
    output_gather_plan(st, ring, &g);
    alignas(16) float buf[OUTPUT_BUF_FLOATS];
    output_positions ps;
    output_positions_begin(&ps, *pos, ratio, count);
    const bool phone_on = st->phone_ch >= 0;
    const bool nav_on = st->nav_ch >= 0;
    while (count > 0) {
        const int32_t* start;
        const int32_t* phase;
        const unsigned m = output_chunk_prepare<K>(&g, pos, ratio, count, ps.chains, &ps.cur,
                                                   ps.start, ps.phase, &start, &phase, buf);
        output_chunk_interp<K>(buf, start, phase, m, acc,
                               ratio > 0.0 ? &ps.chains[ps.cur] : nullptr);
        if (!phone_on || !nav_on) {
            for (unsigned i = 0; i < m; i++) {
                if (!phone_on) acc[4 * i + 2] = 0.0f;
                if (!nav_on) acc[4 * i + 3] = 0.0f;
            }
        }
        acc += 4 * m;
        count -= m;
    }
}

}  // namespace
