# Front end to CMake. `make test` installs what is missing, builds, runs the
# whole suite, then does the same with AddressSanitizer and
# UndefinedBehaviorSanitizer in a second build folder.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
CTEST = ctest --output-on-failure -j$(JOBS) --timeout 600

.PHONY: all deps build test test-plain test-asan run clean

all: build

deps:
	@scripts/deps

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTK_TESTS=ON >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

test: test-plain test-asan

test-plain: build
	cd $(BUILD) && $(CTEST)

test-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTK_SANITIZE=ON -DTK_TESTS=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j$(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 $(CTEST)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)

# The host serving the bundled example site on http://127.0.0.1:8080/
run: build
	$(BUILD)/tarn --htdocs examples/site/htdocs --config-base examples/site/config \
		--db-prefix $(CURDIR)/$(BUILD)/site-db/ $(RUN_ARGS)
