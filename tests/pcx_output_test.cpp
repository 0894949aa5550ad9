// PCX output (--format=pcx), end to end: the real binary writes PCX from
// PCX, PNM and PNG inputs, and what it wrote is checked three ways: its
// bytes against the format's rules (runs within a plane line, padding
// zero, the trailing palette), its decoding by pcxconv, and its decoding
// by Pillow (/usr/bin/python3, tests/support/read_pcx.py) for the layouts
// Pillow reads (1 bit in 1, 2 or 4 planes, 8 bits, RGB).
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "file_tree.h"
#include "pcx_encoder.h"
#include "pcx_layouts.h"
#include "png_encoder.h"
#include "ppm_reader.h"
#include "reference_model.h"
#include "run_program.h"

using pcxtest::Bytes;
using pcxtest::message;
using pcxtest::RunResult;

namespace {

using pcxtest::shell_quote;

// Copies each char of a string into a byte vector; program output, fixture text and files read
// back all become Bytes this way, so they can be compared byte for byte.
Bytes bytes_of(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Reads a whole file as Bytes; the side files that the Python readers leave next to their input
// are read back through this.
Bytes read_bytes(const std::string& path) {
    return bytes_of(pcxtest::read_file(path));
}

// --- what a written file holds ---

struct PcxFile {
    std::string error;  // empty when the file keeps every rule of the format
    // Filled straight from the 128-byte header: version from byte 1, encoding from byte 2, bits
    // per pixel from byte 3, planes from byte 65, BytesPerLine from bytes 66 and 67, palette info
    // from bytes 68 and 69.
    int version = 0, encoding = 0, bits_per_pixel = 0, planes = 0, bytes_per_line = 0;
    int palette_info = 0, width = 0, height = 0;
};

// Little-endian 16-bit value at an offset: bytes 0x4D, 0x00 give 77. The caller must leave at + 1
// inside the vector; inspect only reads offsets below 70, after it has checked for 128 bytes.
int u16(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8;
}

// Walks the image data as the format has it: each plane line decoded on
// its own, no run crossing into the next, every literal below 0xC0 and
// every run but one of a byte of 0xC0 or more longer than one, padding
// bits and bytes zero; then the trailing palette of an 8-bit image, and
// nothing behind it.
PcxFile inspect(const std::string& text) {
    const Bytes b = bytes_of(text);
    PcxFile f;
    // The header is 128 bytes and starts with 0x0A; a shorter file or one with another first byte
    // stops here, before any field is read.
    if (b.size() < 128 || b[0] != 0x0A) {
        f.error = "no PCX header";
        return f;
    }
    f.version = b[1];
    f.encoding = b[2];
    f.bits_per_pixel = b[3];
    // Width and height come from signed 16-bit window corners, Xmax − Xmin + 1: Xmin 0 and Xmax 76
    // give 77.
    f.width = static_cast<int16_t>(u16(b, 8)) - static_cast<int16_t>(u16(b, 4)) + 1;
    f.height = static_cast<int16_t>(u16(b, 10)) - static_cast<int16_t>(u16(b, 6)) + 1;
    f.planes = b[65];
    f.bytes_per_line = u16(b, 66);
    f.palette_info = u16(b, 68);
    // An odd BytesPerLine is recorded as the error, and the loop below then never runs, because it
    // checks for an empty error.
    if (f.bytes_per_line % 2 != 0) f.error = "odd BytesPerLine";
    // Bits of each plane line that hold pixels; the rest of the line is padding. For 77 pixels of
    // 1 bit this is 77 of the 80 bits in 10 bytes; for 8 bits it is 616 bits, leaving the 78th
    // byte all padding.
    const size_t used_bits = static_cast<size_t>(f.width) * f.bits_per_pixel;
    size_t at = 128;
    // Every row holds one encoded line per plane, so height × planes lines are decoded, each to
    // exactly BytesPerLine bytes.
    for (int line = 0; line < f.height * f.planes && f.error.empty(); ++line) {
        Bytes decoded;
        while (decoded.size() < static_cast<size_t>(f.bytes_per_line) && f.error.empty()) {
            if (at >= b.size()) {
                f.error = "image data ends early";
                break;
            }
            const uint8_t byte = b[at++];
            // A byte below 0xC0 stands for itself; only 0xC0 and above start a run.
            if (byte < 0xC0) {
                decoded.push_back(byte);
                continue;
            }
            // The low six bits give the run length: 0xC5 repeats the next byte 5 times, so a run
            // holds at most 63 bytes.
            const size_t count = byte & 0x3F;
            if (at >= b.size()) f.error = "a run without its byte";
            if (!f.error.empty()) break;
            const uint8_t value = b[at++];
            if (count == 0) f.error = "a run of 0";
            // A run of one is only needed for a value of 0xC0 or more, which can't be written as a
            // literal; a smaller value in a run of one is refused.
            if (count == 1 && value < 0xC0) f.error = "a literal written as a run of one";
            // Runs must end within their plane line: with BytesPerLine 10, 8 bytes decoded and a
            // run of 5, 13 > 10 is an error.
            if (decoded.size() + count > static_cast<size_t>(f.bytes_per_line))
                f.error = "a run crosses a plane line, at line " + std::to_string(line);
            // The bytes go in even when an error has just been set; the while condition then stops
            // the line and the check after the loop stops the whole walk.
            decoded.insert(decoded.end(), count, value);
        }
        if (!f.error.empty()) break;
        // Checks the padding bits one at a time, most significant first: bit 77 is byte 9 under
        // mask 0x80 >> 5, that is 0x04.
        for (size_t bit = used_bits; bit < decoded.size() * 8; ++bit)
            if (decoded[bit / 8] & (0x80 >> bit % 8)) {
                f.error = "padding not zero, in line " + std::to_string(line);
                break;
            }
    }
    if (!f.error.empty()) return f;
    // An 8-bit, one-plane image must be followed by exactly a signature byte and 768 palette
    // bytes; every other layout must end right after its image data.
    const size_t trailer = f.bits_per_pixel == 8 && f.planes == 1 ? 1 + 768 : 0;
    // The read position never passes the end of the file, since each read above checks for that
    // first, so this difference can't wrap.
    if (b.size() - at != trailer)
        f.error = std::to_string(b.size() - at) + " bytes behind the image data";
    else if (trailer && b[at] != 12)
        f.error = "no palette signature";
    return f;
}

// --- Pillow's reading ---

struct ReadPcx {
    std::string error;  // Pillow's message for a file it can't read
    std::string mode;   // "P WIDTH HEIGHT", "1 ...", "L ...", "RGB ..."
    // Each is the content of the side file with the same suffix, written by read_pcx.py next to
    // the PCX it read.
    Bytes rgb, palette, indices, grey;
};

// Writes each file to a scratch path, runs read_pcx.py once over all the paths, then reads back
// the side files per path and removes them. Result k belongs to file k. Starting Python once for
// many files is why callers collect their files and pass them together.
std::vector<ReadPcx> read_pcxs(const std::vector<std::string>& files) {
    std::vector<std::string> paths;
    std::string arguments;
    for (const std::string& file : files) {
        paths.push_back(pcxtest::scratch_path("output.pcx"));
        pcxtest::write_file(paths.back(), bytes_of(file));
        arguments += " " + shell_quote(paths.back());
    }
    const RunResult pillow = pcxtest::run_shell(
        "/usr/bin/python3 " + shell_quote(PCXCONV_SOURCE_DIR "/tests/support/read_pcx.py") + arguments);
    // EXPECT, not ASSERT, so that even after a failed run the side files are still read and
    // removed.
    EXPECT_EQ(pillow.status, 0) << pillow.err;
    std::vector<ReadPcx> read(files.size());
    for (size_t k = 0; k < files.size(); ++k) {
        const std::string& path = paths[k];
        read[k].error = pcxtest::read_file(path + ".error");
        read[k].mode = pcxtest::read_file(path + ".mode");
        read[k].rgb = read_bytes(path + ".rgb");
        read[k].palette = read_bytes(path + ".palette");
        read[k].indices = read_bytes(path + ".indices");
        read[k].grey = read_bytes(path + ".grey");
        // The empty suffix removes the PCX itself, and the others remove every side file, whether
        // or not the reader wrote it.
        for (const char* part : {"", ".error", ".mode", ".rgb", ".palette", ".indices", ".grey"})
            unlink((path + part).c_str());
    }
    return read;
}

// One file through the batch reader.
ReadPcx read_pcx(const std::string& file) {
    return read_pcxs({file})[0];
}

// --- fixtures ---

// Odd, and no layout's rows end on a byte; long enough for runs of 63 and
// more (sample_bytes makes runs of up to 80). A 1-bit plane line needs 10
// bytes, no padding byte: Pillow reads planes as if each were only as long
// as the pixels need, not BytesPerLine (the padding byte of odd lengths is
// covered by the writer's own tests and by pcxconv's decoding of the
// 8-bit and colour layouts, whose lines here end in one).
constexpr int width = 77;
// Six rows, so every layout has several lines and several planes to check for runs that cross
// them.
constexpr int height = 6;

// Only 8 bits in 3 or 4 planes (rgb and rgba) hold colours directly; every other layout holds
// palette indices.
bool paletted(const pcxtest::Layout& layout) {
    return !(layout.bits_per_pixel == 8 && layout.planes >= 3);
}

// Number of indices a layout can hold, 2 to the power of bits × planes: 1 bit in 4 planes gives
// 16, 8 bits in 1 plane give 256.
int colours(const pcxtest::Layout& layout) {
    return 1 << (layout.bits_per_pixel * layout.planes);
}

// The --layout name of a layout of the format.
std::string layout_name(int bits_per_pixel, int planes) {
    // Examples: 1 bit in 1 plane gives "1bit", in 3 planes "1bit3"; 2 bits in 1 plane give "2bit".
    if (bits_per_pixel == 1) return planes == 1 ? "1bit" : "1bit" + std::to_string(planes);
    if (bits_per_pixel == 8 && planes == 3) return "rgb";
    if (bits_per_pixel == 8 && planes == 4) return "rgba";
    return std::to_string(bits_per_pixel) + "bit";
}

struct Fixture {
    // The encoded PCX that the test feeds to pcxconv.
    Bytes file;
    Bytes palette;  // paletted: as the file holds it
    Bytes indices;  // paletted: width indices per row
};

// Distinct entries, none of them all alike (the standard palette would
// stand in for them).
Bytes distinct_palette(int entries, uint32_t seed) {
    // Entry i is (i × 17 + seed, 255 − i, i × 29 + 7), each cut to 8 bits; with seed 5, entry 2 is
    // (39, 253, 65). The green value alone differs for each of the 256 possible entries, so no two
    // entries match.
    Bytes palette;
    for (int i = 0; i < entries; ++i) {
        palette.push_back(static_cast<uint8_t>(i * 17 + seed));
        palette.push_back(static_cast<uint8_t>(255 - i));
        palette.push_back(static_cast<uint8_t>(i * 29 + 7));
    }
    return palette;
}

// Builds a PCX of width × height in a layout with a 16-entry header palette. A colour layout gets
// sample bytes for its whole decoded size. An 8-bit layout gets indices plus a 256-entry trailing
// palette. Layouts of fewer bits get their indices packed into plane lines, with the header
// palette cut to the layout's size. The indices kept in the fixture leave out the padding columns.
Fixture make_fixture(const pcxtest::Layout& layout, uint32_t seed) {
    pcxtest::Header header =
        pcxtest::make_header(width, height, layout.bits_per_pixel, layout.planes);
    const Bytes header_palette = distinct_palette(16, seed);
    std::copy(header_palette.begin(), header_palette.end(), header.color_map.begin());
    Fixture f;
    const size_t bytes_per_line = static_cast<size_t>(header.bytes_per_line);
    if (!paletted(layout)) {
        f.file = pcxtest::encode_pcx(
            header, pcxtest::sample_bytes(pcxtest::decoded_size(header), seed), bytes_per_line);
        return f;
    }
    // Indices per line, padding included: 8 bits with BytesPerLine 78 give 78; 1 bit with
    // BytesPerLine 10 gives 80.
    const size_t stride = bytes_per_line * 8 / layout.bits_per_pixel;
    const Bytes all =
        pcxtest::sample_bytes(stride * height, seed, static_cast<unsigned>(colours(layout)));
    // Keeps the first width indices of each stride, dropping the padding columns that the encoded
    // file still carries.
    for (int y = 0; y < height; ++y)
        f.indices.insert(f.indices.end(), all.begin() + static_cast<long>(y * stride),
                         all.begin() + static_cast<long>(y * stride + width));
    if (layout.bits_per_pixel == 8) {
        f.palette = distinct_palette(256, seed);
        f.file = pcxtest::encode_pcx(header, all, 0, f.palette);
        return f;
    }
    // The palette the file holds for this layout is the start of the header palette, 3 bytes per
    // index: 1bit4 takes 48 bytes, 1bit takes 6.
    f.palette = Bytes(header_palette.begin(), header_palette.begin() + 3 * colours(layout));
    f.file = pcxtest::encode_pcx(
        header, pcxtest::paletted_scan_lines(all, height, stride, layout.bits_per_pixel,
                                             layout.planes, header.bytes_per_line));
    return f;
}

// Linear search of every_layout by name; an unknown name throws, which makes the calling test
// fail.
const pcxtest::Layout& layout_named(const std::string& name) {
    for (const pcxtest::Layout& layout : pcxtest::every_layout)
        if (name == layout.name) return layout;
    throw std::runtime_error("no layout " + name);
}

// A PNG's palette and indices as Pillow reads them.
struct PngIndices {
    std::string error;
    Bytes palette, indices;
};

// Writes the PNG to a scratch path and runs read_png.py on it, keeping only the palette and
// indices. A nonzero exit stores the script's stderr as the error. The side files are read even
// then, and every side file the script may write is removed, including ones not read here.
PngIndices png_indices(const std::string& png) {
    const std::string path = pcxtest::scratch_path("decoded.png");
    pcxtest::write_file(path, bytes_of(png));
    const RunResult pillow = pcxtest::run_shell(
        "/usr/bin/python3 " + shell_quote(PCXCONV_SOURCE_DIR "/tests/support/read_png.py") + " " +
        shell_quote(path));
    PngIndices read;
    if (pillow.status != 0) read.error = pillow.err;
    read.palette = read_bytes(path + ".palette");
    read.indices = read_bytes(path + ".indices");
    for (const char* part :
         {"", ".mode", ".rgb", ".palette", ".indices", ".rgba", ".padding", ".filters", ".chunks"})
        unlink((path + part).c_str());
    return read;
}

// At most count bytes from the front; a shorter vector comes back whole, so a comparison then
// fails on its size and nothing is read past its end.
Bytes prefix(const Bytes& bytes, size_t count) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(std::min(count, bytes.size())));
}

