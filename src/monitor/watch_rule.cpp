/*
 * Reduces the configured shortcuts to a bit set of key codes, then weighs devices, events and
 * shortcuts against such sets. The functions that build a rule read input_state.shortcuts, so
 * state_lock has to be held around them; the others work from their arguments. A rule is a
 * snapshot held by value: once the configuration changes, it has to be built again.
 */
#include "monitor/watch_rule.h"

#include <cstring>
#include <iterator>

namespace {

bool has_keyboard_keys(const key_bits &keys) {
    return key_bit_set(keys, KEY_A) && key_bit_set(keys, KEY_Z);
}

bool reports_shortcut_key(const key_bits &keys, const watch_rule &rule) {
    for (std::size_t w = 0; w < std::size(keys.words); ++w) {
        if ((keys.words[w] & rule.shortcut_keys.words[w]) != 0) {
            return true;
        }
    }
    return false;
}

void add_key(watch_rule &rule, std::uint16_t key) {
    // Key 272 sets bit 16 of word 4. The caller keeps `key` within the words, as nothing here
    // tests it.
    rule.shortcut_keys.words[key / 64] |= std::uint64_t{1} << (key % 64);
}

// The rule of the configured shortcuts but the one named `left_out`.
watch_rule rule_without(const char *left_out) {
    watch_rule rule{};
    // Slot 0 is the unnamed shortcut, which named_count leaves out, hence `<=`: two named ones
    // fill slots 0 to 2.
    for (unsigned i = 0; i <= input_state.named_count; ++i) {
        const shortcut_entry &shortcut = input_state.shortcuts[i];
        // Null leaves out none, whereas "" leaves out the unnamed shortcut.
        if (shortcut.configured &&
            (left_out == nullptr || std::strcmp(shortcut.name, left_out) != 0)) {
            add_key(rule, shortcut.key);
        }
    }
    return rule;
}

}  // namespace

watch_rule current_watch_rule() {
    return rule_without(nullptr);
}

watch_rule watch_rule_with(const shortcut_setting &setting) {
    // The shortcut's old key goes first: moving it from 30 to 31 keeps 30 only if another shortcut
    // uses it.
    watch_rule rule = rule_without(setting.name);
    if (setting.configured) {
        add_key(rule, setting.key);
    }
    return rule;
}

bool same_watch_rule(const watch_rule &a, const watch_rule &b) {
    return std::memcmp(a.shortcut_keys.words, b.shortcut_keys.words,
                       sizeof a.shortcut_keys.words) == 0;
}

watch_verdict judge_device(const device_facts &facts, const watch_rule &rule) {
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
    // Without the event types only a rejection is final; a match on keys alone stays undecided.
    if (by_keys == watch_verdict::left_out || facts.types_known) {
        return by_keys;
    }
    return watch_verdict::undecided;
}

bool stays_watched(const keyboard_entry &device, const watch_rule &rule) {
    return device.kind == watch_kind::keyboard || reports_shortcut_key(device.keys, rule);
}

key_bits keys_taken(watch_kind kind, const watch_rule &rule) {
    if (kind != watch_kind::keyboard) {
        return rule.shortcut_keys;
    }
    key_bits all;
    std::memset(all.words, 0xff, sizeof all.words);
    return all;
}

bool event_taken(watch_kind kind, const watch_rule &rule, const input_event &event) {
    if (kind == watch_kind::keyboard || event.type == EV_SYN) {
        return true;
    }
    // The range test comes first, so a code past the table never reaches the bit lookup.
    return event.type == EV_KEY && event.code < key_code_count &&
           key_bit_set(rule.shortcut_keys, event.code);
}

bool shortcut_visible(const keyboard_entry *devices, unsigned count,
                      const shortcut_entry &shortcut) {
    for (unsigned i = 0; i < count; ++i) {
        if (shortcut.configured ? key_bit_set(devices[i].keys, shortcut.key)
                                : devices[i].kind == watch_kind::keyboard) {
            return true;
        }
    }
    return false;
}
