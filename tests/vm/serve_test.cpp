// Serve mode on the real kernel, as the parent sees it: the banner, PING,
// EXIT and end of input, the stop signals, the parent's death, and a
// shortcut typed on qemu's emulated PS/2 keyboard.
#include <fcntl.h>
#include <sys/syscall.h>

#include <csignal>
#include <iostream>

#include "harness.h"

using namespace vm;
using std::chrono::steady_clock;

namespace {

// Standard output ends with no further line, and the helper exits `code`.
void ends_with_status(helper_process &helper, int code) {
    EXPECT_TRUE(expect_end_of_output(helper));
    EXPECT_TRUE(expect_exit(helper, code));
}

TEST(Serve, AnswersPingAndStopsReadingAtExit) {
    helper_process helper;
    ASSERT_TRUE(start_serving(helper));
    // One write: the PING after EXIT is already waiting and must stay unread.
    ASSERT_TRUE(write_raw(helper, "PING\nEXIT\nPING\n"));
    EXPECT_TRUE(expect_line(helper, "OK PONG"));
    EXPECT_TRUE(expect_line(helper, "OK EXIT"));
    ends_with_status(helper, 0);
    EXPECT_TRUE(expect_no_stderr(helper));
}

TEST(Serve, InputAtEndFromTheStartStillGivesTheBanner) {
    helper_process helper;
    ASSERT_TRUE(spawn_helper(helper));
    close_stdin(helper);
    EXPECT_TRUE(expect_line(helper, "READY 2", startup_timeout));
    ends_with_status(helper, 0);
    EXPECT_TRUE(expect_no_stderr(helper));
}

TEST(Serve, EndOfInputAfterACommandEndsWithStatusZero) {
    helper_process helper;
    ASSERT_TRUE(start_serving(helper));
    ASSERT_TRUE(write_line(helper, "PING"));
    ASSERT_TRUE(expect_line(helper, "OK PONG"));
    close_stdin(helper);
    ends_with_status(helper, 0);
}

TEST(Serve, EndsWhenItsParentDies) {
    helper_process helper;
    spawn_options options;
    options.via_intermediate = true;
    ASSERT_TRUE(start_serving(helper, options));
    ASSERT_TRUE(end_intermediate(helper));
    // Standard input stays open: only the parent's death can end it.
    ends_with_status(helper, 0);
}

// The monitor thread has the stop signals blocked, so the kernel delivers
// them to the main thread, whose wait for a command they must end; and it
// polls with a timeout of 1000 ms, within which it notices a shutdown.
TEST(Serve, MonitorThreadBlocksTheStopSignalsAndPollsWithATimeout) {
    helper_process helper;
    ASSERT_TRUE(start_serving(helper));
    const std::optional<pid_t> monitor = monitor_thread(helper.pid);
    ASSERT_TRUE(monitor) << "the helper has no monitor thread";
    const std::optional<proc_status> status = read_proc_status(*monitor);
    ASSERT_TRUE(status);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        EXPECT_TRUE(signal_in(status->blocked, signal))
            << signal_name(signal) << " is not blocked in the monitor thread (SigBlk " << std::hex
            << status->blocked << ")";
    }
    std::optional<sleeping_call> call;
    ASSERT_TRUE(wait_until(
        [&] {
            call = sleeping_call_of(helper.pid, *monitor);
            return call && (call->number == SYS_poll || call->number == SYS_ppoll);
        },
        default_timeout))
        << "the monitor thread never slept in poll";
    ASSERT_EQ(call->arguments.size(), 6u);
    if (call->number == SYS_poll) {
        EXPECT_EQ(call->arguments[2], 1000u) << "the monitor polls with another timeout";
    } else {
        EXPECT_NE(call->arguments[2], 0u) << "the monitor's ppoll has no timeout";
    }
}

// Each stop signal, in each phase of the helper's life.
class StopSignal : public testing::TestWithParam<int> {};

// The monitor thread notices the end within its 1 s poll timeout, so a helper
// that wakes at once is gone within this; one that waits on for input, or a
// monitor that waits without a timeout, is not.
constexpr milliseconds prompt_exit = shutdown_bound;

