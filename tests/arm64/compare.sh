#!/bin/sh
# Runs the daemon of a native build and of a 64-bit ARM build (under
# qemu-user) on the same tap audio with the simulated DAC's virtual clock and
# compares the bytes each DAC received with cmp; then compares what the two
# maths libraries return (libm_probe).
#
#   compare.sh NATIVE_BUILD ARM64_BUILD [WORK_DIR]
#
# QEMU names the emulator (default: qemu-aarch64-static from PATH).
# Exit status 0 when every comparison is equal, 1 otherwise.
#
# What makes a run deterministic. With the virtual clock the tap writes in
# step with the DAC, so the ring, the resampler, the output stage and the
# dither are a pure function of the tap file and the options. What the
# control thread does is not: it runs on its own schedule, and a recipe it
# publishes is taken at whichever audio block first follows. So:
#   run "plain": no eq.json at all (nothing is ever published: the unity
#     filter throughout), no volume command, card fixed with -C (no card
#     watch): the whole output is deterministic.
#   run "eq": eq.json with several bands and loudness, and a volume command
#     that sets the volume index (gains left at 1, the value the output stage
#     starts from, so the start-up read of the gains cannot race). The card's
#     device appears only after status.json reports the document applied at
#     that volume index: by then the last recipe has been published and the
#     control thread publishes nothing more (file time and volume index stay
#     put), so the first audio block takes it and the crossfade from the
#     unity filter starts at frame 0 in both runs.
set -eu

if [ $# -lt 2 ]; then
    echo "usage: $0 NATIVE_BUILD ARM64_BUILD [WORK_DIR]" >&2
    exit 2
fi
native=$(cd "$1" && pwd)
cross=$(cd "$2" && pwd)
work=${3:-}
if [ -z "$work" ]; then
    work=$(mktemp -d "${TMPDIR:-/tmp}/sonoduct-cmp-XXXXXX")
    trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"
qemu=${QEMU:-$(command -v qemu-aarch64-static || true)}
if [ -z "$qemu" ]; then
    echo "compare: qemu-aarch64-static not found" >&2
    exit 1
fi
tapsim="$native/tools/tapsim"
for f in "$tapsim" "$native/sonoduct" "$cross/sonoduct" "$native/tests/libm_probe" \
         "$cross/tests/libm_probe"; do
    [ -x "$f" ] || { echo "compare: missing $f" >&2; exit 1; }
done

# Audio seconds per run (48000 frames each) and the time limit of one run.
STOP_FRAMES=${SONODUCT_CMP_FRAMES:-240000}
RUN_LIMIT=600
failed=0

# The tap's audio: 65536 frames of 8 slots (the default ring's data area,
# filled by tapsim), played in a loop by the simulated DAC. Media (slots 1, 2)
# loud enough to reach the soft clip with the master gain, phone (5) and
# navigation (6) mixed in.
"$tapsim" create "$work/tapring" >/dev/null 2>&1
"$tapsim" fill "$work/tapring" --frames 65536 --slot 1=music:26000 --slot 2=sine:997:21000 \
    --slot 5=noise:4000 --slot 6=beep:880:12000:150:100 >/dev/null 2>&1
tail -c +65 "$work/tapring" | head -c $((65536 * 16)) >"$work/tap.raw"

# make_root DIR RING_RATE: a root with the ring and card 1's proc entries
# (its playback device 0 is added by add_device).
make_root() {
    rm -rf "$1"
    mkdir -p "$1/app" "$1/proc/asound/card1"
    printf ' 1 [DAC            ]: USB-Audio - Cross DAC\n                      Cross USB DAC at usb-0000:00:01.0-1, high speed\n' \
        >"$1/proc/asound/cards"
    "$tapsim" create "$1/data/local/pipeworks/tdm_ring" --rate "$2" >/dev/null 2>&1
}
add_device() { mkdir -p "$1/proc/asound/card1/pcm0p"; }

# start_daemon ROOT FORMAT TAP_PPM PROGRAM... (options after the program)
start_daemon() {
    root=$1 format=$2 tap_ppm=$3
    shift 3
    SONODUCT_ROOT="$root" SONODUCT_DAC=sim SONODUCT_NO_RT=1 SONODUCT_SIM_CLOCK=virtual \
        SONODUCT_SIM_TAP="$work/tap.raw" SONODUCT_SIM_TAP_PPM="$tap_ppm" \
        SONODUCT_SIM_OUT="$root/dac.raw" SONODUCT_SIM_STOP_FRAMES="$STOP_FRAMES" \
        SONODUCT_SIM_FORMATS="$format" \
        timeout -s KILL "$RUN_LIMIT" "$@" >"$root/stdout" 2>"$root/stderr" &
    daemon_pid=$!
}

# finish NAME ROOT: waits for the daemon; it must have stopped by itself.
finish() {
    rc=0
    wait "$daemon_pid" || rc=$?
    if [ "$rc" -ne 0 ] || ! grep -q "sonoduct: stopped" "$2/stderr"; then
        echo "compare: $1: the daemon ended with status $rc" >&2
        tail -n 5 "$2/stderr" >&2
        return 1
    fi
}

# wait_status ROOT TEXT...: waits until status.json holds every TEXT.
wait_status() {
    root=$1
    shift
    i=0
    while [ $i -lt 1200 ]; do
        ok=1
        for t in "$@"; do
            grep -qF "$t" "$root/app/status.json" 2>/dev/null || ok=0
        done
        [ $ok -eq 1 ] && return 0
        kill -0 "$daemon_pid" 2>/dev/null || break
        sleep 0.1
        i=$((i + 1))
    done
    echo "compare: status.json never showed: $*" >&2
    cat "$root/app/status.json" >&2 2>/dev/null || true
    tail -n 5 "$root/stderr" >&2
    return 1
}

OPTS="-C 1 -g 1.3 -l 1 -r 2 -P 5 -n 6"

# plain: 44.1 kHz ring (the resampler converts), S16_LE with dither.
run_plain() { # NAME PROGRAM...
    name=$1
    shift
    make_root "$work/$name" 44100
    add_device "$work/$name"
    start_daemon "$work/$name" S16_LE 120 "$@" $OPTS -E "$work/$name/app"
    finish "$name" "$work/$name"
}

# eq: 48 kHz ring with a tap clock 250 ppm fast, S32_LE.
EQ_JSON='{
  "schema": 1,
  "preset_name": "Cross",
  "eq": {
    "preamp_db": -3.5,
    "bands": [
      {"type": "highpass", "freq_hz": 30, "q": 0.707, "slope_db_oct": 24},
      {"type": "lowshelf", "freq_hz": 120, "gain_db": 4.5, "q": 0.7},
      {"type": "peaking", "freq_hz": 1000, "gain_db": -5, "q": 1.4},
      {"type": "peaking", "freq_hz": 3150, "gain_db": 3, "q": 2.5},
      {"type": "highshelf", "freq_hz": 8000, "gain_db": 2.5, "q": 0.7}
    ]
  },
  "loudness": {"enabled": true, "ref_volume_index": 34, "strength": 1}
}'
run_eq() { # NAME DOC(yes|no) PROGRAM...
    name=$1 doc=$2
    shift 2
    make_root "$work/$name" 48000
    applied='"applied_preset": ""'
    if [ "$doc" = yes ]; then
        printf '%s\n' "$EQ_JSON" >"$work/$name/app/eq.json"
        applied='"applied_preset": "Cross"'
    fi
    start_daemon "$work/$name" S32_LE 250 "$@" $OPTS -E "$work/$name/app" -p 40 \
        -V "echo 0 0 0 22"
    wait_status "$work/$name" '"volume_index": 22' "$applied" ||
        { kill "$daemon_pid" 2>/dev/null; return 1; }
    add_device "$work/$name"
    finish "$name" "$work/$name"
}

