#include "monitor/watch_request.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "helper/stop.h"
#include "monitor/discovery.h"

namespace {

constexpr int wait_step_ms = 1000;

// Each pipe's ends: [0] read, [1] write. Made before the monitor thread and
// closed after it, so neither thread sees them change.
int request_pipe[2] = {-1, -1};
int answer_pipe[2] = {-1, -1};

void close_pair(int (&ends)[2]) {
    for (int &end : ends) {
        if (end >= 0) {
            close(end);
            end = -1;
        }
    }
}

// Waits until the answer pipe is readable; false when the helper stops first.
// The step only matters without a stop pipe, where `running` alone tells.
bool wait_for_answer() {
    pollfd fds[2] = {{answer_pipe[0], POLLIN, 0}, {stop_wake_fd(), POLLIN, 0}};
    const nfds_t count = fds[1].fd >= 0 ? 2 : 1;
    while (running.load() != 0) {
        const int ready = poll(fds, count, wait_step_ms);
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        if (ready > 0) {
            return count < 2 || fds[1].revents == 0;
        }
    }
    return false;
}

}  // namespace

void open_watch_requests() {
    if (pipe2(request_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    if (pipe2(answer_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        close_pair(request_pipe);
    }
}

void close_watch_requests() {
    close_pair(request_pipe);
    close_pair(answer_pipe);
}

watch_request_outcome request_watch_change(const shortcut_setting &setting, bool &capture) {
    if (request_pipe[1] < 0) {
        return watch_request_outcome::no_monitor;
    }
    if (running.load() == 0) {
        return watch_request_outcome::cut_short;
    }
    // One request of a few bytes at a time: the write is whole, and there
    // is always room.
    ssize_t n = 0;
    do {
        n = write(request_pipe[1], &setting, sizeof setting);
    } while (n < 0 && errno == EINTR && running.load() != 0);
    if (n != static_cast<ssize_t>(sizeof setting)) {
        return running.load() != 0 ? watch_request_outcome::no_monitor
                                   : watch_request_outcome::cut_short;
    }
    char answer = 0;
    while (wait_for_answer()) {
        if (read(answer_pipe[0], &answer, 1) == 1) {
            capture = answer == '1';
            return watch_request_outcome::carried_out;
        }
    }
    return watch_request_outcome::cut_short;
}

int watch_request_fd() {
    return request_pipe[0];
}

void serve_watch_requests() {
    shortcut_setting setting{};
    while (read(request_pipe[0], &setting, sizeof setting) ==
           static_cast<ssize_t>(sizeof setting)) {
        const char answer = change_watched_devices(setting) ? '1' : '0';
        // Nothing to do if it fails: the command loop then waits on until
        // the helper stops, as it would for a reply nobody can read.
        [[maybe_unused]] const ssize_t n = write(answer_pipe[1], &answer, 1);
    }
}
