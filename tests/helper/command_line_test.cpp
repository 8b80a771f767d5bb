/*
 * Runs the helper as a child process and compares its exit status, standard output and standard
 * error with exact expected text. Each test hands run_helper the arguments and the standard input,
 * then reads the process_result it gets back. The tests share nothing but the usage text.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/process.h"

namespace {

const std::string usage = "usage: orlune-linux-input [--version|--self-test]\n";

TEST(CommandLine, VersionPrintsTheVersionLine) {
    const process_result r = run_helper({"--version"}, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "orlune-linux-input 2\n");
    EXPECT_EQ(r.err, "");
}

// An argument counts only as a whole: another case, a trailing blank, an empty string or a second
// argument all end in the usage text on standard error.
TEST(CommandLine, AnythingElsePrintsUsageAndExits64) {
    const std::vector<std::vector<std::string>> cases = {
        {"--VERSION"},
        {"--version", "--self-test"},
        {"--version", "--version"},
        {"-v"},
        {""},
        {"--self-test", "x"},
        {"serve"},
        {"--version "},
    };
    for (const auto &arguments : cases) {
        const process_result r = run_helper(arguments, "");
        EXPECT_EQ(r.status, 64) << "arguments: " << ::testing::PrintToString(arguments);
        EXPECT_EQ(r.err, usage);
        EXPECT_EQ(r.out, "");
    }
}

TEST(CommandLine, SelfTestPrintsItsThreeLines) {
    const process_result r = run_helper({"--self-test"}, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "EVENT SHORTCUT DOWN\nEVENT SHORTCUT UP\nSELFTEST OK\n");
    EXPECT_EQ(r.err, "");
}

TEST(CommandLine, ServeWithoutUinputReportsItAndExits2) {
    // The expected message is the one for a missing device node, so it holds only where the node
    // is absent.
    if (access("/dev/uinput", F_OK) == 0) {
        GTEST_SKIP() << "/dev/uinput exists here; the real-kernel tests cover serve mode";
    }
    const process_result r = run_helper({}, "PING\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "cannot open /dev/uinput: No such file or directory\n");
    EXPECT_EQ(r.out, "") << "nothing reaches standard output before the banner";
}

}  // namespace