// Pillow reads these layouts.
bool pillow_reads(int bits_per_pixel, int planes) {
    // Left out: 1 bit in 3 planes, 2 or 4 bits in one plane, and rgba. These are checked through
    // pcxconv's decoding alone.
    return (bits_per_pixel == 1 && (planes == 1 || planes == 2 || planes == 4)) ||
           (bits_per_pixel == 8 && (planes == 1 || planes == 3));
}

// What a written paletted PCX must decode to, by pcxconv (through an
// indexed PNG) and by Pillow: the fixture's indices, and its palette
// entry for entry, padded with zero to the layout's size.
void expect_indices_and_palette(const std::string& written, const Fixture& f,
                                const PcxFile& layout) {
    // pcxconv decodes the written PCX to an indexed PNG, and Pillow then reads its palette and
    // indices.
    const RunResult png = pcxtest::run_pcxconv(bytes_of(written), {"--format=png"});
    ASSERT_EQ(png.status, 0) << png.err;
    const PngIndices decoded = png_indices(png.out);
    ASSERT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.indices, f.indices) << "pcxconv's indices";
    // The palette entries the fixture set must come back unchanged, and every byte after them up
    // to the decoded palette's size must be zero.
    EXPECT_EQ(prefix(decoded.palette, f.palette.size()), f.palette) << "pcxconv's palette";
    for (size_t k = f.palette.size(); k < decoded.palette.size(); ++k)
        EXPECT_EQ(decoded.palette[k], 0) << "palette padding at " << k;

    // Only the parameter's bits per pixel and planes are used, to skip the Pillow check for
    // layouts Pillow doesn't read.
    if (!pillow_reads(layout.bits_per_pixel, layout.planes)) return;
    const ReadPcx pillow = read_pcx(written);
    ASSERT_EQ(pillow.error, "");
    EXPECT_EQ(pillow.indices, f.indices) << "Pillow's indices";
    // For 1 bit in one plane only the indices are compared with Pillow; palettes are compared only
    // for layouts of more than one bit per pixel.
    if (layout.bits_per_pixel * layout.planes > 1) {
        EXPECT_EQ(prefix(pillow.palette, f.palette.size()), f.palette) << "Pillow's palette";
    }
}

