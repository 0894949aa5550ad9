// Where the input buffer is refilled, end to end. The decoder reads the
// stream's buffer in place and looks ahead within it; a run header, its
// value byte and stretches of literals are put at every offset within 16
// bytes of the point where the buffer is refilled, for every layout's way
// through the decoder (the 256-colour one passing over the data, then
// reading it again), from a file (the stream reads blocks of
// pm_input_buffer_size) and from a pipe (whose first read ends where the
// test says).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imagelib/kestrix.h"
#include "pcx_encoder.h"
#include "pcx_layouts.h"
#include "ppm_reader.h"
#include "reference_model.h"
#include "run_program.h"

using pcxtest::Bytes;

namespace {

using pcxtest::Layout;

// Fewer than 242 decoder requests below 70 KB: scan lines of about a
// kilobyte where a request is a whole scan line, plane lines of 400 bytes
// in true colour, where a request is one plane's line. Only the first 56
// bytes of each line are shown, but every byte is decoded, and the scan
// line that holds the refill begins just before it.
int plane_line_bytes(const Layout& layout) {
    if (layout.bits_per_pixel == 8 && layout.planes > 1) return 400;
    return 1000 / layout.planes / 2 * 2;
}

constexpr int shown_bytes = 56;

int shown_width(const Layout& layout) {
    return shown_bytes * 8 / layout.bits_per_pixel;
}

// What is put at the boundary: the tokens and what they decode to.
struct Pattern {
    const char* name;
    Bytes tokens;
    Bytes decoded;
};

const Pattern patterns[] = {
    {"RunBetweenLiterals",
     {0x41, 0x42, 0xC5, 0x21, 0x43, 0x44},
     {0x41, 0x42, 0x21, 0x21, 0x21, 0x21, 0x21, 0x43, 0x44}},
    // High values and headers back to back: which byte is a header
    // depends on every byte before it.
    {"HighBytesBackToBack",
     {0xC3, 0xC7, 0xC1, 0xFF, 0xC2, 0xC0, 0xC1, 0xC1},
     {0xC7, 0xC7, 0xC7, 0xFF, 0xC0, 0xC0, 0xC1}},
};

// A literal that never looks like a run header.
uint8_t literal(size_t i) {
    return static_cast<uint8_t>((i * 37 + 11) % 0xBF);
}

struct Fixture {
    Bytes file;
    std::string ppm;  // what the program must write
};

// The decoder takes 64 bytes at a time from where the image data begins,
// 65 where the last of them is a run header; so the data begins with
// `shift` stretches of 63 literals and a one-byte run, each of which moves
// where the decoder's look-ahead meets the refill by one byte.
Bytes shifter(int shift) {
    Bytes data;
    for (int k = 0; k < shift; ++k) {
        for (int i = 0; i < 63; ++i) data.push_back(literal(data.size()));
        data.insert(data.end(), {0xC1, 0x77});
    }
    return data;
}

// The pattern's first token `d` bytes from the refill, literals before and
// after it, at least min_size bytes of file.
Fixture fixture(const Layout& layout, int bytes_per_line, const Pattern& pattern, size_t refill,
                int d, size_t min_size, int shift) {
    const int width = shown_width(layout);
    pcxtest::Header header =
        pcxtest::make_header(width, 1, layout.bits_per_pixel, layout.planes, bytes_per_line);
    for (size_t i = 0; i < header.color_map.size(); ++i)
        header.color_map[i] = static_cast<uint8_t>(i * 5 + 3);
    const size_t line = static_cast<size_t>(layout.planes) * bytes_per_line;

    Bytes data = shifter(shift), decoded;
    for (size_t i = 0; i < data.size(); i += 65) {
        decoded.insert(decoded.end(), data.begin() + static_cast<long>(i),
                       data.begin() + static_cast<long>(i) + 63);
        decoded.push_back(0x77);
    }
    // Runs that make a scan line begin 24 bytes before the refill: after
    // them, every encoded byte up to the pattern is one decoded byte.
    const size_t runs = line / 61 + 2;
    const size_t region = refill - 24;
    const size_t before = decoded.size() + (region - pcxtest::header_size - data.size() - 2 * runs);
    size_t run_bytes = (line - before % line) % line;
    for (size_t k = 0; k < runs; ++k) {
        const size_t count = run_bytes < 63 ? run_bytes : 63;
        run_bytes -= count;
        data.insert(data.end(), {static_cast<uint8_t>(0xC0 | count), static_cast<uint8_t>(0x60 + k)});
        decoded.insert(decoded.end(), count, static_cast<uint8_t>(0x60 + k));
    }
    while (pcxtest::header_size + data.size() < refill + d) {
        data.push_back(literal(data.size()));
        decoded.push_back(data.back());
    }
    data.insert(data.end(), pattern.tokens.begin(), pattern.tokens.end());
    decoded.insert(decoded.end(), pattern.decoded.begin(), pattern.decoded.end());
    while (pcxtest::header_size + data.size() < min_size || decoded.size() % line != 0) {
        data.push_back(literal(data.size()));
        decoded.push_back(data.back());
    }
    const int height = static_cast<int>(decoded.size() / line);
    header.ymax = static_cast<int16_t>(height - 1);

    Fixture f;
    f.file = pcxtest::encode_header(header);
    f.file.insert(f.file.end(), data.begin(), data.end());
    Bytes pixels;
    if (pcxtest::has_trailing_palette(layout)) {
        Bytes palette(768);
        for (size_t i = 0; i < palette.size(); ++i) palette[i] = static_cast<uint8_t>(255 - i);
        f.file.push_back(0x0C);
        f.file.insert(f.file.end(), palette.begin(), palette.end());
        pixels = pcxtest::palette_pixels(decoded, width, height, line, palette);
    } else if (layout.bits_per_pixel == 8) {
        pixels = pcxtest::rgb_pixels(decoded, width, height, header.bytes_per_line, layout.planes);
    } else {
        const Bytes map(header.color_map.begin(), header.color_map.end());
        pixels = pcxtest::palette_pixels(
            pcxtest::paletted_indices(decoded, width, height, layout.bits_per_pixel,
                                      layout.planes, header.bytes_per_line),
            width, height, static_cast<size_t>(width), map);
    }
    f.ppm = pcxtest::make_ppm(width, height, pixels);
    return f;
}

void expect_converted(const pcxtest::RunResult& result, const Fixture& f) {
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out == f.ppm) << "the image differs";
}

