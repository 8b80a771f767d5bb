/*
 * Runs a helper program as a child process for tests in a virtual machine and judges it from
 * outside. spawn_helper gives it pipes for its standard streams and a pidfd; pump moves its output
 * into buffers of helper_process, from which take_line and the expect functions read, and
 * wait_exit reaps it and keeps its status. Input for it comes from uinput devices made by
 * create_device, or from key requests sent to the host. Functions over /proc and sysfs tell which
 * device nodes the helper holds and whether its monitor thread has gone back to sleep. A run goes
 * from spawn_helper or start_serving to stop_helper, which the destructor calls too.
 */
#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <linux/uinput.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

extern char **environ;

namespace vm {

namespace {

using steady = std::chrono::steady_clock;

std::string error_text(int error) {
    return std::strerror(error);
}

// The text in double quotes, with control characters escaped.
std::string shown(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            // A tab, 0x09, becomes the four characters \x09, which fit the buffer with their
            // terminating null. The cast in the test above keeps bytes from 0x80 up, as in UTF-8
            // text, out of this branch where char is signed.
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned char>(c));
            out += buffer;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Milliseconds left until `deadline`, for poll.
int remaining(steady::time_point deadline) {
    // The cast to milliseconds cuts off the fraction, so 0.9 ms left counts as 0.
    auto left = std::chrono::duration_cast<milliseconds>(deadline - steady::now()).count();
    // A deadline in the past must give 0: poll takes a negative timeout as a wait without end.
    return left < 0 ? 0 : static_cast<int>(left);
}

// poll, resumed after EINTR with the time that is left.
int poll_until(pollfd *fds, nfds_t count, steady::time_point deadline) {
    // At least one poll is made even when the deadline has passed, so a deadline of now serves as
    // a check that does not block. The time left is worked out anew on each turn, so a run of
    // signals cannot stretch the wait.
    for (;;) {
        int n = ::poll(fds, count, remaining(deadline));
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

// A write may take just part of the bytes, so the rest is offered again until none is left. On
// false, errno still tells the reason, and some of the bytes may already have been written.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads to the end of the file instead of asking for its size, because files in /proc report a
// size of 0. A file that cannot be opened gives an empty string, so callers cannot tell it from an
// empty file.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Opens without O_CREAT, so a missing path is a failure and not a new file; the callers write to
// driver attributes in sysfs, where the path exists or the driver does not.
bool write_file(const std::string &path, std::string_view text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = write_all(fd, text);
    // close may change errno, and the callers print it after a failed write.
    int error = errno;
    ::close(fd);
    errno = error;
    return ok;
}

// Strips the newline that ends a sysfs attribute, and spaces at the end; white space at the start
// stays.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// The value -1 marks a closed descriptor throughout, so closing twice does nothing and a number
// the kernel has since given to another file is not closed by mistake.
void close_fd(int &fd) {
    if (fd >= 0) {
        ::close(fd);
    }
    fd = -1;
}

// ---- the helper's pipes ----

// Reads what is there without blocking; false at end of file.
bool drain(int &fd, std::string &into) {
    // Reads until the pipe is empty, so the descriptor has to be non-blocking while its writer
    // lives: otherwise the read after the last byte would wait. spawn_helper sets O_NONBLOCK on
    // both output pipes for this.
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            return true;
        }
        close_fd(fd);  // end of file, or an error that ends it as well
        return false;
    }
}

// Waits for output on either stream until `deadline` or `done` holds.
void pump(helper_process &helper, steady::time_point deadline, const std::function<bool()> &done) {
    // Both streams are emptied whichever one the caller waits for; otherwise a helper that fills
    // its stderr pipe would block there and never write the line awaited on stdout. The condition
    // is tested before the first poll, so one that already holds costs no wait.
    while (!done()) {
        pollfd fds[2];
        nfds_t count = 0;
        // Pointers to the helper's own fields, so that drain can set a stream's descriptor to -1
        // at end of file. The stream is then left out of the next turn, and with both gone the
        // loop ends.
        int *streams[2];
        std::string *buffers[2];
        if (helper.stdout_fd >= 0) {
            fds[count] = {helper.stdout_fd, POLLIN, 0};
            streams[count] = &helper.stdout_fd;
            buffers[count++] = &helper.stdout_pending;
        }
        if (helper.stderr_fd >= 0) {
            fds[count] = {helper.stderr_fd, POLLIN, 0};
            streams[count] = &helper.stderr_fd;
            buffers[count++] = &helper.stderr_text;
        }
        if (count == 0) {
            return;
        }
        int n = poll_until(fds, count, deadline);
        if (n <= 0) {
            return;
        }
        for (nfds_t i = 0; i < count; ++i) {
            // Not a test for POLLIN alone: a closed pipe reports POLLHUP, which poll sets unasked,
            // and the read in drain then finds the end of file.
            if (fds[i].revents != 0) {
                drain(*streams[i], *buffers[i]);
            }
        }
    }
}

// Moves one finished line from stdout_pending to lines_seen and returns it without its newline.
// With "READY 2\nEV" pending it returns "READY 2" and leaves "EV" for later. Text without a
// newline stays pending, even at end of file.
std::optional<std::string> take_line(helper_process &helper) {
    auto newline = helper.stdout_pending.find('\n');
    if (newline == std::string::npos) {
        return std::nullopt;
    }
    std::string line = helper.stdout_pending.substr(0, newline);
    helper.stdout_pending.erase(0, newline + 1);
    helper.lines_seen.push_back(line);
    return line;
}

// What the helper is doing now, without reaping it.
std::string state_of(helper_process &helper) {
    if (helper.status) {
        return describe(*helper.status);
    }
    if (helper.pid <= 0) {
        return "not started";
    }
    // A pidfd becomes readable when its process ends, so a poll with timeout 0 tells whether the
    // helper has ended without touching its status.
    pollfd fd{helper.pidfd, POLLIN, 0};
    if (helper.pidfd >= 0 && ::poll(&fd, 1, 0) == 1) {
        if (helper.intermediate < 0) {
            // WNOWAIT leaves the process waitable, so wait_exit can still collect the status
            // later. Under an intermediate parent the helper is not a child of this process and
            // waitid could not report on it, hence the plain "has exited" below.
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(helper.pid), &info,
                         WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == helper.pid) {
                exit_status status;
                status.exited = info.si_code == CLD_EXITED;
                (status.exited ? status.code : status.signal) = info.si_status;
                return describe(status);
            }
        }
        return "has exited";
    }
    return "is still running";
}

std::string context(helper_process &helper) {
    std::string text = "; the helper " + state_of(helper);
    if (!helper.lines_seen.empty()) {
        text += "; lines so far:";
        for (const auto &line : helper.lines_seen) {
            text += " " + shown(line);
        }
    }
    if (!helper.stdout_pending.empty()) {
        text += "; unfinished line " + shown(helper.stdout_pending);
    }
    // Long error output is kept out of the message, as stop_helper prints it in full once the test
    // has failed. One line with its newline is quoted here; a second newline or more than 200
    // bytes leaves just the size.
    const std::string &err = helper.stderr_text;
    if (err.size() > 200 || std::count(err.begin(), err.end(), '\n') > 1) {
        text += "; its stderr (" + std::to_string(err.size()) + " bytes) is printed below";
    } else if (!err.empty()) {
        text += "; its stderr: " + shown(err);
    }
    return text;
}

bool has_sanitizer_report(const std::string &text) {
    for (const char *marker :
         {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
          "ERROR: ThreadSanitizer", "runtime error:", "ERROR: UndefinedBehaviorSanitizer"}) {
        if (text.find(marker) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void child_failed(int report, int error) {
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
}

// A filter that answers the calls `options` refuses with their errors and
// lets every other call through. Installed as root, before the helper drops
// any privilege, so it needs no no_new_privs.
bool refuse_calls(const spawn_options &options) {
    // The errno travels in the low 16 bits of the filter's return value, which SECCOMP_RET_DATA
    // masks; the call is not run and the caller sees this error.
    auto refusal = [](int error) -> sock_filter {
        return BPF_STMT(BPF_RET | BPF_K,
                        SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA));
    };
    constexpr std::uint32_t first_argument = offsetof(seccomp_data, args);
    // No allocation between fork and exec: the program, in place.
    sock_filter code[16];
    unsigned short length = 0;
    const auto push = [&](sock_filter instruction) { code[length++] = instruction; };
    // The number of the system call goes into the accumulator, and the comparisons below work on
    // it. Jump offsets count the instructions to skip after the jump itself: 0 goes on to the next
    // one, 1 steps over one refusal.
    push(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    if (options.seccomp_refused_with != 0) {
        push(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_seccomp, 0, 1));
        push(refusal(options.seccomp_refused_with));
    }
    if (options.landlock_refused_call != 0) {
        const auto call = static_cast<std::uint32_t>(options.landlock_refused_call);
        const bool creation = call == SYS_landlock_create_ruleset;
        // The number of instructions to skip when the call is another one: the refusal alone, or
        // for landlock_create_ruleset two loads, two comparisons and the refusal, 5 in all. It
        // must change along with the block below.
        const std::uint8_t past = creation ? 5 : 1;
        push(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, past));
        if (creation) {
            // Attributes at a null address: the ABI query, let through.
            push(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, first_argument));
            // The filter loads 32 bits at a time, so the 64-bit address is tested in two halves. A
            // nonzero first half jumps over 2 instructions to the refusal; a zero second half
            // jumps over 1, past the refusal. An ABI query then goes on with 0 in the accumulator
            // in place of the call number, which does not equal SYS_prctl, and so reaches the
            // allow at the end.
            push(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 2));
            push(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, first_argument + 4));
            push(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0));
        }
        push(refusal(options.landlock_refused_with));
    }
    if (options.no_new_privs_refused_with != 0) {
        // Another call skips the 3 instructions of this block. For prctl the accumulator is
        // reloaded with the option, and an option other than PR_SET_NO_NEW_PRIVS steps over the
        // refusal.
        push(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_prctl, 0, 3));
        push(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, first_argument));
        push(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PR_SET_NO_NEW_PRIVS, 0, 1));
        push(refusal(options.no_new_privs_refused_with));
    }
    push(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog program{length, code};
    // The filter takes effect once this call has succeeded, so a rule that refuses seccomp does
    // not hinder its own installation. It stays in force across exec.
    return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

[[noreturn]] void become_helper(const spawn_options &options, const char *binary,
                                char *const argv[], char *const envp[], int in, int out, int err,
                                int report) {
    auto fail = [report](int error) { child_failed(report, error); };
    // The pipes were made with O_CLOEXEC, but dup2 clears that flag on the copies, so descriptors
    // 0, 1 and 2 stay open across exec while the originals close.
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
        fail(errno);
    }
    // The signal mask and ignored signals survive exec. Without a reset the helper would start
    // with whatever the test program blocks, and with its handling of SIGPIPE.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Mounting, the filter and the change of groups need privileges, so they come before setuid
    // gives them up.
    if (!options.mounts.empty()) {
        // Private from the root down, so nothing mounted here leaks out.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            fail(errno);
        }
        // Mounts are made in the order of the list, so a later one can lie inside an earlier one.
        // An empty source puts a fresh tmpfs over the target; otherwise the source is bound there.
        for (const spawn_options::mount_over &over : options.mounts) {
            const int mounted =
                over.source.empty()
                    ? ::mount("tmpfs", over.target.c_str(), "tmpfs", 0, "mode=0755")
                    : ::mount(over.source.c_str(), over.target.c_str(), nullptr, MS_BIND, nullptr);
            if (mounted != 0) {
                fail(errno);
            }
        }
    }
    ::signal(SIGPIPE, options.sigpipe_ignored ? SIG_IGN : SIG_DFL);
    if ((options.seccomp_refused_with != 0 || options.landlock_refused_call != 0 ||
         options.no_new_privs_refused_with != 0) &&
        !refuse_calls(options)) {
        fail(errno);
    }
    // Without a uid the helper keeps the identity of the test program, and the gid and groups in
    // the options are not used.
    if (options.uid) {
        // Groups first, then gid, then uid: once setuid has dropped root, the other two calls
        // would be refused. A failure at any of them ends the child, so the helper does not start
        // with more rights than asked for.
        if (::setgroups(options.groups.size(), options.groups.data()) != 0) {
            fail(errno);
        }
        if (::setgid(options.gid) != 0) {
            fail(errno);
        }
        if (::setuid(*options.uid) != 0) {
            fail(errno);
        }
    }
    // Nothing of the test program leaks into the helper's descriptor table.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(binary, argv, envp);
    // execve returns just when it has failed; its errno goes through the report pipe to
    // spawn_helper.
    child_failed(report, errno);
}

}  // namespace

