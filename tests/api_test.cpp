// The decoder library through its C interface (pcx/pcxconv.h) alone: every
// layout from memory, a reader and a file, rows equal to the reference
// model and to the program's own output; every failure returned with the
// program's message and nothing on standard error; limits, allocators,
// short and failing readers, and two decoders on two threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "fuzz/api_fuzz_one.h"
#include "memory_stream.h"
#include "pcx/pcxconv.h"
#include "pcx_encoder.h"
#include "pcx_layouts.h"
#include "ppm_reader.h"
#include "reference_model.h"
#include "run_program.h"

using pcxtest::Bytes;
using pcxtest::Layout;

namespace {

// --- fixtures ---

// An image of a layout, its file and what its rows must be.
struct Fixture {
    // The whole file as pcxtest::encode_pcx builds it. For 8 bits in one plane this includes the
    // 256-colour palette passed to it, which sits behind the data.
    Bytes file;
    int width = 0;
    int height = 0;
    // Only the visible width of each row is kept: width * 3 bytes a row, height rows. The padding
    // bytes of every plane line are left out.
    Bytes rgb;      // r, g, b of every pixel, rows top first
    // Left empty for the 8-bit colour layouts, since make_fixture returns before filling it.
    Bytes indices;  // one index a pixel, for the paletted layouts
    // 48 bytes (16 entries) for the layouts below 8 bits and 768 for 8 bits in one plane; empty
    // for colour.
    Bytes palette;  // the palette the indices go through
};

// 11 is odd, so i * 11 + 3 modulo 256 differs for every i below 256. All 48 bytes, and so all 16
// entries, are distinct; for example, i = 47 gives 520, stored as 8. A palette of alike entries
// would make the decoder fall back to the standard palette.
Bytes distinct_palette16() {
    Bytes palette(48);
    for (int i = 0; i < 48; ++i) palette[i] = static_cast<uint8_t>(i * 11 + 3);
    return palette;
}

// Entry k has red 21 * k + 1 modulo 256. Because 21 is odd this differs for each of the 256
// entries, so every index maps to its own colour and an index mix-up shows in the RGB rows.
Bytes palette256() {
    Bytes palette(768);
    for (int i = 0; i < 768; ++i) palette[i] = static_cast<uint8_t>(i * 7 + 1);
    return palette;
}

// width is odd and below the lines' capacity, so that the bytes beyond it
// are decoded and dropped; height passes the traced request's row.
Fixture make_fixture(const Layout& layout, int width = 37, int height = 250,
                     uint32_t seed = 7) {
    Fixture f;
    f.width = width;
    f.height = height;
    const int bits = layout.bits_per_pixel;
    const int planes = layout.planes;
    // The header is made for five more pixels than the image, so its BytesPerLine has room for
    // them. Narrowing Xmax afterwards leaves those extra bytes in every plane line.
    pcxtest::Header header = pcxtest::make_header(width + 5, height, bits, planes);
    header.xmax = static_cast<int16_t>(width - 1);
    const int bytes_per_line = header.bytes_per_line;
    // 8 bits in 3 or 4 planes are colour: the plane bytes are random samples and no palette or
    // indices are kept. rgb_pixels takes the visible pixels of each row from the plane lines.
    if (bits == 8 && planes >= 3) {
        const Bytes decoded = pcxtest::sample_bytes(pcxtest::decoded_size(header), seed);
        f.file = pcxtest::encode_pcx(header, decoded);
        f.rgb = pcxtest::rgb_pixels(decoded, width, height, bytes_per_line, planes);
        return f;
    }
    // 8 bits in one plane: every decoded byte is an index, and the 768-byte palette follows the
    // data in the file.
    if (bits == 8) {
        const Bytes decoded = pcxtest::sample_bytes(pcxtest::decoded_size(header), seed);
        f.palette = palette256();
        f.file = pcxtest::encode_pcx(header, decoded, 0, f.palette);
        // The indices are the first width bytes of each BytesPerLine-long line, copied row by row
        // into a width-strided buffer.
        f.indices.resize(static_cast<size_t>(width) * height);
        for (int y = 0; y < height; ++y)
            std::copy_n(decoded.begin() + static_cast<long>(y) * bytes_per_line, width,
                        f.indices.begin() + static_cast<long>(y) * width);
    } else {
        // Layouts below 8 bits take their palette from the header's 48-byte colour map.
        f.palette = distinct_palette16();
        std::copy(f.palette.begin(), f.palette.end(), header.color_map.begin());
        // The number of pixels a plane line can hold. For example, 6 bytes at 1 bit is 48 pixels,
        // which is more than the visible width.
        const int capacity = bytes_per_line * 8 / bits;
        // The bound 1 << (bits * planes) is how many indices the layout has: 2 for one 1-bit
        // plane, 16 for four 1-bit planes or one 4-bit plane. Samples are drawn for the full
        // capacity, so the hidden pixels also carry data.
        const Bytes all = pcxtest::sample_bytes(static_cast<size_t>(capacity) * height, seed,
                                                1u << (bits * planes));
        // Spreads the capacity-wide index rows over the layout's plane lines: bit-packed, and
        // split across planes for the multi-plane layouts.
        const Bytes decoded = pcxtest::paletted_scan_lines(
            all, height, static_cast<size_t>(capacity), bits, planes, bytes_per_line);
        f.file = pcxtest::encode_pcx(header, decoded);
        // Reads the indices back from the encoded layout, keeping only the visible width of each
        // row.
        f.indices = pcxtest::paletted_indices(decoded, width, height, bits, planes, bytes_per_line);
    }
    // Every layout's RGB rows go through its palette, with a stride of width since the indices are
    // tightly packed.
    f.rgb = pcxtest::palette_pixels(f.indices, width, height, static_cast<size_t>(width),
                                    f.palette);
    return f;
}

// --- inputs ---

enum class Source { memory, reader, file, pipe };

// The name ends each parameterised test's name; for example, the layout Rgb read from a pipe
// becomes RgbPipe.
const char* source_name(Source source) {
    switch (source) {
    case Source::memory: return "Memory";
    case Source::reader: return "Reader";
    case Source::file: return "File";
    case Source::pipe: return "Pipe";
    }
    return "?";
}

// A reader over bytes that hands out at most `most` bytes a call (short
// reads), and fails with -1 once `fail_at` bytes are read, if set.
struct ByteReader {
    const Bytes* bytes;
    size_t at = 0;
    // At most 7 bytes a call, so even the header arrives over many short reads.
    size_t most = 7;
    // SIZE_MAX means the reader never fails.
    size_t fail_at = SIZE_MAX;
    // Counts every call, including failing and empty ones; this drives the every-third-call rule.
    int calls = 0;
};

// Returns -1 once at reaches fail_at. Otherwise it returns the smallest of the request, most, the
// bytes left and the room before fail_at, and 0 once the data is used up. For example, a 100-byte
// request with 50 bytes left gives 7, or 1 on every third call.
long read_bytes(void* user, void* buffer, size_t size) {
    auto* r = static_cast<ByteReader*>(user);
    ++r->calls;
    if (r->at >= r->fail_at) return -1;
    size_t count = std::min({size, r->most, r->bytes->size() - r->at, r->fail_at - r->at});
    // Every third call shorter still.
    if (r->calls % 3 == 0 && count > 1) count = 1;
    // Skipped when nothing is copied, so an empty Bytes never reaches memcpy.
    if (count > 0) memcpy(buffer, r->bytes->data() + r->at, count);
    r->at += count;
    return static_cast<long>(count);
}

struct Message {
    int kind;
    std::string text;
};

// The text is copied into a std::string at once, so the kept messages point into nothing the
// decoder owns.
void keep_message(void* user, int kind, const char* text) {
    static_cast<std::vector<Message>*>(user)->push_back({kind, text});
}

// A decoder on one input, its messages kept.
struct Decoder {
    pcxconv_decoder* d = nullptr;
    ByteReader reader;
    pcxtest::FilePtr file;
    std::vector<Message> messages;

