// Uncompressed PCX (Encoding 0), end to end: refused by default with a
// line that names --uncompressed; read with it in every layout, to the
// image of its run-length encoded twin, through the same trace (literals
// only), the same 256-colour palette behind the rows and the same failure
// when the data is short; other encodings still refused. GraphicsMagick's
// own uncompressed files, written at test time, read to the pixels that
// Pillow reads from the PNG they were made from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file_tree.h"
#include "pcx_encoder.h"
#include "pcx_layouts.h"
#include "ppm_reader.h"
#include "reference_model.h"
#include "run_program.h"

using pcxtest::Bytes;
using pcxtest::Feed;
using pcxtest::Layout;
using pcxtest::message;
using pcxtest::RunResult;

namespace {

using Messages = std::vector<std::string>;

const Messages refusal = {message("unknown encoding scheme: 0"),
                          message("an uncompressed file: --uncompressed reads it")};

// An image stored both ways.
struct Twins {
    Bytes compressed;
    Bytes uncompressed;
    int request_length;  // bytes of one decoder request: a plane line in true colour, else a row
};

// 13 pixels, so that the rows of 1, 2 and 4 bits end inside a byte, and
// bytes_per_line more than that needs; 250 rows, past the traced request
// on every layout. The data holds bytes of C0 and above, which are run
// headers only when compressed.
Twins twins(const Layout& layout, uint32_t seed, int width = 13, int height = 250) {
    const int needed = (width * layout.bits_per_pixel + 7) / 8;
    pcxtest::Header header = pcxtest::make_header(width, height, layout.bits_per_pixel,
                                                  layout.planes, needed + 2 + needed % 2);
    for (size_t i = 0; i < header.color_map.size(); ++i)
        header.color_map[i] = static_cast<uint8_t>(i * 7 + seed);
    const Bytes decoded = pcxtest::sample_bytes(pcxtest::decoded_size(header), seed);
    const Bytes palette =
        pcxtest::has_trailing_palette(layout) ? pcxtest::sample_bytes(768, seed + 1) : Bytes{};
    const bool per_plane = layout.bits_per_pixel == 8 && layout.planes > 1;
    return {pcxtest::encode_pcx(header, decoded, 0, palette),
            pcxtest::encode_uncompressed_pcx(header, decoded, palette),
            header.bytes_per_line * (per_plane ? 1 : layout.planes)};
}

// The trace of uncompressed data: the 242nd request's bytes, each a literal.
Messages literal_trace(int request_length) {
    Messages trace;
    const long first = 128 + 241L * request_length;
    for (long offset = first; offset < first + request_length; ++offset)
        trace.push_back(message("Reading Byte " + std::to_string(offset)));
    return trace;
}

class UncompressedLayout : public testing::TestWithParam<Layout> {};

TEST_P(UncompressedLayout, ReadsAsItsCompressedTwinWithTheOption) {
    const Twins image = twins(GetParam(), 3);
    for (const char* format : {"--format=ppm", "--format=png"}) {
        const RunResult expected = pcxtest::run_pcxconv(image.compressed, {format});
        ASSERT_EQ(expected.status, 0) << expected.err;
        ASSERT_FALSE(expected.out.empty());
        for (Feed feed : {Feed::file_argument, Feed::stdin_pipe}) {
            SCOPED_TRACE(std::string(format) + ", feed " + std::to_string(static_cast<int>(feed)));
            const RunResult got =
                pcxtest::run_pcxconv(image.uncompressed, {"--uncompressed", format}, feed);
            EXPECT_EQ(got.status, 0) << got.err;
            EXPECT_EQ(got.out, expected.out);
            // A PNG run prints the trace only when asked.
            EXPECT_EQ(got.messages, std::string(format) == "--format=ppm"
                                        ? literal_trace(image.request_length)
                                        : Messages{});
        }
    }
}

// A pipe whose first read ends at each of a few places: the copy goes on
// in a fresh window wherever the last one ended.
TEST_P(UncompressedLayout, ReadsAcrossEveryEndOfThePipesFirstRead) {
    const Twins image = twins(GetParam(), 5);
    const RunResult expected = pcxtest::run_pcxconv(image.compressed);
    ASSERT_EQ(expected.status, 0) << expected.err;
    for (size_t first : {size_t{127}, size_t{128}, size_t{129}, size_t{1000},
                         image.uncompressed.size() - 770, image.uncompressed.size() - 1}) {
        SCOPED_TRACE("first read of " + std::to_string(first) + " bytes");
        const RunResult got =
            pcxtest::run_pcxconv_split_pipe(image.uncompressed, first, {"--uncompressed"});
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.out, expected.out);
    }
}

