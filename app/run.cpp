#include "app/run.h"

#include <cstring>
#include <type_traits>
#include <unistd.h>

#include "app/batch.h"
#include "app/command_line.h"
#include "app/output_file.h"
#include "imagelib/image_writer.h"
#include "imagelib/kestrix.h"
#include "imagelib/png_reader.h"
#include "imagelib/pnm_reader.h"
#include "pcx/convert.h"
#include "pcx/decoder.h"
#include "pcx/header.h"
#include "pcx/layout.h"
#include "pcx/original.h"
#include "pcx/palette_file.h"
#include "pcx/palette_map.h"
#include "pcx/rows.h"
#include "pcx/source.h"
#include "pcx/writer.h"

// A failure leaves a conversion by a jump (pm_convert), past every frame
// between pm_error and pm_convert: nothing that a conversion keeps in
// those frames may need a destructor.
template <typename T>
constexpr bool outlives_no_jump = std::is_trivially_destructible_v<T>;
static_assert(outlives_no_jump<CommandLine>, "the command line");
static_assert(outlives_no_jump<PcxHeader>, "the header");
static_assert(outlives_no_jump<PcxInput>, "the input");
static_assert(outlives_no_jump<PcxSource>, "the decoder's source");
static_assert(outlives_no_jump<PcxSecondPass>, "the second pass");
static_assert(outlives_no_jump<ImageWriter>, "the image writer");
static_assert(outlives_no_jump<PpmWriterState>, "the PPM writer");
static_assert(outlives_no_jump<PngWriterState>, "the PNG writer");
static_assert(outlives_no_jump<PcxWriterState>, "the PCX writer");
static_assert(outlives_no_jump<PaletteFile>, "the palette file");
static_assert(outlives_no_jump<PcxOriginal>, "the original");
static_assert(outlives_no_jump<PaletteMapState>, "the palette mapping");
static_assert(outlives_no_jump<PaletteRecolourState>, "the recolouring");

namespace {

// The image on file, a PCX from its first byte, through the converters to
// writer.
void decode_pcx(FILE* file, const CommandLine& options, const ImageWriter& writer) {
    Palette16 standard_palette;
    pcx_fill_standard_palette(standard_palette, 16);

    PcxHeader header;
    pcx_read_header(file, &header, options.uncompressed != 0);
    if (options.verbose) pcx_report_header(header);

    const int width = header.Xmax - header.Xmin + 1;
    const int height = header.Ymax - header.Ymin + 1;
    Palette16& palette = options.stdpalette ? standard_palette : header.ColorMap;
    const int bits_per_pixel = header.BitsPerPixel;
    const int planes = header.Planes;
    const int bytes_per_line = header.BytesPerLine;

    const PcxConverter converter = pcx_converter_for(bits_per_pixel, planes);
    if (converter == PcxConverter::none)
        pm_error("can't handle %d bits per pixel image with %d planes", bits_per_pixel, planes);
    if (bytes_per_line < 0)
        pm_error("Invalid PCX input:  BytesPerLine (%d) is negative.", bytes_per_line);

    PcxInput in = pcx_image_data(file, header.Encoding == 0);
    switch (converter) {
    case PcxConverter::paletted:
        pcx_convert_paletted(&in, writer, width, height, bytes_per_line, bits_per_pixel, planes,
                             palette);
        break;
    case PcxConverter::colours256:
        pcx_convert_256(&in, writer, width, height, bytes_per_line);
        break;
    case PcxConverter::rgb:
        pcx_convert_rgb(&in, writer, width, height, bytes_per_line, planes, options.alpha != 0);
        break;
    case PcxConverter::none:
        break;
    }
}

// A PNG input, read from its first byte. With --transparent, a grey or
// RGB image's transparent colour is alpha 0, so that it takes the index.
void read_png_input(FILE* file, const CommandLine& options, const ImageWriter& writer,
                    int threads) {
    png_read_image(file, writer, PngReadSettings{options.transparent >= 0, threads});
}

const uint8_t* original_indices(void* original) {
    auto* o = static_cast<PcxOriginal*>(original);
    pcx_read_original_indices(o);
    return o->indices;
}

// --format=pcx: the input, recognised by its first byte, written as PCX.
// The byte is put back, so that the reader starts at the first; a PCX
// stream is still read in place after one byte put back.
// --palette and --like map the image onto a palette; --transparent alone
// keeps an indexed image's own.
void write_pcx(FILE* file, const CommandLine& options, PcxOriginal* original,
               const PaletteFile* palette, FILE* out, int threads) {
    PcxWriterState state;
    const PcxWriterSettings settings = {options.layout, options.alpha != 0,
                                        original ? &original->fields : nullptr};
    ImageWriter writer = pcx_image_writer(&state, out, settings);
    PaletteMapState map;
    PaletteMapSettings map_settings = {nullptr, 0, options.nearest != 0, options.transparent,
                                       nullptr, 0, 0, nullptr, nullptr};
    if (original && original->colours > 0) {
        map_settings.palette = original->palette;
        map_settings.colours = original->colours;
        map_settings.original_width = original->width;
        map_settings.original_height = original->height;
        map_settings.read_original_indices = original_indices;
        map_settings.original_context = original;
    } else if (palette) {
        map_settings.palette = palette->samples;
        map_settings.colours = palette->colours;
    }
    if (map_settings.palette || options.transparent >= 0)
        writer = palette_map_writer(&map, writer, map_settings);
    const int first = getc(file);
    if (first == EOF) pm_error("the input is empty: no image to convert");
    ungetc(first, file);
    if (first == 0x0A)
        decode_pcx(file, options, writer);
    else if (first == 0x89)
        read_png_input(file, options, writer, threads);
    else if (first == 'P')
        pnm_read_image(file, writer);
    else
        pm_error("the input is not a PCX, PNG or PNM image (its first byte is 0x%02x)", first);
}

}  // namespace

