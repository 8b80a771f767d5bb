// A preload library for the shutdown tests: it records what each of the
// helper's polls waited on and returned on, so a test can tell a monitor
// thread that the stop pipe woke from one that left on its poll's timeout
// without timing anything, and it can take the stop pipe away.
//
//   MONITOR_POLLS_LOG=PATH     each poll appends two lines, one as it begins,
//                              "THREAD enter TIMEOUT FD FD ...", and one as
//                              it returns, "THREAD return RESULT FD:REVENTS
//                              ..." (the entries with events); THREAD is
//                              "main" for the main thread and "other" for
//                              any other
//   MONITOR_POLLS_FOREVER=1    a poll of another thread than the main one
//                              waits without its timeout: only a descriptor
//                              ends it
//   MONITOR_POLLS_NO_STOP_PIPE=1  the helper's first pipe2, which makes its
//                              stop pipe, fails with EMFILE
//   MONITOR_POLLS_NO_REQUEST_PIPE=1  so does its second, which makes the
//                              request pipe of the monitor thread
//   MONITOR_POLLS_NO_ANSWER_PIPE=1  so does its third, the answer pipe
//   MONITOR_POLLS_STOP_IN_WAIT=1  another thread's polls leave out the read
//                              end of the helper's second pipe (its request
//                              pipe), so no request is ever served; and the
//                              main thread's first poll that is not on
//                              standard input (the wait for an answer) gets
//                              a SIGTERM just before it waits, and waits
//                              without its timeout: a stop that comes
//                              between the loop's last test of `running`
//                              and its poll, which only the stop pipe can
//                              then end
//   MONITOR_POLLS_WAIT_TIMES_OUT=1  that first wait for an answer returns 0
//                              at once, as if its timeout had passed
//
// Both poll and __poll_chk, what _FORTIFY_SOURCE calls instead where it
// knows the array's size (the sanitizer builds do), are taken over. The log
// is opened before the helper's main, so the confined helper can
// still write it. Only the C library is used: the helper runs without the
// C++ runtime, and a preload library must not bring it in.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using poll_function = int (*)(pollfd *, nfds_t, int);
using poll_chk_function = int (*)(pollfd *, nfds_t, int, size_t);
using pipe2_function = int (*)(int *, int);

poll_function real_poll = nullptr;
poll_chk_function real_poll_chk = nullptr;
pipe2_function real_pipe2 = nullptr;
int log_fd = -1;
bool forever = false;
bool no_stop_pipe = false;
bool no_request_pipe = false;
bool no_answer_pipe = false;
bool stop_in_wait = false;
bool wait_times_out = false;
// The main thread's first wait for an answer has begun.
bool waited_for_answer = false;
// Only the main thread makes pipes, at start-up: the read ends of the first
// three, in order.
int pipes_made = 0;
int pipe_read_ends[3] = {-1, -1, -1};

bool on_main_thread() {
    return syscall(SYS_gettid) == getpid();
}

// Appends one line in one write: the threads' lines never interleave.
void log_line(const char *line, int length) {
    if (log_fd >= 0 && length > 0) {
        [[maybe_unused]] const ssize_t n = write(log_fd, line, static_cast<size_t>(length));
    }
}

void log_entry(const char *thread, const pollfd *fds, nfds_t count, int timeout) {
    char line[512];
    int length = std::snprintf(line, sizeof line, "%s enter %d", thread, timeout);
    for (nfds_t i = 0; i < count && length < static_cast<int>(sizeof line) - 16; ++i) {
        length += std::snprintf(line + length, sizeof line - length, " %d", fds[i].fd);
    }
    line[length++] = '\n';
    log_line(line, length);
}

void log_return(const char *thread, const pollfd *fds, nfds_t count, int result) {
    char line[512];
    int length = std::snprintf(line, sizeof line, "%s return %d", thread, result);
    for (nfds_t i = 0; i < count && length < static_cast<int>(sizeof line) - 24; ++i) {
        if (result > 0 && fds[i].revents != 0) {
            length += std::snprintf(line + length, sizeof line - length, " %d:%d", fds[i].fd,
                                    fds[i].revents);
        }
    }
    line[length++] = '\n';
    log_line(line, length);
}

