#include "app/batch.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <initializer_list>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <type_traits>
#include <unistd.h>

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
//    once it is done. An output is written under a temporary name in its
//    folder and renamed into place only when its conversion succeeded.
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

namespace {

constexpr size_t output_buffer_size = size_t{1} << 16;
constexpr size_t worker_stack_size = size_t{1} << 20;

// Threads beyond this many only wait their turn for the processors; more
// jobs than this serve no list of files any better.
constexpr unsigned most_jobs = 256;

// What a job may take beside its worker and its stack: its conversion's
// own state (under half a MiB) and the most that converting one file
// takes (a 256-colour image from a pipe keeps up to 3 MiB of encoded
// data, and 5 MiB while that grows), with room to spare.
constexpr size_t conversion_memory = size_t{8} << 20;

// Descriptors kept free for the run itself beside its jobs.
constexpr unsigned spare_descriptors = 2;

struct Batch;

struct Worker {
    Batch* batch;
    unsigned number;
    pthread_t thread;
    PmConversion* conversion;
    ListedFile file;
    bool taken;              // the last take found a name
    bool skipped;            // --update: its output was up to date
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
    FILE* output;
    FILE* discard;           // --check: decoded images go nowhere
    char output_buffer[output_buffer_size];
};

// The main thread's work runs as a conversion, which a failure leaves by
// a jump: whatever it allocates is kept here, where it stays reachable.
struct Batch {
    const CommandLine* options;
    OutputNaming naming;
    bool stdin_closed;       // when the program started
    NameBuffer listed_line;  // a line of the --files-from list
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
// them). Formatted here as pm_error would, which cuts a message shorter
// than this buffer.
[[noreturn]] __attribute__((format(printf, 2, 3))) void unlock_and_fail(pthread_mutex_t* lock,
                                                                        const char* format, ...) {
    char text[1024];
    va_list values;
    va_start(values, format);
    vsnprintf(text, sizeof text, format, values);
    va_end(values);
    pthread_mutex_unlock(lock);
    pm_error("%s", text);
}

// --- names ---

// Makes the folder and the folders above it that are missing, and opens it.
int make_directory(NameBuffer* path) {
    const size_t length = strlen(path->text);
    for (size_t end = 1; end <= length; ++end) {
        if (end < length && path->text[end] != '/') continue;
        path->text[end] = '\0';
        const int error = mkdir(path->text, 0777) != 0 && errno != EEXIST ? errno : 0;
        if (end < length) path->text[end] = '/';
        if (error)
            pm_error("can't make the output directory '%.*s': %s", static_cast<int>(end),
                     path->text, strerror(error));
    }
    const char* const path_text = path->text;
    const int fd = open(path_text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        pm_error("can't make the output directory '%s': %s", path_text, strerror(errno));
    if (faccessat(fd, ".", W_OK | X_OK, 0) != 0)
        pm_error("can't write into the output directory '%s': %s", path_text, strerror(errno));
    return fd;
}

// --- the list ---

void add_name(FileList* list, const char* name, size_t length, bool checking) {
    if (length == 1 && name[0] == '-')
        pm_error("standard input ('-') can't be one of many files: convert it alone, without %s",
                 checking ? "--check" : "--output-directory");
    file_list_add(list, name, length);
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
void add_listed_names(FileList* list, const CommandLine& options, FILE* names, NameBuffer* line) {
    const int separator = options.null_separated ? '\0' : '\n';
    ssize_t length;
    while ((length = getdelim(&line->text, &line->capacity, separator, names)) > 0) {
        const char* const text = line->text;
        if (text[length - 1] == separator) --length;
        if (length == 0) continue;
        if (memchr(text, '\0', static_cast<size_t>(length)) != nullptr)
            pm_error("the list of files '%s' holds a NUL byte inside a name; "
                     "with NUL-separated names, give --null",
                     options.files_from);
        add_name(list, text, static_cast<size_t>(length), options.check);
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

// --- one file ---

// The next name of the list and its output's names (run by pm_convert).
// The buffers were made large enough for every name of the list.
void take_next(void* worker) {
    Worker& w = *static_cast<Worker*>(worker);
    const Batch& batch = *w.batch;
    w.taken = file_list_next(batch.list, &w.file, &w.name);
    if (!w.taken || batch.options->check) return;
    output_file_name(w.name.text, batch.naming, &w.output_name);
    size_t length = 0;
    name_buffer_append(&w.output_path, &length, batch.directory);
    name_buffer_append(&w.output_path, &length, "/");
    const size_t folder_length = length;
    name_buffer_append(&w.output_path, &length, w.output_name.text);
    const char* slash = strrchr(w.output_path.text + folder_length, '/');
    w.output_base = slash ? slash + 1 : w.output_path.text + folder_length;
}

// The folders of the output below the output folder (--parents), made
// where they are missing and walked one at a time from the one above, so
// that a symbolic link planted among them is never followed out of it.
void open_output_folder(Worker& w) {
    const Batch& batch = *w.batch;
    char* const name = w.output_name.text;
    const int shown_before = static_cast<int>(strlen(batch.directory)) + 1;  // "DIR/"
    for (char* slash = strchr(name, '/'); slash != nullptr; slash = strchr(slash + 1, '/')) {
        const int shown = shown_before + static_cast<int>(slash - name);
        const char* part = slash;
        while (part > name && part[-1] != '/') --part;
        *slash = '\0';
        const bool made = mkdirat(w.folder, part, 0777) == 0;
        const int error = made || errno == EEXIST ? 0 : errno;
        const int next = error ? -1 : openat(w.folder, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW |
                                                                 O_CLOEXEC);
        const int open_error = errno;
        struct stat info;
        const bool link = next < 0 && (open_error == ELOOP || open_error == ENOTDIR) &&
                          fstatat(w.folder, part, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISLNK(info.st_mode);
        *slash = '/';
        if (error)
            pm_error("can't make the output folder '%.*s': %s", shown, w.output_path.text,
                     strerror(error));
        if (link)
            pm_error("output folder '%.*s' is a symbolic link: not converted", shown,
                     w.output_path.text);
        if (next < 0)
            pm_error("can't make the output folder '%.*s': %s", shown, w.output_path.text,
                     strerror(open_error));
        // What was made must be in its folder on disk too.
        const bool synced = !made || !batch.options->fsync || fsync(w.folder) == 0;
        const int sync_error = errno;
        if (w.folder != batch.directory_fd) close(w.folder);
        w.folder = next;
        if (!synced)
            pm_error("can't flush the output folder '%.*s' to disk: %s", shown,
                     w.output_path.text, strerror(sync_error));
    }
}

void close_output_folder(Worker& w) {
    if (w.folder >= 0 && w.folder != w.batch->directory_fd) close(w.folder);
    w.folder = -1;
}

bool not_older(const timespec& time, const timespec& than) {
    return time.tv_sec > than.tv_sec || (time.tv_sec == than.tv_sec && time.tv_nsec >= than.tv_nsec);
}

// --update: the output is there and not older than the input, as make has it.
// A symbolic link at its name is no output, whatever it leads to: it is
// replaced like any other file there.
bool up_to_date(const Worker& w) {
    struct stat input, output;
    return stat(w.name.text, &input) == 0 &&
           fstatat(w.folder, w.output_base, &output, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(output.st_mode) && not_older(output.st_mtim, input.st_mtim);
}

// When a conversion with an output not yet complete ends: the output goes.
void discard_output(void* worker) {
    Worker& w = *static_cast<Worker*>(worker);
    if (w.output) fclose(w.output);
    w.output = nullptr;
    pthread_mutex_lock(&w.batch->lock);
    if (w.temp_exists) unlinkat(w.folder, w.temp_base, 0);
    w.temp_exists = false;
    pthread_mutex_unlock(&w.batch->lock);
}

// A fresh file in the output's folder, never one that exists already.
void open_temporary_output(Worker& w) {
    Batch& batch = *w.batch;
    const size_t folder_length = static_cast<size_t>(w.output_base - w.output_path.text);
    pthread_mutex_lock(&batch.lock);
    int fd = -1;
    while (fd < 0) {
        char suffix[64];
        snprintf(suffix, sizeof suffix, ".pcxconv-%ld-%u-%lu", static_cast<long>(batch.process),
                 w.number, w.temp_count++);
        size_t length = 0;
        name_buffer_append(&w.temp_path, &length, w.output_path.text, folder_length);
        name_buffer_append(&w.temp_path, &length, ".");
        // A name too long to carry the suffix gets a shorter one.
        if (strlen(w.output_base) + strlen(suffix) < 250)
            name_buffer_append(&w.temp_path, &length, w.output_base);
        name_buffer_append(&w.temp_path, &length, suffix);
        w.temp_base = w.temp_path.text + folder_length;
        fd = openat(w.folder, w.temp_base, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0666);
        if (fd < 0 && errno != EEXIST)
            unlock_and_fail(&batch.lock, "can't create '%s': %s", w.temp_path.text,
                            strerror(errno));
    }
    w.temp_exists = true;
    pthread_mutex_unlock(&batch.lock);
    // From here on the conversion's end takes the output away, unless
    // finish_output put it in place.
    pm_at_conversion_end(discard_output, &w);
    w.output = fdopen(fd, "wb");
    if (w.output == nullptr) {
        close(fd);
        pm_error("can't write '%s': %s", w.temp_path.text, strerror(errno));
    }
    setvbuf(w.output, w.output_buffer, _IOFBF, sizeof w.output_buffer);
}

// The output is complete: closed (with --fsync, on disk first), then
// renamed into place (with --fsync, the name on disk too).
void finish_output(Worker& w) {
    const bool sync = w.batch->options->fsync != 0;
    pm_flush_output(w.output);
    if (sync && fsync(fileno(w.output)) != 0)
        pm_error("error writing %s: %s", w.output_path.text, strerror(errno));
    FILE* const output = w.output;
    w.output = nullptr;
    if (fclose(output) != 0)
        pm_error("error writing %s: %s", w.output_path.text, strerror(errno));
    Batch& batch = *w.batch;
    pthread_mutex_lock(&batch.lock);
    if (renameat(w.folder, w.temp_base, w.folder, w.output_base) != 0)
        unlock_and_fail(&batch.lock, "can't rename '%s' to '%s': %s", w.temp_path.text,
                        w.output_path.text, strerror(errno));
    w.temp_exists = false;
    pthread_mutex_unlock(&batch.lock);
    pm_cancel_clean_up(discard_output, &w);
    if (sync && fsync(w.folder) != 0)
        pm_error("can't flush the output folder of '%s' to disk: %s", w.output_path.text,
                 strerror(errno));
}

// The conversion of one file (run by pm_convert).
void convert_file(void* worker) {
    Worker& w = *static_cast<Worker*>(worker);
    const Batch& batch = *w.batch;
    const CommandLine& options = *batch.options;
    if (options.check) {
        pcxconv_convert(w.name.text, options, w.discard, 1);
        pm_flush_output(w.discard);
        return;
    }
    if (w.file.first_with_output != no_record) {
        file_list_name_at(batch.list, w.file.first_with_output, &w.other);
        pm_error("output file '%s' is also the output of '%s', earlier in the list: not converted",
                 w.output_path.text, w.other.text);
    }
    if (batch.naming.keep_folders) open_output_folder(w);
    struct stat info;
    if (fstatat(w.folder, w.output_base, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        file_list_find_input(batch.list, info.st_dev, info.st_ino, &w.other))
        pm_error("output file '%s' would replace the input '%s': not converted", w.output_path.text,
                 w.other.text);
    if (options.update && up_to_date(w)) {
        w.skipped = true;
        return;
    }
    open_temporary_output(w);
    // Each job is a thread already: its PNGs are compressed on it alone.
    pcxconv_convert(w.name.text, options, w.output, 1);
    finish_output(w);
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
        batch.started += taken;
    }
    pthread_mutex_unlock(&batch.list_lock);
    return taken;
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
                                         options.verbose == 0};
        const int status = pm_convert(w.conversion, setup, convert_file, &w);
        pthread_mutex_lock(&batch.lock);
        close_output_folder(w);
        ++batch.done;
        batch.failed += status != 0;
        batch.skipped += w.skipped;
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

// --- how many at once ---

unsigned processors_available() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

// The descriptors open now below the limit: counted in /proc where it can
// be read, one at a time otherwise.
uint64_t open_descriptors(rlim_t limit) {
    uint64_t count = 0;
    if (DIR* folder = opendir("/proc/self/fd")) {
        const int own = dirfd(folder);
        while (const dirent* entry = readdir(folder)) {
            char* end = nullptr;
            const long fd = strtol(entry->d_name, &end, 10);
            if (end != entry->d_name && *end == '\0' && fd != own) ++count;
        }
        closedir(folder);
        return count;
    }
    const rlim_t below = limit < 65536 ? limit : 65536;
    for (rlim_t fd = 0; fd < below; ++fd)
        count += fcntl(static_cast<int>(fd), F_GETFD) != -1;
    return count;
}

// A line of /proc/self/status in bytes ("VmSize:"), or 0 when unknown.
uint64_t process_memory(const char* field) {
    FILE* status = fopen("/proc/self/status", "re");
    if (status == nullptr) return 0;
    char line[256];
    unsigned long long kib = 0;
    const size_t field_length = strlen(field);
    while (fgets(line, sizeof line, status)) {
        if (strncmp(line, field, field_length) == 0) {
            kib = strtoull(line + field_length, nullptr, 10);
            break;
        }
    }
    fclose(status);
    return static_cast<uint64_t>(kib) * 1024;
}

// At most as many jobs as the room a limit leaves allows, and one at least.
unsigned fit(unsigned jobs, uint64_t room, uint64_t each) {
    const uint64_t fitting = room / each;
    if (fitting < 1) return 1;
    return fitting < jobs ? static_cast<unsigned>(fitting) : jobs;
}

// No more jobs than the limits on open files and memory (ulimit -n, -v,
// -d) allow, counting what the run holds already, so that no file fails
// for want of what it would have had alone.
unsigned jobs_that_fit(unsigned jobs, const CommandLine& options) {
    // Its input, its temporary output (with --check, /dev/null) and the
    // temporary file of a 256-colour image from a pipe; with --parents the
    // folder of its output too, and while the folders are walked, the next
    // one beside it.
    const uint64_t descriptors_per_job = options.parents ? 4 : 3;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const uint64_t taken = open_descriptors(limit.rlim_cur) + spare_descriptors;
        const uint64_t room = limit.rlim_cur > taken ? limit.rlim_cur - taken : 0;
        jobs = fit(jobs, room, descriptors_per_job);
    }
    const uint64_t memory_per_job = worker_stack_size + sizeof(Worker) + conversion_memory;
    const struct {
        int resource;
        const char* used;
    } memory_limits[] = {{RLIMIT_AS, "VmSize:"}, {RLIMIT_DATA, "VmData:"}};
    for (const auto& memory : memory_limits) {
        if (getrlimit(memory.resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) continue;
        const uint64_t used = process_memory(memory.used);
        const uint64_t room = limit.rlim_cur > used ? limit.rlim_cur - used : 0;
        jobs = fit(jobs, room, memory_per_job);
    }
    return jobs;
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
    const auto total = static_cast<unsigned long long>(batch.total);
    const auto skipped = static_cast<unsigned long long>(batch.skipped);
    const auto not_started =
        static_cast<unsigned long long>(batch.stopped_early ? batch.total - batch.started : 0);
    const auto failed = static_cast<unsigned long long>(batch.failed) + not_started;
    if (failed == 0) {
        if (skipped > 0) pm_message("%llu of %llu files skipped as up to date", skipped, total);
        return;
    }
    char more[128] = "";
    if (not_started > 0 && skipped > 0)
        snprintf(more, sizeof more, " (%llu of them not started, %llu skipped as up to date)",
                 not_started, skipped);
    else if (not_started > 0)
        snprintf(more, sizeof more, " (%llu of them not started)", not_started);
    else if (skipped > 0)
        snprintf(more, sizeof more, " (%llu skipped as up to date)", skipped);
    pm_error("%llu of %llu files failed%s", failed, total, more);
}

// Everything after the signals are set up (run by pm_convert).
void run_batch(void* batch_to_run) {
    Batch& batch = *static_cast<Batch*>(batch_to_run);
    const CommandLine& options = *batch.options;

    FILE* listed = options.files_from ? open_list(options, batch.stdin_closed) : nullptr;
    batch.list = file_list_create(!options.check, batch.naming);
    for (int i = 0; i < options.file_count; ++i)
        add_name(batch.list, options.files[i], strlen(options.files[i]), options.check);
    if (listed) add_listed_names(batch.list, options, listed, &batch.listed_line);
    name_buffer_free(&batch.listed_line);
    file_list_finish(batch.list);
    batch.total = file_list_count(batch.list);
    batch.show_progress = batch.total > 0 && isatty(STDERR_FILENO) && !pm_is_quiet();

    batch.directory_fd = -1;
    if (!options.check) {
        NameBuffer& directory = batch.directory_name;
        size_t length = 0;
        name_buffer_append(&directory, &length, options.output_directory);
        while (length > 1 && directory.text[length - 1] == '/') directory.text[--length] = '\0';
        batch.directory_fd = make_directory(&directory);
        batch.directory = directory.text;
    }

    unsigned jobs = options.jobs > 0 ? options.jobs : processors_available();
    if (jobs > most_jobs) jobs = most_jobs;
    if (batch.total < jobs) jobs = static_cast<unsigned>(batch.total);
    if (jobs > 0) jobs = jobs_that_fit(jobs, options);
    auto* const workers = static_cast<Worker*>(calloc(jobs ? jobs : 1, sizeof(Worker)));
    if (workers == nullptr) pm_error("out of memory for %u workers", jobs);
    pthread_mutex_lock(&batch.lock);  // the signals' thread looks at them
    batch.workers = workers;
    batch.worker_count = jobs;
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
            if (k == 0) unlock_and_fail(&batch.lock, "can't start a thread: %s", strerror(errno));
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

int pcxconv_run_many(const CommandLine& options) {
    // Kept until the program ends: a signal may come at any time until then.
    static Batch batch;
    batch.stdin_closed = hold_standard_descriptors();
    // Every thread started from here on has these signals blocked.
    batch.stopping = stopping_signals();
    pthread_sigmask(SIG_BLOCK, &batch.stopping, nullptr);
    // An output that reaches the limit on file sizes (ulimit -f) fails with
    // "File too large", alone, instead of ending the run.
    signal(SIGXFSZ, SIG_IGN);
#ifdef M_ARENA_MAX
    // The workers allocate little; one heap keeps memory to one place.
    mallopt(M_ARENA_MAX, 1);
#endif

    batch.options = &options;
    batch.naming = {options.format == OutputFormat::png ? ".png" : ".ppm", options.parents != 0};
    batch.process = getpid();
    pthread_mutex_init(&batch.list_lock, nullptr);
    pthread_mutex_init(&batch.lock, nullptr);
    pthread_cond_init(&batch.stopped, nullptr);
    pthread_t signal_thread;
    if (!start_thread(&signal_thread, wait_for_signals, &batch))
        pm_error("can't start a thread: %s", strerror(errno));

    // Kept, like the batch, until the program ends. A plain assignment: a
    // function-local static with an initializer would bring in the C++
    // runtime's guards.
    static PmConversion* run;
    run = pm_conversion_create();
    const PmConversionSetup setup = {nullptr, false, "the output directory", true, false};
    return pm_convert(run, setup, run_batch, &batch);
}
