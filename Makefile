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

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

demo: build
	sh scripts/demo.sh $(BUILD)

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
.PHONY: test-asan test-tsan test-all
test-asan: deps
	cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSONODUCT_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build build/asan -j$(JOBS)
	cd build/asan && ctest --output-on-failure -j$(JOBS) -LE long

test-tsan: deps
	cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSONODUCT_TSAN=ON $(CMAKE_FLAGS)
	cmake --build build/tsan -j$(JOBS)
	cd build/tsan && ctest --output-on-failure -j$(JOBS) -LE long

# Everything built for 64-bit ARM, the tests run under qemu-user and the DAC's
# bytes compared with this machine's build (docs/arm64.md).
.PHONY: test-arm64
test-arm64:
	JOBS=$(JOBS) sh scripts/test-arm64.sh
