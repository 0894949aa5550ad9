// Shared between the library's own files; not part of its interface.
#pragma once

#include <csetjmp>
#include <cstdarg>
#include <cstddef>
#include <type_traits>

#include "kestrix.h"

// --- conversions ---

// Built with AddressSanitizer, every row comes from malloc, so that the
// sanitizer sees each row's bounds.
#if defined(__SANITIZE_ADDRESS__)
#define KESTRIX_ROW_ARENA 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRIX_ROW_ARENA 0
#endif
#endif
#ifndef KESTRIX_ROW_ARENA
#define KESTRIX_ROW_ARENA 1
#endif
constexpr size_t pm_arena_size = KESTRIX_ROW_ARENA ? size_t{256} << 10 : 0;

// The rows a conversion holds. Small ones come from its arena, one after
// the other, and the arena is used again once all of them are freed;
// larger ones come from malloc, each behind a link in a list, so that a
// conversion that fails can free whatever it still holds. All zero is
// an empty RowMemory.
struct RowLink {
    RowLink** back;  // the pointer that points at this link
    RowLink* next;
    size_t bytes;    // the row's, behind the link
};
struct RowMemory {
    size_t used;    // arena bytes handed out since the arena was last empty
    int live;       // arena rows handed out and not yet freed
    RowLink* heap;  // the list of heap rows; null when empty
    size_t heap_bytes;  // the heap rows' bytes
};

// Messages held back by pm_message_hold, or collected for the whole
// conversion (in the conversion's message_text). A held burst is written
// in pieces of at most held_piece bytes, the size a pipe takes in one
// piece, so that its lines never interleave with another writer's.
constexpr size_t held_piece = 4096;
constexpr size_t collected_messages_size = size_t{64} << 10;
struct MessageBuffer {
    bool holding;      // pm_message_hold until pm_message_release
    bool owns_stderr;  // collected lines overflowed: the rest go straight out
    size_t length;
};

// What a conversion calls when it ends (pm_at_conversion_end).
constexpr int pm_max_clean_ups = 4;
struct CleanUp {
    void (*clean_up)(void* argument);
    void* argument;
};

// All zero is a conversion ready for use, so that one in static storage
// needs no setting up. Its pages are touched only as they are used: the
// small fields come first and share a page with the start of the arena,
// and the buffers follow.
struct PmConversion {
    PmConversionSetup setup;
    bool running;         // inside pm_convert
    bool input_on_stdin;  // pm_openr opens a named file on standard input's stream
    bool muted;           // pm_message says nothing (pm_mute_messages)
    jmp_buf failure;      // where pm_fail leaves it
    MessageBuffer messages;
    RowMemory rows;
    FILE* files[4];  // opened through pm_openr or pm_tmpfile, not yet closed
    // From pm_tmpfd and not yet closed, each plus one, so that all zero is
    // none; 0 for a free slot.
    int descriptors[4];
    CleanUp clean_ups[pm_max_clean_ups];  // in the order registered; the rest null
    PmMessageSink sink;                   // take null: standard error
    // A conversion entered call by call (pm_enter); all zero otherwise.
    bool entered;            // inside pm_enter: messages to the hook, failures kept
    PmMessageHook hook;      // where the messages go; take null: nowhere
    PmConversion* outer;     // current when it was entered, where the hook runs
    PmAllocator allocator;   // its memory, itself included, when allocate is set
    size_t memory_limit;     // on its heap rows' bytes; 0: none
    bool lasting;            // pm_single_conversion's: never destroyed
    int failure_kind;
    char failure_text[1024];
    alignas(64) unsigned char arena[pm_arena_size > 0 ? pm_arena_size : 1];
    char input_buffer[pm_input_buffer_size];
    char message_text[collected_messages_size];
};
// A failure jumps out of the frames that hold it (see pm_convert).
static_assert(std::is_trivially_destructible_v<PmConversion>, "a conversion outlives no jump");