bool setting_on(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

__attribute__((constructor)) void set_up() {
    real_poll = reinterpret_cast<poll_function>(dlsym(RTLD_NEXT, "poll"));
    real_poll_chk = reinterpret_cast<poll_chk_function>(dlsym(RTLD_NEXT, "__poll_chk"));
    real_pipe2 = reinterpret_cast<pipe2_function>(dlsym(RTLD_NEXT, "pipe2"));
    if (const char *path = std::getenv("MONITOR_POLLS_LOG")) {
        log_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    forever = setting_on("MONITOR_POLLS_FOREVER");
    no_stop_pipe = setting_on("MONITOR_POLLS_NO_STOP_PIPE");
    no_request_pipe = setting_on("MONITOR_POLLS_NO_REQUEST_PIPE");
    no_answer_pipe = setting_on("MONITOR_POLLS_NO_ANSWER_PIPE");
    stop_in_wait = setting_on("MONITOR_POLLS_STOP_IN_WAIT");
    wait_times_out = setting_on("MONITOR_POLLS_WAIT_TIMES_OUT");
}

// With MONITOR_POLLS_STOP_IN_WAIT, the request pipe's entry of another
// thread's poll is made one that poll skips (a negative descriptor); the
// entry is returned for the caller to put back after the wait.
pollfd *hide_requests(pollfd *fds, nfds_t count) {
    if (!stop_in_wait || pipe_read_ends[1] < 0) {
        return nullptr;
    }
    for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].fd == pipe_read_ends[1]) {
            fds[i].fd = -1;
            return &fds[i];
        }
    }
    return nullptr;
}

// The main thread's poll that is not on standard input is the command
// loop's wait for the monitor thread's answer; the first of them is the one
// the settings act on. With MONITOR_POLLS_STOP_IN_WAIT the thread sends
// itself the stop signal first (the helper's handler runs before the wait
// starts) and waits without a timeout; true when, with
// MONITOR_POLLS_WAIT_TIMES_OUT, the wait is to end at once as if its
// timeout had passed.
bool first_answer_wait(const pollfd *fds, nfds_t count, int &timeout) {
    if (waited_for_answer || count == 0 || fds[0].fd == STDIN_FILENO) {
        return false;
    }
    waited_for_answer = true;
    if (stop_in_wait) {
        timeout = -1;
        syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), SIGTERM);
    }
    return wait_times_out;
}

// One poll, logged, with the timeout lengthened where asked; `wait` is the
// C library's poll or its fortified form.
template <typename wait_function>
int observed_poll(pollfd *fds, nfds_t count, int timeout, wait_function wait) {
    const bool main_thread = on_main_thread();
    const char *thread = main_thread ? "main" : "other";
    if (forever && !main_thread) {
        timeout = -1;
    }
    pollfd *hidden = main_thread ? nullptr : hide_requests(fds, count);
    const bool timed_out = main_thread && first_answer_wait(fds, count, timeout);
    log_entry(thread, fds, count, timeout);
    int result = 0;
    if (timed_out) {
        for (nfds_t i = 0; i < count; ++i) {
            fds[i].revents = 0;
        }
    } else {
        result = wait(timeout);
    }
    const int error = errno;
    if (hidden != nullptr) {
        hidden->fd = pipe_read_ends[1];
    }
    log_return(thread, fds, count, result);
    errno = error;
    return result;
}

}  // namespace

extern "C" {

int poll(pollfd *fds, nfds_t count, int timeout) {
    return observed_poll(fds, count, timeout,
                         [&](int wait_ms) { return real_poll(fds, count, wait_ms); });
}

// What _FORTIFY_SOURCE makes of a poll whose array size the compiler knows.
int __poll_chk(pollfd *fds, nfds_t count, int timeout, size_t size) {
    return observed_poll(fds, count, timeout,
                         [&](int wait_ms) { return real_poll_chk(fds, count, wait_ms, size); });
}

int pipe2(int *ends, int flags) {
    const int made = pipes_made++;
    if ((no_stop_pipe && made == 0) || (no_request_pipe && made == 1) ||
        (no_answer_pipe && made == 2)) {
        errno = EMFILE;
        return -1;
    }
    const int result = real_pipe2(ends, flags);
    if (result == 0 && made < 3) {
        pipe_read_ends[made] = ends[0];
    }
    return result;
}

}  // extern "C"
