#include "helper/sandbox.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/input.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <linux/uinput.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "monitor/evdev_device.h"
#include "monitor/input_state.h"

// The sanitizer runtimes cannot live in the sandbox: they read /proc/self/maps
// and the binaries for their reports, start a symbolizer, and LeakSanitizer
// stops the world at exit by tracing every thread from a process of its own.
// Decided from the compiler's own macros, so a build sanitized by flags alone
// leaves out the same. UndefinedBehaviorSanitizer alone needs none of that
// and keeps the whole sandbox.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORLUNE_SANITIZER_RUNTIME 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define ORLUNE_SANITIZER_RUNTIME 1
#endif
#endif

// Access rights of Landlock ABIs newer than the C library's headers may know.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0)
#endif
#ifndef LANDLOCK_ACCESS_NET_CONNECT_TCP
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#endif
#ifndef LANDLOCK_SCOPE_SIGNAL
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif
#ifndef EVIOCSMASK
#define EVIOCSMASK _IOW('E', 0x93, struct input_mask)
#endif

namespace {

#ifdef ORLUNE_SANITIZER_RUNTIME
constexpr bool sanitizer_runtime = true;
#else
constexpr bool sanitizer_runtime = false;
#endif

// Says once why a layer is missing; the helper serves on without it.
void report_unavailable(const char *layer, int error) {
    std::fprintf(stderr, "sandbox unavailable: %s: %s\n", layer, std::strerror(error));
}

// ---- no_new_privs ------------------------------------------------------------

// Nothing executed from here on gains privileges (set-user-ID, file
// capabilities). Landlock and seccomp need it of an unprivileged process.
bool set_no_new_privs() {
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

// ---- Landlock ------------------------------------------------------------------

// landlock_ruleset_attr as of ABI 6; an older kernel takes the shorter
// prefix, and reads the fields it does not know as the zeros they are.
struct ruleset_attributes {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;
    std::uint64_t scoped;
};

// Where discovery reads: the event nodes, and the sysfs attributes of
// /sys/class/input/eventN/device/..., whose links lead into /sys/devices
// (Landlock checks the path a link resolves to).
constexpr const char *readable_trees[] = {"/dev/input", "/sys/class/input", "/sys/devices"};

// The filesystem rights an ABI knows; all of them are handled, so whatever
// no rule allows is denied.
std::uint64_t filesystem_rights(int abi) {
    std::uint64_t rights =
        LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
        LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR |
        LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
        LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK |
        LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
    if (abi >= 2) {
        rights |= LANDLOCK_ACCESS_FS_REFER;
    }
    if (abi >= 3) {
        rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
    }
    if (abi >= 5) {
        rights |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
    }
    return rights;
}

// What is allowed beneath the readable trees: reading files and listing
// directories, and from ABI 5 on, where Landlock handles device ioctls, the
// evdev queries on the event nodes opened later.
std::uint64_t readable_tree_rights(int abi) {
    std::uint64_t rights = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
    if (abi >= 5) {
        rights |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
    }
    return rights;
}

ruleset_attributes landlock_ruleset_for(int abi) {
    ruleset_attributes attributes{};
    attributes.handled_access_fs = filesystem_rights(abi);
    if (abi >= 4) {
        // Handled and never allowed: no TCP port is bound or connected.
        attributes.handled_access_net =
            LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP;
    }
    if (abi >= 6) {
        // No abstract Unix socket outside the sandbox is connected, and no
        // process outside it is signalled.
        attributes.scoped = LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL;
    }
    return attributes;
}

// The highest Landlock ABI the kernel offers, or -1 with errno (ENOSYS: not
// built in; EOPNOTSUPP: switched off at boot).
int landlock_abi() {
    return static_cast<int>(
        syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION));
}

// Allows `rights` beneath `path`. A tree that does not exist is left out: it
// has nothing to read now, and the helper could not watch it appear anyway.
bool allow_beneath(int ruleset, const char *path, std::uint64_t rights) {
    const int tree = open(path, O_PATH | O_CLOEXEC);
    if (tree < 0) {
        return errno == ENOENT;
    }
    landlock_path_beneath_attr rule{};
    rule.allowed_access = rights;
    rule.parent_fd = tree;
    const long added =
        syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
    const int error = errno;
    close(tree);
    errno = error;
    return added == 0;
}

// Builds the ruleset and confines the process with it; 0, or -1 with errno
// of the step that failed.
int restrict_filesystem() {
    const int abi = landlock_abi();
    if (abi < 0) {
        return -1;
    }
    const ruleset_attributes attributes = landlock_ruleset_for(abi);
    const int ruleset =
        static_cast<int>(syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0));
    if (ruleset < 0) {
        return -1;
    }
    bool ruled = true;
    for (const char *tree : readable_trees) {
        ruled = ruled && allow_beneath(ruleset, tree, readable_tree_rights(abi));
    }
    const bool restricted = ruled && syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
    const int error = errno;
    close(ruleset);
    errno = error;
    return restricted ? 0 : -1;
}

