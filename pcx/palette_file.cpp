/*
 * Tells a palette file's kind from its content and parses it into red, green, blue samples and an
 * entry count. pcx_read_palette_file opens only a regular file, reads its first bytes (up to
 * palette_file_head_limit) and, for a longer file, its last bytes, then hands both with the size
 * to pcx_parse_palette. That tries the text forms first by their first line, then a raw colour
 * table by exact size, then a PCX header. Each parser fails by writing a reason into why and
 * returning false, which the reader turns into a pm_error naming the file.
 */
#include "pcx/palette_file.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "imagelib/kestrix.h"
#include "pcx/pcxconv.h"

namespace {

constexpr size_t raw_palette_size = 256 * 3;
// 768 samples plus two big-endian 16-bit fields, of which only the first, the entry count, is
// read.
constexpr size_t colour_table_size = raw_palette_size + 4;

bool fail(char* why, size_t why_size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// vsnprintf truncates the reason to why_size; returning false lets a parser write return
// fail(...).
bool fail(char* why, size_t why_size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(why, why_size, format, args);
    va_end(args);
    return false;
}

// The lines of a text, one at a time, without their line ends.
struct TextLines {
    const char* next;
    const char* end;
    int number;  // of the line last taken, from 1
};

// A final line without '\n' is still returned, and a '\r' before the line end is dropped, so both
// line-end styles read alike. Since the cursor moves past the '\n', an empty text yields no line,
// and a trailing '\n' yields no extra empty one: "a\n" gives the single line "a".
bool next_line(TextLines& text, const char** line, size_t* length) {
    if (text.next >= text.end) return false;
    const char* start = text.next;
    const char* stop = static_cast<const char*>(memchr(start, '\n', static_cast<size_t>(text.end - start)));
    if (stop == nullptr) stop = text.end;
    text.next = stop < text.end ? stop + 1 : stop;
    if (stop > start && stop[-1] == '\r') --stop;
    *line = start;
    *length = static_cast<size_t>(stop - start);
    ++text.number;
    return true;
}

// '\n' is not in the set, since lines have already lost it; the locale plays no part.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

bool is_blank(const char* line, size_t length) {
    for (size_t i = 0; i < length; ++i)
        if (!is_space(line[i])) return false;
    return true;
}

bool starts_with(const char* line, size_t length, const char* word) {
    const size_t n = strlen(word);
    return length >= n && memcmp(line, word, n) == 0;
}

// A whole number of at most 9 digits after spaces, at *at; moves *at past it.
bool read_number(const char*& at, const char* end, long* value) {
    while (at < end && is_space(*at)) ++at;
    // Nine digits at most keep n within a long even where long is 32 bits; a tenth digit fails the
    // number rather than splitting it, and no digits fail too. A sign is never accepted.
    const char* digits = at;
    long n = 0;
    while (at < end && *at >= '0' && *at <= '9' && at - digits < 9) n = n * 10 + (*at++ - '0');
    if (at == digits || (at < end && *at >= '0' && *at <= '9')) return false;
    *value = n;
    return true;
}

// "r g b", each 0 to 255, then nothing (JASC) or anything after a space (GIMP's name).
enum class EntryRead { ok, not_entry, above_255 };

// The three numbers must be followed by the line's end or a space; a JASC entry then allows only
// spaces, a GIMP entry any name. Values are checked against 255 only once the line has the entry's
// form, so "300 0 0 x" in JASC is not an entry rather than above 255.
EntryRead read_entry(const char* line, size_t length, bool name_allowed, uint8_t* rgb) {
    const char* at = line;
    const char* const end = line + length;
    long value[3];
    for (long& v : value)
        if (!read_number(at, end, &v)) return EntryRead::not_entry;
    if (at < end && !is_space(*at)) return EntryRead::not_entry;
    if (!name_allowed && !is_blank(at, static_cast<size_t>(end - at))) return EntryRead::not_entry;
    for (int k = 0; k < 3; ++k) {
        if (value[k] > 255) return EntryRead::above_255;
        rgb[k] = static_cast<uint8_t>(value[k]);
    }
    return EntryRead::ok;
}

// Gives the line number and the expected form, or says a value is above 255.
bool entry_error(EntryRead read, int line, const char* form, char* why, size_t why_size) {
    if (read == EntryRead::above_255)
        return fail(why, why_size, "line %d has a value above 255", line);
    return fail(why, why_size, "line %d is not an entry (%s)", line, form);
}

// text comes by value, so this parser's cursor starts again at the first line, which the caller
// has matched already.
bool parse_jasc(TextLines text, PaletteFile* palette, char* why, size_t why_size) {
    const char* line;
    size_t length;
    next_line(text, &line, &length);  // JASC-PAL
    // The version line must be exactly "0100" once a '\r' is dropped; a trailing space is refused.
    if (!next_line(text, &line, &length) || length != 4 || memcmp(line, "0100", 4) != 0)
        return fail(why, why_size, "a JASC-PAL palette of a version other than 0100");
    long count = 0;
    bool counted = next_line(text, &line, &length);
    if (counted) {
        const char* at = line;
        counted = read_number(at, line + length, &count) &&
                  is_blank(at, static_cast<size_t>(line + length - at));
    }
    if (!counted) return fail(why, why_size, "a JASC-PAL palette without its number of entries");
    // A count of 0 is refused, so a JASC palette always has 1 to 256 entries.
    if (count < 1 || count > 256)
        return fail(why, why_size, "a JASC-PAL palette of %ld entries (it can hold 1 to 256)",
                    count);
    int entries = 0;
    while (next_line(text, &line, &length)) {
        if (is_blank(line, length)) continue;
        // More entries than the count fail as soon as the first extra one is met, blank lines
        // aside.
        if (entries == count)
            return fail(why, why_size, "a JASC-PAL palette with more entries than the %ld it says",
                        count);
        // Each entry is written straight into its place in samples; entries stays below count, at
        // most 256, so the writes stay inside the 768 bytes.
        const EntryRead read = read_entry(line, length, false, palette->samples + 3 * entries);
        if (read != EntryRead::ok) return entry_error(read, text.number, "r g b", why, why_size);
        ++entries;
    }
    if (entries < count)
        return fail(why, why_size, "a JASC-PAL palette of %d entries where it says %ld", entries,
                    count);
    palette->colours = entries;
    return true;
}

// No count is stored, so entries are taken until the text ends, 256 at most. Comment, "Name:" and
// "Columns:" lines are skipped wherever they appear, but only when they start at the line's first
// character: an indented "#" is read as an entry and fails.
bool parse_gimp(TextLines text, PaletteFile* palette, char* why, size_t why_size) {
    const char* line;
    size_t length;
    next_line(text, &line, &length);  // GIMP Palette
    int entries = 0;
    while (next_line(text, &line, &length)) {
        if (is_blank(line, length) || line[0] == '#' || starts_with(line, length, "Name:") ||
            starts_with(line, length, "Columns:"))
            continue;
        if (entries == 256)
            return fail(why, why_size, "a GIMP palette of more than 256 entries");
        const EntryRead read = read_entry(line, length, true, palette->samples + 3 * entries);
        if (read != EntryRead::ok)
            return entry_error(read, text.number, "r g b name", why, why_size);
        ++entries;
    }
    if (entries == 0) return fail(why, why_size, "a GIMP palette without entries");
    palette->colours = entries;
    return true;
}

// A PCX file's header, as far as a palette needs it.
bool looks_like_pcx(const PaletteFileBytes& bytes) {
    // Only the first bytes are tested: identifier 10, a version of 0 or 2 to 5, and an encoding
    // byte of 0 or 1, for which four bytes are enough.
    const size_t head = bytes.size < palette_file_head_limit ? bytes.size : palette_file_head_limit;
    if (head < 4 || bytes.head[0] != 0x0A) return false;
    const int version = bytes.head[1];
    return (version == 0 || (version >= 2 && version <= 5)) && bytes.head[2] <= 1;
}

bool parse_pcx(const PaletteFileBytes& bytes, PaletteFile* palette, char* why, size_t why_size) {
    if (bytes.size < PCXCONV_HEADER_SIZE) return fail(why, why_size, "a PCX file cut short");
    // Bits per pixel are at offset 3 and planes at 65, as in the header's layout.
    const int bits_per_pixel = bytes.head[3];
    const int planes = bytes.head[65];
    const int layout = pcxconv_layout_of(bits_per_pixel, planes, 0);
    if (layout == PCXCONV_LAYOUT_RGB || layout == PCXCONV_LAYOUT_RGB_INTENSITY)
        return fail(why, why_size, "a true-colour PCX file, which has no palette");
    if (layout == 0)
        return fail(why, why_size, "a PCX file of %d bits per pixel in %d planes", bits_per_pixel,
                    planes);
    // The trailing palette is taken only for the 256-colour layout, only when the file can hold
    // the header plus the signature and 768 bytes, and only when its last 769 bytes start with the
    // signature; otherwise the header's 16 entries are taken, even for a 256-colour image.
    if (layout == PCXCONV_LAYOUT_COLOURS256 &&
        bytes.size >= PCXCONV_HEADER_SIZE + palette_file_tail_size &&
        bytes.tail[0] == PCXCONV_PALETTE_SIGNATURE) {
        // The size is at least 128 + 769 here, so tail holds exactly the last 769 bytes and tail +
        // 1 is the first sample.
        memcpy(palette->samples, bytes.tail + 1, raw_palette_size);
        palette->colours = 256;
        return true;
    }
    memcpy(palette->samples, bytes.head + 16, 16 * 3);
    palette->colours = 16;
    return true;
}

void close_palette_file(void* file) {
    fclose(static_cast<FILE*>(file));
}

}  // namespace

// A text palette is told by its first line alone: exactly "JASC-PAL", or "GIMP Palette" followed
// only by spaces. Either kind longer than the head limit is refused, since only the head would be
// parsed. Both parsers get lines, a cursor still at the start.
bool pcx_parse_palette(const PaletteFileBytes& bytes, PaletteFile* palette, char* why,
                       size_t why_size) {
    const size_t head = bytes.size < palette_file_head_limit ? bytes.size : palette_file_head_limit;
    const char* text = reinterpret_cast<const char*>(bytes.head);
    const TextLines lines = {text, text + head, 0};
    const char* line;
    size_t length;
    TextLines first = lines;
    if (next_line(first, &line, &length)) {
        const bool jasc = length == 8 && memcmp(line, "JASC-PAL", 8) == 0;
        // starts_with has already made sure the length is at least 12, so length - 12 can't wrap.
        const bool gimp = starts_with(line, length, "GIMP Palette") &&
                          is_blank(line + 12, length - 12);
        if ((jasc || gimp) && bytes.size > palette_file_head_limit)
            return fail(why, why_size, "a text palette longer than %zu KiB",
                        palette_file_head_limit >> 10);
        if (jasc) return parse_jasc(lines, palette, why, why_size);
        if (gimp) return parse_gimp(lines, palette, why, why_size);
    }
    // A PCX file as small as a colour table is taken for what its header
    // says it is.
    const bool pcx = looks_like_pcx(bytes) && bytes.size >= PCXCONV_HEADER_SIZE &&
                     pcxconv_layout_of(bytes.head[3], bytes.head[65], 0) != 0;
    // A file of 768 or 772 bytes is read as a colour table unless its header fully passes as PCX
    // of a known layout. For example, a 772-byte file whose bytes 768 and 769 are 0x00 0x10 gives
    // 16 colours, and only its first 48 samples are copied.
    if (!pcx && (bytes.size == raw_palette_size || bytes.size == colour_table_size)) {
        int colours = 256;
        if (bytes.size == colour_table_size) {
            colours = bytes.head[raw_palette_size] << 8 | bytes.head[raw_palette_size + 1];
            if (colours < 1 || colours > 256)
                return fail(why, why_size,
                            "a colour table that says it has %d entries (it can hold 1 to 256)",
                            colours);
        }
        memcpy(palette->samples, bytes.head, 3 * static_cast<size_t>(colours));
        palette->colours = colours;
        return true;
    }
    // A header that looks like PCX but has no known layout still goes to parse_pcx, so the message
    // names its bits per pixel and planes rather than calling it no palette.
    if (pcx || looks_like_pcx(bytes)) return parse_pcx(bytes, palette, why, why_size);
    return fail(why, why_size,
                "not a palette (%llu bytes: not a colour table of 768 or 772 bytes, a JASC-PAL "
                "or GIMP palette, or a PCX file)",
                static_cast<unsigned long long>(bytes.size));
}

// The stream is registered for closing at the conversion's end while it is read, since a pm_error
// on the way ends the conversion; the registration is cancelled before the ordinary fclose, so the
// stream is closed once.
void pcx_read_palette_file(const char* name, PaletteFile* palette) {
    // Not through pm_openr: the image itself may still be on standard
    // input, whose stream a conversion's pm_openr takes over.
    // A regular file only: its size tells where a PCX file's palette is,
    // and a device or a pipe could be read for ever (a pipe is opened
    // without waiting for its writer, to be refused at once).
    const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) pm_error("can't open palette file '%s': %s", name, strerror(errno));
    struct stat status;
    if (fstat(fd, &status) != 0) {
        const int error = errno;
        close(fd);
        pm_error("can't read palette file '%s': %s", name, strerror(error));
    }
    if (!S_ISREG(status.st_mode)) {
        close(fd);
        pm_error("palette file '%s': not a regular file", name);
    }
    FILE* file = fdopen(fd, "rb");
    if (file == nullptr) {
        close(fd);
        pm_error("can't open palette file '%s': %s", name, strerror(errno));
    }
    pm_at_conversion_end(close_palette_file, file);
    const uint64_t size = static_cast<uint64_t>(status.st_size);
    // The head lives in row memory and is freed after parsing, before a parse failure is reported.
    auto* head = static_cast<uint8_t*>(pm_allocrow(1, static_cast<int>(palette_file_head_limit)));
    uint8_t tail[palette_file_tail_size];
    const size_t head_length = fread(head, 1, palette_file_head_limit, file);
    // Here the size is above 64 KiB, so seeking to size - 769 lands inside the file.
    if (size > palette_file_head_limit) {
        // Only a PCX file is longer; its palette is in its last bytes.
        if (fseeko(file, static_cast<off_t>(size - sizeof tail), SEEK_SET) != 0 ||
            fread(tail, 1, sizeof tail, file) != sizeof tail)
            pm_error("can't read palette file '%s': %s", name,
                     ferror(file) ? strerror(errno) : "it changed while it was read");
    } else {
        // A read of other than size bytes with no stream error means the file changed after fstat.
        if (head_length != size && !ferror(file))
            pm_error("can't read palette file '%s': it changed while it was read", name);
        // The tail is copied from the head's end, at most 769 bytes: for a file of 100 bytes it
        // holds all 100.
        const size_t tail_length = head_length < sizeof tail ? head_length : sizeof tail;
        memcpy(tail, head + head_length - tail_length, tail_length);
    }
    // Catches a read error from either branch.
    if (ferror(file)) pm_error("can't read palette file '%s': %s", name, strerror(errno));
    pm_cancel_clean_up(close_palette_file, file);
    fclose(file);

    // A longer reason is cut short by vsnprintf in fail.
    char why[200];
    const PaletteFileBytes bytes = {head, tail, size};
    const bool ok = pcx_parse_palette(bytes, palette, why, sizeof why);
    pm_freerow(head);
    if (!ok) pm_error("palette file '%s': %s", name, why);
}
