#!/bin/sh
# The VM test: the real sonoduct, levelprobe and tapsim in a Linux guest under
# QEMU, playing to the kernel's USB audio driver and an emulated USB audio
# device, with a real unplug and replug of that device. See docs/vm-test.md.
#
#   tests/vm/run.sh [--build-dir DIR] [--sonoduct FILE --levelprobe FILE
#                   --tapsim FILE] [--out DIR]
#
# Without --build-dir the programs are built into build/vm-test. The guest's
# console log, the recordings and the report end up in --out (default
# DIR/vm-run). Exit codes: 0 every check holds, 1 a check failed (the report
# names it), 2 bad arguments, 77 the guest cannot run on this machine (the
# reason is printed; `make test-vm` fails with it, CTest reports a skip).
# SONODUCT_VM_TEST=0 skips the test.
set -u

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
SKIP=77
build=""
out=""
sonoduct=""
levelprobe=""
tapsim=""

skip() {
    echo "vm test SKIPPED: $*" >&2
    exit $SKIP
}

fail() {
    echo "vm test FAILED: $*" >&2
    exit 1
}

while [ $# -gt 0 ]; do
    case $1 in
    --build-dir) build=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --sonoduct) sonoduct=$2; shift 2 ;;
    --levelprobe) levelprobe=$2; shift 2 ;;
    --tapsim) tapsim=$2; shift 2 ;;
    *) echo "usage: $0 [--build-dir DIR] [--sonoduct FILE --levelprobe FILE --tapsim FILE] [--out DIR]" >&2
       exit 2 ;;
    esac
done

[ "${SONODUCT_VM_TEST:-1}" = 0 ] && skip "SONODUCT_VM_TEST=0"
[ "$(uname -m)" = x86_64 ] || skip "the guest is an x86-64 machine; this host is $(uname -m)"
start=$(date +%s)

# 1. Packages: QEMU, a Debian kernel with its modules, a static busybox for
#    the guest, and what the build needs.
pkgs="qemu-system-x86 linux-image-amd64 busybox-static kmod python3 g++ cmake make pkg-config libasound2-dev"
missing=""
for p in $pkgs; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages:$missing" >&2
        echo "run: sudo apt-get install -y --no-install-recommends$missing" >&2
        skip "packages missing and not root"
    fi
    echo "vm: installing$missing"
    # INITRD=No: the guest boots with its own initramfs; building one for
    # the host kernel package would only cost time.
    inst() {
        DEBIAN_FRONTEND=noninteractive INITRD=No apt-get -o DPkg::Lock::Timeout=600 \
            install -y -qq --no-install-recommends $missing > /dev/null
    }
    inst || { apt-get -o DPkg::Lock::Timeout=600 update -qq && inst; } ||
        skip "cannot install$missing"
fi

kver=""
for dep in /lib/modules/*/modules.dep; do
    v=${dep#/lib/modules/}
    v=${v%/modules.dep}
    [ -r "/boot/vmlinuz-$v" ] && kver="$kver $v"
done
kver=$(printf '%s\n' $kver | sort -V | tail -n 1)
[ -n "$kver" ] || skip "no readable /boot/vmlinuz-VERSION with /lib/modules/VERSION"
ldd /bin/busybox > /dev/null 2>&1 && skip "/bin/busybox is not the static busybox"
qemu=$(command -v qemu-system-x86_64) || skip "qemu-system-x86_64 not found"

# 2. The programs under test.
if [ -z "$sonoduct" ]; then
    [ -n "$build" ] || build=$root/build/vm-test
    if [ ! -f "$build/CMakeCache.txt" ]; then
        cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSONODUCT_TESTS=OFF \
            > /dev/null || fail "cmake configure of $build"
    fi
    cmake --build "$build" -j"${JOBS:-2}" --target sonoduct levelprobe tapsim > /dev/null ||
        fail "build of sonoduct, levelprobe and tapsim in $build"
    sonoduct=$build/sonoduct
    levelprobe=$build/probe/levelprobe
    tapsim=$build/tools/tapsim
fi
for f in "$sonoduct" "$levelprobe" "$tapsim"; do
    [ -x "$f" ] || fail "no program $f"
done
[ -n "$out" ] || out=${build:-$(dirname "$sonoduct")}/vm-run
mkdir -p "$out/guest" || fail "cannot make $out"
out=$(cd "$out" && pwd)

# One guest at a time on this machine: it needs most of a core.
if command -v flock > /dev/null; then
    exec 9> "${TMPDIR:-/tmp}/sonoduct-vm-test.lock"
    flock -w 900 9 || fail "another VM test held the lock for 15 minutes"
fi

# 3. The guest's helpers, its kernel and its initramfs.
cxx=${CXX:-g++}
$cxx -std=c++17 -O2 -Wall -Wextra -o "$out/guest/vmguest" "$here/vmguest.cpp" -lasound ||
    fail "build of tests/vm/vmguest.cpp"
$cxx -std=c++17 -O2 -Wall -Wextra -shared -fPIC -o "$out/guest/alsatrace.so" "$here/alsatrace.cpp" -ldl ||
    fail "build of tests/vm/alsatrace.cpp"

kernel=/boot/vmlinuz-$kver
vmlinux=$out/vmlinux-$kver
if [ ! -s "$vmlinux" ] || [ "$kernel" -nt "$vmlinux" ]; then
    python3 "$here/vmhost.py" vmlinux --kernel "$kernel" --out "$vmlinux" || rm -f "$vmlinux"
fi
[ -s "$vmlinux" ] && kernel=$vmlinux

python3 "$here/vmhost.py" initramfs --out "$out/initramfs.cpio" --kver "$kver" \
    --init "$here/init.sh" --busybox /bin/busybox \
    --file /usr/bin/sonoduct="$sonoduct" --file /usr/bin/levelprobe="$levelprobe" \
    --file /usr/bin/tapsim="$tapsim" --file /usr/bin/vmguest="$out/guest/vmguest" \
    --file /usr/lib/vm/alsatrace.so="$out/guest/alsatrace.so" \
    --tree /usr/share/alsa/alsa.conf --tree /usr/share/alsa/cards \
    --tree /usr/share/alsa/pcm --tree /usr/share/alsa/ctl ||
    fail "initramfs"

# 4. Can QEMU run here at all (a machine without the devices or memory it
#    needs)? Start it paused and quit at once.
if ! printf '{"execute":"qmp_capabilities"}\n{"execute":"quit"}\n' |
    timeout 60 "$qemu" -machine q35 -accel tcg -nodefaults -no-user-config -display none -S \
        -qmp stdio > "$out/qemu-probe.log" 2>&1; then
    cat "$out/qemu-probe.log" >&2
    skip "QEMU cannot start on this machine"
fi

# 5. The scenario, then the checks.
echo "vm: guest kernel $kver, results in $out"
python3 "$here/vmhost.py" boot --qemu "$qemu" --kernel "$kernel" --initrd "$out/initramfs.cpio" \
    --out "$out"
booted=$?
python3 "$here/vmhost.py" check "$out" > "$out/report.txt"
checked=$?
cat "$out/report.txt"
echo "vm: $(($(date +%s) - start)) s in all"
[ $booted -eq 0 ] && [ $checked -eq 0 ] || fail "see $out (console.log, host.log, report.txt)"
echo "vm test PASSED"
