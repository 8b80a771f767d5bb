// The console relay's parts (console.cpp is the relay itself): the lines
// that begin with ':' (console_keys.cpp), the machine's keyboard and mouse as
// the relay drives them (console_devices.cpp), and what a PASTE typed
// (console_typed.cpp).
#pragma once

#include <linux/input.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace console {

using vm::milliseconds;
using steady = std::chrono::steady_clock;

// The relay's notes go to its standard error, the machine's console.
void note(const std::string &text);

// Writes `line` and a newline to the serial line.
void put_line(int fd, std::string line);
// Passes on every whole line the helper has written so far.
void pass_output(vm::helper_process &helper, int out);

// ---- The machine's keyboard and mouse ----------------------------------------

inline constexpr const char *mouse_name = "orlune console mouse";

// The mouse's buttons by the names key lines give them.
struct mouse_button {
    const char *name;
    int code;
};
inline constexpr mouse_button mouse_buttons[] = {
    {"left", BTN_LEFT}, {"right", BTN_RIGHT}, {"middle", BTN_MIDDLE},
    {"side", BTN_SIDE}, {"extra", BTN_EXTRA},
};
// The BTN_ code of a button name; 0 for any other name (a key of the keyboard).
int mouse_button_code(const std::string &name);

struct console_devices {
    // qemu's PS/2 keyboard, opened for reading and writing: read beside the
    // helper, and written to wake the helper's monitor thread.
    vm::event_node keyboard;
    std::string keyboard_port;  // its serio port, known once it was unplugged
    vm::test_device mouse;      // ours, a uinput device
    vm::event_node mouse_node;  // the mouse's event node, read beside the helper
};

// Opens the PS/2 keyboard and makes the mouse; notes what it cannot do.
void open_devices(console_devices &devices);

// Waits until the helper's monitor thread has taken in everything done to
// the devices so far (vm::wait_monitor_caught_up), woken through a device it
// watches: a repeat of probe_key written into the PS/2 keyboard's node, or,
// with no keyboard, a repeat of each of the mouse's buttons when the helper
// watches the mouse (it masks all but the shortcut's button out). With
// neither, the thread is seen at its next poll timeout, within a second.
void wait_caught_up(vm::helper_process &helper, console_devices &devices);

// ":plug keyboard", ":unplug mouse", ...: the device taken away or brought
// back; done once the helper let go of it or watches it and caught up.
void plug(vm::helper_process &helper, console_devices &devices, bool mouse, bool in, int out);

// ---- Lines beginning with ':' -------------------------------------------------

// One name of a key line: a key of the keyboard (qemu's name) or a button.
struct key_name {
    std::string name;
    int button = 0;  // BTN_ code; 0 for a key of the keyboard
};

struct console_line {
    enum class kind { keys, move, wheel, plug, unplug } what = kind::keys;
    std::vector<key_name> names;  // keys: in the order they go down
    double hold_ms = 100;         // keys: how long they are held
    int dx = 0, dy = 0;           // move
    int turns = 0;                // wheel
    bool mouse = false;           // plug, unplug: the mouse, or the keyboard
};

// The line after its ':'; nothing for a line the runner would have refused.
std::optional<console_line> parse_console_line(const std::string &text);

// Does what the line says, passing the helper's lines on as they come; done
// once the helper's monitor thread took in what it did.
void run_console_line(vm::helper_process &helper, console_devices &devices, const std::string &text,
                      int out);

// ---- What a PASTE typed ----------------------------------------------------------

// The helper's virtual keyboard, read beside it.
struct typed_keys {
    vm::event_node node;
};

// Opens the virtual keyboard's node (once the helper has made it).
void open_typed_keys(typed_keys &typed);
// Forgets what was typed so far.
void forget_typed(typed_keys &typed);
// The line saying what was typed since: "(typed LEFTCTRL+V, held 12 ms)".
std::string typed_line(typed_keys &typed);

}  // namespace console
