# Two commands for a fresh Debian 12 machine: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps build run test clean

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

clean:
	rm -rf $(BUILD)