// ---- seccomp -------------------------------------------------------------------

#if defined(__x86_64__)

constexpr std::uint32_t allow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t refuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
// clone3's flags lie in a structure the filter cannot read: the C library
// takes ENOSYS as "no clone3" and creates the thread with clone instead.
constexpr std::uint32_t not_implemented = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);

constexpr std::uint32_t x32_syscall_bit = 0x40000000U;

constexpr std::uint32_t offset_of_nr = offsetof(seccomp_data, nr);
constexpr std::uint32_t offset_of_arch = offsetof(seccomp_data, arch);

// The low 32 bits of argument `n` (little-endian). The kernel reads the
// arguments checked here (an ioctl request, open flags, clone flags,
// protection bits, a process id) as 32-bit values.
constexpr std::uint32_t low_word_of_argument(unsigned n) {
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + n * sizeof(std::uint64_t));
}

// A classic BPF program of bounded size, built front to back.
struct filter_code {
    sock_filter code[256];
    unsigned short length;
    bool overflow;
};

void add(filter_code &filter, sock_filter instruction) {
    if (filter.length >= std::size(filter.code)) {
        filter.overflow = true;
        return;
    }
    filter.code[filter.length++] = instruction;
}

void add_statement(filter_code &filter, std::uint16_t code, std::uint32_t k) {
    add(filter, sock_filter{code, 0, 0, k});
}

void add_jump(filter_code &filter, std::uint16_t code, std::uint32_t k, std::uint8_t if_true,
              std::uint8_t if_false) {
    add(filter, sock_filter{code, if_true, if_false, k});
}

void add_return(filter_code &filter, std::uint32_t action) {
    add_statement(filter, BPF_RET | BPF_K, action);
}

void load_word(filter_code &filter, std::uint32_t offset) {
    add_statement(filter, BPF_LD | BPF_W | BPF_ABS, offset);
}

// The system call `nr` gets `action` (the accumulator holds the number).
void answer(filter_code &filter, long nr, std::uint32_t action) {
    add_jump(filter, BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1);
    add_return(filter, action);
}

// The system call `nr` goes to `check`, a block that returns on every path;
// other numbers jump over it with the accumulator untouched.
void answer_after_check(filter_code &filter, long nr, const filter_code &check) {
    if (check.length > 255) {
        filter.overflow = true;
        return;
    }
    add_jump(filter, BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0,
             static_cast<std::uint8_t>(check.length));
    for (unsigned i = 0; i < check.length; ++i) {
        add(filter, check.code[i]);
    }
    filter.overflow = filter.overflow || check.overflow;
}

// Allowed when argument `n` is one of `values`.
filter_code argument_in(unsigned n, const std::uint32_t *values, std::size_t count) {
    filter_code check{};
    load_word(check, low_word_of_argument(n));
    for (std::size_t i = 0; i < count; ++i) {
        answer(check, values[i], allow);
    }
    add_return(check, refuse);
    return check;
}

// Allowed when argument `n` has none of the bits of `forbidden`.
filter_code argument_without(unsigned n, std::uint32_t forbidden) {
    filter_code check{};
    load_word(check, low_word_of_argument(n));
    add_jump(check, BPF_JMP | BPF_JSET | BPF_K, forbidden, 0, 1);
    add_return(check, refuse);
    add_return(check, allow);
    return check;
}

// Allowed when argument `n` has every bit of `required`.
filter_code argument_with(unsigned n, std::uint32_t required) {
    filter_code check{};
    load_word(check, low_word_of_argument(n));
    add_statement(check, BPF_ALU | BPF_AND | BPF_K, required);
    add_jump(check, BPF_JMP | BPF_JEQ | BPF_K, required, 0, 1);
    add_return(check, allow);
    add_return(check, refuse);
    return check;
}

// The requests the helper makes on descriptors it holds while serving: the
// discovery's questions (device name, event types, key codes, key state), the
// event mask of the reading descriptors, and the virtual keyboard's removal
// at shutdown. Not one that writes to a device other than its own.
constexpr std::uint32_t ioctl_requests[] = {
    EVIOCGNAME(device_path_size - 1),
    EVIOCGBIT(0, sizeof(std::uint64_t)),
    EVIOCGBIT(EV_KEY, sizeof(key_bits::words)),
    EVIOCGKEY(sizeof(key_bits::words)),
    EVIOCSMASK,
    UI_DEV_DESTROY,
};

