// Writes the bundled example images: one small picture, a sunset over a lake,
// in every PCX layout pcxconv reads.
//
//   make_examples DIR
//
// The picture is computed with integers only, so every machine writes the
// same bytes and the committed files can be checked against a fresh run.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "pcx_encoder.h"

namespace {

using pcxtest::Bytes;

// Renders a 128 by 96 scene into a row-major list of samples, each a colour plus a flag for
// gradient areas, and turns that one picture into seven PCX files. The two- and four-colour files
// map brightness onto a dithered ramp, and the sixteen-colour files take the nearest palette
// entry; both are then packed into bits or split into planes. The 256-colour file indexes the
// scene's own colours, and the true-colour files store one plane per channel. Every file is built
// in memory before main writes any of them.
constexpr int width = 128;
constexpr int height = 96;
// Row 60 is the first row of water; scene treats every smaller y as sky.
constexpr int horizon = 60;
// Centre of the sun disc, of its reflection stripes and of the rings in the intensity plane.
constexpr int sun_x = 84, sun_y = 47;

struct Colour {
    int r, g, b;
};

// Orders colours by red, then green, then blue, so that they can key the std::map in
// colours256_file; mono_tone tests equality as neither colour ordering before the other.
bool operator<(const Colour& a, const Colour& b) {
    if (a.r != b.r) return a.r < b.r;
    if (a.g != b.g) return a.g < b.g;
    return a.b < b.b;
}

// Gradient areas are dithered in the low-colour layouts; flat shapes are not.
struct Sample {
    Colour colour;
    bool gradient;
};

// Linear blend, rounded by adding half of steps before dividing: red from sky_top to sky_middle at
// step 17 of 34 is 24 + (172 * 17 + 17) / 34 = 24 + 86 = 110. steps must not be zero.
Colour mix(Colour a, Colour b, int step, int steps) {
    auto channel = [&](int from, int to) { return from + ((to - from) * step + steps / 2) / steps; };
    return {channel(a.r, b.r), channel(a.g, b.g), channel(a.b, b.b)};
}

// A smooth hump: height at the centre, zero at centre +- half_width.
int hump(int x, int centre, int half_width, int top) {
    const int d = x - centre;
    if (d <= -half_width || d >= half_width) return 0;
    // For a hump with centre 10, half width 34 and top 15, x = 27 gives d = 17, and 15 * (1156 -
    // 289) / 1156 = 11.
    return top * (half_width * half_width - d * d) / (half_width * half_width);
}

int far_hills(int x) {
    int h = 0;
    // Each triple is a centre, a half width and a top, and the tallest hump at x wins; a centre
    // outside 0 to 127 leaves only part of its hump in the picture.
    for (const std::array<int, 3>& b : {std::array<int, 3>{10, 34, 15}, {46, 30, 10},
                                        {104, 40, 17}, {136, 26, 11}})
        h = std::max(h, hump(x, b[0], b[1], b[2]));
    // With no hump h is 0, which still leaves rows 58 and 59 as a band of far hill.
    return horizon - 2 - h;
}

int near_hills(int x) {
    int h = 0;
    for (const std::array<int, 3>& b :
         {std::array<int, 3>{-6, 40, 12}, {62, 34, 7}, {120, 30, 9}})
        h = std::max(h, hump(x, b[0], b[1], b[2]));
    // With no hump this is the horizon itself, so near hills cover nothing there; where both hills
    // reach, scene tests near_hills first.
    return horizon - h;
}

// The shore in the lower left corner and two pines standing on it.
bool silhouette(int x, int y) {
    // The shore line rises one row every five columns, from row 86 at x = 0 to row 75 at x = 55.
    if (y >= 86 - x / 5 && x < 56) return true;
    for (const std::array<int, 2>& tree : {std::array<int, 2>{14, 52}, {31, 60}}) {
        const int cx = tree[0], top = tree[1];
        const int ground = 86 - cx / 5;
        if (y < top || y > ground) continue;
        if (x == cx || x == cx - 1) return true;  // trunk and spine
        // Three stacked tiers, each wider at the bottom.
        const int tier_height = (ground - 4 - top) / 3;
        // Rows between ground - 4 and ground are trunk only.
        if (tier_height <= 0 || y > ground - 4) continue;
        const int into_tier = (y - top) % tier_height;
        const int tier = (y - top) / tier_height;
        // For the tree at 14 with top 52: ground is 84 and tier_height is (84 - 4 - 52) / 3 = 9.
        // At y = 60 into_tier is 8 in tier 0, so half = 1 + 8 * 3 / 9 = 3 and columns 10 to 17 are
        // filled.
        const int half = 1 + into_tier * (3 + tier) / tier_height;
        if (x >= cx - 1 - half && x <= cx + half) return true;
    }
    return false;
}

bool is_star(int x, int y) {
    // A fixed scatter from a small linear congruential sequence.
    uint32_t seed = 12345;
    for (int i = 0; i < 14; ++i) {
        // The sequence restarts from the same seed on every call, so the same 14 positions come
        // out each time. x comes from one step (0 to 127), y from the next (0 to 25), and uint32_t
        // wraps the products.
        seed = seed * 1103515245u + 12345u;
        const int sx = static_cast<int>((seed >> 8) % width);
        seed = seed * 1103515245u + 12345u;
        const int sy = static_cast<int>((seed >> 8) % 26);
        if (sx == x && sy == y) return true;
    }
    return false;
}

const Colour sky_top = {24, 22, 74}, sky_middle = {196, 84, 120}, sky_bottom = {252, 170, 96};
const Colour sun_core = {255, 236, 160}, sun_ring = {255, 200, 120};
const Colour far_hill = {118, 66, 124}, near_hill = {58, 42, 88};
const Colour water_top = {70, 60, 120}, water_bottom = {16, 20, 56};
const Colour glitter_near = {250, 180, 110}, glitter_far = {196, 120, 120};
const Colour shore = {10, 14, 28}, star = {255, 250, 230};

Sample scene(int x, int y) {
    // The order of the tests is the layering: shore and pines over everything, near hills over far
    // hills, hills over the sun, the sun over stars, and stars over the sky.
    if (silhouette(x, y)) return {shore, false};
    if (y < horizon) {
        if (y >= near_hills(x)) return {near_hill, false};
        if (y >= far_hills(x)) return {far_hill, false};
        const int dx = x - sun_x, dy = y - sun_y;
        const int d2 = dx * dx + dy * dy;
        if (d2 <= 12 * 12) return {sun_core, false};
        if (d2 <= 15 * 15) return {sun_ring, false};
        if (is_star(x, y)) return {star, false};
        // Rows 0 to 33 blend top to middle over 34 steps; rows 34 to 59 blend middle to bottom
        // over 25 steps, so row 59 is step 25 of 25.
        const int middle = 34;
        if (y < middle) return {mix(sky_top, sky_middle, y, middle), true};
        return {mix(sky_middle, sky_bottom, y - middle, horizon - 1 - middle), true};
    }
    // The sun's reflection: broken stripes that narrow towards the viewer.
    const int depth = y - horizon;
    // Rows at depth 2, 5, 8 and so on get no glitter, which breaks the reflection into stripes.
    if (depth % 3 != 2) {
        const int half = 14 - depth / 3;
        // half drops by one every three rows, from 14 at the horizon to 3 at depth 35. wobble
        // shifts a stripe by -2 to 2 columns; depth 3, for example, gives 21 % 5 - 2 = -1.
        const int wobble = (depth * 7) % 5 - 2;
        if (half > 0 && x - sun_x - wobble >= -half && x - sun_x - wobble <= half)
            return {depth < 15 ? glitter_near : glitter_far, false};
    }
    // Depth runs from 0 to 35, so the last row is step 35 of 35.
    return {mix(water_top, water_bottom, depth, height - 1 - horizon), true};
}

using Picture = std::vector<Sample>;  // width * height, row by row

Picture render() {
    Picture picture;
    // A pixel's sample is at y * width + x, as every later reader of the picture indexes it.
    picture.reserve(width * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) picture.push_back(scene(x, y));
    return picture;
}

// 4 x 4 ordered dither thresholds, 0 to 15.
const int bayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};

