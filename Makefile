# Thin wrapper around the CMake build.
BUILD ?= build
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all configure test demo bench install clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

configure:
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

test: all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: all
	@sh examples/demo.sh $(BUILD)/pcxconv $(BUILD)/demo

# Release build, then the benchmark against the peer decoders installed.
bench: all
	cmake --build $(BUILD) --target make_bench_images -j $(JOBS)
	/usr/bin/python3 bench/run.py --pcxconv $(BUILD)/pcxconv \
	  --generator $(BUILD)/bench/make_bench_images --images $(BUILD)/bench/images

install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD)
