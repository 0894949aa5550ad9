// kestrix: the small image library under pcxconv.
//
// Messages, input opening, little-endian reads, row memory, option parsing
// and the PPM writer. Every failure reports through pm_error, which ends the
// process; no routine here returns an error code except pm_readlittleshort.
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
    const char* usage;    // --help prints it, then the library's options
};

// Prepares the library: records the program name (the basename of argv[0])
// and sets up standard output so that a failed write is never reported as
// success. Then handles the library's own options, marked with one or two
// dashes like the program's: --help prints the program's usage and the
// library options on standard output and exits 0, --version prints the name
// and version and exits 0, --quiet silences pm_message (pm_error still
// speaks). They are removed from argv and *argc is lowered; "--" and
// everything after it is left alone. Call first.
void ppm_init(int* argc, char** argv, const ProgramInfo* program = nullptr);

// Writes "NAME: message" to standard error and ends the process with
// status 1. Never returns.
[[noreturn]] void pm_error(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

// Writes "NAME: message" to standard error, unless --quiet was given.
void pm_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Between these two calls, messages are collected and written a few
// kilobytes of whole lines at a time instead of one write each: for a
// burst of many messages in which nothing else is written. pm_error
// writes what was collected before its own message.
void pm_message_hold();
void pm_message_release();

// --- input ---

// Opens a file for reading; "-" is standard input. A named file takes the
// place of standard input (the program reads one input). Ends the program
// with a message naming the file and the reason when it can't be opened.
// The stream reads in blocks of pm_input_buffer_size bytes.
FILE* pm_openr(const char* name);
constexpr size_t pm_input_buffer_size = size_t{1} << 16;

// Closes a stream; standard input, and so a file in its place, stays open
// until the program ends.
void pm_close(FILE* file);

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

// rows pointers, each to cols * size bytes; never null.
void** pm_allocarray(int cols, int rows, int size);
void pm_freearray(void** array, int rows);

// --- options ---

enum optArgType {
    OPT_END,   // closes the table
    OPT_FLAG,  // presence only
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
// is an argument. Recognised options are removed from argv, the remaining
// arguments keep their order, and *argc is lowered. An unknown option ends
// the program.
void optParseOptions3(int* argc, char** argv, optStruct3 opt,
                      size_t optStructSize, unsigned long flags);

// --- PPM output ---

// Writes a PPM header. Raw form (P6) unless forceplain.
void ppm_writeppminit(FILE* file, int cols, int rows, unsigned maxval,
                      int forceplain);

// Writes one row of cols pixels; samples must not exceed maxval.
void ppm_writeppmrow(FILE* file, const RgbPixel* row, int cols,
                     unsigned maxval, int forceplain);

// The same for a row already packed as 8-bit samples, red, green, blue,
// red, ...: 3 * cols bytes. maxval must be at most 255.
void ppm_writeppmrow_packed(FILE* file, const unsigned char* samples, int cols,
                            unsigned maxval, int forceplain);

// --- in-process harnesses (the fuzzer) ---
// The program itself never calls these.

// From now on pm_error, after writing its message, calls handler instead of
// ending the process. The handler must not return: it throws or jumps.
void pm_set_error_exit(void (*handler)());

// Starts recording every row and array allocated; pm_free_tracked_rows
// frees those still allocated, for a conversion that left through the
// error exit without freeing its rows.
void pm_track_rows();
void pm_free_tracked_rows();