int luminance(Colour c) {
    // The weights sum to 256, so the shift gives a weighted average in 0 to 255.
    return (77 * c.r + 150 * c.g + 29 * c.b) >> 8;
}

// Two colours can't tell the hills from the sky behind them by brightness
// alone: the hills get fixed dark tones and the rest is stretched.
int mono_tone(Colour c) {
    if (!(c < far_hill) && !(far_hill < c)) return 56;
    if (!(c < near_hill) && !(near_hill < c)) return 24;
    // Every other colour is darkened by 24 and stretched by 3/2: sky_bottom has luminance 186 and
    // gets (186 - 24) * 3 / 2 = 243.
    return std::clamp((luminance(c) - 24) * 3 / 2, 0, 255);
}

// Indices along a ramp of `levels` palette entries ordered dark to light.
std::vector<uint8_t> ramp_indices(const Picture& picture, int levels) {
    std::vector<uint8_t> indices(picture.size());
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The sample's gradient flag isn't read here, so any tone that falls between two ramp
            // steps is dithered.
            const Colour c = picture[y * width + x].colour;
            const int tone = levels == 2 ? mono_tone(c) : luminance(c);
            const int position = tone * (levels - 1);
            int index = position / 255;
            // With 4 levels, tone 100 gives position 300, index 1 and fraction 45 * 16 / 255 = 2.
            // It rounds up to 2 only where the threshold is 0 or 1, two cells in sixteen, and a
            // fraction of 0 never rounds up.
            const int fraction = (position % 255) * 16 / 255;
            if (fraction > bayer[y & 3][x & 3]) ++index;
            indices[y * width + x] = static_cast<uint8_t>(std::min(index, levels - 1));
        }
    }
    return indices;
}

