// Turning decoded scan lines into one palette index a byte, called directly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pcx/unpack.h"
#include "pcx_encoder.h"

using pcxtest::Bytes;

namespace {

// Selects which of the two routines a case calls, so both share one table and one test body.
enum class Routine { merge_planes, unpack_pixels };

// One call's inputs and its whole expected output; line holds bytes_per_line bytes for each of the
// planes.
struct UnpackCase {
    const char* name;
    Routine routine;
    Bytes line;  // the decoded scan line, planes one after another
    // Zero and negative values are expected to write nothing at all.
    int bytes_per_line;
    int planes;
    int bits_per_pixel;
    // Its size also sets how many row bytes are checked, so an empty list checks only the guard
    // bytes.
    Bytes indices;  // what must be written; nothing beyond it
};

// Test names show the case's name instead of its bytes.
void PrintTo(const UnpackCase& c, std::ostream* os) {
    *os << c.name;
}

class UnpackTest : public testing::TestWithParam<UnpackCase> {};

// Each case runs once: the row is filled, the chosen routine is called, then both the indices and
// the untouched tail are checked.
TEST_P(UnpackTest, WritesOneIndexPerPixelAndNothingMore) {
    const UnpackCase& c = GetParam();
    // Every expected index in the table is at most 15, so this value can't be mistaken for a
    // written index.
    constexpr uint8_t guard = 0xEE;
    // Guard bytes behind the expected indices, and before them as well:
    // merging must clear what the row held.
    Bytes row(c.indices.size() + 8, guard);
    // Both routines take the same arguments, so only the call differs between the two kinds of
    // case.
    if (c.routine == Routine::merge_planes)
        pcx_merge_planes(row.data(), c.line.data(), c.bytes_per_line, c.planes, c.bits_per_pixel);
    else
        pcx_unpack_pixels(row.data(), c.line.data(), c.bytes_per_line, c.planes, c.bits_per_pixel);
    // The row starts as 0xEE, so a routine that only set bits without clearing the row would leave
    // guard bits in these bytes.
    EXPECT_EQ(Bytes(row.begin(), row.begin() + static_cast<long>(c.indices.size())), c.indices);
    // The eight bytes past the last index must still hold the guard.
    EXPECT_EQ(Bytes(row.begin() + static_cast<long>(c.indices.size()), row.end()), Bytes(8, guard))
        << "wrote past the index row";
}

// For example, TwoBitsE4 reads 0xE4 as 11 10 01 00, high bits first, giving 3, 2, 1, 0. FourPlanes
// sets pixel 0 in planes 0, 2 and 3, giving 1 + 4 + 8 = 13.
const UnpackCase unpack_cases[] = {
    {"TwoBitsE4", Routine::unpack_pixels, {0xE4}, 1, 1, 2, {3, 2, 1, 0}},
    {"FourBits5A", Routine::unpack_pixels, {0x5A}, 1, 1, 4, {5, 10}},
    {"OneBit81", Routine::unpack_pixels, {0x81}, 1, 1, 1, {1, 0, 0, 0, 0, 0, 0, 1}},
    {"FourBitsSeveralBytes", Routine::unpack_pixels, {0x12, 0xF0, 0x0E}, 3, 1, 4,
     {1, 2, 15, 0, 0, 14}},
    {"TwoBitsSeveralBytes", Routine::unpack_pixels, {0x1B, 0xFF}, 2, 1, 2,
     {0, 1, 2, 3, 3, 3, 3, 3}},
    {"UnpackBytesPerLineZero", Routine::unpack_pixels, {0xFF}, 0, 1, 4, {}},
    {"UnpackBytesPerLineNegative", Routine::unpack_pixels, {0xFF}, -1, 1, 1, {}},
    {"OnePlane81", Routine::merge_planes, {0x81}, 1, 1, 1, {1, 0, 0, 0, 0, 0, 0, 1}},
    {"FourPlanes", Routine::merge_planes, {0x80, 0x00, 0x80, 0x80}, 1, 4, 1,
     {13, 0, 0, 0, 0, 0, 0, 0}},
    // Plane 0 gives bit 0, plane 1 bit 1; every plane starts at pixel 0.
    {"TwoPlanesTwoBytes", Routine::merge_planes, {0xF0, 0x01, 0xCC, 0x81}, 2, 2, 1,
     {3, 3, 1, 1, 2, 2, 0, 0, 2, 0, 0, 0, 0, 0, 0, 3}},
    {"ThreePlanes", Routine::merge_planes, {0xAA, 0x0F, 0xFF}, 1, 3, 1,
     {5, 4, 5, 4, 7, 6, 7, 6}},
    {"FourPlanesEveryIndex", Routine::merge_planes,
     {0x55, 0x55, 0x33, 0x33, 0x0F, 0x0F, 0x00, 0xFF}, 2, 4, 1,
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
    {"MergeBytesPerLineZero", Routine::merge_planes, {0xFF}, 0, 4, 1, {}},
    {"MergeBytesPerLineNegative", Routine::merge_planes, {0xFF}, -2, 2, 1, {}},
};

// Tests are named after each case's name rather than its index.
INSTANTIATE_TEST_SUITE_P(Cases, UnpackTest, testing::ValuesIn(unpack_cases),
                         [](const auto& test) { return std::string(test.param.name); });

// A layout that must end the process; error is the text expected after "pcxconv: ".
struct GuardCase {
    const char* name;
    Routine routine;
    int planes;
    int bits_per_pixel;
    const char* error;
};

// Test names show the case's name instead of its bytes.
void PrintTo(const GuardCase& c, std::ostream* os) {
    *os << c.name;
}

class UnpackDeathTest : public testing::TestWithParam<GuardCase> {};

TEST_P(UnpackDeathTest, RefusesLayoutsItCannotHandle) {
    const GuardCase& c = GetParam();
    // With bytes_per_line 2, at most 5 planes read 10 line bytes, and at most 16 indices are
    // written, so both buffers are big enough.
    uint8_t line[16] = {};
    uint8_t row[256] = {};
    // The anchored pattern requires standard error to be exactly the one message line and exit
    // code 1.
    EXPECT_EXIT(
        {
            if (c.routine == Routine::merge_planes)
                pcx_merge_planes(row, line, 2, c.planes, c.bits_per_pixel);
            else
                pcx_unpack_pixels(row, line, 2, c.planes, c.bits_per_pixel);
        },
        testing::ExitedWithCode(1), "^pcxconv: " + std::string(c.error) + "\n$");
}

// The PlanesCheckedBeforeBits cases break both limits at once, so they show that the plane count
// is checked first.
const GuardCase guard_cases[] = {
    {"MergeFivePlanes", Routine::merge_planes, 5, 1, "can't handle more than 4 planes"},
    {"MergePlanesCheckedBeforeBits", Routine::merge_planes, 5, 2,
     "can't handle more than 4 planes"},
    {"MergeTwoBits", Routine::merge_planes, 2, 2, "can't handle more than 1 bit per pixel"},
    {"MergeEightBits", Routine::merge_planes, 4, 8, "can't handle more than 1 bit per pixel"},
    {"UnpackTwoPlanes", Routine::unpack_pixels, 2, 1,
     "can't handle packed pixels with more than 1 plane"},
    {"UnpackPlanesCheckedBeforeBits", Routine::unpack_pixels, 3, 8,
     "can't handle packed pixels with more than 1 plane"},
    {"UnpackEightBits", Routine::unpack_pixels, 1, 8,
     "pcx_unpack_pixels - can't handle 8 bits per pixel"},
    {"UnpackThreeBits", Routine::unpack_pixels, 1, 3,
     "pcx_unpack_pixels - can't handle 3 bits per pixel"},
};

INSTANTIATE_TEST_SUITE_P(Guards, UnpackDeathTest, testing::ValuesIn(guard_cases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
