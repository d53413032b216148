# The two commands: `make demo` and `make test`. Both install what is missing
# (Debian packages) and configure and build with CMake first.
BUILD ?= build/release
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all deps build test demo bench clean

all: build

deps:
	@sh scripts/deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS)

# Everything CI runs: the plain build's tests (with the long ones, the fuzzer
# and the VM test), the same tests under the sanitizers, and the 64-bit ARM
# build under emulation.
test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)
	$(MAKE) test-asan test-tsan test-arm64

demo: build
	sh scripts/demo.sh $(BUILD)

# The soak's full form (tests/soak/run_soak.sh): 25 hours of audio per tap
# offset on the virtual clock, past frame 2^32, then an hour of the block
# loop under the allocator hooks; CTest runs the reduced form.
.PHONY: soak
soak: build
	sh tests/soak/run_soak.sh $(BUILD)

# The VM test (docs/vm-test.md): the daemon against a real kernel's USB audio
# driver in a QEMU guest, with a real unplug and replug.
.PHONY: test-vm
test-vm:
	sh tests/vm/run.sh

# The audio path's benchmarks, built as the programs are (RelWithDebInfo) in
# their own tree, run on a quiet machine; they print one table.
BENCH_BUILD ?= build/bench
bench: deps
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSONODUCT_BENCH=ON -DSONODUCT_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j$(JOBS) --target sonoduct_bench
	$(BENCH_BUILD)/bench/sonoduct_bench

clean:
	rm -rf build

# The same tests under AddressSanitizer + UndefinedBehaviorSanitizer and under
# ThreadSanitizer, each in a build tree of its own; the tests labelled long
# (minutes of simulated audio, the fuzzer, the VM) run in the plain build only.
# The fault drills (bounded real-time waits, which the sanitizers' slowdown
# breaks) run in the plain build only, and under ThreadSanitizer the
# single-threaded comparison of the vector code with the scalar reference is
# left out too.
.PHONY: test-asan test-tsan test-all
test-asan: deps
	cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSONODUCT_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build build/asan -j$(JOBS)
	cd build/asan && ctest --output-on-failure -j$(JOBS) -LE 'long|drill'

test-tsan: deps
	cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSONODUCT_TSAN=ON $(CMAKE_FLAGS)
	cmake --build build/tsan -j$(JOBS)
	cd build/tsan && ctest --output-on-failure -j$(JOBS) -LE 'long|drill' -E output_paths_test

# Everything built for 64-bit ARM, the tests run under qemu-user and the DAC's
# bytes compared with this machine's build (docs/arm64.md).
.PHONY: test-arm64
test-arm64:
	JOBS=$(JOBS) sh scripts/test-arm64.sh
