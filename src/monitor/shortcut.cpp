/*
 * Turns SHORTCUT command lines into the configuration held in input_state, and matches key events
 * against it. A line is first read into a local setting, so an invalid one changes nothing. A
 * setting that keeps the watch rule is applied at once under state_lock; another goes through
 * request_watch_change, and is applied here only when no monitor takes it. The matcher uses the
 * same lock and state, and returns its line instead of writing it.
 */
#include "monitor/shortcut.h"

#include <cstring>

#include "helper/key_chord.h"
#include "monitor/input_state.h"
#include "monitor/watch_request.h"
#include "monitor/watch_rule.h"

namespace {

bool group_down(std::uint16_t left, std::uint16_t right) {
    return input_state.key_down[left] != 0 || input_state.key_down[right] != 0;
}

// Caller holds state_lock.
bool modifiers_match() {
    // The match is exact for each group: with only want_ctrl set, Ctrl+Shift held does not match.
    // Left, right or both keys count the same.
    return group_down(KEY_LEFTCTRL, KEY_RIGHTCTRL) == input_state.want_ctrl &&
           group_down(KEY_LEFTALT, KEY_RIGHTALT) == input_state.want_alt &&
           group_down(KEY_LEFTSHIFT, KEY_RIGHTSHIFT) == input_state.want_shift &&
           group_down(KEY_LEFTMETA, KEY_RIGHTMETA) == input_state.want_meta;
}

}  // namespace

bool read_shortcut_command(const char *text, shortcut_setting &setting) {
    if (std::strcmp(text, "SHORTCUT OFF") == 0) {
        setting = shortcut_setting{};
        return true;
    }
    // "SHORTCUT %u %d %d %d %d %c" with exactly five conversions.
    key_chord chord{};
    if (std::strncmp(text, "SHORTCUT", 8) != 0 || !scan_key_chord(text + 8, chord)) {
        return false;
    }
    setting.configured = true;
    setting.key = chord.key;
    setting.want_ctrl = chord.ctrl;
    setting.want_alt = chord.alt;
    setting.want_shift = chord.shift;
    setting.want_meta = chord.meta;
    return true;
}

void apply_shortcut_setting(const shortcut_setting &setting) {
    // Turning the shortcut off leaves the old key and modifiers in place, so shortcut_key means
    // something only while shortcut_configured is true.
    if (setting.configured) {
        input_state.want_ctrl = setting.want_ctrl;
        input_state.want_alt = setting.want_alt;
        input_state.want_shift = setting.want_shift;
        input_state.want_meta = setting.want_meta;
        input_state.shortcut_key = setting.key;
    }
    input_state.shortcut_configured = setting.configured;
    // The key's later release then finds nothing active and gives no UP. key_down is kept, so
    // modifiers already held count for the new shortcut.
    input_state.shortcut_active = false;
    // Must follow the assignments above, because current_watch_rule reads the key and the flag
    // back from input_state.
    input_state.capture_available =
        shortcut_visible(input_state.keyboards, input_state.keyboard_count, current_watch_rule());
}

bool parse_shortcut_command(const char *text) {
    shortcut_setting setting{};
    if (!read_shortcut_command(text, setting)) {
        return false;
    }
    const mutex_guard guard(state_lock);
    apply_shortcut_setting(setting);
    return true;
}

namespace {

// Applies a setting that leaves the watched set as it is (only the modifiers
// change, or the same key again); false, with nothing changed, for one that
// does not.
bool apply_within_set(const shortcut_setting &setting, bool &capture) {
    const mutex_guard guard(state_lock);
    // Comparison and change share one hold of the lock, so the rule compared is the one replaced.
    if (!same_watch_rule(watch_rule_of(setting), current_watch_rule())) {
        return false;
    }
    apply_shortcut_setting(setting);
    capture = input_state.capture_available;
    return true;
}

reply_line capture_reply(bool capture) {
    return make_reply(capture ? "OK SHORTCUT capture=1" : "OK SHORTCUT capture=0");
}

}  // namespace

reply_line handle_shortcut_command(const char *text) {
    shortcut_setting setting{};
    if (!read_shortcut_command(text, setting)) {
        return make_reply("ERR invalid shortcut configuration");
    }
    bool capture = false;
    // state_lock is free again when this returns. Holding it across the wait below would block the
    // monitor thread in match_key_event, and no answer could come.
    if (apply_within_set(setting, capture)) {
        return capture_reply(capture);
    }
    // Another key, or on or off: the monitor thread, which owns the table,
    // watches the new set before the reply goes out, so the first press
    // after it is seen.
    switch (request_watch_change(setting, capture)) {
        case watch_request_outcome::carried_out:
            return capture_reply(capture);
        case watch_request_outcome::cut_short:
            return reply_line{};
        case watch_request_outcome::no_monitor:
            break;
    }
    const mutex_guard guard(state_lock);
    apply_shortcut_setting(setting);
    return capture_reply(input_state.capture_available);
}

const char *match_key_event(const input_event &event) {
    // The code bound protects the index into key_down. Autorepeat (value 2) is dropped here, so
    // holding the key gives one DOWN.
    if (event.type != EV_KEY || event.code >= key_code_count ||
        (event.value != 0 && event.value != 1)) {
        return nullptr;
    }
    const mutex_guard guard(state_lock);
    const bool is_shortcut_key =
        input_state.shortcut_configured && event.code == input_state.shortcut_key;
    if (event.value == 1) {
        // Recorded before modifiers_match, so a modifier used as the shortcut's key counts itself:
        // Left Ctrl as key matches with want_ctrl set, not without.
        input_state.key_down[event.code] = 1;
        if (is_shortcut_key && !input_state.shortcut_active && modifiers_match()) {
            input_state.shortcut_active = true;
            return "EVENT SHORTCUT DOWN";
        }
        return nullptr;
    }
    input_state.key_down[event.code] = 0;
    // Modifiers are not tested on release: if Ctrl goes up before the key, UP still follows when
    // the key does.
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
