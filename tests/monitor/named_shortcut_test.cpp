// Named shortcuts beside the unnamed one: their lines, their limits, and the
// one matcher serving them all.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "monitor/discovery.h"
#include "monitor/input_state.h"
#include "monitor/shortcut.h"
#include "support/capture.h"
#include "support/key_events.h"

namespace {

void reset_state() {
    // The tests share one global table, so each that applies a line or presses keys starts here.
    // The whole record is replaced under the lock, which drops shortcuts, keyboards and their
    // counts together.
    const mutex_guard guard(state_lock);
    input_state = input_state_record{};
}

// One watched keyboard with every key (descriptors -1: nothing is opened).
void watch_a_keyboard() {
    // Only the in-memory entry is filled, which is enough for the capture= value of a reply. Tests
    // that never call this can still apply lines and match keys, since the matcher does not need a
    // keyboard in the table.
    const mutex_guard guard(state_lock);
    keyboard_entry &keyboard = input_state.keyboards[0];
    keyboard.fd = -1;
    keyboard.query_fd = -1;
    keyboard.kind = watch_kind::keyboard;
    std::memset(keyboard.keys.words, 0xff, sizeof keyboard.keys.words);
    // The exception to "every key": code 275 is cleared, bit 275 % 64 = 19 of word 275 / 64 = 4. A
    // shortcut on it therefore gets capture=0, which gives the tests one key the keyboard cannot
    // deliver.
    keyboard.keys.words[BTN_SIDE / 64] &= ~(std::uint64_t{1} << (BTN_SIDE % 64));
    // The count is what makes entry 0 part of the table. Setting it to 0 and back to 1 later takes
    // the same keyboard away and returns it with its key bits unchanged.
    input_state.keyboard_count = 1;
}

// The reply to `line`, without a monitor thread: applied on the spot.
std::string reply(const char *line) {
    // The text belongs to a temporary reply; the returned string copies it before that temporary
    // goes.
    return handle_shortcut_command(line).text;
}

// The names in table order, "" for the unnamed one when it is configured.
std::vector<std::string> configured_names() {
    const mutex_guard guard(state_lock);
    std::vector<std::string> names;
    // Slot 0 is the unnamed shortcut and the named ones fill slots 1 to named_count, so the bound
    // is inclusive: with two names the loop visits 0, 1 and 2.
    for (unsigned i = 0; i <= input_state.named_count; ++i) {
        // Switching off the unnamed shortcut leaves its slot in place with configured false, so it
        // has to be filtered out here. A named one that is switched off leaves the table
        // altogether.
        if (input_state.shortcuts[i].configured) {
            names.emplace_back(input_state.shortcuts[i].name);
        }
    }
    return names;
}

using lines = std::vector<std::string>;

// ---- The lines read -------------------------------------------------------------

struct read_case {
    const char *line;
    bool accepted;
    // The defaults keep the table short: a refused line gives only its text and false, and an OFF
    // line stops at configured = false. Only Ctrl has an expected value, because no accepted line
    // in the table sets another flag; a new case that does needs its own field here.
    const char *name = "";
    bool configured = true;
    unsigned key = 0;
    bool ctrl = false;
};

// GoogleTest finds this by argument lookup and prints the line itself in a failure, instead of the
// bytes of the struct.
void PrintTo(const read_case &c, std::ostream *out) {
    *out << '"' << c.line << '"';
}

class NamedShortcutRead : public ::testing::TestWithParam<read_case> {};

TEST_P(NamedShortcutRead, GivesTheSettingOfExactlyTheValidLines) {
    const read_case &c = GetParam();
    // What the setting held before counts for nothing.
    shortcut_setting setting{"stale", true, 99, true, true, true, true};
    // Every stale value differs from what a plain line gives, so a field the reader forgets to
    // write shows up: "SHORTCUT 57 1 0 0 0" must empty the name, replace 99 with 57 and clear Alt,
    // Shift and Meta. ASSERT stops here on a mismatch, as the checks below would mean nothing.
    ASSERT_EQ(read_shortcut_command(c.line, setting), c.accepted);
    // What a refused line leaves in the setting is not part of the contract tested here.
    if (!c.accepted) {
        return;
    }
    EXPECT_STREQ(setting.name, c.name);
    EXPECT_EQ(setting.configured, c.configured);
    // For OFF only the name and configured count; the key and flags are left unchecked.
    if (c.configured) {
        EXPECT_EQ(setting.key, c.key);
        EXPECT_EQ(setting.want_ctrl, c.ctrl);
        EXPECT_FALSE(setting.want_alt || setting.want_shift || setting.want_meta);
    }
}

// Many refusals sit one step from an accepted line. "cancel1 0 0 0 0" takes the 1 into the name
// and leaves four fields instead of five. 4294967297 is 2^32 + 1, which would wrap to the valid
// key 1 in 32 bits, so it must be refused rather than truncated. 767 is the highest key and 768
// the first one out, just as 16 letters make a name and 17 do not. Signs and trailing white space
// are fine in the fields, but nothing may follow OFF.
INSTANTIATE_TEST_SUITE_P(
    Lines, NamedShortcutRead,
    ::testing::Values(
        read_case{"SHORTCUT cancel 1 1 0 0 0", true, "cancel", true, 1, true},
        read_case{"SHORTCUT cancel OFF", true, "cancel", false},
        read_case{"SHORTCUT probe OFF", true, "probe", false},
        read_case{"SHORTCUT 57 1 0 0 0", true, "", true, 57, true},
        read_case{"SHORTCUT OFF", true, "", false},
        // The name: a lower-case letter, then letters, digits, '-' and '_',
        // 1 to 16 of them.
        read_case{"SHORTCUT a 30 0 0 0 0", true, "a", true, 30},
        read_case{"SHORTCUT z9-_x 30 0 0 0 0", true, "z9-_x", true, 30},
        read_case{"SHORTCUT abcdefghijklmnop 30 0 0 0 0", true, "abcdefghijklmnop", true, 30},
        read_case{"SHORTCUT abcdefghijklmnopq 30 0 0 0 0", false},
        read_case{"SHORTCUT abcdefghijklmnopq OFF", false},
        read_case{"SHORTCUT Cancel 1 0 0 0 0", false},
        read_case{"SHORTCUT cAncel 1 0 0 0 0", false},
        read_case{"SHORTCUT 9lives 1 0 0 0 0", false}, read_case{"SHORTCUT -x 1 0 0 0 0", false},
        read_case{"SHORTCUT _x 1 0 0 0 0", false}, read_case{"SHORTCUT can.cel 1 0 0 0 0", false},
        read_case{"SHORTCUT can/cel OFF", false},
        // The name follows the word's one space at once, and white space
        // follows the name.
        read_case{"SHORTCUT  cancel 1 0 0 0 0", false},
        read_case{"SHORTCUT cancel1 0 0 0 0", false}, read_case{"SHORTCUT cancel+1 0 0 0 0", false},
        read_case{"SHORTCUX 57 1 0 0 0", false}, read_case{"SHORTCUT0 57 1 0 0 0", false},
        read_case{"SHORTCUT n0 30 0 0 0 0", true, "n0", true, 30},
        read_case{"SHORTCUT cancel\t1 0 0 0 0", true, "cancel", true, 1},
        // OFF exactly, in upper case, and nothing after it.
        read_case{"SHORTCUT cancel off", false}, read_case{"SHORTCUT cancel OFF ", false},
        read_case{"SHORTCUT cancel  OFF", false}, read_case{"SHORTCUT cancel OFFx", false},
        read_case{"SHORTCUT cancel", false}, read_case{"SHORTCUT cancel ", false},
        read_case{"SHORTCUT off", false}, read_case{"SHORTCUT off OFF", true, "off", false},
        // The fields follow the rules of the unnamed form.
        read_case{"SHORTCUT cancel 1 0 0 0 0 x", false},
        read_case{"SHORTCUT cancel 1 0 0 0", false},
        read_case{"SHORTCUT cancel 768 0 0 0 0", false},
        read_case{"SHORTCUT cancel 767 0 0 0 0", true, "cancel", true, 767},
        read_case{"SHORTCUT cancel 1 2 0 0 0", false},
        read_case{"SHORTCUT cancel 1 0 0 0 -1", false},
        read_case{"SHORTCUT cancel 4294967297 0 0 0 0", false},
        read_case{"SHORTCUT cancel +1 +1 -0 0 0   \t", true, "cancel", true, 1, true}));

// ---- Replies, limits and refusals ----------------------------------------------

TEST(NamedShortcut, RepliesNameTheShortcutAndOffIsNeverAnError) {
    reset_state();
    watch_a_keyboard();
    // No shortcut called probe exists yet; switching off an unknown name succeeds, so a caller
    // need not know whether it was ever configured.
    EXPECT_EQ(reply("SHORTCUT probe OFF"), "OK SHORTCUT probe OFF");
    EXPECT_EQ(reply("SHORTCUT cancel 1 0 0 0 0"), "OK SHORTCUT cancel capture=1");
    // 275 is the one code missing from the watched keyboard: the shortcut is accepted all the
    // same, and the reply only reports that no capture is possible now.
    EXPECT_EQ(reply("SHORTCUT side 275 0 0 0 0"), "OK SHORTCUT side capture=0");
    EXPECT_EQ(reply("SHORTCUT cancel OFF"), "OK SHORTCUT cancel OFF");
    EXPECT_EQ(reply("SHORTCUT cancel OFF"), "OK SHORTCUT cancel OFF");
    EXPECT_EQ(reply("SHORTCUT 57 1 0 0 0"), "OK SHORTCUT capture=1");
    // The unnamed form has no OFF reply of its own; it answers with capture= even when switched
    // off.
    EXPECT_EQ(reply("SHORTCUT OFF"), "OK SHORTCUT capture=1");
    EXPECT_EQ(configured_names(), lines{"side"});
}

TEST(NamedShortcut, ANinthNameIsRefusedAndChangesNothing) {
    reset_state();
    watch_a_keyboard();
    const char *names[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
    for (unsigned i = 0; i < 8; ++i) {
        // Keys 30 to 37 go to a to h, one each, so no chord clashes and only the number of names
        // can cause a refusal. The keys pressed at the end follow from this: c is on 30 + 2 = 32.
        const std::string line =
            std::string("SHORTCUT ") + names[i] + " " + std::to_string(30 + i) + " 0 0 0 0";
        ASSERT_EQ(reply(line.c_str()), std::string("OK SHORTCUT ") + names[i] + " capture=1");
    }
    EXPECT_EQ(reply("SHORTCUT i 50 0 0 0 0"), "ERR too many shortcuts");
    // OFF needs no free slot, so an unknown name is answered normally even while the table is
    // full.
    EXPECT_EQ(reply("SHORTCUT i OFF"), "OK SHORTCUT i OFF");
    // The unnamed one is no ninth, and a name configured again is no new one.
    EXPECT_EQ(reply("SHORTCUT 57 0 0 0 0"), "OK SHORTCUT capture=1");
    // A known name keeps its place and only its chord changes, here from key 37 to 51.
    EXPECT_EQ(reply("SHORTCUT h 51 0 0 0 0"), "OK SHORTCUT h capture=1");
    const lines all = {"", "a", "b", "c", "d", "e", "f", "g", "h"};
    EXPECT_EQ(configured_names(), all);
    // One switched off makes room; the new one goes last.
    EXPECT_EQ(reply("SHORTCUT c OFF"), "OK SHORTCUT c OFF");
    EXPECT_EQ(reply("SHORTCUT i 50 0 0 0 0"), "OK SHORTCUT i capture=1");
    // Removing c moves d to h up one slot and keeps their order, so the new name lands in the last
    // slot, not in the gap.
    const lines after = {"", "a", "b", "d", "e", "f", "g", "h", "i"};
    EXPECT_EQ(configured_names(), after);
    // The matcher has to follow the moved entries too: the new name answers on its key, and the
    // key of the removed one is silent.
    EXPECT_EQ(press(50, 1), lines{"EVENT SHORTCUT DOWN i"});
    EXPECT_TRUE(press(32, 1).empty()) << "c was switched off";
}

TEST(NamedShortcut, AChordInUseIsRefusedAndChangesNothing) {
    reset_state();
    watch_a_keyboard();
    ASSERT_EQ(reply("SHORTCUT 57 1 0 0 0"), "OK SHORTCUT capture=1");
    ASSERT_EQ(reply("SHORTCUT cancel 1 0 0 0 0"), "OK SHORTCUT cancel capture=1");
    // A chord is the key with all four flags, and the check runs both ways: a name may not take
    // the unnamed shortcut's chord, nor the unnamed one a name's. The third refusal must also
    // leave the unnamed shortcut on its old chord.
    EXPECT_EQ(reply("SHORTCUT other 57 1 0 0 0"), "ERR shortcut in use");
    EXPECT_EQ(reply("SHORTCUT other 1 0 0 0 0"), "ERR shortcut in use");
    EXPECT_EQ(reply("SHORTCUT 1 0 0 0 0"), "ERR shortcut in use");
    EXPECT_EQ(configured_names(), (lines{"", "cancel"}));
    // The same key with other flags, and a shortcut given its own chord again.
    EXPECT_EQ(reply("SHORTCUT other 57 1 0 1 0"), "OK SHORTCUT other capture=1");
    // A shortcut is not compared with itself, so sending the same line twice succeeds.
    EXPECT_EQ(reply("SHORTCUT cancel 1 0 0 0 0"), "OK SHORTCUT cancel capture=1");
    EXPECT_EQ(reply("SHORTCUT 57 1 0 0 0"), "OK SHORTCUT capture=1");
    // A shortcut switched off leaves its chord free; the unnamed one's key
    // and flags, kept while it is off, count no more.
    EXPECT_EQ(reply("SHORTCUT OFF"), "OK SHORTCUT capture=1");
    EXPECT_EQ(reply("SHORTCUT third 57 1 0 0 0"), "OK SHORTCUT third capture=1");
    // A refused chord leaves the shortcut as it was, also an active one.
    press(KEY_LEFTCTRL, 1);
    // With Ctrl and Shift held, key 57 fits "other" (1 0 1 0) but not "third" (1 0 0 0), so
    // exactly one DOWN is due.
    press(KEY_LEFTSHIFT, 1);
    ASSERT_EQ(press(57, 1), lines{"EVENT SHORTCUT DOWN other"});
    EXPECT_EQ(reply("SHORTCUT other 1 0 0 0 0"), "ERR shortcut in use");
    // The UP proves that the refused line did not touch the active state: an accepted line would
    // have ended the shortcut silently and this release would give nothing.
    EXPECT_EQ(press(57, 0), lines{"EVENT SHORTCUT UP other"});
}

TEST(NamedShortcut, ParseRefusesWhatTheReplyRefuses) {
    reset_state();
    // No keyboard is watched, since this call returns only accepted or refused and no capture
    // value. The two refusals below have different causes, a chord in use and a capital letter in
    // the name.
    ASSERT_TRUE(parse_shortcut_command("SHORTCUT cancel 1 0 0 0 0"));
    EXPECT_FALSE(parse_shortcut_command("SHORTCUT 1 0 0 0 0"));
    EXPECT_FALSE(parse_shortcut_command("SHORTCUT Cancel 2 0 0 0 0"));
    EXPECT_EQ(configured_names(), lines{"cancel"});
}

// ---- The matcher -----------------------------------------------------------------

struct step {
    unsigned short code;
    int value;
    // Exactly the lines this one event emits, in order; an empty list means the event must stay
    // silent.
    lines expected;
};

struct scenario {
    // Also becomes the last part of the test's name, so it must be unique and made of letters and
    // digits.
    const char *name;
    std::vector<const char *> configuration;
    std::vector<step> steps;
};

void PrintTo(const scenario &c, std::ostream *out) {
    *out << c.name;
}

class NamedMatcher : public ::testing::TestWithParam<scenario> {};

TEST_P(NamedMatcher, EachShortcutIsMatchedOnItsOwn) {
    // Scenarios may end with keys still down, and each one's steps assume that none are, so the
    // record has to be emptied first.
    reset_state();
    const scenario &c = GetParam();
    for (const char *line : c.configuration) {
        ASSERT_TRUE(parse_shortcut_command(line)) << line;
    }
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        // The steps depend on each other through the held modifiers and active shortcuts. EXPECT
        // lets the run go on after a mismatch, so later failures may only follow from the first
        // one.
        EXPECT_EQ(press(c.steps[i].code, c.steps[i].value), c.steps[i].expected)
            << "step " << i << ": key " << c.steps[i].code << " value " << c.steps[i].value;
    }
}

// Nine shortcuts on nine keys, Ctrl+1 .. Ctrl+8 named, Ctrl+Space unnamed.
std::vector<const char *> nine = {
    "SHORTCUT 57 1 0 0 0",   "SHORTCUT n1 2 1 0 0 0", "SHORTCUT n2 3 1 0 0 0",
    "SHORTCUT n3 4 1 0 0 0", "SHORTCUT n4 5 1 0 0 0", "SHORTCUT n5 6 1 0 0 0",
    "SHORTCUT n6 7 1 0 0 0", "SHORTCUT n7 8 1 0 0 0", "SHORTCUT n8 9 1 0 0 0",
};

// Flags are compared when the key goes down, not when it comes up: in the first scenario Ctrl is
// released before 57, and the UP still comes. Right-hand modifiers count like left ones (97 for
// Ctrl, 54 for Shift), and an extra one, such as 125, prevents a match. A modifier's own press
// already counts as held, so "ctrl 29 1 0 0 0" fires on pressing 29 alone. In SameKeyBothActive
// the unnamed line is configured second yet ends first, because it owns slot 0.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, NamedMatcher,
    ::testing::Values(scenario{"TwoOnDifferentKeys",
                               {"SHORTCUT 57 1 0 0 0", "SHORTCUT cancel 1 0 0 0 0"},
                               {{29, 1, {}},
                                {57, 1, {"EVENT SHORTCUT DOWN"}},
                                {1, 1, {}},  // Escape with Ctrl held is not "cancel"
                                {1, 0, {}},
                                {29, 0, {}},
                                {1, 1, {"EVENT SHORTCUT DOWN cancel"}},
                                {57, 0, {"EVENT SHORTCUT UP"}},
                                {1, 0, {"EVENT SHORTCUT UP cancel"}}}},
                      scenario{"NineOnNineKeys",
                               nine,
                               {{97, 1, {}},
                                {2, 1, {"EVENT SHORTCUT DOWN n1"}},
                                {9, 1, {"EVENT SHORTCUT DOWN n8"}},
                                {57, 1, {"EVENT SHORTCUT DOWN"}},
                                {5, 1, {"EVENT SHORTCUT DOWN n4"}},
                                {9, 0, {"EVENT SHORTCUT UP n8"}},
                                {10, 1, {}},
                                {57, 0, {"EVENT SHORTCUT UP"}},
                                {2, 0, {"EVENT SHORTCUT UP n1"}},
                                {5, 0, {"EVENT SHORTCUT UP n4"}}}},
                      scenario{"SameKeyOtherFlags",
                               {"SHORTCUT plain 57 1 0 0 0", "SHORTCUT shifted 57 1 0 1 0"},
                               {{29, 1, {}},
                                {57, 1, {"EVENT SHORTCUT DOWN plain"}},
                                {57, 0, {"EVENT SHORTCUT UP plain"}},
                                {54, 1, {}},
                                {57, 1, {"EVENT SHORTCUT DOWN shifted"}},
                                {57, 0, {"EVENT SHORTCUT UP shifted"}},
                                {125, 1, {}},
                                {57, 1, {}}}},
                      // Both go down on the same key, pressed on two keyboards with other
                      // modifiers in between; its release ends both, in table order.
                      scenario{"SameKeyBothActive",
                               {"SHORTCUT shifted 57 1 0 1 0", "SHORTCUT 57 1 0 0 0"},
                               {{29, 1, {}},
                                {57, 1, {"EVENT SHORTCUT DOWN"}},
                                {42, 1, {}},
                                {57, 1, {"EVENT SHORTCUT DOWN shifted"}},
                                {57, 1, {}},
                                {57, 0, {"EVENT SHORTCUT UP", "EVENT SHORTCUT UP shifted"}}}},
                      scenario{"UnnamedAndNamedOnOneKeyAndItsModifier",
                               {"SHORTCUT 57 1 0 0 0", "SHORTCUT ctrl 29 1 0 0 0"},
                               {{29, 1, {"EVENT SHORTCUT DOWN ctrl"}},
                                {57, 1, {"EVENT SHORTCUT DOWN"}},
                                {29, 0, {"EVENT SHORTCUT UP ctrl"}},
                                {57, 0, {"EVENT SHORTCUT UP"}}}},
                      scenario{"AutoRepeatAndOtherValuesIgnored",
                               {"SHORTCUT cancel 1 0 0 0 0"},
                               {{1, 1, {"EVENT SHORTCUT DOWN cancel"}},
                                {1, 2, {}},
                                {1, 1, {}},
                                {1, 3, {}},
                                {1, 0, {"EVENT SHORTCUT UP cancel"}},
                                {1, 0, {}}}}),
    [](const auto &test) { return std::string(test.param.name); });

