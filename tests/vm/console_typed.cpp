// What a PASTE typed, as the helper's own virtual keyboard delivered it.
//
// The relay reads the virtual keyboard's event node beside everyone else
// (the helper itself ignores that device). The helper writes the chord
// before it replies, and the input core queues each event for every reader
// within the write, so by `OK PASTE` the whole chord is queued here. The
// line names the keys in the order they went down, by the kernel's names
// without KEY_, and how long the last one was held, in whole milliseconds
// by the kernel's timestamps: "(typed LEFTCTRL+LEFTSHIFT+V, held 12 ms)". It
// begins with '(', which no line of the helper does.
#include <map>
#include <set>
#include <sstream>

#include "console.h"

namespace console {

namespace {

struct kernel_key {
    int code;
    const char *name;
};

// The KEY_ names of linux/input-event-codes.h (key_names.py).
constexpr kernel_key kernel_keys[] = {
#include "key_names.inc"
};

std::string key_name_of(int code) {
    for (const kernel_key &key : kernel_keys) {
        if (key.code == code) {
            return key.name;
        }
    }
    return std::to_string(code);
}

double kernel_ms(const input_event &event) {
    return static_cast<double>(event.input_event_sec) * 1e3 +
           static_cast<double>(event.input_event_usec) / 1e3;
}

std::string joined(const std::vector<int> &codes) {
    std::string text;
    for (int code : codes) {
        if (!text.empty()) {
            text += '+';
        }
        text += key_name_of(code);
    }
    return text;
}

}  // namespace

void open_typed_keys(typed_keys &typed) {
    const std::optional<vm::input_device> device = vm::find_input_device(vm::virtual_keyboard_name);
    if (!device || device->event_node.empty()) {
        note("the helper's virtual keyboard has no event node: what PASTE types is not shown");
        return;
    }
    testing::AssertionResult opened = vm::open_event_node(typed.node, device->event_node);
    if (!opened) {
        note(std::string(opened.message()) + ": what PASTE types is not shown");
    }
}

void forget_typed(typed_keys &typed) {
    while (vm::read_event(typed.node, milliseconds{0})) {
    }
}

std::string typed_line(typed_keys &typed) {
    std::vector<int> pressed;  // in the order they went down
    std::map<int, double> pressed_at;
    std::set<int> down;
    double held_ms = -1;
    while (std::optional<input_event> event = vm::read_event(typed.node, milliseconds{0})) {
        if (event->type != EV_KEY) {
            continue;
        }
        if (event->value == 1 && down.insert(event->code).second) {
            pressed.push_back(event->code);
            pressed_at[event->code] = kernel_ms(*event);
        } else if (event->value == 0 && down.erase(event->code) == 1 &&
                   event->code == pressed.back()) {
            held_ms = kernel_ms(*event) - pressed_at[event->code];
        }
    }
    if (pressed.empty()) {
        return "(typed nothing)";
    }
    std::ostringstream line;
    line << "(typed " << joined(pressed);
    if (held_ms >= 0) {
        line << ", held " << static_cast<long>(held_ms) << " ms";
    }
    if (!down.empty()) {
        std::vector<int> left;
        for (int code : pressed) {
            if (down.count(code) != 0) {
                left.push_back(code);
            }
        }
        line << ", left down: " << joined(left);
    }
    line << ")";
    return line.str();
}

}  // namespace console
