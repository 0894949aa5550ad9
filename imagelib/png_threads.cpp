// The two threads as a pipeline of two stages: the calling thread filters
// the rows and gathers them into parts, and a worker deflates each part,
// in order, while the next is gathered; the calling thread writes them.
#include "png_encoder.h"

#include <cstring>

namespace png_encoding {

// --- the worker: the second stage, deflating each part it is handed ---

void* work(void* encoder) {
    PngEncoder& e = *static_cast<PngEncoder*>(encoder);
    pthread_mutex_lock(&e.lock);
    for (;;) {
        while (!e.quit && (e.job < 0 || e.job_done)) pthread_cond_wait(&e.changed, &e.lock);
        if (e.quit) break;
        Part& p = e.slots[e.job];
        pthread_mutex_unlock(&e.lock);
        compress(e.settings, p);
        pthread_mutex_lock(&e.lock);
        e.job_done = true;
        pthread_cond_broadcast(&e.changed);
    }
    pthread_mutex_unlock(&e.lock);
    return nullptr;
}

// The slot the worker was handed, once it is compressed (the worker then
// waits for the next), or -1 when it holds none.
int take_from_worker(PngEncoder& e) {
    const int slot = e.job;
    if (slot < 0) return -1;
    pthread_mutex_lock(&e.lock);
    while (!e.job_done) pthread_cond_wait(&e.changed, &e.lock);
    e.job = -1;
    pthread_mutex_unlock(&e.lock);
    return slot;
}

void hand_to_worker(PngEncoder& e, int slot) {
    pthread_mutex_lock(&e.lock);
    e.job = slot;
    e.job_done = false;
    pthread_cond_broadcast(&e.changed);
    pthread_mutex_unlock(&e.lock);
}

void stop_worker(PngEncoder& e) {
    if (!e.worker_started) return;
    take_from_worker(e);
    pthread_mutex_lock(&e.lock);
    e.quit = true;
    pthread_cond_broadcast(&e.changed);
    pthread_mutex_unlock(&e.lock);
    pthread_join(e.worker, nullptr);
    e.worker_started = false;
}

// Whether there is a worker to hand parts to, starting it the first time.
bool have_worker(PngEncoder& e) {
    if (e.worker_started) return true;
    if (e.threads < 2) return false;
    e.job = -1;
    e.job_done = false;
    e.quit = false;
    // Without a thread the parts are compressed here, to the same bytes;
    // so too when there is no memory for both parts' deflate, which is
    // made here, before the thread, so that a run the one thread could
    // finish doesn't fail on the worker's. In an image of more than one
    // part, the first part either slot takes is a full one or follows a
    // full dictionary: deflate gets the window compress would give it.
    for (int s = 0; s < 2; ++s) {
        if (!make_deflater(e.settings, e.slots[s])) {
            e.threads = 1;
            return false;
        }
    }
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        e.threads = 1;
        return false;
    }
    pthread_attr_setstacksize(&attributes, worker_stack_bytes);
    const int error = pthread_create(&e.worker, &attributes, work, &e);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        e.threads = 1;
        return false;
    }
    e.worker_started = true;
    return true;
}

// The slot that takes the next part, with the end of the part just
// gathered in from as its dictionary.
void start_part(PngEncoder& e, int slot, const Part& from) {
    Part& p = e.slots[slot];
    const uint8_t* from_end = from.buffer + window_bytes + from.size;
    const size_t available = from.window + from.size;
    const size_t kept = available < window_bytes ? available : window_bytes;
    memmove(p.buffer + window_bytes - kept, from_end - kept, kept);
    p.window = kept;
    p.size = 0;
    p.last = false;
    e.filling = slot;
}

// The filling part is complete. With the worker, the two slots take
// turns: the worker deflates the part just gathered while this thread
// writes the one before (done by then) and gathers the next into its slot.
// Without it, the part is compressed and written here.
void part_complete(PngEncoder& e) {
    const int slot = e.filling;
    Part& p = e.slots[slot];
    p.last = e.gathered == e.image_bytes;
    if (!e.worker_started && (p.last || !have_worker(e))) {
        compress(e.settings, p);
        write_part(e, p);
        if (!p.last) start_part(e, slot, p);
        return;
    }
    const int before = take_from_worker(e);
    hand_to_worker(e, slot);
    if (before >= 0) write_part(e, e.slots[before]);
    if (p.last) {
        write_part(e, e.slots[take_from_worker(e)]);
        return;
    }
    start_part(e, 1 - slot, p);
}

// Appends filtered bytes to the parts.
void gather(PngEncoder& e, const uint8_t* bytes, size_t count) {
    while (count > 0) {
        Part& p = e.slots[e.filling];
        size_t room = part_bytes - p.size;
        const size_t take = count < room ? count : room;
        memcpy(p.buffer + window_bytes + p.size, bytes, take);
        p.size += take;
        e.gathered += take;
        bytes += take;
        count -= take;
        if (p.size == part_bytes || e.gathered == e.image_bytes) part_complete(e);
    }
}

}  // namespace png_encoding