TEST(NamedMatcher, ConfiguringOrSwitchingOffAnActiveOneEndsItWithoutUp) {
    reset_state();
    ASSERT_TRUE(parse_shortcut_command("SHORTCUT 57 0 0 0 0"));
    ASSERT_TRUE(parse_shortcut_command("SHORTCUT cancel 1 0 0 0 0"));
    ASSERT_TRUE(parse_shortcut_command("SHORTCUT other 30 0 0 0 0"));
    ASSERT_EQ(press(1, 1), lines{"EVENT SHORTCUT DOWN cancel"});
    ASSERT_EQ(press(57, 1), lines{"EVENT SHORTCUT DOWN"});
    ASSERT_EQ(press(30, 1), lines{"EVENT SHORTCUT DOWN other"});
    // The same chord again ends it as well; the others go on.
    ASSERT_TRUE(parse_shortcut_command("SHORTCUT cancel 1 0 0 0 0"));
    // Both lines arrive while their keys are down, so the releases that follow belong to presses
    // made under a configuration that no longer exists.
    ASSERT_TRUE(parse_shortcut_command("SHORTCUT other OFF"));
    EXPECT_TRUE(press(1, 0).empty());
    EXPECT_TRUE(press(30, 0).empty());
    EXPECT_EQ(press(57, 0), lines{"EVENT SHORTCUT UP"});
    // Ending it silently does not disable it: the next press starts a fresh DOWN and UP pair.
    EXPECT_EQ(press(1, 1), lines{"EVENT SHORTCUT DOWN cancel"});
    EXPECT_TRUE(press(30, 1).empty());
    EXPECT_EQ(press(1, 0), lines{"EVENT SHORTCUT UP cancel"});
}

