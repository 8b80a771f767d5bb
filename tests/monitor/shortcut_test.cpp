#include "monitor/shortcut.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "monitor/discovery.h"
#include "monitor/input_state.h"
#include "support/capture.h"
#include "support/key_events.h"

namespace {

// The state outlives a single test, so held keys or an active shortcut would leak into the next
// one. The guard is released on return, before the caller goes on to the parser.
void reset_state() {
    const mutex_guard guard(state_lock);
    input_state = input_state_record{};
}

struct parse_case {
    const char *line;
    bool accepted;
};

void PrintTo(const parse_case &c, std::ostream *out) {
    *out << '"' << c.line << '"';
}

class ShortcutParse : public ::testing::TestWithParam<parse_case> {};

TEST_P(ShortcutParse, AcceptsExactlyTheValidLines) {
    reset_state();
    const parse_case &c = GetParam();
    EXPECT_EQ(parse_shortcut_command(c.line), c.accepted) << '"' << c.line << '"';
    const mutex_guard guard(state_lock);
    if (!c.accepted) {
        EXPECT_FALSE(input_state.shortcuts[0].configured) << "a rejected line changed the state";
        EXPECT_EQ(input_state.named_count, 0U) << "a rejected line changed the state";
    }
}

// "SHORTCUT57" passes because the blank in the format also matches no white space, while "OFF "
// fails because OFF is compared as a whole. Wrapping would turn the oversized numbers into
// harmless-looking ones: 4294967297 into the flag 1, -4294967295 into key 1, 4294967296 into key
// 0. "0x39" fails since the decimal number ends after the 0, and "0057" is decimal 57.
INSTANTIATE_TEST_SUITE_P(
    Lines, ShortcutParse,
    ::testing::Values(
        parse_case{"SHORTCUT 57 1 0 0 0", true}, parse_case{"SHORTCUT 57 1 0 0 0 x", false},
        parse_case{"SHORTCUT 57 1 0 0 0x", false}, parse_case{"SHORTCUT 57 1 0 0", false},
        parse_case{"SHORTCUT 57 1 0", false}, parse_case{"SHORTCUT 767 0 0 0 0", true},
        parse_case{"SHORTCUT 768 0 0 0 0", false}, parse_case{"SHORTCUT 57 2 0 0 0", false},
        parse_case{"SHORTCUT 57 0 0 0 -1", false}, parse_case{"SHORTCUT -1 0 0 0 0", false},
        parse_case{"SHORTCUT 57 1 0 0 0   \t ", true}, parse_case{"SHORTCUT \t57\t1  0 0\v0", true},
        parse_case{"SHORTCUT off", false}, parse_case{"SHORTCUT OFF ", false},
        parse_case{"SHORTCUT ", false}, parse_case{"SHORTCUT +57 +1 -0 0 0", true},
        parse_case{"SHORTCUT -0 0 0 0 0", true}, parse_case{"SHORTCUT - 57 1 0 0 0", false},
        parse_case{"SHORTCUT 5a 1 0 0 0", false}, parse_case{"SHORTCUT 0x39 1 0 0 0", false},
        parse_case{"SHORTCUT57 1 0 0 0", true}, parse_case{" SHORTCUT 57 1 0 0 0", false},
        // Numbers that do not fit their field are refused, never wrapped.
        parse_case{"SHORTCUT 57 4294967297 0 0 0", false},
        parse_case{"SHORTCUT -4294967295 1 0 0 0", false},
        parse_case{"SHORTCUT 4294967296 0 0 0 0", false},
        parse_case{"SHORTCUT 57 1 0 0 18446744073709551617", false},
        parse_case{"SHORTCUT 99999999999999999999999999999 0 0 0 0", false},
        parse_case{"SHORTCUT 0057 01 0 0 0", true}));

TEST(ShortcutParse, StoresKeyAndFlags) {
    reset_state();
    ASSERT_TRUE(parse_shortcut_command("SHORTCUT 30 0 1 1 0"));
    const mutex_guard guard(state_lock);
    const shortcut_entry &unnamed = input_state.shortcuts[0];
    EXPECT_TRUE(unnamed.configured);
    EXPECT_STREQ(unnamed.name, "");
    EXPECT_EQ(unnamed.key, 30);
    EXPECT_FALSE(unnamed.want_ctrl);
    EXPECT_TRUE(unnamed.want_alt);
    EXPECT_TRUE(unnamed.want_shift);
    EXPECT_FALSE(unnamed.want_meta);
    EXPECT_EQ(input_state.named_count, 0U);
}

// One step of a matcher scenario: a key event and the line it must produce
// ("" for none).
struct key_step {
    unsigned short code;
    // 1 is a press, 0 a release and 2 an automatic repeat.
    int value;
    const char *expected;
};

// The steps run in order on one state, so each depends on the keys left down by those before it.
struct matcher_case {
    const char *name;
    const char *configuration;
    std::vector<key_step> steps;
};

// Without the newline, since the output is compared as separate lines.
constexpr const char *down = "EVENT SHORTCUT DOWN";
constexpr const char *up = "EVENT SHORTCUT UP";

void PrintTo(const matcher_case &c, std::ostream *out) {
    *out << c.configuration;
}

class Matcher : public ::testing::TestWithParam<matcher_case> {};

TEST_P(Matcher, EmitsExactlyTheExpectedLines) {
    reset_state();
    const matcher_case &c = GetParam();
    // A refused configuration would make every later step meaningless, so the test stops here.
    ASSERT_TRUE(parse_shortcut_command(c.configuration));
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const key_step &step = c.steps[i];
        const auto lines = capture_lines([&] {
            input_event event{};
            event.type = EV_KEY;
            event.code = step.code;
            event.value = step.value;
            handle_key_event(event);
        });
        // An empty expected string becomes an empty list: the step must emit no line at all, which
        // differs from emitting one blank line.
        const std::vector<std::string> expected =
            *step.expected ? std::vector<std::string>{step.expected} : std::vector<std::string>{};
        EXPECT_EQ(lines, expected)
            << "step " << i << ": key " << step.code << " value " << step.value;
    }
}

