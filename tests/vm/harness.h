// Harness of the tests that run inside the test machine, on the real kernel.
//
// The test program plays the helper's parent: it starts the real binary with
// pipes on its three standard streams and talks the line protocol, and it
// stands in for the hardware with uinput devices of its own (never named like
// the helper's virtual keyboard), or asks the host to press keys on qemu's
// emulated PS/2 keyboard.
//
// Plain structs and free functions. Every wait has a timeout; the functions
// that can fail return a testing::AssertionResult whose message says what was
// expected and what was seen, so a call reads `ASSERT_TRUE(expect_line(...))`.
// The structs that own a process or a descriptor release it in their
// destructor, so a failed assertion leaks nothing into the next test.
#pragma once

#include <linux/input.h>
#include <sys/types.h>

#include <bitset>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace vm {

using std::chrono::milliseconds;

// Long enough for the slowest step under TCG on a busy host, short enough
// that a hang fails the test well before the machine's own timeout.
inline constexpr milliseconds default_timeout{5000};
// Start-up includes the helper's 300 ms settle and the first scan.
inline constexpr milliseconds startup_timeout{10000};
// A shutdown "at once" (EXIT, end of input, a stop signal, the parent's
// death): the monitor thread notices within its 1000 ms poll timeout, and
// the rest of the shutdown is quick.
inline constexpr milliseconds shutdown_bound{1500};

// The unprivileged account of the test machine (/etc/passwd of the initramfs).
inline constexpr uid_t tester_uid = 1000;
inline constexpr gid_t tester_gid = 1000;

inline constexpr const char *virtual_keyboard_name = "orlune Dictation Keyboard";
inline constexpr const char *ps2_keyboard_name = "AT Translated Set 2 keyboard";

// The helper binary under test (ORLUNE_HELPER, set by the machine's /init).
std::string helper_path();

// True when the kernel was booted with `arg` (a word of /proc/cmdline).
bool kernel_arg_given(std::string_view arg);

// Polls `condition` every `step` until it holds or `timeout` has passed.
bool wait_until(const std::function<bool()> &condition, milliseconds timeout,
                milliseconds step = milliseconds{2});

long elapsed_ms(std::chrono::steady_clock::time_point since);

// ---- The helper process ---------------------------------------------------

struct spawn_options {
    std::vector<std::string> args;  // after argv[0]
    std::string binary;             // empty: helper_path()
    // Run as this user: setgroups(groups), setgid(gid), setuid(uid) before exec.
    std::optional<uid_t> uid;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    // Start the helper from an intermediate process that stays its parent
    // until end_intermediate() kills it: the parent-death case.
    bool via_intermediate = false;
    // The helper inherits SIGPIPE ignored instead of at its default.
    bool sigpipe_ignored = false;
    // NAME=VALUE: set in the helper's environment, over what it inherits.
    std::vector<std::string> env;
    // Mounted in a mount namespace of the helper's own before it starts:
    // `source` bound over `target`, or an empty tmpfs when `source` is empty.
    // So the helper sees a /sys/class/input or a /dev/input of the test's
    // making, and the rest of the machine does not.
    struct mount_over {
        std::string source;
        std::string target;
    };
    std::vector<mount_over> mounts;
    // Non-zero: the seccomp system call fails with this error number in the
    // helper, as on a kernel built without it or in a container that refuses
    // it (a filter of the test's own, installed before exec).
    int seccomp_refused_with = 0;
    // Non-zero: this Landlock step fails with `landlock_refused_with`, as
    // where the kernel runs out of memory or a container's filter refuses it:
    // SYS_landlock_create_ruleset (the ruleset's creation only; the ABI
    // query, which passes no attributes, goes through), SYS_landlock_add_rule
    // or SYS_landlock_restrict_self.
    long landlock_refused_call = 0;
    int landlock_refused_with = 0;
    // Non-zero: prctl(PR_SET_NO_NEW_PRIVS) fails with this error number, as
    // under a container's filter that refuses it; other prctl calls pass.
    int no_new_privs_refused_with = 0;
};

spawn_options as_tester();  // uid/gid 1000, no supplementary groups

