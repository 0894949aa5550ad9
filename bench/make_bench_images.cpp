// Writes the benchmark's images.
//
//   make_bench_images [--expected] DIRECTORY
//
// writes the six large images:
//
//   rgb3.pcx      8-bit, 3 planes,  6000 x 4000
//   rgb4.pcx      8-bit, 4 planes,  6000 x 4000 (fourth plane: intensity)
//   colour256.pcx 8-bit, 1 plane,   6000 x 4000, palette behind the data
//   planar16.pcx  1-bit, 4 planes,  8000 x 6000
//   packed16.pcx  4-bit, 1 plane,   8000 x 6000
//   mono.pcx      1-bit, 1 plane,  12000 x 9000
//
// and three photographic ones, 6000 x 4000 each:
//
//   rgb3-photo.pcx      8-bit, 3 planes
//   rgb4-photo.pcx      8-bit, 4 planes
//   colour256-photo.pcx 8-bit, 1 plane
//
// The content of the six looks like a picture rather than a test pattern:
// smooth gradients, some areas clean and some with grain, so the
// run-length data holds both long runs and stretches of literal bytes. The
// photographic ones are denser, as photographs saved in this format are:
// noise over gradients, so that runs are mostly 1 to 5 bytes long and
// about a quarter of all bytes are 0xC0 or more (each of those is stored
// as a run of one, a header and the byte). Runs never cross a
// scan line (every reader handles that) but may carry on from one plane
// into the next, as the format allows.
//
// With --expected, each image's correct PPM is written beside it as
// NAME.expected.ppm (for 4 planes also NAME.colour.ppm, the three colour
// planes without the intensity), so decoders can be checked against it.
//
//   make_bench_images --huge DIRECTORY
//
// writes huge.pcx, 32000 x 32000 in 256 colours (a gigabyte of pixels in
// about 33 MB: long runs of flat colour with some dots and grain), and its
// correct PPM (3 GB) to standard output. Both are written a scan line at a
// time, so this takes no more than a few megabytes of memory.
//
//   make_bench_images --small DIRECTORY
//
// writes 99 small files, each under 20 KB, in every layout pcxconv reads
// (1 bit in 1 to 4 planes, 2 and 4 bits, 256 colours, 8 bits in 3 and 4
// planes) at icon, sprite and small-scan sizes, each with its correct PPM
// beside it as NAME.ppm, and their names, one a line, in files.list.
//
//   make_bench_images --many [--count N] DIRECTORY
//
// writes a folder of N small files (10,000 unless told otherwise) like
// those: every layout, icons, sprites and small scans, each under 20 KB and
// each at a size of its own, into DIRECTORY/pcx, their correct PPMs into
// DIRECTORY/expected and their names, one a line, in DIRECTORY/files.list.
// The folders must exist.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pcx_encoder.h"

namespace {

using pcxtest::Bytes;

// A small deterministic generator; the images are the same on every run.
struct Noise {
    uint64_t state;
    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<uint32_t>(state >> 16);
    }
    // Uniform in [-amplitude, amplitude].
    int grain(int amplitude) {
        if (amplitude == 0) return 0;
        return static_cast<int>(next() % (2u * amplitude + 1)) - amplitude;
    }
};

// A smooth field in [0, 1] with a few broad waves, different per channel.
double field(int x, int y, int width, int height, int channel) {
    const double u = static_cast<double>(x) / width;
    const double v = static_cast<double>(y) / height;
    const double phase = channel * 1.7;
    const double value = 0.5 + 0.28 * std::sin(6.0 * u + 2.0 * std::sin(4.0 * v + phase) + phase) +
                         0.18 * std::cos(5.0 * v - 3.0 * u + phase);
    return value < 0 ? 0 : value > 1 ? 1 : value;
}

