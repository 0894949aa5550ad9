#include "pcx/rows.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/stat.h>

#include "imagelib/kestrix.h"
#include "pcx/source.h"

// --- the second pass ---

void pcx_begin_first_pass(FILE* in, PcxSecondPass* pass) {
    *pass = PcxSecondPass{};
    pass->state = pcx_decoder();
    pass->in = in;
    pass->rereadable = pm_is_rereadable(in);
    if (pass->rereadable) pass->data_offset = ftell(in);
}

PcxRows pcx_skip_rows(PcxSecondPass* pass, int requests_per_row, int request_length, int rows) {
    PcxSource s = pcx_stream_source(pass->in, pass->rereadable ? nullptr : pass);
    return pcx_decode_rows(s, pcx_decoder(), true, nullptr, requests_per_row, request_length,
                           rows);
}

void pcx_end_second_pass(PcxSecondPass* pass) {
    free(pass->kept);
    *pass = PcxSecondPass{};
}

// --- the row reader ---

namespace {

// Scan lines are decoded in batches of about this many bytes: large enough
// that a request is long, and, on one thread, small enough that a batch
// stays in the processor's cache. Two threads hand batches over, which
// costs a wake-up each, so theirs are larger.
constexpr size_t batch_bytes = size_t{128} << 10;
constexpr size_t batch_bytes_ahead = size_t{512} << 10;

// Batches decoded and not yet given back: one being converted, one ready,
// one being decoded.
constexpr int slot_count = 3;

struct Slot {
    uint8_t* lines;
    PcxRows got;
    bool full;
};

}  // namespace

struct PcxRowReader {
    // What is read.
    int requests_per_row;
    int request_length;
    size_t line_bytes;   // one scan line
    int batch_rows;
    int rows_left;       // not yet decoded
    PcxSource source;
    LineDecoder* state;  // the process-wide decoder, or the second pass's own
    bool traced;

    // Where the stream is to be left: a reader that moved it or left it
    // alone sets it here when it closes.
    FILE* in;
    bool reposition;
    long final_offset;   // set back to this (second pass from a stream)

    // Decoding ahead: the worker fills the slots in turn, the caller takes
    // them in the same order and gives each back with its next call.
    bool ahead;
    uint8_t* read_buffer;
    pthread_t worker;
    pthread_mutex_t lock;
    pthread_cond_t changed;
    Slot slots[slot_count];
    int to_fill;         // next slot the worker fills
    int to_take;         // next slot the caller takes
    bool holding;        // the caller has slots[to_take] in hand
    bool worker_done;
    bool stop;
};

