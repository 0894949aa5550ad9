// Writes the fuzzer's seed corpus into a directory: a small image of every
// layout the program converts, made by the tests' encoder, each behind the
// option byte of a fuzz input.
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "pcx_encoder.h"
#include "pcx_layouts.h"

using pcxtest::Bytes;

namespace {

struct Shape {
    const char* name;
    int width;
    int height;
    int bytes_per_line;  // -1: just enough for the width
    size_t boundary;     // 0: runs cross plane and line ends
};

// The tall shape reaches the decoder's traced call on every layout.
const Shape shapes[] = {
    {"small", 7, 3, -1, 0},
    {"truncated", 40, 2, 2, 0},
    {"tall", 3, 250, -1, 1},
    {"empty-lines", 5, 4, 0, 0},
};

// Smooth areas with a little noise, so that the encoder makes runs of
// many lengths and literals of every kind.
Bytes picture(size_t size, unsigned seed) {
    Bytes bytes(size);
    unsigned state = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = (state >> 28) == 0 ? static_cast<uint8_t>(state >> 16)
                                       : static_cast<uint8_t>((i / 9) * 37);
    }
    return bytes;
}

void write_seed(const std::string& path, uint8_t selector, const Bytes& pcx) {
    Bytes input = {selector};
    input.insert(input.end(), pcx.begin(), pcx.end());
    pcxtest::write_file(path, input);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::string directory = argv[1];
    unsigned count = 0;
    for (const pcxtest::Layout& layout : pcxtest::every_layout) {
        for (const Shape& shape : shapes) {
            pcxtest::Header header = pcxtest::make_header(
                shape.width, shape.height, layout.bits_per_pixel, layout.planes,
                shape.bytes_per_line);
            for (size_t i = 0; i < header.color_map.size(); ++i)
                header.color_map[i] = static_cast<uint8_t>(i * 5);
            const size_t line = static_cast<size_t>(header.bytes_per_line) * layout.planes;
            const Bytes decoded = picture(pcxtest::decoded_size(header), count);
            const Bytes palette =
                pcxtest::has_trailing_palette(layout) ? picture(768, count + 1000) : Bytes{};
            const Bytes pcx = pcxtest::encode_pcx(header, decoded,
                                                  shape.boundary ? line : 0, palette);
            // Each seed once from a file and once through a pipe in pieces.
            const uint8_t options = static_cast<uint8_t>(count % 4);
            const std::string name = directory + "/" + layout.name + "-" + shape.name;
            write_seed(name, options, pcx);
            write_seed(name + "-pipe",
                       static_cast<uint8_t>(options | fuzz_feeds_a_pipe | (count % 8) << 3), pcx);
            // The same image uncompressed, read with --uncompressed.
            const Bytes uncompressed = pcxtest::encode_uncompressed_pcx(header, decoded, palette);
            const auto raw_options = static_cast<uint8_t>(options | fuzz_selects_uncompressed);
            write_seed(name + "-uncompressed", raw_options, uncompressed);
            write_seed(name + "-uncompressed-pipe",
                       static_cast<uint8_t>(raw_options | fuzz_feeds_a_pipe | (count % 8) << 3),
                       uncompressed);
            ++count;
        }
    }
    printf("%u seeds in %s\n", 4 * count, directory.c_str());
    return 0;
}