// Rows cut short fail as a short compressed file does; so does a
// 256-colour palette cut short behind whole rows.
TEST_P(UncompressedLayout, DataCutShortIsAnUnexpectedEnd) {
    const Layout& layout = GetParam();
    const Twins image = twins(layout, 7);
    const size_t palette_bytes = pcxtest::has_trailing_palette(layout) ? 769 : 0;
    const size_t data_end = image.uncompressed.size() - palette_bytes;
    std::vector<size_t> cuts = {128, 129, 128 + (data_end - 128) / 2, data_end - 1};
    if (palette_bytes > 0) cuts.insert(cuts.end(), {data_end, data_end + 1, data_end + 768});
    for (size_t cut : cuts) {
        for (Feed feed : {Feed::file_argument, Feed::stdin_pipe}) {
            SCOPED_TRACE(std::to_string(cut) + " bytes, feed " +
                         std::to_string(static_cast<int>(feed)));
            const Bytes file(image.uncompressed.begin(),
                             image.uncompressed.begin() + static_cast<long>(cut));
            const RunResult got = pcxtest::run_pcxconv(file, {"--uncompressed"}, feed);
            EXPECT_EQ(got.status, 1);
            ASSERT_FALSE(got.messages.empty());
            EXPECT_EQ(got.messages.back(), message("unexpected end of file"));
            // The trace comes only with the 242nd request's bytes there.
            const bool traced = cut >= 128 + 242u * image.request_length;
            EXPECT_EQ(got.messages.size(), traced ? image.request_length + 1u : 1u);
        }
    }
    // The data complete and nothing behind it: the end of the file is no
    // fault where no palette follows.
    const Bytes whole(image.uncompressed.begin(),
                      image.uncompressed.begin() + static_cast<long>(data_end));
    EXPECT_EQ(pcxtest::run_pcxconv(whole, {"--uncompressed"}).status, palette_bytes ? 1 : 0);
}

TEST_P(UncompressedLayout, RefusedWithoutTheOptionInTwoLines) {
    const Twins image = twins(GetParam(), 9);
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, {"--verbose"}, {"--format=png"}, {"--quiet"}}) {
        const RunResult got = pcxtest::run_pcxconv(image.uncompressed, options);
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.messages, refusal);
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, UncompressedLayout, testing::ValuesIn(pcxtest::every_layout),
                         [](const auto& test) { return std::string(test.param.name); });

// The option allows Encoding 0; it doesn't make every file raw.
TEST(UncompressedOption, ACompressedFileReadsAsWithoutIt) {
    for (const Layout& layout : pcxtest::every_layout) {
        SCOPED_TRACE(layout.name);
        const Bytes file = twins(layout, 11).compressed;
        const RunResult without = pcxtest::run_pcxconv(file, {"--verbose"});
        const RunResult with = pcxtest::run_pcxconv(file, {"--verbose", "--uncompressed"});
        EXPECT_EQ(without.status, 0) << without.err;
        EXPECT_EQ(with.status, 0);
        EXPECT_EQ(with.out, without.out);
        EXPECT_EQ(with.err, without.err);  // the header report and the run-length trace
    }
}

TEST(UncompressedOption, OtherEncodingsStillRefused) {
    for (int encoding : {2, 3, 255}) {
        Bytes file = twins(Layout{"Rgb", 8, 3}, 13).uncompressed;
        file[2] = static_cast<uint8_t>(encoding);
        for (const std::vector<std::string>& options :
             {std::vector<std::string>{}, {"--uncompressed"}}) {
            SCOPED_TRACE(std::to_string(encoding) + (options.empty() ? "" : " --uncompressed"));
            const RunResult got = pcxtest::run_pcxconv(file, options);
            EXPECT_EQ(got.status, 1);
            EXPECT_EQ(got.out, "");
            EXPECT_EQ(got.messages,
                      Messages{message("unknown encoding scheme: " + std::to_string(encoding))});
        }
    }
}