    // Sets the decoder up in a fixed order: create, flags, message callback, then exactly one
    // input. Each step is checked with EXPECT, so a failing step is recorded and construction goes
    // on.
    Decoder(const Bytes& bytes, Source source, unsigned flags = 0,
            const pcxconv_limits* limits = nullptr, const pcxconv_allocator* allocator = nullptr) {
        d = pcxconv_create(allocator, limits);
        EXPECT_NE(d, nullptr);
        EXPECT_EQ(pcxconv_set_flags(d, flags), PCXCONV_OK);
        EXPECT_EQ(pcxconv_set_message_callback(d, keep_message, &messages), PCXCONV_OK);
        // The reader keeps a pointer to bytes, so bytes must outlive the Decoder.
        reader.bytes = &bytes;
        switch (source) {
        case Source::memory:
            EXPECT_EQ(pcxconv_set_memory(d, bytes.data(), bytes.size()), PCXCONV_OK);
            break;
        case Source::reader:
            EXPECT_EQ(pcxconv_set_reader(d, read_bytes, &reader), PCXCONV_OK);
            break;
        case Source::file:
            // The bytes are copied into a temporary file and rewound so decoding starts at offset
            // 0. The write is skipped for the empty file of the Empty case.
            file.reset(tmpfile());
            if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), file.get());
            rewind(file.get());
            EXPECT_EQ(pcxconv_set_file(d, file.get()), PCXCONV_OK);
            break;
        case Source::pipe:
            file = pcxtest::pipe_stream(bytes);
            EXPECT_EQ(pcxconv_set_file(d, file.get()), PCXCONV_OK);
            break;
        }
    }
    // pcxconv_destroy runs in the body, before the members are destroyed. The FILE and the
    // messages vector the decoder refers to therefore still exist while it is torn down.
    ~Decoder() { pcxconv_destroy(d); }
    // Copies are deleted because the decoder holds &messages and &reader; a copy would leave them
    // pointing into the original.
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
};

// Every row in format, a few rows a call; the status that ended it.
struct Rows {
    Bytes bytes;
    int status = PCXCONV_OK;
    uint32_t rows = 0;
};

// Calls pcxconv_decode_rows per_call rows at a time at a stride of pcxconv_row_bytes. From each
// row it keeps only width_bytes (three bytes a pixel for RGB, four for RGBA, one for indices). It
// stops at the first status other than PCXCONV_OK, which is PCXCONV_END or an error.
Rows decode_all(pcxconv_decoder* d, const pcxconv_info& info, int format, uint32_t per_call = 5) {
    Rows got;
    const size_t row_bytes = pcxconv_row_bytes(d, format);
    const size_t width_bytes = format == PCXCONV_FORMAT_RGB    ? 3 * size_t{info.width}
                               : format == PCXCONV_FORMAT_RGBA ? 4 * size_t{info.width}
                                                               : size_t{info.width};
    Bytes buffer(row_bytes * per_call + 1);
    for (;;) {
        uint32_t decoded = 0;
        got.status = pcxconv_decode_rows(d, format, buffer.data(), row_bytes, per_call, &decoded);
        // A call never reports more rows than it was asked for.
        EXPECT_LE(decoded, per_call);
        // Rows are kept before the status is checked, so rows delivered by the call that returns
        // PCXCONV_END or an error still count.
        for (uint32_t r = 0; r < decoded; ++r)
            got.bytes.insert(got.bytes.end(), buffer.begin() + static_cast<long>(r * row_bytes),
                             buffer.begin() + static_cast<long>(r * row_bytes + width_bytes));
        got.rows += decoded;
        if (got.status != PCXCONV_OK) break;
    }
    return got;
}

// Appends an opaque alpha of 255 to every r, g, b triple; for example, {1, 2, 3} becomes {1, 2, 3,
// 255}. This is what RGBA rows of an image without alpha must be.
Bytes with_alpha(const Bytes& rgb) {
    Bytes rgba;
    for (size_t i = 0; i < rgb.size(); i += 3) {
        rgba.insert(rgba.end(), rgb.begin() + static_cast<long>(i),
                    rgb.begin() + static_cast<long>(i + 3));
        rgba.push_back(255);
    }
    return rgba;
}

// True for every layout below 8 bits and for 8 bits in one plane. Only these layouts are also
// checked as rows of indices.
bool indexed(const Layout& layout) {
    return layout.bits_per_pixel < 8 || layout.planes == 1;
}

// --- every layout from every source ---

class EveryLayoutAndSource : public ::testing::TestWithParam<std::tuple<Layout, Source>> {};

TEST_P(EveryLayoutAndSource, RowsAreTheImage) {
    const auto [layout, source] = GetParam();
    const Fixture f = make_fixture(layout);
    std::vector<int> formats = {PCXCONV_FORMAT_RGB, PCXCONV_FORMAT_RGBA};
    if (indexed(layout)) formats.push_back(PCXCONV_FORMAT_INDICES);
    for (const int format : formats) {
        SCOPED_TRACE(format);
        // A fresh decoder for each format, because decode_all runs the previous one to
        // PCXCONV_END.
        Decoder decoder(f.file, source);
        pcxconv_info info;
        ASSERT_EQ(pcxconv_read_header(decoder.d, &info), PCXCONV_OK) << pcxconv_message(decoder.d);
        EXPECT_EQ(info.width, static_cast<uint32_t>(f.width));
        EXPECT_EQ(info.height, static_cast<uint32_t>(f.height));
        EXPECT_EQ(info.bits_per_pixel, layout.bits_per_pixel);
        EXPECT_EQ(info.planes, layout.planes);
        const Rows rows = decode_all(decoder.d, info, format);
        EXPECT_EQ(rows.status, PCXCONV_END) << pcxconv_message(decoder.d);
        EXPECT_EQ(rows.rows, info.height);
        // Rows of indices are compared with f.indices, RGB with f.rgb, and RGBA with f.rgb made
        // opaque.
        const Bytes& expected = format == PCXCONV_FORMAT_RGB    ? f.rgb
                                : format == PCXCONV_FORMAT_INDICES ? f.indices
                                                                   : with_alpha(f.rgb);
        EXPECT_TRUE(rows.bytes == expected) << "rows differ";
        // Without the trace flag, any messages must begin with a report; only the first message is
        // checked.
        EXPECT_TRUE(decoder.messages.empty() ||
                    decoder.messages.front().kind == PCXCONV_MESSAGE_REPORT);
    }
}

