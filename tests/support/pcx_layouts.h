// Every layout that pcxconv converts, for the tests, the benchmark and
// the fuzz seeds to go through them all from one table.
#pragma once

#include <ostream>

namespace pcxtest {

struct Layout {
    const char* name;
    int bits_per_pixel;
    int planes;
};

inline constexpr Layout every_layout[] = {
    {"Mono", 1, 1},       {"TwoPlanes", 1, 2}, {"ThreePlanes", 1, 3},
    {"FourPlanes", 1, 4}, {"Packed2", 2, 1},   {"Packed4", 4, 1},
    {"Colours256", 8, 1}, {"Rgb", 8, 3},       {"RgbIntensity", 8, 4},
};

// The 256-colour layout: its palette follows the image data.
inline bool has_trailing_palette(const Layout& layout) {
    return layout.bits_per_pixel == 8 && layout.planes == 1;
}

// Test names show the layout's name instead of its bytes.
inline void PrintTo(const Layout& layout, std::ostream* os) {
    *os << layout.name;
}

}  // namespace pcxtest
