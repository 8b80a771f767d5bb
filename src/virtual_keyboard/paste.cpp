#include <linux/input.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "helper/wait.h"
#include "monitor/discovery.h"
#include "virtual_keyboard/virtual_keyboard.h"

namespace {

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

// The chord's modifiers, the left key of each flagged group, in the order
// they go down: Ctrl, Alt, Shift, Meta. Returns how many.
unsigned chord_modifiers(const key_chord &chord, unsigned short (&codes)[4]) {
    unsigned count = 0;
    const bool flagged[4] = {chord.ctrl, chord.alt, chord.shift, chord.meta};
    for (unsigned i = 0; i < 4; ++i) {
        if (flagged[i]) {
            codes[count++] = chord_modifier_keys[i];
        }
    }
    return count;
}

}  // namespace

// The held modifiers are released before the chord and not pressed again
// afterwards. The input core drops key events that do not change the sending
// device's own state, so the releases reach nobody unless this device has the
// key down, while a press written afterwards would stay down on this device
// after the user lets go of the physical key: every key pressed here is
// released here.
//
// The chord is two reports: its modifiers and its key down, then the key and
// the modifiers up in the reverse order. A reader of the node sees the keys of
// each report together, so no application ever sees the key with only some of
// the modifiers.
reply_line paste_chord(const key_chord &chord) {
    std::uint16_t held[8];
    const unsigned held_count = held_modifiers(held);
    int first_error = 0;
    for (unsigned i = 0; i < held_count; ++i) {
        if (emit_key(held[i], 0) != 0) {
            record_error(first_error);
        }
    }
    unsigned short modifiers[4];
    const unsigned modifier_count = chord_modifiers(chord, modifiers);
    for (unsigned i = 0; i < modifier_count; ++i) {
        write_recording(EV_KEY, modifiers[i], 1, first_error);
    }
    write_recording(EV_KEY, chord.key, 1, first_error);
    write_recording(EV_SYN, SYN_REPORT, 0, first_error);
    sleep_full_ms(paste_key_hold_ms);
    write_recording(EV_KEY, chord.key, 0, first_error);
    for (unsigned i = modifier_count; i > 0; --i) {
        write_recording(EV_KEY, modifiers[i - 1], 0, first_error);
    }
    write_recording(EV_SYN, SYN_REPORT, 0, first_error);

    if (first_error == 0) {
        return make_reply("OK PASTE");
    }
    reply_line reply{};
    std::snprintf(reply.text, sizeof reply.text, "ERR paste failed: %s",
                  std::strerror(first_error));
    return reply;
}

reply_line paste_shortcut() {
    return paste_chord(paste_shortcut_chord);
}

bool parse_paste_command(const char *text, key_chord &chord) {
    return std::strncmp(text, "PASTE ", 6) == 0 && scan_key_chord(text + 6, chord) &&
           virtual_keyboard_offers(chord.key);
}

reply_line handle_paste_command(const char *text) {
    key_chord chord{};
    if (!parse_paste_command(text, chord)) {
        return make_reply("ERR invalid paste keys");
    }
    return paste_chord(chord);
}
