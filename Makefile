# User-facing entry points. Build trees live under build/.
JOBS ?= $(shell nproc)
GEN := -G Ninja

.PHONY: all build test tsan fuzz bench demo deps clean

all: build

deps:
	./scripts/install-deps

build:
	cmake -S . -B build/debug $(GEN) -DCMAKE_BUILD_TYPE=Debug >/dev/null
	cmake --build build/debug -j $(JOBS)

# The concurrency tests (label tsan) run first in a ThreadSanitizer build;
# then every test runs with AddressSanitizer and UndefinedBehaviorSanitizer.
# These builds treat warnings as errors, so that the tree stays free of them.
test: deps
	$(MAKE) tsan
	$(MAKE) fuzz
	cmake -S . -B build/asan $(GEN) -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_WERROR=ON >/dev/null
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure --no-label-summary -j $(JOBS) --timeout 300

tsan:
	cmake -S . -B build/tsan $(GEN) -DCMAKE_BUILD_TYPE=Debug -DQV_TSAN=ON -DQV_WERROR=ON >/dev/null
	cmake --build build/tsan -j $(JOBS) --target tsan_tests
	cd build/tsan && ctest --output-on-failure -j $(JOBS) -L tsan --timeout 300 --no-tests=ignore

# The libFuzzer targets, built with clang, each run once over its corpus.
fuzz:
	CC=clang CXX=clang++ cmake -S . -B build/fuzz $(GEN) -DQV_FUZZ=ON -DQV_TESTS=OFF -DQV_WERROR=ON >/dev/null
	cmake --build build/fuzz -j $(JOBS) --target fuzz_targets
	./scripts/fuzz-replay build/fuzz

bench: deps
	cmake -S . -B build/release $(GEN) -DCMAKE_BUILD_TYPE=Release -DQV_BENCH=ON -DQV_TESTS=OFF >/dev/null
	cmake --build build/release -j $(JOBS)
	./scripts/run-bench build/release/bench

# The demo builds only the programs its steps run.
demo: deps
	cmake -S . -B build/debug $(GEN) -DCMAKE_BUILD_TYPE=Debug >/dev/null
	cmake --build build/debug -j $(JOBS) --target demo_programs
	./scripts/demo build/debug

clean:
	rm -rf build