// Preloads `library` (a path in the machine, /opt/orlune/NAME.so) into the
// helper, ahead of an AddressSanitizer runtime, which otherwise refuses to
// start after it.
void preload(spawn_options &options, const std::string &library);
// Why the running helper `pid` has not loaded `library` (the file is not in
// the machine, or a statically linked helper cannot take it), or nothing
// when it has: a test that needs the library skips itself with the reason.
std::optional<std::string> preload_missing(pid_t pid, const std::string &library);

struct exit_status {
    bool exited = false;  // true: exit(code); false: killed by `signal`
    int code = 0;
    int signal = 0;
};

std::string describe(const exit_status &status);
std::string signal_name(int signal);  // "SIGTERM"

struct helper_process {
    pid_t pid = -1;
    pid_t intermediate = -1;
    int pidfd = -1;
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    std::string stdout_pending;           // read, not yet a whole line
    std::vector<std::string> lines_seen;  // every line read so far
    std::string stderr_text;              // everything read from stderr so far
    std::optional<exit_status> status;

    helper_process() = default;
    helper_process(const helper_process &) = delete;
    helper_process &operator=(const helper_process &) = delete;
    ~helper_process();
};

testing::AssertionResult spawn_helper(helper_process &helper, const spawn_options &options = {});
// spawn_helper, then the banner "READY 2" within startup_timeout.
testing::AssertionResult start_serving(helper_process &helper, const spawn_options &options = {});

// Writes `line` and a newline; write_raw writes the bytes as they are.
testing::AssertionResult write_line(helper_process &helper, std::string_view line);
testing::AssertionResult write_raw(helper_process &helper, std::string_view bytes);
void close_stdin(helper_process &helper);

// The next line of standard output without its newline; nothing when none
// came within `timeout` or standard output ended.
std::optional<std::string> read_line(helper_process &helper,
                                     milliseconds timeout = default_timeout);
// Reads the next line and compares it.
testing::AssertionResult expect_line(helper_process &helper, std::string_view expected,
                                     milliseconds timeout = default_timeout);
// Standard output ends (EOF) within `timeout` with no further line.
testing::AssertionResult expect_end_of_output(helper_process &helper,
                                              milliseconds timeout = default_timeout);

// Standard error up to its end, or what came within `timeout`.
std::string read_stderr(helper_process &helper, milliseconds timeout = default_timeout);
// Standard error, read to its end, is empty.
testing::AssertionResult expect_no_stderr(helper_process &helper,
                                          milliseconds timeout = default_timeout);

// The helper's exit, reaped; nothing when it is still running after `timeout`.
std::optional<exit_status> wait_exit(helper_process &helper,
                                     milliseconds timeout = default_timeout);
testing::AssertionResult expect_exit(helper_process &helper, int code,
                                     milliseconds timeout = default_timeout);
testing::AssertionResult expect_killed_by(helper_process &helper, int signal,
                                          milliseconds timeout = default_timeout);
bool is_running(helper_process &helper);

testing::AssertionResult send_signal(helper_process &helper, int signal);
// Kills the intermediate parent (SIGKILL) and reaps it; the helper, if alive,
// is then a child of the test program (a child subreaper).
testing::AssertionResult end_intermediate(helper_process &helper);

// Teardown (also run by the destructor): ends a running helper by closing its
// standard input (a failure unless it then exits 0 in time; killed after 5 s),
// reaps it and closes the pipes. A sanitizer report on its standard error is
// a test failure; when the test failed, its standard error is printed.
void stop_helper(helper_process &helper);

// Runs another program to its end, with `env` over the inherited environment:
// its standard output, line by line; a failure unless it exits 0 in time.
testing::AssertionResult run_program(const std::string &binary,
                                     const std::vector<std::string> &args,
                                     std::vector<std::string> &lines,
                                     milliseconds timeout = milliseconds{30000},
                                     const std::vector<std::string> &env = {});

// Gives a device node another owner and mode for the length of a test; the
// destructor puts back what was there.
struct scoped_node_access {
    std::string path;
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;

