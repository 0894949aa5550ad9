#include "app/batch_signals.h"

#include <csignal>
#include <initializer_list>
#include <pthread.h>
#include <unistd.h>

#include "app/batch_internal.h"

sigset_t batch_stopping_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        struct sigaction action;
        if (sigaction(number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) continue;
        sigaddset(&signals, number);
    }
    return signals;
}

void* batch_wait_for_signals(void* batch_waited_for) {
    Batch& batch = *static_cast<Batch*>(batch_waited_for);
    int signal_number = 0;
    while (sigwait(&batch.stopping, &signal_number) != 0) {
    }
    pthread_mutex_lock(&batch.lock);
    for (unsigned k = 0; k < batch.worker_count; ++k) {
        const Worker& w = batch.workers[k];
        if (w.temp_exists) unlinkat(w.folder, w.temp_base, 0);
    }
    if (batch.show_progress) (void)!write(STDERR_FILENO, "\n", 1);
    signal(signal_number, SIG_DFL);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);
}