std::string layout_and_source_name(
    const ::testing::TestParamInfo<std::tuple<Layout, Source>>& info) {
    return std::string(std::get<0>(info.param).name) + source_name(std::get<1>(info.param));
}

// Every layout is crossed with all four sources.
INSTANTIATE_TEST_SUITE_P(Api, EveryLayoutAndSource,
                         ::testing::Combine(::testing::ValuesIn(pcxtest::every_layout),
                                            ::testing::Values(Source::memory, Source::reader,
                                                              Source::file, Source::pipe)),
                         layout_and_source_name);

// The 256-colour palette: before the first row from any input (a second
// pass), after the last from a stream that passed over the data once.
class EverySource : public ::testing::TestWithParam<Source> {};

TEST_P(EverySource, PaletteBeforeOrAfterTheRows) {
    const Source source = GetParam();
    // 8 bits in one plane, 37 by 250, with its palette behind the image data.
    const Fixture f = make_fixture({"Colours256", 8, 1});
    for (const bool before : {true, false}) {
        SCOPED_TRACE(before ? "before" : "after");
        Decoder decoder(f.file, source);
        pcxconv_info info;
        ASSERT_EQ(pcxconv_read_header(decoder.d, &info), PCXCONV_OK);
        // The header announces a trailing palette that is not yet read.
        EXPECT_EQ(info.palette_kind, PCXCONV_PALETTE_TRAILING);
        EXPECT_FALSE(info.palette_ready);
        if (before) {
            // Read before any row, the palette makes the decoder reach the end of the data first.
            ASSERT_EQ(pcxconv_read_palette(decoder.d, &info), PCXCONV_OK);
        }
        // 64 rows a call over 250 rows: three full calls, then 58 rows.
        const Rows rows = decode_all(decoder.d, info, PCXCONV_FORMAT_INDICES, 64);
        EXPECT_EQ(rows.status, PCXCONV_END);
        EXPECT_TRUE(rows.bytes == f.indices);
        if (!before) {
            // After the last row, the palette follows the data directly.
            EXPECT_EQ(pcxconv_read_palette(decoder.d, &info), PCXCONV_OK)
                << pcxconv_message(decoder.d);
        }
        ASSERT_TRUE(info.palette_ready);
        // All 768 bytes must equal palette256().
        EXPECT_TRUE(Bytes(info.palette, info.palette + 768) == f.palette);
    }
}

INSTANTIATE_TEST_SUITE_P(Api, EverySource,
                         ::testing::Values(Source::memory, Source::reader, Source::file,
                                           Source::pipe),
                         [](const ::testing::TestParamInfo<Source>& param) {
                             return std::string(source_name(param.param));
                         });

// The rows are those the program writes, and its warnings and trace are
// the messages, in the same order (an image over 241 rows is traced).
class EveryLayout : public ::testing::TestWithParam<Layout> {};

TEST_P(EveryLayout, RowsAndMessagesAreTheProgramsOwn) {
    const Layout layout = GetParam();
    // Not const, because the header palette is overwritten below.
    Fixture f = make_fixture(layout);
    // A header palette whose entries are all alike: the standard one, with
    // the program's warning.
    if (layout.bits_per_pixel < 8) std::fill(f.file.begin() + 16, f.file.begin() + 64, 9);
    // The program's PPM output and messages, with tracing on so the trace lines can be compared
    // too.
    const pcxtest::RunResult program = pcxtest::run_pcxconv(f.file, {"--trace"});
    ASSERT_EQ(program.status, 0) << program.err;
    const pcxtest::Ppm ppm = pcxtest::parse_ppm(program.out);
    ASSERT_TRUE(ppm.valid);

    // The same trace flag as the program's --trace, so both produce trace messages.
    Decoder decoder(f.file, Source::memory, PCXCONV_FLAG_TRACE);
    pcxconv_info info;
    ASSERT_EQ(pcxconv_read_header(decoder.d, &info), PCXCONV_OK);
    // 17 does not divide 250, so the last call returns a partial batch.
    const Rows rows = decode_all(decoder.d, info, PCXCONV_FORMAT_RGB, 17);
    EXPECT_EQ(rows.status, PCXCONV_END);
    EXPECT_EQ(static_cast<int>(info.width), ppm.width);
    EXPECT_TRUE(rows.bytes == ppm.pixels) << "rows differ from the program's";
    std::vector<std::string> texts;
    // Reports are left out. Warnings and trace texts go through pcxtest::message before they are
    // compared with the program's list, which must match in order.
    for (const Message& m : decoder.messages)
        if (m.kind != PCXCONV_MESSAGE_REPORT) texts.push_back(pcxtest::message(m.text));
    EXPECT_EQ(texts, program.messages);
}

INSTANTIATE_TEST_SUITE_P(Api, EveryLayout, ::testing::ValuesIn(pcxtest::every_layout),
                         [](const ::testing::TestParamInfo<Layout>& param) {
                             return std::string(param.param.name);
                         });

// --- messages and choices ---

TEST(ApiMessages, ReportWarningsAndTraceByKind) {
    // 1 bit in one plane, its palette useless, wider than its lines hold.
    pcxtest::Header header = pcxtest::make_header(20, 2, 1, 1, 2);
    // Two rows of two bytes, as the header's BytesPerLine of 2 gives. Each line holds 16 one-bit
    // pixels, four fewer than Xmax 19 names.
    const Bytes file = pcxtest::encode_pcx(header, Bytes(4, 0xA5));
    Decoder decoder(file, Source::memory);
    pcxconv_info info;
    ASSERT_EQ(pcxconv_read_header(decoder.d, &info), PCXCONV_OK);
    // Four reports of the header fields come first, then the palette warning, then the truncation
    // warning, each with its exact text.
    const std::vector<std::pair<int, std::string>> expected = {
        {PCXCONV_MESSAGE_REPORT, "Version: 5"},
        {PCXCONV_MESSAGE_REPORT, "BitsPerPixel: 1"},
        {PCXCONV_MESSAGE_REPORT, "Xmin: 0   Ymin: 0   Xmax: 19   Ymax: 1"},
        {PCXCONV_MESSAGE_REPORT, "Planes: 1    BytesPerLine: 2    PaletteInfo: 1"},
        {PCXCONV_MESSAGE_WARNING, "warning - useless header palette, using builtin standard palette"},
        {PCXCONV_MESSAGE_WARNING, "warning - BytesPerLine = 2, truncating image to 16 pixels"},
    };
    // ASSERT stops the test here, so the indexing below stays within the vector.
    ASSERT_EQ(decoder.messages.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(decoder.messages[i].kind, expected[i].first);
        EXPECT_EQ(decoder.messages[i].text, expected[i].second);
    }
    // The width is cut to the 16 pixels the lines hold, and the two-entry standard palette is
    // black then white.
    EXPECT_EQ(info.width, 16u);
    EXPECT_EQ(info.palette_kind, PCXCONV_PALETTE_STANDARD);
    EXPECT_EQ(info.colours, 2);
    EXPECT_EQ(Bytes(info.palette, info.palette + 6), (Bytes{0, 0, 0, 255, 255, 255}));
}