    scoped_node_access() = default;
    scoped_node_access(const scoped_node_access &) = delete;
    scoped_node_access &operator=(const scoped_node_access &) = delete;
    ~scoped_node_access();
};

testing::AssertionResult change_node_access(scoped_node_access &saved, const std::string &path,
                                            uid_t uid, gid_t gid, mode_t mode);

// ---- /proc of a process -----------------------------------------------------

struct proc_status {
    std::uint64_t pending = 0;         // SigPnd (of the main thread)
    std::uint64_t shared_pending = 0;  // ShdPnd
    std::uint64_t blocked = 0;         // SigBlk
    std::uint64_t ignored = 0;         // SigIgn
    std::uint64_t caught = 0;          // SigCgt
    int threads = 0;
};

std::optional<proc_status> read_proc_status(pid_t pid);
bool signal_in(std::uint64_t mask, int signal);
// Waits until `signal`, sent to `pid`, has been taken from its pending sets.
testing::AssertionResult wait_signal_taken(pid_t pid, int signal,
                                           milliseconds timeout = default_timeout);

struct fd_entry {
    int fd = -1;
    std::string target;  // readlink of /proc/PID/fd/N
    int flags = 0;       // "flags:" of /proc/PID/fdinfo/N (O_* bits)
};

// The open descriptors of `pid`, in descriptor order.
std::vector<fd_entry> open_fds(pid_t pid);
// Those whose target starts with `prefix` (e.g. "/dev/input/event").
std::vector<fd_entry> open_fds_on(pid_t pid, std::string_view prefix);

// ---- Input devices -----------------------------------------------------------

struct input_device {
    std::string sysname;  // inputN
    std::string name;
    std::string event_node;  // /dev/input/eventM, empty when it has none
    unsigned bustype = 0, vendor = 0, product = 0, version = 0;
};

// Every device of /sys/class/input, in the order of its input number.
std::vector<input_device> list_input_devices();
std::optional<input_device> find_input_device(std::string_view name);
// A sysfs attribute of the device, e.g. "capabilities/key", trimmed.
std::string device_attribute(const input_device &device, std::string_view attribute);
testing::AssertionResult wait_input_device(std::string_view name,
                                           milliseconds timeout = default_timeout);
// Whether the device's key capabilities (sysfs "capabilities/key") hold `code`.
bool device_has_key(const input_device &device, int code);
// Waits until a device of that name has its event node; returns the node path.
testing::AssertionResult wait_event_node(std::string_view name, std::string &node,
                                         milliseconds timeout = default_timeout);
testing::AssertionResult wait_device_gone(std::string_view name,
                                          milliseconds timeout = default_timeout);

struct abs_axis {
    int code = 0;  // ABS_*
    int maximum = 0;
    int resolution = 0;  // units per mm
};

struct device_spec {
    std::string name;
    std::vector<int> keys;           // EV_KEY codes
    std::vector<int> rel_axes;       // EV_REL codes (a mouse)
    std::vector<abs_axis> abs_axes;  // EV_ABS axes, from 0 (a touchpad)
    std::vector<int> properties;     // INPUT_PROP_* bits
    bool msc_scan = false;           // also EV_MSC/MSC_SCAN, as real keyboards send
    std::uint16_t bustype = BUS_VIRTUAL;
    std::uint16_t vendor = 0x1d6b;
    std::uint16_t product = 0x0104;
    std::uint16_t version = 1;
};

// A keyboard with keys 1 (Esc) to 248 and MSC_SCAN; a mouse with three
// buttons, X, Y and a wheel.
device_spec keyboard_spec(std::string name);
device_spec mouse_spec(std::string name);
// That mouse with its two thumb buttons, BTN_SIDE and BTN_EXTRA.
device_spec side_button_mouse_spec(std::string name);
// A foot pedal: BTN_0 to BTN_2 and no keys.
device_spec foot_pedal_spec();
// A keyboard with every key code from 1 to 767 (KEY_MAX).
device_spec every_key_spec(std::string name);

struct test_device {
    int fd = -1;
    std::string name;
    std::string sysname;  // inputN
    std::string node;     // /dev/input/eventM
    bool msc_scan = false;

