#include "helper/stop.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

std::atomic<int> running{1};

namespace {

// The self-pipe's ends. The write end is read by the signal handler, hence
// atomic.
int wake_read_fd = -1;
std::atomic<int> wake_write_fd{-1};

}  // namespace

void open_stop_pipe() {
    int ends[2];
    if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0) {
        wake_read_fd = ends[0];
        wake_write_fd.store(ends[1]);
    }
}

void request_stop() {
    const int saved_errno = errno;
    running.store(0);
    const int write_end = wake_write_fd.load();
    if (write_end >= 0) {
        const char byte = 0;
        // A full pipe already wakes both waits; nothing to do if this fails.
        [[maybe_unused]] const ssize_t n = write(write_end, &byte, 1);
    }
    errno = saved_errno;
}

int stop_wake_fd() {
    return wake_read_fd;
}

void close_stop_pipe() {
    const int write_end = wake_write_fd.exchange(-1);
    if (write_end >= 0) {
        close(write_end);
    }
    if (wake_read_fd >= 0) {
        close(wake_read_fd);
        wake_read_fd = -1;
    }
}