// Either key of a modifier pair counts: 29 or 97 for Ctrl, 42 or 54 for Shift, 125 or 126 for
// Meta. The groups must match exactly, so an unwanted one blocks as much as a missing one. They
// matter only at the press: in UpOnlyAtKeyRelease, letting go of 29 says nothing and the release
// of 57 gives UP. In ModifierAsShortcutKey the press of 125 itself fulfils the wanted Meta. A
// press that was blocked stays without effect until the key is released and pressed again.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, Matcher,
    ::testing::Values(
        matcher_case{"ForbiddenShiftBlocks",
                     "SHORTCUT 57 1 0 0 0",
                     {{29, 1, ""}, {42, 1, ""}, {57, 1, ""}, {57, 0, ""}}},
        matcher_case{"RightCtrlCounts", "SHORTCUT 57 1 0 0 0", {{97, 1, ""}, {57, 1, down}}},
        matcher_case{"UpOnlyAtKeyRelease",
                     "SHORTCUT 57 1 0 0 0",
                     {{29, 1, ""}, {57, 1, down}, {29, 0, ""}, {57, 0, up}}},
        matcher_case{"AutoRepeatIgnored",
                     "SHORTCUT 57 1 0 0 0",
                     {{29, 1, ""},
                      {57, 1, down},
                      {57, 2, ""},
                      {57, 2, ""},
                      {57, 1, ""},
                      {57, 0, up},
                      {57, 0, ""}}},
        matcher_case{"NoModifierShortcut",
                     "SHORTCUT 88 0 0 0 0",
                     {{125, 1, ""},
                      {88, 1, ""},
                      {88, 0, ""},
                      {125, 0, ""},
                      {88, 1, down},
                      {88, 0, up},
                      {100, 1, ""},
                      {88, 1, ""}}},
        matcher_case{"MissingWantedGroupBlocks",
                     "SHORTCUT 30 1 1 0 0",
                     {{29, 1, ""}, {30, 1, ""}, {30, 0, ""}, {56, 1, ""}, {30, 1, down}}},
        matcher_case{
            "ModifierAsShortcutKey", "SHORTCUT 125 0 0 0 1", {{125, 1, down}, {125, 0, up}}},
        matcher_case{"PressAgainAfterRelease",
                     "SHORTCUT 57 1 0 0 0",
                     {{29, 1, ""}, {57, 1, down}, {57, 0, up}, {57, 1, down}, {57, 0, up}}},
        matcher_case{"KeyOutOfRangeIgnored", "SHORTCUT 57 0 0 0 0", {{768, 1, ""}, {57, 1, down}}},
        // A repeat is no press, also of a key that went down before its modifier.
        matcher_case{"RepeatAfterTheModifierIsNoPress",
                     "SHORTCUT 57 1 0 0 0",
                     {{57, 1, ""}, {29, 1, ""}, {57, 2, ""}, {57, 0, ""}, {57, 1, down}}},
        matcher_case{"RightShiftAndRightMetaCount",
                     "SHORTCUT 30 0 0 1 1",
                     {{54, 1, ""}, {30, 1, ""}, {126, 1, ""}, {30, 0, ""}, {30, 1, down}}},
        matcher_case{
            "RightShiftBlocks",
            "SHORTCUT 57 1 0 0 0",
            {{29, 1, ""}, {54, 1, ""}, {57, 1, ""}, {57, 0, ""}, {54, 0, ""}, {57, 1, down}}},
        matcher_case{
            "RightMetaBlocks",
            "SHORTCUT 57 1 0 0 0",
            {{29, 1, ""}, {126, 1, ""}, {57, 1, ""}, {57, 0, ""}, {126, 0, ""}, {57, 1, down}}}),
    [](const auto &test) { return std::string(test.param.name); });

