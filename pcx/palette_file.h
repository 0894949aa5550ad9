// Palette files, for mapping an image onto a game's palette (--palette):
// the kind is told from the content, never from the name.
//
//   - a Photoshop colour table: 256 entries of red, green, blue (768
//     bytes), optionally followed by the number of entries in use and the
//     transparent index, 16 bits each, big-endian (772 bytes);
//   - a raw palette of 768 bytes (a .pal, a palette.lmp): the same bytes
//     as the first kind without its count;
//   - JASC-PAL text: "JASC-PAL", "0100", the number of entries, then one
//     line "r g b" for each;
//   - a GIMP palette: "GIMP Palette", optional "Name:" and "Columns:"
//     lines, "#" comments and blank lines, then lines "r g b name";
//   - a PCX file: the 256 entries behind an 8-bit image's data when the
//     file ends with them, otherwise the 16 of the header.
#pragma once

#include <cstddef>
#include <cstdint>

struct PaletteFile {
    uint8_t samples[256 * 3];  // red, green, blue of each entry, in order
    int colours;               // 1 to 256
};

// What a palette is read from: the file's first bytes and its last ones.
constexpr size_t palette_file_head_limit = size_t{64} << 10;  // longer text is no palette
constexpr size_t palette_file_tail_size = 1 + 256 * 3;        // a PCX file's trailing palette

struct PaletteFileBytes {
    const uint8_t* head;  // the first min(size, palette_file_head_limit) bytes
    const uint8_t* tail;  // the last min(size, palette_file_tail_size) bytes
    uint64_t size;        // of the whole file
};

// Parses a palette. False when the bytes hold none, with the reason in
// why, a text that reads after the file's name ("'x.pal': ...").
bool pcx_parse_palette(const PaletteFileBytes& bytes, PaletteFile* palette, char* why,
                       size_t why_size);

// Reads the palette file name; a file that can't be read or holds no
// palette fails the conversion with a message naming it.
void pcx_read_palette_file(const char* name, PaletteFile* palette);
