// Named shortcuts on the real kernel: a cancel key configured while the
// shortcut is held, a mouse button beside a keyboard key, several shortcuts
// held as their device goes, capture of each shortcut as devices come and go,
// a device kept as the shortcuts' keys change, and lines the helper refuses.
//
// The suite runs on a machine booted without its PS/2 keyboard, so the test's
// own uinput devices are the only input devices with keys.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "harness.h"

using namespace vm;

namespace {

constexpr const char *down = "EVENT SHORTCUT DOWN";
constexpr const char *up = "EVENT SHORTCUT UP";

// "SHORTCUT NAME FIELDS" and its reply.
testing::AssertionResult arm(helper_process &helper, const std::string &name,
                             const std::string &fields, int capture) {
    testing::AssertionResult written = write_line(helper, "SHORTCUT " + name + " " + fields);
    if (!written) {
        return written;
    }
    return expect_line(helper, "OK SHORTCUT " + name + " capture=" + std::to_string(capture));
}

testing::AssertionResult disarm(helper_process &helper, const std::string &name) {
    testing::AssertionResult written = write_line(helper, "SHORTCUT " + name + " OFF");
    if (!written) {
        return written;
    }
    return expect_line(helper, "OK SHORTCUT " + name + " OFF");
}

testing::AssertionResult refused(helper_process &helper, const std::string &line,
                                 const std::string &reply) {
    testing::AssertionResult written = write_line(helper, line);
    if (!written) {
        return written;
    }
    return expect_line(helper, reply);
}

std::string named(const char *event, const std::string &name) {
    return std::string(event) + " " + name;
}

// The cancel key as an application arms it: Ctrl+Space goes down, "cancel"
// is configured on Escape with Ctrl at the DOWN, and Escape with Ctrl still
// held fires it; configured again without Ctrl, a bare Escape fires it and
// Escape with Ctrl no longer does (the exact match); switched off, Escape
// gives nothing, while Ctrl+Space goes on as ever.
TEST(Named, CancelKeyArmedWhileTheShortcutIsHeld) {
    test_device keyboard;
    ASSERT_TRUE(create_device(keyboard, keyboard_spec("test keyboard")));
    helper_process helper;
    ASSERT_TRUE(start_serving(helper));
    ASSERT_TRUE(configure(helper, "SHORTCUT 57 1 0 0 0", 1));
    ASSERT_TRUE(press_key(keyboard, KEY_LEFTCTRL));
    ASSERT_TRUE(press_key(keyboard, KEY_SPACE));
    ASSERT_TRUE(expect_line(helper, down));
    ASSERT_TRUE(arm(helper, "cancel", "1 1 0 0 0", 1));
    ASSERT_TRUE(tap_key(keyboard, KEY_ESC));
    EXPECT_TRUE(expect_line(helper, named(down, "cancel")));
    EXPECT_TRUE(expect_line(helper, named(up, "cancel")));
    ASSERT_TRUE(release_key(keyboard, KEY_SPACE));
    EXPECT_TRUE(expect_line(helper, up)) << "the shortcut held across the change";
    ASSERT_TRUE(release_key(keyboard, KEY_LEFTCTRL));

    ASSERT_TRUE(arm(helper, "cancel", "1 0 0 0 0", 1));
    ASSERT_TRUE(tap_key(keyboard, KEY_ESC));
    EXPECT_TRUE(expect_line(helper, named(down, "cancel")));
    EXPECT_TRUE(expect_line(helper, named(up, "cancel")));
    ASSERT_TRUE(press_key(keyboard, KEY_LEFTCTRL));
    ASSERT_TRUE(tap_key(keyboard, KEY_ESC));
    ASSERT_TRUE(release_key(keyboard, KEY_LEFTCTRL));
    EXPECT_TRUE(expect_no_line(helper, &keyboard)) << "Escape with Ctrl held";

    ASSERT_TRUE(disarm(helper, "cancel"));
    ASSERT_TRUE(tap_key(keyboard, KEY_ESC));
    EXPECT_TRUE(expect_no_line(helper, &keyboard)) << "Escape once cancel is off";
    ASSERT_TRUE(press_key(keyboard, KEY_RIGHTCTRL));
    ASSERT_TRUE(tap_key(keyboard, KEY_SPACE));
    EXPECT_TRUE(expect_line(helper, down));
    EXPECT_TRUE(expect_line(helper, up));
    EXPECT_TRUE(expect_no_line(helper, &keyboard));
}

// A named shortcut on the mouse's side button beside the unnamed one on a
// keyboard key: the mouse is watched only while it is configured, both its
// descriptors there right after the reply and gone right after OFF.
TEST(Named, MouseButtonBesideAKeyboardKey) {
    test_device keyboard, mouse;
    ASSERT_TRUE(create_device(keyboard, keyboard_spec("test keyboard")));
    ASSERT_TRUE(create_device(mouse, side_button_mouse_spec("test mouse")));
    helper_process helper;
    ASSERT_TRUE(start_serving(helper));
    ASSERT_TRUE(configure(helper, "SHORTCUT 57 1 0 0 0", 1));
    const std::size_t baseline = open_fds(helper.pid).size();
    EXPECT_TRUE(open_fds_on(helper.pid, mouse.node).empty());

    ASSERT_TRUE(arm(helper, "side", "275 0 0 0 0", 1));
    EXPECT_EQ(open_fds_on(helper.pid, mouse.node).size(), 2u);
    ASSERT_TRUE(press_key(mouse, BTN_SIDE, 1));
    EXPECT_TRUE(expect_line(helper, named(down, "side")));
    ASSERT_TRUE(press_key(keyboard, KEY_LEFTCTRL));
    ASSERT_TRUE(tap_key(keyboard, KEY_SPACE));
    EXPECT_TRUE(expect_line(helper, down));
    EXPECT_TRUE(expect_line(helper, up));
    ASSERT_TRUE(release_key(keyboard, KEY_LEFTCTRL));
    ASSERT_TRUE(press_key(mouse, BTN_SIDE, 0));
    EXPECT_TRUE(expect_line(helper, named(up, "side")));
    // The mouse's other buttons and the keyboard's keys say nothing of it.
    ASSERT_TRUE(press_key(mouse, BTN_LEFT, 1));
    ASSERT_TRUE(press_key(mouse, BTN_LEFT, 0));
    EXPECT_TRUE(expect_no_line(helper, &keyboard));

    ASSERT_TRUE(disarm(helper, "side"));
    EXPECT_TRUE(open_fds_on(helper.pid, mouse.node).empty())
        << "held: " << describe(held_nodes(helper.pid));
    EXPECT_EQ(open_fds(helper.pid).size(), baseline);
    ASSERT_TRUE(press_key(mouse, BTN_SIDE, 1));
    ASSERT_TRUE(press_key(mouse, BTN_SIDE, 0));
    EXPECT_TRUE(expect_no_line(helper, &keyboard));
}

// The keyboard goes with the keys of three shortcuts down on it. Unread (the
// helper stopped meanwhile, so its node is gone first), each shortcut gets
// one UP, the unnamed one first, then the named ones in the order they were
// configured; read as they come, the releases the kernel sends first are
// ordinary releases, one UP each again.
TEST(Named, KeyboardUnpluggedWithThreeShortcutsHeld) {
    for (const bool unread : {true, false}) {
        SCOPED_TRACE(unread ? "its releases unread" : "its releases as they come");
        test_device probe, keyboard;
        ASSERT_TRUE(create_device(probe, keyboard_spec("test probe keyboard")));
        ASSERT_TRUE(create_device(keyboard, keyboard_spec("test keyboard")));
        helper_process helper;
        ASSERT_TRUE(start_serving(helper));
        ASSERT_TRUE(configure(helper, "SHORTCUT 57 0 0 0 0", 1));
        ASSERT_TRUE(arm(helper, "first", "30 0 0 0 0", 1));
        ASSERT_TRUE(arm(helper, "second", "1 0 0 0 0", 1));
        // Pressed in the other order than configured.
        ASSERT_TRUE(press_key(keyboard, KEY_ESC));
        ASSERT_TRUE(expect_line(helper, named(down, "second")));
        ASSERT_TRUE(press_key(keyboard, KEY_A));
        ASSERT_TRUE(expect_line(helper, named(down, "first")));
        ASSERT_TRUE(press_key(keyboard, KEY_SPACE));
        ASSERT_TRUE(expect_line(helper, down));
        if (unread) {
            const helper_stopped stopped(helper);
            ASSERT_TRUE(destroy_device(keyboard));
        } else {
            ASSERT_TRUE(destroy_device(keyboard));
        }
        std::vector<std::string> ups;
        for (int i = 0; i < 3; ++i) {
            const std::optional<std::string> line = read_line(helper);
            ASSERT_TRUE(line) << "UP " << i << " of 3 did not come";
            ups.push_back(*line);
        }
        const std::vector<std::string> in_table_order = {up, named(up, "first"),
                                                         named(up, "second")};
        if (unread) {
            EXPECT_EQ(ups, in_table_order);
        } else {
            EXPECT_EQ(std::set<std::string>(ups.begin(), ups.end()),
                      std::set<std::string>(in_table_order.begin(), in_table_order.end()));
        }
        EXPECT_TRUE(wait_let_go(helper, keyboard.node));
        EXPECT_TRUE(expect_no_line(helper, &probe)) << "the probe keyboard keeps capture";
    }
}

// Each shortcut's capture follows the devices that can report its key, and
// only its own lines name it: the pedal unplugged and plugged again, a mouse
// plugged for a button nothing had, the last keyboard unplugged.
TEST(Named, CaptureOfEachShortcutAsDevicesComeAndGo) {
    test_device keyboard, pedal;
    ASSERT_TRUE(create_device(keyboard, keyboard_spec("test keyboard")));
    ASSERT_TRUE(create_device(pedal, foot_pedal_spec()));
    helper_process helper;
    ASSERT_TRUE(start_serving(helper));
    ASSERT_TRUE(configure(helper, "SHORTCUT 57 1 0 0 0", 1));
    ASSERT_TRUE(arm(helper, "pedal", "257 0 0 0 0", 1));
    ASSERT_TRUE(arm(helper, "side", "275 0 0 0 0", 0));
    ASSERT_TRUE(arm(helper, "cancel", "1 0 0 0 0", 1));

    ASSERT_TRUE(destroy_device(pedal));
    EXPECT_TRUE(expect_line(helper, "EVENT CAPTURE UNAVAILABLE pedal"));
    ASSERT_TRUE(create_device(pedal, foot_pedal_spec()));
    EXPECT_TRUE(expect_line(helper, "EVENT CAPTURE READY pedal"));
    ASSERT_TRUE(wait_held(helper, pedal.node, true));
    ASSERT_TRUE(press_key(pedal, BTN_1, 1));
    EXPECT_TRUE(expect_line(helper, named(down, "pedal")));
    ASSERT_TRUE(press_key(pedal, BTN_1, 0));
    EXPECT_TRUE(expect_line(helper, named(up, "pedal")));

    test_device mouse;
    ASSERT_TRUE(create_device(mouse, side_button_mouse_spec("test mouse")));
    EXPECT_TRUE(expect_line(helper, "EVENT CAPTURE READY side"));
    EXPECT_TRUE(expect_no_line(helper, &keyboard));

    ASSERT_TRUE(destroy_device(keyboard));
    EXPECT_TRUE(expect_line(helper, "EVENT CAPTURE UNAVAILABLE"));
    EXPECT_TRUE(expect_line(helper, "EVENT CAPTURE UNAVAILABLE cancel"));
    ASSERT_TRUE(wait_let_go(helper, keyboard.node));
    ASSERT_TRUE(configure(helper, "SHORTCUT OFF", 0)) << "no keyboard is watched";
    ASSERT_TRUE(arm(helper, "cancel", "1 0 0 0 0", 0));
    ASSERT_TRUE(arm(helper, "pedal", "257 0 0 0 0", 1));
}

// A device kept across a change of the shortcuts' keys reads the new keys:
// the mouse alone (the first and only device watched) is armed for its side
// button, then for its extra button too, and then no longer for the side
// one; each time the extra button fires its shortcut (and nothing comes
// before it of the side button, pressed first once it is off), and the mouse
// stays open throughout.
TEST(Named, ADeviceKeptAcrossAChangeReadsTheNewKeys) {
    test_device mouse;
    ASSERT_TRUE(create_device(mouse, side_button_mouse_spec("test mouse")));
    helper_process helper;
    ASSERT_TRUE(start_serving(helper));
    ASSERT_TRUE(arm(helper, "side", "275 0 0 0 0", 1));
    ASSERT_TRUE(wait_held(helper, mouse.node, true));
    const std::vector<fd_entry> before = open_fds_on(helper.pid, mouse.node);
    ASSERT_TRUE(arm(helper, "extra", "276 0 0 0 0", 1));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "both armed" : "side off");
        if (round == 1) {
            ASSERT_TRUE(press_key(mouse, BTN_SIDE, 1));
            ASSERT_TRUE(press_key(mouse, BTN_SIDE, 0));
        }
        ASSERT_TRUE(press_key(mouse, BTN_EXTRA, 1));
        EXPECT_TRUE(expect_line(helper, named(down, "extra")));
        ASSERT_TRUE(press_key(mouse, BTN_EXTRA, 0));
        EXPECT_TRUE(expect_line(helper, named(up, "extra")));
        if (round == 0) {
            ASSERT_TRUE(disarm(helper, "side"));
        }
    }
    const std::vector<fd_entry> after = open_fds_on(helper.pid, mouse.node);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].fd, before[i].fd) << "the mouse was opened again, not kept";
    }
}

