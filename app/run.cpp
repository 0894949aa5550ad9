#include "app/run.h"

#include <cstring>
#include <type_traits>
#include <unistd.h>

#include "app/batch.h"
#include "app/command_line.h"
#include "imagelib/image_writer.h"
#include "imagelib/kestrix.h"
#include "pcx/convert.h"
#include "pcx/decoder.h"
#include "pcx/header.h"
#include "pcx/layout.h"
#include "pcx/rows.h"
#include "pcx/source.h"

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

void pcxconv_convert(const char* input_file, const CommandLine& options, FILE* out,
                     int png_threads) {
    Palette16 standard_palette;
    pcx_fill_standard_palette(standard_palette, 16);

    FILE* file = pm_openr(input_file);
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

    // --check decodes the image as a conversion to PPM would and writes it
    // nowhere.
    PpmWriterState ppm;
    PngWriterState png;
    const ImageWriter writer = options.format == OutputFormat::png && !options.check
                                   ? png_image_writer(&png, out, options.compression, png_threads)
                                   : ppm_image_writer(&ppm, out);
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
    pm_close(file);
}

namespace {

// The one conversion of a run without --output-directory: the image goes
// to standard output, which is flushed and closed when the program ends.
// A PNG is compressed on two threads: one run has the machine to itself,
// and more than two gained too little to pay for the memory.
void convert_to_stdout(void* command_line) {
    const auto& options = *static_cast<const CommandLine*>(command_line);
    pcxconv_convert(options.input_file, options, stdout, 2);
}

// No image data is read from a terminal or written to one: a bare
// pcxconv would wait for keys without a word, and an image would fill the
// screen with bytes. Pipes and files go on as they are.
void refuse_terminals(const char* input_file) {
    if (strcmp(input_file, "-") == 0 && isatty(STDIN_FILENO))
        pm_error("standard input is a terminal: no image to read\n"
                 "name a PCX file (pcxconv FILE > OUTPUT) "
                 "or redirect standard input from one (pcxconv < FILE > OUTPUT)");
    if (isatty(STDOUT_FILENO))
        pm_error("standard output is a terminal: the image is not written there\n"
                 "redirect standard output to a file or a pipe "
                 "(pcxconv FILE > OUTPUT, or pcxconv FILE | PROGRAM)");
}

}  // namespace

int pcxconv_run(int argc, char** argv) {
    CommandLine command_line;
    parse_command_line(argc, argv, &command_line);
    if (converts_many_files(command_line)) return pcxconv_run_many(command_line);
    refuse_terminals(command_line.input_file);
    return pm_convert(pm_single_conversion(), {nullptr, false, "standard output", false, false},
                      convert_to_stdout, &command_line);
}
