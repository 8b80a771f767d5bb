#include "monitor/monitor_thread.h"

#include <linux/input.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "helper/protocol.h"
#include "helper/stop.h"
#include "helper/wait.h"
#include "monitor/discovery.h"
#include "monitor/input_state.h"
#include "monitor/shortcut.h"
#include "monitor/watch_request.h"
#include "monitor/watch_rule.h"

namespace {

constexpr int poll_timeout_ms = 1000;
constexpr long poll_failure_pause_ms = 100;
constexpr std::size_t events_per_read = 32;

// IN_ATTRIB as well as creation and removal: a new node is created owned by
// root with mode 0600 and only becomes readable for the desktop user when
// udev changes its owner, mode or ACL a moment later.
constexpr std::uint32_t directory_watch_mask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;

struct monitor_context {
    int watch_fd;
    int stop_fd;     // readable once the helper stops
    int request_fd;  // readable when the command loop asks for another set
    // The devices first, in table order, then the watch, the stop pipe and
    // the request pipe.
    pollfd fds[max_keyboards + 3];
    unsigned keyboard_count;  // in `fds`
    // Per device in `fds`: its kind, and the rule they were watched under,
    // for the filter of what is read.
    watch_kind kinds[max_keyboards];
    watch_rule rule;
    // Per keyboard in `fds`: the kernel dropped events, and what follows up
    // to the next SYN_REPORT is incomplete.
    bool dropping[max_keyboards];
    // A rescan ran since the keyboards were copied into `fds`.
    bool rescanned;
};

void drain_directory_watch(int fd) {
    alignas(inotify_event) char buffer[4096];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
}

// Passes one record to the matcher, unless the rule does not take it from
// this device (what a kernel without event masks delivers, or what was queued
// before the keys changed), or it belongs to a report the kernel cut short by
// dropping events. After the drop the key state is asked anew. Adds the
// lines to emit.
void handle_record(monitor_context &context, unsigned keyboard, const input_event &event,
                   shortcut_lines &lines) {
    if (!event_taken(context.kinds[keyboard], context.rule, event)) {
        return;
    }
    if (event.type == EV_SYN && event.code == SYN_DROPPED) {
        context.dropping[keyboard] = true;
        return;
    }
    if (context.dropping[keyboard]) {
        if (event.type == EV_SYN && event.code == SYN_REPORT) {
            context.dropping[keyboard] = false;
            resync_key_state(lines);
        }
        return;
    }
    match_key_event(event, lines);
}

// Reads the keyboard until its queue is empty; true if it failed in a way
// that calls for a rescan. The lines of each read leave together once it is
// handled.
bool read_keyboard(monitor_context &context, unsigned keyboard) {
    input_event events[events_per_read];
    line_batch lines{};
    for (;;) {
        const ssize_t n = read(context.fds[keyboard].fd, events, sizeof events);
        if (n == 0) {
            return false;
        }
        if (n < 0) {
            return errno != EAGAIN && errno != EINTR;
        }
        const std::size_t count = static_cast<std::size_t>(n) / sizeof(input_event);
        for (std::size_t i = 0; i < count; ++i) {
            shortcut_lines said;
            handle_record(context, keyboard, events[i], said);
            add_shortcut_lines(lines, said);
        }
        emit_lines(lines);
        // evdev hands out all it has queued, up to the buffer's size: a read
        // that did not fill the buffer emptied the queue, and asking again
        // would only return EAGAIN. Whatever comes next wakes the poll.
        if (count < events_per_read) {
            return false;
        }
    }
}

// Copies the monitored descriptors into the poll set; returns their number.
// After a rescan a position may hold another keyboard, so each dropping flag
// follows its descriptor: a kept keyboard keeps its descriptors, and a
// descriptor the rescan opened never has the number of one it let go, which
// were all still open when it opened its own.
unsigned collect_keyboards(monitor_context &context) {
    int fds[max_keyboards];
    unsigned count = 0;
    {
        const mutex_guard guard(state_lock);
        count = input_state.keyboard_count;
        for (unsigned i = 0; i < count; ++i) {
            fds[i] = input_state.keyboards[i].fd;
            context.kinds[i] = input_state.keyboards[i].kind;
        }
        context.rule = current_watch_rule();
    }
    if (context.rescanned) {
        bool dropping[max_keyboards] = {};
        for (unsigned i = 0; i < count; ++i) {
            for (unsigned j = 0; j < context.keyboard_count; ++j) {
                if (context.fds[j].fd == fds[i]) {
                    dropping[i] = context.dropping[j];
                }
            }
        }
        std::memcpy(context.dropping, dropping, sizeof dropping);
        context.rescanned = false;
    }
    for (unsigned i = 0; i < count; ++i) {
        context.fds[i] = pollfd{fds[i], POLLIN, 0};
    }
    context.keyboard_count = count;
    return count;
}

void run_poll_cycle(monitor_context &context) {
    const unsigned keyboards = collect_keyboards(context);
    nfds_t count = keyboards;
    const nfds_t watch = count;
    if (context.watch_fd >= 0) {
        context.fds[count++] = pollfd{context.watch_fd, POLLIN, 0};
    }
    const nfds_t stop = count;
    if (context.stop_fd >= 0) {
        context.fds[count++] = pollfd{context.stop_fd, POLLIN, 0};
    }
    const nfds_t request = count;
    if (context.request_fd >= 0) {
        context.fds[count++] = pollfd{context.request_fd, POLLIN, 0};
    }
    const int ready = poll(context.fds, count, poll_timeout_ms);
    if (ready < 0) {
        if (errno != EINTR) {
            sleep_full_ms(poll_failure_pause_ms);
        }
        return;
    }
    // The stop pipe stays readable: the loop's test of `running` ends here.
    // Without the pipe, `stop` is the request pipe's slot, which is no stop.
    if (ready == 0 || (context.stop_fd >= 0 && context.fds[stop].revents != 0)) {
        return;
    }
    failed_keyboards failed{};
    bool rescan = false;
    for (unsigned i = 0; i < keyboards; ++i) {
        const short returned = context.fds[i].revents;
        // A device in error is not read: the rescan finds out what is left.
        if ((returned & (POLLERR | POLLHUP | POLLNVAL)) != 0 ||
            ((returned & POLLIN) != 0 && read_keyboard(context, i))) {
            failed.fds[failed.count++] = context.fds[i].fd;
            rescan = true;
        }
    }
    if (context.watch_fd >= 0 && context.fds[watch].revents != 0) {
        drain_directory_watch(context.watch_fd);
        rescan = true;
    }
    if (rescan) {
        rescan_keyboards(true, &failed);
        context.rescanned = true;
    }
    if (request < count && context.fds[request].revents != 0) {
        serve_watch_requests();
        context.rescanned = true;
    }
}

}  // namespace

int open_directory_watch() {
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd >= 0) {
        // Without the watch the descriptor never becomes readable; the
        // thread then only rescans after a device error.
        inotify_add_watch(fd, "/dev/input", directory_watch_mask);
    }
    return fd;
}

void *monitor_thread_main(void *watch) {
    monitor_context context{};
    context.watch_fd = *static_cast<const int *>(watch);
    context.stop_fd = stop_wake_fd();
    context.request_fd = watch_request_fd();
    while (running.load() != 0) {
        run_poll_cycle(context);
    }
    if (context.watch_fd >= 0) {
        close(context.watch_fd);
    }
    return nullptr;
}
