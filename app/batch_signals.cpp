/*
 * Builds the set of signals that stop a many-files run and runs the thread that waits for them.
 * batch_stopping_signals leaves out any signal found ignored at start, so that it stays ignored.
 * When a signal arrives, batch_wait_for_signals takes the batch's lock and never gives it back. It
 * then removes the named temporary output of each started worker, writes any held messages in
 * their order and a count of how far the run got. Last it raises the same signal again with its
 * default action, so the program's exit status reports it.
 */
#include "app/batch_signals.h"

#include <csignal>
#include <cstdio>
#include <initializer_list>
#include <pthread.h>
#include <unistd.h>

#include "app/batch_internal.h"

sigset_t batch_stopping_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        struct sigaction action;
        // Passing nullptr as the new action only reads the current disposition; nothing is changed
        // here.
        if (sigaction(number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) continue;
        sigaddset(&signals, number);
    }
    return signals;
}

namespace {

// The files ended whose messages were held for their turn, then how far
// the run got; the caller holds the batch's lock. A job that holds the
// messages' lock (writing, or waiting for standard error) keeps what it
// has.
void say_where_it_stopped(Batch& batch) {
    // trylock, not lock: a job may hold this lock while blocked writing to standard error, and
    // waiting for it could hang the exit.
    if (pthread_mutex_trylock(&batch.message_lock) == 0) {
        for (;;) {
            Worker* next = nullptr;
            // Each round picks the lowest held_sequence, so messages held as 7, 3, 5 come out as
            // 3, 5, 7; clearing held_text after writing is what ends the loop.
            for (unsigned k = 0; k < batch.worker_slots; ++k) {
                Worker& w = batch.workers[k];
                if (w.held_text && (next == nullptr || w.held_sequence < next->held_sequence))
                    next = &w;
            }
            if (next == nullptr) break;
            (void)!write(STDERR_FILENO, next->held_text, next->held_length);
            next->held_text = nullptr;  // the program ends: not freed
        }
        pthread_mutex_unlock(&batch.message_lock);
    }
    const auto done = static_cast<unsigned long long>(batch.done);
    const auto total = static_cast<unsigned long long>(batch.total);
    const auto failed = static_cast<unsigned long long>(batch.failed);
    char text[256];
    int length;
    if (batch.options->check)
        length = snprintf(text, sizeof text,
                          "pcxconv: interrupted: %llu of %llu files checked, %llu failed\n",
                          done, total, failed);
    else
        length = snprintf(text, sizeof text,
                          "pcxconv: interrupted: %llu of %llu files done, %llu failed; "
                          "the same command with --update goes on from there\n",
                          done, total, failed);
    if (length > 0) (void)!write(STDERR_FILENO, text, static_cast<size_t>(length));
}

}  // namespace

void* batch_wait_for_signals(void* batch_waited_for) {
    Batch& batch = *static_cast<Batch*>(batch_waited_for);
    int signal_number = 0;
    // sigwait returns nonzero only on error; it is simply tried again until a signal is taken.
    while (sigwait(&batch.stopping, &signal_number) != 0) {
    }
    // Never unlocked: the program ends from here, and holding the lock keeps workers from naming
    // or creating outputs meanwhile.
    pthread_mutex_lock(&batch.lock);
    for (unsigned k = 0; k < batch.worker_count; ++k) {
        const Worker& w = batch.workers[k];
        if (w.temp_exists) unlinkat(w.folder, w.temp_base, 0);
    }
    if (batch.show_progress) (void)!write(STDERR_FILENO, "\n", 1);
    // On SIGPIPE standard error may be the closed pipe, so the summary is left out.
    if (signal_number != SIGPIPE) say_where_it_stopped(batch);
    // The default action, unblocked for this signal alone, makes raise end the process by the
    // signal itself; should it return, _exit gives the shell's code, e.g. 128 + 15 = 143 for
    // SIGTERM.
    signal(signal_number, SIG_DFL);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);
}
