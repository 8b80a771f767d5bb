#include "monitor/shortcut.h"

#include <cstring>

#include "helper/key_chord.h"
#include "monitor/input_state.h"

namespace {

bool group_down(std::uint16_t left, std::uint16_t right) {
    return input_state.key_down[left] != 0 || input_state.key_down[right] != 0;
}

// Caller holds state_lock.
bool modifiers_match() {
    return group_down(KEY_LEFTCTRL, KEY_RIGHTCTRL) == input_state.want_ctrl &&
           group_down(KEY_LEFTALT, KEY_RIGHTALT) == input_state.want_alt &&
           group_down(KEY_LEFTSHIFT, KEY_RIGHTSHIFT) == input_state.want_shift &&
           group_down(KEY_LEFTMETA, KEY_RIGHTMETA) == input_state.want_meta;
}

}  // namespace

bool parse_shortcut_command(const char *text) {
    if (std::strcmp(text, "SHORTCUT OFF") == 0) {
        const mutex_guard guard(state_lock);
        input_state.shortcut_configured = false;
        input_state.shortcut_active = false;
        return true;
    }
    // "SHORTCUT %u %d %d %d %d %c" with exactly five conversions.
    key_chord chord{};
    if (std::strncmp(text, "SHORTCUT", 8) != 0 || !scan_key_chord(text + 8, chord)) {
        return false;
    }
    const mutex_guard guard(state_lock);
    input_state.want_ctrl = chord.ctrl;
    input_state.want_alt = chord.alt;
    input_state.want_shift = chord.shift;
    input_state.want_meta = chord.meta;
    input_state.shortcut_key = chord.key;
    input_state.shortcut_configured = true;
    input_state.shortcut_active = false;
    return true;
}

reply_line handle_shortcut_command(const char *text) {
    if (!parse_shortcut_command(text)) {
        return make_reply("ERR invalid shortcut configuration");
    }
    bool capture = false;
    {
        const mutex_guard guard(state_lock);
        capture = input_state.capture_available;
    }
    return make_reply(capture ? "OK SHORTCUT capture=1" : "OK SHORTCUT capture=0");
}

const char *match_key_event(const input_event &event) {
    if (event.type != EV_KEY || event.code >= key_code_count ||
        (event.value != 0 && event.value != 1)) {
        return nullptr;
    }
    const mutex_guard guard(state_lock);
    const bool is_shortcut_key =
        input_state.shortcut_configured && event.code == input_state.shortcut_key;
    if (event.value == 1) {
        input_state.key_down[event.code] = 1;
        if (is_shortcut_key && !input_state.shortcut_active && modifiers_match()) {
            input_state.shortcut_active = true;
            return "EVENT SHORTCUT DOWN";
        }
        return nullptr;
    }
    input_state.key_down[event.code] = 0;
    if (is_shortcut_key && input_state.shortcut_active) {
        input_state.shortcut_active = false;
        return "EVENT SHORTCUT UP";
    }
    return nullptr;
}

void handle_key_event(const input_event &event) {
    const char *line = match_key_event(event);
    if (line != nullptr) {
        emit_line(line);
    }
}
