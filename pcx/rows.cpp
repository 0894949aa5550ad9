#include "pcx/rows.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "imagelib/kestrix.h"
#include "pcx/source.h"

// --- the first pass ---

PcxRows pcx_skip_rows(PcxSecondPass* pass, int requests_per_row, int request_length, int rows) {
    PcxSource s = pcx_stream_source(pass->in, pass->rereadable ? nullptr : pass);
    return pcx_decode_rows(s, pass->input->decoder, &pass->input->offset, nullptr,
                           requests_per_row, request_length, rows);
}

// --- the row reader ---

namespace {

// Rows are decoded in batches of about this many bytes: large enough
// that a request is long, small enough that a batch stays in the
// processor's cache while it is converted.
constexpr size_t batch_bytes = size_t{128} << 10;

}  // namespace

struct PcxRowReader {
    int requests_per_row;
    int request_length;
    size_t row_bytes;
    int batch_rows;
    int rows_left;       // not yet decoded
    uint8_t* batch;
    PcxSource source;
    LineDecoder* state;  // the input's decoder, or the second pass's own
    long* offset;        // the input's, or null for the second pass, which isn't traced
    FILE* in;
    bool reposition;     // the second pass moved the stream: set it back to
    long final_offset;   // this when the reader closes
    FILE* spilled;       // the temporary file the second pass reads, if any
};
// A failure jumps past the reader to its conversion's end, which frees it
// as rows' memory: it must need no destructor.
static_assert(std::is_trivially_destructible_v<PcxRowReader>, "the reader lives across a jump");

namespace {

PcxRowReader* new_reader(int requests_per_row, int request_length, int rows) {
    auto* r = new (pm_allocrow(1, sizeof(PcxRowReader))) PcxRowReader{};
    r->requests_per_row = requests_per_row;
    r->request_length = request_length;
    r->row_bytes = static_cast<size_t>(requests_per_row) *
                   static_cast<size_t>(request_length > 0 ? request_length : 0);
    r->rows_left = rows;
    const size_t fit = r->row_bytes > 0 ? batch_bytes / r->row_bytes : batch_bytes;
    r->batch_rows = fit < 1                           ? 1
                    : fit < static_cast<size_t>(rows) ? static_cast<int>(fit)
                                                      : rows;
    return r;
}

}  // namespace

PcxRowReader* pcx_open_rows(PcxInput* in, int requests_per_row, int request_length, int rows) {
    PcxRowReader* r = new_reader(requests_per_row, request_length, rows);
    r->source = pcx_stream_source(in->file, nullptr);
    r->state = &in->decoder;
    r->offset = &in->offset;
    r->in = in->file;
    return r;
}

PcxRowReader* pcx_open_second_pass(PcxSecondPass* pass, int requests_per_row,
                                   int request_length, int rows) {
    PcxRowReader* r = new_reader(requests_per_row, request_length, rows);
    r->state = &pass->state;
    r->in = pass->in;
    if (pass->spilled) {
        // Read the temporary file from its start, in place like any stream.
        if (fflush(pass->spilled) != 0 || fseek(pass->spilled, 0, SEEK_SET) != 0)
            pm_error_of_kind(pm_failure_resource,
                             "can't read back the temporary file that holds the image data: %s",
                     strerror(errno));
        r->source = pcx_stream_source(pass->spilled, nullptr);
        r->spilled = pass->spilled;
        return r;
    }
    if (!pass->rereadable) {
        r->source = pcx_memory_source(pass->kept, pass->kept_size);
        return r;
    }
    // Read through the stream itself, and put it back afterwards.
    r->final_offset = ftell(pass->in);
    if (r->final_offset < 0 || fseek(pass->in, pass->data_offset, SEEK_SET) != 0)
        pm_error_of_kind(pm_failure_resource, "can't read the input a second time: %s",
                         strerror(errno));
    r->source = pcx_stream_source(pass->in, nullptr);
    r->reposition = true;
    return r;
}

int pcx_batch_rows(const PcxRowReader* r) {
    return r->batch_rows;
}

PcxRows pcx_next_rows_into(PcxRowReader* r, uint8_t* out, int rows) {
    if (r->rows_left <= 0 || rows <= 0) return {0, false};
    int wanted = r->rows_left < r->batch_rows ? r->rows_left : r->batch_rows;
    if (rows < wanted) wanted = rows;
    const PcxRows got = pcx_decode_rows(r->source, *r->state, r->offset, out,
                                        r->requests_per_row, r->request_length, wanted);
    // The temporary file holds every byte the first pass took: it ends
    // early only when it can't be read.
    if (got.ended && r->spilled && ferror(r->spilled))
        pm_error_of_kind(pm_failure_resource,
                         "can't read back the temporary file that holds the image data: %s",
                         strerror(errno));
    r->rows_left = got.ended ? 0 : r->rows_left - got.rows;
    return got;
}

uint8_t* pcx_next_rows(PcxRowReader* r, PcxRows* got) {
    if (r->rows_left <= 0) return nullptr;
    // The batch's memory is taken only by a reader that decodes into it.
    if (r->batch == nullptr)
        r->batch =
            static_cast<uint8_t*>(pm_allocrow(r->batch_rows, static_cast<int>(r->row_bytes)));
    *got = pcx_next_rows_into(r, r->batch, r->batch_rows);
    return r->batch;
}

void pcx_close_rows(PcxRowReader* r) {
    if (r->reposition && fseek(r->in, r->final_offset, SEEK_SET) != 0)
        pm_error_of_kind(pm_failure_resource, "can't set the input back: %s", strerror(errno));
    if (r->batch) pm_freerow(r->batch);
    r->~PcxRowReader();
    pm_freerow(r);
}

void pcx_end_of_rows(PcxRowReader* r) {
    pcx_close_rows(r);
    pcx_end_of_input();
}
