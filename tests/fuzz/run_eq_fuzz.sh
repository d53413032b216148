#!/bin/sh
# Builds the eq.json fuzzer with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer straight from the eq sources, and runs it for a
# bounded time.
#
#   run_eq_fuzz.sh <source root> <work dir> [default seconds] [extra seed dir...]
#
# SONODUCT_FUZZ_SECONDS overrides the run time (default 60 s).
# SONODUCT_FUZZ_CXX names the compiler (default clang++).
# Exit 0: no finding. Exit 1: a finding or a build failure; the input that
# failed is in <work dir>/artifacts. Exit 77: clang or its fuzzer runtime is
# not installed, so nothing was tested (CTest counts this as skipped).
set -u

src=$1
work=$2
secs=${SONODUCT_FUZZ_SECONDS:-${3:-60}}
[ $# -ge 3 ] && shift 3 || shift $#
cxx=${SONODUCT_FUZZ_CXX:-clang++}

skip() {
    echo "eq_fuzz: SKIPPED: $1" >&2
    echo "eq_fuzz: install the Debian packages clang and libclang-rt-14-dev to run it" >&2
    exit 77
}

command -v "$cxx" >/dev/null 2>&1 || skip "$cxx not found"

mkdir -p "$work/obj" "$work/corpus" "$work/artifacts" || exit 1

# Is libFuzzer's runtime there? A trivial target must link.
cat >"$work/probe.cpp" <<'PROBE'
#include <cstddef>
#include <cstdint>
extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }
PROBE
if ! "$cxx" -fsanitize=fuzzer,address,undefined "$work/probe.cpp" -o "$work/probe" \
        >"$work/probe.log" 2>&1; then
    cat "$work/probe.log" >&2
    skip "$cxx cannot link a libFuzzer target (fuzzer runtime missing)"
fi

flags="-std=c++17 -g -O1 -Wall -Wextra -ffp-contract=off -fno-omit-frame-pointer
       -fsanitize=address,undefined -fno-sanitize-recover=undefined -I$src"

# The eq sources go into an archive, so the link takes only what the target
# reaches (the document path and the filter design).
objs=""
for f in "$src"/eq/*.cpp; do
    o="$work/obj/$(basename "$f" .cpp).o"
    # shellcheck disable=SC2086
    "$cxx" $flags -fsanitize=fuzzer-no-link -c "$f" -o "$o" || { echo "eq_fuzz: cannot compile $f" >&2; exit 1; }
    objs="$objs $o"
done
rm -f "$work/libeq_fuzz.a"
# shellcheck disable=SC2086
ar rcs "$work/libeq_fuzz.a" $objs || exit 1
# shellcheck disable=SC2086
"$cxx" $flags -fsanitize=fuzzer "$src/tests/fuzz/eq_fuzz.cpp" "$work/libeq_fuzz.a" \
    -lpthread -lm -o "$work/eq_fuzz" || { echo "eq_fuzz: cannot link the fuzzer" >&2; exit 1; }

# The first directory collects what the fuzzer finds and persists between
# runs; the others only seed it.
seeds="$src/tests/fuzz/corpus"
[ -d "$src/tests/fuzz/regress" ] && seeds="$seeds $src/tests/fuzz/regress"
for d in "$@"; do
    [ -d "$d" ] && seeds="$seeds $d"
done

echo "eq_fuzz: running for $secs s" >&2
# libFuzzer's own exit codes (77 on a finding by default) are mapped here so
# that a finding never reads as a skip.
# shellcheck disable=SC2086
"$work/eq_fuzz" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
    -error_exitcode=1 -timeout_exitcode=1 -print_final_stats=1 -dict="$src/tests/fuzz/eq.dict" \
    -artifact_prefix="$work/artifacts/" "$work/corpus" $seeds
rc=$?
if [ $rc -ne 0 ]; then
    echo "eq_fuzz: FAILED (exit $rc); inputs in $work/artifacts" >&2
    exit 1
fi
exit 0
