#include "app/batch.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "app/file_list.h"
#include "app/run.h"
#include "imagelib/kestrix.h"

// How a run of many files goes:
//
// 1. The output folder is made, then every name is added to the file list
//    (app/file_list.h) before anything is converted, so that the total is
//    known and clashing outputs are found in the order of the list.
// 2. Workers, one thread per job, take the names in order and convert
//    each as one conversion (pm_convert) of its own: its messages come out
//    together, labelled with the file's name, once it is done. An output
//    is written under a temporary name in the folder and renamed into
//    place only when its conversion succeeded.
// 3. The main thread waits for the workers, drawing the progress line on
//    a terminal, and reports the failures.
//
// SIGINT, SIGTERM and SIGHUP, and SIGPIPE from a standard error nobody
// reads, are taken by a thread of their own: it stops the starting of
// files, removes the temporary outputs and ends the program by that signal.

namespace {

constexpr size_t output_buffer_size = size_t{1} << 16;
constexpr size_t worker_stack_size = size_t{1} << 20;

struct Batch;

struct Worker {
    Batch* batch;
    unsigned number;
    pthread_t thread;
    PmConversion* conversion;
    ListedFile file;
    NameBuffer name;         // the input, as listed
    NameBuffer label;        // the name as messages show it
    NameBuffer output_name;  // NAME.ppm or NAME.png
    NameBuffer output_path;  // DIR/NAME.ppm or DIR/NAME.png
    NameBuffer temp_path;    // where the output is written until it is complete
    NameBuffer other;        // another file's name, for a message
    unsigned long temp_count;
    bool temp_exists;        // temp_path is ours and must go unless renamed
    FILE* output;
    FILE* discard;           // --check: decoded images go nowhere
    char output_buffer[output_buffer_size];
};

struct Batch {
    const CommandLine* options;
    const char* directory;   // the output folder, without a trailing slash; null with --check
    pid_t process;           // this program's, in the names of temporary outputs
    FileList* list;
    uint64_t total;
    bool show_progress;
    sigset_t stopping;       // the signals that end the run early

