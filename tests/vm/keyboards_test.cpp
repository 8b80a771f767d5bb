// The helper's devices on the real kernel: its virtual keyboard, which event
// devices it monitors, shortcuts typed on real devices, keyboards plugged in
// and out while it serves, and its shutdown.
//
// These suites run on a machine booted without its PS/2 keyboard, so the
// test's own uinput devices are the only keyboards there are.
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <set>

#include "harness.h"

using namespace vm;

namespace {

constexpr const char *down = "EVENT SHORTCUT DOWN";
constexpr const char *up = "EVENT SHORTCUT UP";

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

// The button codes of mice, joysticks, digitizers and gamepads: a USB
// keyboard with any of them is a mouse too for udev and libinput, which then
// switch off a touchpad set to "disabled on external mouse" (desktop_test.cpp).
bool is_button_code(int code) {
    return (code >= BTN_MISC && code <= BTN_GEAR_UP) ||
           (code >= BTN_DPAD_UP && code <= BTN_DPAD_RIGHT) ||
           (code >= BTN_TRIGGER_HAPPY1 && code <= BTN_TRIGGER_HAPPY40);
}

// Every key code from 1 to 767 is enabled but the button codes (0x100-0x151,
// 0x220-0x223, 0x2c0-0x2e7); code 0 (KEY_RESERVED) is no key.
TEST(VirtualKeyboard, RegistersItsIdentityAndEveryKeyButZeroAndTheButtons) {
    helper_process helper;
    ASSERT_TRUE(start_serving(helper));
    auto device = find_input_device(virtual_keyboard_name);
    ASSERT_TRUE(device) << "no input device is named \"" << virtual_keyboard_name << "\"";
    EXPECT_EQ(device->bustype, 0x03u);
    EXPECT_EQ(device->vendor, 0x1209u);
    EXPECT_EQ(device->product, 0x4f52u);
    EXPECT_EQ(device->version, 2u);
    std::vector<int> wrong;
    for (int code = 0; code < KEY_CNT; ++code) {
        if (device_has_key(*device, code) != (code != 0 && !is_button_code(code))) {
            wrong.push_back(code);
        }
    }
    EXPECT_TRUE(wrong.empty()) << "codes enabled though they should not be, or missing: "
                               << testing::PrintToString(wrong);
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

// The names of the nodes of `watch` that were opened since the watch was set
// up, from an inotify descriptor watching each for IN_OPEN.
std::set<std::string> nodes_opened(int watch, const std::map<int, std::string> &nodes) {
    std::set<std::string> opened;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            const auto node = nodes.find(event->wd);
            opened.insert(node != nodes.end() ? node->second : "?");
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return opened;
}

// Once as the machine is, and once with an empty /sys/class/input in the
// helper's view: sysfs cannot rule anything out then, and the checks on the
// opened node (its name, EV_KEY, A and Z) decide alone. Where sysfs tells,
// what it rules out is not even opened (an open starts the device), among it
// the virtual keyboard of a helper already serving, known by its name, and a
// gamepad whose buttons fill every word of the key bitmap, with a named
// shortcut on a key that nothing here has (384, a word none of the others
// reach) as well.
TEST(Discovery, MonitorsKeyboardsAndNothingElse) {
    test_device keyboard, mouse, no_z, no_a, power, gamepad;
    ASSERT_TRUE(create_device(keyboard, keyboard_spec("test keyboard")));
    ASSERT_TRUE(create_device(mouse, mouse_spec("test mouse")));
    ASSERT_TRUE(create_device(no_z, letters_without("keys without Z", KEY_Z)));
    ASSERT_TRUE(create_device(no_a, letters_without("keys without A", KEY_A)));
    device_spec power_button;
    power_button.name = "test power button";
    power_button.keys = {KEY_POWER};
    ASSERT_TRUE(create_device(power, power_button));
    device_spec pad;
    pad.name = "test gamepad";
    pad.keys = {BTN_SOUTH, BTN_EAST, BTN_TRIGGER_HAPPY1};
    ASSERT_TRUE(create_device(gamepad, pad));
    helper_process first;
    ASSERT_TRUE(start_serving(first));
    const auto first_device = find_input_device(virtual_keyboard_name);
    ASSERT_TRUE(first_device && !first_device->event_node.empty());

    spawn_options sysfs_blind;
    sysfs_blind.mounts = {{"", "/sys/class/input"}};
    for (const spawn_options &options : {spawn_options{}, sysfs_blind}) {
        const bool sysfs_tells = options.mounts.empty();
        SCOPED_TRACE(sysfs_tells ? "sysfs tells" : "sysfs unable to tell");
        const int opens = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(opens, 0) << std::strerror(errno);
        std::map<int, std::string> others;
        for (const std::string &other : {mouse.node, no_z.node, no_a.node, power.node, gamepad.node,
                                         first_device->event_node}) {
            others[inotify_add_watch(opens, other.c_str(), IN_OPEN)] = other;
        }
        helper_process helper;
        ASSERT_TRUE(start_serving(helper, options));
        ASSERT_TRUE(configure(helper, "SHORTCUT 57 1 0 0 0", 1));
        ASSERT_TRUE(write_line(helper, "SHORTCUT far 384 0 0 0 0"));
        ASSERT_TRUE(expect_line(helper, "OK SHORTCUT far capture=0"));
        const std::set<std::string> held = held_nodes(helper.pid);
        EXPECT_EQ(held, std::set<std::string>{keyboard.node}) << "held: " << describe(held);
        const std::set<std::string> opened = nodes_opened(opens, others);
        close(opens);
        if (sysfs_tells) {
            EXPECT_TRUE(opened.empty()) << "opened: " << describe(opened);
        } else {
            EXPECT_EQ(opened.size(), others.size()) << "opened: " << describe(opened);
        }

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
    ASSERT_TRUE(create_keyboards(keyboards, created));
    for (const auto &keyboard : keyboards) {
        nodes.insert(keyboard->node);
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

// Keys held on a keyboard as the helper starts count as down: Ctrl held makes
// Space the Ctrl+Space shortcut, a Shift held blocks the shortcut without it
// until it is let go.
TEST(Discovery, KeysHeldAsTheHelperStartsCount) {
    struct held_case {
        const char *what;
        int held;
        const char *configuration;
        std::vector<std::string> first_lines;  // of the first tap of Space
    };
    for (const held_case &c :
         {held_case{"Ctrl held",
                    KEY_LEFTCTRL,
                    "SHORTCUT 57 1 0 0 0",
                    {"EVENT SHORTCUT DOWN", "EVENT SHORTCUT UP"}},
          held_case{"forbidden Shift held", KEY_LEFTSHIFT, "SHORTCUT 57 0 0 0 0", {}}}) {
        SCOPED_TRACE(c.what);
        test_device keyboard;
        ASSERT_TRUE(create_device(keyboard, keyboard_spec("test keyboard")));
        ASSERT_TRUE(press_key(keyboard, c.held));
        helper_process helper;
        ASSERT_TRUE(start_serving(helper));
        ASSERT_TRUE(configure(helper, c.configuration, 1));
        ASSERT_TRUE(tap_key(keyboard, KEY_SPACE));
        for (const std::string &line : c.first_lines) {
            EXPECT_TRUE(expect_line(helper, line));
        }
        EXPECT_TRUE(expect_no_line(helper, &keyboard));
        // Let go, it counts as up again: the other way round.
        ASSERT_TRUE(release_key(keyboard, c.held));
        ASSERT_TRUE(tap_key(keyboard, KEY_SPACE));
        if (c.first_lines.empty()) {
            EXPECT_TRUE(expect_line(helper, "EVENT SHORTCUT DOWN"));
            EXPECT_TRUE(expect_line(helper, "EVENT SHORTCUT UP"));
        }
        EXPECT_TRUE(expect_no_line(helper, &keyboard));
    }
}

// A keyboard's reports of what is not a key (scan codes alone, here) queue
// nothing for the helper, which takes only key events and sync reports from
// the kernel: between two counts the monitor thread made only the one read of
// the probe's report.
TEST(Discovery, ReportsWithoutKeysWakeNothing) {
    constexpr int reports = 200;
    test_device keyboard;
    ASSERT_TRUE(create_device(keyboard, keyboard_spec("test keyboard")));
    helper_process helper;
    ASSERT_TRUE(start_serving(helper));
    ASSERT_TRUE(configure(helper, "SHORTCUT 57 1 0 0 0", 1));
    ASSERT_TRUE(wait_monitor_caught_up(helper, &keyboard));
    const std::optional<pid_t> tid = monitor_thread(helper.pid);
    ASSERT_TRUE(tid);
    const auto before = counters_of(helper.pid, *tid);
    ASSERT_TRUE(before) << "no syscr for the monitor thread";
    for (int i = 0; i < reports; ++i) {
        ASSERT_TRUE(write_event(keyboard, EV_MSC, MSC_SCAN, 0x70004 + i % 26));
        ASSERT_TRUE(write_event(keyboard, EV_SYN, SYN_REPORT, 0));
    }
    EXPECT_TRUE(expect_no_line(helper, &keyboard));
    const auto after = counters_of(helper.pid, *tid);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->read_calls - before->read_calls, 1u)
        << "only the probe's report is to be read after " << reports << " of scan codes";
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

// Both descriptors on the device that has `node` now, none on one it replaced.
testing::AssertionResult wait_holds_anew(helper_process &helper, const std::string &node) {
    const auto only_new = [&] {
        const auto entries = open_fds_on(helper.pid, node);
        return entries.size() == 2 &&
               std::all_of(entries.begin(), entries.end(),
                           [&](const fd_entry &e) { return e.target == node; });
    };
    if (wait_until(only_new, default_timeout)) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "the helper does not hold exactly the new " << node;
}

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

// The only keyboard goes with the shortcut and ten more keys down. The input
// core releases them first; whether the helper reads those releases or finds
// the node gone first and asks the keyboards that stay (none), the shortcut
// ends with exactly one UP, before capture ends.
TEST(HotPlug, KeyboardUnpluggedWhileTypingLeadsToARescan) {
    helper_process helper;
    ASSERT_TRUE(start_serving(helper));
    ASSERT_TRUE(configure(helper, "SHORTCUT 57 1 0 0 0", 0));
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        test_device keyboard;
        ASSERT_TRUE(create_device(keyboard, keyboard_spec("test keyboard")));
        ASSERT_TRUE(expect_line(helper, "EVENT CAPTURE READY"));
        ASSERT_TRUE(press_key(keyboard, KEY_LEFTCTRL));
        ASSERT_TRUE(press_key(keyboard, 57));
        ASSERT_TRUE(expect_line(helper, down));
        for (int code = KEY_Q; code <= KEY_P; ++code) {
            ASSERT_TRUE(press_key(keyboard, code));
        }
        ASSERT_TRUE(destroy_device(keyboard));
        ASSERT_TRUE(expect_line(helper, up));
        ASSERT_TRUE(expect_line(helper, "EVENT CAPTURE UNAVAILABLE"));
    }
    ASSERT_TRUE(write_line(helper, "PING"));
    EXPECT_TRUE(expect_line(helper, "OK PONG"));
}

// A keyboard plugged while the shortcut is held: the held keys stay down, the
// release gives the UP, and Space again with Ctrl still held gives a DOWN.
// Types more than a keyboard's queue holds of taps of letters that are
// neither the shortcut's key nor modifiers.
testing::AssertionResult overflow_queue(test_device &keyboard) {
    for (int round = 0; round < 3; ++round) {
        for (int code = KEY_Q; code <= KEY_P; ++code) {
            testing::AssertionResult typed = tap_key(keyboard, code);
            if (!typed) {
                return typed;
            }
        }
    }
    return testing::AssertionSuccess();
}

// The kernel drops the events of a kept keyboard, the release of the held
// shortcut among them, and a rescan (another device plugged, or a keyboard
// unplugged) comes in the same poll, before that keyboard reports again: the
// key state is still asked anew, the shortcut ends with one UP, and Ctrl,
// held throughout, still counts.
TEST(HotPlug, KeyStateMendedAfterDroppedEventsDespiteARescan) {
    for (const bool unplug : {false, true}) {
        SCOPED_TRACE(unplug ? "another keyboard unplugged" : "a mouse plugged");
        test_device keyboard, other, mouse;
        ASSERT_TRUE(create_device(other, keyboard_spec("other keyboard")));
        helper_process helper;
        ASSERT_TRUE(serve_with_keyboard(keyboard, helper, "SHORTCUT 57 1 0 0 0"));
        ASSERT_TRUE(press_key(keyboard, KEY_LEFTCTRL));
        ASSERT_TRUE(press_key(keyboard, KEY_SPACE));
        ASSERT_TRUE(expect_line(helper, down));
        {
            const helper_stopped stopped(helper);
            ASSERT_TRUE(release_key(keyboard, KEY_SPACE));
            ASSERT_TRUE(overflow_queue(keyboard));
            if (unplug) {
                ASSERT_TRUE(destroy_device(other));
            } else {
                ASSERT_TRUE(create_device(mouse, mouse_spec("plugged mouse")));
            }
        }
        EXPECT_TRUE(expect_line(helper, up));
        EXPECT_TRUE(expect_no_line(helper, &keyboard));
        ASSERT_TRUE(tap_key(keyboard, KEY_SPACE));
        EXPECT_TRUE(expect_line(helper, down)) << "Ctrl, held throughout, was lost";
        EXPECT_TRUE(expect_line(helper, up));
        EXPECT_TRUE(expect_no_line(helper, &keyboard));
    }
}

// The shortcut is held, switched off, and its key let go: nothing after the
// reply, neither when a device is plugged then nor when the kernel drops the
// keyboard's events and the key state is asked anew.
TEST(HotPlug, NoUpAfterTheShortcutWasSwitchedOff) {
    for (const bool dropped : {false, true}) {
        SCOPED_TRACE(dropped ? "events dropped" : "a mouse plugged");
        test_device keyboard, mouse;
        helper_process helper;
        ASSERT_TRUE(serve_with_keyboard(keyboard, helper, "SHORTCUT 57 1 0 0 0"));
        ASSERT_TRUE(press_key(keyboard, KEY_LEFTCTRL));
        ASSERT_TRUE(press_key(keyboard, KEY_SPACE));
        ASSERT_TRUE(expect_line(helper, down));
        ASSERT_TRUE(configure(helper, "SHORTCUT OFF", 1));
        if (dropped) {
            const helper_stopped stopped(helper);
            ASSERT_TRUE(release_key(keyboard, KEY_SPACE));
            ASSERT_TRUE(overflow_queue(keyboard));
        } else {
            ASSERT_TRUE(release_key(keyboard, KEY_SPACE));
            ASSERT_TRUE(wait_monitor_caught_up(helper, &keyboard));
            ASSERT_TRUE(create_device(mouse, mouse_spec("plugged mouse")));
        }
        EXPECT_TRUE(expect_no_line(helper, &keyboard));
    }
}

TEST(HotPlug, RescanKeepsAHeldShortcutAndItsModifier) {
    test_device keyboard;
    helper_process helper;
    ASSERT_TRUE(serve_with_keyboard(keyboard, helper, "SHORTCUT 57 1 0 0 0"));
    ASSERT_TRUE(press_key(keyboard, KEY_LEFTCTRL));
    ASSERT_TRUE(press_key(keyboard, 57));
    ASSERT_TRUE(expect_line(helper, down));

    test_device other;
    ASSERT_TRUE(create_device(other, keyboard_spec("another keyboard")));
    ASSERT_TRUE(wait_held(helper, other.node, true));
    ASSERT_TRUE(expect_no_line(helper, &keyboard)) << "the rescan must say nothing";
    ASSERT_TRUE(release_key(keyboard, 57));
    ASSERT_TRUE(expect_line(helper, up));
    ASSERT_TRUE(press_key(keyboard, 57));
    ASSERT_TRUE(expect_line(helper, down)) << "Ctrl, held across the rescan, counts as up";
    ASSERT_TRUE(release_key(keyboard, 57));
    ASSERT_TRUE(expect_line(helper, up));
    ASSERT_TRUE(release_key(keyboard, KEY_LEFTCTRL));
    EXPECT_TRUE(expect_no_line(helper, &keyboard));
}

enum class device_change {
    plug_mouse,
    plug_keyboard,
    unplug_other_keyboard,
    mode_of_other_node,  // chmod, as udev does when the seat's session changes
    unplug_typing_keyboard,
    // The helper stopped meanwhile: the node is gone before it reads the
    // releases the input core sent.
    unplug_typing_keyboard_unread,
    // The helper stopped meanwhile, and the typing keyboard's eventN number
    // taken by a mouse or a keyboard before it looks again.
    number_reused_by_mouse,
    number_reused_by_keyboard,
    // The helper stopped meanwhile: a keyboard is plugged and the `before`
    // keys are pressed on it, not on the typing keyboard, before the helper
    // opens it; the `after` keys are typed on it too.
    plugged_with_keys_down,
};

struct plug_case {
    const char *name;
    const char *configuration;
    std::vector<typed> before;  // on the typing keyboard
    device_change change;
    // On the typing keyboard; once it went, on the keyboard that took its
    // number, else on the resident one.
    std::vector<typed> after;
    std::vector<std::string> lines;  // everything said, in order
};

void PrintTo(const plug_case &c, std::ostream *out) {
    *out << c.name;
}

class DeviceChange : public testing::TestWithParam<plug_case> {};

// Keys are held on the typing keyboard, a device comes or goes, more keys are
// typed: exactly these lines, and nothing more once the helper caught up. A
// resident keyboard keeps capture on and serves as the probe.
TEST_P(DeviceChange, HeldKeysAndTheShortcutSurviveIt) {
    const plug_case &c = GetParam();
    test_device resident, typing, other, plugged;
    ASSERT_TRUE(create_device(resident, keyboard_spec("resident keyboard")));
    ASSERT_TRUE(create_device(typing, keyboard_spec("typing keyboard")));
    const bool needs_other = c.change == device_change::unplug_other_keyboard ||
                             c.change == device_change::mode_of_other_node;
    if (needs_other) {
        ASSERT_TRUE(create_device(other, keyboard_spec("other keyboard")));
    }
    helper_process helper;
    ASSERT_TRUE(start_serving(helper));
    ASSERT_TRUE(configure(helper, c.configuration, 1));
    const bool plugged_holding = c.change == device_change::plugged_with_keys_down;
    for (const typed &key : plugged_holding ? std::vector<typed>{} : c.before) {
        ASSERT_TRUE(press_key(typing, key.code, key.value));
    }
    ASSERT_TRUE(wait_monitor_caught_up(helper, &resident));

    scoped_node_access access;
    const std::string typing_node = typing.node;
    test_device *after_on = &typing;
    switch (c.change) {
        case device_change::plug_mouse:
            ASSERT_TRUE(create_device(plugged, mouse_spec("plugged mouse")));
            break;
        case device_change::plug_keyboard:
            ASSERT_TRUE(create_device(plugged, keyboard_spec("plugged keyboard")));
            ASSERT_TRUE(wait_held(helper, plugged.node, true));
            break;
        case device_change::unplug_other_keyboard:
            ASSERT_TRUE(destroy_device(other));
            ASSERT_TRUE(wait_let_go(helper, other.node));
            break;
        case device_change::mode_of_other_node:
            ASSERT_TRUE(change_node_access(access, other.node, 0, 0, 0640));
            break;
        case device_change::unplug_typing_keyboard:
            ASSERT_TRUE(destroy_device(typing));
            after_on = &resident;
            break;
        case device_change::unplug_typing_keyboard_unread: {
            const helper_stopped stopped(helper);
            ASSERT_TRUE(destroy_device(typing));
            after_on = &resident;
            break;
        }
        case device_change::number_reused_by_mouse:
        case device_change::number_reused_by_keyboard: {
            const bool keyboard = c.change == device_change::number_reused_by_keyboard;
            const helper_stopped stopped(helper);
            ASSERT_TRUE(destroy_device(typing));
            ASSERT_TRUE(create_device(plugged, keyboard ? keyboard_spec("replacing keyboard")
                                                        : mouse_spec("replacing mouse")));
            ASSERT_EQ(plugged.node, typing_node) << "the kernel gave the new device another number";
            after_on = keyboard ? &plugged : &resident;
            break;
        }
        case device_change::plugged_with_keys_down: {
            const helper_stopped stopped(helper);
            ASSERT_TRUE(create_device(plugged, keyboard_spec("plugged keyboard")));
            for (const typed &key : c.before) {
                ASSERT_TRUE(press_key(plugged, key.code, key.value));
            }
            after_on = &plugged;
            break;
        }
    }
    if (c.change == device_change::number_reused_by_keyboard) {
        ASSERT_TRUE(wait_holds_anew(helper, typing_node));
    } else if (plugged_holding) {
        ASSERT_TRUE(wait_held(helper, plugged.node, true));
    } else if (after_on != &typing) {
        ASSERT_TRUE(wait_let_go(helper, typing_node));
    }
    ASSERT_TRUE(wait_monitor_caught_up(helper, &resident));

    for (const typed &key : c.after) {
        ASSERT_TRUE(press_key(*after_on, key.code, key.value));
    }
    for (const std::string &line : c.lines) {
        ASSERT_TRUE(expect_line(helper, line));
    }
    EXPECT_TRUE(expect_no_line(helper, &resident));
}

const std::vector<typed> shortcut_held = {{KEY_LEFTCTRL, 1}, {57, 1}, {KEY_LEFTSHIFT, 1}};
const std::vector<typed> shortcut_tapped = {{KEY_LEFTCTRL, 1}, {57, 1}, {57, 0}, {KEY_LEFTCTRL, 0}};

INSTANTIATE_TEST_SUITE_P(
    HotPlug, DeviceChange,
    testing::Values(plug_case{"HeldShortcutAcrossAMousePlug",
                              "SHORTCUT 57 1 0 0 0",
                              {{KEY_LEFTCTRL, 1}, {57, 1}},
                              device_change::plug_mouse,
                              {{57, 0}, {KEY_LEFTCTRL, 0}},
                              {down, up}},
                    plug_case{"HeldShortcutAcrossAnotherKeyboardsUnplug",
                              "SHORTCUT 57 1 0 0 0",
                              {{KEY_LEFTCTRL, 1}, {57, 1}},
                              device_change::unplug_other_keyboard,
                              {{57, 0}, {KEY_LEFTCTRL, 0}},
                              {down, up}},
                    plug_case{"HeldShortcutAcrossAModeChangeOfAnotherNode",
                              "SHORTCUT 57 1 0 0 0",
                              {{KEY_LEFTCTRL, 1}, {57, 1}},
                              device_change::mode_of_other_node,
                              {{57, 0}, {KEY_LEFTCTRL, 0}},
                              {down, up}},
                    plug_case{"CtrlHeldAcrossAKeyboardPlug",
                              "SHORTCUT 57 1 0 0 0",
                              {{KEY_LEFTCTRL, 1}},
                              device_change::plug_keyboard,
                              {{57, 1}, {57, 0}, {KEY_LEFTCTRL, 0}},
                              {down, up}},
                    plug_case{"ForbiddenShiftHeldAcrossAKeyboardPlug",
                              "SHORTCUT 57 0 0 0 0",
                              {{KEY_LEFTSHIFT, 1}},
                              device_change::plug_keyboard,
                              {{57, 1}, {57, 0}, {KEY_LEFTSHIFT, 0}, {57, 1}, {57, 0}},
                              {down, up}},
                    plug_case{"CtrlHeldOnAKeyboardAsItIsPlugged",
                              "SHORTCUT 57 1 0 0 0",
                              {{KEY_LEFTCTRL, 1}},
                              device_change::plugged_with_keys_down,
                              {{57, 1}, {57, 0}, {KEY_LEFTCTRL, 0}},
                              {down, up}},
                    plug_case{"ForbiddenShiftHeldOnAKeyboardAsItIsPlugged",
                              "SHORTCUT 57 0 0 0 0",
                              {{KEY_LEFTSHIFT, 1}},
                              device_change::plugged_with_keys_down,
                              {{57, 1}, {57, 0}, {KEY_LEFTSHIFT, 0}, {57, 1}, {57, 0}},
                              {down, up}},
                    // The Shift held there must not block the shortcut typed afterwards.
                    plug_case{"KeyboardHoldingTheShortcutUnplugged",
                              "SHORTCUT 57 1 0 0 0",
                              shortcut_held,
                              device_change::unplug_typing_keyboard,
                              shortcut_tapped,
                              {down, up, down, up}},
                    plug_case{"KeyboardHoldingTheShortcutGoneBeforeItsReleasesAreRead",
                              "SHORTCUT 57 1 0 0 0",
                              shortcut_held,
                              device_change::unplug_typing_keyboard_unread,
                              shortcut_tapped,
                              {down, up, down, up}},
                    plug_case{"NumberOfTheHoldingKeyboardTakenByAMouse",
                              "SHORTCUT 57 1 0 0 0",
                              shortcut_held,
                              device_change::number_reused_by_mouse,
                              shortcut_tapped,
                              {down, up, down, up}},
                    plug_case{"NumberOfTheHoldingKeyboardTakenByAKeyboard",
                              "SHORTCUT 57 1 0 0 0",
                              shortcut_held,
                              device_change::number_reused_by_keyboard,
                              shortcut_tapped,
                              {down, up, down, up}}),
    [](const auto &test) { return std::string(test.param.name); });

// Ctrl held on one keyboard, Space pressed and released 300 times while a
// mouse is plugged and unplugged around every other press, each press typed
// while the rescan its change causes may still run: every press gives its
// DOWN and its UP.
TEST(HotPlug, ShortcutPressesWhileAMouseComesAndGoesAreAllSeen) {
    constexpr int presses = 300;
    test_device keyboard;
    helper_process helper;
    ASSERT_TRUE(serve_with_keyboard(keyboard, helper, "SHORTCUT 57 1 0 0 0"));
    ASSERT_TRUE(press_key(keyboard, KEY_LEFTCTRL));
    std::unique_ptr<test_device> mouse;
    int changes = 0;
    for (int press = 0; press < presses; ++press) {
        SCOPED_TRACE("press " + std::to_string(press));
        if (press % 2 == 0) {
            if (mouse) {
                ASSERT_TRUE(destroy_device(*mouse));
                mouse.reset();
            } else {
                mouse = std::make_unique<test_device>();
                ASSERT_TRUE(create_device(*mouse, mouse_spec("coming and going mouse")));
            }
            ++changes;
        }
        ASSERT_TRUE(press_key(keyboard, 57));
        ASSERT_TRUE(expect_line(helper, down));
        ASSERT_TRUE(release_key(keyboard, 57));
        ASSERT_TRUE(expect_line(helper, up));
    }
    ASSERT_TRUE(release_key(keyboard, KEY_LEFTCTRL));
    EXPECT_TRUE(expect_no_line(helper, &keyboard));
    std::cout << "      " << presses << " presses of the shortcut across " << changes
              << " plugs and unplugs of a mouse: every DOWN and UP came\n";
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

// The other way round: a node the user can no longer read (udev taking the
// access away when the seat's session changes) is let go at the rescan, as
// a keyboard that could not be opened then is not taken.
TEST(HotPlug, NodeNoLongerReadableIsLetGo) {
    uinput_opened_to_all opened;
    test_device keyboard;
    ASSERT_TRUE(create_device(keyboard, keyboard_spec("test keyboard")));
    scoped_node_access access;
    ASSERT_TRUE(change_node_access(access, keyboard.node, tester_uid, tester_gid, 0600));
    helper_process helper;
    ASSERT_TRUE(start_serving(helper, as_tester()));
    ASSERT_TRUE(configure(helper, "SHORTCUT 57 1 0 0 0", 1));
    ASSERT_TRUE(change_node_access(access, keyboard.node, 0, 0, 0600));
    EXPECT_TRUE(expect_line(helper, "EVENT CAPTURE UNAVAILABLE"));
    EXPECT_TRUE(wait_let_go(helper, keyboard.node));
    ASSERT_TRUE(configure(helper, "SHORTCUT 57 1 0 0 0", 0));
}

// A keyboard that stays keeps its very descriptors through 200 plugs and
// unplugs of keyboards and mice, and the helper holds as many as before.
TEST(HotPlug, DescriptorCountStaysTheSameOverManyPlugCycles) {
    test_device resident;
    ASSERT_TRUE(create_device(resident, keyboard_spec("resident keyboard")));
    helper_process helper;
    ASSERT_TRUE(start_serving(helper));
    const std::size_t baseline = open_fds(helper.pid).size();
    std::vector<int> resident_fds;
    for (const fd_entry &entry : open_fds_on(helper.pid, resident.node)) {
        resident_fds.push_back(entry.fd);
    }
    ASSERT_EQ(resident_fds.size(), 2u);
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
            ASSERT_TRUE(wait_let_go(helper, device.node)) << "cycle " << cycle;
        }
    }
    ASSERT_TRUE(wait_monitor_caught_up(helper, &resident));
    std::vector<int> resident_fds_after;
    for (const fd_entry &entry : open_fds_on(helper.pid, resident.node)) {
        resident_fds_after.push_back(entry.fd);
    }
    EXPECT_EQ(resident_fds_after, resident_fds) << "the resident keyboard was opened anew";
    const std::size_t after = open_fds(helper.pid).size();
    std::cout << "      " << cycles << " plug cycles: " << baseline << " descriptors before, "
              << after << " after\n";
    EXPECT_EQ(after, baseline);
    ASSERT_TRUE(write_line(helper, "PING"));
    ASSERT_TRUE(expect_line(helper, "OK PONG"));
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