// With no trace flag, decoding never produces a trace message.
TEST(ApiMessages, NoTraceUnlessAskedAndNoCallbackNeeded) {
    const Fixture f = make_fixture(pcxtest::every_layout[0]);
    Decoder decoder(f.file, Source::memory);
    pcxconv_info info;
    ASSERT_EQ(pcxconv_read_header(decoder.d, &info), PCXCONV_OK);
    EXPECT_EQ(decode_all(decoder.d, info, PCXCONV_FORMAT_RGB).status, PCXCONV_END);
    for (const Message& m : decoder.messages) EXPECT_NE(m.kind, PCXCONV_MESSAGE_TRACE);

    // Tracing is on but no callback is set; the image must still decode, with its messages going
    // nowhere.
    pcxconv_decoder* quiet = pcxconv_create(nullptr, nullptr);
    ASSERT_EQ(pcxconv_set_flags(quiet, PCXCONV_FLAG_TRACE), PCXCONV_OK);
    ASSERT_EQ(pcxconv_set_memory(quiet, f.file.data(), f.file.size()), PCXCONV_OK);
    ASSERT_EQ(pcxconv_read_header(quiet, &info), PCXCONV_OK);
    EXPECT_TRUE(decode_all(quiet, info, PCXCONV_FORMAT_RGB).bytes == f.rgb);
    pcxconv_destroy(quiet);
}

TEST(ApiChoices, StandardPaletteAndAlpha) {
    Fixture f = make_fixture({"FourPlanes", 1, 4});
    // The flag replaces the palette with the standard one. The file's own 48 header bytes remain
    // in header_palette.
    Decoder standard(f.file, Source::memory, PCXCONV_FLAG_STANDARD_PALETTE);
    pcxconv_info info;
    ASSERT_EQ(pcxconv_read_header(standard.d, &info), PCXCONV_OK);
    EXPECT_EQ(info.palette_kind, PCXCONV_PALETTE_STANDARD);
    EXPECT_TRUE(Bytes(info.palette, info.palette + 48) == pcxtest::standard_palette_bytes());
    EXPECT_TRUE(Bytes(info.header_palette, info.header_palette + 48) == distinct_palette16());

    // Four 8-bit planes as red, green, blue and alpha.
    pcxtest::Header header = pcxtest::make_header(2, 1, 8, 4, 2);
    const Bytes file = pcxtest::encode_pcx(header, {10, 11, 20, 21, 30, 31, 0, 128});
    // With the alpha flag the fourth plane is alpha, so the pixels are (10, 20, 30, 0) and (11,
    // 21, 31, 128).
    Decoder alpha(file, Source::memory, PCXCONV_FLAG_ALPHA);
    ASSERT_EQ(pcxconv_read_header(alpha.d, &info), PCXCONV_OK);
    EXPECT_EQ(info.layout, PCXCONV_LAYOUT_RGB_ALPHA);
    EXPECT_EQ(decode_all(alpha.d, info, PCXCONV_FORMAT_RGBA).bytes,
              (Bytes{10, 20, 30, 0, 11, 21, 31, 128}));
    // Without it the fourth plane scales the colour. 0 gives black, and 128 turns 11, 21, 31 into
    // 5, 10, 15; alpha is 255.
    Decoder intensity(file, Source::memory);
    ASSERT_EQ(pcxconv_read_header(intensity.d, &info), PCXCONV_OK);
    EXPECT_EQ(info.layout, PCXCONV_LAYOUT_RGB_INTENSITY);
    EXPECT_EQ(decode_all(intensity.d, info, PCXCONV_FORMAT_RGBA).bytes,
              (Bytes{0, 0, 0, 255, 5, 10, 15, 255}));
}

TEST(ApiChoices, UncompressedOnlyWhenAsked) {
    // 3 pixels, 2 rows and 3 planes with a BytesPerLine of 4, so each plane line has one padding
    // byte that rgb_pixels drops.
    pcxtest::Header header = pcxtest::make_header(3, 2, 8, 3, 4);
    const Bytes decoded = pcxtest::sample_bytes(pcxtest::decoded_size(header), 3);
    const Bytes file = pcxtest::encode_uncompressed_pcx(header, decoded);
    // By default a file with encoding 0 is refused with the program's message.
    Decoder refused(file, Source::memory);
    pcxconv_info info;
    EXPECT_EQ(pcxconv_read_header(refused.d, &info), PCXCONV_ERROR_UNCOMPRESSED);
    EXPECT_STREQ(pcxconv_message(refused.d), "unknown encoding scheme: 0");
    // With the flag the same file is read, here through the short-reading reader.
    Decoder read(file, Source::reader, PCXCONV_FLAG_UNCOMPRESSED);
    ASSERT_EQ(pcxconv_read_header(read.d, &info), PCXCONV_OK);
    EXPECT_EQ(info.encoding, 0);
    EXPECT_TRUE(decode_all(read.d, info, PCXCONV_FORMAT_RGB).bytes ==
                pcxtest::rgb_pixels(decoded, 3, 2, 4, 3));
}

// Packed indices are the rows as decoded: in place, with no copy, at a
// stride of pcxconv_row_bytes.
TEST(ApiRows, PackedIndicesInPlace) {
    // 16 pixels at 2 bits fill a BytesPerLine of 4 exactly, so the packed rows hold no padding and
    // must equal the decoded bytes.
    pcxtest::Header header = pcxtest::make_header(16, 3, 2, 1, 4);
    const Bytes decoded = pcxtest::sample_bytes(pcxtest::decoded_size(header), 5);
    const Bytes file = pcxtest::encode_pcx(header, decoded);
    Decoder decoder(file, Source::memory);
    pcxconv_info info;
    ASSERT_EQ(pcxconv_read_header(decoder.d, &info), PCXCONV_OK);
    EXPECT_EQ(info.index_depth, 2);
    ASSERT_EQ(pcxconv_row_bytes(decoder.d, PCXCONV_FORMAT_PACKED_INDICES), 4u);
    // Three rows of 4 bytes each.
    Bytes rows(12);
    uint32_t decoded_rows = 0;
    EXPECT_EQ(pcxconv_decode_rows(decoder.d, PCXCONV_FORMAT_PACKED_INDICES, rows.data(), 4, 3,
                                  &decoded_rows),
              PCXCONV_OK);
    EXPECT_EQ(decoded_rows, 3u);
    EXPECT_EQ(rows, decoded);
    // After all three rows, the next call reports the end.
    EXPECT_EQ(pcxconv_decode_rows(decoder.d, PCXCONV_FORMAT_PACKED_INDICES, rows.data(), 4, 3,
                                  &decoded_rows),
              PCXCONV_END);
}

