// The shortcut on a device that is no keyboard: a mouse's buttons, a foot
// pedal's, a headset's microphone button, a programmable key without letters.
// Such a device is watched while the shortcut's key is one it can report, and
// only that key of it counts; the modifiers come from the keyboards. What it
// reports besides (motion, the wheel, its other buttons) never reaches the
// helper's logic, and with the kernel's event mask it does not even wake the
// monitor thread. Every case of the table also runs with a preload library
// that makes the kernel refuse the mask, as before Linux 4.4, so the helper's
// own filter has to keep the rest out.
//
// The suite runs on a machine booted without its PS/2 keyboard, so the test's
// own uinput devices are the only input devices with keys.
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <tuple>

#include "harness.h"

using namespace vm;

namespace {

constexpr const char *down = "EVENT SHORTCUT DOWN";
constexpr const char *up = "EVENT SHORTCUT UP";
constexpr const char *refuse_mask_library = "/opt/orlune/refuse_mask.so";

// A headset's consumer-control device.
device_spec headset_spec() {
    device_spec headset;
    headset.name = "test headset consumer control";
    headset.keys = {KEY_MICMUTE, KEY_PLAYPAUSE};
    return headset;
}

// A programmable pedal sending F13 to F15, and a Shift of its own: no A and
// no Z, so no keyboard.
device_spec programmable_pedal_spec() {
    device_spec pedal;
    pedal.name = "test programmable pedal";
    pedal.keys = {KEY_LEFTSHIFT, KEY_F13, KEY_F14, KEY_F15};
    return pedal;
}

// One report on the device of the case (or on the keyboard).
struct report {
    bool on_keyboard;
    int type;
    int code;
    int value;
};

report key(int code, int value) {
    return report{false, EV_KEY, code, value};
}
report keyboard_key(int code, int value) {
    return report{true, EV_KEY, code, value};
}
report motion(int code = REL_X, int value = 3) {
    return report{false, EV_REL, code, value};
}

struct button_case {
    const char *name;
    device_spec (*device)();
    const char *configuration;
    std::vector<report> reports;
    std::vector<std::string> lines;
};

void PrintTo(const button_case &c, std::ostream *out) {
    *out << c.name;
}

testing::AssertionResult send(test_device &device, const report &r) {
    testing::AssertionResult written = write_event(device, r.type, r.code, r.value);
    if (written) {
        written = write_event(device, EV_SYN, SYN_REPORT, 0);
    }
    return written;
}

// The helper with refuse_mask.so preloaded.
spawn_options mask_refused() {
    spawn_options options;
    options.env.push_back(std::string("LD_PRELOAD=") + refuse_mask_library);
    // A preloaded library comes before an AddressSanitizer runtime, which
    // otherwise refuses to start.
    const char *asan = std::getenv("ASAN_OPTIONS");
    options.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                          ":verify_asan_link_order=0");
    return options;
}

testing::AssertionResult loaded(pid_t pid, const char *library) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::stringstream text;
    text << maps.rdbuf();
    if (text.str().find(library) != std::string::npos) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "the helper did not load " << library
                                       << " (orlune_add_vm_test FILES, run_vm.py --file)";
}

class ButtonsShortcut : public testing::TestWithParam<std::tuple<button_case, bool>> {};