// Opens that could write or create: only reading opens pass. O_TMPFILE
// includes O_DIRECTORY, which reading a directory needs: only its own bit.
constexpr std::uint32_t o_tmpfile_only = O_TMPFILE & ~O_DIRECTORY;
constexpr std::uint32_t writing_open_flags =
    O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_PATH | o_tmpfile_only;

// The calls the helper and the C library make while serving, on every road
// from the first scan to the process's exit: the command loop and the output
// (read, write, poll), the rescan (opening, listing and asking the nodes and
// the sysfs attributes), the pauses, the locks, the monitor thread's creation,
// its end and its join, memory, signal delivery, and the exit.
constexpr long allowed_calls[] = {
    // The pipes, standard streams, keyboards, watch and virtual keyboard.
    SYS_read,
    SYS_write,
    SYS_close,
    SYS_poll,
    SYS_ppoll,
    // The rescan: listing /dev/input (opendir, readdir, rewinddir), and the
    // node checks (fstat, fstatat, faccessat with AT_EACCESS).
    SYS_getdents64,
    SYS_lseek,
    SYS_fstat,
    SYS_newfstatat,
    SYS_faccessat,
    SYS_faccessat2,
    // The pauses, the join's deadline, the locks.
    SYS_nanosleep,
    SYS_clock_nanosleep,
    SYS_clock_gettime,
    SYS_gettimeofday,
    SYS_futex,
    SYS_sched_yield,
    // Memory: the C library's heap and the monitor thread's stack.
    SYS_brk,
    SYS_munmap,
    SYS_madvise,
    // The monitor thread: its signal mask, the C library's set-up of a new
    // thread (its internal signal handlers on the first pthread_create, the
    // robust list, rseq, the random bits of its heap), its end.
    SYS_rt_sigprocmask,
    SYS_rt_sigaction,
    SYS_set_robust_list,
    SYS_rseq,
    SYS_getrandom,
    SYS_exit,
    // Stop signals: the handler's return, a call it interrupted.
    SYS_rt_sigreturn,
    SYS_restart_syscall,
    // abort() (below for tgkill) and the process's exit.
    SYS_getpid,
    SYS_gettid,
    SYS_exit_group,
};

// The filter: x86-64 calls only (no x32 numbers, no 32-bit entry), the
// allow-list, and EPERM for everything else.
filter_code build_filter() {
    filter_code filter{};
    load_word(filter, offset_of_arch);
    add_jump(filter, BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0);
    add_return(filter, refuse);
    load_word(filter, offset_of_nr);
    add_jump(filter, BPF_JMP | BPF_JGE | BPF_K, x32_syscall_bit, 0, 1);
    add_return(filter, refuse);

    for (const long nr : allowed_calls) {
        answer(filter, nr, allow);
    }
    answer_after_check(filter, SYS_ioctl,
                       argument_in(1, ioctl_requests, std::size(ioctl_requests)));
    answer_after_check(filter, SYS_openat, argument_without(2, writing_open_flags));
    // Memory is never made executable.
    answer_after_check(filter, SYS_mmap, argument_without(2, PROT_EXEC));
    answer_after_check(filter, SYS_mprotect, argument_without(2, PROT_EXEC));
    // Threads only: no new process.
    answer_after_check(filter, SYS_clone, argument_with(0, CLONE_THREAD));
    answer(filter, SYS_clone3, not_implemented);
    // abort() signals itself; no other process.
    const std::uint32_t self[] = {static_cast<std::uint32_t>(getpid())};
    answer_after_check(filter, SYS_tgkill, argument_in(0, self, std::size(self)));
    add_return(filter, refuse);
    return filter;
}

// Installs the filter; 0, or -1 with errno.
int restrict_system_calls() {
    filter_code filter = build_filter();
    if (filter.overflow) {
        errno = E2BIG;
        return -1;
    }
    sock_fprog program{};
    program.len = filter.length;
    program.filter = filter.code;
    return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program));
}

#else

// The allow-list is written for x86-64's system calls only.
int restrict_system_calls() {
    errno = ENOSYS;
    return -1;
}

#endif

}  // namespace

void enter_sandbox() {
    if (!set_no_new_privs()) {
        // Without it neither Landlock nor seccomp can be had unprivileged.
        report_unavailable("no_new_privs", errno);
        return;
    }
    if (sanitizer_runtime) {
        return;
    }
    if (restrict_filesystem() != 0) {
        report_unavailable("landlock", errno);
    }
    if (restrict_system_calls() != 0) {
        report_unavailable("seccomp", errno);
    }
}