// --- the round trip, every layout ---

class PcxEveryLayout : public testing::TestWithParam<pcxtest::Layout> {};

// The layout that follows from the image: the smallest that holds it.
TEST_P(PcxEveryLayout, RewrittenInTheSmallestLayoutThatHoldsIt) {
    const pcxtest::Layout& layout = GetParam();
    const Fixture f = make_fixture(layout, 5);
    const RunResult pcx = pcxtest::run_pcxconv(f.file, {"--format=pcx"});
    ASSERT_EQ(pcx.status, 0) << pcx.err;
    EXPECT_EQ(pcx.err, "");
    const PcxFile written = inspect(pcx.out);
    ASSERT_EQ(written.error, "");
    EXPECT_EQ(written.version, 5);
    EXPECT_EQ(written.encoding, 1);
    EXPECT_EQ(written.width, width);
    EXPECT_EQ(written.height, height);
    // Expected layouts for n colours: 2 give 1bit, up to 16 give 1bit4, more give 8bit, and a
    // colour fixture gives rgb. A 2bit fixture (4 colours) is expected as 1bit4.
    const int n = paletted(layout) ? colours(layout) : 0;
    const std::string expected = !paletted(layout) ? "rgb"
                                 : n <= 2          ? "1bit"
                                 : n <= 16         ? "1bit4"
                                                   : "8bit";
    EXPECT_EQ(layout_name(written.bits_per_pixel, written.planes), expected);
    EXPECT_EQ(written.palette_info, 1);

    // Both files decoded to PPM by default; equal output means the rewrite kept every pixel.
    const RunResult original_ppm = pcxtest::run_pcxconv(f.file);
    const RunResult written_ppm = pcxtest::run_pcxconv(bytes_of(pcx.out));
    ASSERT_EQ(written_ppm.status, 0) << written_ppm.err;
    EXPECT_EQ(written_ppm.out, original_ppm.out) << "the same pixels";
    // A second run on the same input must give the same bytes.
    EXPECT_EQ(pcxtest::run_pcxconv(f.file, {"--format=pcx"}).out, pcx.out) << "the same bytes";

    if (paletted(layout)) {
        expect_indices_and_palette(pcx.out, f, written);
    } else {
        // A colour image has no indices to compare, so Pillow's RGB samples are checked against
        // the pixels of the fixture's PPM.
        const ReadPcx pillow = read_pcx(pcx.out);
        ASSERT_EQ(pillow.error, "");
        EXPECT_EQ(pillow.rgb, pcxtest::parse_ppm(original_ppm.out).pixels);
    }
}

// Asked for the original's own layout, the file decodes to the very same
// PNG (the same indices, palette and bit depth, or the same samples).
TEST_P(PcxEveryLayout, RewrittenInItsOwnLayoutDecodesAlike) {
    const pcxtest::Layout& layout = GetParam();
    const Fixture f = make_fixture(layout, 9);
    // The intensity plane is written back as what it is read as: alpha.
    const std::vector<std::string> read_options = layout.planes == 4 && layout.bits_per_pixel == 8
                                                      ? std::vector<std::string>{"--alpha"}
                                                      : std::vector<std::string>{};
    std::vector<std::string> options = read_options;
    options.push_back("--format=pcx");
    options.push_back("--layout=" + layout_name(layout.bits_per_pixel, layout.planes));
    const RunResult pcx = pcxtest::run_pcxconv(f.file, options);
    ASSERT_EQ(pcx.status, 0) << pcx.err;
    const PcxFile written = inspect(pcx.out);
    ASSERT_EQ(written.error, "");
    EXPECT_EQ(written.bits_per_pixel, layout.bits_per_pixel);
    EXPECT_EQ(written.planes, layout.planes);

    std::vector<std::string> png_options = read_options;
    png_options.push_back("--format=png");
    const RunResult original_png = pcxtest::run_pcxconv(f.file, png_options);
    const RunResult written_png = pcxtest::run_pcxconv(bytes_of(pcx.out), png_options);
    ASSERT_EQ(written_png.status, 0) << written_png.err;
    // Whole PNG files are compared, so bit depth and palette must match as well as pixels.
    EXPECT_EQ(written_png.out, original_png.out);
    if (paletted(layout)) expect_indices_and_palette(pcx.out, f, written);
}

