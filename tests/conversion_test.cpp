// Conversions in one process: each with its own messages, rows and files,
// a failure ending only its own conversion.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "imagelib/internal.h"
#include "library_rows.h"
#include "imagelib/kestrix.h"
#include "memory_stream.h"

namespace {

// Standard error goes to a file while one of these lives.
class StderrToFile {
public:
    StderrToFile() {
        char path[] = "/tmp/pcxconv-stderr-XXXXXX";
        fd_ = mkstemp(path);
        unlink(path);
        saved_ = dup(STDERR_FILENO);
        dup2(fd_, STDERR_FILENO);
    }
    ~StderrToFile() {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        close(fd_);
    }
    off_t size() const {
        struct stat info;
        fstat(fd_, &info);
        return info.st_size;
    }
    std::string text() const {
        std::string text(static_cast<size_t>(size()), '\0');
        if (pread(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
            text.clear();
        return text;
    }

private:
    int fd_;
    int saved_;
};

int open_descriptors() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
    return count;
}

// Bytes in blocks that malloc maps by themselves: the large rows. (Small
// blocks freed stay counted while they wait in the allocator's caches.)
size_t mapped_heap() {
    return mallinfo2().hblkhd;
}

// A small file for the conversions to open, removed when the tests end
// (by the process that made it, not by a death test's child).
class FixtureFile {
public:
    FixtureFile() : maker_(getpid()) {
        char name[] = "/tmp/pcxconv-input-XXXXXX";
        const int fd = mkstemp(name);
        EXPECT_EQ(write(fd, "input", 5), 5);
        close(fd);
        path_ = name;
    }
    ~FixtureFile() {
        if (getpid() == maker_) unlink(path_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    pid_t maker_;
    std::string path_;
};

const std::string& fixture_path() {
    static const FixtureFile file;
    return file.path();
}

struct Held {
    unsigned char* first_small_row = nullptr;
};

// Takes small and large rows, an input, a temporary file and a temporary
// descriptor, then fails.
void take_everything_then_fail(void* held) {
    static_cast<Held*>(held)->first_small_row = static_cast<unsigned char*>(pm_allocrow(100, 1));
    pm_allocrow(3 << 20, 1);
    pm_allocarray(1000, 1000, 1);
    pm_allocrow(10, 10);
    pm_openr(fixture_path().c_str());
    FILE* scratch = pm_tmpfile();
    fputs("kept", scratch);
    pm_tmpfd();
    pm_error("broken after %d rows", 4);
}

void first_small_row(void* held) {
    auto* row = static_cast<unsigned char*>(pm_allocrow(100, 1));
    static_cast<Held*>(held)->first_small_row = row;
    pm_freerow(row);
}

TEST(Conversions, AFailureEndsTheConversionAndGivesBackWhatItHeld) {
    PmConversion* conversion = pm_conversion_create();
    Held held;
    ASSERT_EQ(pm_convert(conversion, {nullptr, false, "standard output", false, false},
                         first_small_row, &held),
              0);
    unsigned char* const arena_start = held.first_small_row;

    fixture_path();  // made before anything is counted
    const StderrToFile err;
    const int descriptors = open_descriptors();
    const size_t heap = mapped_heap();
    EXPECT_EQ(pm_convert(conversion, {nullptr, false, "standard output", false, false},
                         take_everything_then_fail, &held),
              1);
    EXPECT_EQ(open_descriptors(), descriptors) << "the input and the temporary files are closed";
    EXPECT_EQ(mapped_heap(), heap) << "the large rows are freed";
    EXPECT_EQ(err.text(), "pcxconv: broken after 4 rows\n");

    // The next conversion starts with an empty arena. (A build without the
    // arena takes every row from malloc; its leak checker sees the rest.)
    ASSERT_EQ(pm_convert(conversion, {nullptr, false, "standard output", false, false},
                         first_small_row, &held),
              0);
    if (pm_arena_size > 0) {
        EXPECT_EQ(held.first_small_row, arena_start);
    }
    pm_conversion_destroy(conversion);
}

// What the clean-ups saw: the order they ran in, and whether the
// conversion's rows were still there when they ran.
struct CleanUpLog {
    std::string order;
    unsigned char* row = nullptr;
    bool row_intact = false;
    bool fail = false;
};

CleanUpLog* clean_up_log = nullptr;

void clean_up_a(void* argument) {
    clean_up_log->order += static_cast<const char*>(argument);
    if (clean_up_log->row) clean_up_log->row_intact = clean_up_log->row[0] == 0x5A;
}

void clean_up_b(void* argument) {
    clean_up_log->order += static_cast<const char*>(argument);
}

// Registers four, takes one back, registers another: the fifth at once
// would be one too many.
void register_clean_ups(void* log) {
    auto& l = *static_cast<CleanUpLog*>(log);
    l.row = static_cast<unsigned char*>(pm_allocrow(1 << 20, 1));
    l.row[0] = 0x5A;
    static char first[] = "1", second[] = "2", third[] = "3", fourth[] = "4", fifth[] = "5";
    pm_at_conversion_end(clean_up_a, first);
    pm_at_conversion_end(clean_up_b, second);
    pm_at_conversion_end(clean_up_b, third);
    pm_at_conversion_end(clean_up_a, fourth);
    pm_cancel_clean_up(clean_up_b, second);
    pm_cancel_clean_up(clean_up_b, fourth);  // not registered so: nothing happens
    pm_at_conversion_end(clean_up_b, fifth);
    if (l.fail) pm_error("failed with four clean-ups");
}

void register_five(void*) {
    static char name[] = "x";
    for (int k = 0; k < 5; ++k) pm_at_conversion_end(clean_up_b, name);
}

TEST(Conversions, CleanUpsRunLastFirstBeforeTheRowsGoWhicheverWayItEnds) {
    PmConversion* conversion = pm_conversion_create();
    const StderrToFile err;
    for (const bool fail : {false, true}) {
        CleanUpLog log;
        log.fail = fail;
        clean_up_log = &log;
        EXPECT_EQ(pm_convert(conversion, {nullptr, false, "standard output", false, false},
                             register_clean_ups, &log),
                  fail ? 1 : 0);
        EXPECT_EQ(log.order, "5431") << (fail ? "after a failure" : "after a success");
        EXPECT_TRUE(log.row_intact) << "the rows are freed after the clean-ups";
    }
    // Each conversion starts with none: the four of the last one are gone.
    CleanUpLog log;
    clean_up_log = &log;
    EXPECT_EQ(pm_convert(conversion, {nullptr, false, "standard output", false, false},
                         register_five, nullptr),
              1);
    EXPECT_EQ(log.order, "xxxxx") << "the fifth at once, then the four registered";
    EXPECT_EQ(err.text(), "pcxconv: failed with four clean-ups\n"
                          "pcxconv: too many clean-ups registered in one conversion\n");
    clean_up_log = nullptr;
    pm_conversion_destroy(conversion);
}

void say_three_lines(void* file_size_during) {
    pm_message("one");
    pm_message("two\nlines");
    fflush(stderr);
    struct stat info;
    fstat(STDERR_FILENO, &info);
    *static_cast<off_t*>(file_size_during) = info.st_size;
}

TEST(Conversions, CollectedMessagesComeOutTogetherWithTheLabelOnEveryLine) {
    PmConversion* conversion = pm_conversion_create();
    const StderrToFile err;
    off_t size_during = -1;
    EXPECT_EQ(pm_convert(conversion, {"dir/a b.pcx", true, "out.ppm", false, false},
                         say_three_lines, &size_during),
              0);
    EXPECT_EQ(size_during, 0) << "nothing is written before the conversion ends";
    EXPECT_EQ(err.text(),
              "pcxconv: dir/a b.pcx: one\n"
              "pcxconv: dir/a b.pcx: two\n"
              "pcxconv: dir/a b.pcx: lines\n");

    // Without collecting, each line goes out at once.
    EXPECT_EQ(pm_convert(conversion, {"x", false, "out.ppm", false, false}, say_three_lines,
                         &size_during),
              0);
    EXPECT_EQ(size_during, err.size());
    pm_conversion_destroy(conversion);
}

void say_names(void* trace_shown) {
    pm_message("can't open '%s'", "new\nline\\n.pcx\r");
    pm_message("two\nlines");
    pm_message("%s", "\x1b[2J \xc2\x9b \xc2\xa0 \x7f \xc3\xa9 \t");
    *static_cast<bool*>(trace_shown) = pm_trace_shown();
}

// Escaped, every message is one line, and neither the label nor the text
// holds a control character: two names that differ read differently.
TEST(Conversions, EscapedMessagesAreOneLineWithoutControlCharacters) {
    PmConversion* conversion = pm_conversion_create();
    bool trace_shown = true;
    {
        const StderrToFile err;
        const PmConversionSetup setup = {"in/a\nb\\n\x1b.pcx", true, "out.ppm", true, true};
        EXPECT_EQ(pm_convert(conversion, setup, say_names, &trace_shown), 0);
        const std::string label = "pcxconv: in/a\\nb\\\\n\\x1b.pcx: ";
        EXPECT_EQ(err.text(), label + "can't open 'new\\nline\\\\n.pcx\\r'\n" + label +
                                  "two\\nlines\n" + label +
                                  "\\x1b[2J \\xc2\\x9b \xc2\xa0 \\x7f \xc3\xa9 \\t\n");
    }
    EXPECT_FALSE(trace_shown);
    {
        const StderrToFile err;
        EXPECT_EQ(pm_convert(conversion, {nullptr, false, "out.ppm", false, false}, say_names,
                             &trace_shown),
                  0);
        EXPECT_EQ(err.text(), "pcxconv: can't open 'new\npcxconv: line\\n.pcx\r'\npcxconv: two\n"
                              "pcxconv: lines\npcxconv: \x1b[2J \xc2\x9b \xc2\xa0 \x7f \xc3\xa9 \t\n");
    }
    EXPECT_TRUE(trace_shown) << "a conversion shows the trace unless told";
    EXPECT_TRUE(pm_trace_shown()) << "outside every conversion";
    pm_conversion_destroy(conversion);
}

void fail_with_hint(void*) {
    pm_error_with_hint("try --this", "can't read '%s'", "a\nb");
}

// The hint is a message of its own: a line of its own where every
// message is one line, and a line after the error's where it isn't.
TEST(Conversions, AnErrorsHintIsALineOfItsOwn) {
    PmConversion* conversion = pm_conversion_create();
    {
        const StderrToFile err;
        EXPECT_EQ(pm_convert(conversion, {"in/x.pcx", true, "out.ppm", true, true},
                             fail_with_hint, nullptr),
                  1);
        EXPECT_EQ(err.text(), "pcxconv: in/x.pcx: can't read 'a\\nb'\n"
                              "pcxconv: in/x.pcx: try --this\n");
    }
    {
        const StderrToFile err;
        EXPECT_EQ(pm_convert(conversion, {nullptr, false, "out.ppm", false, false},
                             fail_with_hint, nullptr),
                  1);
        EXPECT_EQ(err.text(), "pcxconv: can't read 'a\npcxconv: b'\npcxconv: try --this\n");
    }
    pm_conversion_destroy(conversion);
}

TEST(Messages, EveryLineOfAMessageGetsThePrefix) {
    testing::internal::CaptureStderr();
    pm_message("first\nsecond");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "pcxconv: first\npcxconv: second\n");
}

// Far more lines than a conversion collects in memory, from two threads at
// once: each conversion's lines still come out in one stretch.
struct Talker {
    const char* label;
    int lines;
    int status;
};

void talk(void* talker) {
    const auto& t = *static_cast<Talker*>(talker);
    for (int i = 0; i < t.lines; ++i) pm_message("line %d of a long report", i);
    if (t.label[0] == 'b') pm_error("and then it failed");
}

void* convert_on_thread(void* talker) {
    auto& t = *static_cast<Talker*>(talker);
    PmConversion* conversion = pm_conversion_create();
    t.status = pm_convert(conversion, {t.label, true, "out.ppm", false, false}, talk, &t);
    pm_conversion_destroy(conversion);
    return nullptr;
}

TEST(Conversions, EachConversionsLinesStayTogetherAcrossThreads) {
    const StderrToFile err;
    Talker talkers[] = {{"a.pcx", 6000, -1}, {"b.pcx", 6000, -1}, {"c.pcx", 3, -1}};
    pthread_t threads[3];
    for (int k = 0; k < 3; ++k) pthread_create(&threads[k], nullptr, convert_on_thread, &talkers[k]);
    for (pthread_t thread : threads) pthread_join(thread, nullptr);
    EXPECT_EQ(talkers[0].status, 0);
    EXPECT_EQ(talkers[1].status, 1);
    EXPECT_EQ(talkers[2].status, 0);

    // Lines grouped by label, in the order the groups came.
    std::istringstream lines(err.text());
    std::vector<std::string> groups;
    std::vector<int> counts;
    for (std::string line; std::getline(lines, line);) {
        const std::string label = line.substr(0, line.find(": ", 9));
        if (groups.empty() || groups.back() != label) {
            groups.push_back(label);
            counts.push_back(0);
        }
        ++counts.back();
    }
    ASSERT_EQ(groups.size(), 3u) << "a conversion's lines were split by another's";
    for (size_t k = 0; k < 3; ++k) {
        const char which = groups[k][9];  // the label's first letter
        const int expected = which == 'a' ? 6000 : which == 'b' ? 6001 : 3;
        EXPECT_EQ(counts[k], expected) << groups[k];
    }
}

void write_to(void* file) {
    ppm_writeppminit(static_cast<FILE*>(file), 2, 2, 255, 0);
    pm_flush_output(static_cast<FILE*>(file));
}

TEST(Conversions, AFailedWriteNamesTheOutput) {
    PmConversion* conversion = pm_conversion_create();
    FILE* full = fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(pm_convert(conversion, {"x.pcx", false, "out/x.ppm", false, false}, write_to, full),
              1);
    fclose(full);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "pcxconv: x.pcx: error writing out/x.ppm: No space left on device\n");
    pm_conversion_destroy(conversion);
}

}  // namespace
