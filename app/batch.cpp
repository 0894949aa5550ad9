#include "app/batch.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "app/batch_internal.h"
#include "app/batch_jobs.h"
#include "app/batch_output.h"
#include "app/batch_signals.h"
#include "app/file_list.h"
#include "app/run.h"
#include "imagelib/kestrix.h"

// How a run of many files goes:
//
// 1. Every name is added to the file list (app/file_list.h) before
//    anything is converted, so that the total is known and clashing
//    outputs are found in the order of the list; then the output folder is
//    made. Whatever fails up to here fails before anything is written.
// 2. As many workers as the files, the processors (or --jobs) and the
//    limits on descriptors and memory allow, one thread each, take the
//    names in order and convert each as one conversion (pm_convert) of its
//    own: its messages come out together, labelled with the file's name,
//    once it is done and every file before it in the list has written its
//    own. A job that ends a file early holds that file's messages and goes
//    on with the next; one that has to hold a second file's, or whose
//    file has more to say than its conversion collects, waits for its
//    turn instead: at most one file's messages are held for each job. An
//    output is written unnamed in its folder (or under a temporary name
//    where the file system has no unnamed files) and put in place only
//    when its conversion succeeded.
// 3. The main thread waits for the workers, drawing the progress line on
//    a terminal, and reports the failures.
//
// The main thread's own work runs as a conversion too, so that its
// messages are escaped like the files' and a failure of it ends the run
// with status 1; it fails only before any worker starts. A worker that
// can't take the next name (the list can't be read back) stops the run:
// the other workers finish their files, and the files never started count
// as failed.
//
// SIGINT, SIGTERM and SIGHUP, and SIGPIPE from a standard error nobody
// reads, are taken by a thread of their own: it stops the starting of
// files, removes the temporary outputs and ends the program by that signal.
//
// Beside this file: one file's output in app/batch_output.cpp, the
// signals' thread in app/batch_signals.cpp, how many jobs fit at once in
// app/batch_jobs.cpp; what they share in app/batch_internal.h.

// Formatted here as pm_error would, which cuts a message shorter than
// this buffer.
void batch_unlock_and_fail(pthread_mutex_t* lock, const char* format, ...) {
    char text[1024];
    va_list values;
    va_start(values, format);
    vsnprintf(text, sizeof text, format, values);
    va_end(values);
    pthread_mutex_unlock(lock);
    pm_error("%s", text);
}

namespace {

// Whether every file before this one in the list has written its messages.
bool turn_of(const Batch& batch, uint64_t sequence) {
    for (unsigned k = 0; k < batch.worker_slots; ++k) {
        const Worker& w = batch.workers[k];
        if ((w.converting && w.sequence < sequence) ||
            (w.held_text != nullptr && w.held_sequence < sequence))
            return false;
    }
    return true;
}

}  // namespace

void batch_write_held_messages(Batch& batch) {
    for (;;) {
        Worker* next = nullptr;
        for (unsigned k = 0; k < batch.worker_slots; ++k) {
            Worker& w = batch.workers[k];
            if (w.held_text != nullptr && (next == nullptr || w.held_sequence < next->held_sequence))
                next = &w;
        }
        if (next == nullptr || !turn_of(batch, next->held_sequence)) break;
        pm_write_messages(next->held_text, next->held_length);
        free(next->held_text);
        next->held_text = nullptr;
    }
    pthread_cond_broadcast(&batch.message_turn);
}