// How grainy the picture is at (x, y): clean areas (long runs) beside
// textured ones (mostly literals), in broad irregular patches.
int grain_amplitude(int x, int y, int width, int height) {
    const double u = static_cast<double>(x) / width;
    const double v = static_cast<double>(y) / height;
    const double patch = std::sin(9.0 * u + 1.0) * std::cos(7.0 * v + 2.0 * u);
    return patch > 0.35 ? 6 : patch > -0.2 ? 2 : 0;
}

int clamp_byte(int value) {
    return value < 0 ? 0 : value > 255 ? 255 : value;
}

// One sample of a picture with levels 0 .. levels-1.
int sample(int x, int y, int width, int height, int channel, int levels, Noise& noise) {
    const double smooth = field(x, y, width, height, channel) * (levels - 1);
    const int amplitude = grain_amplitude(x, y, width, height);
    const int level = static_cast<int>(std::lround(smooth)) +
                      (levels >= 256 ? noise.grain(amplitude) : noise.grain(amplitude > 2 ? 1 : 0));
    return level < 0 ? 0 : level > levels - 1 ? levels - 1 : level;
}

// A monochrome pixel: the smooth field, ordered-dithered like a scan.
int dithered(int x, int y, int width, int height, Noise& noise) {
    static const int bayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
    const double level = field(x, y, width, height, 0) * 1.4 - 0.2;  // solid black and white ends
    const double threshold = (bayer[y & 3][x & 3] + 0.5) / 16.0 + noise.grain(1) * 0.02;
    return level > threshold ? 1 : 0;
}

struct Palette {
    std::array<uint8_t, 48> header{};  // 16 entries for the header
    Bytes trailing;                    // 256 entries behind the data
};

// Sixteen distinct colours along a warm-to-cool ramp.
std::array<uint8_t, 48> ramp16() {
    std::array<uint8_t, 48> map{};
    for (int i = 0; i < 16; ++i) {
        map[3 * i] = static_cast<uint8_t>(i * 17);
        map[3 * i + 1] = static_cast<uint8_t>(clamp_byte(40 + i * 13));
        map[3 * i + 2] = static_cast<uint8_t>(255 - i * 16);
    }
    return map;
}

// The ramp's colours in an order that puts far-apart ones next to each
// other, so that the first four or eight entries span the ramp too.
std::array<uint8_t, 48> spread16() {
    const std::array<uint8_t, 48> ramp = ramp16();
    std::array<uint8_t, 48> map{};
    for (int i = 0; i < 16; ++i)
        for (int c = 0; c < 3; ++c) map[3 * i + c] = ramp[3 * (i * 5 % 16) + c];
    return map;
}

Bytes ramp256() {
    Bytes map(768);
    for (int i = 0; i < 256; ++i) {
        map[3 * i] = static_cast<uint8_t>(i);
        map[3 * i + 1] = static_cast<uint8_t>((i * 3 + 40) & 0xFF);
        map[3 * i + 2] = static_cast<uint8_t>(255 - i);
    }
    return map;
}

struct Image {
    std::string name;
    pcxtest::Header header;
    Bytes decoded;         // planes of every scan line, as the file holds them
    Bytes trailing;        // 256-colour palette, or empty
    Bytes expected;        // correct RGB samples, width * height * 3
    Bytes colour_only;     // 4 planes: the colour planes without intensity
};

void put_rgb(Bytes& out, size_t pixel, int r, int g, int b) {
    out[3 * pixel] = static_cast<uint8_t>(r);
    out[3 * pixel + 1] = static_cast<uint8_t>(g);
    out[3 * pixel + 2] = static_cast<uint8_t>(b);
}

// A sample of channel c (0 to 3) at (x, y), 0 to 255.
using ChannelFunction = std::function<int(int x, int y, int channel, Noise&)>;
// A palette index at (x, y).
using IndexFunction = std::function<int(int x, int y, Noise&)>;

ChannelFunction smooth_channels(int width, int height) {
    return [width, height](int x, int y, int channel, Noise& noise) {
        return sample(x, y, width, height, channel, 256, noise);
    };
}

