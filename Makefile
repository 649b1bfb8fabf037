# make run  - install what is missing, build what the demo runs (the client), start the fake
#            site and the client against it
# make test - install what is missing, build everything, run every native and page test
BUILD ?= build
JOBS ?= $(shell nproc)
# No debug information unless asked for: nobody debugs the CI or demo build.
BUILD_TYPE ?= Release
CMAKE_FLAGS ?= -DQEL_DEV_SITE=ON -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

.PHONY: all deps configure build build-demo test test-native test-pages run bench clean

all: build

deps:
	sh scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

build-demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target qel-demo

test: build
	sh scripts/test.sh $(BUILD)

run: build-demo
	sh scripts/run-demo.sh $(BUILD)

bench: build
	sh scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD)
