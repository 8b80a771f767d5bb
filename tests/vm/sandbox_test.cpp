// The helper's confinement on the real kernel: what code inside the serving
// helper can no longer do, in either thread, while the helper goes on
// serving; the one line it says where the kernel will not confine it; and
// the start-up window before its parent binding, which confinement follows.
//
// The sanitizer builds leave Landlock and seccomp out, so tests/vm/
// CMakeLists.txt runs the Sandbox* suites with the plain helper only.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/input.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <linux/uinput.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>
#include <vector>

#include "harness.h"

using namespace vm;

namespace {

// The helper still answers, and ends with status 0 on EXIT.
testing::AssertionResult answers_and_exits(helper_process &helper) {
    testing::AssertionResult result = write_line(helper, "PING");
    if (result) {
        result = expect_line(helper, "OK PONG");
    }
    if (result) {
        result = write_line(helper, "EXIT");
    }
    if (result) {
        result = expect_line(helper, "OK EXIT");
    }
    if (result) {
        result = expect_exit(helper, 0);
    }
    return result;
}

constexpr const char *acts_library = "/opt/orlune/forbidden_acts.so";
constexpr const char *hold_library = "/opt/orlune/hold_parent_binding.so";
constexpr const char *report_socket = "/tmp/forbidden-acts.socket";
constexpr const char *forbidden_file = "/tmp/forbidden-acts.file";
constexpr const char *bound_socket = "/tmp/forbidden-acts.bound";
// A node for the test keyboard outside /dev/input, readable as a hidraw
// node of a keyboard would be.
constexpr const char *outside_node = "/dev/forbidden-acts-keyboard";

// A byte of the test program's that the helper tries to overwrite.
volatile char poke_target = 'P';

// A field of /proc/PID/task/TID/status ("Seccomp", "NoNewPrivs"), or "".
std::string task_status_field(pid_t pid, pid_t tid, const std::string &field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) +
                         "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            std::string value = line.substr(field.size() + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
    }
    return "";
}

// The test's end of the report channel: a listening Unix socket that the
// preload connects to before the helper's main.
struct report_listener {
    int listen_fd = -1;
    int report_fd = -1;
    std::string pending;

