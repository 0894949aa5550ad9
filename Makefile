# Thin wrapper around the CMake build.
BUILD ?= build
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# More -D options for the configuration of $(BUILD).
CMAKE_OPTIONS ?=

SANITIZE_BUILD ?= build-sanitize
TSAN_BUILD ?= build-tsan
PORTABLE_BUILD ?= build-portable
AARCH64_BUILD ?= build-aarch64
FUZZ_BUILD ?= build-fuzz
SECONDS ?= 60
SANITIZE_FLAGS = -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
# What each target needs, found by .ci/deps. The set-up targets the
# README names (demo, test and the other test targets, fuzz, bench,
# check-package) install what is missing with apt-get when run as root;
# with INSTALL_DEPS=no they only name it and stop. make install and make
# package never install system packages (a packager's chroot must not run
# apt-get): they only name what is missing.
INSTALL_DEPS ?= yes
DEPS = sh .ci/deps $(if $(filter no,$(INSTALL_DEPS)),--no-install)
install package: INSTALL_DEPS = no

# $(call configure_build,FOLDER,OPTIONS): configures FOLDER with cmake and
# OPTIONS, and afresh whenever OPTIONS differ from those it was configured
# with last, which FOLDER/make-options keeps: changed options or flags are
# never left unused in an old cache. A fresh configuration forgets the -D
# options that were dropped too.
configure_build = options='$(strip $(2))'; \
  if ! test -f $(1)/CMakeCache.txt; then fresh=; \
  elif test "$$(cat $(1)/make-options 2>/dev/null)" != "$$options"; then fresh=--fresh; \
  else exit 0; fi; \
  cmake -S . -B $(1) $$fresh $(2) && printf '%s\n' "$$options" > $(1)/make-options

.PHONY: all configure build-tests test test-baseline test-aarch64 test-sanitize test-tsan test-portable fuzz \
  demo bench compare install uninstall package check-package check-library examples clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

configure:
	@$(DEPS) build
	@$(call configure_build,$(BUILD),-DCMAKE_BUILD_TYPE=Release $(CMAKE_OPTIONS))

# A build first configured without GoogleTest (make demo on a fresh
# machine) is configured again once it is there.
build-tests:
	@$(DEPS) build test
	@if test -f $(BUILD)/CMakeCache.txt && ! test -f $(BUILD)/tests/CTestTestfile.cmake; then \
	  cmake -S . -B $(BUILD); fi
	@$(MAKE) --no-print-directory all

test: build-tests
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(JOBS)

# The whole suite again on the decoder's loops for any x86-64 processor:
# the C library is told to report AVX2 as missing, and the program picks
# its loops from what the C library reports. The LoopChoice test fails
# unless they were the ones picked.
test-baseline: build-tests
	GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2 PCXCONV_EXPECTED_LOOPS=any \
	  ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(JOBS)

# The whole suite again, cross-built for aarch64 and run under qemu's
# user-mode emulator: the generic loops that processors other than x86-64
# compile (the LoopChoice test checks that no AVX2 loop was picked).
# GoogleTest is built from Debian's sources with the same cross compiler
# into $(AARCH64_BUILD)/googletest. The tests that can't work under the
# emulator are skipped, each with its reason.
AARCH64_TOOLCHAIN = $(CURDIR)/cmake/aarch64-linux-gnu.cmake
AARCH64_GTEST = $(abspath $(AARCH64_BUILD))/googletest
test-aarch64:
	@$(DEPS) build test cross
	@test -f $(AARCH64_GTEST)/lib/cmake/GTest/GTestConfig.cmake || { \
	  cmake -S /usr/src/googletest -B $(AARCH64_GTEST)/build --log-level=WARNING \
	    -DCMAKE_TOOLCHAIN_FILE=$(AARCH64_TOOLCHAIN) -DCMAKE_BUILD_TYPE=Release \
	    -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX=$(AARCH64_GTEST) -DCMAKE_INSTALL_LIBDIR=lib && \
	  cmake --build $(AARCH64_GTEST)/build -j $(JOBS) && \
	  cmake --install $(AARCH64_GTEST)/build >/dev/null; }
	@$(call configure_build,$(AARCH64_BUILD),-DCMAKE_TOOLCHAIN_FILE=$(AARCH64_TOOLCHAIN) \
	  -DCMAKE_BUILD_TYPE=Release -DGTest_DIR=$(AARCH64_GTEST)/lib/cmake/GTest)
	cmake --build $(AARCH64_BUILD) -j $(JOBS)
	PCXCONV_EXPECTED_LOOPS=any \
	  ctest --test-dir $(AARCH64_BUILD) --output-on-failure --no-tests=error -j $(JOBS)