std::string helper_path() {
    const char *path = std::getenv("ORLUNE_HELPER");
    // A variable set to nothing counts as unset.
    return path && *path ? path : "/opt/orlune/orlune-linux-input";
}

bool kernel_arg_given(std::string_view arg) {
    // Compares whole words separated by white space, so asking for "quiet" does not match
    // "quiet=1".
    std::istringstream words(read_file("/proc/cmdline"));
    std::string word;
    while (words >> word) {
        if (word == arg) {
            return true;
        }
    }
    return false;
}

bool wait_until(const std::function<bool()> &condition, milliseconds timeout, milliseconds step) {
    // The condition is tested at least once, even with a timeout of 0, and once more after the
    // last sleep. The call can therefore overrun the timeout by one step and the time the
    // condition takes.
    auto deadline = steady::now() + timeout;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (steady::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(step);
    }
}

long elapsed_ms(std::chrono::steady_clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<milliseconds>(steady::now() - since).count());
}

// ---- the helper process ----

spawn_options as_tester() {
    // Setting the uid is what makes become_helper drop root; the gid would have no effect without
    // it.
    spawn_options options;
    options.uid = tester_uid;
    options.gid = tester_gid;
    return options;
}

void preload(spawn_options &options, const std::string &library) {
    options.env.push_back("LD_PRELOAD=" + library);
    // AddressSanitizer stops at start-up when another library is loaded before its runtime, as a
    // preloaded one is, unless this check is turned off. The inherited options go first so that
    // they stay in force; entries in options.env replace inherited variables of the same name, so
    // leaving them out here would lose them.
    const char *asan = std::getenv("ASAN_OPTIONS");
    options.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                          ":verify_asan_link_order=0");
}

std::optional<std::string> preload_missing(pid_t pid, const std::string &library) {
    // Gives the reason the library is not in use, or nothing when it is. The dynamic linker goes
    // on without a preload it cannot load, so a helper that runs proves nothing; the library has
    // to appear in the process's memory map. Ask after exec and while the process lives, as an
    // unreadable map counts as not loaded.
    if (access(library.c_str(), R_OK) != 0) {
        return library + " is not in the machine (orlune_add_vm_test FILES, run_vm.py --file)";
    }
    if (read_file("/proc/" + std::to_string(pid) + "/maps").find(library) == std::string::npos) {
        return "the helper did not load " + library +
               " (a statically linked helper cannot be given it)";
    }
    return std::nullopt;
}

std::string signal_name(int signal) {
    // sigabbrev_np gives the name without its prefix, "TERM" for SIGTERM, and null for a number it
    // does not know, which is then shown as the number.
    const char *name = sigabbrev_np(signal);
    return name ? std::string("SIG") + name : "signal " + std::to_string(signal);
}

std::string describe(const exit_status &status) {
    if (status.exited) {
        return "exited with status " + std::to_string(status.code);
    }
    return "was killed by " + signal_name(status.signal);
}

helper_process::~helper_process() {
    // Ending a helper can add a failure to the current test, so the object should go out of scope
    // while that test is still running.
    stop_helper(*this);
}

