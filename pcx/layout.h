// The layouts the format's converters take, by bits per pixel and planes.
#pragma once

enum class PcxConverter { paletted, colours256, rgb, none };

// The converter for an image of this layout; none for a layout that no
// converter takes.
inline PcxConverter pcx_converter_for(int bits_per_pixel, int planes) {
    if (bits_per_pixel == 1 && planes >= 1 && planes <= 4) return PcxConverter::paletted;
    if ((bits_per_pixel == 2 || bits_per_pixel == 4) && planes == 1) return PcxConverter::paletted;
    if (bits_per_pixel == 8 && planes == 1) return PcxConverter::colours256;
    if (bits_per_pixel == 8 && (planes == 3 || planes == 4)) return PcxConverter::rgb;
    return PcxConverter::none;
}