// Nearest palette entry; gradients get an ordered-dither nudge first.
std::vector<uint8_t> nearest_indices(const Picture& picture, const std::vector<Colour>& palette) {
    std::vector<uint8_t> indices(picture.size());
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Sample& s = picture[y * width + x];
            // A threshold of 0 to 15 becomes a brightness shift of -22 to 22 (0 gives -15 * 3 / 2
            // = -22), added equally to all three channels; a channel shifted outside 0 to 255 only
            // changes the distances.
            const int nudge = s.gradient ? (bayer[y & 3][x & 3] * 2 - 15) * 3 / 2 : 0;
            const Colour c = {s.colour.r + nudge, s.colour.g + nudge, s.colour.b + nudge};
            int best = 0;
            long best_distance = -1;
            for (size_t i = 0; i < palette.size(); ++i) {
                const long dr = c.r - palette[i].r, dg = c.g - palette[i].g, db = c.b - palette[i].b;
                // Squared distance weighted 2, 4 and 1 for red, green and blue. The strict
                // comparison keeps the lowest index on a tie, and -1 means no entry has been
                // scored yet.
                const long distance = 2 * dr * dr + 4 * dg * dg + db * db;
                if (best_distance < 0 || distance < best_distance) {
                    best = static_cast<int>(i);
                    best_distance = distance;
                }
            }
            indices[y * width + x] = static_cast<uint8_t>(best);
        }
    }
    return indices;
}

void set_palette(pcxtest::Header& header, const std::vector<Colour>& palette) {
    // The header's colour map takes 16 entries of three bytes; later entries are ignored, and a
    // shorter palette leaves the rest untouched.
    for (size_t i = 0; i < palette.size() && i < 16; ++i) {
        header.color_map[3 * i] = static_cast<uint8_t>(palette[i].r);
        header.color_map[3 * i + 1] = static_cast<uint8_t>(palette[i].g);
        header.color_map[3 * i + 2] = static_cast<uint8_t>(palette[i].b);
    }
}

std::vector<uint8_t> row_of(const std::vector<uint8_t>& indices, int y) {
    return {indices.begin() + y * width, indices.begin() + (y + 1) * width};
}

// One plane, bits_per_pixel bits per pixel.
Bytes packed_file(const std::vector<uint8_t>& indices, int bits_per_pixel,
                  const std::vector<Colour>& palette) {
    pcxtest::Header header = pcxtest::make_header(width, height, bits_per_pixel, 1);
    set_palette(header, palette);
    Bytes decoded;
    for (int y = 0; y < height; ++y) {
        const Bytes line = pcxtest::pack_pixels(row_of(indices, y), bits_per_pixel,
                                                header.bytes_per_line);
        decoded.insert(decoded.end(), line.begin(), line.end());
    }
    // Passing bytes_per_line as the boundary stops runs at the end of each line.
    return pcxtest::encode_pcx(header, decoded, header.bytes_per_line);
}

// One bit per pixel in `planes` planes.
Bytes planar_file(const std::vector<uint8_t>& indices, int planes,
                  const std::vector<Colour>& palette) {
    pcxtest::Header header = pcxtest::make_header(width, height, 1, planes);
    set_palette(header, palette);
    Bytes decoded;
    for (int y = 0; y < height; ++y) {
        // Each image row becomes planes consecutive lines, plane 0 first.
        for (int plane = 0; plane < planes; ++plane) {
            const Bytes line = pcxtest::plane_bits(row_of(indices, y), plane, header.bytes_per_line);
            decoded.insert(decoded.end(), line.begin(), line.end());
        }
    }
    return pcxtest::encode_pcx(header, decoded, header.bytes_per_line);
}