// A line the helper refuses changes nothing of what is configured: a bad
// name or field, a ninth name, a chord in use. An active shortcut stays
// active, the watched devices stay as they are, each shortcut still fires.
TEST(Named, RefusedLinesChangeNothing) {
    test_device keyboard, mouse;
    ASSERT_TRUE(create_device(keyboard, keyboard_spec("test keyboard")));
    ASSERT_TRUE(create_device(mouse, side_button_mouse_spec("test mouse")));
    helper_process helper;
    ASSERT_TRUE(start_serving(helper));
    ASSERT_TRUE(refused(helper, "SHORTCUT probe OFF", "OK SHORTCUT probe OFF"));
    ASSERT_TRUE(configure(helper, "SHORTCUT 57 1 0 0 0", 1));
    const char *names[] = {"a", "b", "c", "d", "e", "f", "g"};
    for (unsigned i = 0; i < 7; ++i) {
        ASSERT_TRUE(arm(helper, names[i], std::to_string(KEY_F1 + i) + " 0 0 0 0", 1));
    }
    ASSERT_TRUE(arm(helper, "cancel", "1 0 0 0 0", 1));
    const std::set<std::string> held = held_nodes(helper.pid);
    ASSERT_TRUE(press_key(keyboard, KEY_ESC));
    ASSERT_TRUE(expect_line(helper, named(down, "cancel")));

    const std::string invalid = "ERR invalid shortcut configuration";
    for (const auto &[line, reply] : std::vector<std::pair<std::string, std::string>>{
             {"SHORTCUT Cancel 1 0 0 0 0", invalid},
             {"SHORTCUT cancel 1 0 0 0", invalid},
             {"SHORTCUT cancel 768 0 0 0 0", invalid},
             {"SHORTCUT cancel off", invalid},
             {"SHORTCUT abcdefghijklmnopq 1 0 0 0 0", invalid},
             {"SHORTCUT side 275 0 0 0 0", "ERR too many shortcuts"},
             {"SHORTCUT cancel 57 1 0 0 0", "ERR shortcut in use"},
             {"SHORTCUT 1 0 0 0 0", "ERR shortcut in use"},
             {"SHORTCUT a 59 1 0 0 0x", invalid},
         }) {
        SCOPED_TRACE(line);
        ASSERT_TRUE(refused(helper, line, reply));
    }
    EXPECT_EQ(held_nodes(helper.pid), held) << "the mouse is no more watched than before";
    ASSERT_TRUE(release_key(keyboard, KEY_ESC));
    EXPECT_TRUE(expect_line(helper, named(up, "cancel"))) << "still active, with its chord";
    ASSERT_TRUE(tap_key(keyboard, KEY_F1));
    EXPECT_TRUE(expect_line(helper, named(down, "a")));
    EXPECT_TRUE(expect_line(helper, named(up, "a")));
    ASSERT_TRUE(press_key(keyboard, KEY_LEFTCTRL));
    ASSERT_TRUE(tap_key(keyboard, KEY_SPACE));
    EXPECT_TRUE(expect_line(helper, down));
    EXPECT_TRUE(expect_line(helper, up));
    EXPECT_TRUE(expect_no_line(helper, &keyboard));
}

