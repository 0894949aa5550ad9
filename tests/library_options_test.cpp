// The options the library takes out of argv before the program's own parser
// sees them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "argument_vector.h"
#include "imagelib/internal.h"
#include "imagelib/kestrix.h"

namespace {

struct Case {
    std::vector<std::string> words;
    std::vector<std::string> left;  // after the program name
    bool quiet;
};

TEST(LibraryOptions, QuietIsTakenOutAndEverythingElseKeepsItsOrder) {
    const Case cases[] = {
        {{}, {}, false},
        {{"--quiet", "a.pcx"}, {"a.pcx"}, true},
        {{"a.pcx", "-quiet"}, {"a.pcx"}, true},
        {{"--verbose", "--quiet", "--stdpalette", "-quiet"}, {"--verbose", "--stdpalette"}, true},
        {{"-", "--quiet"}, {"-"}, true},
        {{"--", "--quiet"}, {"--", "--quiet"}, false},
        {{"--quiet", "--", "-quiet", "x"}, {"--", "-quiet", "x"}, true},
        {{"---quiet", "--q", "quiet"}, {"---quiet", "--q", "quiet"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        pcxtest::ArgumentVector command(c.words);
        char** argv = command.argv();

        pm_handle_library_options(&command.argc, argv, nullptr, "pcxconv");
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
}

TEST(LibraryOptions, AnEmptyArgumentVectorIsLeftAlone) {
    char* argv[] = {nullptr, nullptr};
    char sentinel[] = "untouched";
    argv[1] = sentinel;
    int argc = 0;
    pm_handle_library_options(&argc, argv, nullptr, "pcxconv");
    EXPECT_EQ(argc, 0);
    EXPECT_EQ(argv[1], sentinel);
}

}  // namespace