// The device and a keyboard are there as the helper starts; the reply says
// the shortcut can be seen, the device is held, and the reports give exactly
// these lines and nothing more once the monitor has taken in everything.
// The monitor reads one device's queue after the other, so before the
// reports go on on the other device it has to have taken in those before.
TEST_P(ButtonsShortcut, FiresFromTheDeviceAndTakesModifiersFromTheKeyboard) {
    const auto &[c, refused] = GetParam();
    test_device keyboard, device;
    ASSERT_TRUE(create_device(keyboard, keyboard_spec("test keyboard")));
    ASSERT_TRUE(create_device(device, c.device()));
    helper_process helper;
    ASSERT_TRUE(start_serving(helper, refused ? mask_refused() : spawn_options{}));
    if (refused) {
        ASSERT_TRUE(loaded(helper.pid, refuse_mask_library));
    }
    ASSERT_TRUE(configure(helper, c.configuration, 1));
    EXPECT_TRUE(holds(helper.pid, device.node)) << "held: " << describe(held_nodes(helper.pid));
    for (std::size_t i = 0; i < c.reports.size(); ++i) {
        const report &r = c.reports[i];
        if (i > 0 && r.on_keyboard != c.reports[i - 1].on_keyboard) {
            ASSERT_TRUE(wait_monitor_caught_up(helper, &keyboard));
        }
        ASSERT_TRUE(send(r.on_keyboard ? keyboard : device, r));
    }
    for (const std::string &line : c.lines) {
        ASSERT_TRUE(expect_line(helper, line));
    }
    EXPECT_TRUE(expect_no_line(helper, &keyboard));
    EXPECT_EQ(helper.stderr_text, "") << "the helper said something on standard error";
}

device_spec side_button_mouse() {
    return side_button_mouse_spec("test mouse");
}

// Motion, the wheel and the other buttons around every press.
std::vector<report> pressed_among_the_rest(int button) {
    return {motion(), motion(REL_Y, -2),    key(BTN_LEFT, 1),  key(BTN_LEFT, 0),  key(button, 1),
            motion(), motion(REL_WHEEL, 1), key(BTN_RIGHT, 1), key(BTN_RIGHT, 0), key(button, 0),
            motion()};
}

INSTANTIATE_TEST_SUITE_P(
    Buttons, ButtonsShortcut,
    testing::Combine(
        testing::Values(
            button_case{"MouseSideButton",
                        side_button_mouse,
                        "SHORTCUT 275 0 0 0 0",
                        pressed_among_the_rest(BTN_SIDE),
                        {down, up}},
            button_case{"MouseExtraButton",
                        side_button_mouse,
                        "SHORTCUT 276 0 0 0 0",
                        pressed_among_the_rest(BTN_EXTRA),
                        {down, up}},
            button_case{"MouseMiddleButton",
                        side_button_mouse,
                        "SHORTCUT 274 0 0 0 0",
                        pressed_among_the_rest(BTN_MIDDLE),
                        {down, up}},
            button_case{"PedalMiddleButton",
                        foot_pedal_spec,
                        "SHORTCUT 257 0 0 0 0",
                        {key(BTN_0, 1), key(BTN_1, 1), key(BTN_0, 0), key(BTN_2, 1), key(BTN_1, 0),
                         key(BTN_2, 0)},
                        {down, up}},
            button_case{"HeadsetMicrophoneButton",
                        headset_spec,
                        "SHORTCUT 248 0 0 0 0",
                        {key(KEY_PLAYPAUSE, 1), key(KEY_PLAYPAUSE, 0), key(KEY_MICMUTE, 1),
                         key(KEY_MICMUTE, 0)},
                        {down, up}},
            button_case{"F13WithoutLetters",
                        programmable_pedal_spec,
                        "SHORTCUT 183 0 0 0 0",
                        {key(KEY_F14, 1), key(KEY_F14, 0), key(KEY_F13, 1), key(KEY_F13, 0)},
                        {down, up}},
            // The device's own Shift is not one of the keyboards' modifiers:
            // it neither blocks the shortcut without Shift nor makes one with it.
            button_case{
                "ShiftOfTheDeviceItselfIsNoModifier",
                programmable_pedal_spec,
                "SHORTCUT 183 0 0 0 0",
                {key(KEY_LEFTSHIFT, 1), key(KEY_F13, 1), key(KEY_F13, 0), key(KEY_LEFTSHIFT, 0)},
                {down, up}},
            button_case{
                "CtrlOnTheKeyboardWithTheSideButton",
                side_button_mouse,
                "SHORTCUT 275 1 0 0 0",
                {key(BTN_SIDE, 1), key(BTN_SIDE, 0), keyboard_key(KEY_LEFTCTRL, 1), motion(),
                 key(BTN_SIDE, 1), key(BTN_SIDE, 0), keyboard_key(KEY_LEFTCTRL, 0)},
                {down, up}},
            button_case{"ForbiddenShiftOnTheKeyboardBlocksTheSideButton",
                        side_button_mouse,
                        "SHORTCUT 275 0 0 0 0",
                        {keyboard_key(KEY_LEFTSHIFT, 1), key(BTN_SIDE, 1), key(BTN_SIDE, 0),
                         keyboard_key(KEY_LEFTSHIFT, 0), key(BTN_SIDE, 1), key(BTN_SIDE, 0)},
                        {down, up}}),
        testing::Bool()),
    [](const auto &test) {
        return std::string(std::get<0>(test.param).name) +
               (std::get<1>(test.param) ? "_MaskRefused" : "");
    });