namespace {

// Threads beyond this many only wait their turn for the processors; more
// jobs than this serve no list of files any better.
constexpr unsigned most_jobs = 256;

// --- the list ---

// --parents: an absolute name below the current folder keeps the folders
// below it (as find names them from $PWD); any other keeps all of its.
size_t folders_kept_from(const char* name, size_t length, const char* folder) {
    const size_t folder_length = folder ? strlen(folder) : 0;
    if (folder_length > 1 && length > folder_length + 1 && name[folder_length] == '/' &&
        memcmp(name, folder, folder_length) == 0)
        return folder_length + 1;
    return 0;
}

OutputSource output_source(const Batch& batch, const char* name, size_t length) {
    if (!batch.options->parents || name[0] != '/') return {0, false};
    size_t from = folders_kept_from(name, length, batch.working_folder.text);
    if (from == 0) from = folders_kept_from(name, length, batch.shell_folder);
    return {from, false};
}

// A name (NUL-terminated at length); with --recursive, a folder's PCX
// files instead.
void add_name(Batch& batch, const char* name, size_t length) {
    const CommandLine& options = *batch.options;
    if (length == 1 && name[0] == '-')
        pm_error("standard input ('-') can't be one of many files: convert it alone, without %s",
                 options.check ? "--check" : "--output-directory");
    struct stat info;
    if (options.recursive && stat(name, &info) == 0 && S_ISDIR(info.st_mode)) {
        struct stat output_folder;
        if (options.output_directory && stat(options.output_directory, &output_folder) == 0) {
            batch.walk.skips_folder = true;
            batch.walk.skipped_device = output_folder.st_dev;
            batch.walk.skipped_inode = output_folder.st_ino;
        }
        if (batch_walk_folder(&batch.walk, batch.list, name, length) == 0)
            pm_message("no PCX file (NAME.pcx) in the folder '%s'", name);
        return;
    }
    file_list_add(batch.list, name, length, output_source(batch, name, length));
}

// The current folder as getcwd has it and, where $PWD names the same
// folder by another way (a symbolic link on it), as $PWD has it.
void find_working_folder(Batch& batch) {
    NameBuffer& folder = batch.working_folder;
    name_buffer_reserve(&folder, 256);
    while (getcwd(folder.text, folder.capacity) == nullptr) {
        if (errno != ERANGE) {
            folder.text[0] = '\0';  // gone or unreadable: no name is below it
            break;
        }
        name_buffer_reserve(&folder, folder.capacity * 2);
    }
    const char* shell = getenv("PWD");
    struct stat here, there;
    if (shell && shell[0] == '/' && strcmp(shell, folder.text) != 0 && stat(".", &here) == 0 &&
        stat(shell, &there) == 0 && here.st_dev == there.st_dev && here.st_ino == there.st_ino)
        batch.shell_folder = shell;
}

FILE* open_list(const CommandLine& options, bool stdin_closed) {
    FILE* names = nullptr;
    if (strcmp(options.files_from, "-") != 0)
        names = fopen(options.files_from, "rb");
    else if (!stdin_closed)
        names = stdin;
    else
        errno = EBADF;  // closed when the program started
    if (names == nullptr)
        pm_error("can't open the list of files '%s': %s", options.files_from, strerror(errno));
    return names;
}

// The names of the --files-from list, one a line or, with --null, ended by
// NUL bytes, read into line. Empty names are passed over.
void add_listed_names(Batch& batch, FILE* names, NameBuffer* line) {
    const CommandLine& options = *batch.options;
    const int separator = options.null_separated ? '\0' : '\n';
    bool carriage_return_told = false;
    ssize_t length;
    while ((length = getdelim(&line->text, &line->capacity, separator, names)) > 0) {
        char* const text = line->text;
        if (text[length - 1] == separator) text[--length] = '\0';
        if (length == 0) continue;
        if (memchr(text, '\0', static_cast<size_t>(length)) != nullptr)
            pm_error("the list of files '%s' holds a NUL byte inside a name; "
                     "with NUL-separated names, give --null",
                     options.files_from);
        // A name may end in one, but one that names no file is a list
        // written with Windows line endings.
        struct stat info;
        if (separator == '\n' && text[length - 1] == '\r' && !carriage_return_told &&
            lstat(text, &info) != 0) {
            pm_message("the names in the list of files '%s' end in a carriage return "
                       "(Windows line endings), taken as part of each name: "
                       "give the list Unix line endings (dos2unix)",
                       options.files_from);
            carriage_return_told = true;
        }
        add_name(batch, text, static_cast<size_t>(length));
    }
    if (ferror(names))
        pm_error("can't read the list of files '%s': %s", options.files_from, strerror(errno));
    if (names != stdin) fclose(names);
}

// A standard descriptor left closed would be taken by the first file the
// run opens, and messages written into that file, or the list read from
// it. /dev/null takes the place of each; returns whether standard input
// was closed.
bool hold_standard_descriptors() {
    bool stdin_closed = false;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        stdin_closed = stdin_closed || fd == STDIN_FILENO;
        // The lowest free descriptor: this one, as those below are open.
        if (open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd)
            pm_error("can't open /dev/null: %s", strerror(errno));
    }
    return stdin_closed;
}

// --- the workers ---

