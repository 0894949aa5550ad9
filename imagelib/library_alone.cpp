// The library on its own, for other programs, without the program's side
// of this layer: every call of the library runs in its decoder's
// conversion, entered call by call, so that each message goes to the
// decoder's hook and each failure's text is kept for the caller. There is
// no standard error here, no quiet flag and no state outside the
// conversions: nothing is shared between two decoders.
#include <cstdarg>
#include <cstdlib>

#include "internal.h"
#include "kestrix.h"

// No call of the library runs outside a conversion; were one to, stopping
// here is safer than sharing state between decoders.
PmConversion& pm_outside_conversion() {
    abort();
}

void pm_fail_outside_conversion() {
    abort();
}

void pm_message(const char* format, ...) {
    if (pm_current().muted) return;
    va_list args;
    va_start(args, format);
    pm_to_hook(0, format, args);
    va_end(args);
}

void pm_message_of_kind(int kind, const char* format, ...) {
    if (pm_current().muted) return;
    va_list args;
    va_start(args, format);
    pm_to_hook(kind, format, args);
    va_end(args);
}

void pm_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    pm_keep_failure(0, format, args);
    va_end(args);
    pm_fail();
}

void pm_error_of_kind(int kind, const char* format, ...) {
    va_list args;
    va_start(args, format);
    pm_keep_failure(kind, format, args);
    va_end(args);
    pm_fail();
}

// Each message goes to the hook as it comes: there is nothing to hold.
void pm_message_hold() {}
void pm_message_release() {}

bool pm_trace_shown() {
    return !pm_current().setup.hide_trace;
}