// Noise over gradients, per channel: a broad gradient plus an offset of
// up to 12 levels either way, new for most samples and held for 2 to 5
// samples of a plane line now and then, like the grain of a photograph. The gradients keep about a
// quarter of the samples at 0xC0 or above. Keeps state from one call to
// the next: call it for every sample in order.
class PhotoChannels {
public:
    PhotoChannels(int width, int height) : width_(width), height_(height) {}

    int operator()(int x, int y, int channel, Noise& noise) {
        if (x == 0) held_[channel] = 0;
        if (held_[channel] == 0) {
            const uint32_t draw = noise.next() % 16;
            held_[channel] = draw < 12 ? 1 : static_cast<int>(draw - 10);  // 1, or 2 to 5
            offset_[channel] = noise.grain(12);
        }
        --held_[channel];
        const double u = static_cast<double>(x) / width_;
        const double v = static_cast<double>(y) / height_;
        const double phase = channel * 1.9;
        const double gradient = 0.6 + 0.26 * std::sin(5.0 * u + 3.0 * v + phase) +
                                0.11 * std::cos(7.0 * v - 2.0 * u + 2.0 * phase);
        return clamp_byte(static_cast<int>(std::lround(gradient * 255)) + offset_[channel]);
    }

private:
    int width_, height_;
    int held_[4] = {};
    int offset_[4] = {};
};

ChannelFunction photo_channels(int width, int height) {
    return PhotoChannels(width, height);
}

IndexFunction photo_indices(int width, int height) {
    return [channels = PhotoChannels(width, height)](int x, int y, Noise& noise) mutable {
        return channels(x, y, 0, noise);
    };
}

IndexFunction smooth_indices(int width, int height, int levels, int channel) {
    return [width, height, levels, channel](int x, int y, Noise& noise) {
        return sample(x, y, width, height, channel, levels, noise);
    };
}

Image true_colour(const std::string& name, int width, int height, int planes,
                  const ChannelFunction& channel) {
    Image image{name, pcxtest::make_header(width, height, 8, planes), {}, {}, {}, {}};
    const size_t bpl = static_cast<size_t>(image.header.bytes_per_line);
    image.decoded.assign(pcxtest::decoded_size(image.header), 0);
    image.expected.assign(static_cast<size_t>(width) * height * 3, 0);
    if (planes == 4) image.colour_only.assign(image.expected.size(), 0);
    Noise noise{0x9E3779B97F4A7C15ull + static_cast<uint64_t>(planes)};
    for (int y = 0; y < height; ++y) {
        uint8_t* line = image.decoded.data() + static_cast<size_t>(y) * planes * bpl;
        for (int x = 0; x < width; ++x) {
            int c[4];
            for (int p = 0; p < planes; ++p) {
                c[p] = channel(x, y, p, noise);
                if (p == 3) c[p] = 128 + c[p] / 2;  // intensity: never very dark
                line[p * bpl + x] = static_cast<uint8_t>(c[p]);
            }
            const size_t pixel = static_cast<size_t>(y) * width + x;
            if (planes == 4) {
                put_rgb(image.colour_only, pixel, c[0], c[1], c[2]);
                put_rgb(image.expected, pixel, c[0] * c[3] / 256, c[1] * c[3] / 256,
                        c[2] * c[3] / 256);
            } else {
                put_rgb(image.expected, pixel, c[0], c[1], c[2]);
            }
        }
    }
    return image;
}

Image colour256(const std::string& name, int width, int height, const IndexFunction& index_at) {
    Image image{name, pcxtest::make_header(width, height, 8, 1), {}, ramp256(), {}, {}};
    const size_t bpl = static_cast<size_t>(image.header.bytes_per_line);
    image.decoded.assign(pcxtest::decoded_size(image.header), 0);
    image.expected.assign(static_cast<size_t>(width) * height * 3, 0);
    Noise noise{0xD1B54A32D192ED03ull};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int index = index_at(x, y, noise);
            image.decoded[static_cast<size_t>(y) * bpl + x] = static_cast<uint8_t>(index);
            const uint8_t* entry = &image.trailing[3 * index];
            put_rgb(image.expected, static_cast<size_t>(y) * width + x, entry[0], entry[1],
                    entry[2]);
        }
    }
    return image;
}

