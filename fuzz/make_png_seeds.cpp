// Writes the PNG reader's fuzz seeds into a folder: one small image of
// every colour type and bit depth, interlaced and not, with PLTE and tRNS
// where they belong, each behind the fuzz input's first byte.
#include <cstdio>
#include <string>

#include "png_encoder.h"

// Writes thirty seeds, png-0 to png-29: a 9 by 5 image for each of the fifteen colour type and bit
// depth pairs, plain and interlaced. Each seed's leading byte alternates 0 and 1, and the reader's
// target takes that low bit as its colour-key setting.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    struct Kind {
        int colour_type;
        int bit_depth;
    };
    const Kind kinds[] = {{3, 1}, {3, 2}, {3, 4}, {3, 8}, {0, 1}, {0, 2}, {0, 4}, {0, 8},
                          {0, 16}, {4, 8}, {4, 16}, {2, 8}, {2, 16}, {6, 8}, {6, 16}};
    int written = 0;
    for (const Kind& kind : kinds)
        for (const bool interlaced : {false, true}) {
            pcxtest::PngImage image{9, 5, kind.colour_type, kind.bit_depth, interlaced, {}, {}, {}};
            image.pixels.resize(pcxtest::png_row_bytes(image) * image.height);
            for (size_t i = 0; i < image.pixels.size(); ++i)
                image.pixels[i] = static_cast<uint8_t>(i * 37 + 11);
            if (kind.colour_type == 3) {
                // 3 << bit_depth bytes give an RGB entry for every possible index, such as 6 bytes
                // for two entries at depth 1.
                for (int i = 0; i < 3 << kind.bit_depth; ++i)
                    image.palette.push_back(static_cast<uint8_t>(i * 5));
                image.trns = {0, 128};
            } else if (kind.colour_type == 0) {
                // Two-byte samples: grey 1 here, and red 1, green 2, blue 3 below.
                image.trns = {0, 1};
            } else if (kind.colour_type == 2) {
                image.trns = {0, 1, 0, 2, 0, 3};
            }
            pcxtest::Bytes input = {static_cast<uint8_t>(written & 1)};
            const pcxtest::Bytes png = pcxtest::encode_png(image);
            input.insert(input.end(), png.begin(), png.end());
            const std::string path = std::string(argv[1]) + "/png-" + std::to_string(written++);
            FILE* file = std::fopen(path.c_str(), "wb");
            // Any failure to open, write or close stops the run with status 1, and files already
            // written stay.
            if (file == nullptr || std::fwrite(input.data(), 1, input.size(), file) != input.size() ||
                std::fclose(file) != 0) {
                std::perror(path.c_str());
                return 1;
            }
        }
    return 0;
}