// The limit of 64 counts the devices watched for every shortcut: with 63
// keyboards and the mouse watched for "side", a pedal is not watched, and
// "pedal" on its button cannot be seen. Switching "side" off lets the mouse
// go and the pedal take its place: "pedal" can be seen now, and says so
// before the reply to the line that made room.
TEST(Named, SwitchingOneOffMakesRoomForAnothersDevice) {
    table_of_63 scene;
    ASSERT_TRUE(set_up_table_of_63(scene));
    auto &[keyboards, mouse, helper] = scene;
    ASSERT_TRUE(arm(helper, "side", "275 0 0 0 0", 1));
    ASSERT_EQ(held_nodes(helper.pid).size(), 64u);
    test_device pedal;
    ASSERT_TRUE(create_device(pedal, foot_pedal_spec()));
    ASSERT_TRUE(arm(helper, "pedal", "256 0 0 0 0", 0));
    EXPECT_FALSE(holds(helper.pid, pedal.node));

    ASSERT_TRUE(write_line(helper, "SHORTCUT side OFF"));
    EXPECT_TRUE(expect_line(helper, "EVENT CAPTURE READY pedal"));
    EXPECT_TRUE(expect_line(helper, "OK SHORTCUT side OFF"));
    EXPECT_TRUE(holds(helper.pid, pedal.node));
    EXPECT_FALSE(holds(helper.pid, mouse.node));
    ASSERT_TRUE(press_key(pedal, BTN_0, 1));
    EXPECT_TRUE(expect_line(helper, named(down, "pedal")));
    ASSERT_TRUE(press_key(pedal, BTN_0, 0));
    EXPECT_TRUE(expect_line(helper, named(up, "pedal")));
    EXPECT_TRUE(expect_no_line(helper, keyboards.front().get()));
}

}  // namespace