// A keyboard and the test mouse, the helper serving with `configuration`.
testing::AssertionResult serve_with_mouse(test_device &keyboard, test_device &mouse,
                                          helper_process &helper, const std::string &configuration,
                                          int capture = 1) {
    testing::AssertionResult step = create_device(keyboard, keyboard_spec("test keyboard"));
    if (step) {
        step = create_device(mouse, side_button_mouse_spec("test mouse"));
    }
    if (step) {
        step = start_serving(helper);
    }
    if (step) {
        step = configure(helper, configuration, capture);
    }
    return step;
}

// The mouse holding the shortcut goes, its releases read or not (the helper
// stopped meanwhile, so its node is gone first): exactly one UP, then capture
// ends, although the keyboard stays: it cannot report the side button.
TEST(Buttons, MouseUnpluggedWhileItsButtonIsHeldEndsTheShortcutOnce) {
    for (const bool unread : {false, true}) {
        SCOPED_TRACE(unread ? "its releases unread" : "its releases read");
        test_device keyboard, mouse;
        helper_process helper;
        ASSERT_TRUE(serve_with_mouse(keyboard, mouse, helper, "SHORTCUT 275 0 0 0 0"));
        ASSERT_TRUE(send(mouse, key(BTN_SIDE, 1)));
        ASSERT_TRUE(expect_line(helper, down));
        if (unread) {
            const helper_stopped stopped(helper);
            ASSERT_TRUE(destroy_device(mouse));
        } else {
            ASSERT_TRUE(destroy_device(mouse));
        }
        EXPECT_TRUE(expect_line(helper, up));
        EXPECT_TRUE(expect_line(helper, "EVENT CAPTURE UNAVAILABLE"));
        EXPECT_TRUE(wait_let_go(helper, mouse.node));
        EXPECT_TRUE(expect_no_line(helper, &keyboard));
        ASSERT_TRUE(configure(helper, "SHORTCUT 275 0 0 0 0", 0));
    }
}

// Keys held on a device that is no keyboard as it comes to be watched count
// for its shortcut key alone: its own Shift held meanwhile blocks nothing, its
// F13 held is down (so it fires only once let go and pressed again), and Ctrl
// held on the keyboard counts as ever.
TEST(Buttons, KeysHeldOnAnotherDeviceAsItIsWatchedCountForItsKeyAlone) {
    test_device keyboard, pedal;
    ASSERT_TRUE(create_device(keyboard, keyboard_spec("test keyboard")));
    ASSERT_TRUE(create_device(pedal, programmable_pedal_spec()));
    helper_process helper;
    ASSERT_TRUE(start_serving(helper));
    ASSERT_TRUE(configure(helper, "SHORTCUT 57 1 0 0 0", 1));
    ASSERT_FALSE(holds(helper.pid, pedal.node));
    ASSERT_TRUE(send(pedal, key(KEY_LEFTSHIFT, 1)));
    ASSERT_TRUE(send(pedal, key(KEY_F13, 1)));
    ASSERT_TRUE(send(keyboard, keyboard_key(KEY_LEFTCTRL, 1)));
    ASSERT_TRUE(configure(helper, "SHORTCUT 183 1 0 0 0", 1));
    ASSERT_TRUE(holds(helper.pid, pedal.node));
    ASSERT_TRUE(send(pedal, key(KEY_F13, 0)));
    EXPECT_TRUE(expect_no_line(helper, &keyboard)) << "an F13 held as the pedal was opened";
    ASSERT_TRUE(send(pedal, key(KEY_F13, 1)));
    EXPECT_TRUE(expect_line(helper, down)) << "the pedal's Shift or the keyboard's Ctrl";
    ASSERT_TRUE(send(pedal, key(KEY_F13, 0)));
    EXPECT_TRUE(expect_line(helper, up));
    EXPECT_TRUE(expect_no_line(helper, &keyboard));
}

