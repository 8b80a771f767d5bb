#include <linux/input.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "helper/wait.h"
#include "monitor/discovery.h"
#include "virtual_keyboard/virtual_keyboard.h"

namespace {

constexpr long key_hold_ms = 12;

// The first failure's errno; later failures do not replace it.
void record_error(int &first_error) {
    if (first_error == 0) {
        first_error = errno;
    }
}

void write_recording(unsigned short type, unsigned short code, int value, int &first_error) {
    if (write_input_event(type, code, value) != 0) {
        record_error(first_error);
    }
}

}  // namespace

// The held modifiers are released before Ctrl+V and not pressed again
// afterwards. The input core drops key events that do not change the sending
// device's own state, so the releases reach nobody unless this device has the
// key down, while a press written afterwards would stay down on this device
// after the user lets go of the physical key: every key pressed here is
// released here.
reply_line paste_shortcut() {
    std::uint16_t held[8];
    const unsigned held_count = held_modifiers(held);
    int first_error = 0;
    for (unsigned i = 0; i < held_count; ++i) {
        if (emit_key(held[i], 0) != 0) {
            record_error(first_error);
        }
    }
    write_recording(EV_KEY, KEY_LEFTCTRL, 1, first_error);
    write_recording(EV_KEY, KEY_V, 1, first_error);
    write_recording(EV_SYN, SYN_REPORT, 0, first_error);
    sleep_full_ms(key_hold_ms);
    write_recording(EV_KEY, KEY_V, 0, first_error);
    write_recording(EV_KEY, KEY_LEFTCTRL, 0, first_error);
    write_recording(EV_SYN, SYN_REPORT, 0, first_error);

    if (first_error == 0) {
        return make_reply("OK PASTE");
    }
    reply_line reply{};
    std::snprintf(reply.text, sizeof reply.text, "ERR paste failed: %s",
                  std::strerror(first_error));
    return reply;
}