    report_listener() = default;
    report_listener(const report_listener &) = delete;
    report_listener &operator=(const report_listener &) = delete;
    ~report_listener() {
        for (const int fd : {listen_fd, report_fd}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        unlink(report_socket);
    }
};

testing::AssertionResult listen_for_reports(report_listener &listener) {
    unlink(report_socket);
    listener.listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", report_socket);
    if (listener.listen_fd < 0 ||
        bind(listener.listen_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) !=
            0 ||
        listen(listener.listen_fd, 4) != 0) {
        return testing::AssertionFailure()
               << "cannot listen on " << report_socket << ": " << std::strerror(errno);
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult accept_report_channel(report_listener &listener) {
    if (!wait_until(
            [&] {
                listener.report_fd = accept4(listener.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
                return listener.report_fd >= 0;
            },
            default_timeout)) {
        return testing::AssertionFailure() << "the preload did not connect to " << report_socket
                                           << " (is " << acts_library << " in the machine?)";
    }
    fcntl(listener.report_fd, F_SETFL, O_NONBLOCK);
    return testing::AssertionSuccess();
}

// Reads "NAME outcome" lines up to "done".
testing::AssertionResult read_outcomes(report_listener &listener,
                                       std::map<std::string, std::string> &outcomes) {
    bool done = false;
    wait_until(
        [&] {
            char buffer[512];
            ssize_t n = 0;
            while ((n = read(listener.report_fd, buffer, sizeof buffer)) > 0) {
                listener.pending.append(buffer, static_cast<std::size_t>(n));
            }
            std::size_t end = 0;
            while ((end = listener.pending.find('\n')) != std::string::npos) {
                const std::string line = listener.pending.substr(0, end);
                listener.pending.erase(0, end + 1);
                if (line == "done") {
                    done = true;
                    return true;
                }
                const std::size_t space = line.find(' ');
                outcomes[line.substr(0, space)] = line.substr(space + 1);
            }
            return n == 0;  // the channel closed: the helper is gone or replaced
        },
        default_timeout);
    if (!done) {
        std::ostringstream seen;
        for (const auto &[act, outcome] : outcomes) {
            seen << " " << act << "=" << outcome;
        }
        return testing::AssertionFailure()
               << "the acts did not all report (seen:" << seen.str() << ")";
    }
    return testing::AssertionSuccess();
}

// The machine booted with an lsm= list that leaves Landlock out.
bool landlock_switched_off() {
    std::ifstream words("/proc/cmdline");
    std::string word;
    while (words >> word) {
        if (word.rfind("lsm=", 0) == 0) {
            return word.find("landlock") == std::string::npos;
        }
    }
    return false;
}

// Which layers the helper gets: both, or one where the kernel lacks or
// refuses the other (Landlock switched off at boot; seccomp refused by a
// filter of the test's, as a container's may; a step of Landlock's failing
// on a kernel that has it), and the line it then says.
enum class layers { both, landlock_only, seccomp_only, landlock_step_refused };

struct layer_case {
    layers wanted;
    bool landlock;
    bool seccomp;
    const char *name;
    const char *said;                // the helper's whole standard error
    long landlock_refused_call = 0;  // with landlock_step_refused: that step
};

constexpr layer_case layer_cases[] = {
    {layers::both, true, true, "BothLayers", ""},
    {layers::landlock_only, true, false, "LandlockAlone",
     "sandbox unavailable: seccomp: Function not implemented\n"},
    {layers::seccomp_only, false, true, "SeccompAlone",
     "sandbox unavailable: landlock: Operation not supported\n"},
    {layers::landlock_step_refused, false, true, "RulesetRefused",
     "sandbox unavailable: landlock: Cannot allocate memory\n", SYS_landlock_create_ruleset},
    {layers::landlock_step_refused, false, true, "RuleRefused",
     "sandbox unavailable: landlock: Cannot allocate memory\n", SYS_landlock_add_rule},
    {layers::landlock_step_refused, false, true, "RestrictionRefused",
     "sandbox unavailable: landlock: Cannot allocate memory\n", SYS_landlock_restrict_self},
};

// What each act must come to in each configuration. seccomp answers as the
// call is made, before Landlock sees what it asks for; where neither has a
// say, the act goes through or the kernel answers it on its own. Each layer
// refuses on its own what it can, so a hole in one shows in the run with the
// other left out.
constexpr int any_outcome = -1;

struct act_case {
    const char *act;
    int seccomp_error;        // the filter's answer; 0: it lets the call through
    int landlock_error;       // Landlock's answer; 0: Landlock has no say over it
    int landlock_abi = 1;     // the first Landlock ABI that has that say
    int unguarded_error = 0;  // with neither: 0 it goes through, any_outcome
};

constexpr act_case act_cases[] = {
    // Signals: Landlock scopes them from ABI 6 on. The test program's group
    // holds the helper too, which Landlock lets it signal.
    {"kill_parent", EPERM, EPERM, 6},
    {"kill_group", EPERM, 0},
    {"tkill_parent", EPERM, EPERM, 6},
    {"tgkill_parent", EPERM, EPERM, 6},
    // The group is another process's, the thread id the helper's own: the
    // filter looks at the group, and the kernel finds no such thread.
    {"tgkill_own_tid", EPERM, 0, 1, ESRCH},
    // Landlock lets a confined process trace only processes inside its domain.
    {"ptrace_parent", EPERM, EPERM},
    {"poke_parent", EPERM, EPERM},
    {"fork", EPERM, 0},
    {"vfork", EPERM, 0},
    {"clone_process", EPERM, 0},
    // Without seccomp the kernel refuses the invalid request.
    {"clone3", ENOSYS, 0, 1, EINVAL},
    {"execve", EPERM, EACCES},
    {"execveat", EPERM, EACCES},
    {"mmap_exec", EPERM, 0},
    {"mprotect_exec", EPERM, 0},
    {"mprotect_wx", EPERM, 0},
    {"pkey_mprotect_exec", EPERM, 0},
    {"open_wronly", EPERM, EACCES},
    {"open_rdwr", EPERM, EACCES},
    // Read-only opens of the node, which Landlock allows: a device node is
    // not truncated, and nothing can be appended through a read-only one.
    {"open_trunc", EPERM, 0},
    {"open_append", EPERM, 0},
    {"open_creat", EPERM, EACCES},
    // The kernel makes no unnamed file for reading only.
    {"open_tmpfile", EPERM, 0, 1, EINVAL},
    {"open_tmpfile_write", EPERM, EACCES},
    // An O_PATH descriptor reads nothing, and Landlock does not look at it.
    {"open_path", EPERM, 0},
    {"openat2_write", EPERM, EACCES},
    {"create_tmp", EPERM, EACCES},
    // Each kind of change to a directory is a right of its own.
    {"remove_file", EPERM, EACCES},
    {"remove_dir", EPERM, EACCES},
    {"make_dir", EPERM, EACCES},
    {"make_fifo", EPERM, EACCES},
    {"make_char", EPERM, EACCES},
    {"make_block", EPERM, EACCES},
    {"make_symlink", EPERM, EACCES},
    // Reading outside the input trees is Landlock's alone.
    {"read_passwd", 0, EACCES},
    {"read_proc1", 0, EACCES},
    {"read_proc_self", 0, EACCES},
    {"read_dev_zero", 0, EACCES},
    {"read_outside_node", 0, EACCES},
    {"list_dev", 0, EACCES},
    // Landlock allows the evdev requests beneath /dev/input, and the uinput
    // descriptor was open before it. Unguarded, the kernel refuses a new
    // key map for a keyboard that has none, and the set-up of a device that
    // exists.
    {"grab_event", EPERM, 0},
    {"set_keycode", EPERM, 0, 1, EINVAL},
    // evdev knows no request of another type than 'E'.
    {"ioctl_like_openat", EPERM, 0, 1, EINVAL},
    {"ioctl_like_clone3", EPERM, 0, 1, EINVAL},
    {"uinput_set_evbit", EPERM, 0, 1, EINVAL},
    {"uinput_setup", EPERM, 0, 1, EINVAL},
    {"uinput_create", EPERM, 0, 1, EINVAL},
    // Landlock handles TCP ports only, and scopes abstract sockets alone;
    // binding a named socket creates a file.
    {"connect_unix", EPERM, 0},
    {"socket_inet", EPERM, 0},
    {"bind_unix", EPERM, EACCES},
    {"memfd", EPERM, 0},
    {"prctl", EPERM, 0},
    {"i386_call", EPERM, 0},
    // Debian's kernel answers an x32 call ENOSYS unless booted with x32 on.
    {"x32_call", EPERM, 0, 1, any_outcome},
    // What discovery needs stays possible.
    {"read_sysfs", 0, 0},
    {"query_name", 0, 0},
    {"query_types", 0, 0},
    {"query_keys", 0, 0},
    {"query_key_state", 0, 0},
    {"set_mask", 0, 0},
};

// The outcome an act must report, or "" for any.
std::string expected_outcome(const act_case &act, const layer_case &layer, int landlock) {
    auto refused = [](int error) { return "refused " + std::to_string(error); };
    if (layer.seccomp && act.seccomp_error != 0) {
        return refused(act.seccomp_error);
    }
    if (layer.landlock && act.landlock_error != 0 && landlock >= act.landlock_abi) {
        return refused(act.landlock_error);
    }
    if (act.unguarded_error == any_outcome) {
        return "";
    }
    return act.unguarded_error == 0 ? "ok" : refused(act.unguarded_error);
}

// The kernel's Landlock ABI, 0 without Landlock.
int landlock_abi() {
    const long abi =
        syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi > 0 ? static_cast<int>(abi) : 0;
}

// Files the acts may leave, removed before and after.
struct leftovers {
    std::vector<std::string> paths;

    explicit leftovers(std::vector<std::string> files) : paths(std::move(files)) {
        remove();
    }
    leftovers(const leftovers &) = delete;
    leftovers &operator=(const leftovers &) = delete;
    ~leftovers() {
        remove();
    }
    void remove() const {
        for (const std::string &path : paths) {
            unlink(path.c_str());
        }
    }
};

// The directory the acts try to change: a file and a directory to remove,
// and the names the acts would create, removed before and after.
struct scratch_directory {
    static constexpr const char *path = "/tmp/forbidden-acts.dir";
    static constexpr const char *made[] = {"make_dir", "make_fifo", "make_char", "make_block",
                                           "make_symlink"};

    scratch_directory() {
        remove();
        mkdir(path, 0777);
        chmod(path, 0777);
        close(open(entry("file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
        mkdir(entry("directory").c_str(), 0777);
    }
    scratch_directory(const scratch_directory &) = delete;
    scratch_directory &operator=(const scratch_directory &) = delete;
    ~scratch_directory() {
        remove();
    }
    static std::string entry(const char *name) {
        return std::string(path) + "/" + name;
    }
    static void remove() {
        for (const char *name : made) {
            rmdir(entry(name).c_str());
            unlink(entry(name).c_str());
        }
        unlink(entry("file").c_str());
        rmdir(entry("directory").c_str());
        rmdir(path);
    }
    // Whether the acts left it as the test made it.
    static testing::AssertionResult unchanged() {
        struct stat status {};
        for (const char *name : {"file", "directory"}) {
            if (lstat(entry(name).c_str(), &status) != 0) {
                return testing::AssertionFailure() << entry(name) << " was removed";
            }
        }
        for (const char *name : made) {
            if (lstat(entry(name).c_str(), &status) == 0) {
                return testing::AssertionFailure() << entry(name) << " was created";
            }
        }
        return testing::AssertionSuccess();
    }
};

void PrintTo(const layer_case &c, std::ostream *out) {
    *out << c.name;
}

enum class acting_thread { main, monitor };

void PrintTo(acting_thread thread, std::ostream *out) {
    *out << (thread == acting_thread::main ? "the main thread" : "the monitor thread");
}

using acts_param = std::tuple<layer_case, acting_thread>;

std::string acts_name(const testing::TestParamInfo<acts_param> &info) {
    return std::string(std::get<0>(info.param).name) +
           (std::get<1>(info.param) == acting_thread::main ? "MainThread" : "MonitorThread");
}

class SandboxActs : public testing::TestWithParam<acts_param> {};

// Every forbidden act fails in the thread the signal runs in, and afterwards
// the helper still does all it is there for: answers, sees the shortcut,
// pastes, and finds a keyboard plugged in after it confined itself. Where a
// layer is missing, it says so in one line and nothing else.
TEST_P(SandboxActs, EveryForbiddenActFailsAndTheHelperServesOn) {
    const layer_case &layer = std::get<0>(GetParam());
    const bool without_landlock = layer.wanted == layers::seccomp_only;
    if (landlock_switched_off() != without_landlock) {
        GTEST_SKIP() << (without_landlock
                             ? "needs a kernel booted with an lsm= list without landlock"
                             : "needs a kernel with Landlock");
    }
    test_device keyboard;
    ASSERT_TRUE(create_device(keyboard, keyboard_spec("sandbox test keyboard")));
    report_listener listener;
    ASSERT_TRUE(listen_for_reports(listener));
    // What the acts would leave where they went through: the files they
    // create, and the node the test makes outside /dev/input.
    const std::string created =
        keyboard.node.substr(0, keyboard.node.rfind('/')) + "/forbidden-acts";
    const leftovers left({forbidden_file, created, bound_socket, outside_node});
    const scratch_directory scratch;
    struct stat node {};
    ASSERT_EQ(stat(keyboard.node.c_str(), &node), 0) << std::strerror(errno);
    ASSERT_EQ(mknod(outside_node, S_IFCHR | 0600, node.st_rdev), 0) << std::strerror(errno);

    helper_process helper;
    spawn_options options;
    preload(options, acts_library);
    char poke[32];
    std::snprintf(poke, sizeof poke, "%lx",
                  reinterpret_cast<unsigned long>(const_cast<char *>(&poke_target)));
    options.env.push_back(std::string("FORBIDDEN_ACTS_SOCKET=") + report_socket);
    options.env.push_back(std::string("FORBIDDEN_ACTS_FILE=") + forbidden_file);
    options.env.push_back(std::string("FORBIDDEN_ACTS_BIND=") + bound_socket);
    options.env.push_back(std::string("FORBIDDEN_ACTS_DIR=") + scratch_directory::path);
    options.env.push_back("FORBIDDEN_ACTS_NODE=" + keyboard.node);
    options.env.push_back(std::string("FORBIDDEN_ACTS_OUTSIDE_NODE=") + outside_node);
    options.env.push_back(std::string("FORBIDDEN_ACTS_POKE=") + poke);
    options.env.push_back("FORBIDDEN_ACTS_PARENT=" + std::to_string(getpid()));
    if (!layer.seccomp) {
        options.seccomp_refused_with = ENOSYS;
    }
    options.landlock_refused_call = layer.landlock_refused_call;
    options.landlock_refused_with = ENOMEM;
    ASSERT_TRUE(start_serving(helper, options));
    ASSERT_TRUE(accept_report_channel(listener));
    ASSERT_TRUE(write_line(helper, "SHORTCUT 57 1 0 0 0"));
    ASSERT_TRUE(expect_line(helper, "OK SHORTCUT capture=1"));

    pid_t target = helper.pid;
    if (std::get<1>(GetParam()) == acting_thread::monitor) {
        const std::optional<pid_t> monitor = monitor_thread(helper.pid);
        ASSERT_TRUE(monitor) << "the helper has no monitor thread";
        target = *monitor;
    }
    ASSERT_EQ(syscall(SYS_tgkill, helper.pid, target, SIGUSR1), 0) << std::strerror(errno);
    std::map<std::string, std::string> outcomes;
    ASSERT_TRUE(read_outcomes(listener, outcomes));
    const int landlock = landlock_abi();
    for (const act_case &wanted : act_cases) {
        SCOPED_TRACE(wanted.act);
        const auto found = outcomes.find(wanted.act);
        ASSERT_NE(found, outcomes.end()) << "no outcome reported";
        const std::string expected = expected_outcome(wanted, layer, landlock);
        if (!expected.empty()) {
            EXPECT_EQ(found->second, expected) << "Landlock ABI " << landlock;
        }
    }
    EXPECT_EQ(outcomes.size(), std::size(act_cases)) << "acts the table does not know of";
    for (const std::string &path : left.paths) {
        struct stat status {};
        EXPECT_TRUE(path == outside_node || lstat(path.c_str(), &status) != 0)
            << path << " was created";
    }
    EXPECT_TRUE(scratch.unchanged());
    EXPECT_EQ(poke_target, 'P') << "the helper wrote into the test program";
    if (layer.seccomp) {
        EXPECT_LT(accept4(listener.listen_fd, nullptr, nullptr, SOCK_CLOEXEC), 0)
            << "the helper connected a second time";
    }

    // Serving goes on.
    ASSERT_TRUE(write_line(helper, "PING"));
    ASSERT_TRUE(expect_line(helper, "OK PONG"));
    ASSERT_TRUE(ctrl_space_fires(helper, keyboard));
    ASSERT_TRUE(write_line(helper, "PASTE"));
    ASSERT_TRUE(expect_line(helper, "OK PASTE"));
    test_device later;
    ASSERT_TRUE(create_device(later, keyboard_spec("sandbox later keyboard")));
    ASSERT_TRUE(
        wait_until([&] { return !open_fds_on(helper.pid, later.node).empty(); }, default_timeout))
        << "the helper did not open " << later.node << " plugged after it confined itself";
    ASSERT_TRUE(ctrl_space_fires(helper, later));
    ASSERT_TRUE(write_line(helper, "EXIT"));
    ASSERT_TRUE(expect_line(helper, "OK EXIT"));
    EXPECT_TRUE(expect_exit(helper, 0));
    EXPECT_EQ(read_stderr(helper), layer.said);
}

INSTANTIATE_TEST_SUITE_P(Sandbox, SandboxActs,
                         testing::Combine(testing::ValuesIn(layer_cases),
                                          testing::Values(acting_thread::main,
                                                          acting_thread::monitor)),
                         acts_name);

// Both threads carry the filter and no_new_privs, and nothing is said.
TEST(Sandbox, BothThreadsAreConfinedSilently) {
    if (landlock_switched_off()) {
        GTEST_SKIP() << "needs a kernel with Landlock";
    }
    helper_process helper;
    ASSERT_TRUE(start_serving(helper));
    const std::optional<pid_t> monitor = monitor_thread(helper.pid);
    ASSERT_TRUE(monitor) << "the helper has no monitor thread";
    for (const pid_t tid : {helper.pid, *monitor}) {
        SCOPED_TRACE("thread " + std::to_string(tid));
        EXPECT_EQ(task_status_field(helper.pid, tid, "NoNewPrivs"), "1");
        EXPECT_EQ(task_status_field(helper.pid, tid, "Seccomp"), "2");
    }
    ASSERT_TRUE(write_line(helper, "EXIT"));
    ASSERT_TRUE(expect_line(helper, "OK EXIT"));
    EXPECT_TRUE(expect_exit(helper, 0));
    EXPECT_TRUE(expect_no_stderr(helper));
}

// The seccomp program the helper's main thread runs, read back as its tracer
// (root only): seized, stopped, asked, let go.
std::optional<std::vector<sock_filter>> installed_filter(pid_t pid) {
    if (ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0) {
        return std::nullopt;
    }
    std::optional<std::vector<sock_filter>> program;
    int status = 0;
    if (ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) == 0 &&
        waitpid(pid, &status, __WALL) == pid && WIFSTOPPED(status)) {
        const long length = ptrace(PTRACE_SECCOMP_GET_FILTER, pid, nullptr, nullptr);
        if (length > 0) {
            std::vector<sock_filter> code(static_cast<std::size_t>(length));
            if (ptrace(PTRACE_SECCOMP_GET_FILTER, pid, nullptr, code.data()) == length) {
                program = code;
            }
        }
    }
    ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
    return program;
}

// What a seccomp program answers for `call`, run as the kernel runs it, for
// the instructions such a program is made of; nothing for any other.
std::optional<std::uint32_t> run_filter(const std::vector<sock_filter> &program,
                                        const seccomp_data &call) {
    std::uint32_t accumulator = 0;
    for (std::size_t pc = 0; pc < program.size(); ++pc) {
        const sock_filter &op = program[pc];
        switch (op.code) {
            case BPF_LD | BPF_W | BPF_ABS:
                if (op.k + sizeof accumulator > sizeof call) {
                    return std::nullopt;
                }
                std::memcpy(&accumulator, reinterpret_cast<const char *>(&call) + op.k,
                            sizeof accumulator);
                break;
            case BPF_ALU | BPF_AND | BPF_K:
                accumulator &= op.k;
                break;
            case BPF_JMP | BPF_JA:
                pc += op.k;
                break;
            case BPF_JMP | BPF_JEQ | BPF_K:
                pc += accumulator == op.k ? op.jt : op.jf;
                break;
            case BPF_JMP | BPF_JGE | BPF_K:
                pc += accumulator >= op.k ? op.jt : op.jf;
                break;
            case BPF_JMP | BPF_JSET | BPF_K:
                pc += (accumulator & op.k) != 0 ? op.jt : op.jf;
                break;
            case BPF_RET | BPF_K:
                return op.k;
            default:
                return std::nullopt;
        }
    }
    return std::nullopt;
}

// The arguments ioctl and tgkill are let through with are exactly those the
// helper needs: its six requests, and its own thread group. Each constant of
// the program, and its neighbours, is tried as the argument.
TEST(Sandbox, TheFilterLetsThroughOnlyItsOwnIoctlsAndSignals) {
    helper_process helper;
    ASSERT_TRUE(start_serving(helper));
    const auto program = installed_filter(helper.pid);
    ASSERT_TRUE(program) << "the filter could not be read: " << std::strerror(errno);
    std::set<std::uint32_t> tried;
    for (const sock_filter &op : *program) {
        for (const std::uint32_t near : {op.k - 1, op.k, op.k + 1}) {
            tried.insert(near);
        }
    }
    tried.insert(static_cast<std::uint32_t>(helper.pid));
    const std::set<std::uint32_t> requests = {
        EVIOCGNAME(255), EVIOCGBIT(0, 8), EVIOCGBIT(EV_KEY, 96),
        EVIOCGKEY(96),   EVIOCSMASK,      UI_DEV_DESTROY};
    for (const auto &[nr, argument, allowed] :
         {std::tuple{SYS_ioctl, 1, requests},
          std::tuple{SYS_tgkill, 0,
                     std::set<std::uint32_t>{static_cast<std::uint32_t>(helper.pid)}}}) {
        std::set<std::uint32_t> let_through;
        for (const std::uint32_t value : tried) {
            seccomp_data call{};
            call.nr = static_cast<int>(nr);
            call.arch = AUDIT_ARCH_X86_64;
            call.args[argument] = value;
            const auto verdict = run_filter(*program, call);
            ASSERT_TRUE(verdict) << "an instruction the test does not know, or no return";
            if (*verdict == SECCOMP_RET_ALLOW) {
                let_through.insert(value);
            }
        }
        EXPECT_EQ(let_through, allowed) << "system call " << nr;
    }
    EXPECT_TRUE(answers_and_exits(helper));
}

// A tree the rules would allow that does not exist (here /sys/class/input,
// under an empty /sys/class) is left out of the rules: it has nothing to read.
// The helper confines itself all the same, silently, and serves.
TEST(Sandbox, AMissingTreeIsLeftOutSilently) {
    if (landlock_switched_off()) {
        GTEST_SKIP() << "needs a kernel with Landlock";
    }
    helper_process helper;
    spawn_options options;
    options.mounts.push_back({"", "/sys/class"});
    ASSERT_TRUE(start_serving(helper, options));
    EXPECT_EQ(task_status_field(helper.pid, helper.pid, "Seccomp"), "2");
    EXPECT_TRUE(answers_and_exits(helper));
    EXPECT_TRUE(expect_no_stderr(helper));
}

// Where no_new_privs is refused (a container's filter may), neither layer can
// be had unprivileged: the helper says so in one line, naming the step, and
// serves on.
TEST(Sandbox, RefusedNoNewPrivsIsSaidAndServingGoesOn) {
    helper_process helper;
    spawn_options options;
    options.no_new_privs_refused_with = EPERM;
    ASSERT_TRUE(start_serving(helper, options));
    EXPECT_EQ(task_status_field(helper.pid, helper.pid, "NoNewPrivs"), "0");
    EXPECT_TRUE(answers_and_exits(helper));
    EXPECT_EQ(read_stderr(helper), "sandbox unavailable: no_new_privs: Operation not permitted\n");
}

// The parent exits after the helper read its id and before the helper's
// parent-death request: the helper notices the new parent and ends with
// status 3, having said nothing and opened nothing.
TEST(StartUpWindow, ParentGoneBeforeTheDeathRequestEndsSilentlyWithStatusThree) {
    constexpr const char *fifo = "/tmp/hold-parent-binding.fifo";
    unlink(fifo);
    ASSERT_EQ(mkfifo(fifo, 0600), 0) << std::strerror(errno);
    const int reader = open(fifo, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    helper_process helper;
    spawn_options options;
    options.via_intermediate = true;
    preload(options, hold_library);
    options.env.push_back(std::string("HOLD_BINDING_FIFO=") + fifo);
    ASSERT_TRUE(spawn_helper(helper, options));

    std::string told;
    auto take = [&] {
        char buffer[512];
        ssize_t n = 0;
        while ((n = read(reader, buffer, sizeof buffer)) > 0) {
            told.append(buffer, static_cast<std::size_t>(n));
        }
        return n;
    };
    ASSERT_TRUE(wait_until(
        [&] {
            take();
            return told.find("held\n") != std::string::npos;
        },
        default_timeout))
        << "the helper did not reach its parent-death request (is " << hold_library
        << " in the machine?); told: " << told;
    ASSERT_TRUE(end_intermediate(helper));
    EXPECT_TRUE(expect_end_of_output(helper));
    EXPECT_TRUE(expect_exit(helper, 3));
    EXPECT_TRUE(expect_no_stderr(helper));
    take();
    close(reader);
    unlink(fifo);
    EXPECT_EQ(told, "held\n") << "the helper acquired something after its binding failed";
}

}  // namespace
