# Thin front over CMake. `make demo` and `make test` are the two commands a new
# machine needs; both install what is missing first.
BUILD_DIR   ?= build
BUILD_TYPE  ?= RelWithDebInfo
CMAKE_FLAGS ?=
JOBS        ?= $(shell nproc)
PREFIX      ?= /usr/local

.PHONY: all setup configure build test demo install package bench clean test-asan test-tsan fuzz fuzz-smoke fuzz-build fuzz-seeds

all: build

setup:
	@./scripts/setup.sh

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	      -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)

configure: $(BUILD_DIR)/build.ninja

build: setup configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The suite under the sanitizers, each in its own build folder (no benchmarks,
# which add no tests; no window: its tests run over Debian's Qt, which is not
# instrumented, so TSan cannot see Qt's own synchronisation and ASan would not
# look inside it). A finding fails the test that made it. -O1 -g1 halves the
# compile time of -O2 -g and still gives reports with file and line.
QUICK_DEBUG_FLAGS = -DCMAKE_CXX_FLAGS_RELWITHDEBINFO='-O1 -g1 -DNDEBUG' -DCMAKE_C_FLAGS_RELWITHDEBINFO='-O1 -g1 -DNDEBUG'
SANITIZER_FLAGS = -DTESSEL_BUILD_UI=OFF -DTESSEL_BUILD_BENCH=OFF $(QUICK_DEBUG_FLAGS)
test-asan: export ASAN_OPTIONS ?= detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
test-asan: export UBSAN_OPTIONS ?= halt_on_error=1:print_stacktrace=1
test-tsan: export TSAN_OPTIONS ?= halt_on_error=1:second_deadlock_stack=1

test-asan: setup
	$(MAKE) test BUILD_DIR=build-asan CMAKE_FLAGS="-DTESSEL_SANITIZE=address $(SANITIZER_FLAGS)"

test-tsan: setup
	$(MAKE) test BUILD_DIR=build-tsan CMAKE_FLAGS="-DTESSEL_SANITIZE=thread $(SANITIZER_FLAGS)"

# Fuzzing (clang + libFuzzer, every library instrumented) in its own build
# folder: `make fuzz` runs each target FUZZ_SECONDS (FUZZ_TARGETS: only those),
# `make fuzz-smoke` replays the seeds and runs each target 30 s. See fuzz/README.md.
FUZZ_DIR     ?= build-fuzz
FUZZ_SECONDS ?= 600
FUZZ_TARGETS ?=

fuzz-build: setup
	@[ -f $(FUZZ_DIR)/build.ninja ] || cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTESSEL_FUZZ=ON $(QUICK_DEBUG_FLAGS) \
	      -DTESSEL_BUILD_UI=OFF -DTESSEL_BUILD_TESTS=OFF -DTESSEL_BUILD_BENCH=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz

fuzz: fuzz-build
	./fuzz/run.sh $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

fuzz-smoke: fuzz-build
	./fuzz/run.sh $(FUZZ_DIR) 30

# Rewrites the committed seeds with the project's own writers.
fuzz-seeds: build
	rm -rf fuzz/seeds && $(BUILD_DIR)/fuzz/make_fuzz_seeds fuzz/seeds .

demo: build
	@./scripts/demo.sh $(BUILD_DIR)

bench: build
	@./bench/run.sh $(BUILD_DIR)

# PREFIX applies even to a build directory configured with another one.
install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# The Debian package: $(BUILD_DIR)/tessel_<version>_<arch>.deb.
package: build
	cd $(BUILD_DIR) && cpack -G DEB

clean:
	rm -rf $(BUILD_DIR)
