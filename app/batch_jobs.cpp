#include "app/batch_jobs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "app/batch_internal.h"

namespace {

// What a job may take beside its worker and its stack: its conversion's
// own state (under half a MiB) and the most that converting one file
// takes (a 256-colour image from a pipe keeps up to 3 MiB of encoded
// data, and 5 MiB while that grows), with room to spare.
constexpr size_t conversion_memory = size_t{8} << 20;

// Descriptors kept free for the run itself beside its jobs.
constexpr unsigned spare_descriptors = 2;

}  // namespace

unsigned batch_processors_available() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

namespace {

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

}  // namespace

unsigned batch_jobs_that_fit(unsigned jobs, const CommandLine& options) {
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
