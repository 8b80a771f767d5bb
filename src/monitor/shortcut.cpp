#include "monitor/shortcut.h"

#include <cctype>
#include <cstring>

#include "monitor/input_state.h"

namespace {

struct shortcut_fields {
    unsigned long key;
    unsigned long flags[4];  // Ctrl, Alt, Shift, Meta
};

void skip_space(const char *&cursor) {
    while (std::isspace(static_cast<unsigned char>(*cursor)) != 0) {
        ++cursor;
    }
}

// Reads a decimal field the way scanf's %u and %d do (leading white space, an
// optional sign, at least one digit), but refuses a number that does not fit
// in [0, limit] instead of wrapping it: a minus sign is allowed only on zero.
bool scan_field(const char *&cursor, unsigned long limit, unsigned long &value) {
    skip_space(cursor);
    bool negative = false;
    if (*cursor == '+' || *cursor == '-') {
        negative = *cursor == '-';
        ++cursor;
    }
    if (std::isdigit(static_cast<unsigned char>(*cursor)) == 0) {
        return false;
    }
    bool fits = true;
    value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*cursor)) != 0; ++cursor) {
        value = value * 10 + static_cast<unsigned long>(*cursor - '0');
        if (value > limit) {
            fits = false;
            value = limit + 1;  // keeps accumulating from overflowing
        }
    }
    return fits && !(negative && value != 0);
}

// The grammar of "SHORTCUT %u %d %d %d %d %c" with exactly five conversions:
// anything but white space after the last flag is rejected.
bool scan_shortcut(const char *text, shortcut_fields &fields) {
    if (std::strncmp(text, "SHORTCUT", 8) != 0) {
        return false;
    }
    const char *cursor = text + 8;
    if (!scan_field(cursor, key_code_count - 1, fields.key)) {
        return false;
    }
    for (unsigned long &flag : fields.flags) {
        if (!scan_field(cursor, 1, flag)) {
            return false;
        }
    }
    skip_space(cursor);
    return *cursor == '\0';
}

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
    shortcut_fields fields{};
    if (!scan_shortcut(text, fields)) {
        return false;
    }
    const mutex_guard guard(state_lock);
    input_state.want_ctrl = fields.flags[0] == 1;
    input_state.want_alt = fields.flags[1] == 1;
    input_state.want_shift = fields.flags[2] == 1;
    input_state.want_meta = fields.flags[3] == 1;
    input_state.shortcut_key = static_cast<std::uint16_t>(fields.key);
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
