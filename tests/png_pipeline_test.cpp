// The PNG encoder's two threads, with the deflater and the chunk writer
// replaced by fakes that record which part ran on which thread, in which
// order, and check the bytes and dictionary each part was given.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "imagelib/png_encoder.h"

using namespace png_encoding;

namespace {

enum EventKind { compress_begun, compress_ended, part_written };

struct Event {
    EventKind kind;
    int part;
    pthread_t thread;
    bool as_gathered;  // the part's bytes, dictionary and end flag are the stream's
    size_t fed_bytes;  // what the calling thread had handed the encoder by then
};

// What the fakes see; one encoder at a time.
struct Recorder {
    std::mutex lock;
    std::vector<Event> events;
    std::vector<uint8_t> stream;  // every filtered byte of the image
    size_t part_count = 0;
    useconds_t deflate_delay = 0;
    bool deflater_fails = false;
    std::atomic<size_t> fed{0};
};
Recorder recorder;

// The part a slot holds: the first 4 bytes of every part of the stream
// are its number.
int part_in(const Part& p) {
    uint32_t part;
    memcpy(&part, p.buffer + window_bytes, sizeof part);
    return static_cast<int>(part);
}

bool as_gathered(const Part& p, int part) {
    const std::vector<uint8_t>& s = recorder.stream;
    const size_t start = static_cast<size_t>(part) * part_bytes;
    const size_t size = std::min(part_bytes, s.size() - start);
    const size_t window = std::min(window_bytes, start);
    return p.size == size && p.window == window &&
           p.last == (static_cast<size_t>(part) + 1 == recorder.part_count) &&
           memcmp(p.buffer + window_bytes - window, s.data() + start - window, window + size) == 0;
}

void record(EventKind kind, const Part& p) {
    const int part = part_in(p);
    const bool same = as_gathered(p, part);
    std::lock_guard<std::mutex> hold(recorder.lock);
    recorder.events.push_back({kind, part, pthread_self(), same, recorder.fed.load()});
}

// What compress writes for a part, so that a part written before it was
// compressed, or another slot's output, shows.
size_t output_size_of(int part) { return 1000 + static_cast<size_t>(part); }

}  // namespace

namespace png_encoding {

bool make_deflater(const CompressionSettings&, Part&) { return !recorder.deflater_fails; }

void compress(const CompressionSettings&, Part& p) {
    record(compress_begun, p);
    if (recorder.deflate_delay) usleep(recorder.deflate_delay);
    p.error = nullptr;
    p.output_size = output_size_of(part_in(p));
    record(compress_ended, p);
}

void write_part(PngEncoder&, Part& p) {
    record(part_written, p);
    EXPECT_EQ(p.output_size, output_size_of(part_in(p))) << "part " << part_in(p);
}

}  // namespace png_encoding

