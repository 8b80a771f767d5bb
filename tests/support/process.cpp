#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

// Under AddressSanitizer the leak check runs at exit, which _exit skips: a
// child that does not exec asks for it before leaving.
#if defined(__SANITIZE_ADDRESS__)
#define CHILD_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CHILD_LEAK_CHECK 1
#endif
#endif
#ifdef CHILD_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Feeds `input` and collects both output streams until the child closes
// them, without letting a full pipe deadlock either side.
process_result collect(pid_t child, int in, int out, int err, const std::string &input,
                       std::size_t open_until) {
    process_result result{};
    std::size_t written = 0;
    fcntl(in, F_SETFL, O_NONBLOCK);
    while (out >= 0 || err >= 0) {
        if (in >= 0 && written == input.size() && result.out.size() >= open_until) {
            close(in);
            in = -1;
        }
        // Nothing left to write: standard input is only held open.
        const short to_write = written < input.size() ? POLLOUT : 0;
        pollfd fds[3] = {{out, POLLIN, 0}, {err, POLLIN, 0}, {in, to_write, 0}};
        if (poll(fds, 3, 20000) <= 0) {
            kill(child, SIGKILL);
            result.err += "<timed out>";
            break;
        }
        if ((fds[2].revents & POLLOUT) != 0) {
            const ssize_t n = write(in, input.data() + written, input.size() - written);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
            }
        }
        if ((fds[2].revents & (POLLERR | POLLHUP)) != 0) {
            close(in);  // the child closed its end
            in = -1;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                (i == 0 ? out : err) = -1;
            }
        }
    }
    for (const int fd : {in, out, err}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

template <typename Child>
process_result run_with_pipes(Child child_body, const std::string &input,
                              std::size_t open_until = 0) {
    int in[2];
    int out[2];
    int err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        return {"", "pipe failed", -1};
    }
    // A child that exits before taking all of its input must not kill the
    // test with SIGPIPE; the child itself gets the default disposition back.
    signal(SIGPIPE, SIG_IGN);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        signal(SIGPIPE, SIG_DFL);
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        // Close-on-exec does not help a child that does not exec.
        for (const int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
            close(fd);
        }
        child_body();
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    return collect(child, in[1], out[0], err[0], input, open_until);
}

}  // namespace

process_result run_helper(const std::vector<std::string> &arguments, const std::string &input) {
    return run_with_pipes(
        [&] {
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>(HELPER_BINARY));
            for (const std::string &argument : arguments) {
                argv.push_back(const_cast<char *>(argument.c_str()));
            }
            argv.push_back(nullptr);
            execv(HELPER_BINARY, argv.data());
        },
        input);
}

process_result run_in_child(int (*body)(), const std::string &input, std::size_t open_until) {
    return run_with_pipes(
        [&] {
            const int status = body();
            std::fflush(nullptr);
#ifdef CHILD_LEAK_CHECK
            if (__lsan_do_recoverable_leak_check() != 0) {
                _exit(1);  // the status a leak found at exit gives
            }
#endif
            _exit(status);
        },
        input, open_until);
}
