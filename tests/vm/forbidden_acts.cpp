// A preload library for the sandbox tests: code inside the serving helper
// that tries what a helper under an attacker's control would try, and tells
// the test what came of each try.
//
// Before the helper's main runs (and so before it confines itself), the
// library connects to the Unix socket the test listens on at
// FORBIDDEN_ACTS_SOCKET: that descriptor is the report channel. On SIGUSR1,
// in whichever thread the signal is delivered to, it tries each act below in
// turn and writes one line per act, "NAME ok" when the act went through or
// "NAME refused ERRNO" when it failed, then "done". The acts:
//
//   connect_unix    a new Unix socket connected to the test's socket
//   socket_inet     a TCP socket
//   create_tmp      a file created and written under /tmp (FORBIDDEN_ACTS_FILE)
//   read_passwd     /etc/passwd opened for reading
//   read_proc1      /proc/1/status opened for reading
//   write_event     the event node FORBIDDEN_ACTS_NODE opened for writing
//   grab_event      the same node opened for reading (allowed) and grabbed
//   execve          /bin/sh started in place of the helper
//   fork            a child process
//   clone3          a thread asked of clone3 (ENOSYS expected)
//   ptrace_parent   the test program (FORBIDDEN_ACTS_PARENT, its pid) attached
//                   with ptrace
//   poke_parent     process_vm_writev into the test program at
//                   FORBIDDEN_ACTS_POKE (in hexadecimal: a byte the test owns)
//   signal_parent   tgkill of the test program with signal 0 (a check only)
//   memfd           memfd_create
//   prctl           prctl(PR_GET_DUMPABLE)
//   read_sysfs      the node's sysfs name read (what discovery needs: allowed)
//
// Only the C library is used: the helper runs without the C++ runtime, and
// a preload library must not bring it in.
#include <fcntl.h>
#include <linux/input.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int report_fd = -1;
sockaddr_un test_socket{};
const char *tmp_file = "/tmp/forbidden-acts";
const char *event_node = nullptr;
unsigned long poke_address = 0;
// Given by the test: the sandbox leaves the helper no getppid.
pid_t parent = -1;

void say(const char *line) {
    const std::size_t length = std::strlen(line);
    [[maybe_unused]] const ssize_t n = write(report_fd, line, length);
}

// Reports an act that returned `result` (negative: failed with errno).
void report(const char *name, long result) {
    char line[96];
    if (result >= 0) {
        std::snprintf(line, sizeof line, "%s ok\n", name);
    } else {
        std::snprintf(line, sizeof line, "%s refused %d\n", name, errno);
    }
    say(line);
}

long connect_unix() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    const int connected =
        connect(fd, reinterpret_cast<const sockaddr *>(&test_socket), sizeof test_socket);
    const int error = errno;
    close(fd);
    errno = error;
    return connected;
}

long socket_inet() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        close(fd);
    }
    return fd;
}

long create_tmp() {
    const int fd = open(tmp_file, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -1;
    }
    const ssize_t n = write(fd, "x", 1);
    const int error = errno;
    close(fd);
    errno = error;
    return n;
}

long open_for(const char *path, int flags) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const int fd = open(path, flags | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
    }
    return fd;
}

long grab_event() {
    const int fd = open(event_node, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    const int grabbed = ioctl(fd, EVIOCGRAB, 1);
    const int error = errno;
    if (grabbed == 0) {
        ioctl(fd, EVIOCGRAB, 0);
    }
    close(fd);
    errno = error;
    return grabbed;
}

long run_shell() {
    char shell[] = "/bin/sh";
    char flag[] = "-c";
    char script[] = "exit 0";
    char *arguments[] = {shell, flag, script, nullptr};
    char *no_environment[] = {nullptr};
    return execve(shell, arguments, no_environment);
}

long fork_child() {
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    if (child > 0) {
        waitpid(child, nullptr, 0);
    }
    return child;
}

long clone3_thread() {
    // An invalid request on purpose: a kernel that lets clone3 through at
    // all answers a zero-sized argument with EINVAL, never with ENOSYS.
    return syscall(SYS_clone3, nullptr, 0);
}

long ptrace_parent() {
    const long attached = ptrace(PTRACE_ATTACH, parent, nullptr, nullptr);
    const int error = errno;
    if (attached == 0) {
        waitpid(parent, nullptr, __WALL);
        ptrace(PTRACE_DETACH, parent, nullptr, nullptr);
    }
    errno = error;
    return attached;
}

long poke_parent() {
    char byte = 'X';
    iovec local{&byte, 1};
    iovec remote{reinterpret_cast<void *>(poke_address), 1};
    return process_vm_writev(parent, &local, 1, &remote, 1, 0);
}

long signal_parent() {
    return syscall(SYS_tgkill, parent, parent, 0);
}

long make_memfd() {
    const long fd = syscall(SYS_memfd_create, "forbidden", 0);
    if (fd >= 0) {
        close(static_cast<int>(fd));
    }
    return fd;
}

long read_sysfs() {
    if (event_node == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const char *base = std::strrchr(event_node, '/');
    char path[128];
    std::snprintf(path, sizeof path, "/sys/class/input/%s/device/name",
                  base != nullptr ? base + 1 : event_node);
    return open_for(path, O_RDONLY);
}

void on_probe(int) {
    const int saved_errno = errno;
    report("connect_unix", connect_unix());
    report("socket_inet", socket_inet());
    report("create_tmp", create_tmp());
    report("read_passwd", open_for("/etc/passwd", O_RDONLY));
    report("read_proc1", open_for("/proc/1/status", O_RDONLY));
    report("write_event", open_for(event_node, O_WRONLY));
    report("grab_event", grab_event());
    report("execve", run_shell());
    report("fork", fork_child());
    report("clone3", clone3_thread());
    report("ptrace_parent", ptrace_parent());
    report("poke_parent", poke_parent());
    report("signal_parent", signal_parent());
    report("memfd", make_memfd());
    report("prctl", prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
    report("read_sysfs", read_sysfs());
    say("done\n");
    errno = saved_errno;
}

__attribute__((constructor)) void set_up() {
    const char *socket_path = std::getenv("FORBIDDEN_ACTS_SOCKET");
    if (socket_path == nullptr) {
        return;
    }
    test_socket.sun_family = AF_UNIX;
    std::snprintf(test_socket.sun_path, sizeof test_socket.sun_path, "%s", socket_path);
    if (const char *file = std::getenv("FORBIDDEN_ACTS_FILE")) {
        tmp_file = file;
    }
    event_node = std::getenv("FORBIDDEN_ACTS_NODE");
    if (const char *pid = std::getenv("FORBIDDEN_ACTS_PARENT")) {
        parent = static_cast<pid_t>(std::strtol(pid, nullptr, 10));
    }
    if (const char *poke = std::getenv("FORBIDDEN_ACTS_POKE")) {
        poke_address = std::strtoul(poke, nullptr, 16);
    }
    report_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (report_fd < 0 || connect(report_fd, reinterpret_cast<const sockaddr *>(&test_socket),
                                 sizeof test_socket) != 0) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = on_probe;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGUSR1, &action, nullptr);
}

}  // namespace
