# Front end to CMake. `make test` installs what is missing, builds with g++,
# runs the whole suite, runs the concurrency suites under ThreadSanitizer in
# a second build folder (g++), then builds with clang and runs the whole
# suite again with AddressSanitizer and UndefinedBehaviorSanitizer in a
# third. Every build treats warnings as errors, so both compilers pass over
# every file.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
CTEST = ctest --output-on-failure -j$(JOBS) --timeout 600
GCC = -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
CLANG = -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14

.PHONY: all deps build test test-plain test-asan test-tsan run install bench fuzz soak clean

all: build

deps:
	@scripts/deps

build: deps
	@cmake -S . -B $(BUILD) $(GCC) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTK_TESTS=ON >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

test: test-plain test-tsan test-asan

test-plain: build
	cd $(BUILD) && $(CTEST)

test-asan: deps
	@cmake -S . -B $(ASAN_BUILD) $(CLANG) -DCMAKE_BUILD_TYPE=Debug -DTK_SANITIZE=ON -DTK_TESTS=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j$(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 $(CTEST)

# Suites named Concurrency* run requests on many threads at once.
test-tsan: deps
	@cmake -S . -B $(TSAN_BUILD) $(GCC) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTK_TSAN=ON -DTK_TESTS=ON >/dev/null
	@cmake --build $(TSAN_BUILD) -j$(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(CTEST) --no-tests=error -R '^Concurrency'

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)

# The host serving the bundled example site on http://127.0.0.1:8080/,
# its access log on standard error.
run: build
	$(BUILD)/tarn --htdocs examples/site/htdocs --config-base examples/site/config \
		--db-prefix $(CURDIR)/$(BUILD)/site-db/ --access-log - $(RUN_ARGS)

# tarn, lua.so, the C headers, the example site and the manual page under
# PREFIX (default /usr/local), staged under DESTDIR when it is set.
PREFIX ?= /usr/local
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# Benchmarks against references measured in the same run; prints one table.
bench:
	@scripts/deps bench
	@cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTK_TESTS=OFF -DTK_BENCH=ON >/dev/null
	@cmake --build build-bench -j$(JOBS)
	bench/run build-bench

# Every libFuzzer target for FUZZ_SECONDS each (default 60).
FUZZ_SECONDS ?= 60
fuzz:
	@scripts/deps fuzz
	@cmake -S . -B build-fuzz $(CLANG) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTK_TESTS=OFF -DTK_FUZZ=ON >/dev/null
	@cmake --build build-fuzz -j$(JOBS)
	fuzz/run build-fuzz $(FUZZ_SECONDS)

# A bounded load test of the host serving the example site.
soak: build
	@scripts/deps bench
	tests/soak/run $(BUILD)
