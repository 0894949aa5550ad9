// Writes the small inputs on which bench/compare_binaries.py runs two
// builds of pcxconv side by side:
//
//   make_compare_fixtures DIRECTORY
//
// For every layout pcxconv reads (1 bit in 1 to 4 planes, 2 and 4 bits,
// 256 colours, 8 bits in 3 and 4 planes): an odd width, BytesPerLine 0, a
// BytesPerLine larger than a line needs, a width larger than a line holds,
// enough decoder calls for the trace of the 242nd, runs that cross plane
// and line ends, and every byte stored as a one-byte run. Then the
// 256-colour palette in every state (a bad signature, nothing behind the
// image, extra bytes behind the palette, a palette cut short, a run that
// reaches past the image), runs of length zero, headers that are refused,
// layouts that aren't handled, headers whose palette is no palette, and the
// widest image the header allows. The script cuts each of them short
// itself.
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "pcx_encoder.h"

namespace {

using pcxtest::Bytes;
using pcxtest::Header;

struct Layout {
    const char* name;
    int bits, planes;
};

const Layout layouts[] = {
    {"mono", 1, 1},    {"planes2", 1, 2},  {"planes3", 1, 3},    {"planes4", 1, 4},
    {"packed4", 2, 1}, {"packed16", 4, 1}, {"colour256", 8, 1}, {"rgb", 8, 3},
    {"rgbi", 8, 4},
};

// count bytes of single values and runs of up to longest equal ones, all
// values from 0 to 255, the same on every run.
Bytes sample_bytes(size_t count, uint32_t seed, uint32_t longest = 70) {
    uint32_t state = seed * 2654435761u + 0x9E3779B9u;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    Bytes out;
    out.reserve(count);
    while (out.size() < count) {
        const auto value = static_cast<uint8_t>(next() >> 8);
        const size_t run = next() % 3 == 0 ? 1 + next() % longest : 1;
        for (size_t k = 0; k < run && out.size() < count; ++k) out.push_back(value);
    }
    return out;
}

// Sixteen different colours for the header.
std::array<uint8_t, 48> header_palette() {
    std::array<uint8_t, 48> map{};
    for (int i = 0; i < 16; ++i) {
        map[3 * i] = static_cast<uint8_t>(i * 16 + 5);
        map[3 * i + 1] = static_cast<uint8_t>(255 - i * 13);
        map[3 * i + 2] = static_cast<uint8_t>((i * 71) & 0xFF);
    }
    return map;
}

Bytes palette256() {
    Bytes map(768);
    for (int i = 0; i < 768; ++i) map[i] = static_cast<uint8_t>((i * 37 + i / 3) & 0xFF);
    return map;
}

bool is_256(const Header& header) {
    return header.bits_per_pixel == 8 && header.planes == 1;
}

Bytes with_palette(Bytes file, const Header& header) {
    if (!is_256(header)) return file;
    file.push_back(12);
    const Bytes map = palette256();
    file.insert(file.end(), map.begin(), map.end());
    return file;
}

size_t line_length(const Header& header) {
    return static_cast<size_t>(header.bytes_per_line < 0 ? 0 : header.bytes_per_line) *
           header.planes;
}

struct Writer {
    std::string dir;
    int count = 0;

    void write(const std::string& name, const Bytes& bytes) {
        pcxtest::write_file(dir + "/" + name + ".pcx", bytes);
        ++count;
    }

