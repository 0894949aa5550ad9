// Palettes end to end: the real program with palette files of every kind,
// an edited image written back like its original (--like) on every
// layout, colours missing from the palette, transparency both ways and
// the options that don't go together. What pcxconv writes is read by
// Pillow (/usr/bin/python3) where Pillow reads the layout, and by pngcheck.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "file_tree.h"
#include "pcx_encoder.h"
#include "pcx_layouts.h"
#include "process.h"
#include "run_program.h"

namespace {

using pcxtest::Bytes;
using pcxtest::RunResult;
using pcxtest::ScratchFolder;

using pcxtest::shell_quote;

// Tests the palette options end to end by running the pcxconv binary named in $PCXCONV through the
// shell and reading what it writes. Inputs are built in memory (PPM, PBM, PCX through the test
// encoder, palette files) or by a Python helper. Outputs are read back through the same helper,
// which uses Pillow, or checked with pngcheck. hex and unhex carry bytes across the helper's
// command line and output, and pillow_read turns the helper's printout into Read records.
// make_original builds, for each layout, a PCX whose header fields and duplicate entries the
// --like tests then expect back. Each test works in its own ScratchFolder.
std::string hex(const Bytes& bytes) {
    // Two lowercase digits per byte, high nibble first: 0xA5 becomes "a5".
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

Bytes unhex(const std::string& text) {
    Bytes bytes;
    // The k + 1 < size bound drops an odd last character; each pair is read as base 16.
    for (size_t k = 0; k + 1 < text.size(); k += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(text.substr(k, 2), nullptr, 16)));
    return bytes;
}

// The helper's subcommands used here are read, edit, rgba and indexed.
const std::string tool = "/usr/bin/python3 " + shell_quote(PCXCONV_SOURCE_DIR "/tests/support/palette_images.py");

// An image as Pillow reads it.
struct Read {
    std::string mode;  // "P 13 5"
    Bytes palette;
    Bytes pixels;
    // Kept as the text the helper prints; the transparency test expects "3".
    std::string transparency;
};

std::vector<Read> pillow_read(const std::vector<std::string>& paths) {
    // One helper run reads every path and prints one record per file.
    std::string command = tool + " read";
    for (const std::string& path : paths) command += " " + shell_quote(path);
    const RunResult r = pcxtest::run_shell(command);
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::vector<Read> read;
    std::string mode, word, value;
    // Each record is a mode line followed by three word-and-value pairs: the palette in hex, or
    // "-" when there is none; the pixels in hex; and the transparency.
    while (std::getline(lines, mode)) {
        Read one;
        one.mode = mode;
        lines >> word >> value;
        if (value != "-") one.palette = unhex(value);
        lines >> word >> value;
        one.pixels = unhex(value);
        lines >> word >> one.transparency;
        // Skips the newline after the last value. Without this, the next getline would read an
        // empty rest of line instead of the next mode line.
        lines.ignore(1);
        read.push_back(one);
    }
    EXPECT_EQ(read.size(), paths.size()) << r.out;
    // Resized to one record per path, so callers can index the result even when the helper printed
    // fewer records. The mismatch is reported just above.
    read.resize(paths.size());
    return read;
}

Read pillow_read(const std::string& path) {
    return pillow_read(std::vector<std::string>{path})[0];
}

RunResult shell(const std::string& command) {
    return pcxtest::run_shell(command);
}

// A raw PPM of width x height pixels, red, green, blue each.
Bytes ppm(int width, int height, const Bytes& samples) {
    // A P6 header with maxval 255. ppm(1, 1, {0, 0, 0}) is 11 header bytes plus 3 samples: the 14
    // bytes the damaged-palette test names.
    const std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    Bytes bytes(header.begin(), header.end());
    bytes.insert(bytes.end(), samples.begin(), samples.end());
    return bytes;
}

// --- palette files ---

// Four entries: black, red, black again, green.
const Bytes four = {0, 0, 0, 200, 10, 10, 0, 0, 0, 10, 200, 10};

Bytes padded(const Bytes& palette, size_t entries) {
    Bytes out = palette;
    // Zero-filled: padded(four, 16) is 48 bytes, the size of a PCX header colour map.
    out.resize(3 * entries, 0);
    return out;
}

struct PaletteKind {
    const char* name;
    Bytes file;
    Bytes palette;  // what the PCX written on it holds
};

Bytes bytes_of(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

std::vector<PaletteKind> palette_kinds() {
    // A 768-byte colour table: four's 12 bytes followed by zeros.
    Bytes act = padded(four, 256);
    Bytes act_counted = act;
    // Appends count 4 (bytes 0, 4) and 0xFFFF, making 772 bytes. Only four entries count, so the
    // PCX written on it holds four.
    for (uint8_t b : {0, 4, 0xFF, 0xFF}) act_counted.push_back(b);
    // A PCX file of 256 colours, like a game's colour map.
    pcxtest::Header h = pcxtest::make_header(2, 2, 8, 1);
    // A 2 x 2, 8-bit image of index 1, with act as its trailing palette.
    const Bytes pcx256 = pcxtest::encode_pcx(h, Bytes(pcxtest::decoded_size(h), 1), 0, act);
    pcxtest::Header h16 = pcxtest::make_header(2, 2, 4, 1);
    // The 16-colour PCX carries four in its header colour map. Its expected palette is four
    // followed by zeros.
    std::copy(four.begin(), four.end(), h16.color_map.begin());
    const Bytes pcx16 = pcxtest::encode_pcx(h16, Bytes(pcxtest::decoded_size(h16), 0));
    return {
        {"ColourTable", act, act},
        {"ColourTableCounted", act_counted, four},
        {"Jasc", bytes_of("JASC-PAL\r\n0100\r\n4\r\n0 0 0\r\n200 10 10\r\n0 0 0\r\n10 200 10\r\n"),
         four},
        {"Gimp", bytes_of("GIMP Palette\nName: test\nColumns: 4\n#\n  0   0   0\tblack\n200  10  10\tred\n"
                          "  0   0   0\tblack too\n 10 200  10\tgreen\n"),
         four},
        {"Pcx256", pcx256, act},
        {"Pcx16", pcx16, padded(four, 16)},
    };
}

TEST(Palettes, EveryPaletteFileKindMapsAnImageOntoItsPalette) {
    ScratchFolder folder("palette-kinds");
    // Green, black, red, black: black is entry 0, not 2. Four times over:
    // Pillow misreads a 1-bit 4-plane line that ends in a padding byte.
    Bytes samples;
    for (int k = 0; k < 4; ++k)
        samples.insert(samples.end(), {10, 200, 10, 0, 0, 0, 200, 10, 10, 0, 0, 0});
    // 16 x 1, so the rows avoid the misread described above.
    const Bytes image = ppm(16, 1, samples);
    pcxtest::write_file(folder / "image.ppm", image);
    for (const PaletteKind& kind : palette_kinds()) {
        SCOPED_TRACE(kind.name);
        // Every palette file ends in .any, so its kind can come only from its content.
        const std::string palette = folder / (std::string(kind.name) + ".any");
        pcxtest::write_file(palette, kind.file);
        const std::string out = folder / (std::string(kind.name) + ".pcx");
        const RunResult r = shell("\"$PCXCONV\" --format=pcx --palette=" + shell_quote(palette) + " " +
                                  shell_quote(folder / "image.ppm") + " > " + shell_quote(out));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const Read read = pillow_read(out);
        // Tables of 256 entries give the 256-colour layout. Four entries, and the 16-entry PCX,
        // give the 16-colour layout padded with zeros.
        EXPECT_EQ(read.mode, "P 16 1");
        // A palette of 4 is written in the 16-colour layout, padded.
        EXPECT_EQ(read.palette, padded(kind.palette, kind.palette.size() > 48 ? 256 : 16));
        // Green 3, black 0 (not 2), red 1, four times over.
        EXPECT_EQ(read.pixels, (Bytes{3, 0, 1, 0, 3, 0, 1, 0, 3, 0, 1, 0, 3, 0, 1, 0}));
    }
}

TEST(Palettes, APaletteFileRecoloursAPng) {
    ScratchFolder folder("palette-recolour");
    pcxtest::Header h = pcxtest::make_header(4, 1, 4, 1);
    // Header colours k * 5, different from the replacement palette.
    for (int k = 0; k < 48; ++k) h.color_map[static_cast<size_t>(k)] = static_cast<uint8_t>(k * 5);
    const Bytes indices = {3, 2, 1, 0};
    // Indices 3, 2, 1, 0 packed at 4 bits into one line.
    const Bytes pcx = pcxtest::encode_pcx(h, pcxtest::pack_pixels(indices, 4, h.bytes_per_line));
    pcxtest::write_file(folder / "sprite.pcx", pcx);
    Bytes game(768);
    // Each byte is 255 - k % 256, so the first 48 bytes run from 255 down to 208.
    for (size_t k = 0; k < game.size(); ++k) game[k] = static_cast<uint8_t>(255 - k % 256);
    pcxtest::write_file(folder / "game.lmp", game);
    const RunResult r = shell("\"$PCXCONV\" --format=png --palette=" + shell_quote(folder / "game.lmp") +
                              " " + shell_quote(folder / "sprite.pcx") + " > " +
                              shell_quote(folder / "sprite.png"));
    ASSERT_EQ(r.status, 0) << r.err;
    const Read read = pillow_read(folder / "sprite.png");
    EXPECT_EQ(read.mode, "P 4 1");
    // Only the image's 16 entries are taken from the 768-byte file. The indices stay as they were,
    // so the recolouring changes colours, not pixels.
    EXPECT_EQ(read.palette, Bytes(game.begin(), game.begin() + 48));
    EXPECT_EQ(read.pixels, indices);

    // A palette of fewer entries than the image's.
    pcxtest::write_file(folder / "short.pal", bytes_of("JASC-PAL\n0100\n2\n1 1 1\n2 2 2\n"));
    const RunResult fewer = shell("\"$PCXCONV\" --format=png --palette=" + shell_quote(folder / "short.pal") +
                                  " " + shell_quote(folder / "sprite.pcx") + " > /dev/null");
    // Two entries cannot stand in for the image's 16, so the run fails.
    EXPECT_EQ(fewer.status, 1);
    EXPECT_EQ(fewer.err, "pcxconv: palette file '" + folder / "short.pal" +
                             "' has 2 entries, and the image's palette 16: it needs as many\n");
}

TEST(Palettes, ADamagedPaletteFileFailsNamingItAndNothingIsWritten) {
    ScratchFolder folder("palette-damaged");
    pcxtest::write_file(folder / "image.ppm", ppm(1, 1, {0, 0, 0}));
    struct Case {
        const char* name;
        Bytes file;
        const char* reason;
    };
    const Case cases[] = {
        {"short", Bytes(700, 0), "not a palette (700 bytes: not a colour table of 768 or 772 "
                                 "bytes, a JASC-PAL or GIMP palette, or a PCX file)"},
        {"count", bytes_of("JASC-PAL\n0100\n3\n0 0 0\n"), "a JASC-PAL palette of 1 entries where it says 3"},
        {"value", bytes_of("GIMP Palette\n0 0 300 x\n"), "line 2 has a value above 255"},
        {"image", ppm(1, 1, {0, 0, 0}), "not a palette (14 bytes: not a colour table of 768 or "
                                        "772 bytes, a JASC-PAL or GIMP palette, or a PCX file)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string palette = folder / (std::string(c.name) + ".pal");
        pcxtest::write_file(palette, c.file);
        const std::string out = folder / (std::string(c.name) + "-out");
        const RunResult r = shell("\"$PCXCONV\" --format=pcx --palette=" + shell_quote(palette) +
                                  " --output-directory=" + shell_quote(out) + " " +
                                  shell_quote(folder / "image.ppm"));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("pcxconv: " + folder / "image.ppm" + ": palette file '" + palette +
                             "': " + c.reason + "\n"),
                  std::string::npos)
            << r.err;
        // The output directory stays empty: the palette is refused before anything is written.
        EXPECT_TRUE(pcxtest::folder_entries(out).empty());
    }
    // A pipe is no palette file: refused at once, never read for ever.
    ASSERT_EQ(mkfifo((folder / "pipe.pal").c_str(), 0600), 0);
    const RunResult pipe = shell("timeout 20 \"$PCXCONV\" --format=pcx --palette=" +
                                 shell_quote(folder / "pipe.pal") + " " + shell_quote(folder / "image.ppm") +
                                 " > /dev/null");
    EXPECT_EQ(pipe.status, 1);
    EXPECT_EQ(pipe.err, "pcxconv: palette file '" + folder / "pipe.pal" +
                            "': not a regular file\n");
    const RunResult missing = shell("\"$PCXCONV\" --format=pcx --palette=" +
                                    shell_quote(folder / "none.pal") + " " +
                                    shell_quote(folder / "image.ppm") + " > /dev/null");
    EXPECT_EQ(missing.status, 1);
    // The system's message for a file that does not exist follows the name.
    EXPECT_EQ(missing.err, "pcxconv: can't open palette file '" + folder / "none.pal" +
                               "': No such file or directory\n");
}

TEST(Palettes, AColourMissingFromThePaletteFailsOrTakesTheNearest) {
    ScratchFolder folder("palette-missing");
    // A raw 768-byte table holding four's entries.
    pcxtest::write_file(folder / "four.pal", padded(four, 256));
    // (1, 1) and (2, 1) are not in the palette; (2, 1) is as near black as
    // red... no: nearer red.
    pcxtest::write_file(folder / "image.ppm",
                        ppm(3, 2, {0, 0, 0, 200, 10, 10, 0, 0, 0,
                                   0, 0, 0, 1, 2, 3, 190, 10, 10}));
    // One command serves both runs; --nearest is appended for the second.
    const std::string run = "\"$PCXCONV\" --format=pcx --palette=" + shell_quote(folder / "four.pal") +
                            " " + shell_quote(folder / "image.ppm") + " --output-directory=" +
                            shell_quote(folder / "out");
    const RunResult strict = shell(run);
    // The strict run fails at the first pixel out of the palette, (1, 1) with colour (1, 2, 3),
    // and writes nothing.
    EXPECT_EQ(strict.status, 1);
    EXPECT_NE(strict.err.find(": 2 pixels have colours that the palette does not hold, the first "
                              "at (1, 1): red 1, green 2, blue 3 (--nearest maps such colours to the "
                              "nearest entry)\n"),
              std::string::npos)
        << strict.err;
    EXPECT_TRUE(pcxtest::folder_entries(folder / "out").empty());

    const RunResult nearest = shell(run + " --nearest");
    ASSERT_EQ(nearest.status, 0) << nearest.err;
    EXPECT_NE(nearest.err.find("image.ppm: warning - 2 pixels have colours that the palette does "
                               "not hold, the first at (1, 1): mapped to the nearest entry\n"),
              std::string::npos)
        << nearest.err;
    const Read read = pillow_read(folder / "out/image.pcx");
    // (1, 2, 3) goes to black, 0, and (190, 10, 10) goes to red, 1. The exact blacks take 0, not
    // 2.
    EXPECT_EQ(read.pixels, (Bytes{0, 1, 0, 0, 0, 1}));
}

// --- written like the original ---

// Distinct colours, for the entries of a palette that has duplicates.
Bytes distinct_colour(int k) {
    // Each component wraps modulo 256: k = 2 gives (74, 185, 117).
    return {static_cast<uint8_t>(k * 37), static_cast<uint8_t>(k * 91 + 3),
            static_cast<uint8_t>(k * 53 + 11)};
}

constexpr int fixture_width = 13;
constexpr int fixture_height = 5;

struct Original {
    Bytes file;
    Bytes indices;  // one a pixel (paletted layouts)
    Bytes palette;  // entries in use, as the decoder presents them
};

// An original in the layout with every header field set apart from the
// writer's defaults and, from 4 entries on, duplicate entries in use.
Original make_original(const pcxtest::Layout& layout) {
    pcxtest::Header h = pcxtest::make_header(fixture_width, fixture_height, layout.bits_per_pixel,
                                             layout.planes);
    h.version = layout.bits_per_pixel == 8 ? 5 : 2;  // Pillow reads 8 bits only in version 5
    h.xmin = 5;
    h.ymin = 7;
    // The window spans 13 x 5 pixels starting at (5, 7): xmax is 17 and ymax is 11.
    h.xmax = static_cast<int16_t>(h.xmin + fixture_width - 1);
    h.ymax = static_cast<int16_t>(h.ymin + fixture_height - 1);
    h.hres = 300;
    h.vres = 150;
    h.palette_info = 2;
    h.filler[0] = 0x40;  // screen size 320 x 200 at offsets 70 and 72
    h.filler[1] = 0x01;
    h.filler[2] = 200;
    h.filler[3] = 0;
    Original o;
    // Eight bits in more than one plane is true colour: there is no palette, and colours is 0.
    const bool rgb = layout.bits_per_pixel == 8 && layout.planes > 1;
    // The bits per pixel times the planes give the entry count: 1 bit in 4 planes gives 16
    // entries, 8 bits in 1 plane gives 256.
    const int colours = rgb ? 0 : 1 << (layout.bits_per_pixel * layout.planes);
    // Above 2 entries only half are distinct, since entry k takes the colour of k % distinct. With
    // 16 entries, 9 repeats 1; with 256, 130 repeats 2.
    const int distinct = colours <= 2 ? colours : colours / 2;
    for (int k = 0; k < colours; ++k) {
        const Bytes c = distinct_colour(k % distinct);
        o.palette.insert(o.palette.end(), c.begin(), c.end());
    }
    // The palette's bytes come first, then 250 - k, so unused header bytes are set, not zero, and
    // must come back as they were.
    for (size_t k = 0; k < 48; ++k) h.color_map[k] = static_cast<uint8_t>(k < o.palette.size() ? o.palette[k] : 250 - k);
    Bytes decoded;
    const int bpl = h.bytes_per_line;
    for (int y = 0; y < fixture_height; ++y) {
        std::vector<uint8_t> row;
        // True colour uses a byte per pixel. Indexed uses (7x + 13y + xy) mod colours: at (1, 1)
        // that is 21, which is index 5 of 16.
        for (int x = 0; x < fixture_width; ++x)
            row.push_back(static_cast<uint8_t>(rgb ? (x * 40 + y * 7) % 256
                                                   : (x * 7 + y * 13 + x * y) % colours));
        if (rgb) {
            // Each plane's line is the row plus 60 per plane, zero-padded to bytes per line.
            for (int p = 0; p < layout.planes; ++p)
                for (int x = 0; x < bpl; ++x)
                    decoded.push_back(x < fixture_width ? static_cast<uint8_t>(row[x] + 60 * p) : 0);
            continue;
        }
        // Kept unpacked, one byte per pixel, for the comparisons below.
        o.indices.insert(o.indices.end(), row.begin(), row.end());
        if (layout.planes == 1) {
            const Bytes line = pcxtest::pack_pixels(row, layout.bits_per_pixel, bpl);
            decoded.insert(decoded.end(), line.begin(), line.end());
        } else {
            for (int p = 0; p < layout.planes; ++p) {
                // Planar layouts spread each index's bits over the planes, one line per plane.
                const Bytes line = pcxtest::plane_bits(row, p, bpl);
                decoded.insert(decoded.end(), line.begin(), line.end());
            }
        }
    }
    // Only the 256-colour layout carries a trailing palette; the others keep theirs in the header.
    o.file = pcxtest::encode_pcx(h, decoded, 0, colours == 256 ? o.palette : Bytes{});
    return o;
}

bool pillow_reads(const pcxtest::Layout& layout) {
    const int bits = layout.bits_per_pixel, planes = layout.planes;
    // Pillow reads 1 bit in 1, 2 or 4 planes and 8 bits in 1 to 3 planes. The other layouts are
    // checked through pcxconv's own PNG.
    return (bits == 1 && (planes == 1 || planes == 2 || planes == 4)) || (bits == 8 && planes < 4);
}

class LikeTheOriginal : public testing::TestWithParam<pcxtest::Layout> {};

TEST_P(LikeTheOriginal, AnEditedImageComesBackWithTheOriginalsFieldsAndIndices) {
    const pcxtest::Layout layout = GetParam();
    ScratchFolder folder("like");
    const Original o = make_original(layout);
    pcxtest::write_file(folder / "orig.pcx", o.file);
    // Out to PNG as a modder does.
    RunResult r = shell("\"$PCXCONV\" --format=png " + shell_quote(folder / "orig.pcx") + " > " +
                        shell_quote(folder / "orig.png"));
    ASSERT_EQ(r.status, 0) << r.err;

    // The edit: a few pixels painted with colours of other entries,
    // duplicates among them, saved as RGB by Pillow.
    const bool rgb = o.palette.empty();
    struct Paint { int x, y; Bytes colour; };
    std::vector<Paint> paints;
    if (rgb) {
        // Two colours, at opposite corners (0, 0) and (12, 4).
        paints = {{0, 0, {1, 2, 3}}, {12, 4, {250, 0, 128}}};
    } else {
        const int colours = static_cast<int>(o.palette.size() / 3);
        for (int k = 0; k < 4; ++k) {
            // Entry 3k + 1 modulo the count, painted at (3k, k mod 5). With 16 entries that puts
            // entries 1, 4, 7 and 10 at (0, 0), (3, 1), (6, 2) and (9, 3).
            const int entry = (k * 3 + 1) % colours;
            paints.push_back({k * 3, k % fixture_height,
                              Bytes(o.palette.begin() + 3 * entry, o.palette.begin() + 3 * entry + 3)});
        }
    }
    std::string edits;
    // Each edit is passed as x,y,red,green,blue.
    for (const Paint& p : paints)
        edits += " " + std::to_string(p.x) + "," + std::to_string(p.y) + "," +
                 std::to_string(p.colour[0]) + "," + std::to_string(p.colour[1]) + "," +
                 std::to_string(p.colour[2]);
    r = shell(tool + " edit " + shell_quote(folder / "orig.png") + " " + shell_quote(folder / "edited.png") + edits);
    ASSERT_EQ(r.status, 0) << r.err;

    r = shell("\"$PCXCONV\" --format=pcx --like=" + shell_quote(folder / "orig.pcx") + " " +
              shell_quote(folder / "edited.png") + " > " + shell_quote(folder / "back.pcx"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    // The header's fields as the original has them.
    const std::string original = pcxtest::read_file(folder / "orig.pcx");
    const std::string back = pcxtest::read_file(folder / "back.pcx");
    ASSERT_GE(back.size(), 128u);
    // Byte ranges of the PCX header compared: version, bits per pixel, the window's four 16-bit
    // values, both resolutions, the 48-byte colour map, planes, palette info and screen size.
    for (const auto& [offset, size, field] : std::vector<std::tuple<size_t, size_t, const char*>>{
             {1, 1, "version"},       {3, 1, "bits per pixel"}, {4, 8, "window"},
             {12, 4, "resolution"},   {16, 48, "header palette"}, {65, 1, "planes"},
             {68, 2, "palette info"}, {70, 4, "screen size"}})
        EXPECT_EQ(back.substr(offset, size), original.substr(offset, size)) << field;

    // Each pixel's index: the original's where its colour is still that
    // entry's, the lowest index with the painted colour where it isn't.
    Bytes expected = o.indices;
    // Stays empty for indexed layouts; true colour fills it from the edited PNG.
    Bytes expected_rgb;
    if (!rgb) {
        // A painted pixel keeps its original index when that entry already has the colour.
        // Otherwise it takes the lowest entry with that colour. Each painted colour comes from the
        // palette, so the search always finds one.
        for (const Paint& p : paints) {
            uint8_t& index = expected[static_cast<size_t>(p.y * fixture_width + p.x)];
            if (Bytes(o.palette.begin() + 3 * index, o.palette.begin() + 3 * index + 3) == p.colour)
                continue;
            for (size_t k = 0; k < o.palette.size() / 3; ++k)
                if (Bytes(o.palette.begin() + 3 * k, o.palette.begin() + 3 * k + 3) == p.colour) {
                    index = static_cast<uint8_t>(k);
                    break;
                }
        }
    } else {
        Read edited = pillow_read(folder / "edited.png");
        expected_rgb = edited.pixels;
    }

    Read got;
    if (pillow_reads(layout)) {
        got = pillow_read(folder / "back.pcx");
    } else {
        // Pillow doesn't read this layout: pcxconv's own PNG of it is read.
        r = shell("\"$PCXCONV\" --format=png " + std::string(layout.planes == 4 && rgb ? "--alpha " : "") +
                  shell_quote(folder / "back.pcx") + " > " + shell_quote(folder / "back.png"));
        ASSERT_EQ(r.status, 0) << r.err;
        got = pillow_read(folder / "back.png");
    }
    if (rgb) {
        EXPECT_EQ(got.pixels, expected_rgb);
        return;
    }
    EXPECT_EQ(got.pixels, expected);
    // The palette as Pillow reads the original's, entry for entry.
    if (pillow_reads(layout) && layout.bits_per_pixel * layout.planes > 1) {
        // Where Pillow reads both files, above one bit per pixel, the palettes are compared as
        // Pillow reads them. Layouts Pillow cannot read are compared with o.palette.
        EXPECT_EQ(got.palette, pillow_read(folder / "orig.pcx").palette);
    } else if (!pillow_reads(layout)) {
        EXPECT_EQ(got.palette, o.palette);
    }

    // The fixture tells the rules apart: where duplicates exist, some
    // pixel's index is not the lowest with its colour.
    if (o.palette.size() / 3 > 2) {
        // With more than 2 entries the fixture has duplicates. This check is true when some
        // expected index has a lower entry of the same colour, so keeping the original's index
        // gives a different result from taking the lowest.
        bool beyond_lowest = false;
        for (uint8_t index : expected)
            for (uint8_t k = 0; k < index; ++k)
                beyond_lowest |= Bytes(o.palette.begin() + 3 * k, o.palette.begin() + 3 * k + 3) ==
                                 Bytes(o.palette.begin() + 3 * index, o.palette.begin() + 3 * index + 3);
        EXPECT_TRUE(beyond_lowest);
    }
}

// Runs once per layout, each instance named after its layout.
INSTANTIATE_TEST_SUITE_P(EveryLayout, LikeTheOriginal, testing::ValuesIn(pcxtest::every_layout),
                         [](const testing::TestParamInfo<pcxtest::Layout>& layout_info) {
                             return std::string(layout_info.param.name);
                         });

TEST(Palettes, AnImageOfAnotherSizeTakesTheOriginalsPaletteAndTheLowestIndex) {
    ScratchFolder folder("like-size");
    // 256 entries, 128 of them distinct, so entry 130 repeats entry 2.
    const Original o = make_original(pcxtest::every_layout[6]);  // 256 colours
    pcxtest::write_file(folder / "orig.pcx", o.file);
    // Entry 130 is entry 2's colour.
    const Bytes c2 = distinct_colour(2);
    // A 1 x 1 image, unlike the original's 13 x 5, so no original index applies.
    pcxtest::write_file(folder / "image.ppm", ppm(1, 1, c2));
    const RunResult r = shell("\"$PCXCONV\" --format=pcx --like=" + shell_quote(folder / "orig.pcx") + " " +
                              shell_quote(folder / "image.ppm") + " > " + shell_quote(folder / "back.pcx"));
    ASSERT_EQ(r.status, 0) << r.err;
    const Read read = pillow_read(folder / "back.pcx");
    EXPECT_EQ(read.mode, "P 1 1");
    // The lowest index with that colour, 2, not 130. The palette is the original's, all 256
    // entries.
    EXPECT_EQ(read.pixels, Bytes{2});
    EXPECT_EQ(read.palette, o.palette);
}

// The original's indices are read only for an image of its size: an
// image of another size takes the palette and fields alone, in little
// memory however large the original.
TEST(Palettes, TheOriginalsIndicesAreKeptOnlyForAnImageOfItsSize) {
    ScratchFolder folder("like-memory");
    // 4000 x 4000, 16 MB of indices, in a PCX of a few kilobytes.
    Bytes pbm = bytes_of("P4\n4000 4000\n");
    // 4000 / 8 = 500 bytes per row for 4000 rows: 2,000,000 zero bytes of pixel data.
    pbm.resize(pbm.size() + 500 * 4000, 0);
    pcxtest::write_file(folder / "big.pbm", pbm);
    ASSERT_EQ(shell("\"$PCXCONV\" --format=pcx " + shell_quote(folder / "big.pbm") + " > " +
                    shell_quote(folder / "orig.pcx"))
                  .status,
              0);
    pcxtest::write_file(folder / "small.ppm", ppm(3, 1, {0, 0, 0, 255, 255, 255, 0, 0, 0}));
    // Runs pcxconv with --like on the original, output to the given file, and returns the peak
    // memory in KiB.
    const auto peak_kib = [&](const std::string& image, const std::string& out) {
        pcxtest::Launch launch;
        launch.command = pcxtest::pcxconv_command(
            {"--format=pcx", "--like=" + folder / "orig.pcx", folder / image});
        launch.stdout_path = folder / out;
        const pcxtest::Ended ended = pcxtest::run_process(launch);
        EXPECT_EQ(ended.status, 0) << ended.err;
        return ended.peak_kib;
    };
    // The 3 x 1 image differs in size from the original, so it takes only the palette and fields.
    const long small = peak_kib("small.ppm", "small.pcx");
    // big.pbm has the original's size, so its 16,000,000 one-byte indices are read.
    const long same = peak_kib("big.pbm", "same.pcx");
    const Read read = pillow_read(folder / "small.pcx");
    // 1 bit, 3 x 1: written in the original's layout.
    EXPECT_EQ(read.mode, "1 3 1");
    EXPECT_EQ(read.pixels, (Bytes{0, 1, 0}));
    // The same image converted back onto itself reproduces the original file byte for byte.
    EXPECT_EQ(pcxtest::read_file(folder / "same.pcx"), pcxtest::read_file(folder / "orig.pcx"));
    // Peaks are not compared under a sanitizer.
    if (!pcxtest::built_with_sanitizer) {
        // The emulator's own memory is in its peak; the difference is still the indices'.
        if (!pcxtest::program_emulated) {
            // Under 8 MiB for the 3 x 1 image when not run in an emulator.
            EXPECT_LT(small, 8 * 1024) << "KiB for a 3 x 1 image";
        }
        // 12 * 1024 KiB is 12 MiB of the 16 MB of indices.
        EXPECT_GT(same - small, 12 * 1024) << "KiB more for the indices of the original's size";
    }
}

// The second reading of the original, for its indices, repeats none of
// the first's warnings.
TEST(Palettes, AnOriginalsWarningIsGivenOnce) {
    ScratchFolder folder("like-warning");
    // 20 pixels wide, but rows of 2 bytes hold 16.
    const pcxtest::Header header = pcxtest::make_header(20, 2, 1, 1, 2);
    // Two rows, each 2 bytes of 0x0F.
    pcxtest::write_file(folder / "orig.pcx", pcxtest::encode_pcx(header, Bytes(4, 0x0F)));
    pcxtest::write_file(folder / "image.ppm", ppm(16, 2, Bytes(3 * 16 * 2, 0)));
    const RunResult r = shell("\"$PCXCONV\" --format=pcx --like=" +
                              shell_quote(folder / "orig.pcx") + " " +
                              shell_quote(folder / "image.ppm") + " > /dev/null");
    EXPECT_EQ(r.status, 0) << r.err;
    // The exact text, so a repeated warning line fails the test.
    EXPECT_EQ(r.err,
              "pcxconv: warning - useless header palette, using builtin standard palette\n"
              "pcxconv: warning - BytesPerLine = 2, truncating image to 16 pixels\n");
}

TEST(Palettes, ADamagedOriginalFailsNamingIt) {
    ScratchFolder folder("like-damaged");
    pcxtest::write_file(folder / "image.ppm", ppm(1, 1, {0, 0, 0}));
    // A PPM under a .pcx name.
    pcxtest::write_file(folder / "not.pcx", ppm(1, 1, {0, 0, 0}));
    RunResult r = shell("\"$PCXCONV\" --format=pcx --like=" + shell_quote(folder / "not.pcx") + " " +
                        shell_quote(folder / "image.ppm") + " > /dev/null");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pcxconv: the original, '" + folder / "not.pcx" + "' (--like), is not a PCX file\n");
    // Cut inside its image data.
    Bytes cut = make_original(pcxtest::every_layout[0]).file;
    // 140 bytes: the 128-byte header plus 12 bytes of image data.
    cut.resize(140);
    pcxtest::write_file(folder / "cut.pcx", cut);
    r = shell("\"$PCXCONV\" --format=pcx --like=" + shell_quote(folder / "cut.pcx") + " " +
              shell_quote(folder / "image.ppm") + " > /dev/null");
    EXPECT_EQ(r.status, 1);
    // Only the line naming the original and --like is checked.
    EXPECT_NE(r.err.find("pcxconv: (in the original, '" + folder / "cut.pcx" + "', given by --like)\n"),
              std::string::npos)
        << r.err;
}

// --- transparency ---

TEST(Palettes, TransparentMakesAPngIndexTransparent) {
    ScratchFolder folder("transparent-png");
    // The 256-colour layout.
    const Original o = make_original(pcxtest::every_layout[6]);
    pcxtest::write_file(folder / "orig.pcx", o.file);
    const RunResult r = shell("\"$PCXCONV\" --format=png --transparent=3 " + shell_quote(folder / "orig.pcx") +
                              " > " + shell_quote(folder / "t.png"));
    ASSERT_EQ(r.status, 0) << r.err;
    const Read read = pillow_read(folder / "t.png");
    // Index 3 is reported as transparent, and the pixels are unchanged.
    EXPECT_EQ(read.transparency, "3");
    EXPECT_EQ(read.pixels, o.indices);
    const RunResult check = shell("pngcheck -v " + shell_quote(folder / "t.png"));
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_NE(check.out.find("chunk tRNS at offset"), std::string::npos) << check.out;
    // A tRNS of 4 bytes holds alpha for entries 0 to 3; the last of them is the transparent one.
    EXPECT_NE(check.out.find("length 4"), std::string::npos) << check.out;

    // An index the palette doesn't have; an image that has no palette.
    RunResult bad = shell("\"$PCXCONV\" --format=png --transparent=16 " +
                          shell_quote((pcxtest::write_file(folder / "16.pcx", make_original(pcxtest::every_layout[5]).file),
                                 folder / "16.pcx")) + " > /dev/null");
    EXPECT_EQ(bad.status, 1);
    // Sixteen entries have indices 0 to 15 only.
    EXPECT_EQ(bad.err, "pcxconv: --transparent=16 names no entry of the image's palette, which has 16\n");
    // Layout 7 is true colour and has no palette.
    pcxtest::write_file(folder / "rgb.pcx", make_original(pcxtest::every_layout[7]).file);
    bad = shell("\"$PCXCONV\" --format=png --transparent=0 " + shell_quote(folder / "rgb.pcx") + " > /dev/null");
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "pcxconv: --transparent makes an index transparent, and this image has no palette\n");
}

TEST(Palettes, TransparentPixelsTakeTheIndexInAPcx) {
    ScratchFolder folder("transparent-pcx");
    pcxtest::write_file(folder / "four.act", padded(four, 256));
    // RGBA: a transparent pixel of any colour, red, an opaque black.
    RunResult r = shell(tool + " rgba " + shell_quote(folder / "a.png") + " 3 1 " +
                        hex({9, 9, 9, 0, 200, 10, 10, 255, 0, 0, 0, 255}));
    ASSERT_EQ(r.status, 0) << r.err;
    r = shell("\"$PCXCONV\" --format=pcx --palette=" + shell_quote(folder / "four.act") +
              " --transparent=2 " + shell_quote(folder / "a.png") + " > " + shell_quote(folder / "a.pcx"));
    ASSERT_EQ(r.status, 0) << r.err;
    // The pixels are (9, 9, 9, 0), (200, 10, 10, 255) and (0, 0, 0, 255). The transparent one
    // takes 2 though (9, 9, 9) is in no entry; red takes 1 and black takes 0.
    EXPECT_EQ(pillow_read(folder / "a.pcx").pixels, (Bytes{2, 1, 0}));

    // An indexed PNG whose entry 1 is transparent (tRNS), on its own
    // palette; 16 wide, since Pillow misreads a 1-bit 4-plane line that
    // ends in a padding byte.
    Bytes indices;
    // Indices 0 to 3 repeated over 16 pixels.
    for (int k = 0; k < 16; ++k) indices.push_back(static_cast<uint8_t>(k % 4));
    // The trailing 1 names the entry made transparent.
    r = shell(tool + " indexed " + shell_quote(folder / "i.png") + " 16 1 " + hex(four) + " " +
              hex(indices) + " 1");
    ASSERT_EQ(r.status, 0) << r.err;
    r = shell("\"$PCXCONV\" --format=pcx --transparent=3 " + shell_quote(folder / "i.png") + " > " +
              shell_quote(folder / "i.pcx"));
    ASSERT_EQ(r.status, 0) << r.err;
    const Read read = pillow_read(folder / "i.pcx");
    Bytes transparent_taken = indices;
    // Every index 1 becomes 3. The others stay, even 2, which is black as 0 is.
    for (uint8_t& index : transparent_taken) index = index == 1 ? 3 : index;
    EXPECT_EQ(read.pixels, transparent_taken);
    // Four entries are written in the 16-colour layout, padded with zeros.
    EXPECT_EQ(read.palette, padded(four, 16));
    // Without --transparent, the tRNS changes no index.
    r = shell("\"$PCXCONV\" --format=pcx " + shell_quote(folder / "i.png") + " > " + shell_quote(folder / "k.pcx"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(pillow_read(folder / "k.pcx").pixels, indices);
}

TEST(Palettes, OptionsThatDontGoTogether) {
    struct Case {
        const char* options;
        const char* message;
    };
    const Case cases[] = {
        {"--format=pcx --like=a.pcx --palette=b.pal", "--like takes the original's palette: give --like or --palette, not both"},
        {"--format=pcx --like=a.pcx --layout=8bit", "--like takes the original's layout: give --like or --layout, not both"},
        {"--format=png --like=a.pcx", "--like works only with --format=pcx"},
        {"--format=png --palette=b.pal --nearest", "--nearest works only with --format=pcx and --palette or --like"},
        {"--format=pcx --nearest", "--nearest works only with --format=pcx and --palette or --like"},
        {"--transparent=0", "--transparent works only with --format=png or --format=pcx"},
        {"--format=png --transparent=256", "--transparent takes an index from 0 to 255"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        // x.pcx is never created, so each run must stop at its options.
        const RunResult r = shell("\"$PCXCONV\" " + std::string(c.options) + " x.pcx");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "pcxconv: " + std::string(c.message) + "\n");
        // Nothing goes to standard output on a refusal.
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
