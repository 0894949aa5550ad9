// Messages and failures of a conversion entered call by call (pm_enter):
// a message goes to the conversion's hook as text alone, and a failure's
// text is kept with its kind instead of written. The program's message
// functions and the library's own both route through these first.
#include <cstdarg>
#include <cstdio>

#include "internal.h"
#include "kestrix.h"

bool pm_to_hook(int kind, const char* format, va_list args) {
    PmConversion& conversion = pm_current();
    if (!conversion.entered) return false;
    if (conversion.hook.take == nullptr) return true;
    char text[pm_message_line_size];
    vsnprintf(text, sizeof text, format, args);
    // The hook runs in the conversion that entered this one.
    PmConversion* const self = pm_make_current(conversion.outer);
    conversion.hook.take(conversion.hook.context, kind, text);
    pm_make_current(self);
    return true;
}

bool pm_keep_failure(int kind, const char* format, va_list args) {
    PmConversion& conversion = pm_current();
    if (!conversion.entered) return false;
    conversion.failure_kind = kind;
    vsnprintf(conversion.failure_text, sizeof conversion.failure_text, format, args);
    return true;
}

void pm_mute_messages(bool muted) {
    pm_current().muted = muted;
}
