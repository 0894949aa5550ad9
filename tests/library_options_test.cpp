// The options the library takes out of argv before the program's own parser
// reads the rest: they are found by the program's table, which says which
// words are values.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "argument_vector.h"
#include "imagelib/internal.h"
#include "imagelib/kestrix.h"

namespace {

// A program's table: a flag, two options with values, and (when short
// names are allowed) a short flag -h of its own.
struct ProgramTable {
    unsigned verbose = 0, verbose_given = 0, name_given = 0, jobs = 0, jobs_given = 0, own_h = 0;
    const char* name = nullptr;
    optEntry entries[5] = {
        {0, "verbose", OPT_FLAG, nullptr, &verbose_given, 0},
        {0, "name", OPT_STRING, &name, &name_given, 0},
        {'j', "jobs", OPT_UINT, &jobs, &jobs_given, 0},
        {'h', "here", OPT_FLAG, nullptr, &own_h, 0},
        {0, nullptr, OPT_END, nullptr, nullptr, 0},
    };
    optStruct3 options(bool short_allowed = false) { return {short_allowed, 0, entries}; }
};

struct Case {
    std::vector<std::string> words;
    std::vector<std::string> left;  // after the program name
    bool quiet;
};

void expect_taken_out(const Case& c, bool short_allowed) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    ProgramTable table;
    pcxtest::ArgumentVector command(c.words);
    char** argv = command.argv();

    pm_take_library_options(&command.argc, argv, table.options(short_allowed));
    ASSERT_EQ(command.argc, static_cast<int>(c.left.size()) + 1);
    EXPECT_STREQ(argv[0], "pcxconv");
    EXPECT_EQ(argv[command.argc], nullptr);
    EXPECT_EQ(command.arguments(), c.left);

    testing::internal::CaptureStderr();
    pm_message("a message");
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.empty(), c.quiet) << said;
    pm_set_quiet(false);
}

TEST(LibraryOptions, QuietIsTakenOutAndEverythingElseKeepsItsOrder) {
    const Case cases[] = {
        {{}, {}, false},
        {{"--quiet", "a.pcx"}, {"a.pcx"}, true},
        {{"a.pcx", "-quiet"}, {"a.pcx"}, true},
        {{"--verbose", "--quiet", "--colour", "-quiet"}, {"--verbose", "--colour"}, true},
        {{"-", "--quiet"}, {"-"}, true},
        {{"--", "--quiet"}, {"--", "--quiet"}, false},
        {{"--quiet", "--", "-quiet", "x"}, {"--", "-quiet", "x"}, true},
        {{"---quiet", "--q", "quiet"}, {"---quiet", "--q", "quiet"}, false},
    };
    for (const Case& c : cases) expect_taken_out(c, false);
}

// The word after an option that takes a value is its value, whatever it
// looks like; a value given with "=" takes no word after it.
TEST(LibraryOptions, AnOptionsValueIsNeverTakenForOne) {
    const Case cases[] = {
        {{"--name", "--quiet", "a.pcx"}, {"--name", "--quiet", "a.pcx"}, false},
        {{"-name", "-quiet"}, {"-name", "-quiet"}, false},
        {{"--name", "--"}, {"--name", "--"}, false},
        {{"--name", "--", "--quiet"}, {"--name", "--"}, true},
        {{"--name=x", "--quiet"}, {"--name=x"}, true},
        {{"--name", "x", "--quiet"}, {"--name", "x"}, true},
        {{"--verbose", "--quiet"}, {"--verbose"}, true},
        {{"a.pcx", "--name"}, {"a.pcx", "--name"}, false},  // its parser says it lacks one
    };
    for (const Case& c : cases) expect_taken_out(c, false);
}

TEST(LibraryOptions, ShortNamesOfTheProgramAreItsOwn) {
    // With short names, -j takes the next word.
    expect_taken_out({{"-j", "--quiet"}, {"-j", "--quiet"}, false}, true);
    // Without them, -j is no option of the program: an unknown word, left
    // for the parser to refuse.
    expect_taken_out({{"-j", "--quiet"}, {"-j"}, true}, false);
}

TEST(LibraryOptions, AnEmptyArgumentVectorIsLeftAlone) {
    char* argv[] = {nullptr, nullptr};
    char sentinel[] = "untouched";
    argv[1] = sentinel;
    int argc = 0;
    ProgramTable table;
    pm_take_library_options(&argc, argv, table.options());
    EXPECT_EQ(argc, 0);
    EXPECT_EQ(argv[1], sentinel);
}

