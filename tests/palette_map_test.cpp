// Mapping an image onto a palette: indices kept where the palette is the
// image's, each colour's lowest index, the original's index where its
// colour still matches, colours missing (with and without --nearest) and
// transparent pixels.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "imagelib/kestrix.h"
#include "pcx/palette_map.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What the mapping hands on.
struct Target {
    // Tests the palette-mapping stage by driving its ImageWriter callbacks as a reader would and
    // recording what it hands on to a second ImageWriter. map() runs each case inside pm_convert
    // with standard error captured in a file. feed() plays the reader: it calls a begin callback,
    // then set_palette and, when a tRNS is given, set_transparency for indexed images, then one
    // write_rows per row, then finish. target_writer stores the size, the palette and one byte per
    // pixel in a Target, and each test checks those against the exit status and the exact
    // messages.
    int width = -1, height = -1, depth = -1;
    Bytes palette;
    Bytes indices;  // one byte a pixel
    bool finished = false;
};

// Recovers the Target that target_writer put in the writer's state pointer; every recording
// callback goes through it.
Target& target_of(void* state) {
    return *static_cast<Target*>(state);
}

ImageWriter target_writer(Target* target) {
    // Value-initialised, so any callback not assigned below stays null.
    ImageWriter w{};
    w.state = target;
    w.begin_indexed = [](void* s, int width, int height, int depth) {
        target_of(s).width = width;
        target_of(s).height = height;
        target_of(s).depth = depth;
    };
    w.set_palette = [](void* s, const uint8_t* samples, int colours) {
        target_of(s).palette.assign(samples, samples + 3 * colours);
    };
    // The mapping must hand on indexed rows, so colour output counts as a test failure.
    w.begin_colour = [](void*, int, int, bool) { ADD_FAILURE() << "colour rows handed on"; };
    // Copies width bytes from each row at stride spacing. The mapping's output rows are therefore
    // expected at one byte per pixel, whatever depth was passed to begin_indexed.
    w.write_rows = [](void* s, uint8_t* rows, int count, size_t stride) {
        Target& t = target_of(s);
        for (int r = 0; r < count; ++r)
            t.indices.insert(t.indices.end(), rows + r * stride, rows + r * stride + t.width);
    };
    w.finish = [](void* s) { target_of(s).finished = true; };
    return w;
}

// An image as a reader hands it over.
enum class Kind { indexed, grey, colour };
// Indexed rows are packed at depth bits with the first pixel in the high bits, so 0xE4 at 2 bits
// reads 3, 2, 1, 0. Grey rows hold a value, or a value and an alpha, per pixel. Colour rows hold
// red, green, blue, plus alpha when set.
struct Image {
    Kind kind;
    int width, height;
    int depth;       // indexed: bits of an index
    bool alpha;      // grey and colour
    Bytes palette;   // indexed
    Bytes tRNS;      // indexed: alpha of the first entries
    Bytes rows;      // packed as the reader packs them, row after row
};

// Bundles the image, the settings and the target, because pm_convert hands feed a single pointer.
struct Run {
    const Image* image;
    PaletteMapSettings settings;
    Target* target;
};

void feed(void* argument) {
    const Run& run = *static_cast<Run*>(argument);
    const Image& im = *run.image;
    // Static, so the state the returned writer points at outlives this call. The same object
    // serves every run in the test process.
    static PaletteMapState state;
    // The mapping wraps the recording writer: every call below goes into the mapping, which passes
    // its results on to target_writer.
    const ImageWriter w = palette_map_writer(&state, target_writer(run.target), run.settings);
    size_t row_bytes = 0;
    switch (im.kind) {
    case Kind::indexed:
        w.begin_indexed(w.state, im.width, im.height, im.depth);
        w.set_palette(w.state, im.palette.data(), static_cast<int>(im.palette.size() / 3));
        // set_transparency is called only for images given a tRNS, as a reader would do.
        if (!im.tRNS.empty())
            w.set_transparency(w.state, im.tRNS.data(), static_cast<int>(im.tRNS.size()));
        // Rounded up to whole bytes: 4 pixels at 2 bits take 1 byte, and 6 pixels at 8 bits take
        // 6.
        row_bytes = (static_cast<size_t>(im.width) * im.depth + 7) / 8;
        break;
    case Kind::grey:
        w.begin_grey(w.state, im.width, im.height, im.alpha);
        row_bytes = static_cast<size_t>(im.width) * (im.alpha ? 2 : 1);
        break;
    case Kind::colour:
        w.begin_colour(w.state, im.width, im.height, im.alpha);
        row_bytes = static_cast<size_t>(im.width) * (im.alpha ? 4 : 3);
        break;
    }
    // Row by row: the mapping keeps each pixel's position across calls.
    for (int y = 0; y < im.height; ++y)
        w.write_rows(w.state, const_cast<uint8_t*>(im.rows.data()) + y * row_bytes, 1, row_bytes);
    w.finish(w.state);
}