// A 1-, 2- or 4-bit image: index(x, y) gives each pixel's palette index.
Image paletted(const std::string& name, int width, int height, int bits, int planes,
               const std::array<uint8_t, 48>& map, const IndexFunction& index) {
    Image image{name, pcxtest::make_header(width, height, bits, planes), {}, {}, {}, {}};
    image.header.color_map = map;
    const int bpl = image.header.bytes_per_line;
    image.decoded.reserve(pcxtest::decoded_size(image.header));
    image.expected.assign(static_cast<size_t>(width) * height * 3, 0);
    Noise noise{0xA0761D6478BD642Full + static_cast<uint64_t>(bits * 8 + planes)};
    std::vector<uint8_t> indices(static_cast<size_t>(width));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            indices[x] = static_cast<uint8_t>(index(x, y, noise));
            const uint8_t* entry = &map[3 * indices[x]];
            put_rgb(image.expected, static_cast<size_t>(y) * width + x, entry[0], entry[1],
                    entry[2]);
        }
        for (int p = 0; p < planes; ++p) {
            const Bytes line = planes == 1 ? pcxtest::pack_pixels(indices, bits, bpl)
                                           : pcxtest::plane_bits(indices, p, bpl);
            image.decoded.insert(image.decoded.end(), line.begin(), line.end());
        }
    }
    return image;
}

std::string ppm_head(int width, int height) {
    return "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
}

void write_ppm(const std::string& path, int width, int height, const Bytes& samples) {
    Bytes out;
    const std::string head = ppm_head(width, height);
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), samples.begin(), samples.end());
    pcxtest::write_file(path, out);
}

Bytes encode(const Image& image, size_t boundary) {
    return pcxtest::encode_pcx(image.header, image.decoded, boundary, image.trailing);
}

size_t line_boundary(const Image& image) {
    return static_cast<size_t>(image.header.bytes_per_line) * image.header.planes;
}

void write_image(const std::string& dir, const Image& image, bool expected) {
    pcxtest::write_file(dir + "/" + image.name + ".pcx", encode(image, line_boundary(image)));
    const int width = image.header.xmax + 1;
    const int height = image.header.ymax + 1;
    if (expected) {
        write_ppm(dir + "/" + image.name + ".expected.ppm", width, height, image.expected);
        if (!image.colour_only.empty())
            write_ppm(dir + "/" + image.name + ".colour.ppm", width, height, image.colour_only);
    }
    // What the run-length data has to deal with: bytes that must be stored
    // as runs, and how long the stretches of equal bytes in a plane line are.
    const size_t bpl = static_cast<size_t>(image.header.bytes_per_line);
    size_t high = 0, stretches = 0, short_stretches = 0, long_bytes = 0;
    for (size_t line = 0; line < image.decoded.size(); line += bpl) {
        for (size_t i = line, length = 1; i < line + bpl; ++i, ++length) {
            high += image.decoded[i] >= 0xC0;
            if (i + 1 < line + bpl && image.decoded[i + 1] == image.decoded[i]) continue;
            ++stretches;
            short_stretches += length <= 5;
            long_bytes += length > 5 ? length : 0;
            length = 0;
        }
    }
    std::printf("%-16s %5d x %-5d %d bit, %d plane(s); %4.1f %% of bytes 0xC0 or more, "
                "%4.1f %% of runs 1 to 5 long, %4.1f %% of bytes in longer runs\n",
                image.name.c_str(), width, height, image.header.bits_per_pixel,
                image.header.planes, 100.0 * high / image.decoded.size(),
                100.0 * short_stretches / stretches, 100.0 * long_bytes / image.decoded.size());
    std::fflush(stdout);
}

std::array<uint8_t, 48> mono_palette() {
    std::array<uint8_t, 48> map{};
    for (int i = 3; i < 6; ++i) map[i] = 255;  // entry 0 black, entry 1 white
    return map;
}

