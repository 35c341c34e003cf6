# The two commands: `make run` starts the agent, `make test` runs every test.
# Each installs what is missing, configures and builds first.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD_DEBUG := build/debug
BUILD_TSAN := build/tsan
BUILD_REL := build/release
CMAKE_COMMON := -G Ninja -DPORDAVIX_WERROR=ON

.PHONY: run test deps build-debug build-tsan build-release bench clean

deps:
	@scripts/install-deps

build-debug: deps
	@cmake -S . -B $(BUILD_DEBUG) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DPORDAVIX_SANITIZE=ON >/dev/null
	@cmake --build $(BUILD_DEBUG) -j $(JOBS)

build-tsan: deps
	@cmake -S . -B $(BUILD_TSAN) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DPORDAVIX_TSAN=ON >/dev/null
	@cmake --build $(BUILD_TSAN) -j $(JOBS)

build-release: deps
	@cmake -S . -B $(BUILD_REL) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
	@cmake --build $(BUILD_REL) -j $(JOBS) --target pordavix

test: build-debug build-tsan
	@echo "== settings page (headless Chromium) =="
	@cd desktop/ui && npm ci --no-audit --no-fund --loglevel=error >/dev/null && npm test --silent
	@echo "== ThreadSanitizer run =="
	@cd $(BUILD_TSAN) && ctest --output-on-failure -j $(JOBS) --timeout 300
	@echo "== main run (ASan + UBSan) =="
	@cd $(BUILD_DEBUG) && ctest --output-on-failure -j $(JOBS) --timeout 300

run: build-release
	@scripts/run-agent $(BUILD_REL)/desktop/pordavix

bench: deps
	@cmake -S . -B build/bench $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPORDAVIX_BUILD_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
	@cmake --build build/bench -j $(JOBS)

clean:
	rm -rf build