void take(std::vector<std::string> words, bool short_allowed = false) {
    ProgramTable table;
    pcxtest::ArgumentVector command(std::move(words));
    pm_take_library_options(&command.argc, command.argv(), table.options(short_allowed));
}

// Takes the words with standard output sent to standard error, where a
// death test sees it.
void take_showing_output(std::vector<std::string> words, bool short_allowed = false) {
    dup2(STDERR_FILENO, STDOUT_FILENO);
    take(std::move(words), short_allowed);
}

// The text as a regular expression that matches it whole.
std::string exactly(const std::string& text) {
    std::string pattern = "^";
    for (char c : text) {
        if (strchr("\\^$.|?*+()[]{}", c) != nullptr) pattern += '\\';
        pattern += c;
    }
    return pattern + "$";
}

TEST(LibraryOptionsDeathTest, HelpPrintsTheProgramsUsageAndExitsZero) {
    const ProgramInfo info = {"pcxconv", "9.8.7", "Usage: pcxconv [OPTION]... [FILE]\n"};
    pm_record_program(&info, "prog");
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"--help"}, {"-help"}, {"-h"}, {"a.pcx", "--colour", "-h"},
          {"--name", "x", "--help", "--version"}}) {
        SCOPED_TRACE(testing::PrintToString(words));
        EXPECT_EXIT(take_showing_output(words), testing::ExitedWithCode(0),
                    exactly("Usage: pcxconv [OPTION]... [FILE]\n"));
    }
    pm_record_program(nullptr, "pcxconv");
}

TEST(LibraryOptionsDeathTest, VersionPrintsTheNameAndVersionAndExitsZero) {
    const ProgramInfo info = {"pcxconv", "9.8.7", "Usage: pcxconv\n"};
    pm_record_program(&info, "prog");
    EXPECT_EXIT(take_showing_output({"--version"}), testing::ExitedWithCode(0),
                exactly("pcxconv 9.8.7\n"));
    EXPECT_EXIT(take_showing_output({"--name", "x", "-version"}), testing::ExitedWithCode(0),
                exactly("pcxconv 9.8.7\n"));
    pm_record_program(nullptr, "prog");
    EXPECT_EXIT(take_showing_output({"--version"}), testing::ExitedWithCode(0), exactly("prog\n"));
    pm_record_program(nullptr, "pcxconv");
}

TEST(LibraryOptionsDeathTest, WithoutAUsageTextHelpListsTheLibrarysOptions) {
    pm_record_program(nullptr, "prog");
    EXPECT_EXIT(take_showing_output({"-h"}), testing::ExitedWithCode(0),
                exactly("Usage: prog [OPTION]...\n"
                        "\n"
                        "Options:\n"
                        "  -h, --help    print this help and exit\n"
                        "  --version     print the program's name and version and exit\n"
                        "  --quiet       print no warnings, reports or other messages; "
                        "errors still show\n"));
    pm_record_program(nullptr, "pcxconv");
}

// A value, or a short name of the program's own, is never help: the words
// are taken and the statement goes on to its own exit.
TEST(LibraryOptionsDeathTest, HelpInAValueOrAProgramsShortNameIsNotHelp) {
    const struct {
        std::vector<std::string> words;
        bool short_allowed;
    } cases[] = {
        {{"--name", "--help"}, false},
        {{"--jobs", "--help", "--name", "--version"}, false},
        {{"--jobs", "-h"}, false},
        {{"-j", "-h"}, true},
        {{"-h"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        EXPECT_EXIT(
            {
                take_showing_output(c.words, c.short_allowed);
                fflush(stdout);
                _exit(3);
            },
            testing::ExitedWithCode(3), "^$");
    }
}

TEST(LibraryOptionsDeathTest, AValueGivenToALibraryOptionEndsTheProgram) {
    EXPECT_EXIT(take({"--quiet=yes"}), testing::ExitedWithCode(1),
                "^pcxconv: option '--quiet=yes' takes no value\n$");
    EXPECT_EXIT(take({"a.pcx", "-version="}), testing::ExitedWithCode(1),
                "^pcxconv: option '-version=' takes no value\n$");
}

}  // namespace
