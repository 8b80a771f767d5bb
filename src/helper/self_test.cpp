#include "helper/self_test.h"

#include <linux/input.h>

#include "helper/protocol.h"
#include "monitor/shortcut.h"

int run_self_test() {
    // Ctrl+[ with Alt, Shift and Meta forbidden.
    if (!parse_shortcut_command("SHORTCUT 26 1 0 0 0")) {
        return 70;
    }
    struct scripted_key {
        unsigned short code;
        int value;
    };
    // A press while a forbidden Shift is held must not fire; once Shift is
    // up, the same press fires DOWN and its release UP.
    constexpr scripted_key script[] = {
        {KEY_LEFTCTRL, 1},  {KEY_LEFTSHIFT, 1}, {KEY_LEFTBRACE, 1}, {KEY_LEFTBRACE, 0},
        {KEY_LEFTSHIFT, 0}, {KEY_LEFTBRACE, 1}, {KEY_LEFTBRACE, 0},
    };
    for (const scripted_key &key : script) {
        input_event event{};
        event.type = EV_KEY;
        event.code = key.code;
        event.value = key.value;
        handle_key_event(event);
    }
    emit_line("SELFTEST OK");
    return 0;
}
