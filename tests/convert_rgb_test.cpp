// True-colour images, end to end.
#include <gtest/gtest.h>

#include "pcx_encoder.h"
#include "ppm_reader.h"
#include "run_program.h"

using pcxtest::Bytes;

namespace {

TEST(TrueColour, ThreePlanesPassThrough) {
    const pcxtest::Header header = pcxtest::make_header(2, 2, 8, 3, 2);
    // Scan lines: red, green, blue plane lines of 2 bytes each.
    const Bytes decoded = {1, 2, 3, 4, 5, 6, 200, 201, 202, 203, 204, 205};
    const auto result = pcxtest::run_pcxconv(pcxtest::encode_pcx(header, decoded));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, pcxtest::make_ppm(2, 2, {1, 3, 5, 2, 4, 6, 200, 202, 204, 201, 203, 205}));
}

}  // namespace
