#include "pcx/rows.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "imagelib/kestrix.h"
#include "pcx/source.h"

// --- the second pass ---

void pcx_begin_first_pass(PcxInput* in, PcxSecondPass* pass) {
    *pass = PcxSecondPass{};
    pass->input = in;
    pass->state = in->decoder;
    pass->in = in->file;
    pass->rereadable = pm_is_rereadable(in->file);
    if (pass->rereadable) pass->data_offset = ftell(in->file);
}

PcxRows pcx_skip_rows(PcxSecondPass* pass, int requests_per_row, int request_length, int rows) {
    PcxSource s = pcx_stream_source(pass->in, pass->rereadable ? nullptr : pass);
    return pcx_decode_rows(s, pass->input->decoder, true, nullptr, requests_per_row,
                           request_length, rows);
}

void pcx_end_second_pass(PcxSecondPass* pass) {
    pm_freerow(pass->kept);
    *pass = PcxSecondPass{};
}

// --- the row reader ---

namespace {

// Scan lines are decoded in batches of about this many bytes: large enough
// that a request is long, small enough that a batch stays in the
// processor's cache while it is converted.
constexpr size_t batch_bytes = size_t{128} << 10;

}  // namespace

struct PcxRowReader {
    int requests_per_row;
    int request_length;
    size_t line_bytes;   // one scan line
    int batch_rows;
    int rows_left;       // not yet decoded
    uint8_t* lines;      // the batch
    PcxSource source;
    LineDecoder* state;  // the input's decoder, or the second pass's own
    bool traced;
    FILE* in;
    bool reposition;     // the second pass moved the stream: set it back to
    long final_offset;   // this when the reader closes
};

namespace {

PcxRowReader* new_reader(int requests_per_row, int request_length, int rows) {
    auto* r = new (pm_allocrow(1, sizeof(PcxRowReader))) PcxRowReader{};
    r->requests_per_row = requests_per_row;
    r->request_length = request_length;
    r->line_bytes = static_cast<size_t>(requests_per_row) *
                    static_cast<size_t>(request_length > 0 ? request_length : 0);
    r->rows_left = rows;
    const size_t batch = r->line_bytes > 0 ? batch_bytes / r->line_bytes : batch_bytes;
    r->batch_rows = batch < 1 ? 1 : batch < static_cast<size_t>(rows) ? static_cast<int>(batch) : rows;
    r->lines = static_cast<uint8_t*>(pm_allocrow(r->batch_rows, static_cast<int>(r->line_bytes)));
    return r;
}

}  // namespace

PcxRowReader* pcx_open_rows(PcxInput* in, int requests_per_row, int request_length, int rows) {
    PcxRowReader* r = new_reader(requests_per_row, request_length, rows);
    r->source = pcx_stream_source(in->file, nullptr);
    r->state = &in->decoder;
    r->traced = true;
    r->in = in->file;
    return r;
}

PcxRowReader* pcx_open_second_pass(PcxSecondPass* pass, int requests_per_row,
                                   int request_length, int rows) {
    PcxRowReader* r = new_reader(requests_per_row, request_length, rows);
    r->state = &pass->state;
    r->traced = false;
    r->in = pass->in;
    if (!pass->rereadable) {
        r->source = pcx_memory_source(pass->kept, pass->kept_size);
        return r;
    }
    // Read through the stream itself, and put it back afterwards.
    r->final_offset = ftell(pass->in);
    if (r->final_offset < 0 || fseek(pass->in, pass->data_offset, SEEK_SET) != 0)
        pm_error("can't read the input a second time: %s", strerror(errno));
    r->source = pcx_stream_source(pass->in, nullptr);
    r->reposition = true;
    return r;
}

const uint8_t* pcx_next_rows(PcxRowReader* r, PcxRows* got) {
    if (r->rows_left <= 0) return nullptr;
    const int wanted = r->rows_left < r->batch_rows ? r->rows_left : r->batch_rows;
    *got = pcx_decode_rows(r->source, *r->state, r->traced, r->lines, r->requests_per_row,
                           r->request_length, wanted);
    r->rows_left = got->ended ? 0 : r->rows_left - got->rows;
    return r->lines;
}

void pcx_close_rows(PcxRowReader* r) {
    if (r->reposition && fseek(r->in, r->final_offset, SEEK_SET) != 0)
        pm_error("can't set the input back: %s", strerror(errno));
    pm_freerow(r->lines);
    r->~PcxRowReader();
    pm_freerow(r);
}

void pcx_end_of_rows(PcxRowReader* r) {
    pcx_close_rows(r);
    pcx_end_of_input();
}
