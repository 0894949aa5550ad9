// PNG output, end to end: the real binary writes every layout as PNG and
// an independent reader checks what it wrote. Pillow (/usr/bin/python3,
// tests/support/read_png.py) gives the palette, every index and the
// pixels; pngcheck checks every file and names its bit depth and colour
// type. The pixels must be exactly the PPM output's, the palette and
// indices exactly what the fixture's encoder wrote, and the messages and
// exit status those of the PPM run.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pcx_encoder.h"
#include "ppm_reader.h"
#include "reference_model.h"
#include "run_program.h"

using pcxtest::Bytes;
using pcxtest::Feed;
using pcxtest::message;
using pcxtest::RunResult;

namespace {

using pcxtest::shell_quote;

Bytes read_bytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    const std::string data = text.str();
    return Bytes(data.begin(), data.end());
}

std::string read_text(const std::string& path) {
    const Bytes bytes = read_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

bool exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// A PNG as the independent reader sees it.
struct ReadPng {
    bool read = false;
    std::string reader_error;
    std::string mode;  // "P WIDTH HEIGHT", "RGB ...", "RGBA ..."
    Bytes rgb;
    Bytes palette;  // mode P
    Bytes indices;  // mode P
    Bytes rgba;     // mode RGBA
    std::string padding;  // indices of fewer than 8 bits: "zero" or "set"
    Bytes filters;        // each row's filter type
    int chunks = 0;       // image data chunks
    bool checked = false;  // pngcheck found no error
    std::string check;     // what pngcheck said
};

// Writes each PNG to a file, reads them all with one run of Pillow and
// checks each with pngcheck.
std::vector<ReadPng> read_pngs(const std::vector<std::string>& pngs) {
    std::vector<std::string> paths;
    std::string arguments;
    for (const std::string& png : pngs) {
        paths.push_back(pcxtest::scratch_path("output.png"));
        pcxtest::write_file(paths.back(), Bytes(png.begin(), png.end()));
        arguments += " " + shell_quote(paths.back());
    }
    const RunResult pillow = pcxtest::run_shell(
        "/usr/bin/python3 " + shell_quote(PCXCONV_SOURCE_DIR "/tests/support/read_png.py") + arguments);
    std::vector<ReadPng> read(pngs.size());
    for (size_t k = 0; k < pngs.size(); ++k) {
        const std::string& path = paths[k];
        ReadPng& r = read[k];
        r.read = pillow.status == 0;
        r.reader_error = pillow.err;
        r.mode = read_text(path + ".mode");
        r.rgb = read_bytes(path + ".rgb");
        r.palette = read_bytes(path + ".palette");
        r.indices = read_bytes(path + ".indices");
        r.rgba = read_bytes(path + ".rgba");
        r.padding = read_text(path + ".padding");
        r.filters = read_bytes(path + ".filters");
        r.chunks = atoi(read_text(path + ".chunks").c_str());
        const RunResult check = pcxtest::run_shell("pngcheck " + shell_quote(path));
        r.checked = check.status == 0;
        r.check = check.out + check.err;
        for (const char* part : {"", ".mode", ".rgb", ".palette", ".indices", ".rgba", ".padding",
                                 ".filters", ".chunks"})
            unlink((path + part).c_str());
    }
    return read;
}

ReadPng read_png(const std::string& png) {
    return read_pngs({png})[0];
}

// What pngcheck says of a file of this size and type, as in
// "(13x250, 4-bit palette, non-interlaced".
std::string pngcheck_summary(int width, int height, const std::string& type) {
    return "(" + std::to_string(width) + "x" + std::to_string(height) + ", " + type +
           ", non-interlaced";
}

std::vector<std::string> with(std::vector<std::string> options, const std::string& more) {
    options.push_back(more);
    return options;
}

// The messages but the decoder's trace, which a PNG run prints only with
// --trace.
std::vector<std::string> without_trace(const std::vector<std::string>& messages) {
    std::vector<std::string> kept;
    for (const std::string& line : messages)
        if (line.rfind(message("Reading Byte "), 0) != 0 &&
            line.rfind(message("doing run of "), 0) != 0)
            kept.push_back(line);
    return kept;
}

// --- every layout ---

struct Layout {
    const char* name;
    int bits_per_pixel;
    int planes;
    int bytes_per_line;  // more than the width needs: the pixels behind it are decoded, dropped
    int png_depth;       // 0: true colour
};

void PrintTo(const Layout& layout, std::ostream* os) {
    *os << layout.name;
}

// 13 pixels: no layout's row ends on a byte, and the bits behind its last
// index hold the indices of pixels that are dropped.
constexpr int fixture_width = 13;
// Past the 242nd request, where the decoder traces what it reads.
constexpr int fixture_height = 250;

const Layout layouts[] = {
    {"Mono", 1, 1, 4, 1},       {"TwoPlanes", 1, 2, 4, 2}, {"ThreePlanes", 1, 3, 4, 4},
    {"FourPlanes", 1, 4, 4, 4}, {"Packed2", 2, 1, 6, 2},   {"Packed4", 4, 1, 8, 4},
    {"Colours256", 8, 1, 16, 8}, {"Rgb", 8, 3, 16, 0},     {"RgbIntensity", 8, 4, 16, 0},
};

bool paletted(const Layout& layout) {
    return layout.png_depth > 0;
}

int colours(const Layout& layout) {
    return 1 << (layout.bits_per_pixel * layout.planes);
}

int capacity(const Layout& layout) {
    return layout.bytes_per_line * 8 / layout.bits_per_pixel;
}

std::string png_type(const Layout& layout) {
    return paletted(layout) ? std::to_string(layout.png_depth) + "-bit palette" : "24-bit RGB";
}

// A palette of `entries` colours with duplicates among them (entry 3 is
// entry 1 again, every entry from 5 on repeats one of the first five
// every so often), whose first two entries differ.
Bytes palette_with_duplicates(int entries, uint32_t seed) {
    Bytes palette;
    for (int i = 0; i < entries; ++i) {
        const int source = i == 3 ? 1 : i >= 5 && i % 4 == 1 ? i % 5 : i;
        palette.push_back(static_cast<uint8_t>(source * 53 + seed));
        palette.push_back(static_cast<uint8_t>(source * 101 + 3 * seed));
        palette.push_back(static_cast<uint8_t>(source * 29 + 7));
    }
    return palette;
}

struct Fixture {
    Bytes file;
    Bytes palette;  // paletted: the palette the image is looked up in, as the file holds it
    Bytes indices;  // paletted: width indices per row, as the encoder wrote them
};

// Every index below the layout's colours, the dropped pixels' too; a header
// palette with duplicates (or all zero, so that the standard one stands in
// for it); for 256 colours the trailing palette with duplicates.
Fixture make_fixture(const Layout& layout, uint32_t seed, bool zero_header_palette = false) {
    pcxtest::Header header = pcxtest::make_header(fixture_width, fixture_height,
                                                  layout.bits_per_pixel, layout.planes,
                                                  layout.bytes_per_line);
    const Bytes header_palette = palette_with_duplicates(16, seed);
    if (!zero_header_palette)
        std::copy(header_palette.begin(), header_palette.end(), header.color_map.begin());
    Fixture f;
    if (!paletted(layout)) {
        const Bytes decoded = pcxtest::sample_bytes(pcxtest::decoded_size(header), seed);
        f.file = pcxtest::encode_pcx(header, decoded);
        return f;
    }
    const size_t stride = static_cast<size_t>(capacity(layout));
    const Bytes all_indices = pcxtest::sample_bytes(stride * fixture_height, seed,
                                                    static_cast<unsigned>(colours(layout)));
    for (int y = 0; y < fixture_height; ++y)
        f.indices.insert(f.indices.end(), all_indices.begin() + static_cast<long>(y * stride),
                         all_indices.begin() + static_cast<long>(y * stride + fixture_width));
    if (layout.bits_per_pixel == 8) {
        f.palette = palette_with_duplicates(256, seed);
        f.file = pcxtest::encode_pcx(header, all_indices, 0, f.palette);
        return f;
    }
    f.palette = Bytes(header.color_map.begin(), header.color_map.begin() + 3 * colours(layout));
    f.file = pcxtest::encode_pcx(header,
                                 pcxtest::paletted_scan_lines(all_indices, fixture_height, stride,
                                                              layout.bits_per_pixel,
                                                              layout.planes,
                                                              layout.bytes_per_line));
    return f;
}

class EveryLayout : public testing::TestWithParam<Layout> {};

TEST_P(EveryLayout, PngHoldsTheFilesPaletteItsIndicesAndThePpmsPixels) {
    const Layout& layout = GetParam();
    const Fixture f = make_fixture(layout, 11);
    const RunResult ppm = pcxtest::run_pcxconv(f.file);
    ASSERT_EQ(ppm.status, 0) << ppm.err;
    const pcxtest::Ppm image = pcxtest::parse_ppm(ppm.out);
    ASSERT_TRUE(image.valid);
    ASSERT_EQ(image.width, fixture_width);

    const std::vector<std::vector<std::string>> option_sets = {
        {"--format=png"},
        {"--format=png", "--compression=small"},
        {"--trace", "--compression=fast", "--format", "png"}};
    std::vector<std::string> pngs;
    for (const auto& options : option_sets) {
        const RunResult png = pcxtest::run_pcxconv(f.file, options);
        EXPECT_EQ(png.status, 0) << png.err;
        const bool traced = options[0] == "--trace";
        EXPECT_EQ(png.messages, traced ? ppm.messages : without_trace(ppm.messages))
            << "the same messages as the PPM run";
        pngs.push_back(png.out);
        // Deterministic: the same bytes again.
        EXPECT_EQ(pcxtest::run_pcxconv(f.file, options).out, png.out);
    }
    const std::vector<ReadPng> read = read_pngs(pngs);
    for (size_t k = 0; k < read.size(); ++k) {
        const ReadPng& r = read[k];
        SCOPED_TRACE(option_sets[k][option_sets[k].size() - 1]);
        ASSERT_TRUE(r.read) << r.reader_error;
        EXPECT_TRUE(r.checked) << r.check;
        EXPECT_NE(r.check.find(pngcheck_summary(fixture_width, fixture_height, png_type(layout))),
                  std::string::npos)
            << r.check;
        EXPECT_EQ(r.rgb, image.pixels) << "the PPM's pixels";
        if (paletted(layout)) {
            EXPECT_EQ(r.mode, "P 13 250");
            EXPECT_EQ(r.palette, f.palette) << "every entry, in order, duplicates kept";
            EXPECT_EQ(r.indices, f.indices);
            // The dropped pixels behind the last index leave no trace.
            EXPECT_EQ(r.padding, layout.png_depth < 8 ? "zero" : "");
        } else {
            EXPECT_EQ(r.mode, "RGB 13 250");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, EveryLayout, testing::ValuesIn(layouts),
                         [](const auto& test) { return std::string(test.param.name); });

// The standard palette, in place of a header palette whose entries are
// all alike or by --stdpalette: its first entries, as many as the layout
// has colours, and the indices unchanged.
class PalettedLayout : public testing::TestWithParam<Layout> {};

TEST_P(PalettedLayout, StandardPaletteAfterTheFallbackAndWithStdpalette) {
    const Layout& layout = GetParam();
    const Bytes standard = pcxtest::standard_palette_bytes();
    const Bytes expected_palette(standard.begin(), standard.begin() + 3 * colours(layout));
    struct Variant {
        const char* name;
        bool zero_header_palette;
        std::vector<std::string> options;
    };
    for (const Variant& v :
         {Variant{"fallback", true, {}}, Variant{"stdpalette", false, {"--stdpalette"}}}) {
        SCOPED_TRACE(v.name);
        const Fixture f = make_fixture(layout, 5, v.zero_header_palette);
        const RunResult ppm = pcxtest::run_pcxconv(f.file, v.options);
        const RunResult png =
            pcxtest::run_pcxconv(f.file, with(with(v.options, "--format=png"), "--trace"));
        ASSERT_EQ(ppm.status, 0) << ppm.err;
        EXPECT_EQ(png.status, 0) << png.err;
        EXPECT_EQ(png.messages, ppm.messages);
        const bool warned = !ppm.messages.empty() &&
                            ppm.messages[0] == message("warning - useless header palette, "
                                                       "using builtin standard palette");
        EXPECT_EQ(warned, v.zero_header_palette);
        const ReadPng r = read_png(png.out);
        ASSERT_TRUE(r.read) << r.reader_error;
        EXPECT_TRUE(r.checked) << r.check;
        EXPECT_EQ(r.palette, expected_palette);
        EXPECT_EQ(r.indices, f.indices);
        EXPECT_EQ(r.rgb, pcxtest::parse_ppm(ppm.out).pixels);
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, PalettedLayout,
                         testing::Values(layouts[0], layouts[1], layouts[2], layouts[3], layouts[4],
                                         layouts[5]),
                         [](const auto& test) { return std::string(test.param.name); });

// --- alpha ---

// Four planes of red, green, blue and a fourth that is alpha with --alpha.
struct FourPlanes {
    Bytes file;
    Bytes rgba;      // as --alpha reads it
    Bytes rgb;       // the colour planes unscaled
    Bytes scaled;    // with the fourth plane as intensity
};

FourPlanes four_planes() {
    constexpr int width = 7, height = 5, bytes_per_line = 8;
    const pcxtest::Header header = pcxtest::make_header(width, height, 8, 4, bytes_per_line);
    const Bytes decoded = pcxtest::sample_bytes(pcxtest::decoded_size(header), 29);
    FourPlanes f;
    f.file = pcxtest::encode_pcx(header, decoded);
    for (int y = 0; y < height; ++y) {
        const uint8_t* line = decoded.data() + static_cast<size_t>(y) * 4 * bytes_per_line;
        for (int x = 0; x < width; ++x) {
            for (int p = 0; p < 4; ++p) f.rgba.push_back(line[p * bytes_per_line + x]);
            for (int p = 0; p < 3; ++p) f.rgb.push_back(line[p * bytes_per_line + x]);
        }
    }
    f.scaled = pcxtest::rgb_pixels(decoded, width, height, bytes_per_line, 4);
    return f;
}

TEST(Alpha, FourthPlaneIsAlphaInAPngAndLeftOutOfAPpm) {
    const FourPlanes f = four_planes();
    ASSERT_NE(f.rgb, f.scaled) << "the fixture must show the difference";

    const RunResult png = pcxtest::run_pcxconv(f.file, {"--alpha", "--format=png"});
    ASSERT_EQ(png.status, 0) << png.err;
    const ReadPng r = read_png(png.out);
    ASSERT_TRUE(r.read) << r.reader_error;
    EXPECT_TRUE(r.checked) << r.check;
    EXPECT_NE(r.check.find(pngcheck_summary(7, 5, "32-bit RGB+alpha")), std::string::npos)
        << r.check;
    EXPECT_EQ(r.mode, "RGBA 7 5");
    EXPECT_EQ(r.rgba, f.rgba);

    const RunResult ppm = pcxtest::run_pcxconv(f.file, {"--alpha"});
    ASSERT_EQ(ppm.status, 0) << ppm.err;
    EXPECT_EQ(pcxtest::parse_ppm(ppm.out).pixels, f.rgb) << "unscaled";
    EXPECT_EQ(png.messages, ppm.messages);

    // Without it, intensity as ever, in both formats.
    EXPECT_EQ(pcxtest::parse_ppm(pcxtest::run_pcxconv(f.file).out).pixels, f.scaled);
    const ReadPng plain = read_png(pcxtest::run_pcxconv(f.file, {"--format=png"}).out);
    EXPECT_EQ(plain.mode, "RGB 7 5");
    EXPECT_EQ(plain.rgb, f.scaled);
}

TEST(Alpha, ChangesNothingForOtherLayouts) {
    for (const Layout& layout : {layouts[7], layouts[6], layouts[3]}) {
        SCOPED_TRACE(layout.name);
        const Fixture f = make_fixture(layout, 3);
        for (const char* format : {"--format=ppm", "--format=png"}) {
            const RunResult plain = pcxtest::run_pcxconv(f.file, {format});
            const RunResult alpha = pcxtest::run_pcxconv(f.file, {format, "--alpha"});
            EXPECT_EQ(alpha.status, 0) << alpha.err;
            EXPECT_EQ(alpha.out, plain.out) << format;
        }
    }
}

// --- failures ---

// Cut short and damaged files: every one fails, with the PPM run's
// messages, from a file and from a pipe.
struct Damage {
    const char* name;
    Bytes file;
};

void PrintTo(const Damage& damage, std::ostream* os) {
    *os << damage.name;
}

Bytes cut(const Bytes& file, size_t size) {
    return Bytes(file.begin(), file.begin() + static_cast<long>(size));
}

Bytes with_byte(Bytes file, size_t at, uint8_t value) {
    file[at] = value;
    return file;
}

std::vector<Damage> damages() {
    const Bytes four = make_fixture(layouts[3], 1).file;
    const Bytes mono = make_fixture(layouts[0], 1).file;
    const Bytes rgb = make_fixture(layouts[8], 1).file;
    const Bytes c256 = make_fixture(layouts[6], 1).file;
    const size_t palette_at = c256.size() - 769;  // the signature byte
    return {
        {"CutInTheHeader", cut(four, 60)},
        {"CutBehindTheHeader", cut(four, pcxtest::header_size)},
        {"CutInPlanarData", cut(four, four.size() / 2)},
        {"CutInMonoData", cut(mono, mono.size() - 1)},
        {"CutInRgbData", cut(rgb, rgb.size() * 2 / 3)},
        {"Cut256InData", cut(c256, palette_at / 2)},
        {"Cut256BeforeItsPalette", cut(c256, palette_at)},
        {"Cut256InItsPalette", cut(c256, palette_at + 400)},
        {"Bad256Signature", with_byte(c256, palette_at, 10)},
        {"BadMagic", with_byte(four, 0, 0)},
        {"UnknownEncoding", with_byte(four, 2, 2)},
        {"UnhandledLayout", with_byte(rgb, 65, 2)},
        {"NegativeBytesPerLine", with_byte(with_byte(four, 66, 0x00), 67, 0x80)},
    };
}

class DamagedFile : public testing::TestWithParam<Damage> {};

TEST_P(DamagedFile, FailsWithThePpmRunsMessages) {
    const Damage& damage = GetParam();
    for (const Feed feed : {Feed::file_argument, Feed::stdin_pipe}) {
        SCOPED_TRACE(feed == Feed::file_argument ? "file" : "pipe");
        const RunResult ppm = pcxtest::run_pcxconv(damage.file, {}, feed);
        const RunResult png = pcxtest::run_pcxconv(damage.file, {"--format=png", "--trace"}, feed);
        EXPECT_EQ(ppm.status, 1);
        EXPECT_EQ(png.status, 1);
        EXPECT_FALSE(ppm.messages.empty());
        EXPECT_EQ(png.messages, ppm.messages);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedFile, testing::ValuesIn(damages()),
                         [](const auto& test) { return std::string(test.param.name); });

// A BytesPerLine of 0: the PPM is 0 pixels wide, a PNG can't be. The PNG
// run gives every message of the PPM run, then says so, and fails; where
// the PPM run fails too, it fails the same way.
TEST(ZeroWidth, PngRunGivesThePpmRunsMessagesThenFails) {
    struct Case {
        const char* name;
        Bytes file;
        bool ppm_fails;
    };
    Bytes palette = palette_with_duplicates(256, 2);
    Bytes trailer = {12};
    trailer.insert(trailer.end(), palette.begin(), palette.end());
    const auto header = [](int bits_per_pixel, int planes) {
        return pcxtest::encode_header(pcxtest::make_header(20, 3, bits_per_pixel, planes, 0));
    };
    Bytes c256 = header(8, 1);
    c256.insert(c256.end(), trailer.begin(), trailer.end());
    Bytes c256_bad = header(8, 1);
    c256_bad.push_back(10);
    const Case cases[] = {
        {"Mono", header(1, 1), false},
        {"FourPlanes", header(1, 4), false},
        {"Rgb", header(8, 3), false},
        {"Colours256", c256, false},
        {"Colours256BadSignature", c256_bad, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult ppm = pcxtest::run_pcxconv(c.file, {"--verbose"});
        const RunResult png = pcxtest::run_pcxconv(c.file, {"--verbose", "--format=png"});
        EXPECT_EQ(ppm.status, c.ppm_fails ? 1 : 0) << ppm.err;
        EXPECT_EQ(ppm.out.substr(0, 7), "P6\n0 3\n");
        const std::string truncating =
            message("warning - BytesPerLine = 0, truncating image to 0 pixels");
        EXPECT_NE(std::find(ppm.messages.begin(), ppm.messages.end(), truncating),
                  ppm.messages.end());
        EXPECT_EQ(png.status, 1);
        std::vector<std::string> expected = ppm.messages;
        if (!c.ppm_fails) expected.push_back(message("a PNG image can't be 0 pixels wide"));
        EXPECT_EQ(png.messages, expected);
        EXPECT_EQ(png.out, "") << "nothing written";
    }
}

// --- the PNG module ---

TEST(PngModule, AProgramWithoutItsModuleSaysWhatIsMissing) {
    // A copy of the program in a folder of its own, without the module.
    const std::string folder = pcxtest::scratch_path("lonely");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string copy = folder + "/pcxconv";
    ASSERT_EQ(pcxtest::run_shell("cp " + shell_quote(PCXCONV_BUILD_DIR "/pcxconv") + " " + shell_quote(copy))
                  .status,
              0);
    const Bytes file = make_fixture(layouts[0], 1).file;
    const std::string input = pcxtest::scratch_path("input.pcx");
    pcxtest::write_file(input, file);
    const RunResult png = pcxtest::run_shell(pcxtest::emulator_prefix + shell_quote(copy) +
                                             " --format=png " + shell_quote(input));
    EXPECT_EQ(png.status, 1);
    ASSERT_EQ(png.messages.size(), 1u) << png.err;
    EXPECT_EQ(png.messages[0].rfind(message("can't load the PNG encoder: "), 0), 0u)
        << png.messages[0];
    EXPECT_NE(png.messages[0].find("pcxconv-png.so"), std::string::npos) << png.messages[0];
    // A PPM run never needs it.
    const RunResult ppm =
        pcxtest::run_shell(pcxtest::emulator_prefix + shell_quote(copy) + " " + shell_quote(input));
    EXPECT_EQ(ppm.status, 0) << ppm.err;
    EXPECT_EQ(ppm.out, pcxtest::run_pcxconv(file).out);
    unlink(copy.c_str());
    unlink(input.c_str());
    rmdir(folder.c_str());
}

// --- large images, compressed in parts ---

// Images whose filtered rows fill several of the encoder's parts (it cuts
// them every 256 KiB): the cuts fall inside rows, exactly on row ends, in
// rows of one pixel and in the widest rows a PCX has. Whichever thread
// compresses which part, the PNG is the same bytes: in one run (two
// threads), run after run, and in many-files mode (one thread a file).
struct Large {
    const char* name;
    int bits_per_pixel;
    int planes;
    int width;
    int height;
    const char* option;  // besides --format=png
};

void PrintTo(const Large& large, std::ostream* os) {
    *os << large.name;
}

const Large large_images[] = {
    // 1 + 1023 bytes a row: every part ends on a row end, the last one
    // with the image.
    {"PartsEndOnRowEnds", 8, 1, 1023, 512, "--compression=fast"},
    {"PartsEndOnRowEndsSmall", 8, 1, 1023, 512, "--compression=small"},
    {"TriedPartsOfWholeRows", 8, 3, 1000, 300, "--compression=fast"},
    {"TriedPartsOfWholeRowsSmall", 8, 3, 1000, 300, "--compression=small"},
    {"PartsEndInsideRows", 8, 3, 1000, 800, "--compression=fast"},
    {"PartsEndInsideRowsSmall", 8, 3, 1000, 800, "--compression=small"},
    {"IndexedParts", 8, 1, 2000, 1100, "--compression=fast"},
    {"MonoParts", 1, 1, 10000, 1700, "--compression=fast"},
    {"OnePixelWide", 8, 4, 1, 65535, "--alpha"},
    {"WidestRows", 8, 3, 32766, 8, "--compression=fast"},
    {"MonoRows", 1, 1, 6000, 1500, "--compression=fast"},
    {"PackedRows", 4, 1, 3001, 700, "--compression=small"},
};

class LargeImage : public testing::TestWithParam<Large> {};

TEST_P(LargeImage, SpansSeveralPartsAndIsTheSameBytesOnAnyThreads) {
    const Large& large = GetParam();
    pcxtest::Header header = pcxtest::make_header(large.width, large.height, large.bits_per_pixel,
                                                  large.planes);
    if (large.height > 32768) {  // taller than a header counted from 0 can say
        header.ymin = static_cast<int16_t>(32767 - (large.height - 1));
        header.ymax = 32767;
    }
    const bool colours256 = large.bits_per_pixel == 8 && large.planes == 1;
    // Half the bytes alike in runs, half at random: neither too easy nor
    // too hard for deflate.
    Bytes decoded = pcxtest::sample_bytes(pcxtest::decoded_size(header), 41);
    for (size_t i = 0; i < decoded.size(); ++i)
        if (i / 64 % 2 == 0) decoded[i] = static_cast<uint8_t>(i / 640);
    const Bytes file = pcxtest::encode_pcx(header, decoded, 0,
                                           colours256 ? palette_with_duplicates(256, 4) : Bytes{});
    const std::vector<std::string> options = {"--format=png", "--trace", large.option};
    const RunResult ppm = pcxtest::run_pcxconv(file, {large.option});
    ASSERT_EQ(ppm.status, 0) << ppm.err;
    const RunResult png = pcxtest::run_pcxconv(file, options);
    ASSERT_EQ(png.status, 0) << png.err;
    EXPECT_EQ(png.messages, ppm.messages);
    for (int run = 0; run < 2; ++run)
        EXPECT_EQ(pcxtest::run_pcxconv(file, options).out, png.out) << "run " << run;

    const std::string in = pcxtest::scratch_path("large.pcx");
    const std::string out = pcxtest::scratch_path("large-out");
    pcxtest::write_file(in, file);
    const RunResult many = pcxtest::run_shell(
        "\"$PCXCONV\" --quiet --jobs=2 --format=png " + std::string(large.option) +
        " --output-directory=" + shell_quote(out) + " " + shell_quote(in));
    EXPECT_EQ(many.status, 0) << many.err;
    const std::string base = in.substr(in.rfind('/') + 1);
    const Bytes written = read_bytes(out + "/" + base.substr(0, base.size() - 4) + ".png");
    EXPECT_EQ(std::string(written.begin(), written.end()), png.out) << "one thread";
    pcxtest::run_shell("rm -rf " + shell_quote(out) + " " + shell_quote(in));

    const ReadPng r = read_png(png.out);
    ASSERT_TRUE(r.read) << r.reader_error;
    EXPECT_TRUE(r.checked) << r.check;
    EXPECT_GT(r.chunks, 1) << "the image must span several parts";
    EXPECT_EQ(r.filters.size(), static_cast<size_t>(large.height));
    if (std::string(large.option) == "--alpha") {
        EXPECT_EQ(r.mode, "RGBA 1 65535");
        Bytes rgba;
        for (int y = 0; y < large.height; ++y)
            for (int p = 0; p < 4; ++p) rgba.push_back(decoded[static_cast<size_t>(y) * 4 * 2 + p * 2]);
        EXPECT_EQ(r.rgba, rgba);
    } else {
        EXPECT_EQ(r.rgb, pcxtest::parse_ppm(ppm.out).pixels) << "the PPM's pixels";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LargeImage, testing::ValuesIn(large_images),
                         [](const auto& test) { return std::string(test.param.name); });

// Cut short where the encoder has compressed parts and its second thread
// may be compressing one: the run fails as the PPM run does, and its
// messages (the decoder's trace among them, with --trace) are the PPM
// run's.
TEST(LargeImageCutShort, FailsWithThePpmRunsMessages) {
    const pcxtest::Header header = pcxtest::make_header(1000, 900, 8, 3);
    const Bytes whole =
        pcxtest::encode_pcx(header, pcxtest::sample_bytes(pcxtest::decoded_size(header), 8));
    const Bytes file = cut(whole, whole.size() * 2 / 3);
    for (const char* compression : {"--compression=fast", "--compression=small"}) {
        SCOPED_TRACE(compression);
        const RunResult ppm = pcxtest::run_pcxconv(file);
        const RunResult png = pcxtest::run_pcxconv(file, {"--format=png", "--trace", compression});
        EXPECT_EQ(ppm.status, 1);
        EXPECT_EQ(png.status, 1);
        EXPECT_GT(ppm.messages.size(), 1u);
        EXPECT_EQ(png.messages, ppm.messages);
    }
}

// --- filters ---

// Rows that each filter type turns into the smallest bytes, where the
// small setting picks the type row by row: sub on the first row, then up,
// average, paeth (each at its first pixel, with nothing to its left) and
// none, with rows at random between them. The pixels must come back exactly,
// in both settings.
TEST(Filters, EachTypeReadsBackFromTheFirstRowAndTheFirstPixel) {
    constexpr int width = 9, height = 8, bytes_per_line = 10;
    constexpr size_t n = 3 * width;
    const Bytes random = pcxtest::sample_bytes(n * height, 77);
    std::vector<Bytes> rows(height, Bytes(n));
    const auto at = [](const Bytes& row, size_t i, size_t back) -> int {
        return i >= back ? row[i - back] : 0;
    };
    for (size_t i = 0; i < n; ++i) rows[0][i] = static_cast<uint8_t>(40 + 10 * (i / 3) + i % 3);
    for (int y : {1, 3, 5})
        std::copy(random.begin() + static_cast<long>(n) * y,
                  random.begin() + static_cast<long>(n) * (y + 1), rows[y].begin());
    // Up: 1 and -1 in turn, which paeth can never predict better.
    for (size_t i = 0; i < n; ++i) rows[2][i] = static_cast<uint8_t>(rows[1][i] + (i % 2 ? 1 : 255));
    for (size_t i = 0; i < n; ++i)
        rows[4][i] = static_cast<uint8_t>((at(rows[4], i, 3) + rows[3][i]) >> 1);
    // Paeth: exactly its prediction behind the first pixel, which is off
    // by 100 so that the prediction is not up's throughout.
    for (size_t i = 0; i < 3; ++i) rows[6][i] = static_cast<uint8_t>(rows[5][i] + 100);
    for (size_t i = 3; i < n; ++i) {
        const int a = at(rows[6], i, 3), b = rows[5][i], c = at(rows[5], i, 3);
        const int p = a + b - c, pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
        rows[6][i] = static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
    }
    // rows[7]: all zero.
    Bytes decoded, rgb;
    for (const Bytes& row : rows) {
        for (int plane = 0; plane < 3; ++plane) {
            for (int x = 0; x < width; ++x) decoded.push_back(row[static_cast<size_t>(3 * x + plane)]);
            decoded.push_back(0);
        }
        rgb.insert(rgb.end(), row.begin(), row.end());
    }
    const Bytes file =
        pcxtest::encode_pcx(pcxtest::make_header(width, height, 8, 3, bytes_per_line), decoded);
    const RunResult small = pcxtest::run_pcxconv(file, {"--format=png", "--compression=small"});
    const RunResult fast = pcxtest::run_pcxconv(file, {"--format=png"});
    ASSERT_EQ(small.status, 0) << small.err;
    ASSERT_EQ(fast.status, 0) << fast.err;
    const std::vector<ReadPng> read = read_pngs({small.out, fast.out});
    for (const ReadPng& r : read) {
        ASSERT_TRUE(r.read) << r.reader_error;
        EXPECT_TRUE(r.checked) << r.check;
        EXPECT_EQ(r.rgb, rgb);
    }
    const Bytes& filters = read[0].filters;
    ASSERT_EQ(filters.size(), static_cast<size_t>(height));
    EXPECT_EQ(filters[0], 1) << "sub";
    EXPECT_EQ(filters[2], 2) << "up";
    EXPECT_EQ(filters[4], 3) << "average";
    EXPECT_EQ(filters[6], 4) << "paeth";
    EXPECT_EQ(filters[7], 0) << "none";
}

// --- the ways an image of up to 2 MiB of rows is tried ---

// An image as real files have them: a 256-colour dither (which filters
// only scramble) and a true-colour gradient (which filters flatten).
struct Tried {
    const char* name;
    int planes;
    bool filtered;  // whether the default must filter its rows
};

const Tried tried_images[] = {
    {"DitheredColours256", 1, false},
    {"GradientRgb", 3, true},
};

void PrintTo(const Tried& tried, std::ostream* os) {
    *os << tried.name;
}

class TriedImage : public testing::TestWithParam<Tried> {};

Bytes tried_fixture(const Tried& tried, int width, int height) {
    const pcxtest::Header header = pcxtest::make_header(width, height, 8, tried.planes);
    const Bytes noise = pcxtest::sample_bytes(pcxtest::decoded_size(header), 5);
    Bytes decoded(pcxtest::decoded_size(header));
    const size_t line = header.bytes_per_line;
    for (size_t i = 0; i < decoded.size(); ++i) {
        const size_t row = i / (line * tried.planes), plane = i / line % tried.planes;
        const size_t x = i % line;
        decoded[i] = tried.planes == 1
                         ? static_cast<uint8_t>((x + row) % 2 ? 7 : i % 37 == 0 ? noise[i] : 200)
                         : static_cast<uint8_t>(x * (plane + 1) / 3 + row / 2 + noise[i] % 3);
    }
    return pcxtest::encode_pcx(header, decoded, 0,
                               tried.planes == 1 ? palette_with_duplicates(256, 9) : Bytes{});
}

TEST_P(TriedImage, TheDefaultKeepsTheWayThatSuitsItAndSmallIsNoLarger) {
    const Tried& tried = GetParam();
    // Four parts of whole rows.
    const Bytes file = tried_fixture(tried, 1000, tried.planes == 1 ? 1000 : 330);
    const RunResult ppm = pcxtest::run_pcxconv(file);
    const RunResult fast = pcxtest::run_pcxconv(file, {"--format=png"});
    const RunResult small = pcxtest::run_pcxconv(file, {"--format=png", "--compression=small"});
    ASSERT_EQ(fast.status, 0) << fast.err;
    ASSERT_EQ(small.status, 0) << small.err;
    const std::vector<ReadPng> read = read_pngs({fast.out, small.out});
    for (const ReadPng& r : read) {
        ASSERT_TRUE(r.read) << r.reader_error;
        EXPECT_TRUE(r.checked) << r.check;
        EXPECT_EQ(r.rgb, pcxtest::parse_ppm(ppm.out).pixels);
    }
    EXPECT_GT(read[0].chunks, 1) << "the image must span several parts";
    const Bytes& filters = read[0].filters;
    const bool any_filtered =
        std::any_of(filters.begin(), filters.end(), [](uint8_t type) { return type != 0; });
    EXPECT_EQ(any_filtered, tried.filtered);
    EXPECT_LE(small.out.size(), fast.out.size());
    EXPECT_EQ(pcxtest::run_pcxconv(file, {"--format=png"}).out, fast.out) << "the same bytes";
}

INSTANTIATE_TEST_SUITE_P(Cases, TriedImage, testing::ValuesIn(tried_images),
                         [](const auto& test) { return std::string(test.param.name); });

// zlib's deflate writes the same bytes on every processor; ISA-L's, which
// the default gives an indexed image of more than 2 MiB of rows, picks its
// code by the processor. Everything else must be the same bytes under
// qemu's models of processors older (no SSE4.2) and newer than this one.
TEST(SameBytes, OnEveryProcessorWhereZlibCompresses) {
#ifndef __x86_64__
    GTEST_SKIP() << "qemu's x86-64 processor models run x86-64 programs only";
#else
    if (pcxtest::built_with_sanitizer || pcxtest::program_emulated)
        GTEST_SKIP() << "the sanitizers' runtimes don't run under the emulator";
    if (pcxtest::run_shell("command -v qemu-x86_64").status != 0)
        GTEST_SKIP() << "qemu-x86_64 is not installed";
    struct Case {
        Bytes file;
        const char* option;
    };
    const pcxtest::Header mono = pcxtest::make_header(640, 480, 1, 1);
    const pcxtest::Header rgb = pcxtest::make_header(1000, 800, 8, 3);  // parts on two threads
    const Case cases[] = {
        {tried_fixture(tried_images[0], 320, 200), "--compression=fast"},
        {tried_fixture(tried_images[0], 320, 200), "--compression=small"},
        {tried_fixture(tried_images[1], 320, 200), "--compression=fast"},
        {pcxtest::encode_pcx(mono, pcxtest::sample_bytes(pcxtest::decoded_size(mono), 3, 2)),
         "--compression=fast"},
        {pcxtest::encode_pcx(rgb, pcxtest::sample_bytes(pcxtest::decoded_size(rgb), 4, 8)),
         "--compression=fast"},
    };
    const std::string in = pcxtest::scratch_path("machines.pcx");
    for (const Case& c : cases) {
        pcxtest::write_file(in, c.file);
        const std::string command = " \"$PCXCONV\" --quiet --format=png " +
                                    std::string(c.option) + " " + shell_quote(in);
        const RunResult here = pcxtest::run_shell(command);
        ASSERT_EQ(here.status, 0) << here.err;
        for (const char* model : {"qemu64", "max"}) {
            const RunResult there = pcxtest::run_shell("qemu-x86_64 -cpu " + std::string(model) +
                                                       command);
            EXPECT_EQ(there.status, 0) << model << ": " << there.err;
            EXPECT_TRUE(there.out == here.out)
                << model << ", " << c.option << ": " << there.out.size() << " bytes, here "
                << here.out.size();
        }
    }
    unlink(in.c_str());
#endif
}

// --- compression ---

// An image of every kind, in a few kinds of content: smooth, noisy, flat
// areas, stripes and noise scattered over a flat ground.
Bytes content_image(const Layout& layout, const char* content, int width, int height) {
    uint32_t noise = 12345;
    const auto value = [&](int x, int y, int channel) -> int {
        noise = noise * 1103515245u + 12345u;
        const int random = static_cast<int>((noise >> 16) & 0xFF);
        const std::string kind = content;
        if (kind == "smooth") return (x * 2 + y + channel * 40) & 0xFF;
        if (kind == "noisy") return random;
        if (kind == "flat-areas") return ((x / 17) * 61 + (y / 11) * 37 + channel * 90) & 0xFF;
        if (kind == "stripes") return (x + 2 * y) % 9 < 4 ? 255 : channel * 30;
        return random < 12 ? random * 21 : 40 + channel;  // scattered
    };
    pcxtest::Header header = pcxtest::make_header(width, height, layout.bits_per_pixel,
                                                  layout.planes);
    for (size_t i = 0; i < header.color_map.size(); ++i)
        header.color_map[i] = static_cast<uint8_t>(i * 17 + 3);
    if (!paletted(layout)) {
        Bytes decoded;
        for (int y = 0; y < height; ++y)
            for (int plane = 0; plane < layout.planes; ++plane)
                for (int x = 0; x < header.bytes_per_line; ++x)
                    decoded.push_back(static_cast<uint8_t>(x < width ? value(x, y, plane) : 0));
        return pcxtest::encode_pcx(header, decoded);
    }
    const size_t stride = static_cast<size_t>(header.bytes_per_line) * 8 /
                          static_cast<size_t>(layout.bits_per_pixel);
    Bytes indices;
    for (int y = 0; y < height; ++y)
        for (size_t x = 0; x < stride; ++x)
            indices.push_back(static_cast<uint8_t>(
                x < static_cast<size_t>(width) ? value(static_cast<int>(x), y, 0) % colours(layout)
                                               : 0));
    if (layout.bits_per_pixel == 8)
        return pcxtest::encode_pcx(header, indices, 0, palette_with_duplicates(256, 5));
    return pcxtest::encode_pcx(header,
                               pcxtest::paletted_scan_lines(indices, height, stride,
                                                            layout.bits_per_pixel, layout.planes,
                                                            header.bytes_per_line));
}

// The same of images whose rows take more than 2 MiB, which are not
// tried several ways but compressed at each setting's own: noise, on
// which deflate at its hardest can come out larger than at its fastest.
TEST(Compression, SmallIsNeverLargerThanTheDefaultOnALargeImage) {
    struct Noisy {
        Layout layout;
        int width, height;
    };
    const Noisy images[] = {{layouts[0], 12000, 1500},  // 1 bit
                            {layouts[5], 4000, 1200},   // 4 bits
                            {layouts[6], 3000, 1000},   // 8-bit indices
                            {layouts[7], 1000, 800}};   // RGB
    for (const Noisy& large : images) {
        SCOPED_TRACE(large.layout.name);
        const Bytes file = content_image(large.layout, "noisy", large.width, large.height);
        const RunResult fast = pcxtest::run_pcxconv(file, {"--format=png"});
        const RunResult small = pcxtest::run_pcxconv(file, {"--format=png", "--compression=small"});
        ASSERT_EQ(fast.status, 0) << fast.err;
        ASSERT_EQ(small.status, 0) << small.err;
        EXPECT_LE(small.out.size(), fast.out.size());
        const std::vector<ReadPng> read = read_pngs({small.out, fast.out});
        ASSERT_TRUE(read[0].read && read[1].read) << read[0].reader_error;
        EXPECT_TRUE(read[0].checked) << read[0].check;
        EXPECT_TRUE(read[0].rgb == read[1].rgb && read[0].indices == read[1].indices);
    }
}

// The smaller PNG is never larger than the default's, on any kind of
// image and content, and both hold the same pixels.
TEST(Compression, SmallIsNeverLargerThanTheDefault) {
    const char* contents[] = {"smooth", "noisy", "flat-areas", "stripes", "scattered"};
    // Each kind the compression tells apart: indices of 1, 2 or 4 bits,
    // of 8 bits, and true colour.
    const Layout kinds[] = {layouts[0], layouts[3], layouts[5], layouts[6], layouts[7]};
    std::vector<std::string> pngs, names;
    for (const Layout& layout : kinds) {
        for (const char* content : contents) {
            const std::string name = std::string(layout.name) + ", " + content;
            SCOPED_TRACE(name);
            const Bytes file = content_image(layout, content, 300, 200);
            const RunResult fast = pcxtest::run_pcxconv(file, {"--format=png"});
            const RunResult small =
                pcxtest::run_pcxconv(file, {"--format=png", "--compression=small"});
            ASSERT_EQ(fast.status, 0) << fast.err;
            ASSERT_EQ(small.status, 0) << small.err;
            EXPECT_LE(small.out.size(), fast.out.size());
            pngs.push_back(small.out);
            pngs.push_back(fast.out);
            names.push_back(name);
        }
    }
    const std::vector<ReadPng> read = read_pngs(pngs);
    for (size_t k = 0; k < names.size(); ++k) {
        SCOPED_TRACE(names[k]);
        const ReadPng& small = read[2 * k];
        const ReadPng& fast = read[2 * k + 1];
        ASSERT_TRUE(small.read && fast.read) << small.reader_error;
        EXPECT_TRUE(small.checked) << small.check;
        EXPECT_EQ(small.mode, fast.mode);
        EXPECT_TRUE(small.rgb == fast.rgb && small.indices == fast.indices);
    }
}

// --- many files ---

TEST(ManyFiles, EachPngIsWhatASingleRunWrites) {
    const std::string in = pcxtest::scratch_path("in");
    ASSERT_EQ(mkdir(in.c_str(), 0700), 0);
    std::vector<std::string> names, paths;
    std::string files;
    for (const Layout& layout : layouts) {
        names.push_back(std::string(layout.name));
        paths.push_back(in + "/" + layout.name + ".pcx");
        pcxtest::write_file(paths.back(), make_fixture(layout, 17).file);
        files += " " + shell_quote(paths.back());
    }
    // One that fails leaves no output.
    const std::string broken = in + "/Broken.pcx";
    pcxtest::write_file(broken, cut(make_fixture(layouts[6], 17).file, 300));
    files += " " + shell_quote(broken);

    for (const char* jobs : {"--jobs=1", "--jobs=3"}) {
        SCOPED_TRACE(jobs);
        const std::string out = pcxtest::scratch_path("out");
        const RunResult run = pcxtest::run_shell(
            "\"$PCXCONV\" --quiet --format=png --output-directory=" + shell_quote(out) + " " + jobs +
            files);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.messages.back(), message("1 of 10 files failed"));
        for (size_t k = 0; k < names.size(); ++k) {
            const std::string single =
                pcxtest::run_shell("\"$PCXCONV\" --quiet --format=png " + shell_quote(paths[k])).out;
            ASSERT_FALSE(single.empty());
            const Bytes written = read_bytes(out + "/" + names[k] + ".png");
            EXPECT_EQ(std::string(written.begin(), written.end()), single) << names[k];
            EXPECT_FALSE(exists(out + "/" + names[k] + ".ppm"));
        }
        EXPECT_FALSE(exists(out + "/Broken.png"));
        pcxtest::run_shell("rm -rf " + shell_quote(out));
    }
    pcxtest::run_shell("rm -rf " + shell_quote(in));
}

// A job's encoder writes every image of the job, keeping its buffers and
// deflate memory from one to the next: each PNG must still be what a
// single run writes, whatever came before it. Large images (parts, ISA-L
// for the indexed one) between small ones, a small one after a larger one
// of the same kind, and a file that fails after its first rows.
TEST(ManyFiles, AJobsEncoderWritesEachImageAsAFreshOneWould) {
    const std::string in = pcxtest::scratch_path("in");
    ASSERT_EQ(mkdir(in.c_str(), 0700), 0);
    struct Input {
        const char* name;
        Bytes file;
    };
    const Layout& mono = layouts[0];
    const Layout& indexed = layouts[6];
    const Layout& rgb = layouts[7];
    const std::vector<Input> inputs = {
        {"a-rgb-small", content_image(rgb, "smooth", 40, 30)},
        {"b-rgb-large", content_image(rgb, "flat-areas", 1000, 800)},
        {"c-rgb-smaller", content_image(rgb, "scattered", 23, 9)},
        {"d-broken", cut(content_image(indexed, "stripes", 600, 400), 20000)},
        {"e-indexed-large", content_image(indexed, "noisy", 2000, 1200)},
        {"f-indexed-small", content_image(indexed, "stripes", 50, 61)},
        {"g-mono", content_image(mono, "scattered", 333, 120)},
        {"h-one-pixel", content_image(indexed, "smooth", 1, 1)},
    };
    std::string files;
    for (const Input& input : inputs) {
        const std::string path = in + "/" + input.name + ".pcx";
        pcxtest::write_file(path, input.file);
        files += " " + shell_quote(path);
    }
    for (const char* compression : {"--compression=fast", "--compression=small"}) {
        SCOPED_TRACE(compression);
        const std::string out = pcxtest::scratch_path("out");
        const RunResult run = pcxtest::run_shell(
            "\"$PCXCONV\" --quiet --format=png --jobs=1 " + std::string(compression) +
            " --output-directory=" + shell_quote(out) + files);
        EXPECT_EQ(run.status, 1) << run.err;
        for (const Input& input : inputs) {
            const std::string path = in + "/" + input.name + ".pcx";
            const RunResult single = pcxtest::run_shell(
                "\"$PCXCONV\" --quiet --format=png " + std::string(compression) + " " +
                shell_quote(path));
            const std::string output = out + "/" + input.name + ".png";
            if (single.status != 0) {
                EXPECT_FALSE(exists(output)) << input.name;
                continue;
            }
            const Bytes written = read_bytes(output);
            EXPECT_TRUE(std::string(written.begin(), written.end()) == single.out)
                << input.name << ": " << written.size() << " bytes, a single run "
                << single.out.size();
        }
        pcxtest::run_shell("rm -rf " + shell_quote(out));
    }
    pcxtest::run_shell("rm -rf " + shell_quote(in));
}

// --- memory ---

// Under ulimit -v, a larger limit never fails where a smaller one converts:
// the second thread must not take so much address space that a run which
// starts it fails above the limit at which one without it (its creation
// refused) converts. Every limit from the smallest that converts to 12 MiB
// above it, in steps of 256 KiB, converts to the same PNG.
TEST(MemoryLimit, MoreAddressSpaceNeverFailsWhereLessConverts) {
    if (pcxtest::built_with_sanitizer) GTEST_SKIP() << "shadow memory swamps the limits";
    if (pcxtest::program_emulated) GTEST_SKIP() << "the emulator's own memory counts";
    // 1 + 32766 bytes a row, 16 rows: two parts, the second on the worker.
    const pcxtest::Header header = pcxtest::make_header(32766, 16, 8, 1);
    const Bytes decoded = pcxtest::sample_bytes(pcxtest::decoded_size(header), 7);
    const Bytes file = pcxtest::encode_pcx(header, decoded, 0, palette_with_duplicates(256, 3));
    const std::string in = pcxtest::scratch_path("limit.pcx");
    const std::string out = pcxtest::scratch_path("limit.png");
    pcxtest::write_file(in, file);
    const RunResult unlimited = pcxtest::run_pcxconv(file, {"--format=png"});
    ASSERT_EQ(unlimited.status, 0) << unlimited.err;
    const auto run_within = [&](int kib) {
        return pcxtest::run_shell("ulimit -v " + std::to_string(kib) +
                                  " && \"$PCXCONV\" --format=png " + shell_quote(in) + " > " +
                                  shell_quote(out));
    };
    constexpr int step = 256;
    int smallest = 0;
    for (int kib = 2048; kib <= 64 << 10; kib += step) {
        if (run_within(kib).status == 0) {
            smallest = kib;
            break;
        }
    }
    ASSERT_GT(smallest, 0) << "no limit up to 64 MiB converts";
    for (int kib = smallest; kib <= smallest + (12 << 10); kib += step) {
        const RunResult limited = run_within(kib);
        EXPECT_EQ(limited.status, 0) << "ulimit -v " << kib << " (" << smallest
                                     << " converts): " << limited.err;
        if (limited.status != 0) break;
        const Bytes written = read_bytes(out);
        EXPECT_EQ(std::string(written.begin(), written.end()), unlimited.out)
            << "ulimit -v " << kib;
    }
    unlink(in.c_str());
    unlink(out.c_str());
}

}  // namespace
