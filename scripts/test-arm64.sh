#!/bin/sh
# make test-arm64: the programs and tests built for 64-bit ARM Linux and run
# under qemu-user.
#   1. Installs what is missing (Debian packages, through scripts/deps.sh).
#   2. Builds everything for aarch64, statically, in build/arm64
#      (cmake/aarch64-linux-gnu.cmake; GoogleTest from its Debian sources), and
#      the daemon, tapsim and libm_probe for this machine in build/x86-ref.
#   3. Runs the unit tests and the virtual-clock process tests through
#      qemu-aarch64-static; the programs they start go through it as well
#      (SONODUCT_TEST_EXEC_WRAPPER). Tests that only measure real-time
#      behaviour, or that run for minutes natively, are left to the native
#      `make test` (see SKIPPED below).
#   4. tests/arm64/compare.sh: the DAC's bytes of both builds on the same
#      input, and the maths libraries' results, compared byte for byte.
#
# Environment: ARM_BUILD, REF_BUILD (build directories), JOBS (default 2).
set -eu
cd "$(dirname "$0")/.."
ARM_BUILD=${ARM_BUILD:-build/arm64}
REF_BUILD=${REF_BUILD:-build/x86-ref}
JOBS=${JOBS:-2}
STEP_LIMIT=900   # seconds for one test program under emulation

SONODUCT_EXTRA_PKGS="g++-aarch64-linux-gnu qemu-user-static ${SONODUCT_EXTRA_PKGS:-}" sh scripts/deps.sh
QEMU=$(command -v qemu-aarch64-static)

start=$(date +%s)
cmake -S . -B "$ARM_BUILD" -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSONODUCT_STATIC=ON -DSONODUCT_NO_ALSA=ON \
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

# Test programs run under emulation, each with a GoogleTest filter.
# Program name, then filter ("*": all of it).
RUN="
asrc_test *
asrc_clock_test *
asrc_rt_test *
control_decisions_test *
control_eq_watch_test *
control_volcmd_test *
dac_select_test *
dac_sim_test *
dac_sim_clock_test *
dac_alsa_test *
eq_design_test *
eq_doc_test *
eq_runtime_test *
eq_status_test *
fuzz_regress_test *
json_test *
json_suite_test *
json_hostile_test *
output_test *
poly_test *
settings_test *
tap_ring_test *
best_usb_card_test *
mixer_prepare_test *
eqtool_test *
tapsim_ring_test *
startup_test *
stream_test Stream.OutputIsTheTapsMediaPlusDitherBitForBit
control_daemon_test Daemon.EqDocumentCrossfadesInAndOutAndIsReported:Daemon.InvalidSchemaIsReportedAsNotOk:Daemon.FirstCycleWritesTheStatus
levelprobe_test LevelprobeTable.*:LevelprobeWindow.*:LevelprobeErrors.*:LevelprobeArguments.*
"
# Not run here (each passes natively in `make test`):
SKIPPED="
stream_test Stream.FillHoldsTheTargetWhileTheTapClockRunsOff: ten minutes of virtual audio, tens of minutes under emulation
control_loop_test, control_daemon_test (the rest): real-clock control cycles, call hang-over and card countdowns timed in seconds
connect_test: real-clock reconnect and card-switch timing
tapsim_run_test, levelprobe_test LevelprobeWithWriter.*: real-time pacing of tapsim
"

passed=0
failed=0
failed_names=""
logdir="$ARM_BUILD/test-arm64-logs"
mkdir -p "$logdir"
echo "$RUN" | while read -r prog filter; do
    [ -n "$prog" ] || continue
    echo "$prog $filter"
done >"$logdir/list"
while read -r prog filter; do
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
done <"$logdir/list"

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
