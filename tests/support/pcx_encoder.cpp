/*
 * Builds PCX files byte by byte for tests: a 128-byte little-endian header, image data either
 * run-length encoded or stored raw, and an optional trailing 256-colour palette. make_header fills
 * the geometry fields, and encode_header writes every field in format order and checks the total.
 * encode_rle, or the raw bytes, supplies the data, and file_of joins the parts. pack_pixels and
 * plane_bits turn per-pixel indices into the packed or planar scan lines used as decoded input,
 * and decoded_size gives the total length those lines must reach.
 */
#include "pcx_encoder.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace pcxtest {

namespace {

void put16(Bytes& out, int16_t value) {
    const auto bits = static_cast<uint16_t>(value);
    out.push_back(static_cast<uint8_t>(bits & 0xFF));
    out.push_back(static_cast<uint8_t>(bits >> 8));
}

void put_run(Bytes& out, int count, uint8_t value) {
    // A run is one byte with its top two bits set and the count in the low six, followed by the
    // value. A count above 63 would spill into the marker bits, which is why encode_rle stops runs
    // at 63.
    out.push_back(static_cast<uint8_t>(0xC0 | count));
    out.push_back(value);
}

}  // namespace

Header make_header(int width, int height, int bits_per_pixel, int planes, int bytes_per_line) {
    Header header;
    header.bits_per_pixel = static_cast<uint8_t>(bits_per_pixel);
    header.planes = static_cast<uint8_t>(planes);
    header.xmax = static_cast<int16_t>(width - 1);
    header.ymax = static_cast<int16_t>(height - 1);
    if (bytes_per_line < 0) {
        const int bytes = (width * bits_per_pixel + 7) / 8;
        // Rounds up to whole bytes, then up to an even count: width 5 at 1 bit needs 1 byte and
        // gets 2, and width 10 at 8 bits gets 10.
        bytes_per_line = bytes + (bytes & 1);
    }
    header.bytes_per_line = static_cast<int16_t>(bytes_per_line);
    return header;
}

Bytes encode_header(const Header& h) {
    Bytes out;
    out.reserve(128);
    out.push_back(h.identifier);
    out.push_back(h.version);
    out.push_back(h.encoding);
    out.push_back(h.bits_per_pixel);
    for (int16_t v : {h.xmin, h.ymin, h.xmax, h.ymax, h.hres, h.vres}) put16(out, v);
    out.insert(out.end(), h.color_map.begin(), h.color_map.end());
    out.push_back(h.reserved);
    out.push_back(h.planes);
    put16(out, h.bytes_per_line);
    put16(out, h.palette_info);
    out.insert(out.end(), h.filler.begin(), h.filler.end());
    // Four single bytes, six 16-bit fields (12 bytes), 48 colour-map bytes, reserved, planes, two
    // 16-bit fields (4 bytes) and 58 filler bytes add up to 128. Any change to Header that breaks
    // this total throws here.
    if (out.size() != 128) throw std::logic_error("header is not 128 bytes");
    return out;
}

Bytes encode_rle(const Bytes& decoded, size_t boundary) {
    Bytes out;
    out.reserve(decoded.size() + decoded.size() / 8 + 16);
    size_t i = 0;
    while (i < decoded.size()) {
        const uint8_t value = decoded[i];
        size_t limit = decoded.size();
        // With boundary 4 and i = 5, the run may not reach index 8, the next multiple of 4.
        if (boundary > 0) limit = std::min(limit, (i / boundary + 1) * boundary);
        size_t end = i + 1;
        while (end < limit && end - i < 63 && decoded[end] == value) ++end;
        const int count = static_cast<int>(end - i);
        // A lone byte of 0xC0 or more would be read as a run marker, so it is written as a run of
        // one.
        if (count > 1 || value >= 0xC0)
            put_run(out, count, value);
        else
            out.push_back(value);
        i = end;
    }
    return out;
}

Bytes encode_as_runs(const Bytes& decoded) {
    Bytes out;
    out.reserve(decoded.size() * 2);
    for (uint8_t value : decoded) put_run(out, 1, value);
    return out;
}

namespace {

Bytes file_of(const Header& header, const Bytes& data, const Bytes& palette256) {
    Bytes out = encode_header(header);
    out.insert(out.end(), data.begin(), data.end());
    if (!palette256.empty()) {
        // The byte 12 marks the start of the trailing palette.
        out.push_back(12);
        out.insert(out.end(), palette256.begin(), palette256.end());
    }
    return out;
}

}  // namespace

Bytes encode_pcx(const Header& header, const Bytes& decoded, size_t boundary,
                 const Bytes& palette256) {
    return file_of(header, encode_rle(decoded, boundary), palette256);
}

Bytes encode_uncompressed_pcx(Header header, const Bytes& decoded, const Bytes& palette256) {
    header.encoding = 0;
    return file_of(header, decoded, palette256);
}

size_t decoded_size(const Header& header) {
    // For example, ymin 0, ymax 9, 3 planes and 40 bytes per line give 10 * 3 * 40 = 1200 bytes. A
    // negative bytes_per_line counts as zero.
    const long height = long(header.ymax) - header.ymin + 1;
    return static_cast<size_t>(height) * header.planes *
           static_cast<size_t>(header.bytes_per_line < 0 ? 0 : header.bytes_per_line);
}

Bytes pack_pixels(const std::vector<uint8_t>& indices, int bits_per_pixel, int bytes_per_line) {
    Bytes line(static_cast<size_t>(bytes_per_line), 0);
    const int per_byte = 8 / bits_per_pixel;
    const unsigned mask = (1u << bits_per_pixel) - 1;
    for (size_t x = 0; x < indices.size() && x / per_byte < line.size(); ++x) {
        // Pixel x goes into byte x / per_byte. At 2 bits, x = 5 lands in byte 1 with shift 8 - 2 *
        // 2 = 4, so it fills bits 5 and 4. Indices beyond the line are dropped by the loop
        // condition.
        const int shift = 8 - bits_per_pixel * static_cast<int>(x % per_byte + 1);
        line[x / per_byte] |= static_cast<uint8_t>((indices[x] & mask) << shift);
    }
    return line;
}

Bytes plane_bits(const std::vector<uint8_t>& indices, int plane, int bytes_per_line) {
    std::vector<uint8_t> bits(indices.size());
    // Index 6 (binary 110) gives 0 for plane 0 and 1 for planes 1 and 2.
    for (size_t x = 0; x < indices.size(); ++x) bits[x] = (indices[x] >> plane) & 1;
    return pack_pixels(bits, 1, bytes_per_line);
}

void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    // The stream state checked here reports a failed open as well as a failed write.
    if (!file) throw std::runtime_error("can't write " + path);
}

}  // namespace pcxtest