// The trace's bytes of C0 and above are literals, and the rows before them
// are out before their messages, as with compressed data.
TEST(UncompressedOption, TheTraceAnnouncesEveryByteAsALiteral) {
    pcxtest::Header header = pcxtest::make_header(4, 243, 8, 1, 4);
    Bytes decoded = pcxtest::sample_bytes(pcxtest::decoded_size(header), 17, 0xC0);
    const Bytes traced = {0xC0, 0xC1, 0xFF, 0x05};
    std::copy(traced.begin(), traced.end(), decoded.begin() + 241 * 4);
    const Bytes palette = pcxtest::sample_bytes(768, 18);
    const Bytes file = pcxtest::encode_uncompressed_pcx(header, decoded, palette);
    const RunResult got = pcxtest::run_pcxconv(file, {"--uncompressed"});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.messages, literal_trace(4));
    EXPECT_EQ(got.out, pcxtest::make_ppm(4, 243, pcxtest::palette_pixels(decoded, 4, 243, 4,
                                                                          palette)));
}

// Large enough to cross the stream's refills, and from a pipe to go past
// what the second pass keeps in memory (a temporary file holds it then).
TEST(UncompressedOption, LargeImagesFromAFileAndFromAPipe) {
    for (const Layout& layout : {Layout{"Colours256", 8, 1}, Layout{"Rgb", 8, 3}}) {
        const Twins image = twins(layout, 19, 1500, layout.planes == 1 ? 2400 : 300);
        const RunResult expected = pcxtest::run_pcxconv(image.compressed);
        ASSERT_EQ(expected.status, 0) << expected.err;
        for (Feed feed : {Feed::file_argument, Feed::stdin_pipe}) {
            SCOPED_TRACE(std::string(layout.name) + ", feed " +
                         std::to_string(static_cast<int>(feed)));
            const RunResult got = pcxtest::run_pcxconv(image.uncompressed, {"--uncompressed"}, feed);
            EXPECT_EQ(got.status, 0) << got.err;
            EXPECT_TRUE(got.out == expected.out) << "the images differ";
        }
    }
}

// --- many files ---

using pcxtest::shell_quote;

RunResult run_in(const pcxtest::ScratchFolder& folder, const std::string& arguments) {
    return pcxtest::run_shell("cd " + shell_quote(folder.path()) + " && \"$PCXCONV\" " + arguments);
}

// The option reaches each file's conversion, compressed or not, in every
// many-files mode; without it each uncompressed file fails alone with both
// lines under its name.
TEST(UncompressedManyFiles, TheOptionReachesEachFile) {
    pcxtest::ScratchFolder folder("uncompressed");
    pcxtest::make_folders(folder / "in");
    const Layout rgb{"Rgb", 8, 3}, colours256{"Colours256", 8, 1}, mono{"Mono", 1, 1};
    const struct {
        const char* name;
        Bytes file;
        Bytes twin;  // compressed
    } files[] = {
        {"a", twins(rgb, 21).uncompressed, twins(rgb, 21).compressed},
        {"b", twins(colours256, 22).compressed, twins(colours256, 22).compressed},
        {"c", twins(colours256, 23).uncompressed, twins(colours256, 23).compressed},
        {"d", twins(mono, 24).uncompressed, twins(mono, 24).compressed},
    };
    std::string names;
    for (const auto& f : files) {
        pcxtest::write_file(folder / ("in/" + std::string(f.name) + ".pcx"), f.file);
        names += " in/" + std::string(f.name) + ".pcx";
    }

    for (const char* format : {"ppm", "png"}) {
        SCOPED_TRACE(format);
        const RunResult run = run_in(folder, "--uncompressed --jobs=2 --output-directory=out "
                                             "--format=" + std::string(format) + names);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.messages, Messages{});
        for (const auto& f : files) {
            const RunResult alone = pcxtest::run_pcxconv(f.twin, {"--format=" + std::string(format)});
            ASSERT_EQ(alone.status, 0) << alone.err;
            EXPECT_TRUE(pcxtest::read_file(folder / ("out/" + std::string(f.name) + "." + format)) ==
                        alone.out)
                << f.name;
        }
    }

    const RunResult checked = run_in(folder, "--uncompressed --check" + names);
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_EQ(checked.messages, Messages{});

    const RunResult refused = run_in(folder, "--check --jobs=1" + names);
    EXPECT_EQ(refused.status, 1);
    Messages expected;
    for (const char* name : {"in/a.pcx", "in/c.pcx", "in/d.pcx"}) {
        expected.push_back(message(std::string(name) + ": unknown encoding scheme: 0"));
        expected.push_back(
            message(std::string(name) + ": an uncompressed file: --uncompressed reads it"));
    }
    expected.push_back(message("3 of 4 files failed"));
    EXPECT_EQ(refused.messages, expected);
}

