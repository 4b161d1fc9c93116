# Thin wrapper over CMake/Ninja. `make test` is what CI runs.
BUILD    ?= build
JOBS     ?= $(shell nproc)
CMAKE    := cmake -G Ninja -S . -B
AGENT    := $(BUILD)/src/agent/ox-rivur-izodida

.PHONY: all deps configure build test run tsan bench clean

all: build

deps:
	@scripts/deps.sh

configure: deps
	@test -f $(BUILD)/build.ninja || $(CMAKE) $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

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

# Micro-benchmarks (startup_bench among them: exec to the first check-in
# over HTTP and HTTPS, and the cost of the trust anchors), then the idle
# footprint of the agent against the floor program (FOOTPRINT_SECONDS=60 by
# default).
bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done
	scripts/footprint.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD)-tsan
