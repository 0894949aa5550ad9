// The program's conversions: what is outside every conversion (the
// command line's messages and rows), the conversion of a process that
// converts one image, and pm_convert, which runs a conversion whole.
#include <cstdlib>
#include <type_traits>

#include "internal.h"
#include "kestrix.h"

namespace {

// Like every conversion in static storage these are ready as they are,
// all zero, so that starting the program runs no constructor and touches
// none of their pages.
static_assert(std::is_trivially_default_constructible_v<PmConversion>,
              "a conversion in static storage must need no constructor");
PmConversion outside;
PmConversion single;

}  // namespace

PmConversion& pm_outside_conversion() {
    return outside;
}

void pm_fail_outside_conversion() {
    exit(1);
}

PmConversion* pm_single_conversion() {
    single.input_on_stdin = true;
    single.lasting = true;
    return &single;
}

int pm_convert(PmConversion* conversion, const PmConversionSetup& setup,
               void (*body)(void* argument), void* argument) {
    conversion->setup = setup;
    conversion->running = true;
    conversion->muted = false;
    conversion->messages.holding = false;
    conversion->messages.length = 0;
    PmConversion* const outer = pm_make_current(conversion);
    const int status = pm_run_body(*conversion, body, argument);
    pm_run_clean_ups(*conversion);
    pm_close_files(*conversion);
    pm_release_rows(*conversion);
    pm_end_messages(*conversion);
    conversion->running = false;
    pm_make_current(outer);
    return status;
}