// Calls check with every placement: each pattern at every offset within
// 16 bytes of the refill, once where a block of the decoder ends right at
// the refill (a look-ahead that takes the value byte of a header there
// from behind the buffer gets it wrong) and once where the refill falls a
// byte short of the look-ahead of a block. (The unit tests meet the end of
// the buffer at every distance.) The image goes on for a few kilobytes
// behind the refill, so that the decoder takes whole blocks there.
template <typename Check>
void at_every_offset(const Layout& layout, int bytes_per_line, size_t refill, size_t min_size,
                     Check check) {
    struct Placement {
        const Pattern& pattern;
        int shift;
    };
    for (const Placement& placement :
         {Placement{patterns[0], 0}, Placement{patterns[1], 0}, Placement{patterns[1], 34}}) {
        for (int d = -16; d <= 16; ++d) {
            SCOPED_TRACE(std::string(placement.pattern.name) + ", shifted by " +
                         std::to_string(placement.shift) + ", at the refill " + std::to_string(d));
            check(fixture(layout, bytes_per_line, placement.pattern, refill, d, min_size,
                          placement.shift));
        }
    }
}

class AtTheRefill : public testing::TestWithParam<Layout> {};

TEST_P(AtTheRefill, FromAFile) {
    const size_t refill = pm_input_buffer_size;
    at_every_offset(GetParam(), plane_line_bytes(GetParam()), refill, refill + 4000,
                    [](const Fixture& f) { expect_converted(pcxtest::run_pcxconv(f.file), f); });
}

// The pipe's first read ends where the file's would for a buffer of that
// size: whole blocks from the start of the image data.
TEST_P(AtTheRefill, FromAPipe) {
    constexpr size_t first_read = pcxtest::header_size + 61 * 64;
    at_every_offset(GetParam(), plane_line_bytes(GetParam()), first_read, first_read + 4000,
                    [](const Fixture& f) {
                        expect_converted(pcxtest::run_pcxconv_split_pipe(f.file, first_read), f);
                    });
}

INSTANTIATE_TEST_SUITE_P(Layouts, AtTheRefill, testing::ValuesIn(pcxtest::every_layout),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
