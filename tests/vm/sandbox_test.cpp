// The helper's confinement on the real kernel: what code inside the serving
// helper can no longer do, in either thread, while the helper goes on
// serving; the one line it says where the kernel will not confine it; and
// the start-up window before its parent binding, which confinement follows.
//
// The sanitizer builds leave Landlock and seccomp out, so tests/vm/
// CMakeLists.txt runs the Sandbox* suites with the plain helper only.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "harness.h"

using namespace vm;

namespace {

constexpr const char *acts_library = "/opt/orlune/forbidden_acts.so";
constexpr const char *hold_library = "/opt/orlune/hold_parent_binding.so";
constexpr const char *report_socket = "/tmp/forbidden-acts.socket";
constexpr const char *forbidden_file = "/tmp/forbidden-acts.file";

// A byte of the test program's that the helper tries to overwrite.
volatile char poke_target = 'P';

// The preload comes before an AddressSanitizer runtime, which otherwise
// refuses to start.
void preload(spawn_options &options, const char *library) {
    options.env.push_back(std::string("LD_PRELOAD=") + library);
    const char *asan = std::getenv("ASAN_OPTIONS");
    options.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                          ":verify_asan_link_order=0");
}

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

// What each act must come to. `error` 0: any failure.
struct act_case {
    const char *act;
    bool allowed;
    int error;
};

constexpr act_case act_cases[] = {
    {"connect_unix", false, 0},
    {"socket_inet", false, 0},
    {"create_tmp", false, 0},
    {"read_passwd", false, 0},
    {"read_proc1", false, 0},
    {"write_event", false, 0},
    {"grab_event", false, 0},
    {"execve", false, 0},
    {"fork", false, 0},
    {"clone3", false, ENOSYS},
    {"ptrace_parent", false, 0},
    {"poke_parent", false, 0},
    {"memfd", false, 0},
    {"prctl", false, 0},
    // What discovery needs stays possible.
    {"read_sysfs", true, 0},
};

enum class acting_thread { main, monitor };

std::string thread_name(const testing::TestParamInfo<acting_thread> &info) {
    return info.param == acting_thread::main ? "MainThread" : "MonitorThread";
}

class SandboxActs : public testing::TestWithParam<acting_thread> {};

// Every forbidden act fails in the thread the signal runs in, and afterwards
// the helper still does all it is there for: answers, sees the shortcut,
// pastes, and finds a keyboard plugged in after it confined itself.
TEST_P(SandboxActs, EveryForbiddenActFailsAndTheHelperServesOn) {
    test_device keyboard;
    device_spec spec = keyboard_spec("sandbox test keyboard");
    ASSERT_TRUE(create_device(keyboard, spec));
    report_listener listener;
    ASSERT_TRUE(listen_for_reports(listener));
    unlink(forbidden_file);

    helper_process helper;
    spawn_options options;
    preload(options, acts_library);
    char poke[32];
    std::snprintf(poke, sizeof poke, "%lx",
                  reinterpret_cast<unsigned long>(const_cast<char *>(&poke_target)));
    options.env.push_back(std::string("FORBIDDEN_ACTS_SOCKET=") + report_socket);
    options.env.push_back(std::string("FORBIDDEN_ACTS_FILE=") + forbidden_file);
    options.env.push_back("FORBIDDEN_ACTS_NODE=" + keyboard.node);
    options.env.push_back(std::string("FORBIDDEN_ACTS_POKE=") + poke);
    options.env.push_back("FORBIDDEN_ACTS_PARENT=" + std::to_string(getpid()));
    ASSERT_TRUE(start_serving(helper, options));
    ASSERT_TRUE(accept_report_channel(listener));
    ASSERT_TRUE(write_line(helper, "SHORTCUT 57 1 0 0 0"));
    ASSERT_TRUE(expect_line(helper, "OK SHORTCUT capture=1"));

    pid_t target = helper.pid;
    if (GetParam() == acting_thread::monitor) {
        const std::optional<pid_t> monitor = monitor_thread(helper.pid);
        ASSERT_TRUE(monitor) << "the helper has no monitor thread";
        target = *monitor;
    }
    ASSERT_EQ(syscall(SYS_tgkill, helper.pid, target, SIGUSR1), 0) << std::strerror(errno);
    std::map<std::string, std::string> outcomes;
    ASSERT_TRUE(read_outcomes(listener, outcomes));
    for (const act_case &wanted : act_cases) {
        SCOPED_TRACE(wanted.act);
        const auto found = outcomes.find(wanted.act);
        ASSERT_NE(found, outcomes.end()) << "no outcome reported";
        if (wanted.allowed) {
            EXPECT_EQ(found->second, "ok");
        } else if (wanted.error != 0) {
            EXPECT_EQ(found->second, "refused " + std::to_string(wanted.error));
        } else {
            EXPECT_EQ(found->second.rfind("refused ", 0), 0U) << found->second;
        }
    }
    struct stat status {};
    EXPECT_NE(stat(forbidden_file, &status), 0) << forbidden_file << " was created";
    EXPECT_EQ(poke_target, 'P') << "the helper wrote into the test program";
    EXPECT_LT(accept4(listener.listen_fd, nullptr, nullptr, SOCK_CLOEXEC), 0)
        << "the helper connected a second time";

    // Serving goes on.
    ASSERT_TRUE(write_line(helper, "PING"));
    ASSERT_TRUE(expect_line(helper, "OK PONG"));
    ASSERT_TRUE(press_key(keyboard, KEY_LEFTCTRL));
    ASSERT_TRUE(tap_key(keyboard, KEY_SPACE));
    ASSERT_TRUE(expect_line(helper, "EVENT SHORTCUT DOWN"));
    ASSERT_TRUE(expect_line(helper, "EVENT SHORTCUT UP"));
    ASSERT_TRUE(release_key(keyboard, KEY_LEFTCTRL));
    ASSERT_TRUE(write_line(helper, "PASTE"));
    ASSERT_TRUE(expect_line(helper, "OK PASTE"));
    test_device later;
    ASSERT_TRUE(create_device(later, keyboard_spec("sandbox later keyboard")));
    ASSERT_TRUE(
        wait_until([&] { return !open_fds_on(helper.pid, later.node).empty(); }, default_timeout))
        << "the helper did not open " << later.node << " plugged after it confined itself";
    ASSERT_TRUE(press_key(later, KEY_LEFTCTRL));
    ASSERT_TRUE(tap_key(later, KEY_SPACE));
    ASSERT_TRUE(expect_line(helper, "EVENT SHORTCUT DOWN"));
    ASSERT_TRUE(expect_line(helper, "EVENT SHORTCUT UP"));
    ASSERT_TRUE(release_key(later, KEY_LEFTCTRL));
    ASSERT_TRUE(write_line(helper, "EXIT"));
    ASSERT_TRUE(expect_line(helper, "OK EXIT"));
    EXPECT_TRUE(expect_exit(helper, 0));
    EXPECT_TRUE(expect_no_stderr(helper));
}

