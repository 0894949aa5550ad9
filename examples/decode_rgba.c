/*
 * Decodes a PCX image into one RGBA buffer through libpcxconv and writes
 * it on standard output as a PAM image (RGB_ALPHA, 8 bits a sample).
 *
 *   decode_rgba [--alpha] FILE.pcx > FILE.pam
 *
 * --alpha reads the fourth plane of a 4-plane image as alpha (pcxconv's
 * --alpha). Warnings go to standard error. Built against the installed
 * library:
 *
 *   cc decode_rgba.c $(pkg-config --cflags --libs pcxconv) -o decode_rgba
 */
#include <pcxconv.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void print_warning(void *user, int kind, const char *text)
{
    (void)user;
    if (kind == PCXCONV_MESSAGE_WARNING) fprintf(stderr, "decode_rgba: %s\n", text);
}

/* The library's words for what went wrong, or the status's own. */
static int failed(pcxconv_decoder *decoder, const char *name, int status)
{
    const char *message = pcxconv_message(decoder);
    fprintf(stderr, "decode_rgba: %s: %s\n", name,
            *message != '\0' ? message : pcxconv_status_text(status));
    return 1;
}

/* Reads the image from file into one buffer, then writes it; 0 when done. */
static int convert(pcxconv_decoder *decoder, FILE *file, const char *name)
{
    pcxconv_info info;
    unsigned char *pixels;
    size_t row_bytes;
    uint32_t row = 0;
    int status = pcxconv_set_file(decoder, file);

    if (status == PCXCONV_OK) status = pcxconv_read_header(decoder, &info);
    if (status != PCXCONV_OK) return failed(decoder, name, status);
    row_bytes = pcxconv_row_bytes(decoder, PCXCONV_FORMAT_RGBA);
    /* The limits keep the size within 65536 by 65536, which a 32-bit
     * size_t may still not hold. */
    if (info.height != 0 && row_bytes > ((size_t)-1 - 1) / info.height) {
        fprintf(stderr, "decode_rgba: %s: too large for this machine\n", name);
        return 1;
    }
    pixels = malloc(row_bytes * info.height + 1);
    if (pixels == NULL) {
        fprintf(stderr, "decode_rgba: %s: out of memory\n", name);
        return 1;
    }
    /* A call may deliver fewer rows than asked for: ask again for the rest. */
    while (row < info.height) {
        uint32_t decoded = 0;
        status = pcxconv_decode_rows(decoder, PCXCONV_FORMAT_RGBA, pixels + row * row_bytes,
                                     row_bytes, info.height - row, &decoded);
        if (status != PCXCONV_OK) {
            free(pixels);
            return failed(decoder, name, status);
        }
        row += decoded;
    }
    printf("P7\nWIDTH %lu\nHEIGHT %lu\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
           (unsigned long)info.width, (unsigned long)info.height);
    status = fwrite(pixels, row_bytes, info.height, stdout) == info.height && fflush(stdout) == 0;
    free(pixels);
    if (!status) perror("decode_rgba: standard output");
    return !status;
}

int main(int argc, char **argv)
{
    unsigned flags = 0;
    const char *name;
    FILE *file;
    pcxconv_decoder *decoder;
    int result;

    if (argc == 3 && strcmp(argv[1], "--alpha") == 0) {
        flags = PCXCONV_FLAG_ALPHA;
    } else if (argc != 2) {
        fprintf(stderr, "usage: decode_rgba [--alpha] FILE.pcx > FILE.pam\n");
        return 2;
    }
    name = argv[argc - 1];
    file = fopen(name, "rb");
    if (file == NULL) {
        perror(name);
        return 1;
    }
    decoder = pcxconv_create(NULL, NULL);
    if (decoder == NULL) {
        fprintf(stderr, "decode_rgba: out of memory\n");
        fclose(file);
        return 1;
    }
    pcxconv_set_flags(decoder, flags);
    pcxconv_set_message_callback(decoder, print_warning, NULL);
    result = convert(decoder, file, name);
    pcxconv_destroy(decoder);
    fclose(file);
    return result;
}
