// Conversions: each runs with its own messages, rows and open files, and a
// failure inside one ends that conversion only.
//
// A failure jumps back to pm_convert or pm_enter (longjmp), as C libraries
// that decode many images in one process do: the code a conversion runs
// holds nothing that a destructor would have to release, only rows and
// files that the conversion itself keeps account of and gives back when
// it ends.
#include <csetjmp>
#include <cstdlib>
#include <new>

#include "internal.h"
#include "kestrix.h"

namespace {

thread_local PmConversion* current = nullptr;

}  // namespace

void pm_run_clean_ups(PmConversion& conversion) {
    // Last registered first: what was set up later may rest on what came before.
    for (int k = pm_max_clean_ups - 1; k >= 0; --k) {
        const CleanUp entry = conversion.clean_ups[k];
        conversion.clean_ups[k] = CleanUp{nullptr, nullptr};
        if (entry.clean_up) entry.clean_up(entry.argument);
    }
}

// Nothing here lives across the jump back.
int pm_run_body(PmConversion& conversion, void (*body)(void*), void* argument) {
    if (setjmp(conversion.failure) != 0) return 1;
    body(argument);
    return 0;
}

PmConversion& pm_current() {
    return current ? *current : pm_outside_conversion();
}

PmConversion* pm_make_current(PmConversion* conversion) {
    PmConversion* const was = current;
    current = conversion;
    return was;
}

bool pm_in_conversion() {
    return current != nullptr;
}

void pm_fail() {
    if (current) longjmp(current->failure, 1);
    pm_fail_outside_conversion();
}

void pm_at_conversion_end(void (*clean_up)(void*), void* argument) {
    // Registered in order, so that the last is highest.
    for (CleanUp& entry : pm_current().clean_ups) {
        if (entry.clean_up == nullptr) {
            entry = CleanUp{clean_up, argument};
            return;
        }
    }
    // No room: what it would have cleaned up goes now.
    clean_up(argument);
    pm_error("too many clean-ups registered in one conversion");
}

void pm_cancel_clean_up(void (*clean_up)(void*), void* argument) {
    CleanUp* const entries = pm_current().clean_ups;
    for (int k = pm_max_clean_ups - 1; k >= 0; --k) {
        if (entries[k].clean_up == clean_up && entries[k].argument == argument) {
            // Those above move down, so that the order stays as registered.
            for (int j = k; j + 1 < pm_max_clean_ups; ++j) entries[j] = entries[j + 1];
            entries[pm_max_clean_ups - 1] = CleanUp{nullptr, nullptr};
            return;
        }
    }
}

namespace {

// Only the small fields are set: the buffers' pages are then touched only
// as they are used.
PmConversion* set_up(void* memory) {
    auto* conversion = new (memory) PmConversion;
    conversion->setup = PmConversionSetup{nullptr, false, nullptr, false, false};
    conversion->running = false;
    conversion->muted = false;
    conversion->input_on_stdin = false;
    conversion->messages = MessageBuffer{false, false, 0};
    conversion->rows = RowMemory{0, 0, nullptr, 0};
    for (FILE*& file : conversion->files) file = nullptr;
    for (int& descriptor : conversion->descriptors) descriptor = 0;
    for (CleanUp& entry : conversion->clean_ups) entry = CleanUp{nullptr, nullptr};
    conversion->sink = PmMessageSink{nullptr, nullptr};
    conversion->entered = false;
    conversion->hook = PmMessageHook{nullptr, nullptr};
    conversion->outer = nullptr;
    conversion->allocator = PmAllocator{nullptr, nullptr, nullptr, nullptr};
    conversion->memory_limit = 0;
    conversion->lasting = false;
    conversion->failure_kind = 0;
    conversion->failure_text[0] = '\0';
    return conversion;
}

}  // namespace

PmConversion* pm_conversion_create() {
    void* memory = malloc(sizeof(PmConversion));
    if (memory == nullptr) pm_error("out of memory for a conversion");
    return set_up(memory);
}

PmConversion* pm_conversion_create_with(const PmAllocator& allocator, size_t memory_limit) {
    void* memory = allocator.allocate ? allocator.allocate(allocator.user, sizeof(PmConversion))
                                      : malloc(sizeof(PmConversion));
    if (memory == nullptr) return nullptr;
    PmConversion* conversion = set_up(memory);
    conversion->allocator = allocator;
    conversion->memory_limit = memory_limit;
    return conversion;
}

void pm_set_message_hook(PmConversion* conversion, const PmMessageHook* hook) {
    conversion->hook = hook ? *hook : PmMessageHook{nullptr, nullptr};
}

void pm_set_message_sink(PmConversion* conversion, const PmMessageSink* sink) {
    conversion->sink = sink ? *sink : PmMessageSink{nullptr, nullptr};
}

void pm_conversion_destroy(PmConversion* conversion) {
    if (conversion == nullptr || conversion->lasting) return;
    // What a conversion entered call by call still holds goes now.
    PmConversion* const outer = pm_make_current(conversion);
    pm_run_clean_ups(*conversion);
    pm_close_files(*conversion);
    pm_release_rows(*conversion);
    pm_make_current(outer);
    const PmAllocator allocator = conversion->allocator;
    conversion->~PmConversion();
    if (allocator.release)
        allocator.release(allocator.user, conversion);
    else
        free(conversion);
}

int pm_enter(PmConversion* conversion, const PmConversionSetup& setup,
             void (*body)(void* argument), void* argument) {
    conversion->setup = setup;
    conversion->running = true;
    conversion->entered = true;
    conversion->outer = current;
    current = conversion;
    const int status = pm_run_body(*conversion, body, argument);
    current = conversion->outer;
    conversion->outer = nullptr;
    conversion->entered = false;
    conversion->running = false;
    return status;
}

int pm_failure_kind(const PmConversion* conversion) {
    return conversion->failure_kind;
}

const char* pm_failure_text(const PmConversion* conversion) {
    return conversion->failure_text;
}
