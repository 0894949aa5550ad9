// The signals that end a many-files run early (SIGINT, SIGTERM, SIGHUP,
// SIGPIPE), taken by a thread of their own.
#pragma once

#include <csignal>

// The signals that end the run early; blocked in every thread but the one
// that waits for them. One ignored when the program started stays ignored:
// nohup and a shell's background jobs ignore signals and mean it. SIGPIPE
// is among them: a standard error nobody reads any more ends the run as a
// closed pipe ends a filter, but without leaving temporary outputs behind.
sigset_t batch_stopping_signals();

// The signals' thread (on a Batch). Takes the batch's lock for good: no
// file starts and no output is put in place from then on. The named
// temporary outputs go (unnamed ones go with the process), then the
// signal ends the program.
void* batch_wait_for_signals(void* batch_waited_for);
