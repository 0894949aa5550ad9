// The program's use of the decoder library (pcx/pcxconv.h): its messages
// printed as the program's own, in the order they come, and its failures
// ending the conversion as the program's own do.
#pragma once

#include "pcx/pcxconv.h"

// What the message callback needs: whether the header report is shown
// (--verbose), and whether trace messages are being held back.
struct PcxMessagePrinter {
    bool report;
    bool holding;
};

// The message callback: pm_message of the text. Trace messages, thousands
// of them, are held and written in batches until pcx_release_trace.
void pcx_print_message(void* printer, int kind, const char* text);

// After each call that may have traced: writes the held trace messages.
void pcx_release_trace(PcxMessagePrinter* printer);

// A decoder for the conversion, with the program's choices, freed when
// the conversion ends (or by pcx_end_decoder): a failure anywhere leaves
// nothing behind. allocator may be null.
pcxconv_decoder* pcx_new_decoder(const pcxconv_allocator* allocator, unsigned flags,
                                 PcxMessagePrinter* printer);
void pcx_end_decoder(pcxconv_decoder* decoder);

// Fails the conversion with the decoder's message, and for an
// uncompressed file the hint that --uncompressed reads it, unless status
// is PCXCONV_OK.
void pcx_check(const pcxconv_decoder* decoder, int status);