void write_large(const std::string& dir, bool expected) {
    write_image(dir, true_colour("rgb3", 6000, 4000, 3, smooth_channels(6000, 4000)), expected);
    write_image(dir, true_colour("rgb4", 6000, 4000, 4, smooth_channels(6000, 4000)), expected);
    write_image(dir, colour256("colour256", 6000, 4000, smooth_indices(6000, 4000, 256, 0)),
                expected);

    write_image(dir, true_colour("rgb3-photo", 6000, 4000, 3, photo_channels(6000, 4000)),
                expected);
    write_image(dir, true_colour("rgb4-photo", 6000, 4000, 4, photo_channels(6000, 4000)),
                expected);
    write_image(dir, colour256("colour256-photo", 6000, 4000, photo_indices(6000, 4000)),
                expected);

    const auto map16 = ramp16();
    write_image(dir,
                paletted("planar16", 8000, 6000, 1, 4, map16, smooth_indices(8000, 6000, 16, 1)),
                expected);
    write_image(dir,
                paletted("packed16", 8000, 6000, 4, 1, map16, smooth_indices(8000, 6000, 16, 1)),
                expected);
    write_image(dir, paletted("mono", 12000, 9000, 1, 1, mono_palette(),
                              [](int x, int y, Noise& noise) {
                                  return dithered(x, y, 12000, 9000, noise);
                              }),
                expected);
}

// --- the small files ---

// What covers (x, y) in a small flat picture, as in an icon or a sprite.
enum Shape { background, disc, outline, bar, highlight, shade };

// A disc with a one-pixel outline and a highlight, half of it shaded with
// a checkerboard dither, in front of a bar running from corner to corner.
Shape shape_at(int x, int y, int width, int height) {
    const int cx = width * 2 / 5, cy = height * 9 / 20;
    const int r = std::min(width, height) * 3 / 10 + 1;
    const long dx = x - cx, dy = y - cy;
    const long d2 = dx * dx + dy * dy;
    if (d2 <= long(r) * r) {
        if (d2 > long(r - 1) * (r - 1)) return outline;
        if (dx >= -r / 3 - 1 && dx <= -r / 3 && dy >= -r / 3 - 1 && dy <= -r / 3) return highlight;
        if (dx > 0 && (x + y) % 2 == 0) return shade;
        return disc;
    }
    const long across = long(x) * height - long(y) * width;
    if (std::labs(across) * 12 < long(width) * height) return bar;
    return background;
}

IndexFunction flat_indices(int width, int height, int levels) {
    return [width, height, levels](int x, int y, Noise&) {
        switch (shape_at(x, y, width, height)) {
        case background: return levels >= 8 ? y * 3 / height : 0;
        case disc: return levels - 1;
        case shade: return levels > 2 ? levels - 2 : 0;
        case outline: return levels > 2 ? levels / 2 : 0;
        case bar: return levels > 2 ? levels / 2 + 1 : 1;
        case highlight: return levels > 4 ? 3 : 0;
        }
        return 0;
    };
}

IndexFunction flat_indices256(int width, int height) {
    return [width, height](int x, int y, Noise&) {
        switch (shape_at(x, y, width, height)) {
        case background: return 16 + y * 32 / height;
        case disc: return 200 + x * 8 / width;  // indices above 191 are stored as runs
        case shade: return 190;
        case outline: return 3;
        case bar: return 120;
        case highlight: return 255;
        }
        return 0;
    };
}

ChannelFunction flat_channels(int width, int height) {
    return [width, height](int x, int y, int channel, Noise&) {
        static const int colours[6][4] = {
            {0, 60, 0, 160},     // background: red and blue added below
            {220, 180, 40, 255}, // disc: green taken away below
            {20, 20, 20, 255},   // outline
            {90, 200, 90, 230},  // bar
            {255, 255, 255, 255},// highlight
            {160, 120, 30, 255}, // shade
        };
        const Shape shape = shape_at(x, y, width, height);
        int value = colours[shape][channel];
        if (shape == background && channel == 0) value = 40 + y * 100 / height;
        if (shape == background && channel == 2) value = 200 - y * 80 / height;
        if (shape == disc && channel == 1) value -= x * 40 / width;
        return value;
    };
}

