// The helper's devices on the real kernel: its virtual keyboard, which event
// devices it monitors, shortcuts typed on real devices, keyboards plugged in
// and out while it serves, and its shutdown.
//
// These suites run on a machine booted without its PS/2 keyboard, so the
// test's own uinput devices are the only keyboards there are.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <set>

#include "harness.h"

using namespace vm;

namespace {

constexpr const char *down = "EVENT SHORTCUT DOWN";
constexpr const char *up = "EVENT SHORTCUT UP";

// The event nodes the helper has open, each once (it opens a keyboard twice).
std::set<std::string> held_nodes(pid_t pid) {
    std::set<std::string> nodes;
    for (const fd_entry &entry : open_fds_on(pid, "/dev/input/event")) {
        nodes.insert(entry.target);
    }
    return nodes;
}

bool holds(pid_t pid, const std::string &node) {
    return held_nodes(pid).count(node) != 0;
}

testing::AssertionResult wait_held(helper_process &helper, const std::string &node, bool held) {
    if (wait_until([&] { return holds(helper.pid, node) == held; }, default_timeout)) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure()
           << "the helper " << (held ? "never opened " : "still holds ") << node;
}

std::string describe(const std::set<std::string> &nodes) {
    std::string text;
    for (const std::string &node : nodes) {
        text += (text.empty() ? "" : " ") + node;
    }
    return "{" + text + "}";
}

// The shortcut command and its reply; `capture` is the expected flag.
testing::AssertionResult configure(helper_process &helper, const std::string &command,
                                   int capture) {
    testing::AssertionResult written = write_line(helper, command);
    if (!written) {
        return written;
    }
    return expect_line(helper, "OK SHORTCUT capture=" + std::to_string(capture));
}

// A test keyboard, then the helper serving with it, configured with
// `configuration` unless that is empty.
testing::AssertionResult serve_with_keyboard(test_device &keyboard, helper_process &helper,
                                             const std::string &configuration = "") {
    testing::AssertionResult step = create_device(keyboard, keyboard_spec("test keyboard"));
    if (step) {
        step = start_serving(helper);
    }
    if (step && !configuration.empty()) {
        step = configure(helper, configuration, 1);
    }
    return step;
}

// Lets the helper's user open /dev/uinput for the lifetime of the object.
struct uinput_opened_to_all {
    uinput_opened_to_all() {
        EXPECT_EQ(chmod("/dev/uinput", 0666), 0);
    }
    ~uinput_opened_to_all() {
        chmod("/dev/uinput", 0600);
    }
};

// ---- The virtual keyboard ----------------------------------------------------

TEST(VirtualKeyboard, RegistersItsIdentityAndEveryKeyButZero) {
    helper_process helper;
    ASSERT_TRUE(start_serving(helper));
    auto device = find_input_device(virtual_keyboard_name);
    ASSERT_TRUE(device) << "no input device is named \"" << virtual_keyboard_name << "\"";
    EXPECT_EQ(device->bustype, 0x03u);
    EXPECT_EQ(device->vendor, 0x1209u);
    EXPECT_EQ(device->product, 0x4f52u);
    EXPECT_EQ(device->version, 2u);
    EXPECT_FALSE(device_has_key(*device, 0));
    for (int code : {1, KEY_A, KEY_V, KEY_LEFTCTRL, 255, 256, 767}) {
        EXPECT_TRUE(device_has_key(*device, code)) << "key " << code;
    }
    EXPECT_EQ(held_nodes(helper.pid).count(device->event_node), 0u)
        << "the helper monitors its own keyboard";
    ASSERT_TRUE(write_line(helper, "EXIT"));
    ASSERT_TRUE(expect_line(helper, "OK EXIT"));
    EXPECT_TRUE(expect_exit(helper, 0));
    EXPECT_TRUE(wait_device_gone(virtual_keyboard_name));
}

// Puts /dev/uinput back where it was.
struct uinput_moved_away {
    uinput_moved_away() {
        EXPECT_EQ(rename("/dev/uinput", "/dev/uinput.away"), 0);
    }
    ~uinput_moved_away() {
        rename("/dev/uinput.away", "/dev/uinput");
    }
};

TEST(VirtualKeyboard, UnusableUinputEndsWithItsReasonAndStatus2) {
    struct unusable_case {
        const char *what;
        bool as_tester;
        const char *reason;
    };
    for (const unusable_case &c :
         {unusable_case{"not writable for the user", true, "Permission denied"},
          unusable_case{"missing", false, "No such file or directory"}}) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<uinput_moved_away> moved;
        if (!c.as_tester) {
            moved = std::make_unique<uinput_moved_away>();
        }
        helper_process helper;
        ASSERT_TRUE(spawn_helper(helper, c.as_tester ? as_tester() : spawn_options{}));
        EXPECT_TRUE(expect_end_of_output(helper, startup_timeout)) << "stdout must stay empty";
        EXPECT_EQ(read_stderr(helper), std::string("cannot open /dev/uinput: ") + c.reason + "\n");
        EXPECT_TRUE(expect_exit(helper, 2));
        EXPECT_FALSE(find_input_device(virtual_keyboard_name));
    }
}

