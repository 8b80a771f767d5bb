// A preload library for the start-up test of the parent binding: it holds
// the helper's parent-death request until the parent has exited, so the test
// reaches the window between the helper's first reading of its parent and
// that request, which no timing could hit reliably.
//
// HOLD_BINDING_FIFO names a FIFO the test reads. On prctl(PR_SET_PDEATHSIG)
// the library writes "held\n" to it, waits until the parent id it read first
// has changed (the parent exited and the helper was re-parented), and only
// then makes the request. Every open the helper makes afterwards is written
// there too, as "open PATH\n", so the test sees what the helper acquired.
//
// Only the C library is used: the helper runs without the C++ runtime, and
// a preload library must not bring it in.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "preload_arguments.h"

namespace {

using open_function = int (*)(const char *, int, ...);
using openat_function = int (*)(int, const char *, int, ...);
using prctl_function = int (*)(int, unsigned long, unsigned long, unsigned long, unsigned long);

open_function real_open = nullptr;
openat_function real_openat = nullptr;
prctl_function real_prctl = nullptr;
int fifo_fd = -1;

void tell(const char *first, const char *second) {
    if (fifo_fd < 0) {
        return;
    }
    char line[300];
    const int length = std::snprintf(line, sizeof line, "%s%s\n", first, second);
    if (length > 0) {
        [[maybe_unused]] const ssize_t n = write(fifo_fd, line, static_cast<size_t>(length));
    }
}

__attribute__((constructor)) void set_up() {
    real_open = reinterpret_cast<open_function>(dlsym(RTLD_NEXT, "open"));
    real_openat = reinterpret_cast<openat_function>(dlsym(RTLD_NEXT, "openat"));
    real_prctl = reinterpret_cast<prctl_function>(dlsym(RTLD_NEXT, "prctl"));
    if (const char *fifo = std::getenv("HOLD_BINDING_FIFO")) {
        fifo_fd = real_open(fifo, O_WRONLY | O_CLOEXEC);
    }
}

}  // namespace

extern "C" {

int prctl(int option, ...) noexcept {
    va_list arguments;
    va_start(arguments, option);
    unsigned long values[4];
    prctl_arguments(arguments, values);
    va_end(arguments);
    if (option == PR_SET_PDEATHSIG) {
        const pid_t parent = getppid();
        tell("held", "");
        // The test kills the parent once it has read "held".
        while (getppid() == parent) {
            const timespec pause{0, 1000000};
            nanosleep(&pause, nullptr);
        }
    }
    return real_prctl(option, values[0], values[1], values[2], values[3]);
}

int open(const char *path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    tell("open ", path);
    return real_open(path, flags, mode);
}

int open64(const char *path, int flags, ...) __attribute__((alias("open")));

int openat(int directory, const char *path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    tell("open ", path);
    return real_openat(directory, path, flags, mode);
}

}  // extern "C"