    // Header and encoded data of `decoded`, and for 256 colours the palette.
    void image(const std::string& name, const Header& header, const Bytes& decoded,
               size_t boundary) {
        Bytes file = pcxtest::encode_header(header);
        const Bytes data = pcxtest::encode_rle(decoded, boundary);
        file.insert(file.end(), data.begin(), data.end());
        write(name, with_palette(file, header));
    }
};

Header layout_header(const Layout& layout, int width, int height, int bytes_per_line = -1) {
    Header header = pcxtest::make_header(width, height, layout.bits, layout.planes,
                                         bytes_per_line);
    header.color_map = header_palette();
    return header;
}

void layout_fixtures(Writer& out, const Layout& layout, uint32_t seed) {
    const std::string base = layout.name;
    auto decoded_for = [&](const Header& header, uint32_t salt, uint32_t longest = 70) {
        return sample_bytes(pcxtest::decoded_size(header), seed * 31 + salt, longest);
    };

    // An odd width: the padding bits of the last byte hold data too.
    Header odd = layout_header(layout, 13, 7);
    out.image(base + "-odd-width", odd, decoded_for(odd, 1), line_length(odd));

    Header zero = layout_header(layout, 9, 4, 0);
    out.image(base + "-bpl-zero", zero, {}, 0);

    // Lines longer than the pixels need (an odd count, too).
    const int needed = (11 * layout.bits + 7) / 8;
    Header wide = layout_header(layout, 11, 6, needed + 5);
    out.image(base + "-bpl-larger", wide, decoded_for(wide, 2), line_length(wide));

    // More pixels than a line holds: the image is cut to what it holds.
    Header narrow = layout_header(layout, 50, 5, 2);
    out.image(base + "-width-over-bpl", narrow, decoded_for(narrow, 3), line_length(narrow));

    // 250 lines: at least 242 decoder calls in every layout, so the trace
    // runs, with short runs so that it shows literals and runs; the runs
    // cross plane and line ends.
    Header tall = layout_header(layout, 203, 250);
    out.image(base + "-trace", tall, decoded_for(tall, 4, 5), 0);

    // One value throughout: every run crosses plane and line ends.
    Header flat = layout_header(layout, 100, 30);
    out.image(base + "-runs-across", flat, Bytes(pcxtest::decoded_size(flat), 0x55), 0);

    // Every byte as a run of one, the longest encoding there is.
    Header runs = layout_header(layout, 20, 3);
    Bytes file = pcxtest::encode_header(runs);
    const Bytes data = pcxtest::encode_as_runs(decoded_for(runs, 5));
    file.insert(file.end(), data.begin(), data.end());
    out.write(base + "-one-byte-runs", with_palette(file, runs));
}

// The data of `decoded` as literals and runs of one (every third value, and
// those that can't be literals), with a run of length zero (C0 and a
// value) after every fifth value.
Bytes encode_with_zero_runs(const Bytes& decoded) {
    Bytes out;
    int tokens = 0;
    for (uint8_t value : decoded) {
        if (value >= 0xC0 || tokens % 3 == 0) {
            out.push_back(0xC1);
        }
        out.push_back(value);
        if (++tokens % 5 == 0) {
            out.push_back(0xC0);
            out.push_back(static_cast<uint8_t>(tokens));
        }
    }
    return out;
}

void palette256_fixtures(Writer& out) {
    const Layout layout{"colour256", 8, 1};
    Header header = layout_header(layout, 31, 12);
    const Bytes decoded = sample_bytes(pcxtest::decoded_size(header), 256);
    const Bytes head = pcxtest::encode_header(header);
    const Bytes data = pcxtest::encode_rle(decoded, line_length(header));
    const Bytes map = palette256();
    auto file = [&](const Bytes& behind) {
        Bytes bytes = head;
        bytes.insert(bytes.end(), data.begin(), data.end());
        bytes.insert(bytes.end(), behind.begin(), behind.end());
        return bytes;
    };
    auto signed_palette = [&](uint8_t signature, size_t entries_bytes) {
        Bytes behind{signature};
        behind.insert(behind.end(), map.begin(), map.begin() + entries_bytes);
        return behind;
    };

    out.write("colour256-bad-signature", file(signed_palette(11, 768)));
    out.write("colour256-nothing-behind", file({}));
    Bytes extra = signed_palette(12, 768);
    for (int i = 0; i < 100; ++i) extra.push_back(static_cast<uint8_t>(i * 7));
    out.write("colour256-extra-behind", file(extra));
    out.write("colour256-palette-short", file(signed_palette(12, 300)));

    // The last run reaches 9 bytes past the image, into where the
    // signature would be.
    Bytes reaching = decoded;
    for (int i = 0; i < 14; ++i) reaching[reaching.size() - 1 - i] = 0x21;
    Bytes longer = reaching;
    longer.insert(longer.end(), 9, 0x21);
    Bytes bytes = head;
    const Bytes encoded = pcxtest::encode_rle(longer, 0);
    bytes.insert(bytes.end(), encoded.begin(), encoded.end());
    const Bytes behind = signed_palette(12, 768);
    bytes.insert(bytes.end(), behind.begin(), behind.end());
    out.write("colour256-run-past-image", bytes);
}

void zero_run_fixtures(Writer& out) {
    for (const Layout& layout : {Layout{"mono", 1, 1}, Layout{"colour256", 8, 1},
                                 Layout{"rgb", 8, 3}}) {
        Header header = layout_header(layout, 24, 9);
        Bytes file = pcxtest::encode_header(header);
        const Bytes data =
            encode_with_zero_runs(sample_bytes(pcxtest::decoded_size(header), 77));
        file.insert(file.end(), data.begin(), data.end());
        out.write(std::string(layout.name) + "-zero-length-runs", with_palette(file, header));
    }
}

void header_fixtures(Writer& out) {
    const Layout packed16{"packed16", 4, 1};
    const Layout rgb{"rgb", 8, 3};
    const Layout mono{"mono", 1, 1};
    // The data an image needs, or some for a header without a sensible size.
    auto plain = [&](const std::string& name, const Header& header) {
        const bool sized = header.xmax >= header.xmin && header.ymax >= header.ymin;
        out.image(name, header, sample_bytes(sized ? pcxtest::decoded_size(header) : 200, 5),
                  0);
    };

    Header header = layout_header(packed16, 16, 4);
    header.identifier = 0x0B;
    plain("bad-identifier", header);

    for (int encoding : {0, 2}) {
        header = layout_header(packed16, 16, 4);
        header.encoding = static_cast<uint8_t>(encoding);
        plain("encoding-" + std::to_string(encoding), header);
    }

    header = layout_header(packed16, 16, 4);
    header.xmin = 20;
    header.xmax = 10;
    plain("xmax-below-xmin", header);
    header = layout_header(packed16, 16, 4);
    header.ymin = 9;
    header.ymax = -3;
    plain("ymax-below-ymin", header);

    // Not at the origin, and with a version of every kind.
    int version = 0;
    for (const Layout& layout : layouts) {
        header = layout_header(layout, 10, 6);
        header.xmin = -7;
        header.ymin = 300;
        header.xmax = 2;
        header.ymax = 305;
        header.version = static_cast<uint8_t>(version);
        header.palette_info = static_cast<int16_t>(version - 1);
        plain(std::string(layout.name) + "-offset-version" + std::to_string(version), header);
        version = (version + 1) % 6;
    }

    for (const Layout& layout : {mono, rgb, Layout{"colour256", 8, 1}}) {
        header = layout_header(layout, 16, 4);
        header.bytes_per_line = -4;
        plain(std::string(layout.name) + "-bpl-negative", header);
    }

    // Layouts that aren't handled.
    for (const auto& bits_planes : {std::array<int, 2>{2, 2}, {4, 2}, {8, 2}, {1, 5}, {16, 1},
                                    {0, 1}, {8, 0}, {3, 1}}) {
        header = pcxtest::make_header(8, 4, bits_planes[0], bits_planes[1]);
        plain("layout-" + std::to_string(bits_planes[0]) + "bit-" +
                  std::to_string(bits_planes[1]) + "planes",
              header);
    }

    // Header palettes whose entries in use are all alike.
    for (const Layout& layout : {packed16, Layout{"planes2", 1, 2}, mono}) {
        header = pcxtest::make_header(12, 5, layout.bits, layout.planes);
        plain(std::string(layout.name) + "-no-header-palette", header);
    }

    // The widest image the header allows, and a huge one that ends early.
    header = layout_header(mono, 2, 2);
    header.xmin = -32768;
    header.xmax = 32767;
    header.bytes_per_line = 8192;
    plain("mono-widest", header);
    for (const Layout& layout : {Layout{"colour256", 8, 1}, rgb, packed16}) {
        header = layout_header(layout, 30000, 30000);
        Bytes file = pcxtest::encode_header(header);
        const Bytes data = pcxtest::encode_rle(sample_bytes(3000, 9), 0);
        file.insert(file.end(), data.begin(), data.end());
        out.write(std::string(layout.name) + "-huge-header-short-data", file);
    }

    for (const Layout& layout : layouts) {
        header = layout_header(layout, 1, 1);
        plain(std::string(layout.name) + "-one-pixel", header);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_compare_fixtures DIRECTORY\n");
        return 2;
    }
    Writer out{argv[1]};
    uint32_t seed = 1;
    for (const Layout& layout : layouts) layout_fixtures(out, layout, seed++);
    palette256_fixtures(out);
    zero_run_fixtures(out);
    header_fixtures(out);
    std::printf("%d fixtures\n", out.count);
    return 0;
}
