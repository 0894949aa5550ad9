# Thin wrapper around the CMake build.
BUILD ?= build
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all configure test demo install package examples clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

configure:
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

test: all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: all
	@sh examples/demo.sh $(BUILD)/pcxconv $(BUILD)/demo

install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

package: all
	@command -v dpkg-shlibdeps >/dev/null || { echo "make package needs dpkg-shlibdeps (apt-get install dpkg-dev)" >&2; exit 1; }
	cd $(BUILD) && cpack -G DEB

examples: all
	$(BUILD)/examples/make_examples examples

clean:
	rm -rf $(BUILD)
