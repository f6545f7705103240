# Two commands for a fresh Debian 12 machine: `make run` and `make test`.
BUILD ?= build
ARMHF_BUILD ?= build-armhf
JOBS ?= $(shell nproc)

.PHONY: all deps build run test armhf test-armhf clean

all: build

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

# Quit and SIGTERM end the service with 200: that is a normal end here.
run: build
	./$(BUILD)/tavrel || [ $$? -eq 200 ]

test: build
	bash scripts/run-tests.sh $(BUILD)

# Cross-build for 32-bit ARM hard-float; the tests run under qemu-user and
# talk to the same services as the native ones.
armhf:
	bash scripts/install-deps.sh --armhf
	cmake -S . -B $(ARMHF_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo --toolchain cmake/armhf-toolchain.cmake
	cmake --build $(ARMHF_BUILD) -j $(JOBS)

test-armhf: armhf
	bash scripts/run-tests.sh $(ARMHF_BUILD)

clean:
	rm -rf $(BUILD) $(ARMHF_BUILD)