void pcxconv_convert(const char* input_file, const CommandLine& options, FILE* out,
                     int png_threads, PngEncoderStore* png_encoders) {
    // The palette file and the original are read whole before the image.
    PaletteFile palette;
    if (options.palette_file) pcx_read_palette_file(options.palette_file, &palette);
    PcxOriginal original;
    if (options.like_file) pcx_read_original(options.like_file, &original);

    FILE* file = pm_openr(input_file);
    if (options.format == OutputFormat::pcx) {
        write_pcx(file, options, options.like_file ? &original : nullptr,
                  options.palette_file ? &palette : nullptr, out, png_threads);
        pm_close(file);
        return;
    }
    // --check converts to the format asked and writes nowhere (out is
    // /dev/null), so that its verdict is the conversion's.
    PpmWriterState ppm;
    PngWriterState png;
    const bool png_written = options.format == OutputFormat::png;
    ImageWriter writer = png_written
                             ? png_image_writer(&png, out, options.compression, png_threads,
                                                png_encoders)
                             : ppm_image_writer(&ppm, out);
    if (png_written) png.transparent = options.transparent;
    PaletteRecolourState recolour;
    if (options.palette_file || (png_written && options.transparent >= 0)) {
        const PaletteRecolourSettings settings = {
            options.palette_file ? palette.samples : nullptr,
            options.palette_file ? palette.colours : 0, options.palette_file,
            png_written ? options.transparent : -1};
        writer = palette_recolour_writer(&recolour, writer, settings);
    }
    decode_pcx(file, options, writer);
    pm_close(file);
}

namespace {

// The one conversion of a run without --output-directory or -o FILE: the
// image goes to standard output, which is flushed and closed when the
// program ends.
void convert_to_stdout(void* command_line) {
    const auto& options = *static_cast<const CommandLine*>(command_line);
    pcxconv_convert(options.input_file, options, stdout, single_image_png_threads, nullptr);
}

// No image data is read from a terminal or written to one: a bare
// pcxconv would wait for keys without a word, and an image would fill the
// screen with bytes. Pipes and files go on as they are; with -o FILE,
// standard output is not written.
void refuse_terminals(const char* input_file, bool writes_stdout) {
    if (strcmp(input_file, "-") == 0 && isatty(STDIN_FILENO))
        pm_error("standard input is a terminal: no image to read\n"
                 "name a PCX file (pcxconv FILE > OUTPUT) "
                 "or redirect standard input from one (pcxconv < FILE > OUTPUT)");
    if (writes_stdout && isatty(STDOUT_FILENO))
        pm_error("standard output is a terminal: the image is not written there\n"
                 "redirect standard output to a file or a pipe "
                 "(pcxconv FILE > OUTPUT, or pcxconv FILE | PROGRAM)");
}

}  // namespace

int pcxconv_run(int argc, char** argv) {
    CommandLine command_line;
    parse_command_line(argc, argv, &command_line);
    if (converts_many_files(command_line)) return pcxconv_run_many(command_line);
    const bool to_file = writes_output_file(command_line);
    refuse_terminals(command_line.input_file, !to_file);
    const PmConversionSetup setup = {nullptr, false,
                                     to_file ? command_line.output_file : "standard output",
                                     false, !shows_trace(command_line)};
    return pm_convert(pm_single_conversion(), setup,
                      to_file ? convert_to_output_file : convert_to_stdout, &command_line);
}
