/*
 * Reads the fixed 128-byte PCX header field by field through pcx_read_byte and read_short,
 * checking the identifier, the encoding and the order of the coordinates on the way, so that any
 * short read or bad value ends the conversion through pm_error. The standard 16-colour palette and
 * a four-line report of the header are kept here for the converters.
 */
#include "pcx/header.h"

#include "pcx/failures.h"

const PcxStandardPaletteTable pcx_standard_palette = {
    // Entry 1 is white, like entry 15.
    {0, 255, 0, 0, 170, 170, 170, 170, 85, 85, 85, 85, 255, 255, 255, 255},
    {0, 255, 170, 170, 0, 0, 170, 170, 85, 85, 255, 255, 85, 85, 255, 255},
    {0, 255, 0, 170, 0, 170, 0, 170, 85, 255, 85, 255, 85, 255, 85, 255},
};

void pcx_fill_standard_palette(Palette16& palette, int count) {
    // A count above 16 is clamped by the loop; a count of zero or below copies nothing.
    for (int i = 0; i < count && i < 16; ++i) {
        palette[i].r = pcx_standard_palette.red[i];
        palette[i].g = pcx_standard_palette.green[i];
        palette[i].b = pcx_standard_palette.blue[i];
    }
}

int pcx_read_byte(FILE* in) {
    int byte = getc(in);
    // EOF covers both end of input and a read error, and either fails with the truncated kind, so
    // a caller never gets EOF back.
    if (byte == EOF) pm_error_of_kind(pcx_failure_truncated, "unexpected end of file");
    return byte;
}

namespace {

// A little-endian 16-bit read, whose failure is also reported as truncation.
int16_t read_short(FILE* in) {
    int16_t value;
    if (pm_readlittleshort(in, &value) != 0)
        pm_error_of_kind(pcx_failure_truncated, "EOF/error reading integer from input file.");
    return value;
}

void skip_bytes(FILE* in, int count) {
    for (int i = 0; i < count; ++i) pcx_read_byte(in);
}

}  // namespace

void pcx_read_header(FILE* in, PcxHeader* header, bool uncompressed_allowed) {
    // The identifier is checked before anything else, so a file that isn't PCX fails with
    // pm_error's plain kind.
    if (pcx_read_byte(in) != 0x0A) pm_error("bad magic number - not a PCX file");
    header->Version = pcx_read_byte(in);
    header->Encoding = static_cast<int16_t>(pcx_read_byte(in));
    // Encoding 0 that wasn't asked for gets its own failure kind, so it can be told from an
    // unknown scheme; the next check then refuses anything but 0 and 1.
    if (header->Encoding == 0 && !uncompressed_allowed)
        pm_error_of_kind(pcx_failure_uncompressed, "unknown encoding scheme: %d",
                         header->Encoding);
    if (header->Encoding != 1 && header->Encoding != 0)
        pm_error("unknown encoding scheme: %d", header->Encoding);
    header->BitsPerPixel = static_cast<int16_t>(pcx_read_byte(in));

    header->Xmin = read_short(in);
    header->Ymin = read_short(in);
    header->Xmax = read_short(in);
    header->Ymax = read_short(in);
    // Equal minimum and maximum pass; only a maximum below the minimum is refused.
    if (header->Xmax < header->Xmin)
        pm_error("Invalid PCX input:  minimum X value (%d) is greater than maximum X value (%d).",
                 header->Xmin, header->Xmax);
    if (header->Ymax < header->Ymin)
        pm_error("Invalid PCX input:  minimum Y value (%d) is greater than maximum Y value (%d).",
                 header->Ymin, header->Ymax);

    header->HRes = read_short(in);
    header->VRes = read_short(in);
    // The 16 header entries, 48 bytes from offset 16, each sample widened from its byte.
    for (RgbPixel& entry : header->ColorMap) {
        entry.r = static_cast<uint32_t>(pcx_read_byte(in));
        entry.g = static_cast<uint32_t>(pcx_read_byte(in));
        entry.b = static_cast<uint32_t>(pcx_read_byte(in));
    }
    skip_bytes(in, 1);  // reserved
    header->Planes = static_cast<int16_t>(pcx_read_byte(in));
    header->BytesPerLine = read_short(in);
    header->PaletteInfo = read_short(in);
    // The reserved byte at 64 and the fields up to 70, plus 58 bytes of filler, reach 128, so the
    // stream is left on the first byte of image data.
    skip_bytes(in, 58);  // filler up to offset 128
}

// Encoding, HRes, VRes and the colour map are left out of the report.
void pcx_report_header(const PcxHeader& header) {
    pm_message_of_kind(pcx_report, "Version: %d", header.Version);
    pm_message_of_kind(pcx_report, "BitsPerPixel: %d", header.BitsPerPixel);
    pm_message_of_kind(pcx_report, "Xmin: %d   Ymin: %d   Xmax: %d   Ymax: %d", header.Xmin,
                       header.Ymin, header.Xmax, header.Ymax);
    pm_message_of_kind(pcx_report, "Planes: %d    BytesPerLine: %d    PaletteInfo: %d",
                       header.Planes, header.BytesPerLine, header.PaletteInfo);
}