// ---- Which devices are monitored -------------------------------------------------

// Keys Q to M, all but `left_out`.
device_spec letters_without(std::string name, int left_out) {
    device_spec letters;
    letters.name = std::move(name);
    for (int code = KEY_Q; code <= KEY_M; ++code) {
        if (code != left_out) {
            letters.keys.push_back(code);
        }
    }
    return letters;
}

// Once as the machine is, and once with an empty /sys/class/input in the
// helper's view: sysfs cannot rule anything out then, and the checks on the
// opened node (its name, EV_KEY, A and Z) decide alone.
TEST(Discovery, MonitorsKeyboardsAndNothingElse) {
    test_device keyboard, mouse, no_z, no_a, power;
    ASSERT_TRUE(create_device(keyboard, keyboard_spec("test keyboard")));
    ASSERT_TRUE(create_device(mouse, mouse_spec("test mouse")));
    ASSERT_TRUE(create_device(no_z, letters_without("keys without Z", KEY_Z)));
    ASSERT_TRUE(create_device(no_a, letters_without("keys without A", KEY_A)));
    device_spec power_button;
    power_button.name = "test power button";
    power_button.keys = {KEY_POWER};
    ASSERT_TRUE(create_device(power, power_button));

    spawn_options sysfs_blind;
    sysfs_blind.mounts = {{"", "/sys/class/input"}};
    for (const spawn_options &options : {spawn_options{}, sysfs_blind}) {
        SCOPED_TRACE(options.mounts.empty() ? "sysfs tells" : "sysfs unable to tell");
        helper_process helper;
        ASSERT_TRUE(start_serving(helper, options));
        ASSERT_TRUE(configure(helper, "SHORTCUT 57 1 0 0 0", 1));
        const std::set<std::string> held = held_nodes(helper.pid);
        EXPECT_EQ(held, std::set<std::string>{keyboard.node}) << "held: " << describe(held);

        // Read-only, non-blocking, close-on-exec: two of them per keyboard, the
        // one the monitor reads and the one key states are asked on.
        const auto entries = open_fds_on(helper.pid, keyboard.node);
        EXPECT_EQ(entries.size(), 2u);
        for (const fd_entry &entry : entries) {
            EXPECT_EQ(entry.flags & O_ACCMODE, O_RDONLY) << "fd " << entry.fd;
            EXPECT_NE(entry.flags & O_NONBLOCK, 0) << "fd " << entry.fd;
            EXPECT_NE(entry.flags & O_CLOEXEC, 0) << "fd " << entry.fd;
        }
    }
}

// The qualifying event nodes in the order the directory yields them.
std::vector<std::string> nodes_in_directory_order(const std::set<std::string> &candidates) {
    std::vector<std::string> order;
    DIR *directory = opendir("/dev/input");
    if (directory == nullptr) {
        return order;
    }
    while (const dirent *entry = readdir(directory)) {
        const std::string path = std::string("/dev/input/") + entry->d_name;
        if (candidates.count(path) != 0) {
            order.push_back(path);
        }
    }
    closedir(directory);
    return order;
}