// A mouse plugged while the side button is the shortcut is watched at once;
// the first that can report it makes capture ready, a second one says
// nothing more.
TEST(Buttons, MousePluggedWhileAButtonIsTheShortcutIsWatched) {
    test_device keyboard;
    ASSERT_TRUE(create_device(keyboard, keyboard_spec("test keyboard")));
    helper_process helper;
    ASSERT_TRUE(start_serving(helper));
    ASSERT_TRUE(configure(helper, "SHORTCUT 275 1 0 0 0", 0));
    test_device first, second;
    ASSERT_TRUE(create_device(first, side_button_mouse_spec("first mouse")));
    EXPECT_TRUE(expect_line(helper, "EVENT CAPTURE READY"));
    ASSERT_TRUE(wait_held(helper, first.node, true));
    ASSERT_TRUE(create_device(second, side_button_mouse_spec("second mouse")));
    ASSERT_TRUE(wait_held(helper, second.node, true));
    ASSERT_TRUE(send(keyboard, keyboard_key(KEY_LEFTCTRL, 1)));
    for (test_device *mouse : {&first, &second}) {
        ASSERT_TRUE(send(*mouse, key(BTN_SIDE, 1)));
        EXPECT_TRUE(expect_line(helper, down));
        ASSERT_TRUE(send(*mouse, key(BTN_SIDE, 0)));
        EXPECT_TRUE(expect_line(helper, up));
    }
    EXPECT_TRUE(expect_no_line(helper, &keyboard));
    ASSERT_TRUE(destroy_device(first));
    EXPECT_TRUE(expect_no_line(helper, &keyboard)) << "the second mouse still reports it";
    ASSERT_TRUE(destroy_device(second));
    EXPECT_TRUE(expect_line(helper, "EVENT CAPTURE UNAVAILABLE"));
}

// Capture says whether the shortcut can be seen: not for a button no device
// has (the mouse without thumb buttons is not even held), yes for one the
// mouse has, and with the shortcut off whether a keyboard is watched.
TEST(Buttons, CaptureSaysWhetherTheShortcutCanBeSeen) {
    test_device mouse;
    ASSERT_TRUE(create_device(mouse, mouse_spec("three-button mouse")));
    helper_process helper;
    ASSERT_TRUE(start_serving(helper));
    ASSERT_TRUE(configure(helper, "SHORTCUT 275 0 0 0 0", 0));
    EXPECT_TRUE(held_nodes(helper.pid).empty()) << describe(held_nodes(helper.pid));
    ASSERT_TRUE(configure(helper, "SHORTCUT 274 0 0 0 0", 1));
    EXPECT_TRUE(holds(helper.pid, mouse.node));
    ASSERT_TRUE(configure(helper, "SHORTCUT OFF", 0)) << "no keyboard is watched";
    EXPECT_TRUE(held_nodes(helper.pid).empty()) << describe(held_nodes(helper.pid));
    test_device keyboard;
    ASSERT_TRUE(create_device(keyboard, keyboard_spec("test keyboard")));
    EXPECT_TRUE(expect_line(helper, "EVENT CAPTURE READY"));
    ASSERT_TRUE(configure(helper, "SHORTCUT 275 0 0 0 0", 0)) << "the keyboard has no BTN_SIDE";
    ASSERT_TRUE(configure(helper, "SHORTCUT 57 1 0 0 0", 1));
    ASSERT_TRUE(configure(helper, "SHORTCUT 767 0 0 0 0", 0)) << "no device has key 767";
}