    test_device() = default;
    test_device(const test_device &) = delete;
    test_device &operator=(const test_device &) = delete;
    ~test_device();
};

// Creates the device through /dev/uinput and waits for its event node.
testing::AssertionResult create_device(test_device &device, const device_spec &wanted,
                                       milliseconds timeout = default_timeout);
// COUNT keyboards named "test keyboard 0" and up, added to KEYBOARDS.
testing::AssertionResult create_keyboards(std::vector<std::unique_ptr<test_device>> &keyboards,
                                          int count);
testing::AssertionResult write_event(test_device &device, int type, int code, int value);

// The table of 64 watched devices one short of full: 63 keyboards and a
// thumb-button mouse, and the helper serving them (nothing configured yet).
struct table_of_63 {
    std::vector<std::unique_ptr<test_device>> keyboards;
    test_device mouse;
    helper_process helper;
};
testing::AssertionResult set_up_table_of_63(table_of_63 &scene);
// One key event (1 press, 0 release, 2 repeat): MSC_SCAN first when the
// device has it, then EV_KEY, then SYN_REPORT.
testing::AssertionResult press_key(test_device &device, int code, int value = 1);
testing::AssertionResult release_key(test_device &device, int code);
testing::AssertionResult tap_key(test_device &device, int code);  // press, release
// UI_DEV_DESTROY and close; waits for the node to go. Idempotent.
testing::AssertionResult destroy_device(test_device &device,
                                        milliseconds timeout = default_timeout);

// ---- What the monitor thread has taken in -------------------------------------

// The helper's monitor thread: its newest thread other than the main one (a
// ThreadSanitizer helper also runs a background thread, started before main).
std::optional<pid_t> monitor_thread(pid_t pid);

// The system call a thread of `pid` sleeps in and its six arguments, from
// /proc/PID/task/TID/syscall; nothing while the thread runs.
struct sleeping_call {
    long number = -1;
    std::vector<std::uint64_t> arguments;
};
std::optional<sleeping_call> sleeping_call_of(pid_t pid, pid_t tid);

// What a thread of `pid` has done so far: how often it went to sleep, and
// its read calls (syscr of /proc/PID/task/TID/io, every read whatever its
// result). Nothing when either is missing.
struct thread_counters {
    std::uint64_t voluntary_switches = 0;
    std::uint64_t read_calls = 0;
};
std::optional<thread_counters> counters_of(pid_t pid, pid_t tid);

// Waits until the monitor thread has taken in everything written to the
// devices before the call: it went to sleep in poll after the call began (its
// voluntary context switches grew, and it sleeps in poll now), so it found
// every queue empty then, and each line it had to say is on its standard
// output already. That output is read meanwhile into the helper's pending
// lines, for read_line to take without waiting. A woken thread can still look
// asleep for a moment, which is why its state alone proves nothing.
//
// Call it right after the writes. `probe`, a keyboard the helper watches,
// gets one report of an auto-repeat of probe_key once the count is read, so
// the thread wakes and sleeps again at once (the matcher ignores repeats, and
// the input core passes a repeat on also for a key that is not down, so no
// key state changes); without a probe, a thread that caught up before the
// call is only seen at its next poll timeout, within a second. A report of
// MSC_SCAN alone would not do: the helper masks everything but key events
// and sync reports out of what it reads, and the kernel then wakes no reader
// for such a report.
inline constexpr int probe_key = KEY_F23;

testing::AssertionResult wait_monitor_caught_up(helper_process &helper,
                                                test_device *probe = nullptr,
                                                milliseconds timeout = default_timeout);
// The same wait with another wake-up than the probe's repeat: `wake` runs
// once the count is read, and must make the thread read something (an event
// that passes the mask the helper set on a device it watches); null wakes
// nothing.
testing::AssertionResult wait_monitor_caught_up_after(
    helper_process &helper, const std::function<testing::AssertionResult()> &wake,
    milliseconds timeout = default_timeout);

// The monitor thread caught up (above) and no line is waiting: what was
// typed before the call gave nothing. Lines read meanwhile count as waiting.
testing::AssertionResult expect_no_line(helper_process &helper, test_device *probe = nullptr,
                                        milliseconds timeout = default_timeout);