// A device gone with the keys of several active shortcuts down: one UP each,
// the unnamed one first, then the named ones in the order they were first
// configured (configured again: the same place; switched off and configured
// again: last).
TEST(NamedMatcher, KeysGoneEndEachActiveShortcutInTableOrder) {
    reset_state();
    ASSERT_TRUE(parse_shortcut_command("SHORTCUT first 2 0 0 0 0"));
    ASSERT_TRUE(parse_shortcut_command("SHORTCUT second 3 0 0 0 0"));
    ASSERT_TRUE(parse_shortcut_command("SHORTCUT third 4 0 0 0 0"));
    ASSERT_TRUE(parse_shortcut_command("SHORTCUT 57 0 0 0 0"));
    ASSERT_TRUE(parse_shortcut_command("SHORTCUT first 5 0 0 0 0"));
    ASSERT_TRUE(parse_shortcut_command("SHORTCUT second OFF"));
    ASSERT_TRUE(parse_shortcut_command("SHORTCUT second 3 0 0 0 0"));
    // The keys go down in an order unlike the table's, so the expected lines cannot come out right
    // by following the presses. "first" answers on 5 by now, and 30 belongs to no shortcut.
    for (const unsigned code : {3U, 57U, 4U, 5U, 30U}) {
        press(static_cast<unsigned short>(code), 1);
    }
    key_bits still_down{};
    // Only key 30 remains held, so the keys of all four active shortcuts count as released at
    // once.
    still_down.words[30 / 64] |= std::uint64_t{1} << (30 % 64);
    // The test takes the lock itself around take_key_state, and the lines come back in a list
    // instead of going to standard output.
    const mutex_guard guard(state_lock);
    shortcut_lines ended;
    take_key_state(still_down, true, ended);
    const lines expected = {"EVENT SHORTCUT UP", "EVENT SHORTCUT UP first",
                            "EVENT SHORTCUT UP third", "EVENT SHORTCUT UP second"};
    // Only the first count entries of the list are filled, so the comparison stops there.
    EXPECT_EQ(lines(ended.text, ended.text + ended.count), expected);
}