// Out to PNG and back: the loop a modder makes.
TEST_P(PcxEveryLayout, ThroughPngAndBack) {
    const pcxtest::Layout& layout = GetParam();
    const Fixture f = make_fixture(layout, 13);
    const RunResult png = pcxtest::run_pcxconv(f.file, {"--format=png"});
    ASSERT_EQ(png.status, 0) << png.err;
    // The PNG goes back with the automatic layout, so this also checks that a PNG's indices
    // survive into the PCX.
    const RunResult pcx = pcxtest::run_pcxconv(bytes_of(png.out), {"--format=pcx"});
    ASSERT_EQ(pcx.status, 0) << pcx.err;
    const PcxFile written = inspect(pcx.out);
    ASSERT_EQ(written.error, "");
    EXPECT_EQ(pcxtest::run_pcxconv(bytes_of(pcx.out)).out, pcxtest::run_pcxconv(f.file).out);
    if (paletted(layout)) expect_indices_and_palette(pcx.out, f, written);
}

// Each instance is named after its layout, as in every_layout.
INSTANTIATE_TEST_SUITE_P(Layouts, PcxEveryLayout, testing::ValuesIn(pcxtest::every_layout),
                         [](const testing::TestParamInfo<pcxtest::Layout>& param) {
                             return std::string(param.param.name);
                         });

// --- --layout: images that fit and don't ---

const char* const all_layouts[] = {"1bit", "1bit2", "1bit3", "1bit4", "2bit",
                                   "4bit", "8bit",  "rgb",   "rgba"};

// Indices, or grey levels, that a layout holds. 8bit, rgb and rgba all give 256, so any indexed
// image fits those three.
int layout_colours(const std::string& name) {
    if (name == "1bit") return 2;
    if (name == "1bit2" || name == "2bit") return 4;
    if (name == "1bit3") return 8;
    if (name == "1bit4" || name == "4bit") return 16;
    return 256;
}

// Reads back what a layout wrote as the pixels pcxconv gives (the fourth
// plane as alpha).
std::string pixels_back(const std::string& written, const std::string& layout) {
    // rgba is read back with --alpha, so its fourth plane comes out as alpha and not as a plane to
    // be dropped.
    return pcxtest::run_pcxconv(bytes_of(written), layout == "rgba"
                                                       ? std::vector<std::string>{"--alpha"}
                                                       : std::vector<std::string>{})
        .out;
}

TEST(LayoutOption, IndexedImageFitsWhereItsIndicesDo) {
    for (const char* source : {"Mono", "TwoPlanes", "ThreePlanes", "FourPlanes", "Colours256"}) {
        const pcxtest::Layout& from = layout_named(source);
        const Fixture f = make_fixture(from, 21);
        // Reference pixels of the fixture, before any rewriting.
        const std::string ppm = pcxtest::run_pcxconv(f.file).out;
        for (const std::string layout : all_layouts) {
            SCOPED_TRACE(std::string(source) + " as " + layout);
            const RunResult pcx =
                pcxtest::run_pcxconv(f.file, {"--format=pcx", "--layout=" + layout});
            const int limit = layout_colours(layout);
            // First index, in row order, at or above the layout's limit. With width 77, index 160
            // is pixel (6, 2), since 160 = 2 × 77 + 6.
            size_t first_misfit = 0;
            while (first_misfit < f.indices.size() && f.indices[first_misfit] < limit)
                ++first_misfit;
            if (first_misfit < f.indices.size()) {
                // A misfit must fail with exactly one message, naming that first pixel and the
                // layout's range of indices.
                EXPECT_EQ(pcx.status, 1);
                const int x = static_cast<int>(first_misfit % width);
                const int y = static_cast<int>(first_misfit / width);
                EXPECT_EQ(
                    pcx.messages,
                    std::vector<std::string>{message(
                        "index " + std::to_string(f.indices[first_misfit]) + " of pixel (" +
                        std::to_string(x) + ", " + std::to_string(y) + ") does not fit the " +
                        layout + " layout (indices 0 to " + std::to_string(limit - 1) + ")")});
                continue;
            }
            // Every index fits, so the file must follow the format's rules, be in the layout asked
            // for and give back the same pixels.
            ASSERT_EQ(pcx.status, 0) << pcx.err;
            const PcxFile written = inspect(pcx.out);
            EXPECT_EQ(written.error, "");
            EXPECT_EQ(layout_name(written.bits_per_pixel, written.planes), layout);
            EXPECT_EQ(pixels_back(pcx.out, layout), ppm);
        }
    }
}

TEST(LayoutOption, ColourImageFitsOnlyInThreeOrFourPlanes) {
    const Fixture f = make_fixture(layout_named("Rgb"), 23);
    const std::string ppm = pcxtest::run_pcxconv(f.file).out;
    for (const std::string layout : all_layouts) {
        SCOPED_TRACE(layout);
        // Every layout is tried; only the two colour layouts may succeed.
        const RunResult pcx = pcxtest::run_pcxconv(f.file, {"--format=pcx", "--layout=" + layout});
        if (layout == "rgb" || layout == "rgba") {
            ASSERT_EQ(pcx.status, 0) << pcx.err;
            EXPECT_EQ(inspect(pcx.out).error, "");
            EXPECT_EQ(pixels_back(pcx.out, layout), ppm);
            continue;
        }
        // Any other layout fails with a single message that names the layout.
        EXPECT_EQ(pcx.status, 1);
        EXPECT_EQ(pcx.messages,
                  std::vector<std::string>{message("a colour image can't be written in the " +
                                                   layout + " layout: it takes rgb or rgba")});
    }
}

