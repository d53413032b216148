#!/bin/sh
# The soak's full form (make soak): the real daemon on the simulated DAC's
# virtual clock for 25 hours of audio per tap offset (+300 and -300 ppm, the
# two runs side by side), which carries the frame numbers past 2^32
# (4294967296 frames is 24.86 hours at 48 kHz); then the audio thread's block
# loop under the allocator and lock hooks for an hour of audio. CTest runs
# the same programs in their reduced form.
#
#   sh tests/soak/run_soak.sh [BUILD_DIR]
#
# SONODUCT_SOAK_SECONDS (seconds of audio per offset, default 90000) and
# SONODUCT_SOAK_RT_SECONDS (default 3600) set the lengths. The logs go to
# BUILD_DIR/soak-logs; the figures are printed at the end. Exit code 0 when
# every run passed.
set -u
BUILD=${1:-build/release}
SOAK_SECONDS=${SONODUCT_SOAK_SECONDS:-90000}
RT_SECONDS=${SONODUCT_SOAK_RT_SECONDS:-3600}
SOAK_BIN=$BUILD/tests/soak_test
RT_BIN=$BUILD/tests/soak_rt_test
LOGS=$BUILD/soak-logs

for bin in "$SOAK_BIN" "$RT_BIN"; do
    if [ ! -x "$bin" ]; then
        echo "run_soak.sh: $bin is missing; build the tests first (make build)" >&2
        exit 1
    fi
done
mkdir -p "$LOGS"
echo "soak: $SOAK_SECONDS s of audio per offset, logs in $LOGS"
started=$(date +%s)

SONODUCT_SOAK_SECONDS=$SOAK_SECONDS "$SOAK_BIN" --gtest_filter='*plus300ppm' >"$LOGS/soak-plus300ppm.log" 2>&1 &
plus=$!
SONODUCT_SOAK_SECONDS=$SOAK_SECONDS "$SOAK_BIN" --gtest_filter='*minus300ppm' >"$LOGS/soak-minus300ppm.log" 2>&1 &
minus=$!
status=0
wait $plus || status=1
wait $minus || status=1
SONODUCT_SOAK_RT_SECONDS=$RT_SECONDS "$RT_BIN" >"$LOGS/soak-rt.log" 2>&1 || status=1

echo "soak: done in $(( $(date +%s) - started )) s"
grep -h -e '^soak ' -e '^audio thread soak' "$LOGS"/soak-*.log
grep -h -e 'Failure' -e '^\[  FAILED  \]' -e '^\[  PASSED  \]' "$LOGS"/soak-*.log
exit $status
