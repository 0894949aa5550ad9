// What a fuzz input is: the first byte chooses the options, the rest is
// the PCX file given to the program on standard input. Shared by the fuzz
// harness, the seed writer and the test that replays tests/regressions/.
#pragma once

#include <cstdint>
#include <vector>

constexpr uint8_t fuzz_selects_verbose = 0x01;
constexpr uint8_t fuzz_selects_stdpalette = 0x02;

// The options that the first byte selects; the other bits are ignored.
inline std::vector<const char*> fuzz_options(uint8_t selector) {
    std::vector<const char*> options;
    if (selector & fuzz_selects_verbose) options.push_back("--verbose");
    if (selector & fuzz_selects_stdpalette) options.push_back("--stdpalette");
    return options;
}