// The next name of the list and its output's names (run by pm_convert).
// The buffers were made large enough for every name of the list.
void take_next(void* worker) {
    Worker& w = *static_cast<Worker*>(worker);
    const Batch& batch = *w.batch;
    w.taken = file_list_next(batch.list, &w.file, &w.name);
    if (!w.taken || batch.options->check) return;
    listed_output_name(w.name.text, w.file.source, batch.naming, &w.output_name);
    size_t length = 0;
    name_buffer_append(&w.output_path, &length, batch.directory);
    name_buffer_append(&w.output_path, &length, "/");
    const size_t folder_length = length;
    name_buffer_append(&w.output_path, &length, w.output_name.text);
    const char* slash = strrchr(w.output_path.text + folder_length, '/');
    w.output_base = slash ? slash + 1 : w.output_path.text + folder_length;
}

// Takes the next name, unless the run was stopped; a failure to take one
// stops it.
bool take(Worker& w) {
    Batch& batch = *w.batch;
    pthread_mutex_lock(&batch.list_lock);
    bool taken = false;
    if (!batch.stopped_early) {
        const PmConversionSetup setup = {nullptr, false, "the list of files", true, false};
        const int status = pm_convert(w.conversion, setup, take_next, &w);
        batch.stopped_early = status != 0;
        taken = status == 0 && w.taken;
        if (taken) {
            pthread_mutex_lock(&batch.message_lock);
            w.sequence = batch.started;
            w.converting = true;
            pthread_mutex_unlock(&batch.message_lock);
        }
        batch.started += taken;
    }
    pthread_mutex_unlock(&batch.list_lock);
    return taken;
}

// A file's collected messages (its conversion's sink): written now where
// their turn has come; otherwise the last of them held, if this job holds
// no other file's, or else written once their turn comes.
void take_messages(void* worker, const char* text, size_t length, bool last) {
    Worker& w = *static_cast<Worker*>(worker);
    Batch& batch = *w.batch;
    pthread_mutex_lock(&batch.message_lock);
    if (!turn_of(batch, w.sequence)) {
        if (last && w.held_text == nullptr) {
            w.held_text = static_cast<char*>(malloc(length));
            if (w.held_text != nullptr) {
                memcpy(w.held_text, text, length);
                w.held_length = length;
                w.held_sequence = w.sequence;
                pthread_mutex_unlock(&batch.message_lock);
                return;
            }
        }
        while (!turn_of(batch, w.sequence))
            pthread_cond_wait(&batch.message_turn, &batch.message_lock);
    }
    pm_write_messages(text, length);
    pthread_mutex_unlock(&batch.message_lock);
}

void* work(void* worker) {
    Worker& w = *static_cast<Worker*>(worker);
    Batch& batch = *w.batch;
    const CommandLine& options = *batch.options;
    while (take(w)) {
        w.skipped = false;
        w.folder = batch.directory_fd;
        const PmConversionSetup setup = {w.name.text, true,
                                         options.check ? "/dev/null" : w.output_path.text, true,
                                         !shows_trace(options)};
        const PmMessageSink sink = {take_messages, &w};
        pm_set_message_sink(w.conversion, &sink);
        const int status = pm_convert(w.conversion, setup, batch_convert_file, &w);
        pm_set_message_sink(w.conversion, nullptr);
        pthread_mutex_lock(&batch.message_lock);
        w.converting = false;
        batch_write_held_messages(batch);
        pthread_mutex_unlock(&batch.message_lock);
        pthread_mutex_lock(&batch.lock);
        batch_close_output_folder(w);
        ++batch.done;
        batch.failed += status != 0;
        batch.skipped += w.skipped;
        pthread_mutex_unlock(&batch.lock);
    }
    png_encoder_store_release(&w.png_encoders);
    pthread_mutex_lock(&batch.lock);
    --batch.running;
    pthread_cond_signal(&batch.stopped);
    pthread_mutex_unlock(&batch.lock);
    return nullptr;
}

bool start_thread(pthread_t* thread, void* (*start)(void*), void* argument) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, worker_stack_size);
    const int error = pthread_create(thread, &attributes, start, argument);
    pthread_attr_destroy(&attributes);
    errno = error;
    return error == 0;
}

// --- progress and the end ---

