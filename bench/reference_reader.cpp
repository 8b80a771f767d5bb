// The bare reader: the least a program needs to do to turn key events of one
// event node into protocol lines on a pipe. It is the floor the benchmarks
// hold the helper's monitor thread against.
//
//     orlune-bench-reader NODE KEY [TIMEOUT_MS]
//
// Opens NODE, writes "READY", then polls NODE and its standard input. Each
// time NODE is readable it reads once (up to 32 records, as the helper does)
// and writes one line per press or release of KEY: "EVENT SHORTCUT DOWN" or
// "EVENT SHORTCUT UP", and "SYN_DROPPED" when the kernel dropped events. It
// ends with status 0 at the end of its standard input. TIMEOUT_MS (default:
// none) is the poll timeout, for the idle comparison with the helper's own.
//
// No stdio, no locks, no state beyond the descriptor: one read and one write
// per event is the whole road.
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int events_per_read = 32;

void put(const char *text) {
    // Nobody to tell when the parent stopped reading.
    [[maybe_unused]] const ssize_t n = write(STDOUT_FILENO, text, std::strlen(text));
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3 || argc > 4) {
        put("usage: orlune-bench-reader NODE KEY [TIMEOUT_MS]\n");
        return 64;
    }
    const unsigned long key = std::strtoul(argv[2], nullptr, 10);
    const int timeout_ms = argc == 4 ? std::atoi(argv[3]) : -1;
    const int fd = open(argv[1], O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return 1;
    }
    put("READY\n");
    pollfd fds[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, timeout_ms) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 1;
        }
        if (fds[1].revents != 0) {
            char discard[64];
            if (read(STDIN_FILENO, discard, sizeof discard) <= 0) {
                return 0;
            }
        }
        if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            return 1;
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        input_event events[events_per_read];
        const ssize_t n = read(fd, events, sizeof events);
        for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof(input_event)); ++i) {
            const input_event &event = events[i];
            if (event.type == EV_SYN && event.code == SYN_DROPPED) {
                put("SYN_DROPPED\n");
            } else if (event.type == EV_KEY && event.code == key && event.value == 1) {
                put("EVENT SHORTCUT DOWN\n");
            } else if (event.type == EV_KEY && event.code == key && event.value == 0) {
                put("EVENT SHORTCUT UP\n");
            }
        }
    }
}