// Each reply comes once the new set is watched: right after it, the mouse is
// held or let go, with both its descriptors, and the first press is seen.
TEST(Buttons, ReplyComesOnceTheNewSetIsWatched) {
    test_device keyboard, mouse;
    helper_process helper;
    ASSERT_TRUE(serve_with_mouse(keyboard, mouse, helper, "SHORTCUT 57 1 0 0 0"));
    const std::size_t baseline = open_fds(helper.pid).size();
    EXPECT_FALSE(holds(helper.pid, mouse.node));
    struct step {
        const char *configuration;
        int capture;
        bool mouse_held;
        int button;  // pressed right after the reply; 0: none
    };
    for (const step &s :
         {step{"SHORTCUT 275 0 0 0 0", 1, true, BTN_SIDE}, step{"SHORTCUT 57 1 0 0 0", 1, false, 0},
          step{"SHORTCUT 276 0 0 0 0", 1, true, BTN_EXTRA},
          step{"SHORTCUT 275 0 0 0 0", 1, true, BTN_SIDE}, step{"SHORTCUT OFF", 1, false, 0},
          step{"SHORTCUT 274 0 0 0 0", 1, true, BTN_MIDDLE},
          step{"SHORTCUT 30 0 0 0 0", 1, false, 0}}) {
        SCOPED_TRACE(s.configuration);
        ASSERT_TRUE(configure(helper, s.configuration, s.capture));
        EXPECT_EQ(open_fds_on(helper.pid, mouse.node).size(), s.mouse_held ? 2u : 0u);
        EXPECT_EQ(open_fds(helper.pid).size(), baseline + (s.mouse_held ? 2 : 0));
        if (s.button != 0) {
            ASSERT_TRUE(send(mouse, key(s.button, 1)));
            EXPECT_TRUE(expect_line(helper, down));
            ASSERT_TRUE(send(mouse, key(s.button, 0)));
            EXPECT_TRUE(expect_line(helper, up));
        }
    }
    // The old buttons give nothing once the shortcut is another one.
    ASSERT_TRUE(configure(helper, "SHORTCUT 276 0 0 0 0", 1));
    for (const int button : {BTN_SIDE, BTN_MIDDLE, BTN_LEFT}) {
        ASSERT_TRUE(send(mouse, key(button, 1)));
        ASSERT_TRUE(send(mouse, key(button, 0)));
    }
    EXPECT_TRUE(expect_no_line(helper, &keyboard));
}

// Presses of the side button while the mouse moves and scrolls: every one
// gives its DOWN and its UP.
TEST(Buttons, PressesWhileTheMouseMovesAreAllSeen) {
    constexpr int presses = 300;
    test_device keyboard, mouse;
    helper_process helper;
    ASSERT_TRUE(serve_with_mouse(keyboard, mouse, helper, "SHORTCUT 275 0 0 0 0"));
    for (int press = 0; press < presses; ++press) {
        SCOPED_TRACE("press " + std::to_string(press));
        for (const report &r :
             {motion(), motion(REL_Y, 1), key(BTN_SIDE, 1), motion(), motion(REL_WHEEL, -1)}) {
            ASSERT_TRUE(send(mouse, r));
        }
        ASSERT_TRUE(expect_line(helper, down));
        ASSERT_TRUE(send(mouse, key(BTN_SIDE, 0)));
        ASSERT_TRUE(send(mouse, motion()));
        ASSERT_TRUE(expect_line(helper, up));
    }
    EXPECT_TRUE(expect_no_line(helper, &keyboard));
    std::cout << "      " << presses << " presses of the side button while the mouse moved: "
              << "every DOWN and UP came\n";
}