void show_progress(Batch& batch) {
    uint64_t done = 0, failed = 0;
    pthread_mutex_lock(&batch.lock);
    done = batch.done;
    failed = batch.failed;
    pthread_mutex_unlock(&batch.lock);
    pm_status("%llu of %llu files done, %llu failed", static_cast<unsigned long long>(done),
              static_cast<unsigned long long>(batch.total),
              static_cast<unsigned long long>(failed));
}

// Waits until every worker has stopped, redrawing the progress line ten
// times a second where it is shown.
void wait_for_workers(Batch& batch) {
    uint64_t shown = UINT64_MAX;
    pthread_mutex_lock(&batch.lock);
    while (batch.running > 0) {
        if (!batch.show_progress) {
            pthread_cond_wait(&batch.stopped, &batch.lock);
            continue;
        }
        if (batch.done != shown) {
            shown = batch.done;
            pthread_mutex_unlock(&batch.lock);
            show_progress(batch);
            pthread_mutex_lock(&batch.lock);
        }
        timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += 100 * 1000 * 1000;
        if (until.tv_nsec >= 1000 * 1000 * 1000) {
            until.tv_nsec -= 1000 * 1000 * 1000;
            ++until.tv_sec;
        }
        pthread_cond_timedwait(&batch.stopped, &batch.lock, &until);
    }
    pthread_mutex_unlock(&batch.lock);
    for (unsigned k = 0; k < batch.worker_count; ++k)
        pthread_join(batch.workers[k].thread, nullptr);
    if (batch.show_progress) pm_status_clear();
}

// The last line: how many failed, or else, how many were skipped.
void report(const Batch& batch) {
    const char* const skipped_as =
        batch.options->no_clobber ? "skipped as their outputs exist" : "skipped as up to date";
    const auto total = static_cast<unsigned long long>(batch.total);
    const auto skipped = static_cast<unsigned long long>(batch.skipped);
    const auto not_started =
        static_cast<unsigned long long>(batch.stopped_early ? batch.total - batch.started : 0);
    const auto failed = static_cast<unsigned long long>(batch.failed) + not_started;
    if (failed == 0) {
        if (skipped > 0) pm_message("%llu of %llu files %s", skipped, total, skipped_as);
        return;
    }
    char more[128] = "";
    if (not_started > 0 && skipped > 0)
        snprintf(more, sizeof more, " (%llu of them not started, %llu %s)", not_started, skipped,
                 skipped_as);
    else if (not_started > 0)
        snprintf(more, sizeof more, " (%llu of them not started)", not_started);
    else if (skipped > 0)
        snprintf(more, sizeof more, " (%llu %s)", skipped, skipped_as);
    pm_error("%llu of %llu files failed%s", failed, total, more);
}