// RGB and RGBA rows of every width up to 40 are the image's, and not a
// byte of the caller's memory beyond each row is written: rows back to
// back in a buffer that ends with the last (exactly its size, for the
// sanitizers), rows back to back with guard bytes behind the last, and
// rows at a stride with bytes between them. Colour rows of indices are
// looked up in steps of several pixels, whose stores reach past a row's
// last pixel; each width ends a row at another point of a step.
enum class Room { guard_behind, padded_stride, exact };

TEST(ApiRows, EveryWidthFillsItsRowsAndNothingElse) {
    // Every byte outside the rows starts as 0xA5 and must still be 0xA5 afterwards.
    constexpr uint8_t canary = 0xA5;
    constexpr size_t guard = 40;
    constexpr size_t padding = 11;
    constexpr int height = 3;
    for (const Layout& layout : pcxtest::every_layout) {
        for (const int format : {PCXCONV_FORMAT_RGB, PCXCONV_FORMAT_RGBA}) {
            const size_t pixel = format == PCXCONV_FORMAT_RGB ? 3 : 4;
            for (int width = 1; width <= 40; ++width) {
                // The seed is the width, so each width decodes different data.
                const Fixture f = make_fixture(layout, width, height, static_cast<uint32_t>(width));
                const Bytes expected = pixel == 3 ? f.rgb : with_alpha(f.rgb);
                const size_t row_bytes = pixel * static_cast<size_t>(width);
                for (const Room room : {Room::guard_behind, Room::padded_stride, Room::exact}) {
                    SCOPED_TRACE(::testing::Message()
                                 << layout.name << (pixel == 3 ? " RGB" : " RGBA") << " width "
                                 << width << " room " << static_cast<int>(room));
                    Decoder decoder(f.file, Source::memory);
                    pcxconv_info info;
                    ASSERT_EQ(pcxconv_read_header(decoder.d, &info), PCXCONV_OK);
                    // RGB and RGBA rows carry no padding: the library's row size is exactly 3 or 4
                    // bytes per pixel.
                    ASSERT_EQ(pcxconv_row_bytes(decoder.d, format), row_bytes);
                    // With padded_stride there are 11 unwritten bytes between rows; the other two
                    // layouts put rows back to back.
                    const size_t stride =
                        room == Room::padded_stride ? row_bytes + padding : row_bytes;
                    // guard_behind adds 40 bytes after the last row; exact and padded_stride end
                    // the buffer with the last row's stride.
                    const size_t size = stride * height + (room == Room::guard_behind ? guard : 0);
                    // Allocated exactly, so that a write past its end is a
                    // sanitizer's finding too.
                    std::unique_ptr<uint8_t[]> buffer(new uint8_t[size]);
                    memset(buffer.get(), canary, size);
                    uint32_t decoded = 0;
                    ASSERT_EQ(pcxconv_decode_rows(decoder.d, format, buffer.get(), stride,
                                                  height, &decoded),
                              PCXCONV_OK)
                        << pcxconv_message(decoder.d);
                    ASSERT_EQ(decoded, static_cast<uint32_t>(height));
                    Bytes rows;
                    size_t untouched = 0;
                    // Each byte is classed as in a row or beside one. For example, at width 2 in
                    // RGB the stride is 17, so offset 20 (20 % 17 = 3) is in the second row and
                    // offset 10 is padding.
                    for (size_t at = 0; at < size; ++at) {
                        const bool in_row = at < stride * height && at % stride < row_bytes;
                        if (in_row)
                            rows.push_back(buffer[at]);
                        else
                            untouched += buffer[at] == canary;
                    }
                    // All bytes beside the rows must still hold the canary.
                    EXPECT_EQ(untouched, size - rows.size()) << "bytes beside the rows written";
                    EXPECT_TRUE(rows == expected) << "rows differ";
                }
            }
        }
    }
}

TEST(ApiRows, CallsOutOfOrderAreRefusedAndChangeNothing) {
    const Fixture f = make_fixture({"Rgb", 8, 3}, 5, 4);
    Decoder decoder(f.file, Source::memory);
    pcxconv_info info;
    uint8_t row[64];
    uint32_t got = 0;
    // Decoding before the header is read is refused.
    EXPECT_EQ(pcxconv_decode_rows(decoder.d, PCXCONV_FORMAT_RGB, row, 15, 1, &got),
              PCXCONV_ERROR_USAGE);
    // The constructor already set an input, so a second one is refused.
    EXPECT_EQ(pcxconv_set_memory(decoder.d, f.file.data(), f.file.size()), PCXCONV_ERROR_USAGE);
    ASSERT_EQ(pcxconv_read_header(decoder.d, &info), PCXCONV_OK);
    EXPECT_EQ(pcxconv_read_header(decoder.d, &info), PCXCONV_ERROR_USAGE);
    // An RGB image has no trailing palette to read.
    EXPECT_EQ(pcxconv_read_palette(decoder.d, &info), PCXCONV_ERROR_USAGE);
    // A colour image has no indices, so its row size for indices is 0 and decoding indices is
    // refused.
    EXPECT_EQ(pcxconv_row_bytes(decoder.d, PCXCONV_FORMAT_INDICES), 0u);
    EXPECT_EQ(pcxconv_decode_rows(decoder.d, PCXCONV_FORMAT_INDICES, row, 64, 1, &got),
              PCXCONV_ERROR_USAGE);
    // 14 bytes is one byte short of a 5-pixel RGB row.
    EXPECT_EQ(pcxconv_decode_rows(decoder.d, PCXCONV_FORMAT_RGB, row, 14, 1, &got),
              PCXCONV_ERROR_USAGE);  // a stride shorter than a row
    // None of the refused calls moved the decoder: all rows still arrive from the first.
    EXPECT_EQ(decode_all(decoder.d, info, PCXCONV_FORMAT_RGB).bytes, f.rgb);
}

// --- failures ---

struct FailureCase {
    const char* name;
    Bytes file;
    int status;
    std::string message;
    // If true, the header reads cleanly and the failure comes while decoding rows.
    bool in_rows;  // found by the rows, not the header
};

// Only the header bytes, with no image data behind them.
Bytes header_bytes(const pcxtest::Header& header) {
    return pcxtest::encode_header(header);
}