// The conversion running on this thread, or, outside every conversion,
// pm_outside_conversion.
PmConversion& pm_current();
bool pm_in_conversion();

// What is outside every conversion differs between the program and the
// library alone (see library_alone.cpp), and each defines these two: the
// state that messages and rows outside every conversion use, and the end
// of a failure there.
PmConversion& pm_outside_conversion();
[[noreturn]] void pm_fail_outside_conversion();

// 0 when body returns, 1 when it fails (the jump back lands here).
int pm_run_body(PmConversion& conversion, void (*body)(void*), void* argument);

// Calls the conversion's clean-ups, the last registered first, and forgets them.
void pm_run_clean_ups(PmConversion& conversion);

// Makes conversion the current one (null: none) and returns the one that was.
PmConversion* pm_make_current(PmConversion* conversion);

// Ends the current conversion without another message, or outside one
// the process, with status 1.
[[noreturn]] void pm_fail();

// One line of "NAME: text" as formatted, its newline and end included.
constexpr size_t pm_message_line_size = 1024;

// In a conversion entered call by call (see entered.cpp): the message to
// the hook, or the failure's text kept. False outside such a conversion,
// where the caller writes it.
__attribute__((format(printf, 2, 0))) bool pm_to_hook(int kind, const char* format, va_list args);
__attribute__((format(printf, 2, 0))) bool pm_keep_failure(int kind, const char* format,
                                                           va_list args);

// Writes bytes to standard error as one piece, below any status line.
void pm_write_stderr(const char* text, size_t length);

// Keeps a file the conversion opened, to be closed when it ends if it
// isn't before; forgets it again, false if it wasn't kept.
void pm_keep_open(FILE* file);
bool pm_forget_file(FILE* file);

// Called when a conversion ends: writes what it collected, gives standard
// error back, frees its rows, closes its files and descriptors.
void pm_end_messages(PmConversion& conversion);
void pm_release_rows(PmConversion& conversion);
void pm_close_files(PmConversion& conversion);

// Reports a failed write of the image (errno value) and fails; a closed
// pipe fails quietly.
[[noreturn]] void pm_output_error(int error);

// "-NAME", "--NAME" or either with "=VALUE": the name without its dashes,
// its length, and the value (null when there is none).
struct LongOption {
    const char* name;
    size_t length;
    const char* value;
};
LongOption pm_split_long_option(const char* arg);

// Ends the program: an option that is a flag was given a value.
[[noreturn]] void pm_option_takes_no_value(const char* arg);

// The name every message starts with: the program's (ppm_init).
void pm_set_program_name(const char* name);
const char* pm_program_name();

// Turns pm_message off (--quiet).
void pm_set_quiet(bool quiet);

// Whether arg is an option, to a parser with opt: it starts with a dash and
// is neither "-", nor "--", nor (when opt allows them) a negative number.
bool pm_is_option_word(const optStruct3& opt, const char* arg);

// The entry of opt's table that the option arg names, or null.
const optEntry* pm_find_option(const optStruct3& opt, const char* arg);

// Keeps what ppm_init was told about the program, for --help and
// --version; name is the one used when program is null or names none.
void pm_record_program(const ProgramInfo* program, const char* name);

// Takes the library's own options out of argv, before optParseOptions3
// reads the program's: an option of opt's table is the program's, and so
// is the word after it when that is its value. Every word from "--" on is
// left alone. --help and --version print and exit 0 here.
void pm_take_library_options(int* argc, char** argv, const optStruct3& opt);

// Calls a module's entry point, found as symbol, as the type it has.
using ModuleEntryCall = const void* (*)(void* symbol, int interface);

// Loads the program's module file_name (not in a static build, which links
// the modules in) and returns what its entry point entry_name gives for
// interface, called through call_entry: the module's table, or null with
// the reason in why. kind names the module in that reason.
const void* pm_load_module(const char* file_name, const char* entry_name,
                           ModuleEntryCall call_entry, int interface, const char* kind, char* why,
                           size_t why_size);
