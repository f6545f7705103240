# Two commands for a fresh Debian 12 machine: `make run` and `make test`.
# CI (.ci/run) adds the sanitizer runs, the fuzz targets and armhf; each has a
# build-only target (build-asan, build-tsan, fuzz-build, armhf) so that CI can
# build the next part while the tests of the last one wait on their peers.
BUILD ?= build
ARMHF_BUILD ?= build-armhf
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
# Clean builds in unity batches (see CMakeLists.txt); UNITY=OFF builds file by file.
UNITY ?= ON
# WERROR=ON (CI sets it) turns every warning of the project's code into an
# error in the native gcc builds: the default and the sanitizer builds.  The
# armhf (32-bit) and clang (fuzz) builds show theirs without failing: a
# warning that only one target or compiler gives must not stop CI.
WERROR ?= OFF
# Sanitizer builds: light optimisation and line tables keep them quick to
# build while reports still name files and lines.  gcc's maybe-uninitialized
# check gives false alarms inside <regex> and <functional> once the
# sanitizers instrument them.
SAN_FLAGS = -DCMAKE_BUILD_TYPE=None -DCMAKE_C_FLAGS="$(SAN_OPT) -g1" -DCMAKE_CXX_FLAGS="$(SAN_OPT) -g1 -Wno-maybe-uninitialized"
# The threaded parts that ThreadSanitizer watches: connection server and
# registry, dispatcher, device links, scanning (whole folders: SANE sessions,
# the scan helper's threads), and the watchers of print jobs, printers and
# scanners (by name).
TSAN_LABELS = ^(server|dispatch|devices|scanning)$$
TSAN_TESTS = Watcher
TSAN_PROGRAMS = test_server test_dispatch test_devices test_printing test_scanning
# The other builds go in unity batches; this one file by file, so that CI also
# sees a file that compiles only thanks to what an earlier file of its batch
# included (and unity batches see the name clashes between files).
TSAN_UNITY ?= OFF

.PHONY: all deps build run test build-asan test-asan build-tsan test-tsan fuzz-build fuzz \
        armhf-deps armhf test-armhf format-check format clean

all: build

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_UNITY_BUILD=$(UNITY) -DTAVREL_WERROR=$(WERROR)
	cmake --build $(BUILD) -j $(JOBS)

# Quit and SIGTERM end the service with 200: that is a normal end here.
run: build
	./$(BUILD)/tavrel || [ $$? -eq 200 ]

test: build
	bash scripts/run-tests.sh $(BUILD)

# The whole suite again under AddressSanitizer + UndefinedBehaviorSanitizer:
# every finding, leaks included, fails its test.
# Unoptimised: the build is the larger part of this run (the tests mostly
# wait on their peers), and -O0 builds in little more than half the time.
# Without the dynamic-type check: it opens a pipe to read a vtable, so in the
# out-of-descriptors tests it fails and reports a valid object as invalid.
build-asan: SAN_OPT = -O0
build-asan: deps
	cmake -S . -B build-asan -G Ninja $(SAN_FLAGS) -DCMAKE_UNITY_BUILD=$(UNITY) -DTAVREL_WERROR=$(WERROR) -DTAVREL_SANITIZE=address,undefined -DTAVREL_NO_SANITIZE=vptr
	cmake --build build-asan -j $(JOBS) --target tavrel_all_tests

test-asan: build-asan
	ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=0:suppressions=$(CURDIR)/scripts/sanitizers/asan.supp \
	LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/sanitizers/lsan.supp \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	bash scripts/run-tests.sh build-asan

# The threaded tests under ThreadSanitizer; only their programs are built.
# The race checker slows unoptimised code several times over.
build-tsan: SAN_OPT = -O1
build-tsan: deps
	cmake -S . -B build-tsan -G Ninja $(SAN_FLAGS) -DCMAKE_UNITY_BUILD=$(TSAN_UNITY) -DTAVREL_WERROR=$(WERROR) -DTAVREL_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS) --target $(TSAN_PROGRAMS)

test-tsan: build-tsan
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/scripts/sanitizers/tsan.supp \
	bash -c 'bash scripts/run-tests.sh build-tsan -L "$(TSAN_LABELS)" && \
	         bash scripts/run-tests.sh build-tsan -R "$(TSAN_TESTS)"'

# Every fuzz target for FUZZ_SECONDS seconds (clang build in build-fuzz).
fuzz-build: deps
	JOBS=$(JOBS) bash scripts/fuzz.sh build-fuzz --build-only

fuzz: fuzz-build
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh build-fuzz

# Cross-build for 32-bit ARM hard-float; the tests run under qemu-user and
# talk to the same services as the native ones.  Built: the program and the
# test programs (the benchmarks are run natively).  ARMHF_QUICK=1 (CI) builds
# with light optimisation and no debug information, about half the compile
# time; the program to copy to a device comes from the default build.
ARMHF_TYPE = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS= -DCMAKE_CXX_FLAGS=
ifeq ($(ARMHF_QUICK),1)
ARMHF_TYPE = -DCMAKE_BUILD_TYPE=None -DCMAKE_C_FLAGS="-O1 -g0" -DCMAKE_CXX_FLAGS="-O1 -g0"
endif
armhf-deps:
	bash scripts/install-deps.sh --armhf

armhf: armhf-deps
	cmake -S . -B $(ARMHF_BUILD) -G Ninja $(ARMHF_TYPE) -DCMAKE_UNITY_BUILD=$(UNITY) --toolchain cmake/armhf-toolchain.cmake
	cmake --build $(ARMHF_BUILD) -j $(JOBS) --target tavrel tavrel_all_tests

# qemu-user (7.2) turns the spawn of a program into a fork of its own, and
# when other threads of the test are busy that child now and then hangs on
# one of the emulator's locks before it runs the program (seen: a test waiting
# for openssl's output, its child a frozen copy of the test program).  A test
# that fails or hangs here runs once more; a fault of the code fails both
# times, and every test runs natively without a second chance.
test-armhf: armhf
	bash scripts/run-tests.sh $(ARMHF_BUILD) --repeat until-pass:2

# The layout of the sources (.clang-format, clang-format 14): format-check
# prints what differs and fails (CI), format rewrites the files.
format-check: deps
	bash scripts/format-check.sh

format: deps
	bash scripts/format-check.sh --fix

clean:
	rm -rf $(BUILD) $(ARMHF_BUILD) build-asan build-tsan build-fuzz
