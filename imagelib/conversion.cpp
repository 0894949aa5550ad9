// Conversions: each runs with its own messages, rows and open files, and a
// failure inside one ends that conversion only.
//
// A failure jumps back to pm_convert (longjmp), as C libraries that decode
// many images in one process do: the code a conversion runs holds nothing
// that a destructor would have to release, only rows and files that the
// conversion itself keeps account of and gives back when it ends.
#include <csetjmp>
#include <cstdlib>
#include <new>

#include "internal.h"
#include "kestrix.h"

namespace {

// Messages and rows outside every conversion: the command line, and
// programs (tests among them) that call the library directly. Like every
// conversion in static storage it is ready as it is, all zero, so that
// starting the program runs no constructor and touches none of its pages.
PmConversion outside;

// The conversion of a process that converts one image.
PmConversion single;

thread_local PmConversion* current = nullptr;

// 0 when body returns, 1 when it fails. Nothing here lives across the
// jump back.
int run_body(PmConversion& conversion, void (*body)(void*), void* argument) {
    if (setjmp(conversion.failure) != 0) return 1;
    body(argument);
    return 0;
}

}  // namespace

PmConversion& pm_current() {
    return current ? *current : outside;
}

bool pm_in_conversion() {
    return current != nullptr;
}

void pm_fail() {
    if (current) longjmp(current->failure, 1);
    exit(1);
}

PmConversion* pm_conversion_create() {
    void* memory = malloc(sizeof(PmConversion));
    if (memory == nullptr) pm_error("out of memory for a conversion");
    // Only the small fields are set: the buffers' pages are then touched
    // only as they are used.
    auto* conversion = new (memory) PmConversion;
    conversion->setup = PmConversionSetup{nullptr, false, nullptr};
    conversion->running = false;
    conversion->input_on_stdin = false;
    conversion->messages = MessageBuffer{false, false, 0};
    conversion->rows = RowMemory{0, 0, nullptr};
    for (FILE*& file : conversion->files) file = nullptr;
    return conversion;
}

PmConversion* pm_single_conversion() {
    single.input_on_stdin = true;
    return &single;
}

void pm_conversion_destroy(PmConversion* conversion) {
    if (conversion == nullptr || conversion == &single) return;
    conversion->~PmConversion();
    free(conversion);
}

int pm_convert(PmConversion* conversion, const PmConversionSetup& setup,
               void (*body)(void* argument), void* argument) {
    PmConversion* const outer = current;
    conversion->setup = setup;
    conversion->running = true;
    conversion->messages.holding = false;
    conversion->messages.length = 0;
    current = conversion;
    const int status = run_body(*conversion, body, argument);
    pm_close_files(*conversion);
    pm_release_rows(conversion->rows);
    pm_end_messages(*conversion);
    conversion->running = false;
    current = outer;
    return status;
}
