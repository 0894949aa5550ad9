// The two threads: the calling thread gathers the filtered rows into
// parts, and a worker compresses one part while the next is gathered.
#include "png_encoder.h"

#include <cstring>

namespace png_encoding {

// --- the worker ---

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

bool worker_done(PngEncoder& e) {
    pthread_mutex_lock(&e.lock);
    const bool done = e.job_done;
    pthread_mutex_unlock(&e.lock);
    return done;
}

void wait_for_worker(PngEncoder& e) {
    pthread_mutex_lock(&e.lock);
    while (!e.job_done) pthread_cond_wait(&e.changed, &e.lock);
    pthread_mutex_unlock(&e.lock);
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
    pthread_mutex_lock(&e.lock);
    while (e.job >= 0 && !e.job_done) pthread_cond_wait(&e.changed, &e.lock);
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

// The filling part is complete: compress it, here or on the worker, and
// write what is done.
void part_complete(PngEncoder& e) {
    const int slot = e.filling;
    Part& p = e.slots[slot];
    p.last = e.gathered == e.image_bytes;
    const int other = 1 - slot;
    const bool worker_busy = e.worker_started && e.job >= 0;
    if (worker_busy && !(p.last || !worker_done(e))) {
        // The worker's part is done: write it, and hand it this one.
        write_part(e, e.slots[e.job]);
        hand_to_worker(e, slot);
        start_part(e, other, p);
        return;
    }
    if (worker_busy) {
        // Both threads compress; the worker's part comes first.
        compress(e.settings, p);
        wait_for_worker(e);
        const int job = e.job;
        e.job = -1;
        write_part(e, e.slots[job]);
        write_part(e, p);
        if (!p.last) start_part(e, job, p);
        return;
    }
    if (!p.last && have_worker(e)) {
        hand_to_worker(e, slot);
        start_part(e, other, p);
        return;
    }
    compress(e.settings, p);
    write_part(e, p);
    if (!p.last) start_part(e, slot, p);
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