// The picture's own colours, which fit in 256 entries.
Bytes colours256_file(const Picture& picture) {
    // std::map keeps the colours sorted by operator<, so palette order, and with it every index,
    // is the same on each run; emplace leaves a colour that is already present unchanged.
    std::map<Colour, int> index_of;
    for (const Sample& s : picture) index_of.emplace(s.colour, 0);
    if (index_of.size() > 256) {
        fprintf(stderr, "make_examples: the picture has %zu colours, more than 256\n",
                index_of.size());
        // This happens while the examples are still being built, so no file has been written yet.
        exit(1);
    }
    // 256 entries of three bytes; entries past the colours used stay black.
    Bytes palette(768, 0);
    int next = 0;
    for (auto& entry : index_of) {
        entry.second = next;
        palette[3 * next] = static_cast<uint8_t>(entry.first.r);
        palette[3 * next + 1] = static_cast<uint8_t>(entry.first.g);
        palette[3 * next + 2] = static_cast<uint8_t>(entry.first.b);
        ++next;
    }
    pcxtest::Header header = pcxtest::make_header(width, height, 8, 1);
    Bytes decoded;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < header.bytes_per_line; ++x)
            decoded.push_back(x < width ? static_cast<uint8_t>(
                                              index_of.at(picture[y * width + x].colour))
                                        : 0);
    }
    return pcxtest::encode_pcx(header, decoded, header.bytes_per_line, palette);
}

// Red, green and blue planes, and with_intensity a fourth plane that
// lights the scene from the sun in soft rings.
Bytes true_colour_file(const Picture& picture, bool with_intensity) {
    pcxtest::Header header = pcxtest::make_header(width, height, 8, with_intensity ? 4 : 3);
    const int bpl = header.bytes_per_line;
    Bytes decoded;
    for (int y = 0; y < height; ++y) {
        for (int plane = 0; plane < header.planes; ++plane) {
            for (int x = 0; x < bpl; ++x) {
                int value = 0;
                if (x < width) {
                    const Colour& c = picture[y * width + x].colour;
                    if (plane == 0) value = c.r;
                    if (plane == 1) value = c.g;
                    if (plane == 2) value = c.b;
                    if (plane == 3) {
                        const int dx = x - sun_x, dy = y - sun_y;
                        int ring = 0;
                        while (ring < 12 && (ring + 2) * (ring + 2) * 81 <= dx * dx + dy * dy) ++ring;
                        value = 255 - ring * 14;
                    }
                }
                decoded.push_back(static_cast<uint8_t>(value));
            }
        }
    }
    return pcxtest::encode_pcx(header, decoded, bpl);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: make_examples DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const Picture picture = render();

    const std::vector<Colour> mono_palette = {{16, 20, 52}, {252, 238, 206}};
    // ramp_indices reads the entries as dark to light, so these palettes run that way.
    const std::vector<Colour> ramp4_palette = {
        {22, 18, 60}, {132, 48, 112}, {236, 118, 84}, {255, 222, 156}};
    // Every flat colour of the scene except glitter_far appears exactly, so those pixels, which
    // get no nudge, match their own entry at distance 0.
    const std::vector<Colour> palette16 = {
        sky_top,      {70, 40, 96},  {130, 60, 112}, sky_middle, {232, 124, 108}, sky_bottom,
        sun_core,     sun_ring,      far_hill,       near_hill,  water_top,       {40, 40, 88},
        water_bottom, glitter_near,  shore,          star};
    // Computed once, so the planar and packed 16-colour files hold the same indices.
    const std::vector<uint8_t> indices16 = nearest_indices(picture, palette16);

    const struct {
        const char* name;
        Bytes file;
    } examples[] = {
        {"monochrome", packed_file(ramp_indices(picture, 2), 1, mono_palette)},
        {"colours4_packed", packed_file(ramp_indices(picture, 4), 2, ramp4_palette)},
        {"colours16_planar", planar_file(indices16, 4, palette16)},
        {"colours16_packed", packed_file(indices16, 4, palette16)},
        {"colours256", colours256_file(picture)},
        {"truecolour", true_colour_file(picture, false)},
        {"truecolour_intensity", true_colour_file(picture, true)},
    };
    // Each file goes to DIR/name.pcx.
    for (const auto& example : examples)
        pcxtest::write_file(dir + "/" + example.name + ".pcx", example.file);
    return 0;
}