TEST_P(StopSignal, EndsTheWaitForACommandAtOnce) {
    const int signal = GetParam();
    helper_process helper;
    ASSERT_TRUE(start_serving(helper));
    ASSERT_TRUE(send_signal(helper, signal));
    auto sent = steady_clock::now();
    EXPECT_TRUE(expect_exit(helper, 0, prompt_exit));
    std::cout << "      " << signal_name(signal) << " while waiting: gone " << elapsed_ms(sent)
              << " ms after the signal\n";
    EXPECT_TRUE(expect_end_of_output(helper));
    EXPECT_TRUE(expect_no_stderr(helper));
}

TEST_P(StopSignal, DuringStartUpStillGivesTheBannerThenEnds) {
    const int signal = GetParam();
    helper_process helper;
    ASSERT_TRUE(spawn_helper(helper));
    // The virtual keyboard exists from the start of the 300 ms settle.
    ASSERT_TRUE(wait_input_device(virtual_keyboard_name, startup_timeout));
    ASSERT_TRUE(send_signal(helper, signal));
    auto sent = steady_clock::now();
    ASSERT_TRUE(expect_line(helper, "READY 2", startup_timeout));
    long banner_after = elapsed_ms(sent);
    // Nothing is written and standard input stays open: a helper that read a
    // command now would wait for ever.
    ends_with_status(helper, 0);
    // A lower bound only: the settle, not the signal, decides when the banner comes.
    EXPECT_GE(banner_after, 100) << "\"READY 2\" came " << banner_after
                                 << " ms after the signal: the 300 ms settle was cut short";
}

TEST_P(StopSignal, SecondOneDuringStartUpKills) {
    const int signal = GetParam();
    helper_process helper;
    ASSERT_TRUE(spawn_helper(helper));
    ASSERT_TRUE(wait_input_device(virtual_keyboard_name, startup_timeout));
    ASSERT_TRUE(send_signal(helper, signal));
    // Two signals sent back to back may merge into one pending signal; the
    // second goes once the first has been taken.
    ASSERT_TRUE(wait_signal_taken(helper.pid, signal));
    ASSERT_TRUE(send_signal(helper, signal));
    EXPECT_TRUE(expect_killed_by(helper, signal, startup_timeout));
}

TEST_P(StopSignal, SecondOneDuringShutdownKills) {
    const int signal = GetParam();
    constexpr int rounds = 5;
    for (int round = 1; round <= rounds; ++round) {
        helper_process helper;
        ASSERT_TRUE(start_serving(helper));
        auto serving = read_proc_status(helper.pid);
        ASSERT_TRUE(serving);
        ASSERT_TRUE(send_signal(helper, signal));
        ASSERT_TRUE(wait_signal_taken(helper.pid, signal));
        ASSERT_TRUE(send_signal(helper, signal));
        // The shutdown joins the monitor thread; while it is still there the
        // second signal has provably come before the shutdown's end.
        auto now = read_proc_status(helper.pid);
        bool during_shutdown = now && now->threads == serving->threads;
        if (!during_shutdown) {
            auto end = wait_exit(helper, prompt_exit);
            if (end && end->exited && end->code == 0) {
                continue;  // over before the second
            }
        }
        EXPECT_TRUE(expect_killed_by(helper, signal, prompt_exit));
        return;
    }
    GTEST_SKIP() << "in " << rounds
                 << " rounds the shutdown ended before a second signal could be sent";
}

INSTANTIATE_TEST_SUITE_P(Serve, StopSignal, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int> &param) {
                             return signal_name(param.param);
                         });

