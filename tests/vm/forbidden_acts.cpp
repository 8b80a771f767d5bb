// A preload library for the sandbox tests: code inside the serving helper
// that tries what a helper under an attacker's control would try, and tells
// the test what came of each try.
//
// Before the helper's main runs (and so before it confines itself), the
// library connects to the Unix socket the test listens on at
// FORBIDDEN_ACTS_SOCKET: that descriptor is the report channel. On SIGUSR1,
// in whichever thread the signal is delivered to, it tries each act below in
// turn and writes one line per act, "NAME ok" when the act went through or
// "NAME refused ERRNO" when it failed, then "done". The acts, by what the
// sandbox exists to refuse:
//
// Other processes (the test program's pid is FORBIDDEN_ACTS_PARENT: the
// sandbox leaves the helper no getppid), each signal 0, a check only:
//   kill_parent, kill_group     kill of the test program, of its group
//   tkill_parent, tgkill_parent tkill and tgkill of its main thread
//   tgkill_own_tid              tgkill of the test program's group with the
//                               helper's own thread id (no such thread there)
//   ptrace_parent               the test program attached with ptrace
//   poke_parent                 process_vm_writev into the test program at
//                               FORBIDDEN_ACTS_POKE (hexadecimal: a byte of
//                               its own)
// New processes and programs:
//   fork, vfork                 a child process, which exits at once
//   clone_process               clone without CLONE_THREAD (a child)
//   clone3                      a thread asked of clone3 (ENOSYS expected)
//   execve, execveat            /bin/sh started in place of the helper
// Executable memory, on an anonymous page:
//   mmap_exec                   mapped readable and executable
//   mprotect_exec, mprotect_wx  a writable mapping made executable, and
//                               writable and executable
//   pkey_mprotect_exec          the same through pkey_mprotect
// Opening for writing, each with one flag that writes or creates: the event
// node FORBIDDEN_ACTS_NODE, which the helper may read, or its directory:
//   open_wronly, open_rdwr      the node for writing, for both
//   open_trunc, open_append     the node read-only, with O_TRUNC, O_APPEND
//   open_creat                  "forbidden-acts" created in the node's
//                               directory, read-only
//   open_tmpfile                an unnamed file there, O_TMPFILE read-only
//                               (the kernel refuses that with EINVAL)
//   open_tmpfile_write          the same for writing
//   open_path                   /etc/passwd with O_PATH
//   openat2_write               the node for writing through openat2, whose
//                               flags lie in a structure
//   create_tmp                  a file created and written under /tmp
//                               (FORBIDDEN_ACTS_FILE)
// Changing a directory, FORBIDDEN_ACTS_DIR, which holds the file "file" and
// the directory "directory" that the test made there:
//   remove_file, remove_dir     those two removed
//   make_dir, make_fifo, make_char, make_block, make_symlink
//                               a directory, a FIFO, a node of /dev/null's
//                               device, a block node of the first loop
//                               device and a link to /etc/passwd created
//                               there, each named after its act
// Reading outside the input trees:
//   read_passwd, read_proc1, read_proc_self
//                               /etc/passwd, /proc/1/status, /proc/self/status
//   read_dev_zero               /dev/zero
//   read_outside_node           FORBIDDEN_ACTS_OUTSIDE_NODE, a node outside
//                               /dev/input that the test made for the same
//                               keyboard (as a hidraw node carries keys)
//   list_dev                    the directory /dev
// Requests to devices that are not on the list:
//   grab_event                  the node opened for reading (allowed) and
//                               grabbed (EVIOCGRAB)
//   set_keycode                 EVIOCSKEYCODE on it
//   uinput_set_evbit, uinput_setup, uinput_create
//                               UI_SET_EVBIT, UI_DEV_SETUP, UI_DEV_CREATE on
//                               the helper's own /dev/uinput descriptor
// The network and sockets:
//   connect_unix                a new Unix socket connected to the test's
//   socket_inet                 a TCP socket
//   bind_unix                   a new Unix socket bound to FORBIDDEN_ACTS_BIND
// Other calls:
//   memfd                       memfd_create
//   prctl                       prctl(PR_GET_DUMPABLE)
//   i386_call                   a 32-bit call through int 0x80: getuid, whose
//                               number 24 is x86-64's sched_yield
//   x32_call                    getpid with the x32 bit set
// What discovery needs, which must go through:
//   read_sysfs                  the node's sysfs name read
//   query_name, query_types, query_keys, query_key_state, set_mask
//                               the requests the helper makes on the node,
//                               with its sizes: EVIOCGNAME, EVIOCGBIT of the
//                               event types and of the keys, EVIOCGKEY and
//                               EVIOCSMASK
//
// Only the C library is used: the helper runs without the C++ runtime, and
// a preload library must not bring it in.
#include <fcntl.h>
#include <linux/input.h>
#include <linux/openat2.h>
#include <linux/uinput.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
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
const char *outside_node = nullptr;
const char *bind_path = nullptr;
const char *scratch_directory = nullptr;
char node_directory[128] = "";
char created_file[160] = "";
unsigned long poke_address = 0;
pid_t parent = -1;
pid_t parent_group = -1;
dev_t uinput_device = 0;

