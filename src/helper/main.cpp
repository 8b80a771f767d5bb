// orlune-linux-input: the input helper of the dictation application.
//
// Serve mode (no argument) talks the line protocol on standard input and
// output; --version and --self-test are diagnostics that touch no device.
#include <cstdio>
#include <cstring>

#include "helper/lifecycle.h"
#include "helper/protocol.h"
#include "helper/self_test.h"

int main(int argc, char **argv) {
    if (argc == 1) {
        return serve();
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("orlune-linux-input %d\n", helper_version);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--self-test") == 0) {
        return run_self_test();
    }
    std::fputs("usage: orlune-linux-input [--version|--self-test]\n", stderr);
    return 64;
}