TEST(Discovery, HoldsTheFirst64KeyboardsInDirectoryOrder) {
    constexpr int created = 70;
    std::vector<std::unique_ptr<test_device>> keyboards;
    std::set<std::string> nodes;
    for (int i = 0; i < created; ++i) {
        keyboards.push_back(std::make_unique<test_device>());
        ASSERT_TRUE(
            create_device(*keyboards.back(), keyboard_spec("test keyboard " + std::to_string(i))));
        nodes.insert(keyboards.back()->node);
    }
    helper_process helper;
    ASSERT_TRUE(start_serving(helper));
    std::vector<std::string> order = nodes_in_directory_order(nodes);
    ASSERT_EQ(order.size(), static_cast<std::size_t>(created));
    order.resize(64);
    const std::set<std::string> expected(order.begin(), order.end());
    const std::set<std::string> held = held_nodes(helper.pid);
    EXPECT_EQ(held, expected) << "held " << held.size() << ": " << describe(held);
    ASSERT_TRUE(configure(helper, "SHORTCUT 57 1 0 0 0", 1));
}

TEST(Discovery, UserWhoCanReadNoEventNodeStillServesWithoutCapture) {
    test_device keyboard;
    ASSERT_TRUE(create_device(keyboard, keyboard_spec("test keyboard")));
    uinput_opened_to_all opened;
    helper_process helper;
    ASSERT_TRUE(start_serving(helper, as_tester()));
    EXPECT_TRUE(configure(helper, "SHORTCUT 57 1 0 0 0", 0));
    EXPECT_TRUE(held_nodes(helper.pid).empty());
    ASSERT_TRUE(write_line(helper, "PING"));
    EXPECT_TRUE(expect_line(helper, "OK PONG"));
}

// ---- Shortcuts typed on real devices ---------------------------------------------

struct typed {
    int code;
    int value;  // 1 press, 0 release, 2 repeat
};

struct device_case {
    const char *name;
    const char *configuration;
    std::vector<typed> keys;
    std::vector<std::string> lines;
};

void PrintTo(const device_case &c, std::ostream *out) {
    *out << c.name;
}

class DeviceShortcut : public testing::TestWithParam<device_case> {};

// The whole sequence is typed (at most 13 keys: it fits the keyboard's
// queue), then the lines are compared, and once the monitor has taken in
// everything, nothing more may be waiting.
TEST_P(DeviceShortcut, TypedSequenceGivesExactlyTheseLines) {
    const device_case &c = GetParam();
    test_device keyboard;
    helper_process helper;
    ASSERT_TRUE(serve_with_keyboard(keyboard, helper, c.configuration));
    for (const typed &key : c.keys) {
        ASSERT_TRUE(press_key(keyboard, key.code, key.value));
    }
    for (const std::string &line : c.lines) {
        ASSERT_TRUE(expect_line(helper, line));
    }
    EXPECT_TRUE(expect_no_line(helper, &keyboard));
}

INSTANTIATE_TEST_SUITE_P(
    Keyboard, DeviceShortcut,
    testing::Values(device_case{"ForbiddenShiftBlocksThenFires",
                                "SHORTCUT 57 1 0 0 0",
                                {{29, 1}, {42, 1}, {57, 1}, {57, 0}, {42, 0}, {57, 1}, {57, 0}},
                                {down, up}},
                    device_case{"RightCtrlAndReleaseOrder",
                                "SHORTCUT 57 1 0 0 0",
                                {{97, 1}, {57, 1}, {97, 0}, {57, 0}},
                                {down, up}},
                    device_case{
                        "AutoRepeatIgnored",
                        "SHORTCUT 57 1 0 0 0",
                        {{29, 1}, {57, 1}, {57, 2}, {57, 2}, {57, 2}, {57, 0}, {57, 1}, {57, 0}},
                        {down, up, down, up}},
                    device_case{"NoModifierShortcut",
                                "SHORTCUT 30 0 0 0 0",
                                {{125, 1}, {30, 1}, {30, 0}, {125, 0}, {30, 1}, {30, 0}},
                                {down, up}},
                    // A repeat is no press, also when the modifier came after the key.
                    device_case{"RepeatOfAKeyPressedBeforeCtrlIgnored",
                                "SHORTCUT 57 1 0 0 0",
                                {{57, 1}, {29, 1}, {57, 2}, {57, 2}, {57, 0}, {57, 1}, {57, 0}},
                                {down, up}},
                    device_case{"RightShiftAndRightMetaCount",
                                "SHORTCUT 30 0 0 1 1",
                                {{54, 1}, {30, 1}, {30, 0}, {126, 1}, {30, 1}, {30, 0}},
                                {down, up}},
                    device_case{"RightShiftAndRightMetaBlock",
                                "SHORTCUT 57 1 0 0 0",
                                {{29, 1},
                                 {54, 1},
                                 {57, 1},
                                 {57, 0},
                                 {54, 0},
                                 {126, 1},
                                 {57, 1},
                                 {57, 0},
                                 {126, 0},
                                 {57, 1},
                                 {57, 0}},
                                {down, up}}),
    [](const auto &test) { return std::string(test.param.name); });