std::vector<FailureCase> failure_cases() {
    std::vector<FailureCase> cases;
    const pcxtest::Header rgb = pcxtest::make_header(4, 3, 8, 3);
    // 36 is 3 rows times 3 planes times 4 bytes a plane line.
    const Bytes rgb_file = pcxtest::encode_pcx(rgb, pcxtest::sample_bytes(36, 1));
    // Takes the header by value, applies one change to the copy and returns just that header's
    // bytes.
    auto with = [](pcxtest::Header h, auto change) {
        change(h);
        return header_bytes(h);
    };
    // 0x0B instead of the PCX identifier 0x0A.
    cases.push_back({"Magic", with(rgb, [](auto& h) { h.identifier = 0x0B; }),
                     PCXCONV_ERROR_FORMAT, "bad magic number - not a PCX file", false});
    cases.push_back({"Encoding", with(rgb, [](auto& h) { h.encoding = 2; }), PCXCONV_ERROR_FORMAT,
                     "unknown encoding scheme: 2", false});
    // Both bounds are set in one comma expression, with xmin above xmax.
    cases.push_back({"XBounds",
                     with(rgb, [](auto& h) { h.xmin = 10, h.xmax = 9; }), PCXCONV_ERROR_FORMAT,
                     "Invalid PCX input:  minimum X value (10) is greater than maximum X value "
                     "(9).",
                     false});
    cases.push_back({"YBounds", with(rgb, [](auto& h) { h.ymin = -2, h.ymax = -3; }),
                     PCXCONV_ERROR_FORMAT,
                     "Invalid PCX input:  minimum Y value (-2) is greater than maximum Y value "
                     "(-3).",
                     false});
    cases.push_back({"Layout", with(rgb, [](auto& h) { h.planes = 2; }), PCXCONV_ERROR_FORMAT,
                     "can't handle 8 bits per pixel image with 2 planes", false});
    cases.push_back({"NegativeBytesPerLine", with(rgb, [](auto& h) { h.bytes_per_line = -1; }),
                     PCXCONV_ERROR_FORMAT, "Invalid PCX input:  BytesPerLine (-1) is negative.",
                     false});
    // Cut at 100 bytes, the file ends inside the header after its 16-bit fields. Cut at 5, it ends
    // inside Xmin, the 16-bit field at offsets 4 and 5, which gives a different message.
    cases.push_back({"HeaderInAByte", Bytes(rgb_file.begin(), rgb_file.begin() + 100),
                     PCXCONV_ERROR_TRUNCATED, "unexpected end of file", false});
    cases.push_back({"HeaderInAnInteger", Bytes(rgb_file.begin(), rgb_file.begin() + 5),
                     PCXCONV_ERROR_TRUNCATED, "EOF/error reading integer from input file.",
                     false});
    cases.push_back({"Empty", {}, PCXCONV_ERROR_TRUNCATED, "unexpected end of file", false});
    // The header is whole but the run-length data is short by 5 bytes, so the failure appears
    // while decoding rows.
    cases.push_back({"ImageData", Bytes(rgb_file.begin(), rgb_file.end() - 5),
                     PCXCONV_ERROR_TRUNCATED, "unexpected end of file", true});
    const pcxtest::Header c256 = pcxtest::make_header(4, 3, 8, 1);
    Bytes bad_signature = pcxtest::encode_pcx(c256, Bytes(12, 1), 0, Bytes(768, 2));
    // 769 bytes from the end is the byte just before the 768-byte palette: the signature, which
    // must be 12. Here it is set to 10.
    bad_signature[bad_signature.size() - 769] = 0x0A;
    cases.push_back({"Signature", bad_signature, PCXCONV_ERROR_FORMAT,
                     "bad color map signature.  In a 1-plane PCX image such as this, we expect "
                     "a magic number of 12 in the byte following the raster, to introduce the "
                     "color map.  Instead, this image has 10.",
                     true});
    const Bytes palette_cut = pcxtest::encode_pcx(c256, Bytes(12, 1), 0, Bytes(768, 2));
    // The palette is one byte short, so its last byte is missing.
    cases.push_back({"PaletteCut", Bytes(palette_cut.begin(), palette_cut.end() - 1),
                     PCXCONV_ERROR_TRUNCATED, "unexpected end of file", true});
    return cases;
}

// Standard error, as the calls in between leave it.
struct StderrCapture {
    int saved;
    pcxtest::FilePtr file{tmpfile()};
    // The fd of standard error is saved, then pointed at a temporary file. The fflush first sends
    // any buffered text to the real standard error.
    StderrCapture() : saved(dup(STDERR_FILENO)) {
        fflush(stderr);
        dup2(fileno(file.get()), STDERR_FILENO);
    }
    // Flushes, restores fd 2, closes the saved copy and reads back what was written in between.
    // Since it closes the saved fd, it is called once.
    std::string text() {
        fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
        std::string out;
        rewind(file.get());
        for (int c; (c = getc(file.get())) != EOF;) out += static_cast<char>(c);
        return out;
    }
};

TEST(ApiFailures, EveryErrorOfTheProgramFromEverySource) {
    for (const FailureCase& c : failure_cases()) {
        for (const Source source : {Source::memory, Source::reader, Source::file}) {
            SCOPED_TRACE(std::string(c.name) + " " + source_name(source));
            StderrCapture err;
            std::string message;
            int status = PCXCONV_OK;
            int after = PCXCONV_OK;
            {
                Decoder decoder(c.file, source);
                pcxconv_info info;
                status = pcxconv_read_header(decoder.d, &info);
                if (c.in_rows) {
                    ASSERT_EQ(status, PCXCONV_OK) << pcxconv_message(decoder.d);
                    status = decode_all(decoder.d, info, PCXCONV_FORMAT_RGB).status;
                }
                message = pcxconv_message(decoder.d);
                // Once a call has failed, every further call returns PCXCONV_ERROR_FAILED.
                after = pcxconv_read_header(decoder.d, &info);
            }
            EXPECT_EQ(status, c.status);
            EXPECT_EQ(message, c.message);
            EXPECT_EQ(after, PCXCONV_ERROR_FAILED) << "a failed decoder can only be destroyed";
            EXPECT_EQ(err.text(), "");
            // The program says the same.
            if (source == Source::memory) {
                const pcxtest::RunResult program = pcxtest::run_pcxconv(c.file);
                ASSERT_FALSE(program.messages.empty());
                EXPECT_EQ(program.messages.back(), pcxtest::message(c.message));
            }
        }
    }
}

// A file cut short gives the rows before the cut, then the failure.
TEST(ApiFailures, RowsBeforeTheEndArriveBeforeIt) {
    // 8 pixels, 40 rows, 3 planes with a BytesPerLine of 8: each row decodes to 24 bytes.
    pcxtest::Header header = pcxtest::make_header(8, 40, 8, 3, 8);
    const Bytes decoded = pcxtest::sample_bytes(pcxtest::decoded_size(header), 11);
    const Bytes whole = pcxtest::encode_pcx(header, decoded, 24);  // runs stop at each row
    // The number of encoded bytes the first ten rows take, after the header.
    const pcxtest::ReferenceDecoding ten = pcxtest::reference_decode(
        Bytes(whole.begin() + pcxtest::header_size, whole.end()), 10 * 24);
    // The cut keeps one byte of the eleventh row, so exactly ten rows are complete.
    const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(pcxtest::header_size +
                                                                      ten.consumed + 1));
    for (const Source source : {Source::memory, Source::reader, Source::pipe}) {
        SCOPED_TRACE(source_name(source));
        Decoder decoder(cut, source);
        pcxconv_info info;
        ASSERT_EQ(pcxconv_read_header(decoder.d, &info), PCXCONV_OK);
        const Rows rows = decode_all(decoder.d, info, PCXCONV_FORMAT_RGB, 64);
        EXPECT_EQ(rows.status, PCXCONV_ERROR_TRUNCATED);
        EXPECT_EQ(rows.rows, 10u);
        const Bytes all = pcxtest::rgb_pixels(decoded, 8, 40, 8, 3);
        // Ten rows of 8 RGB pixels are 240 bytes.
        EXPECT_EQ(rows.bytes, Bytes(all.begin(), all.begin() + 240));
    }
}

