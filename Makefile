# make run  - install what is missing, build what the demo runs (the client), start the fake
#            site and the client against it
# make test - install what is missing, build everything, check the C/C++ formatting, run every
#             native and page test (and, where the MinGW-w64 toolchain and Wine are installed,
#             the Windows build's native tests)
# make win-build / win-test - the Windows x64 cross build in build-win/, its tests under Wine
# make win-e2e - the end-to-end page tests against the Windows page host under Wine
# make sanitize - the native tests built with AddressSanitizer and UndefinedBehaviorSanitizer in
#                 build-sanitize/, and run (not part of make test)
BUILD ?= build
JOBS ?= $(shell nproc)
# No debug information unless asked for: nobody debugs the CI or demo build.
BUILD_TYPE ?= Release
CMAKE_FLAGS ?= -DQEL_DEV_SITE=ON -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

WIN_BUILD ?= build-win

SANITIZE_BUILD ?= build-sanitize
SANITIZE_FLAGS = -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g1
# The desktop checks run the toolkit and WebKit, whose own allocations the leak check reports.
SANITIZE_SKIP = ^(ContextWebKit\.|shell_desktop_|shell_gtk_)

.PHONY: all deps configure build build-demo test test-native test-pages run bench clean win-build win-test win-e2e sanitize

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

sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DQEL_DEV_SITE=ON -DCMAKE_BUILD_TYPE=Release \
	  "-DCMAKE_C_FLAGS=$(SANITIZE_FLAGS)" "-DCMAKE_CXX_FLAGS=$(SANITIZE_FLAGS)" \
	  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined"
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS) --timeout 600 -E '$(SANITIZE_SKIP)'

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