// Motion, the wheel and the other buttons, hundreds of reports, say nothing
// and never wake the monitor thread: between two counts it made only the one
// read of the probe's report, and went to sleep no more often than the probe
// and its poll timeouts (once a second) explain.
TEST(Buttons, MotionAndOtherButtonsWakeNothing) {
    constexpr int reports = 400;
    test_device keyboard, mouse;
    helper_process helper;
    ASSERT_TRUE(serve_with_mouse(keyboard, mouse, helper, "SHORTCUT 275 0 0 0 0"));
    ASSERT_TRUE(wait_monitor_caught_up(helper, &keyboard));
    const std::optional<pid_t> tid = monitor_thread(helper.pid);
    ASSERT_TRUE(tid);
    const auto before = counters_of(helper.pid, *tid);
    ASSERT_TRUE(before) << "no voluntary_ctxt_switches or syscr for the monitor thread";
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < reports; ++i) {
        ASSERT_TRUE(send(mouse, motion(i % 2 == 0 ? REL_X : REL_Y, i % 7 - 3)));
        if (i % 20 == 0) {
            ASSERT_TRUE(send(mouse, motion(REL_WHEEL, 1)));
        }
        if (i % 50 == 0) {
            for (const int button : {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_EXTRA}) {
                ASSERT_TRUE(send(mouse, key(button, 1)));
                ASSERT_TRUE(send(mouse, key(button, 0)));
            }
        }
    }
    EXPECT_TRUE(expect_no_line(helper, &keyboard));
    const long elapsed = elapsed_ms(started);
    const auto after = counters_of(helper.pid, *tid);
    ASSERT_TRUE(after);
    const std::uint64_t reads = after->read_calls - before->read_calls;
    const std::uint64_t sleeps = after->voluntary_switches - before->voluntary_switches;
    const std::uint64_t timeouts = static_cast<std::uint64_t>(elapsed / 1000 + 1);
    std::cout << "      " << reports << " motion reports, " << reports / 20 << " of the wheel and "
              << 8 * (reports / 50) << " of other buttons in " << elapsed
              << " ms: the monitor thread made " << reads << " read calls and went to sleep "
              << sleeps << " times\n";
    EXPECT_EQ(reads, 1u) << "only the probe's report is to be read";
    EXPECT_LE(sleeps, 1 + timeouts);
}

// The limit of 64 counts keyboards and the devices watched for the shortcut:
// with 63 keyboards and the mouse watched for its side button, keyboards
// plugged meanwhile are not watched (and nothing is written past the table);
// once the mouse is let go, the first of them takes its place.
TEST(Buttons, LimitOf64CountsBothKinds) {
    table_of_63 scene;
    ASSERT_TRUE(set_up_table_of_63(scene));
    auto &[keyboards, mouse, helper] = scene;
    ASSERT_TRUE(configure(helper, "SHORTCUT 275 0 0 0 0", 1));
    ASSERT_EQ(held_nodes(helper.pid).size(), 64u);
    ASSERT_TRUE(holds(helper.pid, mouse.node));

    test_device late_one, late_two;
    ASSERT_TRUE(create_device(late_one, keyboard_spec("late keyboard one")));
    ASSERT_TRUE(create_device(late_two, keyboard_spec("late keyboard two")));
    ASSERT_TRUE(wait_monitor_caught_up(helper, keyboards.front().get()));
    const std::set<std::string> held = held_nodes(helper.pid);
    EXPECT_EQ(held.size(), 64u) << describe(held);
    EXPECT_EQ(held.count(late_one.node) + held.count(late_two.node), 0u) << describe(held);
    EXPECT_EQ(open_fds_on(helper.pid, "/dev/input/event").size(), 128u);
    ASSERT_TRUE(send(late_one, keyboard_key(KEY_LEFTSHIFT, 1)));
    ASSERT_TRUE(send(mouse, key(BTN_SIDE, 1)));
    EXPECT_TRUE(expect_line(helper, down)) << "a Shift of a keyboard not watched counted";
    ASSERT_TRUE(send(mouse, key(BTN_SIDE, 0)));
    EXPECT_TRUE(expect_line(helper, up));

    ASSERT_TRUE(configure(helper, "SHORTCUT 57 0 0 0 0", 1));
    const std::set<std::string> after = held_nodes(helper.pid);
    EXPECT_EQ(after.size(), 64u) << describe(after);
    EXPECT_EQ(after.count(mouse.node), 0u);
    EXPECT_EQ(after.count(late_one.node) + after.count(late_two.node), 1u) << describe(after);
    EXPECT_TRUE(write_line(helper, "PING"));
    EXPECT_TRUE(expect_line(helper, "OK PONG"));
}

}  // namespace