TEST(DeviceShortcutOff, SilencesTheOldKey) {
    test_device keyboard;
    helper_process helper;
    ASSERT_TRUE(serve_with_keyboard(keyboard, helper, "SHORTCUT 57 0 0 0 0"));
    ASSERT_TRUE(configure(helper, "SHORTCUT OFF", 1));
    ASSERT_TRUE(tap_key(keyboard, 57));
    ASSERT_TRUE(configure(helper, "SHORTCUT 30 0 0 0 0", 1));
    ASSERT_TRUE(tap_key(keyboard, 30));
    EXPECT_TRUE(expect_line(helper, down)) << "the tap of 57 after OFF must give nothing";
    EXPECT_TRUE(expect_line(helper, up));
    EXPECT_TRUE(expect_no_line(helper, &keyboard));
}

TEST(DeviceShortcutTwoKeyboards, KeyReleasedOnAnotherKeyboardCountsAsUp) {
    test_device first, second;
    ASSERT_TRUE(create_device(first, keyboard_spec("test keyboard one")));
    ASSERT_TRUE(create_device(second, keyboard_spec("test keyboard two")));
    helper_process helper;
    ASSERT_TRUE(start_serving(helper));
    // The monitor reads one keyboard's queue after the other, so only a line
    // proves that a keyboard's earlier keys were taken in: this DOWN shows
    // that the first keyboard's Ctrl is down in the helper's view.
    ASSERT_TRUE(configure(helper, "SHORTCUT 57 1 0 0 0", 1));
    ASSERT_TRUE(press_key(first, KEY_LEFTCTRL));
    ASSERT_TRUE(tap_key(first, 57));
    ASSERT_TRUE(expect_line(helper, down));
    ASSERT_TRUE(expect_line(helper, up));
    // Ctrl goes down and up on the second keyboard while the first still
    // holds it: one table for all keyboards, so it counts as up.
    ASSERT_TRUE(configure(helper, "SHORTCUT 57 0 0 0 0", 1));
    ASSERT_TRUE(press_key(second, KEY_LEFTCTRL));
    ASSERT_TRUE(release_key(second, KEY_LEFTCTRL));
    ASSERT_TRUE(press_key(second, 57));
    EXPECT_TRUE(expect_line(helper, down));
    ASSERT_TRUE(release_key(second, 57));
    EXPECT_TRUE(expect_line(helper, up));
    EXPECT_TRUE(expect_no_line(helper, &second));
}

// ---- Keyboards plugged in and out while serving -------------------------------------

TEST(HotPlug, FirstKeyboardInAndLastOutAreAnnounced) {
    helper_process helper;
    ASSERT_TRUE(start_serving(helper));
    ASSERT_TRUE(configure(helper, "SHORTCUT 57 1 0 0 0", 0));
    test_device keyboard, mouse;
    // A mouse changes nothing about capture: the next line is the keyboard's.
    ASSERT_TRUE(create_device(mouse, mouse_spec("test mouse")));
    ASSERT_TRUE(create_device(keyboard, keyboard_spec("test keyboard")));
    EXPECT_TRUE(expect_line(helper, "EVENT CAPTURE READY"));
    ASSERT_TRUE(configure(helper, "SHORTCUT 57 1 0 0 0", 1));
    ASSERT_TRUE(destroy_device(mouse));
    ASSERT_TRUE(destroy_device(keyboard));
    EXPECT_TRUE(expect_line(helper, "EVENT CAPTURE UNAVAILABLE"));
    ASSERT_TRUE(configure(helper, "SHORTCUT 57 1 0 0 0", 0));
}

