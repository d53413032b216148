// libFuzzer target for the equaliser document path (eq_parse, eq_build).
// Built with clang by run_eq_fuzz.sh, not by the main build.
#include "tests/fuzz/eq_fuzz_input.h"

#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int bad = eq_fuzz_one(data, size);
    if (bad) {
        fprintf(stderr, "eq_fuzz: invariant %d broken\n", bad);
        abort();
    }
    return 0;
}