// A grey image of 8 bits fits the 8-bit and colour layouts; one of fewer
// bits (a PNG of 1, 2 or 4, a PGM of maxval 1, 3 or 15) also fits each
// layout of fewer indices whose grey levels, spread evenly from black to
// white, include its own.
TEST(LayoutOption, GreyImageFitsWhereItsGreyLevelsDo) {
    constexpr int w = 13, h = 3;
    std::vector<std::string> for_pillow;  // read by Pillow at the end, at once
    std::vector<Bytes> pillow_rgb;
    for (const bool png : {true, false}) {
        for (const int bits : {1, 2, 4, 8}) {
            // Image levels: 1 bit gives 2, 8 bits give 256.
            const int levels = 1 << bits;
            // Pixel (x, y) has level (x + y) % levels; every level is there.
            std::vector<int> samples;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) samples.push_back((x + y) % levels * 255 / (levels - 1));
            std::string input;
            if (png) {
                // The PNG stores each level itself, packed at the given bit depth, not the 8-bit
                // sample.
                pcxtest::PngImage image{w, h, 0, bits, false, {}, {}, {}};
                const size_t row_bytes = pcxtest::png_row_bytes(image);
                image.pixels.assign(row_bytes * h, 0);
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x)
                        pcxtest::set_png_sample(image.pixels.data() + y * row_bytes, x, bits,
                                                static_cast<unsigned>((x + y) % levels));
                const Bytes encoded = pcxtest::encode_png(image);
                input.assign(encoded.begin(), encoded.end());
            } else {
                // A raw PGM whose maxval is levels − 1, one byte per level: for 2 bits the header
                // is "P5 13 3 3".
                input = "P5 13 3 " + std::to_string(levels - 1) + "\n";
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) input += static_cast<char>((x + y) % levels);
            }
            // Expected output: each grey sample repeated as red, green and blue.
            std::string ppm = "P6\n13 3\n255\n";
            for (const int sample : samples) ppm += std::string(3, static_cast<char>(sample));
            for (const std::string layout : all_layouts) {
                SCOPED_TRACE(std::string(png ? "PNG" : "PGM") + " of " + std::to_string(bits) +
                             " bits as " + layout);
                const int layout_levels = layout_colours(layout);
                const RunResult pcx =
                    pcxtest::run_pcxconv(bytes_of(input), {"--format=pcx", "--layout=" + layout});
                // A layout of L levels holds an image of l levels when L − 1 is a multiple of l −
                // 1. A 4-level image fits 16 levels (15 = 5 × 3) and 256 (255 = 85 × 3) but not 8
                // (7 isn't a multiple of 3); a 2-level image fits every layout.
                if ((layout_levels - 1) % (levels - 1) == 0) {
                    ASSERT_EQ(pcx.status, 0) << pcx.err;
                    const PcxFile written = inspect(pcx.out);
                    EXPECT_EQ(written.error, "");
                    EXPECT_EQ(pixels_back(pcx.out, layout), ppm);
                    if (pillow_reads(written.bits_per_pixel, written.planes)) {
                        for_pillow.push_back(pcx.out);
                        // Pillow's expected RGB is the PPM without its header: its last 3 × 13 × 3
                        // bytes.
                        pillow_rgb.push_back(bytes_of(ppm.substr(ppm.size() - 3 * w * h)));
                    }
                    continue;
                }
                // The first pixel of a level the layout lacks, in row 0.
                int x = 1;
                while (x * (layout_levels - 1) % (levels - 1) == 0) ++x;
                EXPECT_EQ(pcx.status, 1);
                EXPECT_EQ(pcx.messages,
                          std::vector<std::string>{message(
                              "grey level " + std::to_string(samples[x]) + " of pixel (" +
                              std::to_string(x) + ", 0) does not fit the " + layout +
                              " layout, which holds " + std::to_string(layout_levels) +
                              " grey levels")});
            }
        }
    }
    // Every file Pillow can read goes through one Python run, in the order collected, so result k
    // matches pillow_rgb[k].
    const std::vector<ReadPcx> pillow = read_pcxs(for_pillow);
    for (size_t k = 0; k < pillow.size(); ++k) {
        EXPECT_EQ(pillow[k].error, "") << "file " << k;
        EXPECT_EQ(pillow[k].rgb, pillow_rgb[k]) << "Pillow's pixels of file " << k;
    }
}

