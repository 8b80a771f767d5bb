#include "monitor/shortcut.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "helper/key_chord.h"
#include "monitor/input_state.h"
#include "monitor/watch_request.h"
#include "monitor/watch_rule.h"

namespace {

// ---- The lines -----------------------------------------------------------------

// Adds `event` ("EVENT SHORTCUT DOWN", ...) for `shortcut`: the unnamed
// shortcut's lines are the bare event, a named one's carry its name.
void add_event(shortcut_lines &lines, const char *event, const shortcut_entry &shortcut) {
    std::snprintf(lines.text[lines.count++], shortcut_line_size, "%s%s%s", event,
                  shortcut.name[0] != '\0' ? " " : "", shortcut.name);
}

// ---- The table -----------------------------------------------------------------

// The configured shortcuts and the unnamed one, in table order. Caller holds
// state_lock.
unsigned shortcut_count() {
    return 1 + input_state.named_count;
}

// The entry of the shortcut named `name` ("" for the unnamed one), or null
// for a name that is not configured. Caller holds state_lock.
shortcut_entry *find_shortcut(const char *name) {
    for (unsigned i = 0; i < shortcut_count(); ++i) {
        if (std::strcmp(input_state.shortcuts[i].name, name) == 0) {
            return &input_state.shortcuts[i];
        }
    }
    return nullptr;
}

// Forgets a named shortcut; those after it move up, keeping their order.
void forget_named(const shortcut_entry *shortcut) {
    const auto index = static_cast<unsigned>(shortcut - input_state.shortcuts);
    for (unsigned i = index; i < input_state.named_count; ++i) {
        input_state.shortcuts[i] = input_state.shortcuts[i + 1];
    }
    input_state.shortcuts[input_state.named_count--] = shortcut_entry{};
}

bool same_chord(const shortcut_entry &shortcut, const shortcut_setting &setting) {
    return shortcut.key == setting.key && shortcut.want_ctrl == setting.want_ctrl &&
           shortcut.want_alt == setting.want_alt && shortcut.want_shift == setting.want_shift &&
           shortcut.want_meta == setting.want_meta;
}

// ---- The lines read ------------------------------------------------------------

bool name_start(char c) {
    return c >= 'a' && c <= 'z';
}

bool name_character(char c) {
    return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Reads the name that begins at `text` into `name` and moves `text` past
// it; false unless it is one (1 to 16 characters).
bool scan_name(const char *&text, char (&name)[shortcut_name_size]) {
    std::size_t length = 0;
    while (name_character(text[length])) {
        ++length;
    }
    if (!name_start(text[0]) || length >= shortcut_name_size) {
        return false;
    }
    std::memcpy(name, text, length);
    name[length] = '\0';
    text += length;
    return true;
}

// ---- The matcher ---------------------------------------------------------------

bool group_down(std::uint16_t left, std::uint16_t right) {
    return input_state.key_down[left] != 0 || input_state.key_down[right] != 0;
}

// Caller holds state_lock.
bool modifiers_match(const shortcut_entry &shortcut) {
    return group_down(KEY_LEFTCTRL, KEY_RIGHTCTRL) == shortcut.want_ctrl &&
           group_down(KEY_LEFTALT, KEY_RIGHTALT) == shortcut.want_alt &&
           group_down(KEY_LEFTSHIFT, KEY_RIGHTSHIFT) == shortcut.want_shift &&
           group_down(KEY_LEFTMETA, KEY_RIGHTMETA) == shortcut.want_meta;
}

}  // namespace

bool read_shortcut_command(const char *text, shortcut_setting &setting) {
    setting = shortcut_setting{};
    if (std::strcmp(text, "SHORTCUT OFF") == 0) {
        return true;
    }
    if (std::strncmp(text, "SHORTCUT", 8) != 0) {
        return false;
    }
    // A name follows the word's one space at once; without one the fields
    // follow the word as they always did.
    const char *fields = text + 8;
    if (fields[0] == ' ' && name_start(fields[1])) {
        ++fields;
        if (!scan_name(fields, setting.name)) {
            return false;
        }
        if (std::strcmp(fields, " OFF") == 0) {
            return true;
        }
        if (std::isspace(static_cast<unsigned char>(fields[0])) == 0) {
            return false;
        }
    }
    // "%u %d %d %d %d %c" with exactly five conversions.
    key_chord chord{};
    if (!scan_key_chord(fields, chord)) {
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

const char *shortcut_refusal(const shortcut_setting &setting) {
    if (!setting.configured) {
        return nullptr;
    }
    const shortcut_entry *own = find_shortcut(setting.name);
    if (own == nullptr && input_state.named_count == max_named_shortcuts) {
        return "ERR too many shortcuts";
    }
    for (unsigned i = 0; i < shortcut_count(); ++i) {
        const shortcut_entry &other = input_state.shortcuts[i];
        if (&other != own && other.configured && same_chord(other, setting)) {
            return "ERR shortcut in use";
        }
    }
    return nullptr;
}

void apply_shortcut_setting(const shortcut_setting &setting) {
    shortcut_entry *shortcut = find_shortcut(setting.name);
    if (setting.name[0] != '\0' && !setting.configured) {
        if (shortcut != nullptr) {
            forget_named(shortcut);
        }
        return;
    }
    if (shortcut == nullptr) {
        shortcut = &input_state.shortcuts[++input_state.named_count];
        *shortcut = shortcut_entry{};
        std::memcpy(shortcut->name, setting.name, sizeof shortcut->name);
    }
    if (setting.configured) {
        shortcut->key = setting.key;
        shortcut->want_ctrl = setting.want_ctrl;
        shortcut->want_alt = setting.want_alt;
        shortcut->want_shift = setting.want_shift;
        shortcut->want_meta = setting.want_meta;
    }
    shortcut->configured = setting.configured;
    shortcut->active = false;
    shortcut->capture_available =
        shortcut_visible(input_state.keyboards, input_state.keyboard_count, *shortcut);
}

bool shortcut_capture(const shortcut_setting &setting) {
    const shortcut_entry *shortcut = find_shortcut(setting.name);
    return shortcut != nullptr && shortcut->capture_available;
}

bool parse_shortcut_command(const char *text) {
    shortcut_setting setting{};
    if (!read_shortcut_command(text, setting)) {
        return false;
    }
    const mutex_guard guard(state_lock);
    if (shortcut_refusal(setting) != nullptr) {
        return false;
    }
    apply_shortcut_setting(setting);
    return true;
}

namespace {

// The reply to a configuration: the unnamed shortcut's as it always was, a
// named one's with its name.
reply_line configured_reply(const shortcut_setting &setting, bool capture) {
    if (setting.name[0] == '\0') {
        return make_reply(capture ? "OK SHORTCUT capture=1" : "OK SHORTCUT capture=0");
    }
    reply_line reply{};
    if (!setting.configured) {
        std::snprintf(reply.text, sizeof reply.text, "OK SHORTCUT %s OFF", setting.name);
    } else if (capture) {
        std::snprintf(reply.text, sizeof reply.text, "OK SHORTCUT %s capture=1", setting.name);
    } else {
        std::snprintf(reply.text, sizeof reply.text, "OK SHORTCUT %s capture=0", setting.name);
    }
    return reply;
}

// What the main thread settles of a setting on its own, under state_lock.
struct first_step {
    const char *refusal;  // the reply that refuses it, or null
    bool applied;         // it left the watched set as it is, and is applied
    bool capture;         // once applied
};

// Refuses `setting`, or applies it if it leaves the watched set as it is
// (only the modifiers change, or the keys of the shortcuts stay the same).
first_step settle_on_the_spot(const shortcut_setting &setting) {
    const mutex_guard guard(state_lock);
    first_step step{shortcut_refusal(setting), false, false};
    if (step.refusal == nullptr &&
        same_watch_rule(watch_rule_with(setting), current_watch_rule())) {
        apply_shortcut_setting(setting);
        step.applied = true;
        step.capture = shortcut_capture(setting);
    }
    return step;
}

}  // namespace

reply_line handle_shortcut_command(const char *text) {
    shortcut_setting setting{};
    if (!read_shortcut_command(text, setting)) {
        return make_reply("ERR invalid shortcut configuration");
    }
    const first_step step = settle_on_the_spot(setting);
    if (step.refusal != nullptr) {
        return make_reply(step.refusal);
    }
    if (step.applied) {
        return configured_reply(setting, step.capture);
    }
    // Another key among the shortcuts': the monitor thread, which owns the
    // table of devices, watches the new set before the reply goes out, so
    // the first press after it is seen. Only this thread configures, so what
    // shortcut_refusal let through still holds when the monitor applies it.
    bool capture = false;
    switch (request_watch_change(setting, capture)) {
        case watch_request_outcome::carried_out:
            return configured_reply(setting, capture);
        case watch_request_outcome::cut_short:
            return reply_line{};
        case watch_request_outcome::no_monitor:
            break;
    }
    const mutex_guard guard(state_lock);
    apply_shortcut_setting(setting);
    return configured_reply(setting, shortcut_capture(setting));
}

void add_shortcut_lines(line_batch &batch, const shortcut_lines &lines) {
    for (unsigned i = 0; i < lines.count; ++i) {
        add_line(batch, lines.text[i]);
    }
}

void match_key_event(const input_event &event, shortcut_lines &lines) {
    if (event.type != EV_KEY || event.code >= key_code_count ||
        (event.value != 0 && event.value != 1)) {
        return;
    }
    const mutex_guard guard(state_lock);
    const bool press = event.value == 1;
    input_state.key_down[event.code] = press ? 1 : 0;
    for (unsigned i = 0; i < shortcut_count(); ++i) {
        shortcut_entry &shortcut = input_state.shortcuts[i];
        if (!shortcut.configured || shortcut.key != event.code || shortcut.active == press) {
            continue;
        }
        // The modifiers count only as the key goes down; its release ends
        // the shortcut whatever they do.
        if (press && !modifiers_match(shortcut)) {
            continue;
        }
        shortcut.active = press;
        add_event(lines, press ? "EVENT SHORTCUT DOWN" : "EVENT SHORTCUT UP", shortcut);
    }
}

void handle_key_event(const input_event &event) {
    shortcut_lines lines;
    match_key_event(event, lines);
    for (unsigned i = 0; i < lines.count; ++i) {
        emit_line(lines.text[i]);
    }
}

void end_released_shortcuts(shortcut_lines &lines) {
    for (unsigned i = 0; i < shortcut_count(); ++i) {
        shortcut_entry &shortcut = input_state.shortcuts[i];
        if (shortcut.active && input_state.key_down[shortcut.key] == 0) {
            shortcut.active = false;
            add_event(lines, "EVENT SHORTCUT UP", shortcut);
        }
    }
}

void refresh_capture(bool announce, shortcut_lines &lines) {
    for (unsigned i = 0; i < shortcut_count(); ++i) {
        shortcut_entry &shortcut = input_state.shortcuts[i];
        const bool was_available = shortcut.capture_available;
        shortcut.capture_available =
            shortcut_visible(input_state.keyboards, input_state.keyboard_count, shortcut);
        if (announce && shortcut.capture_available != was_available) {
            add_event(
                lines,
                shortcut.capture_available ? "EVENT CAPTURE READY" : "EVENT CAPTURE UNAVAILABLE",
                shortcut);
        }
    }
}
