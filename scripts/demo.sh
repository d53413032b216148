#!/bin/bash
# The demo: the whole chain on a simulated USB DAC, in a directory of its own.
#
#   1. a tap ring fed by tapsim (music on the media slots, a ring tone on the
#      phone slot, its clock 150 ppm fast), measured by levelprobe;
#   2. sonoduct streaming it to a simulated USB DAC whose clock is 100 ppm
#      slow, for about 20 seconds: an equaliser preset with loudness arrives,
#      the DAC is unplugged and plugged back, the volume is lowered;
#   3. the result: the daemon's log, status.json as it changed, the output as
#      a WAV file, the equaliser curve and a plot of the fill controller
#      following the tap's clock (a faster-than-real-time run).
set -euo pipefail
BUILD=${1:-build/release}
BIN=$(cd "$BUILD" && pwd)
TOP=$(cd "$(dirname "$0")/.." && pwd)
OUT="$TOP/out/demo"
rm -rf "$OUT"
mkdir -p "$OUT"
ROOT="$OUT/root"
APP="$ROOT/app"
mkdir -p "$APP" "$ROOT/data/local/pipeworks" "$ROOT/proc/asound/card0/pcm0p"
export SONODUCT_ROOT="$ROOT"
export SONODUCT_DAC=sim

# A USB card as the kernel lists it, with the mixer controls of a small DAC.
cat > "$ROOT/proc/asound/cards" <<'CARDS'
 0 [Audio          ]: USB-Audio - Demo USB DAC
                      Demo USB DAC at usb-0000:00:14.0-1, high speed
CARDS
cat > "$ROOT/proc/asound/card0/mixer" <<'MIXER'
Playback Channel Map|1|0|36|3,4
Audio Output Volume Control Playback Switch|0|0|1|0
Audio Output Volume Control Playback Volume|1|0|256|128,128
MIXER

say() { printf '\n== %s\n' "$*"; }

say "tap ring: music on slots 1 and 2, a ring tone on slot 5, clock +150 ppm"
"$BIN/tools/tapsim" create
"$BIN/tools/tapsim" run --ppm 150 --slot 1=music:12000 --slot 2=music:12000 \
    --slot 5=beep:880:6000:300:2700 &
TAP=$!
trap 'kill $TAP 2>/dev/null || true; kill $DAEMON 2>/dev/null || true' EXIT
DAEMON=
sleep 0.5

say "levelprobe (2 s)"
"$BIN/probe/levelprobe" 2

# The volume command prints the device's state; the demo changes it midway.
echo "0 0 0 14" > "$ROOT/volume.txt"
say "sonoduct: simulated USB DAC 100 ppm slow, 20 s"
SONODUCT_SIM_PPM=-100 SONODUCT_SIM_OUT="$OUT/dac.raw" \
    "$BIN/sonoduct" -E "$APP" -V "cat $ROOT/volume.txt" 2> "$OUT/sonoduct.log" &
DAEMON=$!

last=""
watch_status() {  # prints status.json whenever anything but its time stamp changed
    local now
    now=$(grep -v ts_ms "$APP/status.json" 2>/dev/null || true)
    if [ -n "$now" ] && [ "$now" != "$last" ]; then
        printf -- '-- status.json at +%ss\n' "$1"
        cat "$APP/status.json"
        last=$now
    fi
}
for t in $(seq 1 40); do  # half-second steps
    sleep 0.5
    s=$((t / 2))
    case $t in
        6)  say "+${s}s: eq.json arrives: bass shelf, a cut at 3 kHz, loudness on"
            cat > "$APP/eq.json" <<'EQ'
{ "schema": 1, "preset_name": "Demo warm",
  "eq": { "preamp_db": 0, "bands": [
    { "type": "lowshelf", "freq_hz": 100, "gain_db": 6, "q": 0.707 },
    { "type": "peaking", "freq_hz": 3000, "gain_db": -3, "q": 1.4 } ] },
  "loudness": { "enabled": true, "ref_volume_index": 14 } }
EQ
            ;;
        16) say "+${s}s: the USB DAC is unplugged"
            rmdir "$ROOT/proc/asound/card0/pcm0p" ;;
        22) say "+${s}s: ... and plugged back"
            mkdir "$ROOT/proc/asound/card0/pcm0p" ;;
        28) say "+${s}s: the volume goes down (index 6, media -6 dB): loudness rises"
            echo "-600 0 0 6" > "$ROOT/volume.txt" ;;
    esac
    watch_status "$s"
done
kill -TERM $DAEMON
wait $DAEMON && rc=0 || rc=$?
kill $TAP 2>/dev/null || true
wait $TAP 2>/dev/null || true
trap - EXIT

say "sonoduct's log (exit code $rc)"
cat "$OUT/sonoduct.log"

say "equaliser curve"
"$BIN/tools/eqtool" plot "$APP/eq.json" --volume 14 --volume 6 -o "$OUT/eq.svg"
"$BIN/tools/eqtool" check "$APP/eq.json" --volume 6 | head -12

say "the controller following a tap clock 150 ppm fast (5 minutes of audio, virtual clock)"
python3 "$TOP/scripts/demo_report.py" tap "$OUT/tap.raw"
VROOT="$OUT/vroot"
mkdir -p "$VROOT/data/local/pipeworks" "$VROOT/proc/asound/card0/pcm0p"
cp "$ROOT/proc/asound/cards" "$VROOT/proc/asound/cards"
SONODUCT_ROOT="$VROOT" "$BIN/tools/tapsim" create
SONODUCT_ROOT="$VROOT" SONODUCT_NO_RT=1 SONODUCT_SIM_CLOCK=virtual SONODUCT_SIM_TAP="$OUT/tap.raw" \
    SONODUCT_SIM_TAP_PPM=150 SONODUCT_SIM_TAP_CHUNK=48 SONODUCT_SIM_STOP_FRAMES=$((300 * 48000)) \
    "$BIN/sonoduct" -E "$VROOT" 2> "$OUT/virtual.log"

python3 "$TOP/scripts/demo_report.py" report "$OUT"
