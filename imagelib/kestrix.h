// kestrix: the small image library under pcxconv.
//
// Messages, conversions, input opening, little-endian reads, row memory,
// option parsing and the PPM writer. Every failure reports through
// pm_error, which ends the conversion it happens in, or the process; the
// routines that return an error code instead say so (pm_readlittleshort,
// pm_refill_input, pm_enter).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// One pixel: three unsigned samples, red, green, blue.
struct RgbPixel {
    uint32_t r;
    uint32_t g;
    uint32_t b;
};

// --- start-up and messages ---

// What the library's own options tell about the program.
struct ProgramInfo {
    const char* name;     // --version prints "NAME VERSION"
    const char* version;
    const char* usage;    // --help prints it, so it names the library's options
                          // too; without it, a line and the library's options
};

// Prepares the library: records the program name (the basename of argv[0])
// and what program tells about it, and sets up standard output so that a
// failed write is never reported as success. Call first. The library's own
// options are read later, by optParseOptions3, which knows from the
// program's table which words are values: -h or --help prints the
// program's usage on standard output and exits 0, --version prints the
// name and version and exits 0, --quiet silences pm_message (pm_error
// still speaks).
void ppm_init(int* argc, char** argv, const ProgramInfo* program = nullptr);

// Writes "NAME: message" to standard error and fails: inside a conversion
// (see pm_convert) the conversion ends there, anywhere else the process
// ends with status 1. Never returns. A message of several lines gets the
// prefix on every line.
[[noreturn]] void pm_error(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

// pm_error with a second line behind the message, hint, a fixed text that
// says what to do. The two are messages of their own: two lines also where
// a conversion writes each message as one line (escape_text).
[[noreturn]] void pm_error_with_hint(const char* hint, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Writes "NAME: message" to standard error, unless --quiet was given.
void pm_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// pm_message of a message of some kind, which a conversion with a message
// hook (pm_set_message_hook) hands to it; kinds are the caller's own.
void pm_message_of_kind(int kind, const char* format, ...) __attribute__((format(printf, 2, 3)));

// pm_error of a failure of some kind, which pm_failure_kind tells after
// pm_enter; kinds are the caller's own, and pm_error's is 0.
[[noreturn]] void pm_error_of_kind(int kind, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The kinds of failure of the library's own.
constexpr int pm_failure_resource = 1;  // no memory, no temporary file
constexpr int pm_failure_limit = 2;     // over the conversion's memory limit

// True when --quiet was given.
bool pm_is_quiet();

// Until called again with false, or the conversion ends, pm_message of the
// current conversion says nothing: for reading again what was read once,
// whose warnings were given then. pm_error still speaks.
void pm_mute_messages(bool muted);

// Between these two calls, messages are collected and written a few
// kilobytes of whole lines at a time instead of one write each: for a
// burst of many messages in which nothing else is written. pm_error
// writes what was collected before its own message.
void pm_message_hold();
void pm_message_release();

// A status line at the foot of standard error, for a terminal: shown in
// place of the last one, and kept below every message written meanwhile.
// pm_status_clear takes it away.
void pm_status(const char* format, ...) __attribute__((format(printf, 1, 2)));
void pm_status_clear();

// --- conversions ---
//
// A conversion is the work on one image, from opening its input to
// writing its last row. Its messages, its way out on failure, its rows
// and the files it opens belong to it, so that a process can run many
// conversions, one after another or side by side on several threads, each
// as if it ran alone. A process that converts one image runs one.

// How a conversion's messages and failures read. No field has a default of
// its own: a setup is written as an aggregate, the fields left out zero,
// so that a conversion in static storage needs no constructor.
struct PmConversionSetup {
    // Null, or the name that every message of the conversion gives before
    // its text: "NAME: LABEL: text".
    const char* label;
    // Keep the messages until the conversion ends and write them together,
    // so that no other conversion's lines come between them; otherwise each
    // is written as it comes.
    bool collect_messages;
    // How a failed write of the image names its destination, as in
    // "error writing standard output: No space left on device"; null is
    // standard output.
    const char* output_name;
    // Write every message as one line: control characters (those of
    // UTF-8's C1 range too) and backslashes in the label and the text are
    // written as C escapes (\n, \r, \x1b, \xc2\x9b, \\), so that a file
    // name can neither split a line nor rewrite what a terminal shows, and
    // two names never read alike.
    bool escape_text;
    // Leave out the trace messages of the format's decoder (see
    // pm_trace_shown).
    bool hide_trace;
};

// A conversion's state: its held messages, rows, open files and input
// buffer. One serves any number of conversions run one after another, on
// one thread at a time.
struct PmConversion;
PmConversion* pm_conversion_create();
void pm_conversion_destroy(PmConversion* conversion);

// The conversion for a process that converts one image and reads no other
// input. It is kept in static storage, and in it pm_openr opens a named
// file on standard input's stream instead of a new stream (what standard
// input was is closed), so that a small conversion sets up no heap at
// all. It lasts until the process ends; pm_conversion_destroy leaves it
// alone.
PmConversion* pm_single_conversion();

// Where a conversion's collected messages go instead of standard error:
// take(context, text, length, last) gets every piece the conversion lets
// go of, whole lines each, a piece when its buffer is full and the last
// one when it ends (a conversion with no message calls nothing). Set on a
// conversion, it serves every conversion run on it from then on, for a
// program that writes the messages of many conversions in an order of its
// own; null sends them to standard error again.
struct PmMessageSink {
    void (*take)(void* context, const char* text, size_t length, bool last);
    void* context;
};
void pm_set_message_sink(PmConversion* conversion, const PmMessageSink* sink);

// Writes whole message lines, as a sink was given them, to standard error
// in one piece, below any status line.
void pm_write_messages(const char* text, size_t length);

// --- conversions that last over many calls ---
//
// A decoder that other programs call keeps one conversion for its whole
// life and enters it for each call (pm_enter): every failure jumps back
// to the pm_enter of the call it happens in, and the rows and files
// stay the conversion's from one call to the next, until
// pm_conversion_destroy. Its messages go to its hook, never to standard
// error, and the text of a failure is kept for pm_failure_text.

// Where such a conversion takes its memory from (null members: the C
// library's), and how much of it its rows may use.
struct PmAllocator {
    void* (*allocate)(void* user, size_t size);
    void* (*reallocate)(void* user, void* memory, size_t size);
    void (*release)(void* user, void* memory);
    void* user;
};

// A conversion whose memory, itself included, comes from allocator, and
// whose rows may take at most memory_limit bytes from it beyond the
// conversion's own (0: no limit). Null when no memory was to be had.
PmConversion* pm_conversion_create_with(const PmAllocator& allocator, size_t memory_limit);

// take(context, kind, text) gets every message of the conversion, the text
// without the program's name and line end; pm_message's kind is 0. It runs
// in the conversion that was current at pm_enter, so that it may write
// messages of its own there.
struct PmMessageHook {
    void (*take)(void* context, int kind, const char* text);
    void* context;
};
void pm_set_message_hook(PmConversion* conversion, const PmMessageHook* hook);

// Runs body(argument) in the conversion, on the calling thread, and
// returns 0 when it returned, 1 when it failed; unlike pm_convert, what
// the conversion holds stays for the next call. A conversion that failed
// must not be entered again.
int pm_enter(PmConversion* conversion, const PmConversionSetup& setup,
             void (*body)(void* argument), void* argument);

// After pm_enter returned 1: the failure's kind (pm_error_of_kind) and text.
int pm_failure_kind(const PmConversion* conversion);
const char* pm_failure_text(const PmConversion* conversion);

// Runs body(argument) as one conversion on the calling thread. Returns 0
// when body returned, 1 when the conversion failed through pm_error (or a
// failed write), after its message. Either way every row it still holds
// is freed, every file it opened through pm_openr, pm_tmpfile or pm_tmpfd
// and did not close is closed, and its collected messages are written.
int pm_convert(PmConversion* conversion, const PmConversionSetup& setup,
               void (*body)(void* argument), void* argument);

// Calls clean_up(argument) when the current conversion ends, whether
// body returns or fails, before its rows are freed and its files closed:
// for what the conversion holds outside rows and files, such as another
// library's state. Up to four at once; the last registered runs first. A
// fifth is called at once, and the conversion fails. Outside every
// conversion nothing calls it (the process ends on failure).
// clean_up must not fail.
void pm_at_conversion_end(void (*clean_up)(void* argument), void* argument);

// Takes back what pm_at_conversion_end registered with the same two
// values, once the caller has cleaned up itself; nothing is called.
void pm_cancel_clean_up(void (*clean_up)(void* argument), void* argument);

// Whether the conversion running on this thread shows the decoder's trace
// messages; outside every conversion it does. A decoder that traces asks
// before it spends time on them.
bool pm_trace_shown();

// --- input ---

// Opens a file for reading; "-" is standard input. Fails with a message
// naming the file and the reason when it can't be opened or is a
// directory (the name left out where the conversion's label is that same
// name). The stream reads in blocks of pm_input_buffer_size bytes,
// into a buffer that belongs to the conversion: one input per conversion.
FILE* pm_openr(const char* name);
constexpr size_t pm_input_buffer_size = size_t{1} << 16;

// The current conversion's input buffer, pm_input_buffer_size bytes, for
// a stream that a conversion reads from and pm_openr did not open.
char* pm_input_buffer();

// Closes a stream from pm_openr; standard input stays open.
void pm_close(FILE* file);

// An unnamed temporary file for reading and writing, gone once closed; a
// conversion that fails closes it. Fails with a message when none can be
// made.
FILE* pm_tmpfile();
void pm_close_tmpfile(FILE* file);

// The descriptor of such a file, for reading and writing at offsets; a
// conversion that fails closes it. Up to four at once.
int pm_tmpfd();
void pm_close_tmpfd(int fd);

// Reads a 16-bit little-endian signed value. Returns 0 on success, nonzero
// at end of input or on a read error.
int pm_readlittleshort(FILE* file, int16_t* value);

// True when the stream is a regular file (or a block device) whose
// position can be set back: it can be read a second time.
bool pm_is_rereadable(FILE* file);

// Reading an input stream's buffer in place, for a decoder that looks at
// many bytes at a time and still consumes exactly the bytes it uses. The
// window is what the buffer holds that hasn't been read yet; it is empty
// where the C library's buffer can't be seen (built with
// KESTRIX_PORTABLE_INPUT, or a C library other than glibc), and then every
// byte has to come through getc. pm_consume_input marks the bytes before
// `next` (inside the last window) as read; any other reading of the
// stream ends the window.
struct InputWindow {
    const unsigned char* next;
    const unsigned char* end;
};
InputWindow pm_input_window(FILE* file);
void pm_consume_input(FILE* file, const unsigned char* next);

// Makes the stream's buffer hold the next bytes of the input when it holds
// none, consuming nothing. False at the end of the input or on a read
// error.
bool pm_refill_input(FILE* file);

// --- row memory ---

// count * size bytes; never null. Negative sizes and overflow end the program.
void* pm_allocrow(int count, int size);
void pm_freerow(void* row);

// The row, of old_bytes, grown to new_bytes, its bytes kept; never null.
void* pm_growrow(void* row, size_t old_bytes, size_t new_bytes);

// --- options ---

enum optArgType {
    OPT_END,     // closes the table
    OPT_FLAG,    // presence only
    OPT_STRING,  // a value: arg is a const char**
    OPT_UINT,    // a whole number of 0 or more: arg is an unsigned int*
};

struct optEntry {
    char shortName;          // 0: none
    const char* longName;
    optArgType type;
    void* arg;               // value destination; null for a flag
    unsigned int* specified; // set to 1 when given, else 0
    unsigned int flags;
};

struct optStruct3 {
    unsigned char short_allowed;  // single-letter options allowed
    unsigned char allowNegNum;    // "-5" is an argument, not an option
    optEntry* opt_table;          // closed by an OPT_END entry
};

// Long options take one or two dashes; "--" ends the options and a lone "-"
// is an argument. Where the table allows short names, an entry's short
// name X is the word "-X" alone (never "-Xvalue" or "-X=value"), its
// value the next word; any other word is read as without short names.
// An option with a value takes it as "--name=value" or as the next
// argument, "--name value", whatever that word looks like; given
// twice, the last value holds. First the library's own options (see
// ppm_init) are taken out and acted on, wherever they stand before "--"
// and are not an option's value; an option of the table with the same
// name is the program's. Then recognised options are removed from argv,
// the remaining arguments keep their order, and *argc is lowered. An
// unknown option, a flag given a value, a missing value and a number that
// isn't one end the program.
void optParseOptions3(int* argc, char** argv, optStruct3 opt,
                      size_t optStructSize, unsigned long flags);

// --- PPM output ---
//
// The raw form (P6) with one byte a sample, all that the program writes:
// maxval is at most 255 and forceplain 0 (the plain form, P3, is not
// written); other values end the program.

// Writes a PPM header.
void ppm_writeppminit(FILE* file, int cols, int rows, unsigned maxval,
                      int forceplain);

// Writes out what the stream still buffers; a failed write fails like any
// other write of the image.
void pm_flush_output(FILE* file);

// Writes count bytes of the image to the stream; a failed write fails like
// any other write of the image.
void pm_write_output(FILE* file, const void* bytes, size_t count);