struct event_node {
    int fd = -1;
    std::string path;
    std::deque<input_event> pending;

    event_node() = default;
    event_node(const event_node &) = delete;
    event_node &operator=(const event_node &) = delete;
    ~event_node();
};

testing::AssertionResult open_event_node(event_node &node, const std::string &path);
// Gives our reader the event mask the helper sets on a keyboard it reads
// (EV_KEY and EV_SYN only), so its queue fills and overflows as the helper's.
testing::AssertionResult mask_like_a_watched_keyboard(event_node &node);
std::optional<input_event> read_event(event_node &node, milliseconds timeout = default_timeout);
// The events up to and including the next SYN_REPORT.
testing::AssertionResult read_frame(event_node &node, std::vector<input_event> &frame,
                                    milliseconds timeout = default_timeout);
std::string describe(const input_event &event);

using key_bits = std::bitset<KEY_CNT>;
// EVIOCGKEY: the keys down on the device behind `fd`. Mind that the kernel
// also drops the EV_KEY events queued on that descriptor.
std::optional<key_bits> key_state(int fd);
std::vector<int> keys_down(const key_bits &bits);

// ---- Which devices the helper holds ------------------------------------------------

// The event nodes the helper has open, each once (it opens a device twice).
std::set<std::string> held_nodes(pid_t pid);
// Whether it holds `node`; holds_any also counts a descriptor on a node that
// is gone (its target then reads "/dev/input/eventN (deleted)").
bool holds(pid_t pid, const std::string &node);
bool holds_any(pid_t pid, const std::string &node);
// Waits until the helper holds `node` (or no longer does).
testing::AssertionResult wait_held(helper_process &helper, const std::string &node, bool held);
// Waits until it holds no descriptor on `node`, gone or not.
testing::AssertionResult wait_let_go(helper_process &helper, const std::string &node);
std::string describe(const std::set<std::string> &nodes);

// The shortcut command and its reply; `capture` is the expected flag.
testing::AssertionResult configure(helper_process &helper, const std::string &command, int capture);
// Ctrl+Space typed on `keyboard` (a watched keyboard, the shortcut Ctrl+Space
// configured) gives the shortcut's DOWN and UP.
testing::AssertionResult ctrl_space_fires(helper_process &helper, test_device &keyboard);

// The helper stopped by SIGSTOP for the object's lifetime: whatever happens
// to the devices meanwhile, it reads nothing of it until it goes on.
struct helper_stopped {
    helper_process &helper;

    explicit helper_stopped(helper_process &stopped);
    ~helper_stopped();
    helper_stopped(const helper_stopped &) = delete;
    helper_stopped &operator=(const helper_stopped &) = delete;
};

// ---- qemu's emulated PS/2 keyboard ---------------------------------------------

// Asks the host to press `keys` (qemu's sendkey syntax, e.g. "ctrl-spc") on
// the PS/2 keyboard; returns once qemu has queued them. The keys are held for
// `hold_ms` (qemu's default 100 ms when negative), then released.
testing::AssertionResult host_sendkey(std::string_view keys, int hold_ms = -1,
                                      milliseconds timeout = milliseconds{10000});
// Asks the host to put the keys `names` (qemu's key names, e.g. "ctrl",
// "spc") down, or up, on the PS/2 keyboard, one after the other in that
// order and nothing else; returns once qemu has queued them. An unknown name
// presses nothing of the request.
testing::AssertionResult host_keys(bool down, const std::vector<std::string> &names,
                                   milliseconds timeout = milliseconds{10000});

bool ps2_keyboard_present();
// Unbinds the atkbd driver from the keyboard's serio port, so the machine has
// no keyboard; `port` receives the port's name for bind_ps2_keyboard.
testing::AssertionResult unbind_ps2_keyboard(std::string &port,
                                             milliseconds timeout = default_timeout);
testing::AssertionResult bind_ps2_keyboard(const std::string &port,
                                           milliseconds timeout = default_timeout);

}  // namespace vm