// --- GraphicsMagick's own files ---

// PNGs of every kind, written by Pillow, through `gm convert` into the
// uncompressed PCX that GraphicsMagick writes by default. Each must read
// to the pixels Pillow reads from the PNG. (Pillow's own PCX reader is no
// judge here: it decodes every file as run-length encoded.)
TEST(GraphicsMagickFiles, ReadToThePixelsOfTheirPng) {
    if (pcxtest::run_shell("command -v gm").status != 0) GTEST_SKIP() << "gm is not installed";
    pcxtest::ScratchFolder folder("gm");
    const RunResult made = pcxtest::run_shell(
        "cd " + shell_quote(folder.path()) + " && /usr/bin/python3 - <<'END'\n"
        "from PIL import Image\n"
        "import random\n"
        "random.seed(5)\n"
        "w, h = 37, 251\n"
        "rgb = Image.new('RGB', (w, h))\n"
        "rgb.putdata([(random.randrange(256), random.randrange(256), random.randrange(256))\n"
        "             for _ in range(w * h)])\n"
        "rgba = rgb.copy()\n"
        "rgba.putalpha(rgb.convert('L'))\n"
        "kinds = {'rgb': rgb, 'rgba': rgba, 'grey': rgb.convert('L'), 'mono': rgb.convert('1'),\n"
        "         'p200': rgb.quantize(200), 'p16': rgb.quantize(16), 'p2': rgb.quantize(2)}\n"
        "for name, image in kinds.items():\n"
        "    image.save(name + '.png')\n"
        "    open(name + '.pixels', 'wb').write(image.convert('RGBA').tobytes())\n"
        "END\n"
        "for kind in rgb rgba grey mono p200 p16 p2; do gm convert $kind.png $kind.pcx || exit 1; "
        "done");
    ASSERT_EQ(made.status, 0) << made.err;

    for (const char* kind : {"rgb", "rgba", "grey", "mono", "p200", "p16", "p2"}) {
        SCOPED_TRACE(kind);
        const std::string pcx = pcxtest::read_file(folder / (std::string(kind) + ".pcx"));
        ASSERT_GT(pcx.size(), 128u);
        EXPECT_EQ(pcx[2], 0) << "GraphicsMagick wrote a compressed file";
        const Bytes file(pcx.begin(), pcx.end());
        EXPECT_EQ(pcxtest::run_pcxconv(file).messages, refusal);

        const bool alpha = std::string(kind) == "rgba";
        const RunResult got = pcxtest::run_pcxconv(
            file, alpha ? std::vector<std::string>{"--uncompressed", "--alpha", "--format=png"}
                        : std::vector<std::string>{"--uncompressed"});
        ASSERT_EQ(got.status, 0) << got.err;
        const std::string pixels = pcxtest::read_file(folder / (std::string(kind) + ".pixels"));
        ASSERT_EQ(pixels.size(), 37u * 251 * 4);
        if (alpha) {
            // Read back by Pillow: RGBA bytes of the PNG pcxconv wrote.
            const std::string png = folder / "rgba-out.png";
            pcxtest::write_file(png, Bytes(got.out.begin(), got.out.end()));
            const RunResult read = pcxtest::run_shell(
                "/usr/bin/python3 -c \"import sys; from PIL import Image; "
                "sys.stdout.buffer.write(Image.open(sys.argv[1]).convert('RGBA').tobytes())\" " +
                shell_quote(png));
            ASSERT_EQ(read.status, 0) << read.err;
            EXPECT_TRUE(read.out == pixels) << "the pixels differ";
            continue;
        }
        const auto ppm = pcxtest::parse_ppm(got.out);
        ASSERT_TRUE(ppm.valid);
        EXPECT_EQ(ppm.width, 37);
        EXPECT_EQ(ppm.height, 251);
        std::string rgb;
        for (size_t i = 0; i < pixels.size(); i += 4) rgb.append(pixels, i, 3);
        EXPECT_TRUE(std::string(ppm.pixels.begin(), ppm.pixels.end()) == rgb)
            << "the pixels differ";
    }
}

}  // namespace
