#include "monitor/watch_rule.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "monitor/input_state.h"
#include "monitor/shortcut.h"

namespace {

key_bits keys_of(std::initializer_list<unsigned> codes) {
    key_bits keys{};
    for (const unsigned code : codes) {
        // Code 767 lands in word 11 as bit 63, and BTN_SIDE, 275, in word 4 as bit 19. Codes must
        // stay within the range of key_bits, as nothing is checked here.
        keys.words[code / 64] |= std::uint64_t{1} << (code % 64);
    }
    return keys;
}

// A null name stands for a device whose name could not be read. Types and keys count as known
// here; unknown_types and unknown_keys take that back.
device_facts facts(const char *name, bool key_events, std::initializer_list<unsigned> codes) {
    device_facts known{};
    known.name_known = name != nullptr;
    if (name != nullptr) {
        std::snprintf(known.name, sizeof known.name, "%s", name);
    }
    known.types_known = true;
    // Bit 0 is EV_SYN and bit 1 is EV_KEY, so the mask is 3 with key events and 1 without.
    known.types = key_events ? (std::uint64_t{1} << EV_KEY) | 1U : 1U;
    known.keys_known = true;
    known.keys = keys_of(codes);
    return known;
}

struct judge_case {
    const char *name;
    device_facts known;
    watch_rule rule;
    watch_verdict verdict;
};

void PrintTo(const judge_case &c, std::ostream *out) {
    *out << c.name;
}

class JudgeDevice : public ::testing::TestWithParam<judge_case> {};

TEST_P(JudgeDevice, FollowsTheRule) {
    const judge_case &c = GetParam();
    EXPECT_EQ(static_cast<int>(judge_device(c.known, c.rule)), static_cast<int>(c.verdict));
}

watch_rule rule_of(std::initializer_list<unsigned> codes) {
    return watch_rule{keys_of(codes)};
}

const watch_rule no_shortcut = rule_of({});
const watch_rule side_button = rule_of({BTN_SIDE});
const watch_rule space = rule_of({KEY_SPACE});

// Works on a copy and leaves the key bits in place, so the verdict must heed the flag and not the
// bits.
device_facts unknown_keys(device_facts known) {
    known.keys_known = false;
    return known;
}

device_facts unknown_types(device_facts known) {
    known.types_known = false;
    return known;
}

INSTANTIATE_TEST_SUITE_P(
    Devices, JudgeDevice,
    ::testing::Values(
        judge_case{"Keyboard", facts("kbd", true, {KEY_A, KEY_Z}), no_shortcut,
                   watch_verdict::keyboard},
        judge_case{"KeyboardWithoutTheShortcutKey", facts("kbd", true, {KEY_A, KEY_Z}), side_button,
                   watch_verdict::keyboard},
        judge_case{"OwnKeyboard", facts(virtual_keyboard_name, true, {KEY_A, KEY_Z, BTN_SIDE}),
                   side_button, watch_verdict::left_out},
        judge_case{"NameUnknownCountsNotAgainstIt", facts(nullptr, true, {KEY_A, KEY_Z}),
                   no_shortcut, watch_verdict::keyboard},
        judge_case{"MouseWithTheButton", facts("mouse", true, {BTN_LEFT, BTN_SIDE}), side_button,
                   watch_verdict::shortcut_device},
        judge_case{"MouseWithoutAShortcut", facts("mouse", true, {BTN_LEFT, BTN_SIDE}), no_shortcut,
                   watch_verdict::left_out},
        judge_case{"MouseForAnotherKey", facts("mouse", true, {BTN_LEFT, BTN_SIDE}), space,
                   watch_verdict::left_out},
        judge_case{"OnlyA", facts("a", true, {KEY_A}), no_shortcut, watch_verdict::left_out},
        judge_case{"OnlyZ", facts("z", true, {KEY_Z}), no_shortcut, watch_verdict::left_out},
        judge_case{"KeysWithoutKeyEvents", facts("odd", false, {KEY_A, KEY_Z, BTN_SIDE}),
                   side_button, watch_verdict::left_out},
        judge_case{"SysfsWithoutKeys", unknown_keys(facts("x", true, {})), side_button,
                   watch_verdict::undecided},
        judge_case{"SysfsWithoutTypes", unknown_types(facts("x", true, {BTN_SIDE})), side_button,
                   watch_verdict::undecided},
        judge_case{"SysfsWithoutTypesButKeysRuleItOut", unknown_types(facts("x", true, {BTN_LEFT})),
                   side_button, watch_verdict::left_out},
        judge_case{"KeyCode767", facts("x", true, {767}), rule_of({767}),
                   watch_verdict::shortcut_device}),
    [](const auto &test) { return std::string(test.param.name); });

TEST(WatchRule, OtherDevicesGiveOnlyTheShortcutKey) {
    input_event event{};
    event.type = EV_KEY;
    for (const unsigned code : {unsigned{KEY_LEFTCTRL}, unsigned{BTN_LEFT}, unsigned{BTN_EXTRA}}) {
        event.code = static_cast<std::uint16_t>(code);
        EXPECT_FALSE(event_taken(watch_kind::shortcut_device, side_button, event)) << code;
        EXPECT_TRUE(event_taken(watch_kind::keyboard, side_button, event)) << code;
    }
    event.code = BTN_SIDE;
    EXPECT_TRUE(event_taken(watch_kind::shortcut_device, side_button, event));
    EXPECT_FALSE(event_taken(watch_kind::shortcut_device, no_shortcut, event));
    event.type = EV_REL;
    event.code = REL_X;
    EXPECT_FALSE(event_taken(watch_kind::shortcut_device, side_button, event));
    event.type = EV_SYN;
    // The kernel sends this when it had to drop events, so it must get through from any watched
    // device, or the key state would go stale unnoticed.
    event.code = SYN_DROPPED;
    EXPECT_TRUE(event_taken(watch_kind::shortcut_device, side_button, event));

    // The mask must agree with event_taken: for a shortcut device a single bit, for a keyboard the
    // whole range, tested at both ends.
    const key_bits taken = keys_taken(watch_kind::shortcut_device, side_button);
    for (unsigned code = 0; code < key_code_count; ++code) {
        EXPECT_EQ(key_bit_set(taken, code), code == BTN_SIDE) << code;
    }
    const key_bits all = keys_taken(watch_kind::keyboard, side_button);
    EXPECT_TRUE(key_bit_set(all, 0) && key_bit_set(all, 767));
}

// A key's bit lies where the kernel puts it in EVIOCGBIT's and EVIOCGKEY's
// answers: bit (code % 64) of 64-bit word (code / 64), and no other code
// reads it.
TEST(WatchRule, KeyBitsFollowTheKernelsLayout) {
    for (unsigned code = 0; code < key_code_count; ++code) {
        const key_bits keys = keys_of({code});
        unsigned set = 0;
        for (unsigned other = 0; other < key_code_count; ++other) {
            set += key_bit_set(keys, other) ? 1 : 0;
        }
        EXPECT_TRUE(key_bit_set(keys, code)) << code;
        EXPECT_EQ(set, 1U) << code;
    }
}

TEST(WatchRule, ShortcutVisibleWhenADeviceCanReportItsKey) {
    keyboard_entry devices[2] = {};
    devices[0].kind = watch_kind::keyboard;
    devices[0].keys = keys_of({KEY_A, KEY_Z, KEY_SPACE});
    devices[1].kind = watch_kind::shortcut_device;
    devices[1].keys = keys_of({BTN_LEFT, BTN_SIDE});
    shortcut_entry unconfigured{};
    shortcut_entry on_space{};
    on_space.configured = true;
    on_space.key = KEY_SPACE;
    shortcut_entry on_side_button = on_space;
    on_side_button.key = BTN_SIDE;
    EXPECT_TRUE(shortcut_visible(devices, 1, unconfigured));
    EXPECT_TRUE(shortcut_visible(devices, 1, on_space));
    EXPECT_FALSE(shortcut_visible(devices, 1, on_side_button));
    EXPECT_TRUE(shortcut_visible(devices, 2, on_side_button));
    EXPECT_FALSE(shortcut_visible(devices + 1, 1, unconfigured));
    EXPECT_FALSE(shortcut_visible(devices, 0, unconfigured));
    EXPECT_TRUE(stays_watched(devices[0], side_button));
    EXPECT_TRUE(stays_watched(devices[1], side_button));
    EXPECT_FALSE(stays_watched(devices[1], space));
    EXPECT_FALSE(stays_watched(devices[1], no_shortcut));
}

// The rule of several shortcuts is the union of their keys, whichever
// shortcut each belongs to: the unnamed one's too, the last named one's too,
// and no key of a shortcut switched off.
TEST(WatchRule, TheKeysOfEveryConfiguredShortcutCount) {
    {
        const mutex_guard guard(state_lock);
        input_state = input_state_record{};
    }
    const auto rule_is = [](const watch_rule &rule, std::initializer_list<unsigned> codes) {
        return same_watch_rule(rule, rule_of(codes));
    };
    for (const char *line : {"SHORTCUT 57 1 0 0 0", "SHORTCUT side 275 0 0 0 0",
                             "SHORTCUT cancel 1 0 0 0 0", "SHORTCUT last 767 0 1 0 0"}) {
        ASSERT_TRUE(parse_shortcut_command(line)) << line;
    }
    const auto with = [](const char *line) {
        shortcut_setting setting{};
        EXPECT_TRUE(read_shortcut_command(line, setting)) << line;
        return watch_rule_with(setting);
    };
    const mutex_guard guard(state_lock);
    EXPECT_TRUE(rule_is(current_watch_rule(), {57, BTN_SIDE, KEY_ESC, 767}));
    EXPECT_FALSE(rule_is(current_watch_rule(), {57, BTN_SIDE, KEY_ESC}));
    EXPECT_TRUE(rule_is(with("SHORTCUT side OFF"), {57, KEY_ESC, 767}));
    EXPECT_TRUE(rule_is(with("SHORTCUT OFF"), {BTN_SIDE, KEY_ESC, 767}));
    EXPECT_TRUE(rule_is(with("SHORTCUT cancel 30 0 0 0 0"), {57, BTN_SIDE, 30, 767}));
    EXPECT_TRUE(rule_is(with("SHORTCUT new 128 0 0 0 0"), {57, BTN_SIDE, KEY_ESC, 767, 128}));
    EXPECT_TRUE(rule_is(with("SHORTCUT cancel 1 1 1 1 1"), {57, BTN_SIDE, KEY_ESC, 767}))
        << "other modifiers, the same keys";
    EXPECT_TRUE(rule_is(with("SHORTCUT gone OFF"), {57, BTN_SIDE, KEY_ESC, 767}));
    // A device stays watched while it can report any of them.
    keyboard_entry pedal{};
    pedal.kind = watch_kind::shortcut_device;
    pedal.keys = keys_of({KEY_ESC, 300});
    EXPECT_TRUE(stays_watched(pedal, current_watch_rule()));
    EXPECT_FALSE(stays_watched(pedal, with("SHORTCUT cancel OFF")));
    const key_bits taken = keys_taken(watch_kind::shortcut_device, current_watch_rule());
    EXPECT_TRUE(same_watch_rule(watch_rule{taken}, current_watch_rule()));
    input_state = input_state_record{};
}

// Without a monitor thread (no request pipe), a SHORTCUT for another key is
// applied on the spot, and its capture is that of the devices as they are.
TEST(WatchRule, HandlerWithoutMonitorAnswersAtOnce) {
    {
        const mutex_guard guard(state_lock);
        input_state = input_state_record{};
        input_state.keyboard_count = 1;
        input_state.keyboards[0].kind = watch_kind::keyboard;
        input_state.keyboards[0].keys = keys_of({KEY_A, KEY_Z, KEY_SPACE});
        input_state.keyboards[0].fd = -1;
        input_state.keyboards[0].query_fd = -1;
    }
    EXPECT_STREQ(handle_shortcut_command("SHORTCUT 57 1 0 0 0").text, "OK SHORTCUT capture=1");
    EXPECT_STREQ(handle_shortcut_command("SHORTCUT 275 0 0 0 0").text, "OK SHORTCUT capture=0");
    EXPECT_STREQ(handle_shortcut_command("SHORTCUT OFF").text, "OK SHORTCUT capture=1");
    EXPECT_STREQ(handle_shortcut_command("SHORTCUT 767 0 0 0 0").text, "OK SHORTCUT capture=0");
    const mutex_guard guard(state_lock);
    EXPECT_TRUE(input_state.shortcuts[0].configured);
    EXPECT_EQ(input_state.shortcuts[0].key, 767);
    input_state = input_state_record{};
}

}  // namespace
