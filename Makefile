# Thin wrapper over CMake/Ninja. `make test` is what CI runs.
BUILD    ?= build
JOBS     ?= $(shell nproc)
# The tests mostly wait on sockets and child processes, so several run per
# core.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 4 )))
# Leaks are reported too; a sanitizer report fails the test that made it.
ASAN_OPTIONS ?= detect_leaks=1:abort_on_error=0:strict_string_checks=1
CMAKE    := cmake -G Ninja -S . -B
AGENT    := $(BUILD)/src/agent/ox-rivur-izodida

.PHONY: all deps configure build test run tsan tsa tidy asan fuzz bench soak chaos install package clean

all: build

deps:
	@scripts/deps.sh

configure: deps
	@test -f $(BUILD)/build.ninja || $(CMAKE) $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 300

# Starts the sandbox and the agent in the foreground against it, logging to
# standard error; pass more options with ARGS="--log-level=6". The lock lives
# under the build directory, so no root rights are needed.
run: build
	scripts/run.sh $(BUILD) $(ARGS)

# The concurrency tests under ThreadSanitizer.
tsan: deps
	@test -f $(BUILD)-tsan/build.ninja || $(CMAKE) $(BUILD)-tsan -DOX_TSAN=ON -DOX_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(BUILD)-tsan -j $(JOBS)
	cd $(BUILD)-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS)

# clang-tidy over what the agent, its tools, the sandbox, the benchmarks and
# the fuzz targets compile: the naming rule of .clang-tidy and clang's
# thread-safety analysis of every GUARDED_BY/REQUIRES annotation, both as
# errors. Nothing is built (build-tsa is only read). `make tidy` adds the
# tests, which take most of the time.
TIDY = run-clang-tidy-19 -quiet -j $(JOBS) -config-file=.clang-tidy -p $(BUILD)-tsa
TIDY_SKIP = /generated/
tsa:
	@scripts/deps.sh clang
	@test -f $(BUILD)-tsa/build.ninja || CXX=clang++-19 $(CMAKE) $(BUILD)-tsa -DOX_TSA=ON -DCMAKE_BUILD_TYPE=
	$(TIDY) '^(?!.*($(TIDY_SKIP)|_test\.dir/|_test\.cpp$$|/tests/)).*$$'
tidy:
	@scripts/deps.sh clang
	@test -f $(BUILD)-tsa/build.ninja || CXX=clang++-19 $(CMAKE) $(BUILD)-tsa -DOX_TSA=ON -DCMAKE_BUILD_TYPE=
	$(TIDY) '^(?!.*$(TIDY_SKIP)).*$$'

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
asan: deps
	@test -f $(BUILD)-asan/build.ninja || $(CMAKE) $(BUILD)-asan -DOX_ASAN=ON -DOX_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(BUILD)-asan -j $(JOBS)
	cd $(BUILD)-asan && ASAN_OPTIONS=$(ASAN_OPTIONS) UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $$(( $(JOBS) * 2 )) --timeout 600

# Every libFuzzer target against its corpus in fuzz/corpus/, FUZZ_SECONDS
# each (clang from Debian; a build of its own).
FUZZ_SECONDS ?= 5
fuzz:
	@scripts/deps.sh fuzz
	@test -f $(BUILD)-fuzz/build.ninja || CXX=clang++-19 $(CMAKE) $(BUILD)-fuzz -DOX_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD)-fuzz -j $(JOBS)
	scripts/fuzz.sh $(BUILD)-fuzz $(FUZZ_SECONDS)

# Micro-benchmarks (startup_bench among them: exec to the first check-in
# over HTTP and HTTPS, and the cost of the trust anchors), then the idle
# footprint of the agent against the floor program (FOOTPRINT_SECONDS=60 by
# default).
bench: build
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done
	scripts/footprint.sh $(BUILD)

# The idle agent for an hour (SOAK_SECONDS), sampling its anonymous private
# memory and CPU every 30 s (SOAK_INTERVAL) and reporting their slopes.
soak: build
	cmake --build $(BUILD) -j $(JOBS) --target footprint_floor
	scripts/soak.sh $(BUILD)

# The cluster mirror's model test on fresh seeds for CHAOS_SECONDS: random
# changes and faults against the real monitor and the in-process sandbox,
# its invariants checked after every step. Prints steps, faults injected
# and cycles per second; a failing seed is shrunk and printed with the
# CHAOS_SEED=... line that replays it.
CHAOS_SECONDS ?= 600
chaos: configure
	cmake --build $(BUILD) -j $(JOBS) --target cluster_chaos
	$(BUILD)/tests/chaos/cluster_chaos --seconds=$(CHAOS_SECONDS)

# Installs under the configured prefix (/usr/local unless configured with
# -DCMAKE_INSTALL_PREFIX=...); DESTDIR=/some/dir stages the tree there
# instead, which needs no root rights. The agent is installed stripped, as
# the package has it (`cmake --install build` keeps the debug information).
install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --strip

# The Debian package (binary, man page, systemd unit, examples, maintainer
# scripts) in $(BUILD)/.
package: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(BUILD)-tsan $(BUILD)-tsa $(BUILD)-asan $(BUILD)-fuzz
