/*
 * Decides from a device's facts and the shortcut configuration whether it is watched, which of its
 * keys count and whether the shortcut can be seen. The functions change no state, and all but
 * current_watch_rule work on their arguments alone. judge_device may answer undecided on partial
 * facts, so it can be asked again with fuller ones.
 */
#include "monitor/watch_rule.h"

#include <cstring>

namespace {

bool has_keyboard_keys(const key_bits &keys) {
    return key_bit_set(keys, KEY_A) && key_bit_set(keys, KEY_Z);
}

bool reports_shortcut_key(const key_bits &keys, const watch_rule &rule) {
    return rule.shortcut_configured && key_bit_set(keys, rule.shortcut_key);
}

}  // namespace

watch_rule current_watch_rule() {
    return watch_rule{input_state.shortcut_configured, input_state.shortcut_key};
}

watch_rule watch_rule_of(const shortcut_setting &setting) {
    return watch_rule{setting.configured, setting.configured ? setting.key : std::uint16_t{0}};
}

// The key is ignored while both are off: {false, 30} equals {false, 0}, as current_watch_rule can
// still carry an old key.
bool same_watch_rule(const watch_rule &a, const watch_rule &b) {
    return a.shortcut_configured == b.shortcut_configured &&
           (!a.shortcut_configured || a.shortcut_key == b.shortcut_key);
}

watch_verdict judge_device(const device_facts &facts, const watch_rule &rule) {
    // Tested first, since the helper's own keyboard has A and Z and would otherwise pass as a
    // keyboard.
    if (facts.name_known && std::strcmp(facts.name, virtual_keyboard_name) == 0) {
        return watch_verdict::left_out;
    }
    if (facts.types_known && ((facts.types >> EV_KEY) & 1U) == 0) {
        return watch_verdict::left_out;
    }
    if (!facts.keys_known) {
        return watch_verdict::undecided;
    }
    watch_verdict by_keys = watch_verdict::left_out;
    if (has_keyboard_keys(facts.keys)) {
        by_keys = watch_verdict::keyboard;
    } else if (reports_shortcut_key(facts.keys, rule)) {
        by_keys = watch_verdict::shortcut_device;
    }
    // Without A and Z or the shortcut's key, no event types could change the answer. A positive
    // verdict needs EV_KEY confirmed, so unknown types leave it undecided.
    if (by_keys == watch_verdict::left_out || facts.types_known) {
        return by_keys;
    }
    return watch_verdict::undecided;
}

bool stays_watched(const keyboard_entry &device, const watch_rule &rule) {
    return device.kind == watch_kind::keyboard || reports_shortcut_key(device.keys, rule);
}

key_bits keys_taken(watch_kind kind, const watch_rule &rule) {
    key_bits keys{};
    if (kind == watch_kind::keyboard) {
        std::memset(keys.words, 0xff, sizeof keys.words);
    } else if (rule.shortcut_configured) {
        // Key 275 sets bit 19 of word 4, as 4 * 64 + 19 = 275. The 64-bit one is needed for shifts
        // up to 63.
        keys.words[rule.shortcut_key / 64] = std::uint64_t{1} << (rule.shortcut_key % 64);
    }
    return keys;
}

bool event_taken(watch_kind kind, const watch_rule &rule, const input_event &event) {
    if (kind == watch_kind::keyboard || event.type == EV_SYN) {
        return true;
    }
    // Codes are numbered per event type, so the type must match too: EV_REL code 1 is REL_Y, while
    // EV_KEY code 1 is KEY_ESC.
    return event.type == EV_KEY && rule.shortcut_configured && event.code == rule.shortcut_key;
}

bool shortcut_visible(const keyboard_entry *devices, unsigned count, const watch_rule &rule) {
    for (unsigned i = 0; i < count; ++i) {
        // With a shortcut configured, a watched keyboard that lacks its key does not count. An
        // empty table gives false.
        if (rule.shortcut_configured ? key_bit_set(devices[i].keys, rule.shortcut_key)
                                     : devices[i].kind == watch_kind::keyboard) {
            return true;
        }
    }
    return false;
}