testing::AssertionResult spawn_helper(helper_process &helper, const spawn_options &options) {
    if (helper.pid > 0) {
        return testing::AssertionFailure() << "spawn_helper: already running";
    }
    std::string binary = options.binary.empty() ? helper_path() : options.binary;
    // argv holds pointers into these strings, so the vector must not grow or change after the loop
    // below has taken them.
    std::vector<std::string> words{binary};
    words.insert(words.end(), options.args.begin(), options.args.end());
    std::vector<char *> argv;
    for (auto &word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    // The environment is made before fork: the child may only exec.
    std::vector<std::string> variables = options.env;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string_view inherited(*entry);
        const std::string_view name = inherited.substr(0, inherited.find('='));
        if (std::none_of(options.env.begin(), options.env.end(), [&](const std::string &set) {
                // Compares the part before the equals sign. With LD_PRELOAD=a in the options, an
                // inherited LD_PRELOAD=b is left out, so the child does not get the same name
                // twice and the options win.
                return set.compare(0, set.find('='), name) == 0;
            })) {
            variables.emplace_back(inherited);
        }
    }
    std::vector<char *> envp;
    for (auto &variable : variables) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);

    // Three pipes carry the standard streams. The report pipe tells how exec went, and pid_pipe
    // brings the helper's pid back from an intermediate parent. O_CLOEXEC is essential for the
    // report pipe: its closing at exec is the sign of success.
    int in[2], out[2], err[2], report[2], pid_pipe[2];
    for (int *p : {in, out, err, report, pid_pipe}) {
        if (::pipe2(p, O_CLOEXEC) != 0) {
            return testing::AssertionFailure() << "pipe2: " << error_text(errno);
        }
    }
    pid_t child = ::fork();
    if (child < 0) {
        return testing::AssertionFailure() << "fork: " << error_text(errno);
    }
    if (child == 0) {
        if (!options.via_intermediate) {
            become_helper(options, binary.c_str(), argv.data(), envp.data(), in[0], out[1], err[1],
                          report[1]);
        }
        // The intermediate parent: starts the helper, tells its pid, and then
        // only waits to be killed.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The helper becomes a child of this process and not of the test program. If the fork
        // fails, -1 goes through the pipe and the test program rejects it as a pid. The death
        // signal set above ends this process when its parent dies.
        pid_t grandchild = ::fork();
        if (grandchild == 0) {
            become_helper(options, binary.c_str(), argv.data(), envp.data(), in[0], out[1], err[1],
                          report[1]);
        }
        (void)!::write(pid_pipe[1], &grandchild, sizeof grandchild);
        ::close_range(0, ~0U, 0);
        // All descriptors are closed by now. Copies of the pipe ends kept here would hold back the
        // end of file on the helper's output and on the report pipe for as long as this process
        // lives.
        for (;;) {
            ::pause();
        }
    }
    // The child's ends must be closed here as well, or the test program itself would keep the
    // pipes open and never read an end of file from them.
    for (int fd : {in[0], out[1], err[1], report[1], pid_pipe[1]}) {
        ::close(fd);
    }
    helper.stdin_fd = in[1];
    helper.stdout_fd = out[0];
    helper.stderr_fd = err[0];
    auto deadline = steady::now() + default_timeout;
    // Kills and reaps the direct child, then sets the fields back to their "not started" values,
    // so that a later stop_helper finds no process to wait for. It serves the steps before the
    // outcome of exec is known.
    auto fail = [&](const std::string &why) {
        close_fd(report[0]);
        close_fd(pid_pipe[0]);
        close_fd(helper.pidfd);
        ::kill(child, SIGKILL);
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        helper.pid = -1;
        helper.intermediate = -1;
        close_fd(helper.stdin_fd);
        close_fd(helper.stdout_fd);
        close_fd(helper.stderr_fd);
        return testing::AssertionFailure() << "cannot start " << binary << ": " << why;
    };
    if (options.via_intermediate) {
        pollfd fd{pid_pipe[0], POLLIN, 0};
        pid_t grandchild = -1;
        // Here child is the intermediate, so the pid of the helper has to come through the pipe.
        // Zero or less means that the second fork failed.
        if (poll_until(&fd, 1, deadline) != 1 ||
            ::read(pid_pipe[0], &grandchild, sizeof grandchild) != sizeof grandchild ||
            grandchild <= 0) {
            return fail("the intermediate process did not report the helper's pid");
        }
        helper.pid = grandchild;
        helper.intermediate = child;
    } else {
        helper.pid = child;
    }
    close_fd(pid_pipe[0]);
    // The pid cannot have passed to another process yet: even if the helper has already ended, its
    // parent has not reaped it, so the number is still taken.
    helper.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, helper.pid, 0));
    // The report pipe closes on exec; an exec or set-up failure sends errno.
    pollfd fd{report[0], POLLIN, 0};
    if (poll_until(&fd, 1, deadline) != 1) {
        return fail("no exec within 5 s");
    }
    int error = 0;
    // Reading 0 bytes means the pipe was closed by exec and the helper runs. A whole int is the
    // errno of the step that failed in the child.
    ssize_t n = ::read(report[0], &error, sizeof error);
    close_fd(report[0]);
    if (n == sizeof error) {
        // The child is ending with status 127 after its report; this collects it so that no zombie
        // is left.
        wait_exit(helper, default_timeout);
        return testing::AssertionFailure()
               << "cannot start " << binary << ": " << error_text(error);
    }
    if (helper.pidfd < 0) {
        return testing::AssertionFailure() << "pidfd_open: " << error_text(errno);
    }
    ::fcntl(helper.stdout_fd, F_SETFL, O_NONBLOCK);
    ::fcntl(helper.stderr_fd, F_SETFL, O_NONBLOCK);
    return testing::AssertionSuccess();
}

testing::AssertionResult start_serving(helper_process &helper, const spawn_options &options) {
    auto started = spawn_helper(helper, options);
    if (!started) {
        return started;
    }
    // The READY line is consumed here, so the first read_line of a test gets what the helper says
    // afterwards.
    return expect_line(helper, "READY 2", startup_timeout);
}

testing::AssertionResult write_raw(helper_process &helper, std::string_view bytes) {
    // Sends the bytes as they are, without adding a newline, so a test can send half a line or
    // several at once.
    if (helper.stdin_fd < 0) {
        return testing::AssertionFailure() << "standard input is closed";
    }
    if (!write_all(helper.stdin_fd, bytes)) {
        // Building the message may change errno, so it is saved first.
        int error = errno;
        return testing::AssertionFailure()
               << "writing " << shown(bytes) << " to the helper: " << error_text(error)
               << context(helper);
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult write_line(helper_process &helper, std::string_view line) {
    return write_raw(helper, std::string(line) + "\n");
}

void close_stdin(helper_process &helper) {
    // The helper then reads an end of file, which stop_helper uses as the request to exit.
    close_fd(helper.stdin_fd);
}

std::optional<std::string> read_line(helper_process &helper, milliseconds timeout) {
    // A line that has already arrived is returned at once, even with a timeout of 0. An empty
    // result means a timeout or the end of output, which a caller tells apart by whether stdout_fd
    // is negative.
    if (auto line = take_line(helper)) {
        return line;
    }
    pump(helper, steady::now() + timeout, [&] {
        return helper.stdout_pending.find('\n') != std::string::npos || helper.stdout_fd < 0;
    });
    return take_line(helper);
}

testing::AssertionResult expect_line(helper_process &helper, std::string_view expected,
                                     milliseconds timeout) {
    // Takes the next line whatever it is and does not search further: a different line is a
    // failure and is consumed.
    auto line = read_line(helper, timeout);
    if (line && *line == expected) {
        return testing::AssertionSuccess();
    }
    auto failure = testing::AssertionFailure() << "expected the line " << shown(expected);
    if (line) {
        helper.lines_seen.pop_back();  // shown as what came instead
        return failure << ", got " << shown(*line) << context(helper);
    }
    return failure << " within " << timeout.count() << " ms, got "
                   << (helper.stdout_fd < 0 ? "the end of standard output" : "no line")
                   << context(helper);
}

testing::AssertionResult expect_end_of_output(helper_process &helper, milliseconds timeout) {
    // A line still waiting in the buffer fails the check as well, so a test must first read the
    // output it expects.
    auto line = read_line(helper, timeout);
    if (line) {
        helper.lines_seen.pop_back();
        return testing::AssertionFailure()
               << "expected the end of standard output, got " << shown(*line) << context(helper);
    }
    if (helper.stdout_fd >= 0) {
        return testing::AssertionFailure() << "expected the end of standard output within "
                                           << timeout.count() << " ms" << context(helper);
    }
    return testing::AssertionSuccess();
}

std::string read_stderr(helper_process &helper, milliseconds timeout) {
    // Waits for the end of the stream, not for the first text. A helper that is still running
    // keeps the stream open, so the call then lasts the full timeout. The result is the text since
    // the start, not just what is new.
    pump(helper, steady::now() + timeout, [&] { return helper.stderr_fd < 0; });
    return helper.stderr_text;
}

testing::AssertionResult expect_no_stderr(helper_process &helper, milliseconds timeout) {
    // Silence can be established just by waiting, so with a running helper this takes the whole
    // timeout.
    read_stderr(helper, timeout);
    if (helper.stderr_text.empty()) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "expected nothing on standard error" << context(helper);
}

std::optional<exit_status> wait_exit(helper_process &helper, milliseconds timeout) {
    // A process can be reaped once; the saved status lets later calls, such as the one in
    // stop_helper, get the same answer.
    if (helper.status) {
        return helper.status;
    }
    if (helper.pid <= 0 || helper.pidfd < 0) {
        return std::nullopt;
    }
    // Waits on the pidfd and not in waitid, which has no timeout and would not see a helper under
    // an intermediate parent.
    pollfd fd{helper.pidfd, POLLIN, 0};
    if (poll_until(&fd, 1, steady::now() + timeout) != 1) {
        return std::nullopt;
    }
    // Only the parent can reap it: kill the intermediate so it becomes ours.
    if (helper.intermediate > 0) {
        // An orphan passes to its nearest ancestor marked as a child subreaper, or else to the
        // init process, so the waitid below depends on the test program being one of these.
        end_intermediate(helper);
    }
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(helper.pid), &info, WEXITED) != 0) {
        if (errno != EINTR) {
            return std::nullopt;
        }
    }
    // si_status holds the exit code or the signal number, depending on si_code. A helper that
    // exits with 3 gives exited true and code 3; one ended by SIGKILL gives exited false and
    // signal 9.
    exit_status status;
    status.exited = info.si_code == CLD_EXITED;
    (status.exited ? status.code : status.signal) = info.si_status;
    helper.status = status;
    // From here on is_running and send_signal see that there is no process left to ask.
    close_fd(helper.pidfd);
    return status;
}

testing::AssertionResult expect_exit(helper_process &helper, int code, milliseconds timeout) {
    auto status = wait_exit(helper, timeout);
    if (status && status->exited && status->code == code) {
        return testing::AssertionSuccess();
    }
    auto failure = testing::AssertionFailure()
                   << "expected the helper to exit with status " << code;
    if (!status) {
        return failure << " within " << timeout.count() << " ms" << context(helper);
    }
    // The exit can be seen before the last of the error output has been read, and that text often
    // explains the wrong status, so it is collected for the message.
    read_stderr(helper, milliseconds{500});
    return failure << context(helper);
}

testing::AssertionResult expect_killed_by(helper_process &helper, int signal,
                                          milliseconds timeout) {
    auto status = wait_exit(helper, timeout);
    // Death by the signal itself is required: a helper that catches SIGKILL's neighbour SIGTERM
    // and exits with 143 does not pass for signal 15.
    if (status && !status->exited && status->signal == signal) {
        return testing::AssertionSuccess();
    }
    auto failure = testing::AssertionFailure()
                   << "expected the helper to be killed by " << signal_name(signal);
    if (!status) {
        return failure << " within " << timeout.count() << " ms" << context(helper);
    }
    return failure << context(helper);
}