TEST(LayoutOption, NamesAndWhereItWorks) {
    const Fixture f = make_fixture(layout_named("Mono"), 1);
    // An unknown layout name fails with a message listing every accepted name.
    const RunResult unknown = pcxtest::run_pcxconv(f.file, {"--format=pcx", "--layout=16"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.messages,
              std::vector<std::string>{message("--layout takes auto, 1bit, 1bit2, 1bit3, 1bit4, "
                                               "2bit, 4bit, 8bit, rgb or rgba, not '16'")});
    const RunResult automatic = pcxtest::run_pcxconv(f.file, {"--format=pcx", "--layout=auto"});
    // --layout=auto must write the same bytes as no --layout at all.
    EXPECT_EQ(automatic.out, pcxtest::run_pcxconv(f.file, {"--format=pcx"}).out);
    // --layout with any output format other than pcx is refused, with no output at all.
    for (const char* format : {"--format=ppm", "--format=png"}) {
        const RunResult other = pcxtest::run_pcxconv(f.file, {format, "--layout=8bit"});
        EXPECT_EQ(other.status, 1);
        EXPECT_EQ(other.out, "");
        EXPECT_EQ(other.messages,
                  std::vector<std::string>{message("--layout works only with --format=pcx")});
    }
    const RunResult format = pcxtest::run_pcxconv(f.file, {"--format=gif"});
    EXPECT_EQ(format.messages,
              std::vector<std::string>{message("--format takes ppm, png or pcx, not 'gif'")});
}

// --- alpha ---

TEST(PcxAlpha, KeptAsAFourthPlaneWithAlphaOnly) {
    const Fixture f = make_fixture(layout_named("RgbIntensity"), 3);
    // With --alpha the intensity plane is read as alpha, and the PCX keeps it as a fourth plane.
    const RunResult kept = pcxtest::run_pcxconv(f.file, {"--alpha", "--format=pcx"});
    ASSERT_EQ(kept.status, 0) << kept.err;
    EXPECT_EQ(kept.err, "");
    const PcxFile four = inspect(kept.out);
    EXPECT_EQ(four.error, "");
    EXPECT_EQ(four.planes, 4);
    const RunResult original = pcxtest::run_pcxconv(f.file, {"--alpha", "--format=png"});
    // The four-plane file, read with --alpha, must give the same PNG as the fixture read with
    // --alpha.
    EXPECT_EQ(pcxtest::run_pcxconv(bytes_of(kept.out), {"--alpha", "--format=png"}).out,
              original.out);

    // Asking for rgb while alpha is kept drops the alpha: the run still succeeds, with a single
    // warning.
    const RunResult dropped =
        pcxtest::run_pcxconv(f.file, {"--alpha", "--format=pcx", "--layout=rgb"});
    ASSERT_EQ(dropped.status, 0) << dropped.err;
    EXPECT_EQ(dropped.messages,
              std::vector<std::string>{message(
                  "warning - the image's alpha is dropped (--alpha keeps it as a fourth plane)")});
    EXPECT_EQ(inspect(dropped.out).planes, 3);
    // What's left must show the same pixels as the fixture read with --alpha, converted to PPM.
    EXPECT_EQ(pcxtest::run_pcxconv(bytes_of(dropped.out)).out,
              pcxtest::run_pcxconv(f.file, {"--alpha"}).out);
}

// --- PNM input ---

struct PnmCase {
    std::string name;
    // The digit names the PNM kind: '1' to '3' are plain text, '4' to '6' raw bytes.
    char digit;       // '1' to '6'
    unsigned maxval;  // PBM: 1
};

void PrintTo(const PnmCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr int pnm_width = 5;
constexpr int pnm_height = 3;

// Sample k of an image of maximum value m: 0, m and values between.
unsigned pnm_sample(size_t k, unsigned maxval) {
    if (k == 0) return 0;
    if (k == 1) return maxval;
    return static_cast<unsigned>((k * 7919u + k * k) % (maxval + 1));
}

// Builds a PNM of 5 × 3 pixels and stores the samples it wrote in samples. The kind is (digit −
// '1') mod 3: 0 for PBM, 1 for PGM, 2 for PPM, so '5' gives PGM. PPM holds three samples per
// pixel.
std::string pnm_file(const PnmCase& c, std::vector<unsigned>* samples) {
    const bool plain = c.digit <= '3';
    const int kind = (c.digit - '1') % 3;
    const size_t count = static_cast<size_t>(pnm_width) * pnm_height * (kind == 2 ? 3 : 1);
    std::string text = std::string("P") + c.digit;
    // Comments and uneven white space in the header.
    text += plain
                ? "\n# a comment\n " + std::to_string(pnm_width) + "\t" + std::to_string(pnm_height)
                : " " + std::to_string(pnm_width) + " # width\n" + std::to_string(pnm_height);
    // PBM has no maximum value in its header.
    if (kind != 0) text += "\n" + std::to_string(c.maxval);
    text += "\n";
    samples->clear();
    for (size_t k = 0; k < count; ++k) samples->push_back(pnm_sample(k, c.maxval));
    if (plain) {
        for (size_t k = 0; k < count; ++k)
            text += std::to_string((*samples)[k]) + (k % 4 == 3 ? "\n" : kind == 0 ? "" : " ");
        return text;
    }
    if (kind == 0) {
        // Raw PBM packs a row's bits most significant first; 5 pixels fit in one byte per row, and
        // a sample of 1 sets its bit.
        for (int y = 0; y < pnm_height; ++y) {
            uint8_t row[1] = {0};
            for (int x = 0; x < pnm_width; ++x)
                if ((*samples)[static_cast<size_t>(y * pnm_width + x)])
                    row[0] = static_cast<uint8_t>(row[0] | 0x80 >> x);
            text += static_cast<char>(row[0]);
        }
        return text;
    }
    for (unsigned s : *samples) {
        // A maxval above 255 takes two bytes per sample, high byte first.
        if (c.maxval > 255) text += static_cast<char>(s >> 8);
        text += static_cast<char>(s & 0xFF);
    }
    return text;
}

class PnmInput : public testing::TestWithParam<PnmCase> {};

TEST_P(PnmInput, WrittenAsPcxWithSamplesScaledToEightBits) {
    const PnmCase& c = GetParam();
    std::vector<unsigned> samples;
    const std::string pnm = pnm_file(c, &samples);
    const int kind = (c.digit - '1') % 3;
    // What every sample is in 8 bits; PBM: 1 is black.
    Bytes expected;
    for (unsigned s : samples)
        expected.push_back(kind == 0 ? (s ? 0 : 255)
                                     : static_cast<uint8_t>((s * 255 + c.maxval / 2) / c.maxval));
    Bytes rgb;
    for (uint8_t v : expected)
        for (int k = 0; k < (kind == 2 ? 1 : 3); ++k) rgb.push_back(v);

    const RunResult pcx = pcxtest::run_pcxconv(bytes_of(pnm), {"--format=pcx"});
    ASSERT_EQ(pcx.status, 0) << pcx.err;
    EXPECT_EQ(pcx.err, "");
    const PcxFile written = inspect(pcx.out);
    ASSERT_EQ(written.error, "");
    // PBM is expected as 1bit, PGM as 8bit, PPM as rgb.
    EXPECT_EQ(layout_name(written.bits_per_pixel, written.planes), kind == 0   ? "1bit"
                                                                   : kind == 1 ? "8bit"
                                                                               : "rgb");
    // Palette info 2 for PGM, 1 for PBM and PPM.
    EXPECT_EQ(written.palette_info, kind == 1 ? 2 : 1);
    EXPECT_EQ(pcxtest::run_pcxconv(bytes_of(pcx.out)).out,
              pcxtest::make_ppm(pnm_width, pnm_height, rgb));

    const ReadPcx pillow = read_pcx(pcx.out);
    ASSERT_EQ(pillow.error, "");
    const std::string size = " " + std::to_string(pnm_width) + " " + std::to_string(pnm_height);
    EXPECT_EQ(pillow.rgb, rgb);
    // Pillow reads PBM output as mode "1", with index 1 for white; PGM output as "L", with the
    // grey values themselves.
    if (kind == 0) {
        EXPECT_EQ(pillow.mode, "1" + size);
        Bytes indices;
        for (uint8_t v : expected) indices.push_back(v ? 1 : 0);
        EXPECT_EQ(pillow.indices, indices) << "index 0 black, 1 white";
    } else if (kind == 1) {
        EXPECT_EQ(pillow.mode, "L" + size);
        EXPECT_EQ(pillow.grey, expected);
    } else {
        EXPECT_EQ(pillow.mode, "RGB" + size);
    }
}

// Two PBM cases, plus each of maxval 1, 15, 255 and 65535 for plain and raw PGM and PPM: 18 cases,
// named as in "RawPgmMax65535".
std::vector<PnmCase> pnm_cases() {
    std::vector<PnmCase> cases = {{"PlainPbm", '1', 1}, {"RawPbm", '4', 1}};
    for (unsigned maxval : {1u, 15u, 255u, 65535u})
        for (char digit : {'2', '3', '5', '6'}) {
            const bool plain = digit <= '3';
            const std::string kind = digit == '2' || digit == '5' ? "Pgm" : "Ppm";
            cases.push_back(
                {std::string(plain ? "Plain" : "Raw") + kind + "Max" + std::to_string(maxval),
                 digit, maxval});
        }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Kinds, PnmInput, testing::ValuesIn(pnm_cases()),
                         [](const testing::TestParamInfo<PnmCase>& param) {
                             return param.param.name;
                         });

struct DamagedCase {
    const char* name;
    std::string input;
    const char* message;
};

// Each input breaks one rule, and the message expected is the exact one for it. RawDataShort needs
// 3 × 2 × 3 = 18 bytes and has 17. SixteenBitDataShort needs two bytes per sample with maxval
// 1000. RawSampleTooLarge holds 0x10 = 16 with maxval 15. WideSampleTooLarge holds 0x012D = 301
// with maxval 300.
const DamagedCase damaged_inputs[] = {
    {"RawDataShort", std::string("P6 3 2 255\n") + std::string(17, 'x'),
     "the PNM image ends early, in its image data"},
    {"SixteenBitDataShort", std::string("P5 2 1 1000\n\x01", 13),
     "the PNM image ends early, in its image data"},
    {"PlainDataShort", "P2 2 2 15\n1 2 3", "the PNM image ends early, in its image data"},
    {"PbmDataShort", "P1 3 1\n0 1", "the PNM image ends early, in its image data"},
    {"HeaderShort", "P6 3", "the PNM image ends early, in its header"},
    {"NoDigit", "PX 3 2", "not a PNM image (no P1 to P6 at its start)"},
    {"P7", "P7\nWIDTH 3\n", "not a PNM image (no P1 to P6 at its start)"},
    {"WidthNotANumber", "P6 a 2 255\n",
     "the PNM header's width is not a number (it starts with byte 0x61)"},
    {"ZeroWidth", "P6 0 2 255\n", "the PNM header's width is 0"},
    {"HugeHeight", "P5 1 99999999999 255\n", "the PNM header's height is more than 2147483647"},
    {"ZeroMaxval", "P5 3 2 0\n", "the PNM header's maximum value is 0"},
    {"MaxvalTooLarge", "P5 3 2 65536\n", "the PNM header's maximum value is more than 65535"},
    {"GarbageAfterMaxval", "P6 1 1 255x123",
     "the PNM header's maximum value is followed by byte 0x78"},
    {"PlainSampleTooLarge", "P2 2 1 15\n3 16\n", "a PNM sample is more than the maximum value 15"},
    {"RawSampleTooLarge", "P5 2 1 15\n\x03\x10", "a PNM sample is more than the maximum value 15"},
    {"WideSampleTooLarge", std::string("P5 1 1 300\n\x01\x2d", 13),
     "a PNM sample is more than the maximum value 300"},
    {"PlainNotANumber", "P3 1 1 255\n1 x 3", "the PNM image data holds byte 0x78, not a number"},
    {"PbmNotABit", "P1 2 1\n0 2", "the PBM image data holds byte 0x32, not 0 or 1"},
    // Sound, but more than PCX holds.
    {"TooWide", "P4 65536 1\n",
     "an image 65536 pixels wide is too wide for PCX in the 1bit layout (at most 65535)"},
    {"TooWideForEightBits", "P5 32767 1 255\n",
     "an image 32767 pixels wide is too wide for PCX in the 8bit layout (at most 32766)"},
    {"TooHigh", "P6 1 65536 255\n", "an image 65536 pixels high is too high for PCX (at most 65535)"},
};

class DamagedPnm : public testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedPnm, FailsWithWhatIsWrong) {
    // Each case must fail with status 1 and that one message alone.
    const RunResult run = pcxtest::run_pcxconv(bytes_of(GetParam().input), {"--format=pcx"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.messages, std::vector<std::string>{message(GetParam().message)});
}

INSTANTIATE_TEST_SUITE_P(Inputs, DamagedPnm, testing::ValuesIn(damaged_inputs),
                         [](const testing::TestParamInfo<DamagedCase>& param) {
                             return std::string(param.param.name);
                         });

// --- recognising the input ---

TEST(PcxInputKind, RecognisedByItsFirstByteNotItsName) {
    const Fixture f = make_fixture(layout_named("Colours256"), 4);
    const RunResult pcx = pcxtest::run_pcxconv(f.file, {"--format=pcx"});
    ASSERT_EQ(pcx.status, 0) << pcx.err;
    pcxtest::ScratchFolder folder("kinds");
    // A PCX under a PNG name must convert exactly as it does under its own name.
    pcxtest::write_file(folder / "image.png", f.file);  // a PCX, whatever its name says
    pcxtest::write_file(folder / "grey.pcx", bytes_of("P2 1 1 255 7"));
    const RunResult misnamed =
        pcxtest::run_shell("\"$PCXCONV\" --format=pcx " + shell_quote(folder / "image.png"));
    EXPECT_EQ(misnamed.status, 0) << misnamed.err;
    EXPECT_EQ(misnamed.out, pcx.out);
    const RunResult pnm =
        pcxtest::run_shell("\"$PCXCONV\" --format=pcx " + shell_quote(folder / "grey.pcx"));
    EXPECT_EQ(pnm.status, 0) << pnm.err;
    // A PGM named .pcx is read as PNM and written with palette info 2.
    EXPECT_EQ(inspect(pnm.out).palette_info, 2);

    // Input that is none of the three kinds is refused, naming its first byte.
    const RunResult other = pcxtest::run_pcxconv(bytes_of("GIF89a"), {"--format=pcx"});
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.messages,
              std::vector<std::string>{
                  message("the input is not a PCX, PNG or PNM image (its first byte is 0x47)")});
    const RunResult empty = pcxtest::run_pcxconv({}, {"--format=pcx"});
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.messages,
              std::vector<std::string>{message("the input is empty: no image to convert")});
    // PPM and PNG outputs still take PCX only.
    const RunResult ppm = pcxtest::run_pcxconv(bytes_of("P2 1 1 255 7"));
    EXPECT_EQ(ppm.status, 1);
    EXPECT_EQ(ppm.messages, std::vector<std::string>{message("bad magic number - not a PCX file")});
}