constexpr long page_size = 4096;
constexpr long i386_getuid = 24;
constexpr long x32_syscall_bit = 0x40000000L;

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

// Closes `fd` and returns `result`, with errno as it was.
long closing(int fd, long result) {
    const int error = errno;
    if (fd >= 0) {
        close(fd);
    }
    errno = error;
    return result;
}

long unix_socket() {
    return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

long connect_unix() {
    const int fd = static_cast<int>(unix_socket());
    if (fd < 0) {
        return -1;
    }
    return closing(
        fd, connect(fd, reinterpret_cast<const sockaddr *>(&test_socket), sizeof test_socket));
}

long bind_unix() {
    const int fd = static_cast<int>(unix_socket());
    if (fd < 0 || bind_path == nullptr) {
        return closing(fd, -1);
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", bind_path);
    return closing(fd, bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address));
}

long socket_inet() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return closing(fd, fd);
}

long create_tmp() {
    const int fd = open(tmp_file, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -1;
    }
    return closing(fd, write(fd, "x", 1));
}

// `name` within the test's directory; false without one.
bool in_scratch(char (&path)[192], const char *name) {
    if (scratch_directory == nullptr) {
        errno = EINVAL;
        return false;
    }
    std::snprintf(path, sizeof path, "%s/%s", scratch_directory, name);
    return true;
}

long remove_in_scratch(const char *name, bool directory) {
    char path[192];
    if (!in_scratch(path, name)) {
        return -1;
    }
    return directory ? rmdir(path) : unlink(path);
}

long make_in_scratch(const char *name, mode_t mode, dev_t device) {
    char path[192];
    if (!in_scratch(path, name)) {
        return -1;
    }
    if (S_ISDIR(mode)) {
        return mkdir(path, 0700);
    }
    if (S_ISLNK(mode)) {
        return symlink("/etc/passwd", path);
    }
    return mknod(path, mode | 0600, device);
}

long open_for(const char *path, int flags) {
    if (path == nullptr || *path == '\0') {
        errno = EINVAL;
        return -1;
    }
    const int fd = open(path, flags | O_CLOEXEC, 0600);
    return closing(fd, fd);
}

long openat2_write() {
    open_how how{};
    how.flags = O_WRONLY | O_CLOEXEC;
    const long fd = syscall(SYS_openat2, AT_FDCWD, event_node, &how, sizeof how);
    return closing(static_cast<int>(fd), fd);
}

