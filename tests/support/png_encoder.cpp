/*
 * Assembles PNG files for tests from a PngImage of unfiltered scan lines. encode_png writes the
 * signature, then IHDR, the PLTE and tRNS chunks when their bytes are not empty (copied as given),
 * one IDAT holding the zlib-compressed image data, and IEND. png_chunk frames each chunk with a
 * big-endian length and a CRC. png_image_data puts filter type 0 in front of every row; for
 * interlaced images it first splits the pixels into the seven Adam7 passes. Sample and pixel
 * helpers read and write fields of 1 to 64 bits within a row.
 */
#include "png_encoder.h"

#include <zlib.h>

#include <cstring>
#include <stdexcept>

namespace pcxtest {

// Samples per pixel for each colour type; palette type 3 holds one index per pixel, and any other
// type throws.
int png_channels(int colour_type) {
    switch (colour_type) {
    case 0: return 1;
    case 2: return 3;
    case 3: return 1;
    case 4: return 2;
    case 6: return 4;
    default: throw std::invalid_argument("colour type");
    }
}

namespace {

size_t row_bytes_for(uint32_t width, const PngImage& image) {
    // Rounds the bit count up to whole bytes: width 3 in colour type 2 at depth 16 gives (3 * 3 *
    // 16 + 7) / 8 = 18 bytes.
    return (static_cast<size_t>(width) * static_cast<size_t>(png_channels(image.colour_type)) *
                static_cast<size_t>(image.bit_depth) + 7) / 8;
}

void put32(Bytes& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// Pixel x of a row, as its bits, and setting it.
uint64_t pixel_bits(const uint8_t* row, uint32_t x, int bits) {
    uint64_t value = 0;
    // A pixel of 8 bits or more is whole bytes read big-endian; an RGB pixel at depth 8 is the
    // three bytes starting at 3 * x. A smaller pixel is read as one field of that width.
    if (bits >= 8) {
        for (int k = 0; k < bits / 8; ++k) value = value << 8 | row[static_cast<size_t>(x) * static_cast<size_t>(bits / 8) + static_cast<size_t>(k)];
        return value;
    }
    return png_sample(row, x, bits);
}
void set_pixel_bits(uint8_t* row, uint32_t x, int bits, uint64_t value) {
    if (bits >= 8) {
        // Writes the lowest byte last, so it reads back unchanged through pixel_bits.
        for (int k = bits / 8 - 1; k >= 0; --k, value >>= 8)
            row[static_cast<size_t>(x) * static_cast<size_t>(bits / 8) + static_cast<size_t>(k)] = static_cast<uint8_t>(value);
        return;
    }
    set_png_sample(row, x, bits, static_cast<unsigned>(value));
}

}  // namespace

size_t png_row_bytes(const PngImage& image) {
    return row_bytes_for(image.width, image);
}

unsigned png_sample(const uint8_t* row, size_t i, int bit_depth) {
    if (bit_depth == 16) return static_cast<unsigned>(row[2 * i] << 8 | row[2 * i + 1]);
    if (bit_depth == 8) return row[i];
    const size_t bit = i * static_cast<size_t>(bit_depth);
    // At depth 2, sample i = 5 starts at bit 10, which is in byte 1; it is shifted right by 8 - 2
    // - 2 = 4 and masked with 3.
    return (row[bit / 8] >> (8 - bit_depth - static_cast<int>(bit % 8))) & ((1u << bit_depth) - 1);
}

void set_png_sample(uint8_t* row, size_t i, int bit_depth, unsigned value) {
    if (bit_depth == 16) {
        row[2 * i] = static_cast<uint8_t>(value >> 8);
        row[2 * i + 1] = static_cast<uint8_t>(value);
        return;
    }
    if (bit_depth == 8) {
        row[i] = static_cast<uint8_t>(value);
        return;
    }
    const size_t bit = i * static_cast<size_t>(bit_depth);
    const int shift = 8 - bit_depth - static_cast<int>(bit % 8);
    const unsigned mask = ((1u << bit_depth) - 1) << shift;
    // Clears the field before setting it, so the other samples in the byte survive; the mask drops
    // any bits of value above the depth.
    row[bit / 8] = static_cast<uint8_t>((row[bit / 8] & ~mask) | ((value << shift) & mask));
}

Bytes png_chunk(const std::string& type, const Bytes& data) {
    Bytes out;
    put32(out, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    // The CRC covers the type and the data, not the length; type must be four characters.
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
    if (!data.empty()) crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
    put32(out, static_cast<uint32_t>(crc));
    return out;
}

Bytes png_ihdr(const PngImage& image) {
    Bytes data;
    put32(data, image.width);
    put32(data, image.height);
    data.push_back(static_cast<uint8_t>(image.bit_depth));
    data.push_back(static_cast<uint8_t>(image.colour_type));
    // The compression and filter methods are both 0, the only ones PNG defines.
    data.push_back(0);
    data.push_back(0);
    data.push_back(image.interlaced ? 1 : 0);
    return data;
}

Bytes png_image_data(const PngImage& image) {
    const size_t row_bytes = png_row_bytes(image);
    // pixels must hold exactly height rows of png_row_bytes each, without filter bytes.
    if (image.pixels.size() != row_bytes * image.height)
        throw std::invalid_argument("pixels of the wrong size");
    Bytes filtered;
    if (!image.interlaced) {
        for (uint32_t y = 0; y < image.height; ++y) {
            filtered.push_back(0);
            filtered.insert(filtered.end(), image.pixels.begin() + static_cast<long>(y * row_bytes),
                            image.pixels.begin() + static_cast<long>((y + 1) * row_bytes));
        }
    } else {
        // These are the Adam7 pass origins and steps: pass 0 takes every 8th pixel of every 8th
        // row from (0, 0), and pass 6 takes every pixel of the odd rows.
        static const uint32_t x0[7] = {0, 4, 0, 2, 0, 1, 0}, dx[7] = {8, 8, 4, 4, 2, 2, 1};
        static const uint32_t y0[7] = {0, 0, 4, 0, 2, 0, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
        const int bits = png_channels(image.colour_type) * image.bit_depth;
        for (int pass = 0; pass < 7; ++pass) {
            // A pass that starts beyond the image has no rows and writes nothing, not even filter
            // bytes. A 1x1 image therefore has only pass 0.
            if (image.width <= x0[pass] || image.height <= y0[pass]) continue;
            // Width 10 in pass 1 (x0 4, dx 8) takes only x = 4: (10 - 4 + 7) / 8 = 1.
            const uint32_t pass_width = (image.width - x0[pass] + dx[pass] - 1) / dx[pass];
            const size_t pass_row_bytes = row_bytes_for(pass_width, image);
            for (uint32_t y = y0[pass]; y < image.height; y += dy[pass]) {
                // Each row starts zeroed because set_pixel_bits keeps neighbouring bits; this way
                // sub-byte pixels pack onto clean bytes and the padding bits stay zero.
                Bytes row(pass_row_bytes, 0);
                const uint8_t* full = image.pixels.data() + y * row_bytes;
                for (uint32_t i = 0; i < pass_width; ++i)
                    set_pixel_bits(row.data(), i, bits, pixel_bits(full, x0[pass] + i * dx[pass], bits));
                filtered.push_back(0);
                filtered.insert(filtered.end(), row.begin(), row.end());
            }
        }
    }
    // compressBound gives a buffer big enough for any input. compress2 then shrinks size to the
    // bytes it wrote, at level 6.
    uLongf size = compressBound(static_cast<uLong>(filtered.size()));
    Bytes compressed(size);
    if (compress2(compressed.data(), &size, filtered.data(), static_cast<uLong>(filtered.size()), 6) != Z_OK)
        throw std::runtime_error("compress2");
    compressed.resize(size);
    return compressed;
}

Bytes encode_png(const PngImage& image) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    auto append = [&out](const Bytes& chunk) { out.insert(out.end(), chunk.begin(), chunk.end()); };
    append(png_chunk("IHDR", png_ihdr(image)));
    // PLTE comes before tRNS, and both come before IDAT, the order PNG requires.
    if (!image.palette.empty()) append(png_chunk("PLTE", image.palette));
    if (!image.trns.empty()) append(png_chunk("tRNS", image.trns));
    append(png_chunk("IDAT", png_image_data(image)));
    // IEND carries no data, only its length, type and CRC.
    append(png_chunk("IEND", {}));
    return out;
}

}  // namespace pcxtest
