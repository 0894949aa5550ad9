// Packing the planes of 1-bit planar scan lines into palette indices,
// called directly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pcx/unpack.h"
#include "pcx_encoder.h"

using pcxtest::Bytes;

namespace {

struct PackCase {
    const char* name;
    Bytes line;  // the decoded scan line, planes one after another
    int bytes_per_line;
    int planes;
    Bytes packed;  // what must be written; nothing beyond it
};

// Test names show the case's name instead of its bytes.
void PrintTo(const PackCase& c, std::ostream* os) {
    *os << c.name;
}

class PackTest : public testing::TestWithParam<PackCase> {};

TEST_P(PackTest, WritesThePackedIndicesAndNothingMore) {
    const PackCase& c = GetParam();
    constexpr uint8_t guard = 0xEE;
    // Guard bytes behind the expected indices, and before them as well:
    // packing must clear what the row held.
    Bytes row(c.packed.size() + 8, guard);
    pcx_pack_planes(row.data(), c.line.data(), c.bytes_per_line, c.planes);
    EXPECT_EQ(Bytes(row.begin(), row.begin() + static_cast<long>(c.packed.size())), c.packed);
    EXPECT_EQ(Bytes(row.begin() + static_cast<long>(c.packed.size()), row.end()), Bytes(8, guard))
        << "wrote past the index row";
}

const PackCase pack_cases[] = {
    // One plane is packed already.
    {"OnePlane81", {0x81, 0x3C}, 2, 1, {0x81, 0x3C}},
    // Indices 13, then seven of 0, in 4 bits.
    {"FourPlanes", {0x80, 0x00, 0x80, 0x80}, 1, 4, {0xD0, 0x00, 0x00, 0x00}},
    // Plane 0 gives bit 0, plane 1 bit 1; every plane starts at pixel 0:
    // indices 3 3 1 1 2 2 0 0, 2 0 0 0 0 0 0 3 in 2 bits.
    {"TwoPlanesTwoBytes", {0xF0, 0x01, 0xCC, 0x81}, 2, 2, {0xF5, 0xA0, 0x80, 0x03}},
    // 5 4 5 4 7 6 7 6: eight colours take 4 bits.
    {"ThreePlanes", {0xAA, 0x0F, 0xFF}, 1, 3, {0x54, 0x54, 0x76, 0x76}},
    {"FourPlanesEveryIndex", {0x55, 0x55, 0x33, 0x33, 0x0F, 0x0F, 0x00, 0xFF}, 2, 4,
     {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
    {"TwoPlanesEveryIndex", {0x55, 0x33}, 1, 2, {0x1B, 0x1B}},
    {"BytesPerLineZero", {0xFF}, 0, 4, {}},
    {"BytesPerLineNegative", {0xFF}, -2, 2, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, PackTest, testing::ValuesIn(pack_cases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(IndexDepth, IsTheSmallestOfOneTwoFourAndEightThatHoldsTheIndices) {
    struct Case {
        int bits_per_pixel, planes, depth;
    };
    for (const Case& c : {Case{1, 1, 1}, Case{1, 2, 2}, Case{1, 3, 4}, Case{1, 4, 4},
                          Case{2, 1, 2}, Case{4, 1, 4}, Case{8, 1, 8}})
        EXPECT_EQ(pcx_index_depth(c.bits_per_pixel, c.planes), c.depth)
            << c.bits_per_pixel << " bits in " << c.planes << " planes";
}

TEST(PackDeathTest, RefusesPlanesItCannotHandle) {
    uint8_t line[16] = {};
    uint8_t row[256] = {};
    EXPECT_EXIT(pcx_pack_planes(row, line, 2, 5), testing::ExitedWithCode(1),
                "^pcxconv: can't handle more than 4 planes\n$");
    EXPECT_EXIT(pcx_pack_planes(row, line, 2, 0), testing::ExitedWithCode(1),
                "^pcxconv: can't handle 0 planes\n$");
}

}  // namespace
