# Thin wrapper around the CMake build.
BUILD ?= build
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

SANITIZE_BUILD ?= build-sanitize
PORTABLE_BUILD ?= build-portable
FUZZ_BUILD ?= build-fuzz
SECONDS ?= 60
SANITIZE_FLAGS = -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer

.PHONY: all configure test test-sanitize test-portable fuzz demo bench install package examples clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

configure:
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

test: all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The whole suite again, built with AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize:
	@test -f $(SANITIZE_BUILD)/CMakeCache.txt || cmake -S . -B $(SANITIZE_BUILD) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$(SANITIZE_FLAGS)"
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS)

# The whole suite again, built never to read the input buffer in place: the
# way the program reads with a C library whose buffer it can't see.
test-portable:
	@test -f $(PORTABLE_BUILD)/CMakeCache.txt || cmake -S . -B $(PORTABLE_BUILD) \
	  -DCMAKE_BUILD_TYPE=Release -DPCXCONV_PORTABLE_INPUT=ON
	cmake --build $(PORTABLE_BUILD) -j $(JOBS)
	ctest --test-dir $(PORTABLE_BUILD) --output-on-failure -j $(JOBS)

# libFuzzer for SECONDS seconds (clang); findings go to tests/regressions/.
fuzz:
	@test -f $(FUZZ_BUILD)/CMakeCache.txt || cmake -S . -B $(FUZZ_BUILD) \
	  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPCXCONV_BUILD_TESTS=OFF -DPCXCONV_FUZZ=ON \
	  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $(SANITIZE_FLAGS)"
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	sh fuzz/run.sh $(FUZZ_BUILD) $(SECONDS)

demo: all
	@sh examples/demo.sh $(BUILD)/pcxconv $(BUILD)/demo

# Release build, then the benchmark against the peer decoders installed.
bench: all
	cmake --build $(BUILD) --target make_bench_images -j $(JOBS)
	/usr/bin/python3 bench/run.py --pcxconv $(BUILD)/pcxconv \
	  --generator $(BUILD)/bench/make_bench_images --images $(BUILD)/bench/images

install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

package: all
	@command -v dpkg-shlibdeps >/dev/null || { echo "make package needs dpkg-shlibdeps (apt-get install dpkg-dev)" >&2; exit 1; }
	cd $(BUILD) && cpack -G DEB

examples: all
	$(BUILD)/examples/make_examples examples

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(PORTABLE_BUILD) $(FUZZ_BUILD)
