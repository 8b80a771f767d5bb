// Fuzz target support: the check that turns a broken invariant into a crash
// the fuzzer reports, memory files for input, and standard output kept in a
// memory file so a target can see exactly what each step wrote.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

inline void check(bool condition, const std::string &what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
        std::abort();
    }
}

// A memory file holding `size` bytes, positioned at its start.
inline int memory_file(const void *data, std::size_t size) {
    const int fd = memfd_create("fuzz-input", MFD_CLOEXEC);
    check(fd >= 0 && write(fd, data, size) == static_cast<ssize_t>(size) &&
              lseek(fd, 0, SEEK_SET) == 0,
          "cannot fill a memory file");
    return fd;
}

// What was written to standard output since the previous call; from the
// first call on, standard output is a memory file.
inline std::string take_output() {
    static const bool redirected = [] {
        std::fflush(stdout);
        const int memory = memory_file("", 0);
        dup2(memory, STDOUT_FILENO);
        close(memory);
        return true;
    }();
    check(redirected && std::fflush(stdout) == 0, "cannot flush standard output");
    std::string text(static_cast<std::size_t>(lseek(STDOUT_FILENO, 0, SEEK_END)), '\0');
    if (text.empty()) {
        return text;
    }
    check(pread(STDOUT_FILENO, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
              ftruncate(STDOUT_FILENO, 0) == 0 && lseek(STDOUT_FILENO, 0, SEEK_SET) == 0,
          "cannot take standard output back");
    return text;
}