bool is_running(helper_process &helper) {
    if (helper.status || helper.pidfd < 0) {
        return false;
    }
    // The pidfd is not readable until the process ends, so a helper held by SIGSTOP still counts
    // as running.
    pollfd fd{helper.pidfd, POLLIN, 0};
    return ::poll(&fd, 1, 0) == 0;
}

testing::AssertionResult send_signal(helper_process &helper, int signal) {
    // The status check comes with the descriptor check because a helper whose end has been
    // recorded has no pidfd to signal through.
    if (helper.pidfd < 0 || helper.status) {
        return testing::AssertionFailure() << "cannot signal the helper" << context(helper);
    }
    // Through the pidfd, so a reaped and reused pid is never hit.
    if (::syscall(SYS_pidfd_send_signal, helper.pidfd, signal, nullptr, 0) != 0) {
        return testing::AssertionFailure() << "pidfd_send_signal(" << signal_name(signal)
                                           << "): " << error_text(errno) << context(helper);
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult end_intermediate(helper_process &helper) {
    if (helper.intermediate <= 0) {
        return testing::AssertionFailure() << "the helper has no intermediate parent";
    }
    ::kill(helper.intermediate, SIGKILL);
    // Waiting for the intermediate leaves no zombie, and by the time it can be reaped the kernel
    // has given the helper a new parent.
    while (::waitpid(helper.intermediate, nullptr, 0) < 0 && errno == EINTR) {
    }
    helper.intermediate = -1;
    return testing::AssertionSuccess();
}

void stop_helper(helper_process &helper) {
    if (helper.pid > 0 && !helper.status) {
        // Taken before the input is closed, to tell a helper that had already ended from one that
        // ends on request. The first kind is for the test to judge and adds no failure here; the
        // second has to exit with status 0.
        bool exited_before = !is_running(helper);
        close_stdin(helper);
        auto status = wait_exit(helper, default_timeout);
        if (!status) {
            ::syscall(SYS_pidfd_send_signal, helper.pidfd, SIGKILL, nullptr, 0);
            status = wait_exit(helper, default_timeout);
            // The helper gets the full timeout to end by itself, then SIGKILL. Having to kill it
            // fails the test even if its own checks passed.
            ADD_FAILURE() << "at teardown the helper did not end within " << default_timeout.count()
                          << " ms of the end of its input; killed" << context(helper);
        } else if (!exited_before && !(status->exited && status->code == 0)) {
            read_stderr(helper, milliseconds{1000});
            ADD_FAILURE() << "at teardown, after the end of its input, the helper "
                          << describe(*status) << context(helper);
        }
    }
    // Still there when the exit could not be collected; without this the intermediate would go on
    // waiting in pause.
    if (helper.intermediate > 0) {
        end_intermediate(helper);
    }
    if (helper.pid > 0) {
        read_stderr(helper, milliseconds{1000});
        // Checked even when the test has passed, since a sanitizer may report an error and leave
        // the exit status as it was.
        if (has_sanitizer_report(helper.stderr_text)) {
            ADD_FAILURE() << "a sanitizer report on the helper's standard error";
        }
        // HasFailure includes failures added a moment ago in this function, so a sanitizer report
        // found above is also printed in full.
        if (testing::Test::HasFailure() && !helper.stderr_text.empty()) {
            std::cout << "---- the helper's standard error (pid " << helper.pid << ")\n"
                      << helper.stderr_text << "---- end of its standard error" << std::endl;
        }
    }
    close_fd(helper.stdin_fd);
    close_fd(helper.stdout_fd);
    close_fd(helper.stderr_fd);
    close_fd(helper.pidfd);
    // A second call, such as the destructor's after an explicit stop, finds no pid and closed
    // descriptors and does nothing.
    helper.pid = -1;
}

testing::AssertionResult run_program(const std::string &binary,
                                     const std::vector<std::string> &args,
                                     std::vector<std::string> &lines, milliseconds timeout,
                                     const std::vector<std::string> &env) {
    helper_process program;
    spawn_options options;
    options.binary = binary;
    options.args = args;
    options.env = env;
    auto started = spawn_helper(program, options);
    if (!started) {
        return started;
    }
    // The timeout holds for each line and not for the whole run. The loop ends at the end of
    // output or when no line comes in time; expect_exit then decides whether the program ended
    // well. Lines are added to what the caller's vector already holds.
    while (auto line = read_line(program, timeout)) {
        lines.push_back(*line);
    }
    auto ended = expect_exit(program, 0, timeout);
    if (!ended) {
        return ended << "\n" << binary << " printed " << lines.size() << " lines";
    }
    return testing::AssertionSuccess();
}

scoped_node_access::~scoped_node_access() {
    // An empty path means that change_node_access saved nothing, so there is nothing to put back.
    if (path.empty()) {
        return;
    }
    // The owner goes first, because changing it can clear the set-user-ID and set-group-ID bits
    // that the mode may contain.
    if (::chown(path.c_str(), uid, gid) != 0 || ::chmod(path.c_str(), mode) != 0) {
        ADD_FAILURE() << "cannot put back the owner and mode of " << path << ": "
                      << error_text(errno);
    }
}

testing::AssertionResult change_node_access(scoped_node_access &saved, const std::string &path,
                                            uid_t uid, gid_t gid, mode_t mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return testing::AssertionFailure() << "stat " << path << ": " << error_text(errno);
    }
    // The first call alone records the state, so several changes to a node through one object
    // still end with the original owner and mode. It is saved before the change, so a chmod that
    // fails after a successful chown is undone too.
    if (saved.path.empty()) {
        saved.path = path;
        saved.uid = st.st_uid;
        saved.gid = st.st_gid;
        // Drops the file type and keeps the permission bits: a character device with st_mode
        // 0020660 is saved as 0660.
        saved.mode = st.st_mode & 07777;
    }
    if (::chown(path.c_str(), uid, gid) != 0 || ::chmod(path.c_str(), mode) != 0) {
        return testing::AssertionFailure()
               << "changing the owner and mode of " << path << ": " << error_text(errno);
    }
    return testing::AssertionSuccess();
}

// ---- /proc ----

std::optional<proc_status> read_proc_status(pid_t pid) {
    // Gives nothing when the process is gone. One that has ended but has not been reaped still has
    // its status file.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    if (!in) {
        return std::nullopt;
    }
    proc_status status;
    std::string line;
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string key = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        // The masks are hexadecimal without a prefix. strtoull skips the tab after the colon, and
        // keys that do not carry a mask never call this.
        auto mask = [&] { return std::strtoull(value.c_str(), nullptr, 16); };
        if (key == "SigPnd") {
            status.pending = mask();
        } else if (key == "ShdPnd") {
            status.shared_pending = mask();
        } else if (key == "SigBlk") {
            status.blocked = mask();
        } else if (key == "SigIgn") {
            status.ignored = mask();
        } else if (key == "SigCgt") {
            status.caught = mask();
        } else if (key == "Threads") {
            status.threads = std::atoi(value.c_str());
        }
    }
    return status;
}

bool signal_in(std::uint64_t mask, int signal) {
    // Signal 1 is bit 0, so SIGTERM, 15, is bit 14: a mask of 0x4000 contains it. The signal must
    // be at least 1, or the shift count would be negative.
    return (mask >> (signal - 1)) & 1U;
}

testing::AssertionResult wait_signal_taken(pid_t pid, int signal, milliseconds timeout) {
    std::optional<proc_status> status;
    bool taken = wait_until(
        [&] {
            status = read_proc_status(pid);
            // A signal sent to the process waits in the shared set, one sent to a thread in that
            // thread's own set, so both must be clear. A process that has vanished has nothing
            // pending and counts as done. Success means that the signal was taken, not that its
            // handler has finished.
            return !status || (!signal_in(status->pending, signal) &&
                               !signal_in(status->shared_pending, signal));
        },
        timeout, milliseconds{1});
    if (taken) {
        return testing::AssertionSuccess();
    }
    // The wait can fail just with a status at hand, since a missing one ends it as a success, so
    // the blocked mask can be read here.
    return testing::AssertionFailure()
           << signal_name(signal) << " still pending on " << pid << " after " << timeout.count()
           << " ms (blocked mask " << std::hex << status->blocked << ")";
}

