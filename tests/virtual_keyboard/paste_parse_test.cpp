/*
 * Runs parse_paste_command over a table of lines and checks virtual_keyboard_offers at the ends of
 * its range. Each row pairs a line with the chord it must give, or with nothing when it must be
 * refused. The parameterized test runs once for each row and compares acceptance first, then the
 * chord field by field.
 */
#include <gtest/gtest.h>
#include <linux/input.h>

#include <optional>

#include "virtual_keyboard/virtual_keyboard.h"

namespace {

struct paste_case {
    const char *line;
    std::optional<key_chord> chord;  // nothing: refused
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// paste_case; a failing row is then named by its line.
void PrintTo(const paste_case &c, std::ostream *out) {
    *out << '"' << c.line << '"';
}

class PasteParse : public ::testing::TestWithParam<paste_case> {};

TEST_P(PasteParse, GivesTheChordOfExactlyTheValidLines) {
    const paste_case &c = GetParam();
    key_chord chord{};
    const bool accepted = parse_paste_command(c.line, chord);
    // Must stop the test on a mismatch: a line accepted although its row says refused would
    // otherwise have an empty optional dereferenced below.
    ASSERT_EQ(accepted, c.chord.has_value()) << '"' << c.line << '"';
    if (accepted) {
        EXPECT_EQ(chord.key, c.chord->key);
        EXPECT_EQ(chord.ctrl, c.chord->ctrl);
        EXPECT_EQ(chord.alt, c.chord->alt);
        EXPECT_EQ(chord.shift, c.chord->shift);
        EXPECT_EQ(chord.meta, c.chord->meta);
    }
}

constexpr std::optional<key_chord> refused;

// The numbers are key, ctrl, alt, shift and meta: "47 1 0 1 0" is key 47 with ctrl and shift.
// 4294967343 is 2^32 + 47, so a parser that cut it to 32 bits would take it for key 47. Tabs may
// separate the numbers, but the word itself needs a space after it.
INSTANTIATE_TEST_SUITE_P(
    Lines, PasteParse,
    ::testing::Values(
        paste_case{"PASTE 47 1 0 1 0", key_chord{47, true, false, true, false}},
        paste_case{"PASTE 110 0 0 1 0", key_chord{110, false, false, true, false}},
        paste_case{"PASTE 52 1 1 0 1", key_chord{52, true, true, false, true}},
        paste_case{"PASTE 1 0 0 0 0", key_chord{1, false, false, false, false}},
        paste_case{"PASTE 767 0 0 0 1", key_chord{767, false, false, false, true}},
        paste_case{"PASTE 47 1 0 1 0 \t ", key_chord{47, true, false, true, false}},
        paste_case{"PASTE \t47\t1  0 1\v0", key_chord{47, true, false, true, false}},
        paste_case{"PASTE +47 +1 -0 01 0", key_chord{47, true, false, true, false}},
        // Just outside the button codes the device leaves out.
        paste_case{"PASTE 255 0 0 0 0", key_chord{255, false, false, false, false}},
        paste_case{"PASTE 338 0 0 0 0", key_chord{338, false, false, false, false}},
        paste_case{"PASTE 0 1 0 0 0", refused}, paste_case{"PASTE 0 0 0 0 0", refused},
        paste_case{"PASTE 768 1 0 0 0", refused}, paste_case{"PASTE -1 1 0 0 0", refused},
        paste_case{"PASTE 4294967343 1 0 0 0", refused},
        // Button codes: mouse, gamepad, digitizer, directional pad, extra ones.
        paste_case{"PASTE 256 0 0 0 0", refused}, paste_case{"PASTE 272 1 0 0 0", refused},
        paste_case{"PASTE 304 0 0 0 0", refused}, paste_case{"PASTE 337 0 0 0 0", refused},
        paste_case{"PASTE 544 0 0 0 0", refused}, paste_case{"PASTE 547 0 0 0 0", refused},
        paste_case{"PASTE 704 0 0 0 0", refused}, paste_case{"PASTE 743 0 0 0 0", refused},
        paste_case{"PASTE 47 2 0 0 0", refused}, paste_case{"PASTE 47 1 0 0 -1", refused},
        paste_case{"PASTE 47 1 0 1", refused}, paste_case{"PASTE 47 1 0 1 0 0", refused},
        paste_case{"PASTE 47 1 0 1 0x", refused}, paste_case{"PASTE 47 1 0 1 0 x", refused},
        paste_case{"PASTE 0x2f 1 0 1 0", refused}, paste_case{"PASTE - 47 1 0 1 0", refused},
        paste_case{"PASTE ", refused}, paste_case{"PASTE garbage", refused},
        paste_case{"PASTE", refused}, paste_case{"paste 47 1 0 1 0", refused},
        paste_case{"PASTE\t47 1 0 1 0", refused}));

// The device offers every key code up to KEY_MAX but the buttons.
TEST(VirtualKeyboardOffers, KeyCodesWithinTheKernelsRange) {
    EXPECT_FALSE(virtual_keyboard_offers(0));
    EXPECT_TRUE(virtual_keyboard_offers(KEY_ESC));
    // KEY_MAX is 767, so these two checks agree with the table's rows for 767, accepted, and 768,
    // refused.
    EXPECT_TRUE(virtual_keyboard_offers(KEY_MAX));
    EXPECT_FALSE(virtual_keyboard_offers(KEY_MAX + 1));
}

}  // namespace
