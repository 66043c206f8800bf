# Thin wrapper around CMake; the real build is CMakeLists.txt.
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run demo test test-sanitize test-tsan format format-check check-includes \
	shellcheck shell-format shell-format-check bench fuzz fuzz-smoke clean package install soak soak-hostile

all: build

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The service in the foreground, logging to standard output, on its default socket.
run: build
	$(BUILD)/corvanedriver -d

# The Debian package, written to $(BUILD)/corvanedriver_<version>_<arch>.deb.
package: build
	cd $(BUILD) && cpack -G DEB

# Installs under PREFIX (default /usr/local; the package uses /usr); DESTDIR works as usual.
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# See it work: a real tunnel to the test gateway in throw-away network namespaces (root).
# Builds only the three programs it runs.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target corvanedriver testgw corvanectl
	BUILD=$(BUILD) scripts/demo

# The fuzz smoke run comes first, so that the run ends with the verdict of the tests
# (ctest's summary), and with one line more only when the fuzz run failed.
test: build
	@fuzz=0; $(MAKE) --no-print-directory fuzz-smoke || fuzz=1; \
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600; tests=$$?; \
	if [ $$fuzz != 0 ]; then echo "make test: the fuzz smoke run failed (see its lines above)"; fi; \
	[ $$tests = 0 ] && [ $$fuzz = 0 ]

# A few seconds per fuzz target (clang only); `make fuzz FUZZ_SECONDS=3600` for long runs.
fuzz-smoke:
	FUZZ_SECONDS=$${FUZZ_SMOKE_SECONDS:-5} scripts/fuzz

fuzz: deps
	scripts/fuzz

# The long soak (root): SOAK_CYCLES tunnel lives and SOAK_SECONDS of traffic with gateway
# restarts, in network namespaces; `make test` runs a short form of the same tests.
SOAK_CYCLES ?= 1000
SOAK_SECONDS ?= 600
soak: build
	SOAK_CYCLES=$(SOAK_CYCLES) SOAK_SECONDS=$(SOAK_SECONDS) SOAK_RESTART_SECONDS=$${SOAK_RESTART_SECONDS:-60} \
		$(BUILD)/tests/e2e/e2e_tests --gtest_filter='Soak.*'

# The hostile-peer run for minutes (root): rounds of every abuse of testgw --hostile against
# one tunnel; prints peak and after RSS and the control reply latency for bench/RESULTS.md.
# `make test` runs one round.
HOSTILE_SECONDS ?= 300
soak-hostile: build
	HOSTILE_SECONDS=$(HOSTILE_SECONDS) $(BUILD)/tests/e2e/e2e_tests --gtest_filter='Hostile.*'

# The sanitizer build runs the unit and integration suites.
test-sanitize: deps
	cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address,undefined -DBUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-sanitize -j $(JOBS)
	cd build-sanitize && ctest --output-on-failure -j $(JOBS) -L 'unit|integration' --timeout 600

# The ThreadSanitizer build runs the unit and integration suites: the loop, the worker pool,
# the SPA sender and logging share data across threads. Every process writes its reports
# (the service started by a test too, whose output no test reads) to build-tsan/tsan-reports;
# any report fails the run. Suppressions, each with its reason, are in tests/tsan.supp.
TSAN_REPORTS = $(CURDIR)/build-tsan/tsan-reports
test-tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=thread -DBUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS)
	rm -rf $(TSAN_REPORTS) && mkdir -p $(TSAN_REPORTS)
	status=0; cd build-tsan && \
	TSAN_OPTIONS="second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp log_path=$(TSAN_REPORTS)/report" \
		ctest --output-on-failure -j $(JOBS) -L 'unit|integration' --timeout 600 || status=$$?; \
	if [ -n "$$(ls -A $(TSAN_REPORTS))" ]; then \
		cat $(TSAN_REPORTS)/*; echo "test-tsan: ThreadSanitizer reports above ($(TSAN_REPORTS))" >&2; exit 1; \
	fi; \
	exit $$status

FORMAT_FILES = $(shell git ls-files '*.cpp' '*.h')

format:
	clang-format -i $(FORMAT_FILES)

format-check:
	clang-format --dry-run --Werror $(FORMAT_FILES)

# Shell: every script under these folders (shfmt -f finds them by name and first line), checked
# by shellcheck and written with two-space indentation and indented case items.
# SHELL_EXCLUDE leaves files out of a run.
SHELL_DIRS = linux scripts bench packaging keyshelf/tests .ci
SHELL_EXCLUDE ?=
SHELL_FILES = $(filter-out $(SHELL_EXCLUDE),$(sort $(shell shfmt -f $(SHELL_DIRS))))
SHFMT = shfmt -i 2 -ci

shellcheck:
	shellcheck $(SHELL_FILES)

shell-format:
	$(SHFMT) -w $(SHELL_FILES)

shell-format-check:
	$(SHFMT) -d $(SHELL_FILES)

# The folders under src/ include each other in one direction (order and known crossings in
# the script).
check-includes:
	scripts/check-include-direction

# Micro-benchmarks, then (as root) the idle figures, route application and the tunnel
# benchmark against the reference VPNs, each once (bench/run); the reference VPNs are
# installed only here (install-deps --bench), before anything runs.
bench: build
	@if [ "$$(id -u)" = 0 ]; then \
		scripts/install-deps --bench; \
	else \
		echo "bench: the idle, route and tunnel benchmarks need root (network namespaces); skipped"; \
	fi
	BUILD=$(BUILD) bench/run

clean:
	rm -rf $(BUILD) build-sanitize build-tsan build-fuzz
