// The helper's keyboard as the desktop sees it: Debian's udevd applies its
// rules and hwdb in the machine (run_vm.py --desktop), and libinput, which
// compositors use, reads what udev recorded. A keyboard that advertised the
// mice's and gamepads' button codes was tagged as a mouse too, and libinput
// then switched off a touchpad set to "disabled on external mouse" for as
// long as the helper ran. These tests ask udevadm, libinput's list-devices
// and a small client of libinput's C API (libinput_client.cpp).

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "harness.h"

using namespace vm;

namespace {

const char *const libinput_client = "/opt/orlune/libinput-client";
const char *const clickpad_name = "orlune test clickpad";
const char *const marker_name = "orlune test marker";
constexpr int marker_key = KEY_F24;

// Waits until udevd has handled every event the kernel sent so far.
testing::AssertionResult udev_settle() {
    std::vector<std::string> lines;
    return run_program("/bin/udevadm", {"settle", "--timeout=60"}, lines, milliseconds{70000});
}

// The properties udev recorded for an event node.
testing::AssertionResult udev_properties(const std::string &node,
                                         std::map<std::string, std::string> &properties) {
    std::vector<std::string> lines;
    auto ran = run_program("/bin/udevadm", {"info", "--query=property", "--name=" + node}, lines);
    if (!ran) {
        return ran;
    }
    for (const std::string &line : lines) {
        const auto equals = line.find('=');
        if (equals != std::string::npos) {
            properties[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return testing::AssertionSuccess();
}

std::string trimmed(const std::string &text) {
    const auto first = text.find_first_not_of(' ');
    const auto last = text.find_last_not_of(' ');
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// "Capabilities:" of every device `libinput list-devices` lists, by name.
testing::AssertionResult libinput_capabilities(std::map<std::string, std::string> &capabilities) {
    std::vector<std::string> lines;
    auto ran = run_program("/usr/bin/libinput", {"list-devices"}, lines);
    if (!ran) {
        return ran;
    }
    std::string device;
    for (const std::string &line : lines) {
        if (line.rfind("Device:", 0) == 0) {
            device = trimmed(line.substr(7));
        } else if (line.rfind("Capabilities:", 0) == 0) {
            capabilities[device] = trimmed(line.substr(13));
        }
    }
    return testing::AssertionSuccess();
}

// The keyboard the helper made before it left out the button codes: every
// code from 1 to 767, on USB.
device_spec every_code_keyboard() {
    device_spec wanted = every_key_spec("every code USB keyboard");
    wanted.bustype = BUS_USB;
    return wanted;
}

// A device with one key that no keyboard rule or key matcher cares for: its
// release makes the client print MARK after what libinput read before it.
device_spec marker_spec() {
    device_spec wanted;
    wanted.name = marker_name;
    wanted.keys = {marker_key};
    return wanted;
}

device_spec usb_mouse_spec() {
    device_spec wanted = mouse_spec("orlune test USB mouse");
    wanted.bustype = BUS_USB;
    wanted.vendor = 0x046d;
    wanted.product = 0xc077;
    return wanted;
}

// ---- The helper's keyboard, as udev and libinput list it ---------------------------

struct listed_keyboards {
    helper_process helper;
    test_device old_keyboard;  // the control: the former set of codes
    std::string helper_node;
};

testing::AssertionResult plug_keyboards(listed_keyboards &keyboards) {
    auto created = create_device(keyboards.old_keyboard, every_code_keyboard());
    if (!created) {
        return created;
    }
    auto serving = start_serving(keyboards.helper);
    if (!serving) {
        return serving;
    }
    auto node = wait_event_node(virtual_keyboard_name, keyboards.helper_node);
    if (!node) {
        return node;
    }
    return udev_settle();
}

TEST(DesktopUdev, TagsTheHelpersKeyboardAsAKeyboardAndNothingElse) {
    listed_keyboards keyboards;
    ASSERT_TRUE(plug_keyboards(keyboards));
    std::map<std::string, std::string> helper, old;
    ASSERT_TRUE(udev_properties(keyboards.helper_node, helper));
    ASSERT_TRUE(udev_properties(keyboards.old_keyboard.node, old));
    EXPECT_EQ(helper["ID_INPUT"], "1");
    EXPECT_EQ(helper["ID_INPUT_KEY"], "1");
    EXPECT_EQ(helper["ID_INPUT_KEYBOARD"], "1");
    for (const char *pointer :
         {"ID_INPUT_MOUSE", "ID_INPUT_JOYSTICK", "ID_INPUT_TABLET", "ID_INPUT_TOUCHPAD",
          "ID_INPUT_TOUCHSCREEN", "ID_INPUT_POINTINGSTICK", "ID_INPUT_ACCELEROMETER"}) {
        EXPECT_EQ(helper.count(pointer), 0u) << pointer << "=" << helper[pointer];
    }
    // The control: the same rules call a USB keyboard with the button codes a
    // mouse.
    EXPECT_EQ(old["ID_INPUT_KEYBOARD"], "1");
    EXPECT_EQ(old["ID_INPUT_MOUSE"], "1");
}

TEST(DesktopLibinput, ListsTheHelpersKeyboardAsAKeyboardOnly) {
    listed_keyboards keyboards;
    ASSERT_TRUE(plug_keyboards(keyboards));
    std::map<std::string, std::string> capabilities;
    ASSERT_TRUE(libinput_capabilities(capabilities));
    EXPECT_EQ(capabilities[virtual_keyboard_name], "keyboard");
    EXPECT_EQ(capabilities[keyboards.old_keyboard.name], "keyboard pointer");
}

// ---- A laptop's touchpad, "disabled on external mouse" ---------------------------------

// An I2C clickpad, which libinput counts as internal: two slots, 100 x 60 mm
// at 10000 units per mm. libinput discards as a jump a frame that moved fast
// for the time since the one before (7 mm in 12 ms); the tests write frames
// far faster than a touchpad reports them, so each moves a single unit
// (0.1 um), which is no jump even a microsecond after the one before.
testing::AssertionResult create_clickpad(test_device &device) {
    device_spec wanted;
    wanted.name = clickpad_name;
    wanted.keys = {BTN_LEFT, BTN_TOOL_FINGER, BTN_TOOL_DOUBLETAP, BTN_TOUCH};
    wanted.abs_axes = {{ABS_X, 1000000, 10000},
                       {ABS_Y, 600000, 10000},
                       {ABS_MT_SLOT, 1, 0},
                       {ABS_MT_POSITION_X, 1000000, 10000},
                       {ABS_MT_POSITION_Y, 600000, 10000},
                       {ABS_MT_TRACKING_ID, 65535, 0}};
    wanted.properties = {INPUT_PROP_POINTER, INPUT_PROP_BUTTONPAD};
    wanted.bustype = BUS_I2C;
    wanted.product = 0x0105;
    return create_device(device, wanted);
}

// The client's lines up to and including `wanted`, or a failure that shows them.
testing::AssertionResult read_until(helper_process &client, const std::string &wanted,
                                    std::vector<std::string> &lines,
                                    milliseconds timeout = milliseconds{30000}) {
    while (auto line = read_line(client, timeout)) {
        lines.push_back(*line);
        if (*line == wanted) {
            return testing::AssertionSuccess();
        }
    }
    std::ostringstream seen;
    for (const std::string &line : lines) {
        seen << "\n  " << line;
    }
    return testing::AssertionFailure() << "libinput-client gave no line \"" << wanted
                                       << "\"; it gave:" << seen.str() << "\nits stderr:\n"
                                       << client.stderr_text;
}

testing::AssertionResult start_client(helper_process &client, std::vector<std::string> &lines) {
    spawn_options options;
    options.binary = libinput_client;
    options.args = {"--disable-on-external-mouse", clickpad_name, "--marker", marker_name};
    auto started = spawn_helper(client, options);
    if (!started) {
        return started;
    }
    return read_until(client, "READY", lines);
}

// The client's ADDED line for the device `name` among `lines`, or nothing.
std::optional<std::string> added_line(const std::vector<std::string> &lines,
                                      const std::string &name) {
    for (const std::string &line : lines) {
        if (line.rfind("ADDED ", 0) == 0 && line.size() > name.size() &&
            line.compare(line.size() - name.size() - 1, std::string::npos, " " + name) == 0) {
            return line;
        }
    }
    return std::nullopt;
}

// Reads the client's lines until libinput has added the device `name`.
testing::AssertionResult wait_added(helper_process &client, const std::string &name,
                                    std::vector<std::string> &lines, std::string &added) {
    for (;;) {
        if (auto line = added_line(lines, name)) {
            added = *line;
            return testing::AssertionSuccess();
        }
        auto line = read_line(client, milliseconds{30000});
        if (!line) {
            return testing::AssertionFailure() << "libinput did not add " << name << "; stderr:\n"
                                               << client.stderr_text;
        }
        lines.push_back(*line);
    }
}

bool has_line(const std::vector<std::string> &lines, const std::string &wanted) {
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

// Taps the marker and counts the motion lines of the clickpad the client
// gives before its MARK.
testing::AssertionResult count_motion(helper_process &client, test_device &marker, int &motion) {
    auto tapped = tap_key(marker, marker_key);
    if (!tapped) {
        return tapped;
    }
    std::vector<std::string> lines;
    auto marked = read_until(client, "MARK", lines);
    if (!marked) {
        return marked;
    }
    motion += static_cast<int>(
        std::count(lines.begin(), lines.end(), std::string("MOTION ") + clickpad_name));
    return testing::AssertionSuccess();
}

constexpr int swipe_frames = 40;
constexpr int swipe_motion = swipe_frames - 2;
constexpr int frames_per_count = 5;

// One finger down, then moved a unit to the right in each further frame, and
// lifted: a touchpad reports about this for a short swipe. A touchpad that is
// on gives one motion event for each frame from the third on (libinput 1.22
// makes none of the frame that places the finger nor of the next one); one
// that is off gives none. Counted every few frames, so the kernel's queue for
// the client never fills.
testing::AssertionResult swipe(test_device &clickpad, test_device &marker, helper_process &client,
                               int &motion) {
    const int x = 500000, y = 300000;
    for (int frame = 0; frame < swipe_frames; ++frame) {
        std::vector<std::pair<int, int>> events;
        if (frame == 0) {
            events = {{ABS_MT_SLOT, 0},
                      {ABS_MT_TRACKING_ID, 1},
                      {ABS_MT_POSITION_X, x},
                      {ABS_MT_POSITION_Y, y},
                      {ABS_X, x},
                      {ABS_Y, y}};
        } else {
            events = {{ABS_MT_POSITION_X, x + frame}, {ABS_X, x + frame}};
        }
        for (const auto &[code, value] : events) {
            auto written = write_event(clickpad, EV_ABS, code, value);
            if (!written) {
                return written;
            }
        }
        if (frame == 0) {
            for (int key : {BTN_TOUCH, BTN_TOOL_FINGER}) {
                auto written = write_event(clickpad, EV_KEY, key, 1);
                if (!written) {
                    return written;
                }
            }
        }
        auto synced = write_event(clickpad, EV_SYN, SYN_REPORT, 0);
        if (!synced) {
            return synced;
        }
        if ((frame + 1) % frames_per_count == 0) {
            auto counted = count_motion(client, marker, motion);
            if (!counted) {
                return counted;
            }
        }
    }
    for (auto [type, code, value] :
         {std::tuple{EV_ABS, ABS_MT_TRACKING_ID, -1}, std::tuple{EV_KEY, BTN_TOUCH, 0},
          std::tuple{EV_KEY, BTN_TOOL_FINGER, 0}, std::tuple{EV_SYN, SYN_REPORT, 0}}) {
        auto written = write_event(clickpad, type, code, value);
        if (!written) {
            return written;
        }
    }
    return count_motion(client, marker, motion);
}

enum class plugged { helper, usb_mouse, every_code_keyboard };

struct touchpad_case {
    const char *name;
    plugged what;          // the helper, or a device in its place
    bool before_libinput;  // plugged before libinput starts, else while it runs
    int motion;            // motion events the swipe gives
};

class DesktopTouchpad : public testing::TestWithParam<touchpad_case> {};

// The clickpad is set to "disabled on external mouse" when libinput adds it.
// libinput looks for external mice at that moment (the helper started before
// libinput) and at each device it adds later (the helper started while it
// runs). Either way the helper leaves the touchpad on; a USB mouse plugged
// instead switches it off, and so does a USB keyboard with the button codes,
// as the helper's was: the test sees the fault it guards against.
TEST_P(DesktopTouchpad, StaysOnBesideTheHelperAndGoesOffForAMouse) {
    const touchpad_case &c = GetParam();
    test_device clickpad, marker, other;
    helper_process helper, client;
    ASSERT_TRUE(create_clickpad(clickpad));
    ASSERT_TRUE(create_device(marker, marker_spec()));
    std::string name, capabilities;
    std::function<testing::AssertionResult()> plug;
    switch (c.what) {
        case plugged::helper:
            name = virtual_keyboard_name;
            capabilities = "keyboard";
            plug = [&] { return start_serving(helper); };
            break;
        case plugged::usb_mouse:
            name = usb_mouse_spec().name;
            capabilities = "pointer";
            plug = [&] { return create_device(other, usb_mouse_spec()); };
            break;
        case plugged::every_code_keyboard:
            name = every_code_keyboard().name;
            capabilities = "keyboard,pointer";
            plug = [&] { return create_device(other, every_code_keyboard()); };
            break;
    }
    if (c.before_libinput) {
        ASSERT_TRUE(plug());
    }
    ASSERT_TRUE(udev_settle());
    std::vector<std::string> lines;
    ASSERT_TRUE(start_client(client, lines));
    ASSERT_TRUE(has_line(lines, std::string("CONFIG ok ") + clickpad_name))
        << "the clickpad was not found or took no send-events mode";
    std::string added;
    if (c.before_libinput) {
        ASSERT_TRUE(added_line(lines, name)) << "libinput did not add " << name << " at start";
        added = *added_line(lines, name);
    } else {
        ASSERT_TRUE(plug());
        ASSERT_TRUE(wait_added(client, name, lines, added));
    }
    EXPECT_EQ(added, "ADDED " + capabilities + " " + name);
    int motion = 0;
    ASSERT_TRUE(swipe(clickpad, marker, client, motion));
    EXPECT_EQ(motion, c.motion) << "motion events; a touchpad that is on gives " << swipe_motion;
}

void PrintTo(const touchpad_case &c, std::ostream *out) {
    *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Plugged, DesktopTouchpad,
    testing::Values(touchpad_case{"HelperBeforeLibinput", plugged::helper, true, swipe_motion},
                    touchpad_case{"HelperWhileLibinputRuns", plugged::helper, false, swipe_motion},
                    touchpad_case{"UsbMouseBeforeLibinput", plugged::usb_mouse, true, 0},
                    touchpad_case{"UsbMouseWhileLibinputRuns", plugged::usb_mouse, false, 0},
                    touchpad_case{"EveryCodeKeyboardWhileLibinputRuns",
                                  plugged::every_code_keyboard, false, 0}),
    [](const auto &test) { return std::string(test.param.name); });

// ---- PASTE, as libinput reports it ------------------------------------------------------

struct key_line {
    unsigned long long usec = 0;
    unsigned code = 0;
    std::string state;
    unsigned seat_count = 0;
    std::string device;
};

std::vector<key_line> key_lines(const std::vector<std::string> &lines) {
    std::vector<key_line> keys;
    for (const std::string &line : lines) {
        std::istringstream words(line);
        std::string word;
        key_line key;
        if (words >> word && word == "KEY" &&
            words >> key.usec >> key.code >> key.state >> key.seat_count) {
            std::getline(words >> std::ws, key.device);
            keys.push_back(key);
        }
    }
    return keys;
}

struct paste_case {
    const char *name;
    const char *command;
    std::vector<unsigned> keys;  // pressed in this order, released in the reverse one
};

class DesktopPaste : public testing::TestWithParam<paste_case> {};

// What a compositor reads of a chord: each key pressed and released once by
// the helper's keyboard, the modifiers before the key and after it, the
// presses in one report and the releases in one, the key held at least 12 ms,
// and no key of the seat down once it is typed.
TEST_P(DesktopPaste, LibinputSeesTheChordPressedHeldAndReleased) {
    const paste_case &c = GetParam();
    test_device marker;
    helper_process helper, client;
    ASSERT_TRUE(create_device(marker, marker_spec()));
    ASSERT_TRUE(udev_settle());
    std::vector<std::string> lines;
    ASSERT_TRUE(start_client(client, lines));
    ASSERT_TRUE(start_serving(helper));
    std::string added;
    ASSERT_TRUE(wait_added(client, virtual_keyboard_name, lines, added));

    ASSERT_TRUE(write_line(helper, c.command));
    ASSERT_TRUE(expect_line(helper, "OK PASTE"));
    ASSERT_TRUE(tap_key(marker, marker_key));
    lines.clear();
    ASSERT_TRUE(read_until(client, "MARK", lines));

    const std::vector<key_line> keys = key_lines(lines);
    std::vector<std::string> seen, wanted;
    for (const key_line &key : keys) {
        seen.push_back(std::to_string(key.code) + " " + key.state + " (" + key.device + ")");
    }
    const std::string helper_keyboard = std::string(" (") + virtual_keyboard_name + ")";
    for (unsigned code : c.keys) {
        wanted.push_back(std::to_string(code) + " pressed" + helper_keyboard);
    }
    for (auto code = c.keys.rbegin(); code != c.keys.rend(); ++code) {
        wanted.push_back(std::to_string(*code) + " released" + helper_keyboard);
    }
    ASSERT_EQ(seen, wanted);
    const std::size_t key_down = c.keys.size() - 1, key_up = c.keys.size();
    EXPECT_GE(keys[key_up].usec - keys[key_down].usec, 12000u) << "the key was held too briefly";
    // The events of one report carry its time: the presses came in one, the
    // releases in another.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(keys[i].usec, keys[i < key_up ? 0 : key_up].usec) << seen[i];
    }
    // Seat-wide: no device of the seat holds a key of the chord afterwards.
    for (std::size_t i = key_up; i < keys.size(); ++i) {
        EXPECT_EQ(keys[i].seat_count, 0u) << seen[i];
    }
}

void PrintTo(const paste_case &c, std::ostream *out) {
    *out << c.command;
}

INSTANTIATE_TEST_SUITE_P(
    Chords, DesktopPaste,
    testing::Values(paste_case{"CtrlV", "PASTE", {KEY_LEFTCTRL, KEY_V}},
                    paste_case{
                        "CtrlShiftV", "PASTE 47 1 0 1 0", {KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_V}},
                    paste_case{"ShiftInsert", "PASTE 110 0 0 1 0", {KEY_LEFTSHIFT, KEY_INSERT}}),
    [](const auto &test) { return std::string(test.param.name); });

}  // namespace