namespace {

struct thread_sleep {
    // The kernel adds one when the thread gives up the processor by itself, as it does on going to
    // sleep in poll. A higher number than before therefore shows that it was awake in between.
    std::uint64_t voluntary_switches = 0;
    char state = '?';   // field 3 of /proc/PID/task/TID/stat
    long syscall = -1;  // first word of .../syscall; -1 when running
};

std::optional<thread_sleep> read_thread_sleep(pid_t pid, pid_t tid) {
    const std::string base = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    std::ifstream status(base + "/status");
    if (!status) {
        return std::nullopt;
    }
    thread_sleep sleep;
    for (std::string line; std::getline(status, line);) {
        constexpr std::string_view key = "voluntary_ctxt_switches:";
        // The match has to be at the start of the line, because "nonvoluntary_ctxt_switches:"
        // contains the same text.
        if (line.compare(0, key.size(), key) == 0) {
            sleep.voluntary_switches = std::strtoull(line.c_str() + key.size(), nullptr, 10);
        }
    }
    const std::string stat = read_file(base + "/stat");
    // The thread's name stands in parentheses and may itself contain spaces and parentheses, so
    // fields are counted from the last one. In "42 (a) b) S 1" the state S is two characters after
    // it.
    const std::size_t end_of_name = stat.rfind(')');
    if (end_of_name != std::string::npos && end_of_name + 2 < stat.size()) {
        sleep.state = stat[end_of_name + 2];
    }
    std::istringstream call(read_file(base + "/syscall"));
    std::string word;
    // A running thread gives the word "running", and a file that cannot be read gives no word;
    // both leave the value at -1, which sleeps_in_poll does not accept.
    if (call >> word && word != "running") {
        sleep.syscall = std::strtol(word.c_str(), nullptr, 10);
    }
    return sleep;
}

bool sleeps_in_poll(const thread_sleep &sleep) {
    // Both conditions are needed: the state alone would accept a sleep on a lock, and the call
    // alone a thread in poll that is not asleep. Either system call will do, as the C library may
    // use ppoll for its poll.
    return sleep.state == 'S' && (sleep.syscall == SYS_poll || sleep.syscall == SYS_ppoll);
}

}  // namespace

std::optional<pid_t> monitor_thread(pid_t pid) {
    std::optional<pid_t> newest;
    DIR *dir = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!dir) {
        return newest;
    }
    while (dirent *entry = ::readdir(dir)) {
        const pid_t tid = std::atoi(entry->d_name);
        // The main thread has the pid as its id and is skipped, as are "." and "..", which atoi
        // turns into 0. Of the rest the highest id is taken for the newest thread; a process with
        // one thread gives nothing.
        if (tid > 0 && tid != pid && (!newest || tid > *newest)) {
            newest = tid;
        }
    }
    ::closedir(dir);
    return newest;
}

std::optional<thread_counters> counters_of(pid_t pid, pid_t tid) {
    const std::string base = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    thread_counters counters;
    bool switches = false;
    bool reads = false;
    std::ifstream status(base + "/status");
    for (std::string line; std::getline(status, line);) {
        // A test for the start of the line: "nonvoluntary_ctxt_switches:" also contains this text
        // and would overwrite the count.
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
            counters.voluntary_switches = std::stoull(line.substr(line.find(':') + 1));
            switches = true;
        }
    }
    std::ifstream io(base + "/io");
    for (std::string line; std::getline(io, line);) {
        if (line.rfind("syscr:", 0) == 0) {
            counters.read_calls = std::stoull(line.substr(line.find(':') + 1));
            reads = true;
        }
    }
    // Both counts must have been found. A thread that has ended, or an io file that may not be
    // read, gives nothing and not a misleading 0.
    if (!switches || !reads) {
        return std::nullopt;
    }
    return counters;
}