struct Outcome {
    int status;
    std::string messages;
};

// Runs the mapping as a conversion, standard error into a file.
Outcome map(const Image& image, const PaletteMapSettings& settings, Target* target) {
    // mkstemp replaces the six X's and opens the file. Unlinking at once removes the name, so the
    // file goes away when fd is closed.
    char path[] = "/tmp/pcxconv-map-stderr-XXXXXX";
    const int fd = mkstemp(path);
    unlink(path);
    // Flushed first, so output that is already buffered goes to the real standard error rather
    // than to the capture file.
    fflush(stderr);
    // Keeps a copy of the real standard error to put back after the run.
    const int saved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    Run run = {&image, settings, target};
    PmConversion* conversion = pm_conversion_create();
    const int status = pm_convert(conversion, {nullptr, false, "standard output", false, false},
                                  feed, &run);
    pm_conversion_destroy(conversion);
    // Flushed again, so everything the run wrote reaches the file before standard error is
    // restored.
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    struct stat info;
    // The size says how much to read. pread reads from offset 0 whatever the file position is, and
    // the writes left that position at the end.
    fstat(fd, &info);
    std::string text(static_cast<size_t>(info.st_size), '\0');
    // A short read gives empty messages rather than a partial text.
    if (pread(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) text.clear();
    close(fd);
    return {status, text};
}

PaletteMapSettings onto(const Bytes& palette) {
    // In order: the palette and its entry count (bytes / 3), nearest off, and transparent -1 for
    // none. No original is given.
    return {palette.data(), static_cast<int>(palette.size() / 3), false, -1, nullptr, 0, 0, nullptr, nullptr};
}

// A game's kind of palette: entries 0, 2 and 5 are black, 1 and 4 red,
// 3 green.
const Bytes game = {0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 255, 0, 255, 0, 0, 0, 0, 0};

// Each pixel is 0xRRGGBB: 0x123456 gives 18, 52, 86, the values the missing-colour message
// reports.
Bytes rgb_rows(const std::vector<uint32_t>& pixels) {
    Bytes rows;
    for (uint32_t p : pixels) {
        rows.push_back(static_cast<uint8_t>(p >> 16));
        rows.push_back(static_cast<uint8_t>(p >> 8));
        rows.push_back(static_cast<uint8_t>(p));
    }
    return rows;
}

TEST(PaletteMap, AnIndexedImageOnItsOwnPaletteKeepsEveryIndex) {
    // Duplicates and all: index 5 stays 5, though 0 is the same black.
    const Image image = {Kind::indexed, 6, 1, 8, false, game, {}, {5, 4, 3, 2, 1, 0}};
    Target target;
    const Outcome out = map(image, onto(game), &target);
    ASSERT_EQ(out.status, 0) << out.messages;
    // Every index comes back unchanged, with no message.
    EXPECT_EQ(target.indices, (Bytes{5, 4, 3, 2, 1, 0}));
    EXPECT_EQ(target.palette, game);
    EXPECT_EQ(target.depth, 8);
    EXPECT_TRUE(target.finished);
    EXPECT_EQ(out.messages, "");
}

TEST(PaletteMap, AnIndexedImageOfFewerEntriesKeepsItsIndicesOnALongerPalette) {
    // The first four entries of game: black, red, black, green.
    const Bytes four(game.begin(), game.begin() + 12);
    // 2 bits an index: 3 2 1 0 in one byte.
    const Image image = {Kind::indexed, 4, 1, 2, false, four, {}, {0xE4}};
    Target target;
    ASSERT_EQ(map(image, onto(game), &target).status, 0);
    EXPECT_EQ(target.indices, (Bytes{3, 2, 1, 0}));
    EXPECT_EQ(target.palette, game);
}

TEST(PaletteMap, ColoursTakeTheirLowestIndex) {
    const Image image = {Kind::colour, 4, 1, 0, false, {}, {},
                         rgb_rows({0xFF0000, 0x000000, 0x00FF00, 0x000000})};
    Target target;
    ASSERT_EQ(map(image, onto(game), &target).status, 0);
    // Red takes 1, not 4; black takes 0, not 2 or 5; green is 3.
    EXPECT_EQ(target.indices, (Bytes{1, 0, 3, 0}));
}

TEST(PaletteMap, AnIndexedImageOnAnotherOrderTakesEachColoursLowestIndex) {
    // Its entries: green, black, red.
    const Bytes other = {0, 255, 0, 0, 0, 0, 255, 0, 0};
    // Indices 0, 1, 2 are green, black and red on the image's own palette.
    const Image image = {Kind::indexed, 3, 1, 8, false, other, {}, {0, 1, 2}};
    Target target;
    ASSERT_EQ(map(image, onto(game), &target).status, 0);
    // Each pixel takes the lowest index of game with its colour: green 3, black 0, red 1.
    EXPECT_EQ(target.indices, (Bytes{3, 0, 1}));
}

TEST(PaletteMap, GreyPixelsAreTheirColour) {
    const Bytes greys = {10, 10, 10, 0, 0, 0, 200, 200, 200};
    // A grey value v is matched as the colour (v, v, v): 200 takes entry 2, 0 takes entry 1, and
    // 10 takes entry 0.
    const Image image = {Kind::grey, 3, 1, 0, false, {}, {}, {200, 0, 10}};
    Target target;
    ASSERT_EQ(map(image, onto(greys), &target).status, 0);
    EXPECT_EQ(target.indices, (Bytes{2, 1, 0}));
}

TEST(PaletteMap, TheOriginalsIndexStaysWhereItsColourStillMatches) {
    // The original: every duplicate used. The edit painted (1, 0) green
    // and (2, 1) red where black was, and (0, 1) black where red was.
    const Bytes original = {5, 2, 4, 0,
                            4, 2, 5, 1};
    // Rows of 4: the pixel at (x, y) is compared with original[y * 4 + x].
    const Image image = {Kind::colour, 4, 2, 0, false, {}, {},
                         rgb_rows({0x000000, 0x00FF00, 0xFF0000, 0x000000,
                                   0x000000, 0x000000, 0xFF0000, 0xFF0000})};
    PaletteMapSettings settings = onto(game);
    settings.original = original.data();
    settings.original_width = 4;
    settings.original_height = 2;
    Target target;
    ASSERT_EQ(map(image, settings, &target).status, 0);
    // Row 1 of the original is 4 2 5 1. Black at (0, 1), where 4 was red, takes the lowest black,
    // 0. Black at (1, 1) keeps 2. Red at (2, 1), where 5 was black, takes 1. Red at (3, 1) keeps
    // 1.
    EXPECT_EQ(target.indices, (Bytes{5, 3, 4, 0,
                                     0, 2, 1, 1}));
}

TEST(PaletteMap, AnOriginalOfAnotherSizeGivesTheLowestIndex) {
    const Bytes original = {5, 2, 4, 0, 4, 2};
    const Image image = {Kind::colour, 2, 1, 0, false, {}, {}, rgb_rows({0x000000, 0xFF0000})};
    PaletteMapSettings settings = onto(game);
    settings.original = original.data();
    // The original is 3 x 2 and the image 2 x 1, so no position is matched. Mapped by position,
    // the black pixel would have kept 5; instead it takes 0.
    settings.original_width = 3;
    settings.original_height = 2;
    Target target;
    ASSERT_EQ(map(image, settings, &target).status, 0);
    EXPECT_EQ(target.indices, (Bytes{0, 1}));
}

TEST(PaletteMap, AnEditedIndexedImageWithTheOriginalKeepsTheOriginalsDuplicates) {
    // An editor saved the image on a palette of its own (black, red,
    // green); the original's duplicates come back where the colour matches.
    const Bytes own = {0, 0, 0, 255, 0, 0, 0, 255, 0};
    const Bytes original = {5, 2, 4, 1};
    const Image image = {Kind::indexed, 4, 1, 8, false, own, {}, {0, 0, 1, 2}};
    PaletteMapSettings settings = onto(game);
    settings.original = original.data();
    settings.original_width = 4;
    settings.original_height = 1;
    Target target;
    ASSERT_EQ(map(image, settings, &target).status, 0);
    // The pixels are black, black, red and green. The original's 5 and 2 are black and are kept,
    // and 4 is red and is kept. At the last pixel 1 is red where green now is, so green takes its
    // lowest index, 3.
    EXPECT_EQ(target.indices, (Bytes{5, 2, 4, 3}));
}

TEST(PaletteMap, AMissingColourFailsWithTheCountAndTheFirstPosition) {
    const Image image = {Kind::colour, 3, 2, 0, false, {}, {},
                         rgb_rows({0x000000, 0xFF0000, 0x000000,
                                   0x000000, 0x123456, 0x0000FF})};
    Target target;
    // 0x123456 at (1, 1) and 0x0000FF at (2, 1) are in no entry. The count is 2, and the first in
    // row order is given as (x, y).
    const Outcome out = map(image, onto(game), &target);
    // A failed run exits with status 1, and finish is not handed on.
    EXPECT_EQ(out.status, 1);
    EXPECT_FALSE(target.finished);
    EXPECT_EQ(out.messages,
              "pcxconv: 2 pixels have colours that the palette does not hold, the first at "
              "(1, 1): red 18, green 52, blue 86 (--nearest maps such colours to the nearest "
              "entry)\n");
    // Rows before the first missing colour went on; none from then on.
    EXPECT_EQ(target.indices, (Bytes{0, 1, 0}));
}

TEST(PaletteMap, OneMissingPixelIsOnePixel) {
    // Image entry 1, (9, 9, 9), is in no entry of game, and only one pixel uses it, so the message
    // is in the singular.
    const Image image = {Kind::indexed, 2, 1, 8, false, {0, 0, 0, 9, 9, 9}, {}, {0, 1}};
    Target target;
    const Outcome out = map(image, onto(game), &target);
    EXPECT_EQ(out.status, 1);
    EXPECT_NE(out.messages.find("pcxconv: 1 pixel has a colour that the palette does not hold, "
                                "the first at (1, 0): red 9, green 9, blue 9 (--nearest"),
              std::string::npos)
        << out.messages;
}

TEST(PaletteMap, NearestTakesTheClosestEntryTheLowestOnATieAndWarnsOnce) {
    // (0, 128, 0) is nearest green (3); (128, 128, 0) is as near red (1 and
    // 4) as green (3): the lowest index, 1; (100, 10, 0) is nearest black
    // (0, 2 and 5): 0.
    const Image image = {Kind::colour, 4, 1, 0, false, {}, {},
                         rgb_rows({0x008000, 0x808000, 0x640A00, 0xFF0000})};
    PaletteMapSettings settings = onto(game);
    settings.nearest = true;
    Target target;
    const Outcome out = map(image, settings, &target);
    ASSERT_EQ(out.status, 0) << out.messages;
    // The fourth pixel is exactly red. It takes 1 and is not counted, so the warning says 3
    // pixels.
    EXPECT_EQ(target.indices, (Bytes{3, 1, 0, 1}));
    EXPECT_TRUE(target.finished);
    // One warning for all three pixels, naming the first.
    EXPECT_EQ(out.messages,
              "pcxconv: warning - 3 pixels have colours that the palette does not hold, the "
              "first at (0, 0): mapped to the nearest entry\n");
}

TEST(PaletteMap, NearestFromAnIndexedImage) {
    // Image entry 1 is (0, 200, 0), so both of its pixels go to green, 3. Black matches entry 0
    // exactly.
    const Image image = {Kind::indexed, 3, 1, 8, false, {0, 0, 0, 0, 200, 0}, {}, {1, 0, 1}};
    PaletteMapSettings settings = onto(game);
    settings.nearest = true;
    Target target;
    const Outcome out = map(image, settings, &target);
    ASSERT_EQ(out.status, 0) << out.messages;
    EXPECT_EQ(target.indices, (Bytes{3, 0, 3}));
    EXPECT_NE(out.messages.find("2 pixels have colours"), std::string::npos) << out.messages;
}

TEST(PaletteMap, TransparentPixelsTakeTheTransparentIndex) {
    // Alpha 0 only: a pixel of alpha 1 is a colour.
    const Image image = {Kind::colour, 3, 1, 0, true, {}, {},
                         {0x12, 0x34, 0x56, 0, 255, 0, 0, 1, 255, 0, 0, 255}};
    PaletteMapSettings settings = onto(game);
    // The transparent index is 2, one of game's blacks.
    settings.transparent = 2;
    Target target;
    const Outcome out = map(image, settings, &target);
    ASSERT_EQ(out.status, 0) << out.messages;
    // The alpha-0 pixel takes 2, even though its colour 0x123456 is in no entry. The pixels of
    // alpha 1 and alpha 255 are red, 1.
    EXPECT_EQ(target.indices, (Bytes{2, 1, 1}));
}

TEST(PaletteMap, GreyWithAlpha) {
    const Bytes greys = {0, 0, 0, 7, 7, 7};
    // Value-and-alpha pairs: (7, 255) maps to entry 1. (99, 0) is transparent and takes 0, though
    // 99 is in no entry.
    const Image image = {Kind::grey, 2, 1, 0, true, {}, {}, {7, 255, 99, 0}};
    PaletteMapSettings settings = onto(greys);
    settings.transparent = 0;
    Target target;
    ASSERT_EQ(map(image, settings, &target).status, 0);
    EXPECT_EQ(target.indices, (Bytes{1, 0}));
}

TEST(PaletteMap, TransparentEntriesOfAnIndexedImageOnItsOwnPalette) {
    // tRNS makes entry 1 transparent; with no palette given the image keeps
    // its own, and only entry 1's pixels change: entry 3, black as entry 0
    // is, stays 3.
    const Bytes own = {0, 0, 0, 1, 1, 1, 5, 5, 5, 0, 0, 0};
    // tRNS {255, 0} leaves entry 0 opaque and gives entry 1 alpha 0. Entries 2 and 3 have no tRNS
    // value and are not made transparent.
    const Image image = {Kind::indexed, 5, 1, 8, false, own, {255, 0}, {0, 1, 2, 1, 3}};
    // No palette is given (null with 0 entries), so the image keeps its own. The transparent index
    // is 2.
    PaletteMapSettings settings = {nullptr, 0, false, 2, nullptr, 0, 0, nullptr, nullptr};
    Target target;
    ASSERT_EQ(map(image, settings, &target).status, 0);
    EXPECT_EQ(target.indices, (Bytes{0, 2, 2, 2, 3}));
    EXPECT_EQ(target.palette, own);
}

TEST(PaletteMap, WithoutATransparentIndexTransparencyChangesNoIndex) {
    // tRNS gives entries 0 to 2 alpha 0, but transparent is -1, so indices 2 and 5 pass unchanged.
    const Image image = {Kind::indexed, 2, 1, 8, false, game, {0, 0, 0}, {2, 5}};
    Target target;
    ASSERT_EQ(map(image, onto(game), &target).status, 0);
    EXPECT_EQ(target.indices, (Bytes{2, 5}));
}

TEST(PaletteMap, RefusesWhatCantBeMapped) {
    struct Case {
        const char* name;
        Image image;
        PaletteMapSettings settings;
        const char* message;
    };
    const Bytes two = {0, 0, 0, 1, 1, 1};
    // The first case asks for index 2 of a two-entry palette, whose indices are only 0 and 1. The
    // second gives transparent 0 for a colour image with no palette.
    const Case cases[] = {
        {"TransparentBeyondThePalette", {Kind::indexed, 1, 1, 8, false, two, {}, {0}},
         {two.data(), 2, false, 2, nullptr, 0, 0, nullptr, nullptr},
         "pcxconv: --transparent=2 names no entry of the palette, which has 2\n"},
        {"TransparentWithoutAPalette", {Kind::colour, 1, 1, 0, true, {}, {}, {0, 0, 0, 0}},
         {nullptr, 0, false, 0, nullptr, 0, 0, nullptr, nullptr},
         "pcxconv: --transparent writes the index of a palette, and this image has none: give "
         "the palette (--palette or --like)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Target target;
        const Outcome out = map(c.image, c.settings, &target);
        // Each refusal fails the run with exactly its one message.
        EXPECT_EQ(out.status, 1);
        EXPECT_EQ(out.messages, c.message);
    }
}

}  // namespace