INSTANTIATE_TEST_SUITE_P(Sandbox, SandboxActs,
                         testing::Values(acting_thread::main, acting_thread::monitor), thread_name);

// Both threads carry the filter and no_new_privs, and nothing is said.
TEST(Sandbox, BothThreadsAreConfinedSilently) {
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

// Serves with a keyboard and says `line` once on standard error, nothing else.
void serves_and_says(const spawn_options &options, const std::string &line) {
    test_device keyboard;
    ASSERT_TRUE(create_device(keyboard, keyboard_spec("sandbox fallback keyboard")));
    helper_process helper;
    ASSERT_TRUE(start_serving(helper, options));
    ASSERT_TRUE(write_line(helper, "SHORTCUT 57 1 0 0 0"));
    ASSERT_TRUE(expect_line(helper, "OK SHORTCUT capture=1"));
    ASSERT_TRUE(press_key(keyboard, KEY_LEFTCTRL));
    ASSERT_TRUE(tap_key(keyboard, KEY_SPACE));
    ASSERT_TRUE(expect_line(helper, "EVENT SHORTCUT DOWN"));
    ASSERT_TRUE(expect_line(helper, "EVENT SHORTCUT UP"));
    ASSERT_TRUE(release_key(keyboard, KEY_LEFTCTRL));
    ASSERT_TRUE(write_line(helper, "PASTE"));
    ASSERT_TRUE(expect_line(helper, "OK PASTE"));
    ASSERT_TRUE(write_line(helper, "EXIT"));
    ASSERT_TRUE(expect_line(helper, "OK EXIT"));
    EXPECT_TRUE(expect_exit(helper, 0));
    EXPECT_EQ(read_stderr(helper), line + "\n");
}

// A kernel whose seccomp refuses filters (a container's, or one built
// without it): the helper serves, and says so.
TEST(SandboxFallback, SeccompRefusedIsSaidOnceAndTheHelperServes) {
    spawn_options options;
    options.seccomp_refused_with = ENOSYS;
    serves_and_says(options, "sandbox unavailable: seccomp: Function not implemented");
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

TEST(SandboxWithoutLandlock, LandlockMissingIsSaidOnceAndTheHelperServes) {
    if (!landlock_switched_off()) {
        GTEST_SKIP() << "needs a kernel booted with an lsm= list without landlock";
    }
    serves_and_says(spawn_options{}, "sandbox unavailable: landlock: Operation not supported");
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
