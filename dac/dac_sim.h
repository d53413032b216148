// The simulated USB DAC (SONODUCT_DAC=sim): a card as the kernel presents
// one, laid out below the path root (SONODUCT_ROOT), so that the daemon can be
// run and tested without hardware. Its table is dac_sim_ops (dac.h).
//
// Cards and devices
//   A playback device D of card N exists while the directory
//   $SONODUCT_ROOT/proc/asound/card<N>/pcm<D>p exists. Opening a missing one
//   fails with "cannot open device (D) for card (N): No such file or directory".
//   The card takes 2 channels at 48000 Hz, a period size and count above 0,
//   and the formats listed in SONODUCT_SIM_FORMATS (comma-separated names,
//   default "S16_LE,S24_3LE,S32_LE"); anything else fails the open with
//   "cannot set hw params: Invalid argument".
//   Removing the device directory while the PCM is open unplugs it for good:
//   the next write fails with "cannot read/write stream data: File descriptor
//   in bad state" (what a write blocked in the kernel sees), every later write
//   with "cannot read/write stream data: No such device", and stop/prepare
//   with "cannot stop channel: No such device" / "cannot prepare channel: No
//   such device". Restoring the directory lets the next open succeed.
//
// Failed opens
//   As in tinyalsa 2.x, a failed open returns one shared handle that is not
//   ready; the next failed open overwrites its error text. pcm_close on it
//   does nothing; pcm_write, pcm_stop and pcm_prepare on it return -1.
//
// Environment, read at every open
//   SONODUCT_SIM_OUT=<file>        every byte written is appended (raw, in the
//                                  opened format); a partial frame at the end
//                                  of a write is dropped, as tinyalsa counts
//                                  whole frames
//   SONODUCT_SIM_CLOCK=real        (default) writes block like a real DAC: a
//                                  buffer of period x count frames drains at
//                                  48000 x (1 + SONODUCT_SIM_PPM x 1e-6) frames
//                                  per second; playback starts once
//                                  start_threshold frames are queued (0: half
//                                  the buffer; at most the buffer) and stops
//                                  only when the buffer has run dry, which
//                                  restarts it silently, as tinyalsa does
//                                  after EPIPE
//   SONODUCT_SIM_PPM=<x>           DAC clock offset for the real clock (float)
//   SONODUCT_SIM_CLOCK=virtual     no waiting; the DAC also plays the tap (below)
//   SONODUCT_SIM_TAP=<file>        the tap's audio for the virtual clock: raw
//                                  interleaved 16-bit LE frames with the ring's
//                                  channel count, played in a loop; unset, the
//                                  tap writes silence
//   SONODUCT_SIM_TAP_PPM=<p>       integer, -999999 ... 1000000, default 0
//   SONODUCT_SIM_TAP_CHUNK=<C>     the tap writes whole multiples of C frames
//                                  only (default 1)
//   SONODUCT_SIM_STOP_FRAMES=<N>   once N frames have been written in total
//                                  (either clock), raise SIGTERM in this
//                                  process, once
//   SONODUCT_SIM_FAIL_WRITES=<K>   the K-th pcm_write of the process (counted
//                                  from 1 over every open PCM) fails with
//                                  "cannot read/write stream data:
//                                  Input/output error", a failure that is not
//                                  a disconnect
//   A value that cannot be parsed fails the open with a text naming it.
//
// Virtual clock
//   The ring file ($SONODUCT_ROOT/data/local/pipeworks/tdm_ring) must exist
//   at open (write_pos 0 at the first one) with a valid header; it is mapped
//   while the PCM is open. After each successful write of n frames the DAC
//   has consumed D frames in total (D grows by n) and the tap has written
//   dac_sim_tap_total(D, rate, p, C) frames in total, rate being the header's
//   rate now. Frames t between the old and the new total take tap frame
//   t mod (frames in the file) and go to ring slot t mod ring_frames; then
//   write_pos becomes total x frame_bytes with a release store. D and the
//   tap's total are kept for the whole process, across closes and reopens.
//
// Mixer
//   Card N's controls are read from $SONODUCT_ROOT/proc/asound/card<N>/mixer
//   at mixer_open; without that file mixer_open returns null, like a card
//   without a control device. One control per line, fields separated by '|':
//
//       name|type|min|max|value,value,...
//
//   name: any text without '|' (empty: a control without a name); type: the
//   tinyalsa code (dac_ctl_type); min, max: the integer range; values:
//   comma-separated integers, as many as the control has (none is allowed).
//   Blank lines are skipped; a malformed line, a name of 64 bytes or more,
//   more than DAC_SIM_MAX_CTLS controls or DAC_SIM_MAX_VALUES values make
//   mixer_open return null. Example (a QEMU USB audio card):
//
//       Playback Channel Map|1|0|36|3,4
//       Audio Output Volume Control Playback Switch|0|0|1|0
//       Audio Output Volume Control Playback Volume|1|0|256|128,128
//
//   mixer_ctl_set_value and mixer_ctl_set_percent (integer controls only;
//   min + (max - min) x percent / 100, percent clamped to 0 ... 100) rewrite
//   the whole file at once (temporary file and rename).
//
// Threads: the main thread makes every call; tests call from one thread.
#pragma once
#include "dac/dac.h"

#include <cstdint>

constexpr unsigned DAC_SIM_RATE = 48000;       // the simulated DAC's nominal rate, Hz
constexpr unsigned DAC_SIM_MAX_CTLS = 64;      // controls per mixer file
constexpr unsigned DAC_SIM_MAX_VALUES = 64;    // values per control
constexpr unsigned DAC_SIM_NAME_BYTES = 64;    // control name, with its terminator

// The tap's total after the DAC has consumed `consumed` frames:
// floor(consumed x rate x (1000000 + ppm) / (48000 x 1000000)) in exact
// integer arithmetic, then rounded down to a multiple of `chunk` (0 or 1:
// no rounding). ppm must lie in -1000000 ... 1000000. Any thread.
uint64_t dac_sim_tap_total(uint64_t consumed, uint32_t rate, int64_t ppm, uint64_t chunk);

// Frames written successfully since start-up (or the last reset): D.
uint64_t dac_sim_consumed();

// Forgets D, the tap's total, the write count of SONODUCT_SIM_FAIL_WRITES and
// whether SIGTERM was raised, as if the process had just started. Tests only.
void dac_sim_reset();
