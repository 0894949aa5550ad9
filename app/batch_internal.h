// What the files of a many-files run (app/batch.cpp and the batch_*.cpp
// beside it) share: the run, its workers, and the failure that lets go of
// a lock.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <pthread.h>
#include <sys/types.h>
#include <type_traits>

#include "app/batch_walk.h"
#include "app/command_line.h"
#include "app/file_list.h"
#include "app/name_buffer.h"
#include "imagelib/image_writer.h"
#include "imagelib/kestrix.h"

constexpr size_t output_buffer_size = size_t{1} << 16;
constexpr size_t worker_stack_size = size_t{1} << 20;

struct Batch;

struct Worker {
    Batch* batch;
    unsigned number;
    pthread_t thread;
    PmConversion* conversion;
    ListedFile file;
    bool taken;              // the last take found a name
    bool skipped;            // --update: its output was up to date; --no-clobber: there
    NameBuffer name;         // the input, as listed
    NameBuffer output_name;  // its output inside the output folder (NAME.ppm, a/b/NAME.ppm)
    NameBuffer output_path;  // DIR/ and output_name
    NameBuffer temp_path;    // where the output is written until it is complete
    NameBuffer other;        // another file's name, for a message
    const char* output_base; // the last part of output_path, in its folder
    const char* temp_base;   // the last part of temp_path
    int folder;              // the output's folder: the batch's, or one below it (--parents)
    unsigned long temp_count;
    bool temp_exists;        // temp_base in folder is ours and must go unless renamed
    bool unnamed;            // output is an unnamed file, linked in once complete
    FILE* output;
    FILE* discard;           // --check: decoded images go nowhere
    PngEncoderStore png_encoders;  // the job's PNG encoder, from one file to the next
    // Under the batch's message_lock: the file being converted, by its
    // place in the list, and the messages of the one before it, held
    // until every file before that one has written its own.
    uint64_t sequence;
    bool converting;
    char* held_text;         // null: none held
    size_t held_length;
    uint64_t held_sequence;
    char output_buffer[output_buffer_size];
};

// The main thread's work runs as a conversion, which a failure leaves by
// a jump: whatever it allocates is kept here, where it stays reachable.
struct Batch {
    const CommandLine* options;
    OutputNaming naming;
    bool stdin_closed;       // when the program started
    NameBuffer listed_line;  // a line of the --files-from list
    FolderWalk walk;         // --recursive
    NameBuffer working_folder;  // the current folder, for --parents (getcwd)
    const char* shell_folder;   // the same as $PWD, where that differs; or null
    NameBuffer directory_name;
    const char* directory;   // the output folder, without a trailing slash; null with --check
    int directory_fd;        // that folder, opened once it was made
    pid_t process;           // this program's, in the names of temporary outputs
    FileList* list;
    uint64_t total;
    bool show_progress;
    sigset_t stopping;       // the signals that end the run early

    // Guards the file list's order of taking and what follows.
    pthread_mutex_t list_lock;
    uint64_t started;        // names taken
    bool stopped_early;      // a worker couldn't take the next name

    // Guards the order in which the files' messages are written, and
    // every worker's fields that say so. Taken while list_lock is held,
    // never the other way; never waited for while lock is held.
    pthread_mutex_t message_lock;
    pthread_cond_t message_turn;  // a file's messages were written, or a file ended
    unsigned worker_slots;        // workers made, started or not; set before any starts

    // Guards everything below, and every worker's folder, temp_base and
    // temp_exists. Never taken while list_lock is held, nor the other way.
    pthread_mutex_t lock;
    pthread_cond_t stopped;  // a worker has stopped
    uint64_t done;
    uint64_t failed;
    uint64_t skipped;
    unsigned running;        // workers not yet stopped
    Worker* workers;
    unsigned worker_count;
};

// A failure leaves a conversion by a jump (pm_convert), past every frame
// between pm_error and pm_convert: what lives there needs no destructor.
static_assert(std::is_trivially_destructible_v<Worker>, "a worker outlives no jump");
static_assert(std::is_trivially_destructible_v<Batch>, "the batch outlives no jump");

// Lets go of the lock, then fails with the message: no failure leaves a
// lock held. The values are taken before the lock goes (errno among
// them).
[[noreturn]] __attribute__((format(printf, 2, 3))) void batch_unlock_and_fail(
    pthread_mutex_t* lock, const char* format, ...);

// Writes the held messages whose turn has come, in the order of the list;
// the caller holds message_lock.
void batch_write_held_messages(Batch& batch);
