// Entry of the in-VM test program, run by the test machine's /init as root.
#include <sys/prctl.h>

#include <csignal>
#include <cstdio>

#include <gtest/gtest.h>

#include "harness.h"

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    // A helper that died must fail a write to its standard input, not end us.
    // The children get SIGPIPE back at its default before exec.
    std::signal(SIGPIPE, SIG_IGN);
    // A helper orphaned by its intermediate parent comes to us to be reaped.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::printf("helper under test: %s\n", vm::helper_path().c_str());
    return RUN_ALL_TESTS();
}