TEST(ApiFailures, AReaderThatFailsEndsTheInput) {
    const Fixture f = make_fixture({"Rgb", 8, 3}, 20, 30);
    // Failure at 0 and at 60 falls within the header; failure at 400 falls in the image data.
    for (const size_t fail_at : {size_t{0}, size_t{60}, size_t{400}}) {
        SCOPED_TRACE(fail_at);
        Decoder decoder(f.file, Source::reader);
        decoder.reader.fail_at = fail_at;
        pcxconv_info info;
        int status = pcxconv_read_header(decoder.d, &info);
        // The header only reads cleanly when the reader fails at or after the header's end.
        if (fail_at >= pcxtest::header_size) {
            ASSERT_EQ(status, PCXCONV_OK);
            status = decode_all(decoder.d, info, PCXCONV_FORMAT_RGB).status;
        }
        EXPECT_EQ(status, PCXCONV_ERROR_TRUNCATED);
        // A failing reader is reported as the end of the input.
        EXPECT_TRUE(strstr(pcxconv_message(decoder.d), "end of file") != nullptr);
    }
}

// --- limits and memory ---

// An allocator that counts, and fails once told to.
struct CountingAllocator {
    long live = 0;
    long calls = 0;
    // The first fail_after allocations succeed and every later one returns null; a refused call is
    // not counted.
    long fail_after = -1;  // calls allowed; -1: all
};

// Counts only allocations that succeed, so calls stays at fail_after once failures begin.
void* count_allocate(void* user, size_t size) {
    auto* a = static_cast<CountingAllocator*>(user);
    if (a->fail_after >= 0 && a->calls >= a->fail_after) return nullptr;
    ++a->calls;
    ++a->live;
    return malloc(size);
}

// Never fails. A null block makes it an allocation, so it adds to live.
void* count_reallocate(void* user, void* memory, size_t size) {
    auto* a = static_cast<CountingAllocator*>(user);
    ++a->calls;
    if (memory == nullptr) ++a->live;
    return realloc(memory, size);
}

// A null block is ignored, so live only drops for blocks actually handed out.
void count_release(void* user, void* memory) {
    if (memory == nullptr) return;
    --static_cast<CountingAllocator*>(user)->live;
    free(memory);
}

pcxconv_allocator counting(CountingAllocator* a) {
    // The fields in order are allocate, reallocate, release and the user pointer.
    return {count_allocate, count_reallocate, count_release, a};
}

