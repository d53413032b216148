#!/bin/sh
# make test-arm64: the programs and tests built for 64-bit ARM Linux and run
# under qemu-user.
#   1. Installs what is missing (Debian packages, through scripts/deps.sh).
#   2. Builds everything for aarch64, statically, in build/arm64
#      (cmake/aarch64-linux-gnu.cmake; GoogleTest from its Debian sources), and
#      the daemon, tapsim and libm_probe for this machine in build/x86-ref.
#   3. Runs the unit tests and the process tests through qemu-aarch64-static;
#      the programs they start go through it as well
#      (SONODUCT_TEST_EXEC_WRAPPER). The tests that run for minutes natively,
#      and one whose timing the emulator's start-up upsets, are left to the
#      native `make test` (see SKIPPED below).
#   4. tests/arm64/compare.sh: the DAC's bytes of both builds on the same
#      input, and the maths libraries' results, compared byte for byte.
#
# Environment: ARM_BUILD, REF_BUILD (build directories), JOBS (default 2).
set -eu
cd "$(dirname "$0")/.."
# Started from make: the builds below run make with their own -j.
unset MAKEFLAGS MFLAGS MAKELEVEL
ARM_BUILD=${ARM_BUILD:-build/arm64}
REF_BUILD=${REF_BUILD:-build/x86-ref}
JOBS=${JOBS:-2}
STEP_LIMIT=900   # seconds for one test program under emulation

SONODUCT_EXTRA_PKGS="g++-aarch64-linux-gnu qemu-user-static ${SONODUCT_EXTRA_PKGS:-}" sh scripts/deps.sh
QEMU=$(command -v qemu-aarch64-static)

start=$(date +%s)
# RelWithDebInfo as in `make test`, without the debug information: the same
# code, and a good part of the build time of thirty static test programs.
cmake -S . -B "$ARM_BUILD" -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DSONODUCT_STATIC=ON -DSONODUCT_NO_ALSA=ON \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$QEMU"
cmake --build "$ARM_BUILD" -j"$JOBS"
cmake -S . -B "$REF_BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$REF_BUILD" -j"$JOBS" --target sonoduct tapsim libm_probe
echo "test-arm64: built in $(($(date +%s) - start)) s"

# The programs really are 64-bit ARM and static.
for p in sonoduct probe/levelprobe tools/tapsim; do
    info=$(file -b "$ARM_BUILD/$p" 2>/dev/null || true)
    case "$info" in
    *"ARM aarch64"*"statically linked"*) ;;
    "") ;;  # no file(1): checked by running it below
    *) echo "test-arm64: $p is not a static aarch64 program: $info" >&2; exit 1 ;;
    esac
done

# Every test program (tests/<area>/*_test.cpp, as CMake finds them) runs
# under emulation with the GoogleTest filter that filter_of gives; "" skips
# it. Skipped: the tests labelled long in CTest (minutes of simulated audio
# natively, far longer under emulation); a tapsim test whose stall windows are
# timed from the test's start, against which the emulator's start-up shifts
# tapsim's clock; the burst drill, whose writer must write 140000 frames
# faster than the reader plays a block (tapsim under emulation is too slow
# for that: the reader underruns). Each of them runs natively in `make test`.
LONG_TESTS=$(cd "$ARM_BUILD" && ctest -N -L long | sed -n 's/^ *Test *#[0-9]*: *//p' | tr '\n' ' ')
filter_of() {
    case " $LONG_TESTS " in
    *" $1 "*) echo ""; return ;;
    esac
    case "$1" in
    tapsim_run_test) echo "-TapsimRun.StallsBurstsAndRestartsShowInWritePos" ;;
    writer_drill_test) echo "-WriterDrill.BurstsBeyondTheRingJumpAheadWithoutUnderrunOrExit" ;;
    stop_drill_test) echo "-StopDrill.SigtermAtRandomMomentsFromStartToStreamingStopsCleanly:StopDrill.SigtermInTheFirstMillisecondsOfStartUpStopsCleanly" ;;
    *) echo "*" ;;
    esac
}
SKIPPED="
labelled long: $LONG_TESTS
tapsim_run_test TapsimRun.StallsBurstsAndRestartsShowInWritePos (timed from the test's start)
writer_drill_test WriterDrill.BurstsBeyondTheRingJumpAheadWithoutUnderrunOrExit (emulated writer too slow)
stop_drill_test the two cases timed from exec (a signal during the emulator's own start-up ends it before the program runs)
"

passed=0
failed=0
failed_names=""
logdir="$ARM_BUILD/test-arm64-logs"
mkdir -p "$logdir"
for src in tests/*/*_test.cpp; do
    prog=$(basename "$src" .cpp)
    filter=$(filter_of "$prog")
    [ -n "$filter" ] || continue
    t0=$(date +%s)
    rc=0
    SONODUCT_TEST_EXEC_WRAPPER="$QEMU" timeout -s KILL "$STEP_LIMIT" \
        "$QEMU" "$ARM_BUILD/tests/$prog" --gtest_filter="$filter" --gtest_brief=1 \
        >"$logdir/$prog.log" 2>&1 || rc=$?
    if [ $rc -eq 0 ]; then
        passed=$((passed + 1))
        echo "test-arm64: PASS $prog ($filter) $(($(date +%s) - t0)) s"
    else
        failed=$((failed + 1))
        failed_names="$failed_names $prog"
        echo "test-arm64: FAIL $prog ($filter) status $rc; last lines of $logdir/$prog.log:"
        tail -n 30 "$logdir/$prog.log"
    fi
done

echo "test-arm64: skipped under emulation:$SKIPPED"
rc=0
sh tests/arm64/compare.sh "$REF_BUILD" "$ARM_BUILD" || rc=$?
if [ $rc -eq 0 ]; then
    passed=$((passed + 1))
else
    failed=$((failed + 1))
    failed_names="$failed_names compare"
fi

echo "test-arm64: $(($(date +%s) - start)) s in all"
[ $failed -eq 0 ] || echo "test-arm64: failed:$failed_names"
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