namespace {

struct PipelineCase {
    const char* name;
    size_t image_bytes;
    size_t row_bytes;  // handed to the encoder this many at a time
    int threads;
    useconds_t deflate_delay;
    useconds_t row_delay;  // after each row
    bool deflater_fails;
    bool uses_worker;  // some parts are expected on the second thread
};

void PrintTo(const PipelineCase& c, std::ostream* os) { *os << c.name; }

// A deflate slow enough that the calling thread, even on a loaded machine, is
// seen gathering the next part while it runs.
constexpr useconds_t slow_deflate = 50000;

class Pipeline : public testing::TestWithParam<PipelineCase> {};

// Runs an image through the encoder's parts as the module does: the
// slots it allocates, the rows gathered, the worker stopped at the end.
std::vector<Event> run(const PipelineCase& c) {
    recorder.events.clear();
    recorder.stream.resize(c.image_bytes);
    for (size_t i = 0; i < c.image_bytes; ++i)
        recorder.stream[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    recorder.part_count = (c.image_bytes + part_bytes - 1) / part_bytes;
    // Each part starts with its number, as much of it as the part holds.
    for (uint32_t part = 0; part < recorder.part_count; ++part)
        memcpy(recorder.stream.data() + part * part_bytes, &part,
               std::min(sizeof part, c.image_bytes - part * part_bytes));
    recorder.deflate_delay = c.deflate_delay;
    recorder.deflater_fails = c.deflater_fails;
    recorder.fed = 0;

    auto* e = static_cast<PngEncoder*>(calloc(1, sizeof(PngEncoder)));
    pthread_mutex_init(&e->lock, nullptr);
    pthread_cond_init(&e->changed, nullptr);
    e->threads = c.threads;
    e->image_bytes = c.image_bytes;
    e->job = -1;
    for (int s = 0; s < 2; ++s)
        e->slots[s].buffer = static_cast<uint8_t*>(malloc(window_bytes + part_bytes));
    for (size_t at = 0; at < c.image_bytes; at += c.row_bytes) {
        const size_t n = std::min(c.row_bytes, c.image_bytes - at);
        recorder.fed = at + n;
        gather(*e, recorder.stream.data() + at, n);
        if (c.row_delay) usleep(c.row_delay);
    }
    stop_worker(*e);
    for (int s = 0; s < 2; ++s) free(e->slots[s].buffer);
    pthread_cond_destroy(&e->changed);
    pthread_mutex_destroy(&e->lock);
    free(e);
    return recorder.events;
}

TEST_P(Pipeline, EachPartDeflatedOnceAndWrittenHereInOrder) {
    const PipelineCase& c = GetParam();
    const std::vector<Event> events = run(c);
    const pthread_t caller = pthread_self();
    const int parts = static_cast<int>(recorder.part_count);
    ASSERT_EQ(events.size(), 3u * static_cast<size_t>(parts));

    int next_written = 0, compressing = 0, on_worker = 0;
    bool worker_known = false;
    pthread_t worker{};
    std::vector<int> begun(static_cast<size_t>(parts));
    std::vector<bool> ended(static_cast<size_t>(parts));
    for (const Event& ev : events) {
        EXPECT_TRUE(ev.as_gathered) << "part " << ev.part << ": bytes, dictionary or end flag";
        const size_t k = static_cast<size_t>(ev.part);
        const bool here = pthread_equal(ev.thread, caller);
        switch (ev.kind) {
        case compress_begun:
            EXPECT_EQ(begun[k]++, 0) << "part " << ev.part << " deflated again";
            EXPECT_LT(compressing++, 2) << "more parts deflated at once than there are threads";
            // Two slots: the part two back is written before this one is deflated.
            EXPECT_GE(next_written, ev.part - 1) << "part " << ev.part;
            if (!c.uses_worker) {
                EXPECT_TRUE(here) << "part " << ev.part;
            } else if (!here) {
                if (worker_known) {
                    EXPECT_TRUE(pthread_equal(ev.thread, worker)) << "part " << ev.part;
                }
                worker = ev.thread;
                worker_known = true;
                ++on_worker;
            }
            break;
        case compress_ended:
            EXPECT_EQ(begun[k], 1) << "part " << ev.part;
            --compressing;
            ended[k] = true;
            // While the worker deflates a part, the calling thread gathers the next
            // (looked at where the deflate is slow enough that a loaded machine shows it).
            if (!here && c.deflate_delay >= slow_deflate && ev.part + 1 < parts) {
                EXPECT_GT(ev.fed_bytes, static_cast<size_t>(ev.part + 1) * part_bytes)
                    << "part " << ev.part;
            }
            break;
        case part_written:
            EXPECT_EQ(ev.part, next_written++) << "written out of order";
            EXPECT_TRUE(ended[k]) << "part " << ev.part << " written before it was deflated";
            EXPECT_TRUE(here) << "part " << ev.part;
            break;
        }
    }
    EXPECT_EQ(next_written, parts);
    if (c.uses_worker) {
        EXPECT_GT(on_worker, 0) << "no part deflated on the worker";
    }
}

constexpr size_t part = part_bytes;
const PipelineCase cases[] = {
    // name, image bytes, row bytes, threads, deflate delay, row delay, deflater fails,
    // uses the worker
    {"DeflateSlowerThanRows", 6 * part + 12345, 3001, 2, slow_deflate, 0, false, true},
    {"RowsSlowerThanDeflate", 4 * part + 777, part / 3 + 1, 2, 0, 5000, false, true},
    {"WholePartsOnly", 3 * part, part / 4, 2, 2000, 0, false, true},
    {"RowsLongerThanAPart", 3 * part + 5, 2 * part + 1, 2, 2000, 0, false, true},
    {"OneThread", 5 * part + 1, 4099, 1, 0, 0, false, false},
    {"OnePartStaysHere", part, 999, 2, 0, 0, false, false},
    {"NoMemoryForTheWorkersDeflater", 3 * part + 1, 4099, 2, 0, 0, true, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, Pipeline, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<PipelineCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