TEST(Matcher, OffSilencesTheOldKey) {
    reset_state();
    ASSERT_TRUE(parse_shortcut_command("SHORTCUT 57 0 0 0 0"));
    EXPECT_EQ(press(57, 1), std::vector<std::string>{down});
    // OFF also clears the active shortcut, so the release of the key still held has no DOWN left
    // to answer.
    ASSERT_TRUE(parse_shortcut_command("SHORTCUT OFF"));
    EXPECT_TRUE(press(57, 0).empty()) << "OFF while held ends the shortcut without UP";
    EXPECT_TRUE(press(57, 1).empty());
    EXPECT_TRUE(press(57, 0).empty());
}

TEST(Matcher, ReconfiguringWhileHeldDropsTheActiveShortcutSilently) {
    reset_state();
    ASSERT_TRUE(parse_shortcut_command("SHORTCUT 57 0 0 0 0"));
    EXPECT_EQ(press(57, 1), std::vector<std::string>{down});
    // Sending the same line again is still a new configuration: it ends the active shortcut, and
    // DOWN comes only at the next press.
    ASSERT_TRUE(parse_shortcut_command("SHORTCUT 57 0 0 0 0"));
    EXPECT_TRUE(press(57, 0).empty());
    EXPECT_EQ(press(57, 1), std::vector<std::string>{down});
}

TEST(Matcher, IgnoresOtherEventTypes) {
    reset_state();
    ASSERT_TRUE(parse_shortcut_command("SHORTCUT 57 0 0 0 0"));
    EXPECT_TRUE(press(57, 1, EV_MSC).empty());
    EXPECT_TRUE(press(SYN_REPORT, 0, EV_SYN).empty());
    // The shortcut forbids Ctrl, so if this event were taken for key 29, the press below would be
    // blocked.
    EXPECT_TRUE(press(29, 1, EV_MSC).empty());
    EXPECT_EQ(press(57, 1), std::vector<std::string>{down}) << "an EV_MSC code 29 is no Ctrl";
}

