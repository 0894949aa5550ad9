// Decodes a PCX file through the decoder library's interface alone, as a
// program that embeds it would, and writes the rows as a PPM to standard
// output: the same bytes as pcxconv FILE, for timing the two side by side
// (bench/api_speed.py).
//
//   api_decode FILE > OUTPUT
#include <cstdio>
#include <cstdlib>

#include "pcx/pcxconv.h"

namespace {

[[noreturn]] void fail(pcxconv_decoder* decoder, int status) {
    const char* message = pcxconv_message(decoder);
    fprintf(stderr, "api_decode: %s\n", *message ? message : pcxconv_status_text(status));
    exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: api_decode FILE > OUTPUT\n");
        return 2;
    }
    FILE* file = fopen(argv[1], "rb");
    if (file == nullptr) {
        perror(argv[1]);
        return 1;
    }
    // The decoder reads the stream's buffer in place: a large one means
    // few reads, as pcxconv's own.
    static char input_buffer[1 << 16];
    setvbuf(file, input_buffer, _IOFBF, sizeof input_buffer);
    static char output_buffer[1 << 16];
    setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
    pcxconv_decoder* decoder = pcxconv_create(nullptr, nullptr);
    if (decoder == nullptr) return 1;
    int status = pcxconv_set_file(decoder, file);
    pcxconv_info info;
    if (status == PCXCONV_OK) status = pcxconv_read_header(decoder, &info);
    if (status != PCXCONV_OK) fail(decoder, status);
    const size_t stride = pcxconv_row_bytes(decoder, PCXCONV_FORMAT_RGB);
    // Rows a call as many as fill about 384 KiB, as the program's PPM
    // writer puts together: the rows are still in the cache when they are
    // written. A batch of the decoder's (128 KiB of image data) is up to
    // 24 times that much in RGB, and each row would come from memory.
    const size_t fit = stride > 0 ? (size_t{384} << 10) / stride : info.batch_rows;
    const uint32_t rows_at_once =
        fit < 1 ? 1 : fit < info.batch_rows ? static_cast<uint32_t>(fit) : info.batch_rows;
    auto* rows = static_cast<unsigned char*>(malloc(stride * rows_at_once + 1));
    if (rows == nullptr) return 1;
    printf("P6\n%u %u\n255\n", info.width, info.height);
    for (;;) {
        uint32_t decoded = 0;
        status = pcxconv_decode_rows(decoder, PCXCONV_FORMAT_RGB, rows, stride, rows_at_once,
                                     &decoded);
        if (decoded > 0) fwrite(rows, stride, decoded, stdout);
        if (status == PCXCONV_END) break;
        if (status != PCXCONV_OK) fail(decoder, status);
    }
    free(rows);
    pcxconv_destroy(decoder);
    fclose(file);
    return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
}
