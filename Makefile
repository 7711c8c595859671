# Two commands on a fresh Debian 12 machine:
#   make run   installs what is missing, builds, starts the app
#   make test  installs what is missing, builds, runs every test with ctest
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test test-asan bench format clean

all: build

deps:
	./scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./scripts/run-app.sh $(BUILD)/bin/kortavo

test: build
	./scripts/run-tests.sh $(BUILD)

# Every test again in a Debug build with AddressSanitizer and UBSan (line
# tables only), in its own build folder.
test-asan:
	$(MAKE) test BUILD=build-asan BUILD_TYPE=Debug \
	  CMAKE_FLAGS="-DKORTAVO_WERROR=ON -DKORTAVO_SANITIZE=ON -DCMAKE_CXX_FLAGS_DEBUG=-g1"

bench: build
	./scripts/run-bench.sh $(BUILD)

# The lines changed since SINCE (by default the last commit, so the work not yet
# committed) laid out by the root .clang-format.
SINCE ?= HEAD
format:
	git clang-format --force --style=file $(SINCE)

clean:
	rm -rf $(BUILD)
