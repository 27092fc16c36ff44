# The two set-up commands: `make run` and `make test`; `make bench` builds and runs the benchmarks.
BUILD_DIR ?= build
BENCH_DIR ?= build-bench
JOBS ?= $(shell nproc)

# ccache keys on paths relative to the checkout, so a fresh clone elsewhere reuses the cache.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

CMAKE_FLAGS ?=

.PHONY: all deps build run test bench fuzz sanitize sanitize-build sanitize-run clean format

all: build

deps:
	@scripts/install-deps

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DKESP_WERROR=ON $(CMAKE_FLAGS)

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The demo environment on loopback (demo/run.sh), then the hub against it; Ctrl+C or the hub's exit stops it.
# Without a signing key of their own the build signs with a demo key made once in the build tree.
DEMO_KEY := $(abspath $(BUILD_DIR))/demo/signing.key
run: deps
	@mkdir -p $(BUILD_DIR)/demo
	@if ! grep -qs '^OSTREL_SIGNING_KEY:FILEPATH=.' $(BUILD_DIR)/CMakeCache.txt; then \
		[ -f $(DEMO_KEY) ] || minisign -G -W -p $(BUILD_DIR)/demo/signing.pub -s $(DEMO_KEY) >/dev/null; \
		cmake -S . -B $(BUILD_DIR) -G Ninja -DKESP_WERROR=ON -DOSTREL_SIGNING_KEY=$(DEMO_KEY) $(CMAKE_FLAGS); \
	elif [ ! -f $(BUILD_DIR)/build.ninja ]; then \
		cmake -S . -B $(BUILD_DIR) -G Ninja -DKESP_WERROR=ON $(CMAKE_FLAGS); \
	fi
	cmake --build $(BUILD_DIR) -j $(JOBS)
	demo/run.sh $(BUILD_DIR) $(ARGS)

# ctest starts the tests it knows to be long first, so that none of them starts last and runs alone. It knows
# them from the last run in that tree; a tree without one takes the normal build's last run, else the times
# kept in scripts/test-costs.
COSTS := Testing/Temporary/CTestCostData.txt
seed_costs = mkdir -p $(1)/Testing/Temporary && { [ -s $(1)/$(COSTS) ] || \
	if [ -s $(BUILD_DIR)/$(COSTS) ]; then cp $(BUILD_DIR)/$(COSTS) $(1)/$(COSTS); \
	else cp $(CURDIR)/scripts/test-costs $(1)/$(COSTS); fi; }

# Tests start python3 peers by the hundred. Where python3 on PATH is a version manager's shim (pyenv's is a
# chain of shell scripts, a second and more a start on a loaded machine), they start the interpreter it
# resolves to, directly.
DIRECT_BIN := $(abspath $(BUILD_DIR))/direct-bin
direct_python = mkdir -p $(DIRECT_BIN) && rm -f $(DIRECT_BIN)/python3 && \
	{ exe="$$(python3 -c 'import sys; print(sys.executable)')" && [ -x "$$exe" ] && \
	  printf '\#!/bin/sh\nexec "%s" "$$@"\n' "$$exe" >$(DIRECT_BIN)/python3 && chmod +x $(DIRECT_BIN)/python3 || true; }

# Every test runs twice: in the normal build, then under AddressSanitizer and UndefinedBehaviorSanitizer.
# The sanitizer build is made while the normal build's tests run: most of them wait on peers and timers,
# and the build, niced, takes only the processor time they leave.
test: build
	@$(call seed_costs,$(BUILD_DIR))
	@$(call direct_python)
	@{ nice -n 19 $(MAKE) --no-print-directory sanitize-build >$(BUILD_DIR)/sanitize-build.log 2>&1; \
	   echo $$? >$(BUILD_DIR)/sanitize-build.status; } & \
	status=0; cd $(BUILD_DIR) && PATH=$(DIRECT_BIN):$$PATH ctest --output-on-failure -j $(JOBS) --timeout 600 || status=$$?; \
	wait; \
	if [ $$status -ne 0 ]; then $(CURDIR)/scripts/failure-digest .; exit 1; fi; \
	echo "== the sanitizer build, made meanwhile"; tail -n 20 sanitize-build.log; \
	[ "$$(cat sanitize-build.status)" = 0 ] || { cat sanitize-build.log; exit 1; }
	@$(MAKE) --no-print-directory sanitize-run

bench: deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESP_BUILD_TESTS=OFF -DKESP_BUILD_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	@for b in $(BENCH_DIR)/bench/*_bench; do echo "== $$b"; $$b || exit 1; done
	@$(MAKE) --no-print-directory fuzz

# The JSON reader under libFuzzer (clang) for a bounded time, seeded with the JSON conformance files and
# the inputs it once found.
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
fuzz:
	@mkdir -p $(FUZZ_DIR)/corpus
	clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -I. quor/json.cpp quor/json_text.cpp \
		quor/fuzz/json_fuzz.cpp -o $(FUZZ_DIR)/json_fuzz
	$(FUZZ_DIR)/json_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=65536 -print_final_stats=1 \
		$(FUZZ_DIR)/corpus quor/testdata/JSONTestSuite/test_parsing quor/testdata/fuzz

# Undefined behaviour fails the test. Leak checks stay off: GTK and Mesa's Vulkan driver keep
# process-lifetime allocations that the leak checker reports and that are not ours.
sanitize: deps sanitize-build
	@$(MAKE) --no-print-directory sanitize-run

sanitize-build:
	cmake -S . -B build-asan -G Ninja -DKESP_WERROR=ON -DKESP_SANITIZE=address,undefined
	cmake --build build-asan -j $(JOBS)

sanitize-run:
	@$(call seed_costs,build-asan)
	@$(call direct_python)
	cd build-asan && PATH=$(DIRECT_BIN):$$PATH ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 900 || { $(CURDIR)/scripts/failure-digest .; exit 1; }

# The message thread's tests (loop, timers, delayed calls, futures, task threads, the display link with
# and without windows) under ThreadSanitizer.
TSAN_TESTS := ^(MessageLoop|DelayedCalls|Event|Timer|Thread|SnapshotDeadline|FramePacer|DisplayLink|DisplayLinkUnderXvfb|Apps|StandInBrowser|Async|CommandLine|OstrelApps|OstrelThread|TaskThreads|OnMessageThread|FrameStream|ClockTest|PlaybackClock)\.
tsan: deps
	cmake -S . -B build-tsan -G Ninja -DKESP_WERROR=ON -DKESP_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS) --target kesp_core_test kesp_core_gtk_test kesp_ipc_test ostrel_core_test kesp_gpu_video_test
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/scripts/tsan.supp" \
		ctest --output-on-failure -j $(JOBS) --timeout 900 -R '$(TSAN_TESTS)'

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR) $(BENCH_DIR) build-asan build-tsan $(FUZZ_DIR)
