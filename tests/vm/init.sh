#!/bin/busybox sh
# /init of the VM test's guest (busybox, no udev). Loads the USB host and
# USB audio drivers, then runs the scenario twice against the emulated USB
# audio device: run D1 with the daemon's defaults (card discovery), run D2
# with -C 0. In each run the daemon streams for 5 s, the host unplugs the
# device, plugs it back 3 s later, and 5 s after the card is back the daemon
# gets SIGTERM. Everything the host checks is printed on the console as
# "@@ <guest monotonic seconds> <tag> ..." lines (vmguest).

/bin/busybox mkdir -p /proc /sys /dev /tmp /bin /sbin /usr/bin /usr/sbin
/bin/busybox mount -t proc proc /proc
/bin/busybox --install -s
export PATH=/usr/bin:/usr/sbin:/bin:/sbin
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev 2>/dev/null
mount -t tmpfs tmpfs /tmp

finish() {
    vmguest mark END
    sync
    poweroff -f
    sleep 3600
}

vmguest mark "BOOT kernel=$(uname -r)"
while read -r mod; do
    insmod "$mod" || vmguest mark "FAIL insmod $mod"
done < /etc/vm/modules
vmguest mark MODULES loaded

if ! vmguest wait-card 0 present 30; then
    vmguest mark "FAIL no sound card appeared"
    finish
fi
vmguest watch /tmp/watch.log &
WATCH=$!
vmguest stamp CARDS < /proc/asound/cards
ls /dev/snd | vmguest stamp DEV
vmguest mark "CTL before the daemon"
vmguest ctl 0

mkdir -p /data/local/pipeworks /data/data/ru.tonewharf.cabintone/files
tapsim create 2>&1 | vmguest stamp T
# The tap: a 1 kHz sine of amplitude 16384 in the media slots 1 and 2 (one
# period of 48 samples, looped: the same samples as tapsim's own sine source
# without a sin() per sample, which costs a lot under emulation), silence
# elsewhere, 200 ppm fast, in 1 ms chunks. Larger chunks make the fill that
# the daemon samples once per block jump by a chunk, and its rate controller
# answers that with pitch excursions beyond what the check allows.
tapsim run --ppm 200 --chunk 48 --slot 1=file:/etc/vm/sine1k.raw \
    --slot 2=file:/etc/vm/sine1k.raw > /tmp/tapsim.log 2>&1 &
TAPSIM=$!

# run_daemon TAG [ARGS...]: one daemon run with one unplug and replug. The
# guest keeps the time (the host only acts on the markers "<TAG> unplug" and
# "<TAG> replug", at once), so that the timings hold in the guest's clock
# however fast the emulation runs; the host's reaction takes a little guest
# time, so the waits for the card are long.
run_daemon() {
    tag=$1
    shift
    log=/tmp/$tag.log
    fifo=/tmp/$tag.fifo
    rm -f "$log" "$fifo"
    mkfifo "$fifo"
    vmguest stamp "$tag" "$log" < "$fifo" &
    stamp=$!
    vmguest mark "$tag start: sonoduct $*"
    SONODUCT_DAC=alsa LD_PRELOAD=/usr/lib/vm/alsatrace.so sonoduct "$@" > "$fifo" 2>&1 &
    pid=$!
    if vmguest wait-seq "$log" 30 "ASRC primed"; then
        t=$(vmguest now)
        vmguest mark "$tag streaming"
        vmguest mark "CTL $tag after open"
        vmguest ctl 0
        vmguest stamp STREAM < /proc/asound/card0/stream0
        if [ "$tag" = D1 ]; then
            levelprobe 1 2>&1 | vmguest stamp P
        fi
        vmguest sleep-until "$t" 5
        t=$(vmguest now)
        vmguest mark "$tag unplug"
        vmguest wait-card 0 gone 30
        vmguest sleep-until "$t" 3
        vmguest mark "$tag replug"
        if vmguest wait-card 0 present 30; then
            t=$(vmguest now)
            vmguest mark "$tag card back"
            if vmguest wait-seq "$log" 4.8 "ASRC primed" "USB DAC disconnected" \
                "USB DAC open" "ASRC primed"; then
                vmguest mark "CTL $tag after replug"
                vmguest ctl 0
                vmguest stamp STREAM < /proc/asound/card0/stream0
            fi
            vmguest sleep-until "$t" 5
        fi
    else
        vmguest mark "$tag FAIL not streaming"
    fi
    vmguest cpu "$pid" "$TAPSIM" "$WATCH"
    if kill -0 "$pid" 2>/dev/null; then
        vmguest mark "$tag alive pid=$pid, SIGTERM"
        kill -TERM "$pid"
    else
        vmguest mark "$tag not running before SIGTERM"
    fi
    (sleep 10 && kill -KILL "$pid" 2>/dev/null) &
    guard=$!
    wait "$pid"
    rc=$?
    kill "$guard" 2>/dev/null
    wait "$stamp"
    vmguest mark "$tag exit=$rc"
}

run_daemon D1
run_daemon D2 -C 0

kill "$WATCH" "$TAPSIM"
vmguest stamp T < /tmp/tapsim.log
finish