// Everything after the signals are set up (run by pm_convert).
void run_batch(void* batch_to_run) {
    Batch& batch = *static_cast<Batch*>(batch_to_run);
    const CommandLine& options = *batch.options;

    FILE* listed = options.files_from ? open_list(options, batch.stdin_closed) : nullptr;
    batch.list = file_list_create(!options.check, batch.naming);
    if (options.parents) find_working_folder(batch);
    for (int i = 0; i < options.file_count; ++i)
        add_name(batch, options.files[i], strlen(options.files[i]));
    if (listed) add_listed_names(batch, listed, &batch.listed_line);
    name_buffer_free(&batch.listed_line);
    name_buffer_free(&batch.working_folder);
    folder_walk_free(&batch.walk);
    file_list_finish(batch.list);
    batch.total = file_list_count(batch.list);
    batch.show_progress = batch.total > 0 && isatty(STDERR_FILENO) && !pm_is_quiet();

    batch.directory_fd = -1;
    if (!options.check) {
        NameBuffer& directory = batch.directory_name;
        size_t length = 0;
        name_buffer_append(&directory, &length, options.output_directory);
        while (length > 1 && directory.text[length - 1] == '/') directory.text[--length] = '\0';
        batch.directory_fd = batch_make_directory(&directory, options.fsync != 0);
        batch.directory = directory.text;
    }

    unsigned jobs = options.jobs > 0 ? options.jobs : batch_processors_available();
    if (jobs > most_jobs) jobs = most_jobs;
    if (batch.total < jobs) jobs = static_cast<unsigned>(batch.total);
    if (jobs > 0) jobs = batch_jobs_that_fit(jobs, options);
    auto* const workers = static_cast<Worker*>(calloc(jobs ? jobs : 1, sizeof(Worker)));
    if (workers == nullptr) pm_error("out of memory for %u workers", jobs);
    pthread_mutex_lock(&batch.lock);  // the signals' thread looks at them
    batch.workers = workers;
    batch.worker_count = jobs;
    batch.worker_slots = jobs;
    pthread_mutex_unlock(&batch.lock);
    // Room for the longest name of the list, so that taking a name never
    // needs memory that could be missing.
    const size_t longest = file_list_longest_name(batch.list) + 1;
    const size_t output_longest = longest + strlen(batch.naming.extension);
    const size_t folder_length = batch.directory ? strlen(batch.directory) + 1 : 0;
    for (unsigned k = 0; k < jobs; ++k) {
        Worker& w = batch.workers[k];
        w.batch = &batch;
        w.number = k;
        w.folder = -1;
        w.conversion = pm_conversion_create();
        name_buffer_reserve(&w.name, longest);
        name_buffer_reserve(&w.other, longest);
        name_buffer_reserve(&w.output_name, output_longest);
        name_buffer_reserve(&w.output_path, folder_length + output_longest);
        name_buffer_reserve(&w.temp_path, folder_length + output_longest + 80);
        if (options.check) {
            w.discard = fopen("/dev/null", "wb");
            if (w.discard == nullptr) pm_error("can't open /dev/null: %s", strerror(errno));
            setvbuf(w.discard, w.output_buffer, _IOFBF, sizeof w.output_buffer);
        }
    }
    const unsigned prepared = jobs;
    pthread_mutex_lock(&batch.lock);
    for (unsigned k = 0; k < prepared; ++k) {
        if (!start_thread(&batch.workers[k].thread, work, &batch.workers[k])) {
            // The workers already started do the work.
            if (k == 0)
                batch_unlock_and_fail(&batch.lock, "can't start a thread: %s", strerror(errno));
            batch.worker_count = k;
            break;
        }
        ++batch.running;
    }
    pthread_mutex_unlock(&batch.lock);
    wait_for_workers(batch);

    for (unsigned k = 0; k < prepared; ++k) {
        Worker& w = batch.workers[k];
        if (w.discard) fclose(w.discard);
        pm_conversion_destroy(w.conversion);
        for (NameBuffer* buffer : {&w.name, &w.output_name, &w.output_path, &w.temp_path, &w.other})
            name_buffer_free(buffer);
    }
    file_list_destroy(batch.list);
    batch.list = nullptr;
    if (batch.directory_fd >= 0) close(batch.directory_fd);
    report(batch);
    name_buffer_free(&batch.directory_name);
}

}  // namespace

int run_many_files(const CommandLine& options) {
    // Kept until the program ends: a signal may come at any time until then.
    static Batch batch;
    batch.stdin_closed = hold_standard_descriptors();
    // Every thread started from here on has these signals blocked.
    batch.stopping = batch_stopping_signals();
    pthread_sigmask(SIG_BLOCK, &batch.stopping, nullptr);
    // An output that reaches the limit on file sizes (ulimit -f) fails with
    // "File too large", alone, instead of ending the run.
    signal(SIGXFSZ, SIG_IGN);
#ifdef M_ARENA_MAX
    // The workers allocate little; one heap keeps memory to one place.
    mallopt(M_ARENA_MAX, 1);
#endif

    batch.options = &options;
    const char* const extensions[] = {".ppm", ".png", ".pcx"};  // by OutputFormat
    batch.naming = {extensions[static_cast<int>(options.format)], options.parents != 0};
    batch.process = getpid();
    pthread_mutex_init(&batch.list_lock, nullptr);
    pthread_mutex_init(&batch.lock, nullptr);
    pthread_cond_init(&batch.stopped, nullptr);
    pthread_mutex_init(&batch.message_lock, nullptr);
    pthread_cond_init(&batch.message_turn, nullptr);
    pthread_t signal_thread;
    if (!start_thread(&signal_thread, batch_wait_for_signals, &batch))
        pm_error("can't start a thread: %s", strerror(errno));

    // Kept, like the batch, until the program ends. A plain assignment: a
    // function-local static with an initializer would bring in the C++
    // runtime's guards.
    static PmConversion* run;
    run = pm_conversion_create();
    const PmConversionSetup setup = {nullptr, false, "the output directory", true, false};
    return pm_convert(run, setup, run_batch, &batch);
}
