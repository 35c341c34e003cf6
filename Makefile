# The two commands: `make run` starts the agent, `make test` runs every test.
# Each installs what is missing, builds the settings page, configures and builds first.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD_DEBUG := build/debug
BUILD_TSAN := build/tsan
BUILD_REL := build/release
CMAKE_COMMON := -G Ninja -DPORDAVIX_WERROR=ON
CTEST_ARGS := --output-on-failure -j $(JOBS) --timeout 300

UI := desktop/ui
# Running needs only the page's build tools; the tests add the browser driver (devDependencies).
UI_RUN_STAMP := $(UI)/node_modules/.pordavix-run
UI_TEST_STAMP := $(UI)/node_modules/.pordavix-test
ifneq ($(filter test,$(MAKECMDGOALS)),)
UI_MODULES_STAMP := $(UI_TEST_STAMP)
else
UI_MODULES_STAMP := $(UI_RUN_STAMP)
endif
UI_SOURCES := $(UI)/build.mjs $(UI)/index.html $(UI)/style.css $(UI)/package-lock.json \
	$(shell find $(UI)/src $(UI)/public $(UI)/licenses -type f 2>/dev/null)

.PHONY: run test deps deps-run page build-debug build-tsan build-release bench clean

# Debian packages: `deps-run` what building and running needs, `deps` that and the test tools.
deps-run:
	@scripts/install-deps run

deps:
	@scripts/install-deps

# The page's npm packages, installed again only when the lock file changes.
# Each request is shown as it goes (a first run without the network retries for minutes).
$(UI_RUN_STAMP): $(UI)/package-lock.json | deps-run
	@echo "npm ci: the settings page's npm packages, from the npm registry"
	@cd $(UI) && npm ci --omit=dev --no-audit --no-fund --loglevel=http
	@touch $@

$(UI_TEST_STAMP): $(UI)/package-lock.json | deps
	@echo "npm ci: the settings page's npm packages and test tools, from the npm registry"
	@cd $(UI) && npm ci --no-audit --no-fund --loglevel=http
	@touch $@ $(UI_RUN_STAMP)

# The page's build output, which the executable embeds; rebuilt only when a source changes.
$(UI)/dist/index.html: $(UI_SOURCES) $(UI_MODULES_STAMP)
	@cd $(UI) && node build.mjs

page: $(UI)/dist/index.html

build-debug: deps page
	@cmake -S . -B $(BUILD_DEBUG) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DPORDAVIX_SANITIZE=ON -DPORDAVIX_TEST_SWITCHES=ON >/dev/null
	@cmake --build $(BUILD_DEBUG) -j $(JOBS)

# Under ThreadSanitizer only the runtime kit's tests and the *_concurrency_test files are built.
build-tsan: deps
	@cmake -S . -B $(BUILD_TSAN) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DPORDAVIX_TSAN=ON >/dev/null
	@cmake --build $(BUILD_TSAN) -j $(JOBS) --target pordavix_tests

build-release: deps-run page
	@cmake -S . -B $(BUILD_REL) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
	@cmake --build $(BUILD_REL) -j $(JOBS) --target pordavix

# Every suite runs even when an earlier one fails; the main run's CTest summary comes last.
test: build-debug build-tsan
	@status=0; \
	echo "== ThreadSanitizer run (runtime kit and concurrency tests) =="; \
	(cd $(BUILD_TSAN) && ctest $(CTEST_ARGS)) || status=1; \
	echo "== settings page (headless Chromium) =="; \
	(cd $(UI) && npm test --silent) || status=1; \
	echo "== main run (ASan + UBSan) =="; \
	(cd $(BUILD_DEBUG) && ctest $(CTEST_ARGS)) || status=1; \
	if [ $$status -ne 0 ]; then echo "make test: some tests failed (see above)"; fi; \
	exit $$status

# Runs in the foreground; Ctrl+C stops the program through its normal exit.
run: build-release
	@scripts/run-agent $(BUILD_REL)/desktop/pordavix

# The benchmark: builds the agent harness, the benchmark and its bare WebKitGTK window (build/bench)
# and the program (build/release), all RelWithDebInfo; plays up to 100 phones against the harness
# and against a bare WebSocket echo server over loopback, measures the desktop program at rest
# beside the bare window, and writes bench/results.md.
bench: deps build-release
	@cmake -S . -B build/bench $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPORDAVIX_BUILD_BENCH=ON -DBUILD_TESTING=OFF -DPORDAVIX_BUILD_DESKTOP=OFF >/dev/null
	@cmake --build build/bench -j $(JOBS) --target phone_link_bench agent_harness webkit_floor
	@build/bench/bench/phone_link_bench --harness build/bench/tools/agent_harness/agent_harness \
		--desktop $(BUILD_REL)/desktop/pordavix --webkit-floor build/bench/bench/webkit_floor --root . \
		--out bench/results.md --findings bench/findings.md

clean:
	rm -rf build