struct Layout {
    const char* name;
    int bits, planes;
};

const Layout small_layouts[] = {
    {"mono", 1, 1},     {"planes2", 1, 2}, {"planes3", 1, 3}, {"planes4", 1, 4},
    {"packed4", 2, 1},  {"packed16", 4, 1}, {"colour256", 8, 1}, {"rgb", 8, 3},
    {"rgbi", 8, 4},
};

// Icons and sprites: flat shapes.
const int flat_sizes[][2] = {{16, 16}, {32, 32}, {48, 48}, {64, 64},
                             {24, 40}, {37, 29}, {72, 56}, {101, 77}};

// Small scans: smooth pictures with grain (dithered in monochrome) of about
// 10 KB of pixel data, half that and a fifth of it.
void scan_size(const Layout& layout, int step, int* width, int* height) {
    static const double shares[] = {1.0, 0.5, 0.2};
    const double pixels = 10000.0 * 8 / (layout.bits * layout.planes) * shares[step];
    *width = static_cast<int>(std::lround(std::sqrt(pixels * 4 / 3))) | (step == 1 ? 1 : 0);
    *height = static_cast<int>(pixels / *width);
}

Image small_image(const Layout& layout, const std::string& name, int width, int height,
                  bool flat) {
    const int levels = 1 << (layout.bits * layout.planes);
    if (layout.bits == 8 && layout.planes > 1)
        return true_colour(name, width, height, layout.planes,
                           flat ? flat_channels(width, height) : smooth_channels(width, height));
    if (layout.bits == 8)
        return colour256(name, width, height,
                         flat ? flat_indices256(width, height)
                              : smooth_indices(width, height, 256, 0));
    IndexFunction index = flat ? flat_indices(width, height, levels)
                               : smooth_indices(width, height, levels, 1);
    if (!flat && levels == 2)
        index = [width, height](int x, int y, Noise& noise) {
            return dithered(x, y, width, height, noise);
        };
    return paletted(name, width, height, layout.bits, layout.planes,
                    levels == 2 ? mono_palette() : spread16(), index);
}

constexpr size_t small_size_limit = 20000;

// A small image encoded: every other file lets runs cross plane and line
// ends.
Bytes encode_small(const Image& image, size_t number) {
    return encode(image, number % 2 ? 0 : line_boundary(image));
}

void write_small(const std::string& dir) {
    std::string list;
    size_t files = 0, total = 0, largest = 0;
    for (const Layout& layout : small_layouts) {
        std::vector<std::array<int, 3>> sizes;  // width, height, flat
        for (const auto& size : flat_sizes) sizes.push_back({size[0], size[1], 1});
        for (int step = 0; step < 3; ++step) {
            int width, height;
            scan_size(layout, step, &width, &height);
            sizes.push_back({width, height, 0});
        }
        for (const auto& size : sizes) {
            const std::string name = std::string(layout.name) + (size[2] ? "-flat-" : "-scan-") +
                                     std::to_string(size[0]) + "x" + std::to_string(size[1]);
            const Image image = small_image(layout, name, size[0], size[1], size[2] != 0);
            const Bytes pcx = encode_small(image, files);
            if (pcx.size() >= small_size_limit) {
                std::fprintf(stderr, "make_bench_images: %s takes %zu bytes, over %zu\n",
                             name.c_str(), pcx.size(), small_size_limit);
                std::exit(1);
            }
            pcxtest::write_file(dir + "/" + name + ".pcx", pcx);
            write_ppm(dir + "/" + name + ".ppm", size[0], size[1], image.expected);
            list += name + ".pcx\n";
            ++files;
            total += pcx.size();
            largest = std::max(largest, pcx.size());
        }
    }
    pcxtest::write_file(dir + "/files.list", Bytes(list.begin(), list.end()));
    std::printf("%zu small files, %zu bytes in all, the largest %zu bytes\n", files, total,
                largest);
}