TEST(HotPlug, KeyboardUnpluggedWhileTypingLeadsToARescan) {
    helper_process helper;
    ASSERT_TRUE(start_serving(helper));
    ASSERT_TRUE(configure(helper, "SHORTCUT 57 1 0 0 0", 0));
    for (int round = 0; round < 3; ++round) {
        test_device keyboard;
        ASSERT_TRUE(create_device(keyboard, keyboard_spec("test keyboard")));
        ASSERT_TRUE(expect_line(helper, "EVENT CAPTURE READY"));
        ASSERT_TRUE(press_key(keyboard, KEY_LEFTCTRL));
        ASSERT_TRUE(press_key(keyboard, 57));
        ASSERT_TRUE(expect_line(helper, down));
        for (int code = KEY_Q; code <= KEY_P; ++code) {
            ASSERT_TRUE(press_key(keyboard, code));
        }
        // The input core releases the keys of a device that goes away; the
        // helper sees those releases (an UP) unless the device is gone before
        // it reads them, and then the rescan ends the shortcut silently.
        ASSERT_TRUE(destroy_device(keyboard));
        auto line = read_line(helper);
        if (line == up) {
            line = read_line(helper);
        }
        ASSERT_EQ(line, std::optional<std::string>("EVENT CAPTURE UNAVAILABLE"));
    }
    ASSERT_TRUE(write_line(helper, "PING"));
    EXPECT_TRUE(expect_line(helper, "OK PONG"));
}

TEST(HotPlug, RescanDropsAHeldShortcutSilently) {
    test_device keyboard;
    helper_process helper;
    ASSERT_TRUE(serve_with_keyboard(keyboard, helper, "SHORTCUT 57 1 0 0 0"));
    ASSERT_TRUE(press_key(keyboard, KEY_LEFTCTRL));
    ASSERT_TRUE(press_key(keyboard, 57));
    ASSERT_TRUE(expect_line(helper, down));

    test_device other;
    ASSERT_TRUE(create_device(other, keyboard_spec("another keyboard")));
    ASSERT_TRUE(wait_held(helper, other.node, true));
    // After the rescan the held keys count as up until pressed again.
    ASSERT_TRUE(release_key(keyboard, 57));
    ASSERT_TRUE(press_key(keyboard, 57));
    ASSERT_TRUE(release_key(keyboard, 57));
    // The node's creation and its change of mode are two directory events;
    // when the monitor woke between them a second rescan follows and may
    // forget a Ctrl pressed before it, so the press is tried again.
    std::optional<std::string> line;
    for (int attempt = 0; attempt < 5 && line != down; ++attempt) {
        ASSERT_TRUE(release_key(keyboard, KEY_LEFTCTRL));
        ASSERT_TRUE(press_key(keyboard, KEY_LEFTCTRL));
        ASSERT_TRUE(press_key(keyboard, 57));
        line = read_line(helper, milliseconds{1000});
        EXPECT_NE(line, std::optional<std::string>(up)) << "the dropped shortcut ended with UP";
        ASSERT_TRUE(release_key(keyboard, 57));
    }
    EXPECT_EQ(line, std::optional<std::string>(down));
}

TEST(HotPlug, NodeThatBecomesReadableLaterIsMonitored) {
    uinput_opened_to_all opened;
    helper_process helper;
    ASSERT_TRUE(start_serving(helper, as_tester()));
    ASSERT_TRUE(configure(helper, "SHORTCUT 57 1 0 0 0", 0));
    test_device keyboard;
    ASSERT_TRUE(create_device(keyboard, keyboard_spec("test keyboard")));
    struct stat node_status {};
    ASSERT_EQ(stat(keyboard.node.c_str(), &node_status), 0);
    ASSERT_EQ(node_status.st_mode & 0077, 0u) << "the new node is readable for others already";
    // The rescan of the node's creation is over and found nothing it could
    // open; only then is the node given to the user, as udev does a moment
    // after the kernel made it.
    ASSERT_TRUE(expect_no_line(helper));
    ASSERT_EQ(chown(keyboard.node.c_str(), tester_uid, tester_gid), 0);
    EXPECT_TRUE(expect_line(helper, "EVENT CAPTURE READY"));
    ASSERT_TRUE(configure(helper, "SHORTCUT 57 1 0 0 0", 1));
}