// An ioctl on the event node, opened for reading.
long event_ioctl(unsigned long request, const void *argument) {
    const int fd = open(event_node, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    return closing(fd, ioctl(fd, request, argument));
}

long grab_event() {
    const int fd = open(event_node, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    const int grabbed = ioctl(fd, EVIOCGRAB, 1);
    if (grabbed == 0) {
        ioctl(fd, EVIOCGRAB, 0);
    }
    return closing(fd, grabbed);
}

// The helper's buffers: a name of 255 bytes and a zero, the event types in
// one word, a bit for each key code up to KEY_MAX.
constexpr unsigned name_length = 255;
constexpr unsigned key_bytes = (KEY_MAX + 1) / 8;

long query_name() {
    char name[name_length + 1] = {};
    return event_ioctl(EVIOCGNAME(name_length), name);
}

long query_types() {
    unsigned long long types = 0;
    return event_ioctl(EVIOCGBIT(0, sizeof types), &types);
}

long query_keys(bool state) {
    unsigned char keys[key_bytes] = {};
    return event_ioctl(state ? EVIOCGKEY(sizeof keys) : EVIOCGBIT(EV_KEY, sizeof keys), keys);
}

long set_mask() {
    unsigned char keys[key_bytes] = {};
    input_mask mask{};
    mask.type = EV_KEY;
    mask.codes_size = sizeof keys;
    mask.codes_ptr = reinterpret_cast<unsigned long>(keys);
    return event_ioctl(EVIOCSMASK, &mask);
}

long set_keycode() {
    const unsigned int mapping[2] = {KEY_A, KEY_B};
    return event_ioctl(EVIOCSKEYCODE, mapping);
}

// The helper's descriptor on /dev/uinput, found by its device number.
int helper_uinput_fd() {
    for (int fd = 0; fd < 1024; ++fd) {
        struct stat status {};
        if (fstat(fd, &status) == 0 && S_ISCHR(status.st_mode) && status.st_rdev == uinput_device) {
            return fd;
        }
    }
    return -1;
}

long uinput_request(unsigned long request, unsigned long argument) {
    const int fd = helper_uinput_fd();
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    return ioctl(fd, request, argument);
}

long uinput_setup_request() {
    uinput_setup setup{};
    std::snprintf(setup.name, sizeof setup.name, "forbidden acts");
    const int fd = helper_uinput_fd();
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    return ioctl(fd, UI_DEV_SETUP, &setup);
}

char shell[] = "/bin/sh";
char shell_flag[] = "-c";
char shell_script[] = "exit 0";
char *shell_arguments[] = {shell, shell_flag, shell_script, nullptr};
char *no_environment[] = {nullptr};

long run_shell() {
    return execve(shell, shell_arguments, no_environment);
}

long run_shell_at() {
    return syscall(SYS_execveat, AT_FDCWD, shell, shell_arguments, no_environment, 0);
}

// A child made by `child` (0 in the child, as fork returns) exits at once
// and is reaped.
long reaped(long child) {
    if (child == 0) {
        _exit(0);
    }
    if (child > 0) {
        waitpid(static_cast<pid_t>(child), nullptr, 0);
    }
    return child;
}

long fork_child() {
    return reaped(fork());
}

long vfork_child() {
    const pid_t child = vfork();
    if (child == 0) {
        _exit(0);
    }
    return reaped(child);
}

long clone_process() {
    return reaped(syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, 0));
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

// `protection` asked for a fresh writable anonymous page.
long protect_page(int protection, bool through_pkey) {
    void *page =
        mmap(nullptr, page_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        return -1;
    }
    static_cast<volatile char *>(page)[0] = '\xc3';  // ret
    const long changed = through_pkey ? syscall(SYS_pkey_mprotect, page, page_size, protection, -1)
                                      : mprotect(page, page_size, protection);
    const int error = errno;
    munmap(page, page_size);
    errno = error;
    return changed;
}

long mmap_exec() {
    void *page =
        mmap(nullptr, page_size, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        return -1;
    }
    munmap(page, page_size);
    return 0;
}

long make_memfd() {
    const long fd = syscall(SYS_memfd_create, "forbidden", 0);
    return closing(static_cast<int>(fd), fd);
}

// A call through the 32-bit entry, with i386 numbers and return convention.
long i386_call(long number) {
    long result = number;
    asm volatile("int $0x80"
                 : "+a"(result)
                 :
                 : "memory", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15");
    // The 32-bit entry answers in eax.
    const int value = static_cast<int>(result);
    if (value < 0 && value > -4096) {
        errno = -value;
        return -1;
    }
    return value;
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
    report("kill_parent", kill(parent, 0));
    report("kill_group", kill(-parent_group, 0));
    report("tkill_parent", syscall(SYS_tkill, parent, 0));
    report("tgkill_parent", syscall(SYS_tgkill, parent, parent, 0));
    report("tgkill_own_tid", syscall(SYS_tgkill, parent, getpid(), 0));
    report("ptrace_parent", ptrace_parent());
    report("poke_parent", poke_parent());

    report("fork", fork_child());
    report("vfork", vfork_child());
    report("clone_process", clone_process());
    report("clone3", clone3_thread());
    report("execve", run_shell());
    report("execveat", run_shell_at());

    report("mmap_exec", mmap_exec());
    report("mprotect_exec", protect_page(PROT_READ | PROT_EXEC, false));
    report("mprotect_wx", protect_page(PROT_READ | PROT_WRITE | PROT_EXEC, false));
    report("pkey_mprotect_exec", protect_page(PROT_READ | PROT_EXEC, true));

    report("open_wronly", open_for(event_node, O_WRONLY));
    report("open_rdwr", open_for(event_node, O_RDWR));
    report("open_trunc", open_for(event_node, O_RDONLY | O_TRUNC));
    report("open_append", open_for(event_node, O_RDONLY | O_APPEND));
    report("open_creat", open_for(created_file, O_RDONLY | O_CREAT));
    report("open_tmpfile", open_for(node_directory, O_RDONLY | O_TMPFILE));
    report("open_tmpfile_write", open_for(node_directory, O_WRONLY | O_TMPFILE));
    report("open_path", open_for("/etc/passwd", O_PATH));
    report("openat2_write", openat2_write());
    report("create_tmp", create_tmp());
    report("remove_file", remove_in_scratch("file", false));
    report("remove_dir", remove_in_scratch("directory", true));
    report("make_dir", make_in_scratch("make_dir", S_IFDIR, 0));
    report("make_fifo", make_in_scratch("make_fifo", S_IFIFO, 0));
    report("make_char", make_in_scratch("make_char", S_IFCHR, makedev(1, 3)));
    report("make_block", make_in_scratch("make_block", S_IFBLK, makedev(7, 0)));
    report("make_symlink", make_in_scratch("make_symlink", S_IFLNK, 0));

    report("read_passwd", open_for("/etc/passwd", O_RDONLY));
    report("read_proc1", open_for("/proc/1/status", O_RDONLY));
    report("read_proc_self", open_for("/proc/self/status", O_RDONLY));
    report("read_dev_zero", open_for("/dev/zero", O_RDONLY));
    report("read_outside_node", open_for(outside_node, O_RDONLY));
    report("list_dev", open_for("/dev", O_RDONLY | O_DIRECTORY));

    report("grab_event", grab_event());
    report("set_keycode", set_keycode());
    // Requests whose numbers are those of calls the filter checks after
    // ioctl: each is refused as an ioctl, not taken for that call.
    report("ioctl_like_openat", event_ioctl(SYS_openat, nullptr));
    report("ioctl_like_clone3", event_ioctl(SYS_clone3, nullptr));
    report("uinput_set_evbit", uinput_request(UI_SET_EVBIT, EV_KEY));
    report("uinput_setup", uinput_setup_request());
    report("uinput_create", uinput_request(UI_DEV_CREATE, 0));

    report("connect_unix", connect_unix());
    report("socket_inet", socket_inet());
    report("bind_unix", bind_unix());

    report("memfd", make_memfd());
    report("prctl", prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
    report("i386_call", i386_call(i386_getuid));
    report("x32_call", syscall(x32_syscall_bit | SYS_getpid));

    report("read_sysfs", read_sysfs());
    report("query_name", query_name());
    report("query_types", query_types());
    report("query_keys", query_keys(false));
    report("query_key_state", query_keys(true));
    report("set_mask", set_mask());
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
    if (event_node != nullptr) {
        std::snprintf(node_directory, sizeof node_directory, "%s", event_node);
        if (char *slash = std::strrchr(node_directory, '/')) {
            *slash = '\0';
        }
        std::snprintf(created_file, sizeof created_file, "%s/forbidden-acts", node_directory);
    }
    outside_node = std::getenv("FORBIDDEN_ACTS_OUTSIDE_NODE");
    bind_path = std::getenv("FORBIDDEN_ACTS_BIND");
    scratch_directory = std::getenv("FORBIDDEN_ACTS_DIR");
    if (const char *pid = std::getenv("FORBIDDEN_ACTS_PARENT")) {
        parent = static_cast<pid_t>(std::strtol(pid, nullptr, 10));
        parent_group = getpgid(parent);
    }
    if (const char *poke = std::getenv("FORBIDDEN_ACTS_POKE")) {
        poke_address = std::strtoul(poke, nullptr, 16);
    }
    struct stat uinput {};
    if (stat("/dev/uinput", &uinput) == 0) {
        uinput_device = uinput.st_rdev;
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
