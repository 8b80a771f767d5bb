/*
 * Runs the command loop in a child process, feeds it raw bytes and compares all it writes with the
 * expected replies. The table cases and the bulk test both go through replies_to, which checks the
 * status, standard error and the banner, then strips the banner and returns the rest. Since the
 * whole output is compared, a missing, extra or misplaced reply fails the test.
 */
#include <gtest/gtest.h>

#include <string>

#include "helper/protocol.h"
#include "support/process.h"

namespace {

// Gives the loop the int result run_in_child takes; replies_to expects this 0 as the child's
// status.
int command_loop() {
    run_command_loop();
    return 0;
}

// What the loop writes for `input`, after the banner. With `kept_open`,
// standard input stays open until `expected` has come, so the loop cannot
// count on the end of input to finish a command.
std::string replies_to(const std::string &input, bool kept_open = false,
                       const std::string &expected = "") {
    const std::string banner = "READY 2\n";
    // The last argument is the number of output bytes to wait for before standard input closes, 0
    // for no wait. For the kept-open case of 127 bytes that is 8 for the banner plus 24 for one
    // "unsupported" reply, 32 in all.
    const process_result r =
        run_in_child(command_loop, input, kept_open ? banner.size() + expected.size() : 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.substr(0, banner.size()), banner);
    // substr throws when its start lies past the end, so output shorter than the banner gives an
    // empty string here and the test fails on its comparisons instead.
    return r.out.substr(banner.size() > r.out.size() ? r.out.size() : banner.size());
}

struct loop_case {
    const char *name;
    std::string input;
    std::string replies;
    bool kept_open = false;  // standard input stays open until the replies came
};

// GoogleTest finds this by the type of its argument. Inputs can hold NUL and other unprintable
// bytes or run to 1000 characters, so only their size is printed.
void PrintTo(const loop_case &c, std::ostream *out) {
    *out << c.input.size() << " bytes";
}

class CommandLoop : public ::testing::TestWithParam<loop_case> {};

TEST_P(CommandLoop, AnswersEachCommandOnce) {
    const loop_case &c = GetParam();
    EXPECT_EQ(replies_to(c.input, c.kept_open, c.replies), c.replies);
}

const std::string unsupported = "ERR unsupported command\n";
const std::string invalid = "ERR invalid shortcut configuration\n";
const std::string paste_invalid = "ERR invalid paste keys\n";
const std::string capture_0 = "OK SHORTCUT capture=0\n";

// A SHORTCUT command filled with trailing blanks to `length` characters.
std::string padded_shortcut(std::size_t length) {
    // The command itself is 19 characters; a smaller length would cut it instead of padding it.
    std::string command = "SHORTCUT 57 1 0 0 0";
    command.resize(length, ' ');
    return command;
}

// The loop takes at most 127 bytes as one command. So 127 letters and a newline give two replies,
// one for the full piece and one for the empty line left behind. The NUL case passes its length,
// 13, because a string built from the literal alone would stop at the first NUL.
INSTANTIATE_TEST_SUITE_P(
    Inputs, CommandLoop,
    ::testing::Values(
        loop_case{"PingLf", "PING\n", "OK PONG\n"}, loop_case{"PingCrLf", "PING\r\n", "OK PONG\n"},
        loop_case{"PingWithoutNewlineAtEnd", "PING", "OK PONG\n"},
        loop_case{"NotQuitePing", "PING \nping\nPING\tmore\n\n",
                  unsupported + unsupported + unsupported + unsupported},
        loop_case{"LoneCrCutsTheLine", "PING\rjunk\n", "OK PONG\n"},
        loop_case{"ShortcutWord", "SHORTCUT\nSHORTCUT garbage\nSHORTCUT off\n",
                  unsupported + invalid + invalid},
        loop_case{"ShortcutWithoutKeyboards", "SHORTCUT 57 1 0 0 0\nSHORTCUT OFF\n",
                  "OK SHORTCUT capture=0\nOK SHORTCUT capture=0\n"},
        loop_case{"HugeNumbers", "SHORTCUT 57 4294967297 0 0 0\n", invalid},
        loop_case{"ExitStopsReading", "PING\nEXIT\nPING\nPING\n", "OK PONG\nOK EXIT\n"},
        loop_case{"LongLineInPieces", std::string(127, 'A') + "\n", unsupported + unsupported},
        // The longest command: 126 characters and the newline, the \r of a
        // \r\n among the 126. One character more and the newline is left alone.
        loop_case{"LongestCommand", padded_shortcut(126) + "\n", capture_0},
        loop_case{"LongestCommandCrLf", padded_shortcut(125) + "\r\n", capture_0},
        loop_case{"OneCharacterTooMany", padded_shortcut(127) + "\n", capture_0 + unsupported},
        loop_case{"OneCharacterTooManyCrLf", padded_shortcut(126) + "\r\n",
                  capture_0 + unsupported},
        loop_case{"PingAfter127Bytes", std::string(127, 'A') + "PING\n", unsupported + "OK PONG\n"},
        loop_case{"127BytesAreACommandWithoutMoreInput", std::string(127, 'A'), unsupported, true},
        loop_case{"VeryLongLine", std::string(1000, 'x') + "\n",
                  [] {
                      std::string replies;
                      for (int i = 0; i < 8; ++i) {  // 7 pieces of 127 and one of 112
                          replies += unsupported;
                      }
                      return replies;
                  }()},
        loop_case{"NulBytes", std::string("PI\0NG\n\0\nPING\n", 13),
                  unsupported + unsupported + "OK PONG\n"},
        loop_case{"BinaryBytes", "\xff\xfe\x01%s%n\x7f\n", unsupported},
        loop_case{"PasteWithoutDevice", "PASTE\n", "ERR paste failed: Bad file descriptor\n"},
        loop_case{"PasteChordWithoutDevice", "PASTE 47 1 0 1 0\r\n",
                  "ERR paste failed: Bad file descriptor\n"},
        loop_case{"PasteWordAndSpace", "PASTE \nPASTE 0 0 0 0 0\nPASTE 47 1 0 1 0x\n",
                  paste_invalid + paste_invalid + paste_invalid},
        loop_case{"NotQuitePaste", "paste 47 1 0 1 0\nPASTE\t47 1 0 1 0\nPASTE47 1 0 1 0\n",
                  unsupported + unsupported + unsupported},
        loop_case{"EmptyInput", "", ""}),
    [](const auto &test) { return std::string(test.param.name); });

// The input is 1000 lines of 5 bytes, far more than one piece of 127, so lines fall across the
// borders of whatever is read at once. None may be lost, split or answered out of order.
TEST(CommandLoop, ThousandCommandsInOneWrite) {
    std::string input;
    std::string expected;
    for (int i = 0; i < 1000; ++i) {
        input += i % 2 == 0 ? "PING\n" : "NOPE\n";
        expected += i % 2 == 0 ? "OK PONG\n" : unsupported;
    }
    EXPECT_EQ(replies_to(input), expected);
}

}  // namespace
