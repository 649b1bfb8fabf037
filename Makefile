# make run  - install what is missing, build what the demo runs (the client), start the fake
#            site and the client against it
# make test - install what is missing, build everything, run every native and page test (and,
#             where the MinGW-w64 toolchain and Wine are installed, the Windows build's native tests)
# make win-build / win-test - the Windows x64 cross build in build-win/, its tests under Wine
# make win-e2e - the end-to-end page tests against the Windows page host under Wine
BUILD ?= build
JOBS ?= $(shell nproc)
# No debug information unless asked for: nobody debugs the CI or demo build.
BUILD_TYPE ?= Release
CMAKE_FLAGS ?= -DQEL_DEV_SITE=ON -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

WIN_BUILD ?= build-win

.PHONY: all deps configure build build-demo test test-native test-pages run bench clean win-build win-test win-e2e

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

win-build: deps
	JOBS=$(JOBS) sh scripts/build-win.sh $(WIN_BUILD)

win-test: win-build
	sh scripts/test-win.sh $(WIN_BUILD)

win-e2e: build win-build
	sh scripts/test-win-e2e.sh $(WIN_BUILD) $(BUILD)

run: build-demo
	sh scripts/run-demo.sh $(BUILD)

bench: build
	sh scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(WIN_BUILD)/tree
