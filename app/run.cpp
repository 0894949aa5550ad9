#include "app/run.h"

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <unistd.h>

#include "app/batch.h"
#include "app/command_line.h"
#include "app/decoder_memory.h"
#include "app/output_file.h"
#include "imagelib/image_writer.h"
#include "imagelib/kestrix.h"
#include "imagelib/png_reader.h"
#include "imagelib/pnm_reader.h"
#include "pcx/decoding.h"
#include "pcx/original.h"
#include "pcx/palette_file.h"
#include "pcx/palette_map.h"
#include "pcx/pcxconv.h"
#include "pcx/writer.h"

// A failure leaves a conversion by a jump (pm_convert), past every frame
// between pm_error and pm_convert: nothing that a conversion keeps in
// those frames may need a destructor.
template <typename T>
constexpr bool outlives_no_jump = std::is_trivially_destructible_v<T>;
static_assert(outlives_no_jump<CommandLine>, "the command line");
static_assert(outlives_no_jump<pcxconv_info>, "the image");
static_assert(outlives_no_jump<PcxMessagePrinter>, "the decoder's messages");
static_assert(outlives_no_jump<ImageWriter>, "the image writer");
static_assert(outlives_no_jump<PpmWriterState>, "the PPM writer");
static_assert(outlives_no_jump<PngWriterState>, "the PNG writer");
static_assert(outlives_no_jump<PcxWriterState>, "the PCX writer");
static_assert(outlives_no_jump<PaletteFile>, "the palette file");
static_assert(outlives_no_jump<PcxOriginal>, "the original");
static_assert(outlives_no_jump<PaletteMapState>, "the palette mapping");
static_assert(outlives_no_jump<PaletteRecolourState>, "the recolouring");

namespace {

// The image on file, a PCX from its first byte, through the decoder to
// writer, its rows a batch at a time; the decoder's messages are the
// program's. decoder_memory may be null.
void decode_pcx(FILE* file, const CommandLine& options, const ImageWriter& writer,
                const pcxconv_allocator* decoder_memory) {
    unsigned flags = 0;
    if (options.stdpalette) flags |= PCXCONV_FLAG_STANDARD_PALETTE;
    if (options.alpha) flags |= PCXCONV_FLAG_ALPHA;
    if (options.uncompressed) flags |= PCXCONV_FLAG_UNCOMPRESSED;
    if (pm_trace_shown()) flags |= PCXCONV_FLAG_TRACE;
    PcxMessagePrinter printer = {options.verbose != 0, false};
    pcxconv_decoder* decoder = pcx_new_decoder(decoder_memory, flags, &printer);
    pcx_check(decoder, pcxconv_set_file(decoder, file));
    pcxconv_info info;
    pcx_check(decoder, pcxconv_read_header(decoder, &info));

    const int width = static_cast<int>(info.width);
    const int height = static_cast<int>(info.height);
    int format = PCXCONV_FORMAT_PACKED_INDICES;
    int rows_at_once = static_cast<int>(info.batch_rows);
    switch (info.layout) {
    case PCXCONV_LAYOUT_PALETTED:
        writer.begin_indexed(writer.state, width, height, info.index_depth);
        writer.set_palette(writer.state, info.palette, info.colours);
        break;
    case PCXCONV_LAYOUT_COLOURS256:
        writer.begin_indexed(writer.state, width, height, 8);
        pcx_check(decoder, pcxconv_read_palette(decoder, &info));
        pcx_release_trace(&printer);
        writer.set_palette(writer.state, info.palette, 256);
        break;
    default: {
        const bool alpha = info.layout == PCXCONV_LAYOUT_RGB_ALPHA;
        writer.begin_colour(writer.state, width, height, alpha);
        format = alpha ? PCXCONV_FORMAT_RGBA : PCXCONV_FORMAT_RGB;
        // A small image's rows are handed over one by one.
        if (pcxconv_row_bytes(decoder, format) * info.height <= image_writer_small_image_bytes)
            rows_at_once = 1;
        break;
    }
    }

    const size_t stride = pcxconv_row_bytes(decoder, format);
    auto* rows = static_cast<uint8_t*>(pm_allocrow(rows_at_once, static_cast<int>(stride)));
    for (int done = 0; done < height;) {
        uint32_t decoded = 0;
        const int status = pcxconv_decode_rows(decoder, format, rows, stride,
                                               static_cast<uint32_t>(rows_at_once), &decoded);
        pcx_release_trace(&printer);
        // The rows before a failure are written before it is reported.
        if (decoded > 0) writer.write_rows(writer.state, rows, static_cast<int>(decoded), stride);
        pcx_check(decoder, status);
        done += static_cast<int>(decoded);
    }
    pm_freerow(rows);
    pcx_end_decoder(decoder);
    writer.finish(writer.state);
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
               const PaletteFile* palette, FILE* out, int threads,
               const pcxconv_allocator* decoder_memory) {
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
        decode_pcx(file, options, writer, decoder_memory);
    else if (first == 0x89)
        read_png_input(file, options, writer, threads);
    else if (first == 'P')
        pnm_read_image(file, writer);
    else
        pm_error("the input is not a PCX, PNG or PNM image (its first byte is 0x%02x)", first);
}

}  // namespace

void convert_image(const char* input_file, const CommandLine& options, FILE* out,
                   int png_threads, PngEncoderStore* png_encoders,
                   const pcxconv_allocator* decoder_memory) {
    // The palette file and the original are read whole before the image.
    PaletteFile palette;
    if (options.palette_file) pcx_read_palette_file(options.palette_file, &palette);
    PcxOriginal original;
    if (options.like_file) pcx_read_original(options.like_file, &original);

    FILE* file = pm_openr(input_file);
    if (options.format == OutputFormat::pcx) {
        write_pcx(file, options, options.like_file ? &original : nullptr,
                  options.palette_file ? &palette : nullptr, out, png_threads, decoder_memory);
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
    decode_pcx(file, options, writer, decoder_memory);
    pm_close(file);
}

namespace {

// The one conversion of a run without --output-directory or -o FILE: the
// image goes to standard output, which is flushed and closed when the
// program ends.
void convert_to_stdout(void* command_line) {
    const auto& options = *static_cast<const CommandLine*>(command_line);
    convert_image(options.input_file, options, stdout, single_image_png_threads, nullptr,
                  single_run_decoder_memory());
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

int run_program(int argc, char** argv) {
    CommandLine command_line;
    parse_command_line(argc, argv, &command_line);
    if (converts_many_files(command_line)) return run_many_files(command_line);
    const bool to_file = writes_output_file(command_line);
    refuse_terminals(command_line.input_file, !to_file);
    const PmConversionSetup setup = {nullptr, false,
                                     to_file ? command_line.output_file : "standard output",
                                     false, !shows_trace(command_line)};
    return pm_convert(pm_single_conversion(), setup,
                      to_file ? convert_to_output_file : convert_to_stdout, &command_line);
}
