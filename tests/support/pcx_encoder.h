// A small PCX writer for building test fixtures, benchmark inputs and the
// bundled examples. It writes any header field as given, valid or not, and
// encodes image data with runs that may or may not cross plane and line
// boundaries, or stores it uncompressed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pcxtest {

using Bytes = std::vector<uint8_t>;

// The image data begins behind the 128-byte header.
constexpr size_t header_size = 128;

struct Header {
    uint8_t identifier = 0x0A;
    uint8_t version = 5;
    uint8_t encoding = 1;
    uint8_t bits_per_pixel = 8;
    int16_t xmin = 0, ymin = 0, xmax = 0, ymax = 0;
    int16_t hres = 72, vres = 72;
    std::array<uint8_t, 48> color_map{};  // 16 x (r, g, b)
    uint8_t reserved = 0;
    uint8_t planes = 1;
    int16_t bytes_per_line = 0;
    int16_t palette_info = 1;
    std::array<uint8_t, 58> filler{};
};

// A header for an image of width x height at the origin. A bytes_per_line
// below 0 means the smallest even count that holds one plane line.
Header make_header(int width, int height, int bits_per_pixel, int planes,
                   int bytes_per_line = -1);

// The 128 header bytes.
Bytes encode_header(const Header& header);

// Where runs must stop: a run never covers bytes on both sides of a
// multiple of `boundary` (0: runs may cross everything).
Bytes encode_rle(const Bytes& decoded, size_t boundary = 0);

// Every byte as a one-byte run (C1 xx): the longest valid encoding.
Bytes encode_as_runs(const Bytes& decoded);

// Header, encoded data, and for 256-colour images the signature byte 12
// and the 768 palette bytes when palette256 is not empty.
Bytes encode_pcx(const Header& header, const Bytes& decoded, size_t boundary = 0,
                 const Bytes& palette256 = {});

// An uncompressed file (Encoding 0): the header with its encoding set to
// 0, the decoded bytes as they are, then the 256-colour palette as
// encode_pcx writes it.
Bytes encode_uncompressed_pcx(Header header, const Bytes& decoded, const Bytes& palette256 = {});

// The decoded layout the format expects for a scan line of planes, each
// bytes_per_line long: height * planes * bytes_per_line bytes in all.
size_t decoded_size(const Header& header);

// Packs one index per pixel into one plane line of bits_per_pixel bits per
// pixel, leftmost pixel in the high bits, padded with zero bits.
Bytes pack_pixels(const std::vector<uint8_t>& indices, int bits_per_pixel,
                  int bytes_per_line);

// Bit `plane` of every index, packed one bit per pixel.
Bytes plane_bits(const std::vector<uint8_t>& indices, int plane, int bytes_per_line);

void write_file(const std::string& path, const Bytes& bytes);

}  // namespace pcxtest