std::optional<sleeping_call> sleeping_call_of(pid_t pid, pid_t tid) {
    std::istringstream words(
        read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall"));
    std::string number;
    if (!(words >> number) || number == "running") {
        return std::nullopt;
    }
    sleeping_call call;
    call.number = std::strtol(number.c_str(), nullptr, 10);
    // The file has the call number in decimal, then six arguments, the stack pointer and the
    // program counter in hexadecimal. Stopping at six leaves out the last two.
    for (std::string argument; call.arguments.size() < 6 && words >> argument;) {
        call.arguments.push_back(std::strtoull(argument.c_str(), nullptr, 16));
    }
    return call;
}

testing::AssertionResult wait_monitor_caught_up_after(
    helper_process &helper, const std::function<testing::AssertionResult()> &wake,
    milliseconds timeout) {
    // The switch count is read before the wake-up and serves as the mark to compare with. Read
    // afterwards, it could already include the thread's return to sleep, and the wait would then
    // look for one more that need not come.
    const std::optional<pid_t> tid = monitor_thread(helper.pid);
    const std::optional<thread_sleep> before =
        tid ? read_thread_sleep(helper.pid, *tid) : std::nullopt;
    if (!before) {
        return testing::AssertionFailure() << "the helper has no monitor thread" << context(helper);
    }
    // The wake-up comes after the count was read, so the thread goes to
    // sleep again soon.
    if (wake) {
        testing::AssertionResult woken = wake();
        if (!woken) {
            return woken;
        }
    }
    // Its output is read meanwhile, so a parent's full pipe cannot keep it
    // from going back to poll.
    const auto take_output = [&] { pump(helper, steady::now(), [] { return false; }); };
    std::optional<thread_sleep> now;
    // A higher count and a sleep in poll are both required: a thread still asleep from before the
    // wake-up meets the second, and one woken but still at work can meet the first. Without a wake
    // function the thread has to block again for some other reason after the count was read.
    const bool caught_up = wait_until(
        [&] {
            take_output();
            now = read_thread_sleep(helper.pid, *tid);
            return now && now->voluntary_switches > before->voluntary_switches &&
                   sleeps_in_poll(*now);
        },
        timeout, milliseconds{1});
    // Lines written just before the thread went to sleep may still be in the pipe. Fetching them
    // now lets expect_no_line look at the buffer without waiting.
    take_output();
    if (caught_up) {
        return testing::AssertionSuccess();
    }
    testing::AssertionResult failure = testing::AssertionFailure();
    failure << "the monitor thread " << *tid << " did not go back to sleep in poll within "
            << timeout.count() << " ms";
    // Empty when the thread had ended by the last look.
    if (now) {
        failure << " (state " << now->state << ", system call " << now->syscall << ", "
                << now->voluntary_switches - before->voluntary_switches
                << " voluntary switches since the call)";
    }
    return failure << context(helper);
}

testing::AssertionResult wait_monitor_caught_up(helper_process &helper, test_device *probe,
                                                milliseconds timeout) {
    if (probe == nullptr) {
        return wait_monitor_caught_up_after(helper, nullptr, timeout);
    }
    // The matcher ignores a repeat.
    return wait_monitor_caught_up_after(
        helper,
        [probe] {
            // The value 2 is an autorepeat. The input core passes it on without the key being down
            // and without changing the key's state.
            testing::AssertionResult written = write_event(*probe, EV_KEY, probe_key, 2);
            // A reader of the event node is woken when SYN_REPORT closes the frame, so the repeat
            // alone would not rouse the monitor thread.
            return written ? write_event(*probe, EV_SYN, SYN_REPORT, 0) : written;
        },
        timeout);
}

testing::AssertionResult expect_no_line(helper_process &helper, test_device *probe,
                                        milliseconds timeout) {
    // Instead of waiting out a fixed time of silence, the helper is given something to process.
    // Once its monitor thread is asleep again, output caused by earlier input is in the buffer.
    // Lines left unread from before count too, so a test must consume those first.
    testing::AssertionResult caught_up = wait_monitor_caught_up(helper, probe, timeout);
    if (!caught_up) {
        return caught_up;
    }
    if (auto line = take_line(helper)) {
        helper.lines_seen.pop_back();
        return testing::AssertionFailure()
               << "expected no line, got " << shown(*line) << context(helper);
    }
    return testing::AssertionSuccess();
}

std::vector<fd_entry> open_fds(pid_t pid) {
    std::vector<fd_entry> entries;
    std::string base = "/proc/" + std::to_string(pid);
    DIR *dir = ::opendir((base + "/fd").c_str());
    if (!dir) {
        return entries;
    }
    while (dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        fd_entry fd;
        fd.fd = std::atoi(entry->d_name);
        char target[4096];
        // readlink does not end the text with a null, so the returned length decides how much is
        // used.
        ssize_t n = ::readlink((base + "/fd/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (n < 0) {
            continue;  // closed meanwhile
        }
        fd.target.assign(target, static_cast<std::size_t>(n));
        std::istringstream info(read_file(base + "/fdinfo/" + entry->d_name));
        std::string key;
        while (info >> key) {
            if (key == "flags:") {
                std::string flags;
                info >> flags;
                // The kernel prints the flags in octal: 04002 read in base 8 is 2050, which is
                // O_RDWR with O_NONBLOCK on x86-64. Read as decimal, flag tests would give wrong
                // answers.
                fd.flags = static_cast<int>(std::strtol(flags.c_str(), nullptr, 8));
                break;
            }
        }
        entries.push_back(fd);
    }
    ::closedir(dir);
    // readdir gives no fixed order; sorting makes lists from two moments comparable.
    std::sort(entries.begin(), entries.end(),
              [](const fd_entry &a, const fd_entry &b) { return a.fd < b.fd; });
    return entries;
}

std::vector<fd_entry> open_fds_on(pid_t pid, std::string_view prefix) {
    std::vector<fd_entry> entries;
    for (auto &entry : open_fds(pid)) {
        // This is a plain prefix test, so "/dev/input/event1" also finds event10. Callers after
        // one node must compare the whole target, as holds_any does.
        if (entry.target.compare(0, prefix.size(), prefix) == 0) {
            entries.push_back(entry);
        }
    }
    return entries;
}

// ---- input devices ----

std::vector<input_device> list_input_devices() {
    std::vector<input_device> devices;
    DIR *dir = ::opendir("/sys/class/input");
    if (!dir) {
        return devices;
    }
    while (dirent *entry = ::readdir(dir)) {
        std::string sysname = entry->d_name;
        // The directory also lists handlers such as event3 and mouse0; the inputN entries are the
        // devices themselves.
        if (sysname.rfind("input", 0) != 0) {
            continue;
        }
        std::string base = "/sys/class/input/" + sysname;
        input_device device;
        device.sysname = sysname;
        device.name = trimmed(read_file(base + "/name"));
        auto hex = [&](const char *field) {
            return static_cast<unsigned>(
                std::strtoul(read_file(base + "/id/" + field).c_str(), nullptr, 16));
        };
        device.bustype = hex("bustype");
        device.vendor = hex("vendor");
        device.product = hex("product");
        device.version = hex("version");
        // The event node is a child directory of the device, registered after it. A device seen
        // before that has an empty event_node, which wait_event_node allows for.
        if (DIR *sub = ::opendir(base.c_str())) {
            while (dirent *child = ::readdir(sub)) {
                if (std::strncmp(child->d_name, "event", 5) == 0) {
                    device.event_node = std::string("/dev/input/") + child->d_name;
                }
            }
            ::closedir(sub);
        }
        devices.push_back(device);
    }
    ::closedir(dir);
    // Skips the five letters of "input" and compares numbers, so input10 comes after input9;
    // compared as text it would come before it.
    auto number = [](const input_device &d) { return std::atoi(d.sysname.c_str() + 5); };
    std::sort(devices.begin(), devices.end(),
              [&](const input_device &a, const input_device &b) { return number(a) < number(b); });
    return devices;
}

std::optional<input_device> find_input_device(std::string_view name) {
    // When several devices share a name, the one with the lowest number is returned.
    for (auto &device : list_input_devices()) {
        if (device.name == name) {
            return device;
        }
    }
    return std::nullopt;
}

std::string device_attribute(const input_device &device, std::string_view attribute) {
    return trimmed(read_file("/sys/class/input/" + device.sysname + "/" + std::string(attribute)));
}

bool device_has_key(const input_device &device, int code) {
    // Hexadecimal words of the bitmap, the highest first, BITS_PER_LONG each.
    std::istringstream words(device_attribute(device, "capabilities/key"));
    std::vector<std::string> list;
    for (std::string word; words >> word;) {
        list.push_back(word);
    }
    constexpr int bits = 8 * sizeof(unsigned long);
    std::size_t index = static_cast<std::size_t>(code / bits);
    // The kernel leaves out leading words that are zero, so a code beyond the list is a key the
    // device does not have.
    if (index >= list.size()) {
        return false;
    }
    // With 64-bit words, code 100 is bit 36 of word 1. In a list of three words that is list[3 - 1
    // - 1], the middle one, because the highest word comes first.
    unsigned long word = std::strtoul(list[list.size() - 1 - index].c_str(), nullptr, 16);
    return (word >> (code % bits)) & 1UL;
}

static std::string device_names() {
    std::string names;
    for (auto &device : list_input_devices()) {
        names += " " + shown(device.name);
    }
    return names.empty() ? " none" : names;
}

testing::AssertionResult wait_input_device(std::string_view name, milliseconds timeout) {
    // Waits for the sysfs entry alone, with a short step; the node in /dev may not exist yet, and
    // a test that wants to open it needs wait_event_node.
    if (wait_until([&] { return find_input_device(name).has_value(); }, timeout, milliseconds{1})) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure()
           << "no input device " << shown(name) << " within " << timeout.count()
           << " ms; input devices:" << device_names();
}

testing::AssertionResult wait_event_node(std::string_view name, std::string &node,
                                         milliseconds timeout) {
    struct stat st {};
    bool found = wait_until(
        [&] {
            auto device = find_input_device(name);
            if (!device || device->event_node.empty()) {
                return false;
            }
            node = device->event_node;
            // The sysfs entry and the node in /dev appear separately, so knowing the path is not
            // enough. On a timeout the caller's string may already hold a path whose node was
            // never seen.
            return ::stat(node.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
        },
        timeout);
    if (found) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure()
           << "no event node for " << shown(name) << " within " << timeout.count()
           << " ms; input devices:" << device_names();
}

testing::AssertionResult wait_device_gone(std::string_view name, milliseconds timeout) {
    if (wait_until([&] { return !find_input_device(name); }, timeout)) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "the input device " << shown(name)
                                       << " is still there after " << timeout.count() << " ms";
}

device_spec keyboard_spec(std::string name) {
    device_spec wanted;
    wanted.name = std::move(name);
    // Runs from code 1 to 248, which takes in the usual keyboard keys and stays below the button
    // codes that mice and game pads use.
    for (int code = KEY_ESC; code <= KEY_MICMUTE; ++code) {
        wanted.keys.push_back(code);
    }
    // Makes press_key send a scan code ahead of the key.
    wanted.msc_scan = true;
    return wanted;
}

device_spec every_key_spec(std::string name) {
    device_spec wanted;
    wanted.name = std::move(name);
    // Code 0 is KEY_RESERVED and is left out; the rest, 1 to 767, includes the button codes.
    for (int code = 1; code < KEY_CNT; ++code) {
        wanted.keys.push_back(code);
    }
    return wanted;
}

device_spec mouse_spec(std::string name) {
    device_spec wanted;
    wanted.name = std::move(name);
    wanted.keys = {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE};
    wanted.rel_axes = {REL_X, REL_Y, REL_WHEEL};
    return wanted;
}

device_spec side_button_mouse_spec(std::string name) {
    device_spec mouse = mouse_spec(std::move(name));
    mouse.keys.push_back(BTN_SIDE);
    mouse.keys.push_back(BTN_EXTRA);
    return mouse;
}

device_spec foot_pedal_spec() {
    device_spec pedal;
    pedal.name = "test foot pedal";
    pedal.keys = {BTN_0, BTN_1, BTN_2};
    return pedal;
}

test_device::~test_device() {
    destroy_device(*this);
}

testing::AssertionResult create_device(test_device &device, const device_spec &wanted,
                                       milliseconds timeout) {
    // Devices are looked up by name, so a test device with this one would be taken for the
    // helper's own.
    if (wanted.name == virtual_keyboard_name) {
        return testing::AssertionFailure() << "a test device must not take the helper's name";
    }
    if (device.fd >= 0) {
        return testing::AssertionFailure() << "create_device: already created";
    }
    int fd = ::open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return testing::AssertionFailure() << "open /dev/uinput: " << error_text(errno);
    }
    auto fail = [&](const char *step) {
        // close may change errno, so the error of the failed step is saved first.
        int error = errno;
        ::close(fd);
        return testing::AssertionFailure()
               << "creating " << shown(wanted.name) << ": " << step << ": " << error_text(error);
    };
    // The event type has to be enabled as well as the codes, and all of it before UI_DEV_CREATE,
    // since uinput refuses these calls once the device exists.
    if (!wanted.keys.empty()) {
        if (::ioctl(fd, UI_SET_EVBIT, EV_KEY) != 0) {
            return fail("UI_SET_EVBIT EV_KEY");
        }
        for (int key : wanted.keys) {
            if (::ioctl(fd, UI_SET_KEYBIT, key) != 0) {
                return fail("UI_SET_KEYBIT");
            }
        }
    }
    if (!wanted.rel_axes.empty()) {
        if (::ioctl(fd, UI_SET_EVBIT, EV_REL) != 0) {
            return fail("UI_SET_EVBIT EV_REL");
        }
        for (int axis : wanted.rel_axes) {
            if (::ioctl(fd, UI_SET_RELBIT, axis) != 0) {
                return fail("UI_SET_RELBIT");
            }
        }
    }
    if (!wanted.abs_axes.empty()) {
        if (::ioctl(fd, UI_SET_EVBIT, EV_ABS) != 0) {
            return fail("UI_SET_EVBIT EV_ABS");
        }
        for (const abs_axis &axis : wanted.abs_axes) {
            // The zeroed structure leaves the minimum at 0, so an axis runs from 0 to its maximum.
            uinput_abs_setup setup{};
            setup.code = static_cast<std::uint16_t>(axis.code);
            setup.absinfo.maximum = axis.maximum;
            setup.absinfo.resolution = axis.resolution;
            if (::ioctl(fd, UI_SET_ABSBIT, axis.code) != 0 ||
                ::ioctl(fd, UI_ABS_SETUP, &setup) != 0) {
                return fail("UI_ABS_SETUP");
            }
        }
    }
    for (int property : wanted.properties) {
        if (::ioctl(fd, UI_SET_PROPBIT, property) != 0) {
            return fail("UI_SET_PROPBIT");
        }
    }
    if (wanted.msc_scan) {
        if (::ioctl(fd, UI_SET_EVBIT, EV_MSC) != 0) {
            return fail("UI_SET_EVBIT EV_MSC");
        }
        if (::ioctl(fd, UI_SET_MSCBIT, MSC_SCAN) != 0) {
            return fail("UI_SET_MSCBIT");
        }
    }
    uinput_setup setup{};
    setup.id.bustype = wanted.bustype;
    setup.id.vendor = wanted.vendor;
    setup.id.product = wanted.product;
    setup.id.version = wanted.version;
    // A name longer than the fixed field is cut short, still with its terminating null.
    std::snprintf(setup.name, sizeof setup.name, "%s", wanted.name.c_str());
    if (::ioctl(fd, UI_DEV_SETUP, &setup) != 0) {
        return fail("UI_DEV_SETUP");
    }
    if (::ioctl(fd, UI_DEV_CREATE) != 0) {
        return fail("UI_DEV_CREATE");
    }
    // The buffer starts as zeros and the kernel is offered one byte less than its size, so the
    // name is terminated in any case.
    char sysname[64] = {};
    if (::ioctl(fd, UI_GET_SYSNAME(sizeof sysname - 1), sysname) < 0) {
        return fail("UI_GET_SYSNAME");
    }
    // From here the device owns the descriptor. A timeout below does not close it; the destructor
    // removes the device.
    device.fd = fd;
    device.name = wanted.name;
    device.sysname = sysname;
    device.msc_scan = wanted.msc_scan;
    std::string base = "/sys/class/input/" + device.sysname;
    struct stat st {};
    bool ready = wait_until(
        [&] {
            DIR *dir = ::opendir(base.c_str());
            if (!dir) {
                return false;
            }
            while (dirent *child = ::readdir(dir)) {
                if (std::strncmp(child->d_name, "event", 5) == 0) {
                    device.node = std::string("/dev/input/") + child->d_name;
                }
            }
            ::closedir(dir);
            // Ready means that the node can be found in /dev, not just that sysfs names it, so a
            // test can open it right away.
            return !device.node.empty() && ::stat(device.node.c_str(), &st) == 0;
        },
        timeout);
    if (!ready) {
        return testing::AssertionFailure()
               << shown(wanted.name) << " (" << device.sysname << ") got no event node within "
               << timeout.count() << " ms";
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult write_event(test_device &device, int type, int code, int value) {
    input_event event{};
    event.type = static_cast<std::uint16_t>(type);
    event.code = static_cast<std::uint16_t>(code);
    event.value = value;
    for (;;) {
        ssize_t n = ::write(device.fd, &event, sizeof event);
        // uinput takes whole events, so anything but the full size is reported as an error and not
        // continued.
        if (n == sizeof event) {
            return testing::AssertionSuccess();
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return testing::AssertionFailure()
               << "writing " << describe(event) << " to " << shown(device.name) << ": "
               << (n < 0 ? error_text(errno) : "short write");
    }
}

testing::AssertionResult create_keyboards(std::vector<std::unique_ptr<test_device>> &keyboards,
                                          int count) {
    for (int i = 0; i < count; ++i) {
        // Held by pointer, so a device keeps its address while the vector grows and is not moved
        // or copied. When one fails, those already made stay with the caller and are removed by
        // their destructors.
        keyboards.push_back(std::make_unique<test_device>());
        auto created =
            create_device(*keyboards.back(), keyboard_spec("test keyboard " + std::to_string(i)));
        if (!created) {
            return created;
        }
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult set_up_table_of_63(table_of_63 &scene) {
    // With the mouse this makes 64 devices, all present before the helper starts, so it meets them
    // at start-up and not one at a time. The first failing step stops the rest and is returned.
    auto step = create_keyboards(scene.keyboards, 63);
    if (step) {
        step = create_device(scene.mouse, side_button_mouse_spec("test mouse"));
    }
    if (step) {
        step = start_serving(scene.helper);
    }
    return step;
}

testing::AssertionResult press_key(test_device &device, int code, int value) {
    // The scan code goes into the same frame as the key, so a reader gets up to three events
    // ending in SYN_REPORT. For code 57, 0x39, its value is 0x70039. Devices created without
    // MSC_SCAN skip it.
    if (device.msc_scan) {
        // What a USB keyboard reports: the usage of the key before the key.
        auto result = write_event(device, EV_MSC, MSC_SCAN, 0x70000 | code);
        if (!result) {
            return result;
        }
    }
    auto result = write_event(device, EV_KEY, code, value);
    if (!result) {
        return result;
    }
    return write_event(device, EV_SYN, SYN_REPORT, 0);
}

testing::AssertionResult release_key(test_device &device, int code) {
    return press_key(device, code, 0);
}

testing::AssertionResult tap_key(test_device &device, int code) {
    // Press and release are two frames, each with its own SYN_REPORT, so a reader sees the key go
    // down before it comes up.
    auto result = press_key(device, code, 1);
    if (!result) {
        return result;
    }
    return press_key(device, code, 0);
}

testing::AssertionResult destroy_device(test_device &device, milliseconds timeout) {
    // A device that was never created or is already gone is a success, which lets the destructor
    // follow an explicit call.
    if (device.fd < 0) {
        return testing::AssertionSuccess();
    }
    ::ioctl(device.fd, UI_DEV_DESTROY);
    close_fd(device.fd);
    std::string base = "/sys/class/input/" + device.sysname;
    struct stat st {};
    // Waits for the sysfs entry to go, so that a later lookup by name does not find the old
    // device.
    if (!wait_until([&] { return ::stat(base.c_str(), &st) != 0; }, timeout)) {
        return testing::AssertionFailure()
               << shown(device.name) << " (" << device.sysname << ") still in sysfs "
               << timeout.count() << " ms after UI_DEV_DESTROY";
    }
    return testing::AssertionSuccess();
}

event_node::~event_node() {
    close_fd(fd);
}

testing::AssertionResult open_event_node(event_node &node, const std::string &path) {
    // The same object can be opened again: the old descriptor is closed and its unread events are
    // dropped, so they cannot pass for events of the new node.
    close_fd(node.fd);
    node.pending.clear();
    node.path = path;
    node.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (node.fd < 0) {
        return testing::AssertionFailure() << "open " << path << ": " << error_text(errno);
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult mask_like_a_watched_keyboard(event_node &node) {
    // EV_SYN is 0 and EV_KEY is 1, so the mask is 3. A reader with it gets keys and frame ends,
    // while MSC_SCAN events are not delivered to it.
    const std::uint64_t types = (std::uint64_t{1} << EV_SYN) | (std::uint64_t{1} << EV_KEY);
    input_mask mask{};
    // Type 0 selects the mask of event types, not the codes of one type. It applies to this open
    // descriptor; other readers of the node are not affected.
    mask.type = 0;
    mask.codes_size = sizeof types;
    mask.codes_ptr = reinterpret_cast<std::uintptr_t>(&types);
    if (::ioctl(node.fd, EVIOCSMASK, &mask) != 0) {
        return testing::AssertionFailure()
               << "EVIOCSMASK on " << node.path << ": " << error_text(errno);
    }
    return testing::AssertionSuccess();
}

std::optional<input_event> read_event(event_node &node, milliseconds timeout) {
    auto deadline = steady::now() + timeout;
    // One read can bring up to 64 events. They are queued and handed out one per call, so events
    // already queued are returned without touching the device.
    while (node.pending.empty() && node.fd >= 0) {
        input_event events[64];
        ssize_t n = ::read(node.fd, events, sizeof events);
        if (n > 0) {
            for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof events[0]; ++i) {
                node.pending.push_back(events[i]);
            }
            continue;
        }
        if (n == 0) {
            return std::nullopt;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN) {
            return std::nullopt;  // ENODEV: the device is gone
        }
        // The descriptor is non-blocking, so the wait happens here, and the next turn reads what
        // has come.
        pollfd fd{node.fd, POLLIN, 0};
        if (poll_until(&fd, 1, deadline) != 1) {
            return std::nullopt;
        }
    }
    if (node.pending.empty()) {
        return std::nullopt;
    }
    input_event event = node.pending.front();
    node.pending.pop_front();
    return event;
}

testing::AssertionResult read_frame(event_node &node, std::vector<input_event> &frame,
                                    milliseconds timeout) {
    frame.clear();
    auto deadline = steady::now() + timeout;
    for (;;) {
        // The deadline covers the whole frame, so each event gets the time the earlier ones have
        // left over and a steady stream without SYN_REPORT still ends the wait.
        auto event = read_event(node, milliseconds{remaining(deadline)});
        if (!event) {
            auto failure = testing::AssertionFailure()
                           << "no SYN_REPORT on " << node.path << " within " << timeout.count()
                           << " ms; got";
            if (frame.empty()) {
                failure << " nothing";
            }
            for (auto &e : frame) {
                failure << " " << describe(e);
            }
            return failure;
        }
        // The closing SYN_REPORT is part of the frame, so a single key press without a scan code
        // gives two entries. After a failure the vector holds the events that did arrive.
        frame.push_back(*event);
        if (event->type == EV_SYN && event->code == SYN_REPORT) {
            return testing::AssertionSuccess();
        }
    }
}

std::string describe(const input_event &event) {
    const char *type = event.type == EV_SYN   ? "EV_SYN"
                       : event.type == EV_KEY ? "EV_KEY"
                       : event.type == EV_REL ? "EV_REL"
                       : event.type == EV_MSC ? "EV_MSC"
                                              : nullptr;
    // A key press reads "EV_KEY/57=1"; a type without a name here is shown by number, as in "type
    // 3/0=5".
    std::string text = type ? type : "type " + std::to_string(event.type);
    return text + "/" + std::to_string(event.code) + "=" + std::to_string(event.value);
}

std::optional<key_bits> key_state(int fd) {
    unsigned char bytes[KEY_CNT / 8] = {};
    if (::ioctl(fd, EVIOCGKEY(sizeof bytes), bytes) < 0) {
        return std::nullopt;
    }
    key_bits bits;
    for (std::size_t key = 0; key < KEY_CNT; ++key) {
        // One bit per key, lowest first: key 57 is bit 1 of byte 7.
        bits[key] = (bytes[key / 8] >> (key % 8)) & 1U;
    }
    return bits;
}

std::vector<int> keys_down(const key_bits &bits) {
    std::vector<int> keys;
    for (std::size_t key = 0; key < bits.size(); ++key) {
        if (bits[key]) {
            keys.push_back(static_cast<int>(key));
        }
    }
    return keys;
}

// ---- which devices the helper holds ----

std::set<std::string> held_nodes(pid_t pid) {
    std::set<std::string> nodes;
    // A set, so a node open through several descriptors counts once. The link of a removed node
    // ends in " (deleted)" and is listed with that ending, so holds does not find it under its
    // plain path.
    for (const fd_entry &entry : open_fds_on(pid, "/dev/input/event")) {
        nodes.insert(entry.target);
    }
    return nodes;
}

bool holds(pid_t pid, const std::string &node) {
    return held_nodes(pid).count(node) != 0;
}

bool holds_any(pid_t pid, const std::string &node) {
    for (const fd_entry &entry : open_fds_on(pid, node)) {
        // The exact comparison keeps event10 from counting as event1. Unlike holds, this also
        // counts a descriptor still open on a node that has been removed.
        if (entry.target == node || entry.target == node + " (deleted)") {
            return true;
        }
    }
    return false;
}

testing::AssertionResult wait_held(helper_process &helper, const std::string &node, bool held) {
    // With held false, a node that was removed counts as released even if its descriptor is still
    // open; wait_let_go waits for that to be closed too.
    if (wait_until([&] { return holds(helper.pid, node) == held; }, default_timeout)) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure()
           << "the helper " << (held ? "never opened " : "still holds ") << node;
}

testing::AssertionResult wait_let_go(helper_process &helper, const std::string &node) {
    if (wait_until([&] { return !holds_any(helper.pid, node); }, default_timeout)) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "the helper still holds " << node;
}

std::string describe(const std::set<std::string> &nodes) {
    std::string text;
    for (const std::string &node : nodes) {
        text += (text.empty() ? "" : " ") + node;
    }
    return "{" + text + "}";
}

testing::AssertionResult configure(helper_process &helper, const std::string &command,
                                   int capture) {
    testing::AssertionResult written = write_line(helper, command);
    if (!written) {
        return written;
    }
    // The answer must be the very next line, so events still unread from before make this fail.
    return expect_line(helper, "OK SHORTCUT capture=" + std::to_string(capture));
}

testing::AssertionResult ctrl_space_fires(helper_process &helper, test_device &keyboard) {
    testing::AssertionResult result = press_key(keyboard, KEY_LEFTCTRL);
    if (result) {
        result = tap_key(keyboard, KEY_SPACE);
    }
    // Both events are awaited while Ctrl is still down, so the UP has to come from the release of
    // the space key. If a step fails, the rest is skipped and Ctrl can stay pressed on the device.
    if (result) {
        result = expect_line(helper, "EVENT SHORTCUT DOWN");
    }
    if (result) {
        result = expect_line(helper, "EVENT SHORTCUT UP");
    }
    if (result) {
        result = release_key(keyboard, KEY_LEFTCTRL);
    }
    return result;
}

helper_stopped::helper_stopped(helper_process &stopped) : helper(stopped) {
    EXPECT_TRUE(send_signal(helper, SIGSTOP));
    const std::string tasks = "/proc/" + std::to_string(helper.pid) + "/task";
    // The signal call returns before the threads have all stopped, so the state of each is read
    // until it is T. Without this wait a thread could still handle input the test sends next.
    const bool all_stopped = wait_until(
        [&] {
            DIR *directory = ::opendir(tasks.c_str());
            if (directory == nullptr) {
                return false;
            }
            bool stopped_all = true;
            while (const dirent *entry = ::readdir(directory)) {
                if (entry->d_name[0] == '.') {
                    continue;
                }
                const std::string stat = read_file(tasks + "/" + entry->d_name + "/stat");
                // Counted from the last parenthesis, as in read_thread_sleep, because a thread's
                // name may contain one.
                const std::size_t end = stat.rfind(')');
                stopped_all = stopped_all && end != std::string::npos && end + 2 < stat.size() &&
                              stat[end + 2] == 'T';
            }
            ::closedir(directory);
            return stopped_all;
        },
        default_timeout);
    EXPECT_TRUE(all_stopped) << "the helper's threads did not all stop";
}

helper_stopped::~helper_stopped() {
    // Uses the reference taken in the constructor, so the helper has to outlive this object. The
    // result is dropped, as the helper may have ended meanwhile.
    send_signal(helper, SIGCONT);
}

// ---- the PS/2 keyboard ----

namespace {

// One request on the host channel and its one-line answer; "ok" is success,
// anything else the failure of `what`.
testing::AssertionResult host_request(const std::string &request, std::string_view what,
                                      milliseconds timeout) {
    const char *path = std::getenv("ORLUNE_VM_HOST_CHANNEL");
    if (!path) {
        return testing::AssertionFailure() << "no host channel (ORLUNE_VM_HOST_CHANNEL)";
    }
    // O_NOCTTY keeps a terminal device from becoming the controlling terminal of the test program.
    int fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return testing::AssertionFailure() << "open " << path << ": " << error_text(errno);
    }
    termios raw{};
    // On a terminal, raw mode turns off echo and newline translation, which would alter the
    // request or the answer. On anything else tcgetattr fails and the step is skipped.
    if (::tcgetattr(fd, &raw) == 0) {
        ::cfmakeraw(&raw);
        ::tcsetattr(fd, TCSANOW, &raw);
    }
    ::tcflush(fd, TCIFLUSH);
    // Input left over on the channel was dropped just above, so an answer that came late to an
    // earlier request is not read as the answer to this one.
    std::string reply;
    bool sent = write_all(fd, request + "\n");
    auto deadline = steady::now() + timeout;
    while (sent && reply.find('\n') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (poll_until(&p, 1, deadline) != 1) {
            break;
        }
        char buffer[256];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            reply.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            break;
        }
    }
    ::close(fd);
    // Keeps the first line and drops the carriage return a terminal may add, so "ok\r\n" compares
    // equal to "ok".
    reply = reply.substr(0, reply.find('\n'));
    if (!reply.empty() && reply.back() == '\r') {
        reply.pop_back();
    }
    if (reply == "ok") {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure()
           << "the host did not " << what << ": "
           << (!sent           ? "cannot write to " + std::string(path)
               : reply.empty() ? "no answer within " + std::to_string(timeout.count()) + " ms"
                               : "it answered " + shown(reply));
}

}  // namespace

testing::AssertionResult host_sendkey(std::string_view keys, int hold_ms, milliseconds timeout) {
    std::string request = "sendkey " + std::string(keys);
    // A negative hold time leaves the number out of the request. With keys "a" and 100 ms it reads
    // "sendkey a 100".
    if (hold_ms >= 0) {
        request += " " + std::to_string(hold_ms);
    }
    return host_request(request, "press " + shown(keys), timeout);
}

testing::AssertionResult host_keys(bool down, const std::vector<std::string> &names,
                                   milliseconds timeout) {
    std::string request = down ? "press" : "release";
    for (const std::string &name : names) {
        request += " " + name;
    }
    // The request doubles as the description, so a failure reads "the host did not press a b".
    return host_request(request, request, timeout);
}

bool ps2_keyboard_present() {
    return find_input_device(ps2_keyboard_name).has_value();
}

testing::AssertionResult unbind_ps2_keyboard(std::string &port, milliseconds timeout) {
    port.clear();
    const char *driver = "/sys/bus/serio/drivers/atkbd";
    if (DIR *dir = ::opendir(driver)) {
        while (dirent *entry = ::readdir(dir)) {
            if (std::strncmp(entry->d_name, "serio", 5) == 0) {
                // The port's name is handed back to the caller because bind_ps2_keyboard needs it;
                // once unbound, the port is no longer listed under the driver.
                port = entry->d_name;
            }
        }
        ::closedir(dir);
    }
    if (port.empty()) {
        return testing::AssertionFailure() << "atkbd is bound to no serio port";
    }
    if (!write_file(std::string(driver) + "/unbind", port)) {
        return testing::AssertionFailure()
               << "unbinding " << port << " from atkbd: " << error_text(errno);
    }
    // Writing to unbind starts the removal; the device has to be gone before a test relies on its
    // absence.
    return wait_device_gone(ps2_keyboard_name, timeout);
}

testing::AssertionResult bind_ps2_keyboard(const std::string &port, milliseconds timeout) {
    if (!write_file("/sys/bus/serio/drivers/atkbd/bind", port)) {
        return testing::AssertionFailure()
               << "binding " << port << " to atkbd: " << error_text(errno);
    }
    // Binding creates a new input device whose node may have another number, so the wait goes by
    // name. The path found is not passed on.
    std::string node;
    return wait_event_node(ps2_keyboard_name, node, timeout);
}

}  // namespace vm
