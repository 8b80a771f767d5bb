// Fuzz target support: the check that turns a broken invariant into a crash
// the fuzzer reports, memory files for input, and standard output kept in a
// memory file so a target can see exactly what each step wrote.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>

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

// A chord line as sscanf reads it with "WORD %u %d %d %d %d %c": the oracle
// of the targets for the commands that take a chord. `fits` is false when
// sscanf had to wrap a number that its field cannot hold.
struct sscanf_chord {
    int fields;
    unsigned key;
    int flag[4];  // Ctrl, Alt, Shift, Meta
    bool fits;
};

// The chord sscanf read: the key and the Ctrl, Alt, Shift and Meta flags.
inline std::tuple<std::uint16_t, bool, bool, bool, bool> chord_read(const sscanf_chord &read) {
    return {static_cast<std::uint16_t>(read.key), read.flag[0] == 1, read.flag[1] == 1,
            read.flag[2] == 1, read.flag[3] == 1};
}

inline sscanf_chord scan_chord_with_sscanf(const char *text, const char *word) {
    sscanf_chord read{};
    const std::size_t length = std::strlen(word);
    if (std::strncmp(text, word, length) != 0) {
        return read;
    }
    // The blank stands for the format's one after WORD: any white space, or none.
    const char *fields = text + length;
    long long wide[5] = {};  // the same numbers, unwrapped
    char extra = 0;
    read.fields = std::sscanf(fields, " %u %d %d %d %d %c", &read.key, &read.flag[0], &read.flag[1],
                              &read.flag[2], &read.flag[3], &extra);
    std::sscanf(fields, " %lld %lld %lld %lld %lld %c", &wide[0], &wide[1], &wide[2], &wide[3],
                &wide[4], &extra);
    read.fits = true;
    for (int i = 0; i < read.fields && i < 5; ++i) {
        read.fits = read.fits && (i == 0 ? wide[i] >= 0 && wide[i] <= UINT_MAX
                                         : wide[i] >= INT_MIN && wide[i] <= INT_MAX);
    }
    return read;
}

// Whether sscanf read five fields with every flag 0 or 1.
inline bool five_fields_with_flags(const sscanf_chord &read) {
    bool valid = read.fields == 5;
    for (const int f : read.flag) {
        valid = valid && (f == 0 || f == 1);
    }
    return valid;
}
