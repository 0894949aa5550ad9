// Which of the decoder's loops a run picks. On x86-64 the loops come twice,
// for AVX2 and for any processor, and pcx_has_avx2() picks one from what
// the C library says the processor may use; its tunables can mask AVX2
// off (GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2), which is how make
// test-baseline runs the whole suite on the loops for any processor. A
// runner that knows which loops it means to test says so in
// PCXCONV_EXPECTED_LOOPS: "avx2" or "any".
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

#include "pcx/simd.h"

extern char** environ;

namespace {

const char* const expected_loops_variable = "PCXCONV_EXPECTED_LOOPS";

// Runs this test again in a fresh process with AVX2 masked off, since the
// C library reads its tunables only when a process starts.
int run_masked_copy_of_this_test() {
    std::vector<std::string> settings = {"GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2",
                                         std::string(expected_loops_variable) + "=any"};
    std::vector<char*> environment;
    for (std::string& setting : settings) environment.push_back(setting.data());
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string name = std::string(*variable).substr(0, std::string(*variable).find('='));
        if (name != "GLIBC_TUNABLES" && name != expected_loops_variable)
            environment.push_back(*variable);
    }
    environment.push_back(nullptr);
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string filter =
        std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::string program = "/proc/self/exe";
    char* const arguments[] = {program.data(), filter.data(), nullptr};

    const pid_t child = fork();
    if (child == 0) {
        execve(program.c_str(), arguments, environment.data());
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LoopChoice, FollowsTheCLibrarysMaskOfAvx2) {
    const char* expected = std::getenv(expected_loops_variable);
    if (expected != nullptr) {
        EXPECT_EQ(pcx_has_avx2() ? "avx2" : "any", std::string(expected));
        return;
    }
    if (!PCX_AVX2_TOO) GTEST_SKIP() << "this build has only the loops for any processor";
    EXPECT_EQ(run_masked_copy_of_this_test(), 0)
        << "with AVX2 masked off, the AVX2 loops were picked";
}

}  // namespace