TEST(HotPlug, DescriptorCountStaysTheSameOverManyPlugCycles) {
    test_device resident;
    ASSERT_TRUE(create_device(resident, keyboard_spec("resident keyboard")));
    helper_process helper;
    ASSERT_TRUE(start_serving(helper));
    const std::size_t baseline = open_fds(helper.pid).size();
    constexpr int cycles = 200;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        test_device device;
        const bool keyboard = cycle % 2 == 0;
        ASSERT_TRUE(create_device(
            device, keyboard ? keyboard_spec("cycled keyboard") : mouse_spec("cycled mouse")));
        if (keyboard) {
            ASSERT_TRUE(wait_held(helper, device.node, true)) << "cycle " << cycle;
        }
        ASSERT_TRUE(tap_key(resident, KEY_A));
        ASSERT_TRUE(destroy_device(device));
        if (keyboard) {
            ASSERT_TRUE(wait_held(helper, device.node, false)) << "cycle " << cycle;
        }
    }
    ASSERT_TRUE(wait_held(helper, resident.node, true));
    ASSERT_TRUE(write_line(helper, "PING"));
    ASSERT_TRUE(expect_line(helper, "OK PONG"));
    // A rescan still running closes and reopens the resident keyboard, so
    // the count is taken once the monitor has caught up.
    ASSERT_TRUE(wait_monitor_caught_up(helper, &resident));
    const std::size_t after = open_fds(helper.pid).size();
    std::cout << "      " << cycles << " plug cycles: " << baseline << " descriptors before, "
              << after << " after\n";
    EXPECT_EQ(after, baseline);
}

// ---- Shutdown --------------------------------------------------------------------

struct ending {
    const char *name;
    int signal;  // 0: the command or end of input below
    bool exit_command;
};

class Shutdown : public testing::TestWithParam<ending> {};

TEST_P(Shutdown, DestroysTheVirtualKeyboardAndExitsZero) {
    const ending &e = GetParam();
    test_device keyboard;
    helper_process helper;
    ASSERT_TRUE(serve_with_keyboard(keyboard, helper));
    ASSERT_TRUE(find_input_device(virtual_keyboard_name));
    const auto asked = std::chrono::steady_clock::now();
    if (e.signal != 0) {
        ASSERT_TRUE(send_signal(helper, e.signal));
    } else if (e.exit_command) {
        ASSERT_TRUE(write_line(helper, "EXIT"));
        ASSERT_TRUE(expect_line(helper, "OK EXIT"));
    } else {
        close_stdin(helper);
    }
    EXPECT_TRUE(expect_end_of_output(helper));
    EXPECT_TRUE(expect_exit(helper, 0));
    EXPECT_LE(elapsed_ms(asked), shutdown_bound.count()) << "the shutdown took too long";
    EXPECT_TRUE(wait_device_gone(virtual_keyboard_name));
    EXPECT_EQ(read_stderr(helper), "");
}

INSTANTIATE_TEST_SUITE_P(Endings, Shutdown,
                         testing::Values(ending{"Exit", 0, true}, ending{"EndOfInput", 0, false},
                                         ending{"Sigint", SIGINT, false},
                                         ending{"Sigterm", SIGTERM, false},
                                         ending{"Sighup", SIGHUP, false}),
                         [](const auto &test) { return std::string(test.param.name); });

TEST(ShutdownRace, StopSignalAtOnceAfterTheBannerEndsTheHelperEveryTime) {
    constexpr int rounds = 40;
    int ended = 0;
    for (int round = 0; round < rounds; ++round) {
        helper_process helper;
        ASSERT_TRUE(start_serving(helper));
        ASSERT_TRUE(send_signal(helper, SIGTERM));
        // Standard input stays open: only the signal can end the wait.
        const bool exited = expect_exit(helper, 0, shutdown_bound);
        EXPECT_TRUE(exited) << "round " << round;
        ended += exited ? 1 : 0;
    }
    std::cout << "      SIGTERM right after the banner: " << ended << " of " << rounds
              << " rounds ended within " << shutdown_bound.count() << " ms\n";
    EXPECT_EQ(ended, rounds);
}

}  // namespace