# The whole suite again, built with AddressSanitizer and UndefinedBehaviorSanitizer.
# Without the hardening flags: the sanitizers do the checking here.
test-sanitize:
	@$(DEPS) build test
	@$(call configure_build,$(SANITIZE_BUILD),-DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPCXCONV_HARDENING=OFF -DCMAKE_CXX_FLAGS="$(SANITIZE_FLAGS)")
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(SANITIZE_BUILD) --output-on-failure --no-tests=error -j $(JOBS)

# The decoder library's tests under ThreadSanitizer: two decoders on two
# threads at once share nothing. Only the library and its tests are built.
test-tsan:
	@$(DEPS) build test
	@$(call configure_build,$(TSAN_BUILD),-DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPCXCONV_HARDENING=OFF -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer")
	cmake --build $(TSAN_BUILD) --target api_tests pcxconv -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  $(TSAN_BUILD)/tests/api_tests --gtest_filter='ApiThreads.*:Api/EveryLayoutAndSource.*Memory'

# The whole suite again, built never to read the input buffer in place: the
# way the program reads with a C library whose buffer it can't see.
test-portable:
	@$(DEPS) build test
	@$(call configure_build,$(PORTABLE_BUILD),-DCMAKE_BUILD_TYPE=Release -DPCXCONV_PORTABLE_INPUT=ON)
	cmake --build $(PORTABLE_BUILD) -j $(JOBS)
	ctest --test-dir $(PORTABLE_BUILD) --output-on-failure --no-tests=error -j $(JOBS)

# libFuzzer for SECONDS seconds (clang); findings go to tests/regressions/.
fuzz:
	@$(DEPS) build fuzz
	@$(call configure_build,$(FUZZ_BUILD),-DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPCXCONV_BUILD_TESTS=OFF -DPCXCONV_FUZZ=ON \
	  -DPCXCONV_HARDENING=OFF -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $(SANITIZE_FLAGS)")
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	sh fuzz/run.sh $(FUZZ_BUILD) $(SECONDS)

# The program alone: the demo converts the committed examples, so neither
# the test suite nor the examples' generator is built for it.
demo: configure
	cmake --build $(BUILD) --target pcxconv -j $(JOBS)
	@sh examples/demo.sh $(BUILD)/pcxconv $(BUILD)/demo

# Release build, then the benchmark against the peer decoders installed,
# with a fully static and an unhardened build timed beside it; .ci/deps
# installs the peers and the tools. Options for bench/run.py go in
# BENCH_ARGS, e.g. BENCH_ARGS="--rounds 3 --no-huge", or
# BENCH_ARGS="--only png" for the PNG rows alone. Then PNG to PCX
# (bench/pcx_output.py), with its options in BENCH_PCX_ARGS, e.g.
# BENCH_PCX_ARGS="--only mono batch --rounds 1". Last, the decoder library
# against the program (bench/api_speed.py), with BENCH_OLD=path/to/old/pcxconv
# timed beside them and its options in BENCH_API_ARGS.
BENCH_STATIC ?= build-bench-static
BENCH_UNHARDENED ?= build-bench-unhardened
BENCH_ARGS ?=
BENCH_CONFIGURE = -DCMAKE_BUILD_TYPE=Release -DPCXCONV_BUILD_TESTS=OFF --log-level=WARNING
bench: all
	@$(DEPS) bench
	cmake --build $(BUILD) --target make_bench_images spawn_each copy_floor inflate_floor api_decode -j $(JOBS)
	cmake -S . -B $(BENCH_STATIC) $(BENCH_CONFIGURE) -DPCXCONV_STATIC=ON
	cmake --build $(BENCH_STATIC) --target pcxconv -j $(JOBS)
	cmake -S . -B $(BENCH_UNHARDENED) $(BENCH_CONFIGURE) -DPCXCONV_HARDENING=OFF
	cmake --build $(BENCH_UNHARDENED) --target pcxconv -j $(JOBS)
	/usr/bin/python3 bench/run.py --pcxconv $(BUILD)/pcxconv \
	  --generator $(BUILD)/bench/make_bench_images --spawner $(BUILD)/bench/spawn_each \
	  --copy-floor $(BUILD)/bench/copy_floor --images $(BUILD)/bench/images \
	  --compare static=$(BENCH_STATIC)/pcxconv --compare unhardened=$(BENCH_UNHARDENED)/pcxconv \
	  $(BENCH_ARGS)
	/usr/bin/python3 bench/pcx_output.py --pcxconv $(BUILD)/pcxconv \
	  --generator $(BUILD)/bench/make_bench_images --floor $(BUILD)/bench/inflate_floor \
	  --images $(BUILD)/bench/images $(BENCH_PCX_ARGS)
	/usr/bin/python3 bench/api_speed.py --pcxconv $(BUILD)/pcxconv \
	  --api-decode $(BUILD)/bench/api_decode --images $(BUILD)/bench/images \
	  $(if $(BENCH_OLD),--old $(BENCH_OLD)) $(BENCH_API_ARGS)

# Two builds of pcxconv run on the same inputs, their output, messages and
# exit status compared byte for byte: make compare OLD=path/to/old/pcxconv
# (NEW defaults to this build). The benchmark images are included once
# make bench has written them; COMPARE_ARGS=--no-huge leaves out the huge one.
OLD ?=
NEW ?= $(BUILD)/pcxconv
COMPARE_ARGS ?=
compare: all
	@test -n "$(OLD)" || { echo "make compare needs OLD=path/to/old/pcxconv" >&2; exit 2; }
	cmake --build $(BUILD) --target make_compare_fixtures -j $(JOBS)
	/usr/bin/python3 bench/compare_binaries.py --old $(OLD) --new $(NEW) \
	  --fixture-writer $(BUILD)/bench/make_compare_fixtures --images $(BUILD)/bench/images \
	  $(COMPARE_ARGS)

# The stripped binary, the compressed manual page, the licence and the
# changelog; what was placed, and the folders made for it, are kept in
# INSTALL_RECORD, from which make uninstall removes them again.
INSTALL_RECORD ?= $(BUILD)/install-record
install: all
	@sh packaging/install.sh install $(BUILD) $(PREFIX) $(INSTALL_RECORD)

uninstall:
	@sh packaging/install.sh uninstall $(INSTALL_RECORD)

# $(BUILD)/pcxconv_VERSION_ARCH.deb, and the library's packages
# libpcxconv1_VERSION_ARCH.deb and libpcxconv-dev_VERSION_ARCH.deb, the
# only .deb files left there. The umask is fixed because cpack gives the
# program's debian-binary member the mode it gets from it.
PACKAGES = $(BUILD)/pcxconv_*.deb $(BUILD)/libpcxconv*.deb
package: all
	@$(DEPS) package
	rm -f $(PACKAGES)
	cd $(BUILD) && umask 022 && cpack -G DEB

# The packages through lintian and hardening-check, the library's exports
# against its symbols file, then built twice more from clones of HEAD in
# other folders to show that they come out the same.
check-package: package
	@$(DEPS) check
	sh .ci/check-package $(PACKAGES)
	sh .ci/check-reproducible

# The library installed with DESTDIR, and the example program built on it
# with pkg-config (shared and static) and with CMake, checked against the
# program on the bundled examples.
check-library: all
	@$(DEPS) library
	sh .ci/check-library $(BUILD)

examples: all
	$(BUILD)/examples/make_examples examples

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(TSAN_BUILD) $(PORTABLE_BUILD) $(AARCH64_BUILD) $(FUZZ_BUILD) \
	  $(BENCH_STATIC) $(BENCH_UNHARDENED)