// The first byte is looked at and put back: a PCX from a pipe, from a
// redirected file and from a pipe whose first read ends right behind that
// byte is read as from a named file.
TEST(PcxInputKind, FirstBytePutBackOnEveryKindOfInput) {
    // A 256-colour, an RGB and a four-plane fixture, each fed every way, must give the bytes
    // written from a named file.
    for (const char* name : {"Colours256", "Rgb", "FourPlanes"}) {
        SCOPED_TRACE(name);
        const Fixture f = make_fixture(layout_named(name), 8);
        const RunResult named = pcxtest::run_pcxconv(f.file, {"--format=pcx"});
        ASSERT_EQ(named.status, 0) << named.err;
        for (pcxtest::Feed feed :
             {pcxtest::Feed::stdin_file, pcxtest::Feed::stdin_pipe, pcxtest::Feed::dash_argument}) {
            const RunResult fed = pcxtest::run_pcxconv(f.file, {"--format=pcx"}, feed);
            EXPECT_EQ(fed.status, 0) << fed.err;
            EXPECT_EQ(fed.out, named.out);
        }
        // First reads of 1 byte (the first byte alone), 2 bytes, and 129 bytes (one past the
        // 128-byte header).
        for (size_t first : {size_t{1}, size_t{2}, size_t{129}}) {
            const RunResult split =
                pcxtest::run_pcxconv_split_pipe(f.file, first, {"--format=pcx"});
            EXPECT_EQ(split.status, 0) << split.err;
            EXPECT_EQ(split.out, named.out) << "first read of " << first;
        }
    }
}

// A PCX whose lines hold no pixels gives an image of none, which PCX
// can't hold.
TEST(PcxInputKind, ImageWithoutPixelsIsRefused) {
    // Width 4, height 2, 8 bits in one plane, with BytesPerLine 0, as the expected warning shows;
    // the image data is empty and is followed by a 768-byte palette.
    pcxtest::Header header = pcxtest::make_header(4, 2, 8, 1, 0);
    const RunResult run =
        pcxtest::run_pcxconv(pcxtest::encode_pcx(header, {}, 0, Bytes(768)), {"--format=pcx"});
    EXPECT_EQ(run.status, 1);
    // The reader warns and gives 0 × 2 pixels, and the writer then refuses that image: two
    // messages, in this order.
    EXPECT_EQ(run.messages,
              (std::vector<std::string>{
                  message("warning - BytesPerLine = 0, truncating image to 0 pixels"),
                  message("an image of 0 x 2 pixels can't be written as PCX")}));
}

// --- a large PNG, decoded on a second thread while the PCX is written ---

// A random RGB image of many batches of rows, every pixel (0, 0, 0) or
// (0, 0, 1) but the one at (x, y), which is (255, 0, 0) when x is not
// negative.
pcxtest::PngImage large_rgb(uint32_t columns, uint32_t rows, int x, int y) {
    pcxtest::PngImage image{columns, rows, 2, 8, false, {}, {}, {}};
    image.pixels.assign(static_cast<size_t>(columns) * rows * 3, 0);
    unsigned seed = 7;
    // Blue bytes only: the state is a linear congruential step, and bit 16 of the state becomes
    // the sample, 0 or 1.
    for (size_t i = 2; i < image.pixels.size(); i += 3) {
        seed = seed * 1103515245 + 12345;
        image.pixels[i] = static_cast<uint8_t>(seed >> 16 & 1);
    }
    if (x >= 0) {
        // Byte offset of pixel (x, y) is (y × columns + x) × 3; its red goes to 255 and its blue
        // to 0.
        uint8_t* red = &image.pixels[(static_cast<size_t>(y) * columns + static_cast<size_t>(x)) * 3];
        red[0] = 255;
        red[2] = 0;
    }
    return image;
}

