// What a fuzz input is: the first byte chooses the options and how the
// program's standard input is fed, the rest is the PCX file. Shared by the
// fuzz harness, the seed writer and the test that replays
// tests/regressions/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint8_t fuzz_selects_verbose = 0x01;
constexpr uint8_t fuzz_selects_stdpalette = 0x02;
// Standard input is a pipe that gets the file in pieces, each read only
// once the one before it has been taken, so that every read the program
// makes comes back short (bits 0x38 choose the pieces' sizes). Otherwise
// it is a regular file.
constexpr uint8_t fuzz_feeds_a_pipe = 0x04;
// --uncompressed: Encoding 0 is read too.
constexpr uint8_t fuzz_selects_uncompressed = 0x40;

// The options that the first byte selects; the other bits are ignored.
inline std::vector<const char*> fuzz_options(uint8_t selector) {
    std::vector<const char*> options;
    if (selector & fuzz_selects_verbose) options.push_back("--verbose");
    if (selector & fuzz_selects_stdpalette) options.push_back("--stdpalette");
    if (selector & fuzz_selects_uncompressed) options.push_back("--uncompressed");
    return options;
}

// The size of piece number k of a file fed through a pipe: sizes around
// the places where the decoder changes how it reads (a byte, a token, a
// block of 64 and the 95 bytes a block may look at, a stream buffer).
// After the first 48 pieces the rest comes at once, which keeps a run
// short.
inline size_t fuzz_piece_size(uint8_t selector, size_t k) {
    static const size_t sizes[8][4] = {
        {1, 1, 1, 1},     {2, 3, 5, 7},       {63, 64, 65, 1},   {94, 95, 96, 97},
        {128, 129, 1, 2}, {200, 33, 17, 300}, {4095, 1, 4097, 2}, {1000, 1, 1, 1}};
    return k < 48 ? sizes[(selector >> 3) & 7][k % 4] : SIZE_MAX;
}