// The whole road from a hardware driver: qemu's i8042 → atkbd → evdev → helper.
TEST(Ps2Keyboard, ShortcutPressedOnItIsReported) {
    std::string node;
    ASSERT_TRUE(wait_event_node(ps2_keyboard_name, node));
    helper_process helper;
    ASSERT_TRUE(start_serving(helper));
    ASSERT_TRUE(write_line(helper, "SHORTCUT 57 1 0 0 0"));  // Ctrl+Space
    ASSERT_TRUE(expect_line(helper, "OK SHORTCUT capture=1"));
    auto held = open_fds_on(helper.pid, node);
    ASSERT_FALSE(held.empty()) << "the helper does not hold " << node;
    for (auto &fd : held) {
        EXPECT_EQ(fd.flags & O_ACCMODE, O_RDONLY) << node << " as fd " << fd.fd;
    }

    // Our own reader shows what the kernel delivered, should the helper miss it.
    event_node reader;
    ASSERT_TRUE(open_event_node(reader, node));
    ASSERT_TRUE(host_sendkey("ctrl-spc"));
    EXPECT_TRUE(expect_line(helper, "EVENT SHORTCUT DOWN"));
    EXPECT_TRUE(expect_line(helper, "EVENT SHORTCUT UP"));
    std::string delivered;
    bool space_released = false;
    while (!space_released) {
        auto event = read_event(reader);
        ASSERT_TRUE(event) << "no release of Space on " << node << "; delivered:" << delivered;
        if (event->type == EV_KEY) {
            delivered += " " + describe(*event);
        }
        space_released = event->type == EV_KEY && event->code == KEY_SPACE && event->value == 0;
    }
}

// Puts the keyboard back for the tests that follow, whatever happened.
struct ps2_keyboard_unbound {
    std::string port;
    ~ps2_keyboard_unbound() {
        if (!port.empty()) {
            EXPECT_TRUE(bind_ps2_keyboard(port, startup_timeout));
        }
    }
};

TEST(Ps2Keyboard, UnboundItLeavesNoKeyboardToMonitor) {
    std::string node;
    ASSERT_TRUE(wait_event_node(ps2_keyboard_name, node));
    ps2_keyboard_unbound unbound;
    ASSERT_TRUE(unbind_ps2_keyboard(unbound.port));
    ASSERT_FALSE(ps2_keyboard_present());
    helper_process helper;
    ASSERT_TRUE(start_serving(helper));
    ASSERT_TRUE(write_line(helper, "SHORTCUT 57 1 0 0 0"));
    EXPECT_TRUE(expect_line(helper, "OK SHORTCUT capture=0"));
}

// The helper run by an ordinary user, who can open no device at first.
TEST(Unprivileged, WithoutUinputAccessExitsTwoWithTheReason) {
    helper_process helper;
    ASSERT_TRUE(spawn_helper(helper, as_tester()));
    ends_with_status(helper, 2);
    EXPECT_EQ(read_stderr(helper), "cannot open /dev/uinput: Permission denied\n");
}

TEST(Unprivileged, WithUinputButNoEventNodeServesWithoutCapture) {
    scoped_node_access uinput;
    ASSERT_TRUE(change_node_access(uinput, "/dev/uinput", tester_uid, tester_gid, 0600));
    helper_process helper;
    ASSERT_TRUE(start_serving(helper, as_tester()));
    ASSERT_TRUE(write_line(helper, "SHORTCUT 57 1 0 0 0"));
    EXPECT_TRUE(expect_line(helper, "OK SHORTCUT capture=0"));
    EXPECT_TRUE(open_fds_on(helper.pid, "/dev/input/").empty());
    ASSERT_TRUE(write_line(helper, "PING"));
    EXPECT_TRUE(expect_line(helper, "OK PONG"));
}

// Runs on a machine booted with i8042.nokbd.
TEST(NoKeyboard, MachineHasNoneAndTheHelperStillServes) {
    if (!kernel_arg_given("i8042.nokbd")) {
        GTEST_SKIP() << "needs the kernel argument i8042.nokbd";
    }
    ASSERT_FALSE(ps2_keyboard_present());
    for (auto &device : list_input_devices()) {
        EXPECT_FALSE(device_has_key(device, KEY_A) || device_has_key(device, KEY_Z))
            << "a keyboard is there: \"" << device.name << "\"";
    }
    helper_process helper;
    ASSERT_TRUE(start_serving(helper));
    ASSERT_TRUE(write_line(helper, "SHORTCUT 57 1 0 0 0"));
    EXPECT_TRUE(expect_line(helper, "OK SHORTCUT capture=0"));
    ASSERT_TRUE(write_line(helper, "PING"));
    EXPECT_TRUE(expect_line(helper, "OK PONG"));
}

}  // namespace