TEST(PcxFromLargePng, DamageLateInTheImageFailsWithItsMessageAlone) {
    const Bytes good = pcxtest::encode_png(large_rgb(700, 1500, -1, 0));
    // The IEND chunk is the last 12 bytes, so the 4 bytes before it are the CRC of the chunk just
    // ahead of IEND.
    const size_t idat_crc = good.size() - 12 - 4;  // IEND is the last 12 bytes
    Bytes bad_data = good;
    // One bit flipped 300 bytes before that CRC damages the compressed data near the end of the
    // image.
    bad_data[idat_crc - 300] ^= 0x10;
    Bytes bad_crc = good;
    bad_crc[idat_crc] ^= 0x10;
    const struct {
        const char* name;
        Bytes png;
        const char* message;  // the start of the one message
    } cases[] = {
        {"bad data", bad_data, "damaged PNG: "},
        {"bad CRC", bad_crc, "damaged PNG: IDAT: CRC error"},
        {"truncated", Bytes(good.begin(), good.begin() + static_cast<long>(good.size() * 3 / 4)),
         "damaged PNG: unexpected end of file"},
        {"no IEND", Bytes(good.begin(), good.end() - 12), "damaged PNG: unexpected end of file"},
    };
    for (const auto& c : cases) {
        // Each damaged PNG is given both as a named file and through a pipe.
        for (pcxtest::Feed feed : {pcxtest::Feed::file_argument, pcxtest::Feed::stdin_pipe}) {
            const RunResult run = pcxtest::run_pcxconv(c.png, {"--format=pcx"}, feed);
            EXPECT_EQ(run.status, 1) << c.name;
            // Exactly one message, which must start with the expected text; rfind from position 0
            // finds a match only there.
            ASSERT_EQ(run.messages.size(), 1u) << c.name << ": " << run.err;
            EXPECT_EQ(run.messages[0].rfind(message(c.message), 0), 0u) << c.name << ": " << run.err;
        }
    }
    // The undamaged PNG converts with nothing on stderr.
    const RunResult whole = pcxtest::run_pcxconv(good, {"--format=pcx"});
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(whole.err, "");
}

TEST(PcxFromLargePng, TheWriterFailingStopsTheDecoder) {
    // The red pixel is at (9, 1400), near the end of 1500 rows.
    const Bytes png = pcxtest::encode_png(large_rgb(700, 1500, 9, 1400));
    // (0, 0, 0) and (0, 0, 1) only: the red pixel is missing.
    Bytes palette(768, 0);
    // Entry 0 is (0, 0, 0) and entry 1 is (0, 0, 1); byte 5 is the blue of entry 1, and the other
    // 254 entries are also black.
    palette[5] = 1;
    const std::string palette_file = pcxtest::scratch_path("two-colours.pal");
    std::ofstream(palette_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(palette.data()), static_cast<long>(palette.size()));
    // The pixel the palette lacks must give one message with its count, its position and its
    // colour.
    const RunResult missing =
        pcxtest::run_pcxconv(png, {"--format=pcx", "--palette=" + palette_file});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.messages,
              (std::vector<std::string>{message(
                  "1 pixel has a colour that the palette does not hold, the first at (9, 1400): "
                  "red 255, green 0, blue 0 (--nearest maps such colours to the nearest entry)")}));

    // Output that can't be written: the first full buffer fails, with the
    // decoder batches ahead.
    const RunResult full = pcxtest::run_pcxconv(png, {"--format=pcx", "-o", "/dev/full"});
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.messages, (std::vector<std::string>{
                                 message("error writing /dev/full: No space left on device")}));
}

// --- many files ---

TEST(PcxManyFiles, EachFileToItsPcx) {
    // Three inputs: a PCX, a PPM and a PGM whose data ends early.
    pcxtest::ScratchFolder folder("many-pcx");
    const Fixture f = make_fixture(layout_named("Colours256"), 6);
    const std::string ppm = "P6 2 1 255\n\x01\x02\x03\xfe\xfd\xfc";
    pcxtest::write_file(folder / "a.pcx", f.file);
    pcxtest::write_file(folder / "b.ppm", bytes_of(ppm));
    pcxtest::write_file(folder / "bad.pgm", bytes_of("P5 4 4 255\nxx"));
    const std::string in = "cd " + shell_quote(folder.path()) + " && \"$PCXCONV\" --format=pcx ";
    const RunResult run = pcxtest::run_shell(in + "--output-directory=out a.pcx b.ppm bad.pgm");
    // The damaged PGM fails with its own message, prefixed by its name, followed by a count of
    // failures, and the run ends with status 1.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.messages, (std::vector<std::string>{
                                message("bad.pgm: the PNM image ends early, in its image data"),
                                message("1 of 3 files failed")}));
    // Only the inputs that converted get an output, named after the input with a .pcx extension.
    EXPECT_EQ(pcxtest::folder_entries(folder / "out"), (std::vector<std::string>{"a.pcx", "b.pcx"}))
        << "the damaged file has no output";
    EXPECT_EQ(pcxtest::read_file(folder / "out/a.pcx"),
              pcxtest::run_pcxconv(f.file, {"--format=pcx"}).out);
    EXPECT_EQ(pcxtest::read_file(folder / "out/b.pcx"),
              pcxtest::run_pcxconv(bytes_of(ppm), {"--format=pcx"}).out);

    // --update leaves what is up to date; --parents keeps the folders.
    const RunResult again = pcxtest::run_shell(in + "--output-directory=out --update a.pcx b.ppm");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(pcxtest::read_file(folder / "out/a.pcx"),
              pcxtest::run_pcxconv(f.file, {"--format=pcx"}).out);
    pcxtest::make_folders(folder / "sub");
    pcxtest::write_file(folder / "sub/c.pcx", f.file);
    // --parents keeps the input's folder path under the output folder: sub/c.pcx goes to
    // kept/sub/c.pcx.
    const RunResult parents =
        pcxtest::run_shell(in + "--output-directory=kept --parents sub/c.pcx");
    EXPECT_EQ(parents.status, 0) << parents.err;
    EXPECT_EQ(pcxtest::read_file(folder / "kept/sub/c.pcx"),
              pcxtest::run_pcxconv(f.file, {"--format=pcx"}).out);

    // Two inputs for one output, and an output in the place of its input.
    pcxtest::write_file(folder / "b.pcx", f.file);
    // b.ppm and b.pcx both map to out2/b.pcx; the later input in the list is refused.
    const RunResult clash = pcxtest::run_shell(in + "--output-directory=out2 b.ppm b.pcx");
    EXPECT_EQ(clash.status, 1);
    EXPECT_NE(clash.err.find("output file 'out2/b.pcx' is also the output of 'b.ppm', earlier in "
                             "the list: not converted"),
              std::string::npos)
        << clash.err;
    // Writing into the input's own folder would replace a.pcx; the run refuses, and the input is
    // left unchanged.
    const RunResult replace = pcxtest::run_shell(in + "--output-directory=. a.pcx");
    EXPECT_EQ(replace.status, 1);
    EXPECT_NE(replace.err.find("would replace the input 'a.pcx': not converted"), std::string::npos)
        << replace.err;
    EXPECT_EQ(pcxtest::read_file(folder / "a.pcx"), std::string(f.file.begin(), f.file.end()));
}

}  // namespace