namespace {

PcxRows decode_batch(PcxRowReader& r, uint8_t* lines) {
    const int wanted = r.rows_left < r.batch_rows ? r.rows_left : r.batch_rows;
    const PcxRows got = pcx_decode_rows(r.source, *r.state, r.traced, lines, r.requests_per_row,
                                        r.request_length, wanted);
    r.rows_left -= got.rows;
    return got;
}

bool all_given_back(const PcxRowReader& r) {
    if (r.holding) return false;
    for (const Slot& slot : r.slots)
        if (slot.full) return false;
    return true;
}

// The worker never writes or reports anything itself, except the trace,
// which it only decodes while the caller waits with every earlier row
// written.
void* decode_ahead(void* argument) {
    PcxRowReader& r = *static_cast<PcxRowReader*>(argument);
    pthread_mutex_lock(&r.lock);
    while (!r.stop && r.rows_left > 0) {
        Slot& slot = r.slots[r.to_fill];
        const bool traces = r.traced && pcx_traces_next_row(*r.state, r.requests_per_row);
        while (!r.stop && (slot.full || (traces && !all_given_back(r))))
            pthread_cond_wait(&r.changed, &r.lock);
        if (r.stop) break;
        pthread_mutex_unlock(&r.lock);
        const PcxRows got = decode_batch(r, slot.lines);
        pthread_mutex_lock(&r.lock);
        slot.got = got;
        slot.full = true;
        r.to_fill = (r.to_fill + 1) % slot_count;
        pthread_cond_broadcast(&r.changed);
        if (got.ended) break;
    }
    r.worker_done = true;
    pthread_cond_broadcast(&r.changed);
    pthread_mutex_unlock(&r.lock);
    return nullptr;
}

// How many scan lines make a batch of about `bytes`: at least 1, at most
// those still to read.
int rows_per_batch(const PcxRowReader& r, size_t bytes) {
    const size_t rows = r.line_bytes > 0 ? bytes / r.line_bytes : bytes;
    if (rows < 1) return 1;
    return rows < static_cast<size_t>(r.rows_left) ? static_cast<int>(rows) : r.rows_left;
}

uint8_t* allocate_batch(const PcxRowReader& r) {
    return static_cast<uint8_t*>(pm_allocrow(r.batch_rows, static_cast<int>(r.line_bytes)));
}

// Starts the worker, reading the file behind fd with pread from position
// (fd -1: the source is already set). Where anything fails, the reader
// stays on one thread.
void start_decoding_ahead(PcxRowReader& r, int fd, off_t position) {
    if (fd >= 0) {
        r.read_buffer = static_cast<uint8_t*>(malloc(pcx_read_ahead_block));
        if (r.read_buffer == nullptr) return;
    }
    const PcxSource alone = r.source;
    if (fd >= 0) r.source = pcx_file_source(fd, position, r.read_buffer, pcx_read_ahead_block);
    r.batch_rows = rows_per_batch(r, batch_bytes_ahead);
    for (Slot& slot : r.slots) slot.lines = allocate_batch(r);
    pthread_mutex_init(&r.lock, nullptr);
    pthread_cond_init(&r.changed, nullptr);
    r.ahead = pthread_create(&r.worker, nullptr, decode_ahead, &r) == 0;
    if (r.ahead) return;
    pthread_cond_destroy(&r.changed);
    pthread_mutex_destroy(&r.lock);
    for (int i = slot_count - 1; i >= 0; --i) pm_freerow(r.slots[i].lines);
    free(r.read_buffer);
    r.read_buffer = nullptr;
    r.source = alone;
}

// Bytes of the file behind fd from position on; -1 when unknown.
long long bytes_from(int fd, long position) {
    struct stat info;
    if (fd < 0 || position < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    return static_cast<long long>(info.st_size) - position;
}

PcxRowReader* new_reader(int requests_per_row, int request_length, int rows) {
    auto* r = static_cast<PcxRowReader*>(pm_allocrow(1, sizeof(PcxRowReader)));
    memset(r, 0, sizeof *r);
    r->requests_per_row = requests_per_row;
    r->request_length = request_length;
    r->line_bytes = static_cast<size_t>(requests_per_row) *
                    static_cast<size_t>(request_length > 0 ? request_length : 0);
    r->rows_left = rows;
    return r;
}

// A reader that stays on one thread has one batch.
void stay_alone(PcxRowReader& r) {
    r.batch_rows = rows_per_batch(r, batch_bytes);
    r.slots[0].lines = allocate_batch(r);
}

}  // namespace

PcxRowReader* pcx_open_rows(FILE* in, int requests_per_row, int request_length, int rows) {
    PcxRowReader* r = new_reader(requests_per_row, request_length, rows);
    r->source = pcx_stream_source(in, nullptr);
    r->state = &pcx_decoder();
    r->traced = true;
    r->in = in;
    if (pm_is_rereadable(in)) {
        const long position = ftell(in);
        if (bytes_from(fileno(in), position) >= pcx_decode_ahead_bytes) {
            start_decoding_ahead(*r, fileno(in), position);
            r->reposition = r->ahead;  // the stream didn't move
        }
    }
    if (!r->ahead) stay_alone(*r);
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
        if (static_cast<long long>(pass->kept_size) >= pcx_decode_ahead_bytes)
            start_decoding_ahead(*r, -1, 0);
        if (!r->ahead) stay_alone(*r);
        return r;
    }
    const int fd = fileno(pass->in);
    if (bytes_from(fd, pass->data_offset) >= pcx_decode_ahead_bytes)
        start_decoding_ahead(*r, fd, pass->data_offset);
    if (!r->ahead) {
        // Read through the stream itself, and put it back afterwards.
        r->final_offset = ftell(pass->in);
        if (r->final_offset < 0 || fseek(pass->in, pass->data_offset, SEEK_SET) != 0)
            pm_error("can't read the input a second time: %s", strerror(errno));
        r->source = pcx_stream_source(pass->in, nullptr);
        r->reposition = true;
        stay_alone(*r);
    }
    return r;
}

const uint8_t* pcx_next_rows(PcxRowReader* r, PcxRows* got) {
    if (!r->ahead) {
        if (r->rows_left <= 0) return nullptr;
        *got = decode_batch(*r, r->slots[0].lines);
        if (got->ended) r->rows_left = 0;
        return r->slots[0].lines;
    }
    pthread_mutex_lock(&r->lock);
    if (r->holding) {
        r->slots[r->to_take].full = false;
        r->to_take = (r->to_take + 1) % slot_count;
        r->holding = false;
        pthread_cond_broadcast(&r->changed);
    }
    Slot& slot = r->slots[r->to_take];
    while (!slot.full && !r->worker_done) pthread_cond_wait(&r->changed, &r->lock);
    const bool taken = slot.full;
    if (taken) {
        r->holding = true;
        *got = slot.got;
    }
    pthread_mutex_unlock(&r->lock);
    return taken ? slot.lines : nullptr;
}

void pcx_close_rows(PcxRowReader* r) {
    if (r->ahead) {
        pthread_mutex_lock(&r->lock);
        r->stop = true;
        pthread_cond_broadcast(&r->changed);
        pthread_mutex_unlock(&r->lock);
        pthread_join(r->worker, nullptr);
        pthread_cond_destroy(&r->changed);
        pthread_mutex_destroy(&r->lock);
        if (r->traced) {
            // The worker read the file on its own; the stream is moved to
            // where it would be had the decoder read it.
            r->final_offset = static_cast<long>(pcx_file_source_position(r->source));
        }
    }
    if (r->reposition && fseek(r->in, r->final_offset, SEEK_SET) != 0)
        pm_error("can't set the input back: %s", strerror(errno));
    for (int i = slot_count - 1; i >= 0; --i)
        if (r->slots[i].lines) pm_freerow(r->slots[i].lines);
    free(r->read_buffer);
    pm_freerow(r);
}

void pcx_end_of_rows(PcxRowReader* r) {
    pcx_close_rows(r);
    pcx_end_of_input();
}
