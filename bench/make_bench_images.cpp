// Writes the six large benchmark images into a directory:
//
//   rgb3.pcx      8-bit, 3 planes,  6000 x 4000
//   rgb4.pcx      8-bit, 4 planes,  6000 x 4000 (fourth plane: intensity)
//   colour256.pcx 8-bit, 1 plane,   6000 x 4000, palette behind the data
//   planar16.pcx  1-bit, 4 planes,  8000 x 6000
//   packed16.pcx  4-bit, 1 plane,   8000 x 6000
//   mono.pcx      1-bit, 1 plane,  12000 x 9000
//
// The content looks like a picture rather than a test pattern: smooth
// gradients, some areas clean and some with grain, so the run-length data
// holds both long runs and stretches of literal bytes. Runs never cross a
// scan line (every reader handles that) but may carry on from one plane
// into the next, as the format allows.
//
// With --expected, each image's correct PPM is written beside it as
// NAME.expected.ppm (for 4 planes also NAME.colour.ppm, the three colour
// planes without the intensity), so decoders can be checked against it.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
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

Image true_colour(const std::string& name, int width, int height, int planes) {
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
                c[p] = sample(x, y, width, height, p, 256, noise);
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

Image colour256(const std::string& name, int width, int height) {
    Image image{name, pcxtest::make_header(width, height, 8, 1), {}, ramp256(), {}, {}};
    const size_t bpl = static_cast<size_t>(image.header.bytes_per_line);
    image.decoded.assign(pcxtest::decoded_size(image.header), 0);
    image.expected.assign(static_cast<size_t>(width) * height * 3, 0);
    Noise noise{0xD1B54A32D192ED03ull};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int index = sample(x, y, width, height, 0, 256, noise);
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
               const std::array<uint8_t, 48>& map,
               const std::function<int(int, int, Noise&)>& index) {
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

void write_ppm(const std::string& path, int width, int height, const Bytes& samples) {
    Bytes out;
    const std::string head =
        "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), samples.begin(), samples.end());
    pcxtest::write_file(path, out);
}

void write_image(const std::string& dir, const Image& image, bool expected) {
    const size_t boundary =
        static_cast<size_t>(image.header.bytes_per_line) * image.header.planes;
    pcxtest::write_file(dir + "/" + image.name + ".pcx",
                        pcxtest::encode_pcx(image.header, image.decoded, boundary,
                                            image.trailing));
    const int width = image.header.xmax + 1;
    const int height = image.header.ymax + 1;
    if (expected) {
        write_ppm(dir + "/" + image.name + ".expected.ppm", width, height, image.expected);
        if (!image.colour_only.empty())
            write_ppm(dir + "/" + image.name + ".colour.ppm", width, height, image.colour_only);
    }
    std::printf("%-14s %5d x %-5d %d bit, %d plane(s)\n", image.name.c_str(), width, height,
                image.header.bits_per_pixel, image.header.planes);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    bool expected = false;
    std::string dir;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--expected") == 0)
            expected = true;
        else
            dir = argv[i];
    }
    if (dir.empty()) {
        std::fprintf(stderr, "usage: make_bench_images [--expected] DIRECTORY\n");
        return 2;
    }

    write_image(dir, true_colour("rgb3", 6000, 4000, 3), expected);
    write_image(dir, true_colour("rgb4", 6000, 4000, 4), expected);
    write_image(dir, colour256("colour256", 6000, 4000), expected);

    const auto map16 = ramp16();
    auto index16 = [](int width, int height) {
        return [width, height](int x, int y, Noise& noise) {
            return sample(x, y, width, height, 1, 16, noise);
        };
    };
    write_image(dir, paletted("planar16", 8000, 6000, 1, 4, map16, index16(8000, 6000)),
                expected);
    write_image(dir, paletted("packed16", 8000, 6000, 4, 1, map16, index16(8000, 6000)),
                expected);

    std::array<uint8_t, 48> mono_map{};
    for (int i = 3; i < 6; ++i) mono_map[i] = 255;  // entry 0 black, entry 1 white
    write_image(dir, paletted("mono", 12000, 9000, 1, 1, mono_map,
                              [](int x, int y, Noise& noise) {
                                  return dithered(x, y, 12000, 9000, noise);
                              }),
                expected);
    return 0;
}
