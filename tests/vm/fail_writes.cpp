// A preload library for the paste tests: it stands between the helper and its
// uinput descriptor, so the tests can make the device's writes fail, see
// every write the helper attempts, and hold the helper in the middle of a
// paste; and it can shorten the helper's writes to standard output. The real device hardly ever
// fails a write, so this is the only way to reach the helper's error path on the real kernel.
//
// It learns the descriptor from the helper's open of /dev/uinput (open,
// open64 and openat are interposed) and counts the writes on it from 1.
// Everything else goes to the C library untouched. Configured by the
// environment:
//
//   FAIL_WRITES_AFTER=N     the first N writes go through (default 0)
//   FAIL_WRITES_ERRORS=L    what the writes after them do, one item of the
//                           comma-separated list each: an error number
//                           (fail with it), "short" (report 23 of the 24
//                           bytes written, errno untouched) or "empty"
//                           (report none written, errno untouched); once
//                           the list is used up, writes go through again
//   FAIL_WRITES_LOG=PATH    every write on the descriptor is appended as a
//                           line "TYPE CODE VALUE OUTCOME", OUTCOME being
//                           "ok", "short", "empty" or "error N"
//   FAIL_WRITES_HOLD=N      write N waits first until it can read a byte
//   FAIL_WRITES_GATE=PATH   from this FIFO
//   FAIL_WRITES_STDOUT_MAX=N  every write to standard output transfers at
//                           most N bytes: the rest is left to the caller,
//                           as a pipe may do
//
// Only the C library is used: the helper runs without the C++ runtime, and
// a preload library must not bring it in.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "preload_arguments.h"

namespace {

using open_function = int (*)(const char *, int, ...);
using openat_function = int (*)(int, const char *, int, ...);
using write_function = ssize_t (*)(int, const void *, size_t);

open_function real_open = nullptr;
openat_function real_openat = nullptr;
write_function real_write = nullptr;

constexpr int max_outcomes = 32;
constexpr int outcome_short = -1;  // in `outcomes`: a short write
constexpr int outcome_empty = -2;  // in `outcomes`: nothing written, no error

// Set by whichever thread opens /dev/uinput; read by the writing thread.
int uinput_fd = -1;

// Only the thread that owns the uinput descriptor writes to it.
long writes_seen = 0;
long pass_first = 0;
int outcomes[max_outcomes];
int outcome_count = 0;
long hold_at = 0;
const char *gate_path = nullptr;
int gate_fd = -1;
long stdout_max = 0;
int log_fd = -1;

long number_from(const char *name) {
    const char *text = std::getenv(name);
    return text ? std::strtol(text, nullptr, 10) : 0;
}

void read_outcomes() {
    const char *list = std::getenv("FAIL_WRITES_ERRORS");
    while (list && *list && outcome_count < max_outcomes) {
        const size_t length = std::strcspn(list, ",");
        const auto is = [&](const char *word) {
            return length == std::strlen(word) && std::strncmp(list, word, length) == 0;
        };
        outcomes[outcome_count++] = is("short") ? outcome_short
                                    : is("empty")
                                        ? outcome_empty
                                        : static_cast<int>(std::strtol(list, nullptr, 10));
        list += length;
        if (*list == ',') {
            ++list;
        }
    }
}

__attribute__((constructor)) void set_up() {
    real_open = reinterpret_cast<open_function>(dlsym(RTLD_NEXT, "open"));
    real_openat = reinterpret_cast<openat_function>(dlsym(RTLD_NEXT, "openat"));
    real_write = reinterpret_cast<write_function>(dlsym(RTLD_NEXT, "write"));
    pass_first = number_from("FAIL_WRITES_AFTER");
    hold_at = number_from("FAIL_WRITES_HOLD");
    stdout_max = number_from("FAIL_WRITES_STDOUT_MAX");
    gate_path = std::getenv("FAIL_WRITES_GATE");
    read_outcomes();
    // Opened here, before the helper confines itself and can open no FIFO;
    // without blocking, as no writer is there yet. The gate opens when the
    // test writes its byte.
    if (gate_path) {
        gate_fd = real_open(gate_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    if (const char *log = std::getenv("FAIL_WRITES_LOG")) {
        log_fd = real_open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
}

int noted(const char *path, int fd) {
    if (fd >= 0 && path && std::strcmp(path, "/dev/uinput") == 0) {
        __atomic_store_n(&uinput_fd, fd, __ATOMIC_SEQ_CST);
    }
    return fd;
}

void wait_at_gate() {
    if (gate_fd < 0) {
        return;
    }
    pollfd gate{gate_fd, POLLIN, 0};
    while (poll(&gate, 1, -1) < 0 && errno == EINTR) {
    }
    char byte = 0;
    while (read(gate_fd, &byte, 1) < 0 && errno == EINTR) {
    }
    close(gate_fd);
    gate_fd = -1;
}

void log_attempt(const void *data, size_t size, const char *outcome, int error) {
    if (log_fd < 0) {
        return;
    }
    input_event event{};
    std::memcpy(&event, data, size < sizeof event ? size : sizeof event);
    char line[96];
    const int length = error != 0 ? std::snprintf(line, sizeof line, "%u %u %d error %d\n",
                                                  event.type, event.code, event.value, error)
                                  : std::snprintf(line, sizeof line, "%u %u %d %s\n", event.type,
                                                  event.code, event.value, outcome);
    if (length > 0) {
        [[maybe_unused]] const ssize_t n = real_write(log_fd, line, static_cast<size_t>(length));
    }
}

}  // namespace

extern "C" {

int open(const char *path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return noted(path, real_open(path, flags, mode));
}

// On a 64-bit system the C library's open64 is its open, and so is ours.
int open64(const char *path, int flags, ...) __attribute__((alias("open")));

int openat(int directory, const char *path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return noted(path, real_openat(directory, path, flags, mode));
}

ssize_t write(int fd, const void *data, size_t size) {
    if (fd == STDOUT_FILENO && stdout_max > 0 && size > static_cast<size_t>(stdout_max)) {
        return real_write(fd, data, static_cast<size_t>(stdout_max));
    }
    if (fd < 0 || fd != __atomic_load_n(&uinput_fd, __ATOMIC_SEQ_CST)) {
        return real_write(fd, data, size);
    }
    const long number = ++writes_seen;
    if (number == hold_at) {
        wait_at_gate();
    }
    const long failing = number - pass_first - 1;
    if (failing >= 0 && failing < outcome_count) {
        const int outcome = outcomes[failing];
        if (outcome == outcome_short) {
            log_attempt(data, size, "short", 0);
            return size > 0 ? static_cast<ssize_t>(size - 1) : 0;
        }
        if (outcome == outcome_empty) {
            log_attempt(data, size, "empty", 0);
            return 0;
        }
        log_attempt(data, size, nullptr, outcome);
        errno = outcome;
        return -1;
    }
    const ssize_t written = real_write(fd, data, size);
    const int error = errno;
    log_attempt(data, size, "ok", written < 0 ? error : 0);
    errno = error;
    return written;
}

}  // extern "C"