// --- the folder of many small files ---

// File number `number` of the folder: the layouts in turn; of every eleven
// files of a layout eight icons or sprites and three small scans, as among
// the 99 small files, but each at a size of its own.
void many_file(size_t number, std::string* name, Image* image, Bytes* pcx) {
    constexpr size_t layout_count = sizeof small_layouts / sizeof small_layouts[0];
    const Layout& layout = small_layouts[number % layout_count];
    const bool flat = number / layout_count % 11 < 8;
    Noise pick{(number + 1) * 0x9E3779B97F4A7C15ull};
    for (int i = 0; i < 4; ++i) pick.next();
    int width, height;
    if (flat) {
        width = 12 + static_cast<int>(pick.next() % 97);
        height = 12 + static_cast<int>(pick.next() % 97);
    } else {
        // Up to 10 KB of pixel data, wider or taller than 4:3.
        const double share = 0.1 + (pick.next() % 901) / 1000.0;
        const double pixels = 10000.0 * 8 / (layout.bits * layout.planes) * share;
        const double aspect = 0.6 + (pick.next() % 121) / 100.0;
        width = std::max(1, static_cast<int>(std::lround(std::sqrt(pixels * aspect))));
        height = std::max(1, static_cast<int>(pixels / width));
    }
    // A picture that doesn't fit under the size limit is made smaller.
    for (;;) {
        char text[64];
        std::snprintf(text, sizeof text, "%05zu-%s-%s-%dx%d", number, layout.name,
                      flat ? "flat" : "scan", width, height);
        *name = text;
        *image = small_image(layout, *name, width, height, flat);
        *pcx = encode_small(*image, number);
        if (pcx->size() < small_size_limit) return;
        width = std::max(1, width * 9 / 10);
        height = std::max(1, height * 9 / 10);
    }
}

// Writes DIR/pcx/NAME.pcx for `count` files, the correct PPM of each as
// DIR/expected/NAME.ppm and the names of the PCX files, one a line, in
// DIR/files.list.
void write_many(const std::string& dir, size_t count) {
    std::string list;
    size_t total = 0, largest = 0, output = 0;
    for (size_t number = 0; number < count; ++number) {
        std::string name;
        Image image;
        Bytes pcx;
        many_file(number, &name, &image, &pcx);
        pcxtest::write_file(dir + "/pcx/" + name + ".pcx", pcx);
        write_ppm(dir + "/expected/" + name + ".ppm", image.header.xmax + 1,
                  image.header.ymax + 1, image.expected);
        list += name + ".pcx\n";
        total += pcx.size();
        largest = std::max(largest, pcx.size());
        output += image.expected.size();
    }
    pcxtest::write_file(dir + "/files.list", Bytes(list.begin(), list.end()));
    std::printf("%zu small files, %zu bytes in all, the largest %zu bytes; %zu bytes of pixels\n",
                count, total, largest, output);
}

// --- the huge image ---

// One scan line of the huge picture: eight broad areas of flat colour
// whose edges wander from line to line and whose colours change every few
// hundred lines, a few one-pixel dots, and on some lines a stretch of
// grain. Almost all of it is long runs.
void huge_line(Bytes& line, int y, Noise& noise) {
    constexpr int areas = 8;
    const int width = static_cast<int>(line.size());
    int edges[areas + 1];
    edges[0] = 0;
    edges[areas] = width;
    for (int k = 1; k < areas; ++k) {
        const double wander = std::sin(y / (2000.0 + 700.0 * k) + 1.3 * k);
        edges[k] = width * k / areas + static_cast<int>(1500 * wander);
    }
    for (int k = 0; k < areas; ++k) {
        const int period = 400 + 170 * k;
        const int value = (37 * k + 23 * (y / period) + (k % 3 == 0 ? 192 : 0)) & 0xFF;
        std::memset(line.data() + edges[k], value, static_cast<size_t>(edges[k + 1] - edges[k]));
    }
    for (int dot = 0; dot < 2; ++dot)
        line[noise.next() % width] = static_cast<uint8_t>(noise.next());
    if ((y / 97) % 6 == 0) {
        const int length = 24 + static_cast<int>(noise.next() % 24);
        const int from = static_cast<int>(noise.next() % (width - length));
        for (int x = from; x < from + length; ++x)
            line[x] = static_cast<uint8_t>(clamp_byte(line[x] + noise.grain(3)));
    }
}