# same NAME: the two DACs' bytes, and that they are the expected length.
same() {
    a="$work/$1-x86_64/dac.raw" b="$work/$1-aarch64/dac.raw"
    if cmp "$a" "$b"; then
        echo "compare: $1: $(wc -c <"$a") bytes equal on x86-64 and aarch64"
    else
        echo "compare: $1: the DAC bytes differ" >&2
        failed=1
    fi
}

run_plain plain-x86_64 "$native/sonoduct" || failed=1
run_plain plain-aarch64 "$qemu" "$cross/sonoduct" || failed=1
run_eq eq-x86_64 yes "$native/sonoduct" || failed=1
run_eq eq-aarch64 yes "$qemu" "$cross/sonoduct" || failed=1
run_eq noeq-x86_64 no "$native/sonoduct" || failed=1
if [ $failed -eq 0 ]; then
    same plain
    same eq
    # Each run received the frames it was asked for (S16_LE: 4 bytes a frame,
    # S32_LE: 8; the last block may go past the stop), and the equaliser
    # changed the sound: two builds that both ignored eq.json would pass the
    # cmp above.
    [ "$(wc -c <"$work/plain-x86_64/dac.raw")" -ge $((STOP_FRAMES * 4)) ] ||
        { echo "compare: plain: short output" >&2; failed=1; }
    [ "$(tr -d '\000' <"$work/plain-x86_64/dac.raw" | head -c 1 | wc -c)" -eq 1 ] ||
        { echo "compare: plain: the DAC received only silence" >&2; failed=1; }
    [ "$(wc -c <"$work/eq-x86_64/dac.raw")" -ge $((STOP_FRAMES * 8)) ] ||
        { echo "compare: eq: short output" >&2; failed=1; }
    if cmp -s "$work/eq-x86_64/dac.raw" "$work/noeq-x86_64/dac.raw"; then
        echo "compare: eq: the output is the same without eq.json" >&2
        failed=1
    fi
fi

# The maths libraries.
"$native/tests/libm_probe" >"$work/libm-x86_64.txt"
"$qemu" "$cross/tests/libm_probe" >"$work/libm-aarch64.txt"
if cmp -s "$work/libm-x86_64.txt" "$work/libm-aarch64.txt"; then
    echo "compare: maths library: $(wc -l <"$work/libm-x86_64.txt") results equal on x86-64 and aarch64"
else
    echo "compare: maths library: results differ (first ones below); x86-64 glibc uses" \
        "its FMA variants, which match aarch64, only on a CPU with FMA" >&2
    diff "$work/libm-x86_64.txt" "$work/libm-aarch64.txt" | head -n 10 >&2 || true
    failed=1
fi
exit $failed
