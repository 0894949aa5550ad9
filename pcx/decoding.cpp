/*
 * Routes the decoder library's messages and failures into the program's own: report text is
 * dropped unless asked for, trace text opens a hold that pcx_release_trace closes, and failing
 * statuses end the conversion.
 */
#include "pcx/decoding.h"

#include "imagelib/kestrix.h"

void pcx_print_message(void* printer, int kind, const char* text) {
    auto* p = static_cast<PcxMessagePrinter*>(printer);
    if (kind == PCXCONV_MESSAGE_REPORT && !p->report) return;
    // Only the first trace message starts the hold; later ones join it until released.
    if (kind == PCXCONV_MESSAGE_TRACE && !p->holding) {
        pm_message_hold();
        p->holding = true;
    }
    pm_message("%s", text);
}

void pcx_release_trace(PcxMessagePrinter* printer) {
    if (!printer->holding) return;
    printer->holding = false;
    pm_message_release();
}

namespace {

void destroy_decoder(void* decoder) {
    pcxconv_destroy(static_cast<pcxconv_decoder*>(decoder));
}

}  // namespace

pcxconv_decoder* pcx_new_decoder(const pcxconv_allocator* allocator, unsigned flags,
                                 PcxMessagePrinter* printer) {
    pcxconv_decoder* decoder = pcxconv_create(allocator, nullptr);
    if (decoder == nullptr) pm_error("out of memory for the decoder");
    // Registered so that a pm_error after creation still frees the decoder.
    pm_at_conversion_end(destroy_decoder, decoder);
    pcx_check(decoder, pcxconv_set_flags(decoder, flags));
    pcx_check(decoder, pcxconv_set_message_callback(decoder, pcx_print_message, printer));
    return decoder;
}

void pcx_end_decoder(pcxconv_decoder* decoder) {
    // Cancelled first, so the conversion's end doesn't destroy it a second time.
    pm_cancel_clean_up(destroy_decoder, decoder);
    pcxconv_destroy(decoder);
}

void pcx_check(const pcxconv_decoder* decoder, int status) {
    if (status == PCXCONV_OK || status == PCXCONV_END) return;
    if (status == PCXCONV_ERROR_UNCOMPRESSED)
        pm_error_with_hint("an uncompressed file: --uncompressed reads it", "%s",
                           pcxconv_message(decoder));
    const char* message = pcxconv_message(decoder);
    // Falls back to the status text when the decoder left no message.
    pm_error("%s", *message ? message : pcxconv_status_text(status));
}