void write_all(FILE* out, const void* data, size_t size, const char* what) {
    if (std::fwrite(data, 1, size, out) != size) {
        std::fprintf(stderr, "make_bench_images: can't write %s\n", what);
        std::exit(1);
    }
}

void write_huge(const std::string& dir) {
    constexpr int width = 32000, height = 32000;
    const pcxtest::Header header = pcxtest::make_header(width, height, 8, 1);
    const Bytes palette = ramp256();
    const std::string path = dir + "/huge.pcx";
    FILE* pcx = std::fopen(path.c_str(), "wb");
    if (!pcx) {
        std::fprintf(stderr, "make_bench_images: can't write %s\n", path.c_str());
        std::exit(1);
    }
    const Bytes head = pcxtest::encode_header(header);
    write_all(pcx, head.data(), head.size(), path.c_str());
    const std::string ppm = ppm_head(width, height);
    write_all(stdout, ppm.data(), ppm.size(), "the expected PPM");

    Bytes line(static_cast<size_t>(header.bytes_per_line), 0);
    Bytes rgb(static_cast<size_t>(width) * 3);
    Noise noise{0x2545F4914F6CDD1Dull};
    size_t size = head.size();
    for (int y = 0; y < height; ++y) {
        huge_line(line, y, noise);
        const Bytes data = pcxtest::encode_rle(line);
        write_all(pcx, data.data(), data.size(), path.c_str());
        size += data.size();
        for (int x = 0; x < width; ++x)
            std::memcpy(&rgb[3 * static_cast<size_t>(x)], &palette[3 * size_t{line[x]}], 3);
        write_all(stdout, rgb.data(), rgb.size(), "the expected PPM");
    }
    const uint8_t signature = 12;
    write_all(pcx, &signature, 1, path.c_str());
    write_all(pcx, palette.data(), palette.size(), path.c_str());
    size += 1 + palette.size();
    if (std::fclose(pcx) != 0 || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "make_bench_images: can't write the huge image\n");
        std::exit(1);
    }
    std::fprintf(stderr, "huge           %5d x %-5d 8 bit, 1 plane, 256 colours, %zu bytes\n",
                 width, height, size);
}

}  // namespace

int main(int argc, char** argv) {
    enum class Mode { large, huge, small, many } mode = Mode::large;
    bool expected = false;
    size_t count = 10000;
    std::string dir;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--expected") == 0)
            expected = true;
        else if (std::strcmp(argv[i], "--huge") == 0)
            mode = Mode::huge;
        else if (std::strcmp(argv[i], "--small") == 0)
            mode = Mode::small;
        else if (std::strcmp(argv[i], "--many") == 0)
            mode = Mode::many;
        else if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc)
            count = std::strtoul(argv[++i], nullptr, 10);
        else
            dir = argv[i];
    }
    if (dir.empty() || count == 0) {
        std::fprintf(stderr,
                     "usage: make_bench_images [--expected] DIRECTORY\n"
                     "       make_bench_images --huge DIRECTORY > huge.expected.ppm\n"
                     "       make_bench_images --small DIRECTORY\n"
                     "       make_bench_images --many [--count N] DIRECTORY\n");
        return 2;
    }
    switch (mode) {
    case Mode::large: write_large(dir, expected); break;
    case Mode::huge: write_huge(dir); break;
    case Mode::small: write_small(dir); break;
    case Mode::many: write_many(dir, count); break;
    }
    return 0;
}