    // Guards everything below, the file list's order of taking, and every
    // worker's temp_path and temp_exists.
    pthread_mutex_t lock;
    pthread_cond_t stopped;  // a worker has stopped
    uint64_t done;
    uint64_t failed;
    unsigned running;        // workers not yet stopped
    Worker* workers;
    unsigned worker_count;
};

// --- names ---

void append(NameBuffer* buffer, size_t* length, const char* text, size_t count) {
    name_buffer_reserve(buffer, *length + count + 1);
    memcpy(buffer->text + *length, text, count);
    *length += count;
    buffer->text[*length] = '\0';
}

void append(NameBuffer* buffer, size_t* length, const char* text) {
    append(buffer, length, text, strlen(text));
}

// A file's name as its messages give it: as it is, unless it holds
// control characters (a newline would split a message line); then those
// and backslashes are written as C escapes.
void make_label(const char* name, NameBuffer* label) {
    size_t length = 0;
    bool plain = true;
    for (const char* c = name; *c && plain; ++c)
        plain = static_cast<unsigned char>(*c) >= 0x20 && *c != 0x7F;
    if (plain) {
        append(label, &length, name);
        return;
    }
    append(label, &length, "");
    for (const char* c = name; *c; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        char escaped[8];
        if (byte == '\n') {
            append(label, &length, "\\n");
        } else if (byte == '\t') {
            append(label, &length, "\\t");
        } else if (byte == '\r') {
            append(label, &length, "\\r");
        } else if (byte == '\\') {
            append(label, &length, "\\\\");
        } else if (byte < 0x20 || byte == 0x7F) {
            snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            append(label, &length, escaped);
        } else {
            append(label, &length, c, 1);
        }
    }
}

// Makes the folder and the folders above it that are missing.
void make_directory(const char* path) {
    NameBuffer partial = {nullptr, 0};
    const size_t length = strlen(path);
    name_buffer_reserve(&partial, length + 1);
    for (size_t end = 1; end <= length; ++end) {
        if (end < length && path[end] != '/') continue;
        memcpy(partial.text, path, end);
        partial.text[end] = '\0';
        if (mkdir(partial.text, 0777) != 0 && errno != EEXIST)
            pm_error("can't make the output directory '%s': %s", partial.text, strerror(errno));
    }
    name_buffer_free(&partial);
    struct stat info;
    if (stat(path, &info) != 0)
        pm_error("can't make the output directory '%s': %s", path, strerror(errno));
    if (!S_ISDIR(info.st_mode))
        pm_error("can't make the output directory '%s': %s", path, strerror(ENOTDIR));
    if (access(path, W_OK | X_OK) != 0)
        pm_error("can't write into the output directory '%s': %s", path, strerror(errno));
}

// --- the list ---

void add_name(FileList* list, const char* name, size_t length, bool checking) {
    if (length == 1 && name[0] == '-')
        pm_error("standard input ('-') can't be one of many files: convert it alone, without %s",
                 checking ? "--check" : "--output-directory");
    file_list_add(list, name, length);
}

// The names of the --files-from list, one a line or, with --null, ended by
// NUL bytes. Empty names are passed over.
void add_listed_names(FileList* list, const CommandLine& options, bool stdin_closed) {
    const bool from_stdin = strcmp(options.files_from, "-") == 0;
    FILE* names = nullptr;
    if (!from_stdin)
        names = fopen(options.files_from, "rb");
    else if (!stdin_closed)
        names = stdin;
    else
        errno = EBADF;  // closed when the program started
    if (names == nullptr)
        pm_error("can't open the list of files '%s': %s", options.files_from, strerror(errno));
    const int separator = options.null_separated ? '\0' : '\n';
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    while ((length = getdelim(&line, &capacity, separator, names)) > 0) {
        if (line[length - 1] == separator) --length;
        if (length == 0) continue;
        if (memchr(line, '\0', static_cast<size_t>(length)) != nullptr)
            pm_error("the list of files '%s' holds a NUL byte inside a name; "
                     "with NUL-separated names, give --null",
                     options.files_from);
        add_name(list, line, static_cast<size_t>(length), options.check);
    }
    if (ferror(names))
        pm_error("can't read the list of files '%s': %s", options.files_from, strerror(errno));
    free(line);
    if (!from_stdin) fclose(names);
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

// --- one file ---

// A fresh file in the output folder, never one that exists already.
void open_temporary_output(Worker& w) {
    Batch& batch = *w.batch;
    pthread_mutex_lock(&batch.lock);
    int fd = -1;
    while (fd < 0) {
        char suffix[64];
        snprintf(suffix, sizeof suffix, ".pcxconv-%ld-%u-%lu", static_cast<long>(batch.process),
                 w.number, w.temp_count++);
        size_t length = 0;
        append(&w.temp_path, &length, batch.directory);
        append(&w.temp_path, &length, "/.");
        // A name too long to carry the suffix gets a shorter one.
        if (strlen(w.output_name.text) + strlen(suffix) < 250)
            append(&w.temp_path, &length, w.output_name.text);
        append(&w.temp_path, &length, suffix);
        fd = open(w.temp_path.text, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            const int error = errno;
            pthread_mutex_unlock(&batch.lock);
            pm_error("can't create '%s': %s", w.temp_path.text, strerror(error));
        }
    }
    w.temp_exists = true;
    pthread_mutex_unlock(&batch.lock);
    w.output = fdopen(fd, "wb");
    if (w.output == nullptr) {
        close(fd);
        pm_error("can't write '%s': %s", w.temp_path.text, strerror(errno));
    }
    setvbuf(w.output, w.output_buffer, _IOFBF, sizeof w.output_buffer);
}

// The output is complete: closed, then renamed into place.
void finish_output(Worker& w) {
    pm_flush_output(w.output);
    FILE* const output = w.output;
    w.output = nullptr;
    if (fclose(output) != 0)
        pm_error("error writing %s: %s", w.output_path.text, strerror(errno));
    Batch& batch = *w.batch;
    pthread_mutex_lock(&batch.lock);
    if (rename(w.temp_path.text, w.output_path.text) != 0) {
        const int error = errno;
        pthread_mutex_unlock(&batch.lock);
        pm_error("can't rename '%s' to '%s': %s", w.temp_path.text, w.output_path.text,
                 strerror(error));
    }
    w.temp_exists = false;
    pthread_mutex_unlock(&batch.lock);
}

// After a failed conversion: the output not yet complete goes.
void discard_output(Worker& w) {
    if (w.output) fclose(w.output);
    w.output = nullptr;
    pthread_mutex_lock(&w.batch->lock);
    if (w.temp_exists) unlink(w.temp_path.text);
    w.temp_exists = false;
    pthread_mutex_unlock(&w.batch->lock);
}

// The conversion of one file (run by pm_convert).
void convert_file(void* worker) {
    Worker& w = *static_cast<Worker*>(worker);
    const Batch& batch = *w.batch;
    if (batch.options->check) {
        pcxconv_convert(w.name.text, *batch.options, w.discard);
        pm_flush_output(w.discard);
        return;
    }
    if (w.file.first_with_output != no_record) {
        file_list_name_at(batch.list, w.file.first_with_output, &w.other);
        pm_error("output file '%s' is also the output of '%s', earlier in the list: not converted",
                 w.output_path.text, w.other.text);
    }
    struct stat info;
    if (lstat(w.output_path.text, &info) == 0 &&
        file_list_find_input(batch.list, info.st_dev, info.st_ino, &w.other))
        pm_error("output file '%s' would replace the input '%s': not converted", w.output_path.text,
                 w.other.text);
    open_temporary_output(w);
    pcxconv_convert(w.name.text, *batch.options, w.output);
    finish_output(w);
}

void* work(void* worker) {
    Worker& w = *static_cast<Worker*>(worker);
    Batch& batch = *w.batch;
    for (;;) {
        pthread_mutex_lock(&batch.lock);
        const bool taken = file_list_next(batch.list, &w.file, &w.name);
        pthread_mutex_unlock(&batch.lock);
        if (!taken) break;

        make_label(w.name.text, &w.label);
        const char* output_name = "/dev/null";
        if (!batch.options->check) {
            output_file_name(w.name.text,
                             batch.options->format == OutputFormat::png ? ".png" : ".ppm",
                             &w.output_name);
            size_t length = 0;
            append(&w.output_path, &length, batch.directory);
            append(&w.output_path, &length, "/");
            append(&w.output_path, &length, w.output_name.text);
            output_name = w.output_path.text;
        }
        const int status =
            pm_convert(w.conversion, {w.label.text, true, output_name}, convert_file, &w);
        if (status != 0) discard_output(w);

        pthread_mutex_lock(&batch.lock);
        ++batch.done;
        batch.failed += status != 0;
        pthread_mutex_unlock(&batch.lock);
    }
    pthread_mutex_lock(&batch.lock);
    --batch.running;
    pthread_cond_signal(&batch.stopped);
    pthread_mutex_unlock(&batch.lock);
    return nullptr;
}

// --- signals ---

// The signals that end the run early; blocked in every thread but the one
// that waits for them. One ignored when the program started stays ignored:
// nohup and a shell's background jobs ignore signals and mean it. SIGPIPE
// is among them: a standard error nobody reads any more ends the run as a
// closed pipe ends a filter, but without leaving temporary outputs behind.
sigset_t stopping_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        struct sigaction action;
        if (sigaction(number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) continue;
        sigaddset(&signals, number);
    }
    return signals;
}

// Takes the batch's lock for good: no file starts and no output is renamed
// from then on. The temporary outputs go, then the signal ends the program.
void* wait_for_signals(void* batch_waited_for) {
    Batch& batch = *static_cast<Batch*>(batch_waited_for);
    int signal_number = 0;
    while (sigwait(&batch.stopping, &signal_number) != 0) {
    }
    pthread_mutex_lock(&batch.lock);
    for (unsigned k = 0; k < batch.worker_count; ++k) {
        if (batch.workers[k].temp_exists) unlink(batch.workers[k].temp_path.text);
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

unsigned processors_available() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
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

}  // namespace

int pcxconv_run_many(const CommandLine& options) {
    const bool stdin_closed = hold_standard_descriptors();
    // Kept until the program ends: a signal may come at any time until then.
    static Batch batch;
    // Every thread started from here on has these signals blocked.
    batch.stopping = stopping_signals();
    pthread_sigmask(SIG_BLOCK, &batch.stopping, nullptr);
#ifdef M_ARENA_MAX
    // The workers allocate little; one heap keeps memory to one place.
    mallopt(M_ARENA_MAX, 1);
#endif

    batch.options = &options;
    batch.process = getpid();
    pthread_mutex_init(&batch.lock, nullptr);
    pthread_cond_init(&batch.stopped, nullptr);
    pthread_t signal_thread;
    if (!start_thread(&signal_thread, wait_for_signals, &batch))
        pm_error("can't start a thread: %s", strerror(errno));

    NameBuffer directory = {nullptr, 0};
    if (!options.check) {
        size_t length = 0;
        append(&directory, &length, options.output_directory);
        while (length > 1 && directory.text[length - 1] == '/') directory.text[--length] = '\0';
        make_directory(directory.text);
        batch.directory = directory.text;
    }

    batch.list = file_list_create(!options.check);
    for (int i = 0; i < options.file_count; ++i)
        add_name(batch.list, options.files[i], strlen(options.files[i]), options.check);
    if (options.files_from) add_listed_names(batch.list, options, stdin_closed);
    file_list_finish(batch.list);
    batch.total = file_list_count(batch.list);
    batch.show_progress = batch.total > 0 && isatty(STDERR_FILENO) && !pm_is_quiet();

    const unsigned jobs = options.jobs > 0 ? options.jobs : processors_available();
    batch.worker_count = batch.total < jobs ? static_cast<unsigned>(batch.total) : jobs;
    batch.workers =
        static_cast<Worker*>(calloc(batch.worker_count ? batch.worker_count : 1, sizeof(Worker)));
    if (batch.workers == nullptr) pm_error("out of memory for %u workers", batch.worker_count);
    for (unsigned k = 0; k < batch.worker_count; ++k) {
        Worker& w = batch.workers[k];
        w.batch = &batch;
        w.number = k;
        w.conversion = pm_conversion_create();
        if (options.check) {
            w.discard = fopen("/dev/null", "wb");
            if (w.discard == nullptr) pm_error("can't open /dev/null: %s", strerror(errno));
            setvbuf(w.discard, w.output_buffer, _IOFBF, sizeof w.output_buffer);
        }
    }
    const unsigned prepared = batch.worker_count;
    pthread_mutex_lock(&batch.lock);
    for (unsigned k = 0; k < prepared; ++k) {
        if (!start_thread(&batch.workers[k].thread, work, &batch.workers[k])) {
            // The workers already started do the work.
            if (k == 0) {
                pthread_mutex_unlock(&batch.lock);
                pm_error("can't start a thread: %s", strerror(errno));
            }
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
        for (NameBuffer* buffer :
             {&w.name, &w.label, &w.output_name, &w.output_path, &w.temp_path, &w.other})
            name_buffer_free(buffer);
    }
    const uint64_t failed = batch.failed;
    file_list_destroy(batch.list);
    name_buffer_free(&directory);
    if (failed > 0)
        pm_error("%llu of %llu files failed", static_cast<unsigned long long>(failed),
                 static_cast<unsigned long long>(batch.total));
    return 0;
}