// ---- Capture per shortcut ------------------------------------------------------

TEST(NamedShortcut, CaptureEventsNameTheirShortcut) {
    reset_state();
    // Both shortcuts are configured before there is a keyboard, so neither starts out captured and
    // the first refresh has a change to report.
    ASSERT_TRUE(parse_shortcut_command("SHORTCUT side 275 0 0 0 0"));
    ASSERT_TRUE(parse_shortcut_command("SHORTCUT cancel 1 0 0 0 0"));
    watch_a_keyboard();
    const auto refreshed = [](bool announce) {
        const mutex_guard guard(state_lock);
        shortcut_lines said;
        // A refresh compares with the capture state stored by the one before, so the order of the
        // calls below matters.
        refresh_capture(announce, said);
        return lines(said.text, said.text + said.count);
    };
    // The unnamed shortcut gets its line although it was never configured, while "side" is left
    // out because the keyboard lacks key 275.
    EXPECT_EQ(refreshed(true), (lines{"EVENT CAPTURE READY", "EVENT CAPTURE READY cancel"}));
    EXPECT_TRUE(refreshed(true).empty()) << "nothing changed";
    {
        const mutex_guard guard(state_lock);
        // Gives the keyboard its missing key; only the shortcut that gains by it is named. The
        // braces release the lock before refreshed takes it.
        input_state.keyboards[0].keys.words[BTN_SIDE / 64] |= std::uint64_t{1} << (BTN_SIDE % 64);
    }
    EXPECT_EQ(refreshed(true), lines{"EVENT CAPTURE READY side"});
    {
        const mutex_guard guard(state_lock);
        input_state.keyboard_count = 0;
    }
    EXPECT_TRUE(refreshed(false).empty()) << "not announced";
    {
        const mutex_guard guard(state_lock);
        input_state.keyboard_count = 1;
    }
    // All three lines return, which shows that the silent refresh did record the loss. They come
    // in table order, with "side" ahead of "cancel" because it was configured first.
    EXPECT_EQ(refreshed(true), (lines{"EVENT CAPTURE READY", "EVENT CAPTURE READY side",
                                      "EVENT CAPTURE READY cancel"}));
}

}  // namespace