TEST(ForgetKeyboards, KeepsTheConfigurationAndClearsTheRest) {
    reset_state();
    ASSERT_TRUE(parse_shortcut_command("SHORTCUT 57 1 0 0 0"));
    press(29, 1);
    EXPECT_EQ(press(57, 1), std::vector<std::string>{down});
    const auto lines = capture_lines([] {
        // forget_keyboards is called with the lock held; the guard ends with the lambda, before
        // the next key event is handled.
        const mutex_guard guard(state_lock);
        forget_keyboards();
    });
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(press(57, 0).empty()) << "a forgotten shortcut ends without UP";
    EXPECT_TRUE(press(57, 1).empty()) << "Ctrl counts as up after the reset";
    // Space goes up and Ctrl down before the last press, which proves that the configuration
    // survived and only the key state was cleared.
    press(57, 0);
    press(29, 1);
    EXPECT_EQ(press(57, 1), std::vector<std::string>{down});
}

// ---- Key state taken from the keyboards at a rescan ---------------------------

// The shortcut is Ctrl+Space. `held` goes down through the matcher first;
// `reported` is what the keyboards say is down.
struct key_state_case {
    const char *name;
    // Pressed in this order, so 29 has to stand before 57 for the shortcut to become active.
    std::vector<unsigned short> held;
    std::vector<unsigned short> reported;
    bool replace;  // a keyboard left: key_down is asked anew
    bool up;       // the call ends the shortcut
    // In ascending order, because the test collects the codes by counting up.
    std::vector<unsigned short> down_after;
};

void PrintTo(const key_state_case &c, std::ostream *out) {
    *out << c.name;
}

class TakeKeyState : public ::testing::TestWithParam<key_state_case> {};

TEST_P(TakeKeyState, KeepsWhatIsStillDownAndEndsTheShortcutOnce) {
    const key_state_case &c = GetParam();
    reset_state();
    ASSERT_TRUE(parse_shortcut_command("SHORTCUT 57 1 0 0 0"));
    for (const unsigned short code : c.held) {
        press(code, 1);
    }
    key_bits keys{};
    for (const unsigned short code : c.reported) {
        keys.words[code / 64] |= std::uint64_t{1} << (code % 64);
    }
    const mutex_guard guard(state_lock);
    shortcut_lines lines;
    take_key_state(keys, c.replace, lines);
    EXPECT_EQ(lines.count, c.up ? 1U : 0U);
    if (lines.count == 1) {
        EXPECT_STREQ(lines.text[0], up);
    }
    shortcut_lines again;
    take_key_state(keys, c.replace, again);
    EXPECT_EQ(again.count, 0U) << "a second call must say nothing";
    std::vector<unsigned short> down_after;
    for (unsigned short code = 0; code < key_code_count; ++code) {
        if (input_state.key_down[code] != 0) {
            down_after.push_back(code);
        }
    }
    EXPECT_EQ(down_after, c.down_after);
    const bool was_active = std::find(c.held.begin(), c.held.end(), 57) != c.held.end();
    EXPECT_EQ(input_state.shortcuts[0].active, was_active && !c.up);
}

// With replace, the keys down afterwards are those reported; without it, the reported ones are
// added, as {29, 57} and {42} give {29, 42, 57}. Only the loss of 57 ends the shortcut, not the
// loss of Ctrl. In the last row Ctrl and Space are both down at the end, yet nothing starts,
// because a shortcut begins with a press event and not with a state.
INSTANTIATE_TEST_SUITE_P(
    Rescans, TakeKeyState,
    ::testing::Values(
        key_state_case{"HeldShortcutStillDownStays", {29, 57}, {29, 57}, true, false, {29, 57}},
        key_state_case{"HeldShortcutKeyGoneEndsWithUp", {29, 57}, {29}, true, true, {29}},
        key_state_case{"CtrlGoneLeavesTheShortcutToItsKey", {29, 57}, {57}, true, false, {57}},
        key_state_case{"JoiningKeysAddToWhatIsHeld", {29, 57}, {42}, false, false, {29, 42, 57}},
        key_state_case{"NothingReportedAfterALeaveClearsAll", {29, 30}, {}, true, false, {}},
        key_state_case{"JoiningShortcutKeyStartsNothing", {29}, {57}, false, false, {29, 57}}),
    [](const auto &test) { return std::string(test.param.name); });

}  // namespace
