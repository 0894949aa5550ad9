// The kinds of the decoder's messages and failures, as the library's
// interface names them (pcx/pcxconv.h): a failure of the kind
// pcx_failure_format is also what pm_error's plain 0 stands for.
#pragma once

#include "pcx/pcxconv.h"

constexpr int pcx_warning = PCXCONV_MESSAGE_WARNING;
constexpr int pcx_report = PCXCONV_MESSAGE_REPORT;
constexpr int pcx_trace = PCXCONV_MESSAGE_TRACE;

// Kinds of failure beyond the image library's own (pm_failure_resource,
// pm_failure_limit).
constexpr int pcx_failure_truncated = 16;     // the input ended before the image
constexpr int pcx_failure_uncompressed = 17;  // Encoding 0, not asked for