TEST(ApiLimits, OverALimitFailsBeforeTheImageTakesMemory) {
    // 1000 by 200, 8 bits in one plane, so each limit below is just one under the image.
    const Fixture f = make_fixture({"Colours256", 8, 1}, 1000, 200);
    const struct {
        const char* name;
        pcxconv_limits limits;
        const char* message;
    } cases[] = {
        {"Width", {999, 0, 0}, "the image is 1000 pixels wide, more than the limit of 999"},
        {"Height", {0, 199, 0}, "the image is 200 pixels high, more than the limit of 199"},
        {"Memory", {0, 0, 100000}, "more than the limit of 100000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CountingAllocator counter;
        const pcxconv_allocator allocator = counting(&counter);
        Decoder decoder(f.file, Source::memory, 0, &c.limits, &allocator);
        // Allocations made while creating the decoder and setting its input are excluded, so only
        // the header read is measured.
        const long before = counter.calls;
        pcxconv_info info;
        EXPECT_EQ(pcxconv_read_header(decoder.d, &info), PCXCONV_ERROR_LIMIT);
        EXPECT_TRUE(strstr(pcxconv_message(decoder.d), c.message) != nullptr)
            << pcxconv_message(decoder.d);
        EXPECT_EQ(counter.calls, before) << "nothing taken for the image";
    }
    // At the limits exactly, it decodes.
    const pcxconv_limits exact = {1000, 200, 0};
    Decoder decoder(f.file, Source::memory, 0, &exact);
    pcxconv_info info;
    ASSERT_EQ(pcxconv_read_header(decoder.d, &info), PCXCONV_OK);
    EXPECT_TRUE(decode_all(decoder.d, info, PCXCONV_FORMAT_RGB, 64).bytes == f.rgb);
}

// The limit is on the image's rows and the data it keeps: a small image
// that keeps none decodes from every kind of input under a limit far below
// the decoder's own state (its input buffer among it), in a build with the
// row arena or without.
TEST(ApiLimits, TheDecodersOwnStateIsNotCountedAgainstTheMemoryLimit) {
    const Fixture f = make_fixture({"Rgb", 8, 3}, 40, 8);
    // 16 << 10 is 16384 bytes.
    const pcxconv_limits limits = {0, 0, 16 << 10};
    for (const Source source : {Source::memory, Source::reader, Source::file}) {
        SCOPED_TRACE(source_name(source));
        Decoder decoder(f.file, source, 0, &limits);
        pcxconv_info info;
        ASSERT_EQ(pcxconv_read_header(decoder.d, &info), PCXCONV_OK) << pcxconv_message(decoder.d);
        EXPECT_TRUE(decode_all(decoder.d, info, PCXCONV_FORMAT_RGB, 8).bytes == f.rgb);
    }
}

// The memory limit holds for what the decoder keeps later, too: a pipe's
// image data kept for the second pass.
TEST(ApiLimits, MemoryLimitHoldsForKeptImageData) {
    const Fixture f = make_fixture({"Colours256", 8, 1}, 2000, 600);
    // 160 << 10 is 163840 bytes. Reading the palette before the rows, from a reader, makes the
    // decoder keep the image data, which here runs past that limit.
    const pcxconv_limits limits = {0, 0, 160 << 10};
    Decoder decoder(f.file, Source::reader, 0, &limits);
    pcxconv_info info;
    ASSERT_EQ(pcxconv_read_header(decoder.d, &info), PCXCONV_OK);
    EXPECT_EQ(pcxconv_read_palette(decoder.d, &info), PCXCONV_ERROR_LIMIT);
    EXPECT_TRUE(strstr(pcxconv_message(decoder.d), "memory limit") != nullptr);
}

// Each layout, 300 by 260 from a reader, as RGBA. More than one call shows the decoder's blocks
// come from the allocator, and live returns to zero once the decoder is destroyed.
TEST(ApiMemory, EveryBlockFromTheAllocatorAndBackAtTheEnd) {
    for (const Layout& layout : pcxtest::every_layout) {
        SCOPED_TRACE(layout.name);
        const Fixture f = make_fixture(layout, 300, 260);
        CountingAllocator counter;
        const pcxconv_allocator allocator = counting(&counter);
        {
            Decoder decoder(f.file, Source::reader, 0, nullptr, &allocator);
            pcxconv_info info;
            ASSERT_EQ(pcxconv_read_header(decoder.d, &info), PCXCONV_OK);
            EXPECT_TRUE(decode_all(decoder.d, info, PCXCONV_FORMAT_RGBA, 64).bytes ==
                        with_alpha(f.rgb));
        }
        EXPECT_GT(counter.calls, 1);
        EXPECT_EQ(counter.live, 0);
    }
}

// From a reader, a 256-colour image's data is kept for the second pass,
// in blocks that grow past what the decoder holds in itself.
TEST(ApiMemory, NoMemoryIsAStatusToo) {
    const Fixture f = make_fixture({"Colours256", 8, 1}, 1000, 600);
    int resource_failures = 0;
    // Each run lets 0 to 7 allocations through. Each run must end in PCXCONV_END or
    // PCXCONV_ERROR_RESOURCE, and must leave nothing live.
    for (long allowed = 0; allowed < 8; ++allowed) {
        SCOPED_TRACE(allowed);
        CountingAllocator counter;
        counter.fail_after = allowed;
        const pcxconv_allocator allocator = counting(&counter);
        // pcxconv_create can fail, most likely with no allocations allowed; then nothing is left
        // to release.
        pcxconv_decoder* d = pcxconv_create(&allocator, nullptr);
        if (d != nullptr) {
            ByteReader reader;
            reader.bytes = &f.file;
            // Reads of up to 4096 bytes make the kept image data grow in larger steps.
            reader.most = 4096;
            int status = pcxconv_set_reader(d, read_bytes, &reader);
            pcxconv_info info;
            // Each step runs only while the previous one succeeded, so status holds the first
            // failure.
            if (status == PCXCONV_OK) status = pcxconv_read_header(d, &info);
            if (status == PCXCONV_OK) status = decode_all(d, info, PCXCONV_FORMAT_RGB, 64).status;
            EXPECT_TRUE(status == PCXCONV_END || status == PCXCONV_ERROR_RESOURCE) << status;
            if (status == PCXCONV_ERROR_RESOURCE) {
                ++resource_failures;
                EXPECT_TRUE(strstr(pcxconv_message(d), "out of memory") != nullptr);
            }
            pcxconv_destroy(d);
        }
        EXPECT_EQ(counter.live, 0);
    }
    // At least one of the eight runs must hit an allocation failure.
    EXPECT_GT(resource_failures, 0);
}

// --- threads ---

// Two decoders on two threads at once, on different files, each with its
// own messages: neither sees the other's state (run under
// ThreadSanitizer by make test-tsan).
TEST(ApiThreads, TwoDecodersAtOnce) {
    // Different layouts, sizes and seeds, so mixed-up state would show in the rows.
    const Fixture first = make_fixture({"Colours256", 8, 1}, 301, 400, 1);
    const Fixture second = make_fixture({"RgbIntensity", 8, 4}, 257, 300, 2);
    struct Result {
        Bytes rows;
        size_t trace = 0;
        int status = 0;
    };
    // Four rounds, each with a fresh Decoder. The result holds the last round's rows, status and
    // trace count.
    auto decode = [](const Fixture* f, Source source, Result* result) {
        for (int round = 0; round < 4; ++round) {
            Decoder decoder(f->file, source, PCXCONV_FLAG_TRACE);
            pcxconv_info info;
            result->status = pcxconv_read_header(decoder.d, &info);
            if (result->status != PCXCONV_OK) return;
            const Rows rows = decode_all(decoder.d, info, PCXCONV_FORMAT_RGB, 9);
            result->status = rows.status;
            result->rows = rows.bytes;
            result->trace = 0;
            for (const Message& m : decoder.messages)
                if (m.kind == PCXCONV_MESSAGE_TRACE) ++result->trace;
        }
    };
    Result a, b;
    // One thread reads through the reader and the other from memory.
    std::thread one(decode, &first, Source::reader, &a);
    std::thread two(decode, &second, Source::memory, &b);
    one.join();
    two.join();
    EXPECT_EQ(a.status, PCXCONV_END);
    EXPECT_EQ(b.status, PCXCONV_END);
    EXPECT_TRUE(a.rows == first.rgb);
    EXPECT_TRUE(b.rows == second.rgb);
    // Tracing was on for both, so each must have received its own trace messages.
    EXPECT_GT(a.trace, 0u);
    EXPECT_GT(b.trace, 0u);
}

}  // namespace

// --- the fuzz target's promises ---

namespace {

// Runs ls -1 on the shell-quoted folder with its errors discarded, so a missing folder gives no
// names. Each line ended by a newline becomes folder/name.
std::vector<std::string> files_in(const std::string& folder) {
    std::vector<std::string> names;
    const pcxtest::RunResult listed =
        pcxtest::run_shell("ls -1 " + pcxtest::shell_quote(folder) + " 2>/dev/null");
    for (size_t start = 0, end; (end = listed.out.find('\n', start)) != std::string::npos;
         start = end + 1)
        names.push_back(folder + "/" + listed.out.substr(start, end - start));
    return names;
}

// A file that cannot be opened gives an empty input.
Bytes read_bytes_of(const std::string& path) {
    Bytes bytes;
    pcxtest::FilePtr file(fopen(path.c_str(), "rb"));
    if (!file) return bytes;
    for (int c; (c = getc(file.get())) != EOF;) bytes.push_back(static_cast<uint8_t>(c));
    return bytes;
}

}  // namespace

// Every choice the target's first byte makes, on a small image of every
// layout and on a cut one; a broken promise aborts the test program.
TEST(ApiFuzzTarget, EveryChoiceOnEveryLayout) {
    for (const Layout& layout : pcxtest::every_layout) {
        SCOPED_TRACE(layout.name);
        // 9 by 5 of every layout, passed whole and with its last 9 bytes cut off.
        const Fixture f = make_fixture(layout, 9, 5);
        for (const size_t cut : {size_t{0}, size_t{9}}) {
            for (int choice = 0; choice < 256; ++choice) {
                // The first byte of the fuzz input selects one of 256 choices; the PCX file
                // follows it.
                Bytes input = {static_cast<uint8_t>(choice)};
                input.insert(input.end(), f.file.begin(), f.file.end() - static_cast<long>(cut));
                api_fuzz_one(input.data(), input.size());
            }
        }
    }
}

// The inputs that once broke the program or the library, replayed.
TEST(ApiFuzzTarget, ReplaysTheFindings) {
    // At least one file must be found across both folders, so an empty or missing folder pair
    // fails the test.
    size_t replayed = 0;
    for (const char* folder : {PCXCONV_SOURCE_DIR "/tests/regressions",
                               PCXCONV_SOURCE_DIR "/tests/regressions-api"}) {
        for (const std::string& path : files_in(folder)) {
            SCOPED_TRACE(path);
            const Bytes input = read_bytes_of(path);
            api_fuzz_one(input.data(), input.size());
            ++replayed;
        }
    }
    EXPECT_GT(replayed, 0u);
}
