// PASTE on the real kernel, read back from the virtual keyboard's own event
// node: what it types with and without modifiers held on a keyboard, the
// chords "PASTE KEY CTRL ALT SHIFT META" types and the lines it refuses, that
// it leaves no key down there, that its key-state snapshot takes no event from
// the monitor thread, that shortcut events go on during a paste, failing
// device writes (each write of a chord failing, short or interrupted in
// turn) and short writes on standard output (injected by the preload library
// fail_writes.so), and that its own keys never reach the matcher.
//
// The machine boots without its PS/2 keyboard, so the test's own uinput
// keyboard is the only one there is.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>

#include "harness.h"

using namespace vm;

namespace {

constexpr const char *down = "EVENT SHORTCUT DOWN";
constexpr const char *up = "EVENT SHORTCUT UP";
constexpr const char *pasted = "OK PASTE";

// ---- What the virtual keyboard's node delivers ---------------------------------

struct key_event {
    int type;
    int code;
    int value;
    long long time_us = 0;  // as the node stamped it; not compared

    bool operator==(const key_event &other) const {
        return type == other.type && code == other.code && value == other.value;
    }
};

// A chord's key is held 12 ms before its release.
constexpr long long key_hold_us = 12000;

// What the node delivers for a chord: its modifiers and then its key down in
// one report, the key and then the modifiers, backwards, up in another.
std::vector<key_event> chord_events(const std::vector<int> &modifiers, int key) {
    std::vector<key_event> events;
    for (int code : modifiers) {
        events.push_back({EV_KEY, code, 1});
    }
    events.push_back({EV_KEY, key, 1});
    events.push_back({EV_SYN, SYN_REPORT, 0});
    events.push_back({EV_KEY, key, 0});
    for (auto code = modifiers.rbegin(); code != modifiers.rend(); ++code) {
        events.push_back({EV_KEY, *code, 0});
    }
    events.push_back({EV_SYN, SYN_REPORT, 0});
    return events;
}

const std::vector<key_event> ctrl_v = chord_events({KEY_LEFTCTRL}, KEY_V);

std::string describe(const std::vector<key_event> &events) {
    if (events.empty()) {
        return "nothing";
    }
    std::string text;
    for (const key_event &e : events) {
        input_event event{};
        event.type = static_cast<std::uint16_t>(e.type);
        event.code = static_cast<std::uint16_t>(e.code);
        event.value = e.value;
        text += (text.empty() ? "" : " ") + vm::describe(event);
    }
    return text;
}

// Everything queued on the node now, without waiting. The helper writes a
// paste's events before it replies, and the input core hands each one to the
// node's readers within the write, so once the reply is read they are there.
std::vector<key_event> queued_events(event_node &node) {
    std::vector<key_event> events;
    while (auto event = read_event(node, milliseconds{0})) {
        events.push_back({event->type, event->code, event->value,
                          1000000LL * event->input_event_sec + event->input_event_usec});
    }
    return events;
}

// The time from the report of a key's press to the key's release, for every
// key pressed and released in two reports (the kernel stamps a report when it
// ends), the first one found.
std::optional<long long> key_held_us(const std::vector<key_event> &events) {
    for (auto press = events.begin(); press != events.end(); ++press) {
        if (press->type != EV_KEY || press->value != 1) {
            continue;
        }
        const auto release = std::find_if(press, events.end(), [&](const key_event &e) {
            return e.type == EV_KEY && e.code == press->code && e.value == 0;
        });
        if (release != events.end() &&
            std::any_of(press, release, [](const key_event &e) { return e.type == EV_SYN; })) {
            return release->time_us - press->time_us;
        }
    }
    return std::nullopt;
}

// The node delivered exactly `expected`, and a key pressed and released in
// two reports was held for the paste's 12 ms.
testing::AssertionResult delivered(event_node &node, const std::vector<key_event> &expected) {
    const std::vector<key_event> seen = queued_events(node);
    if (seen != expected) {
        return testing::AssertionFailure() << node.path << " delivered " << describe(seen)
                                           << "; expected " << describe(expected);
    }
    const std::optional<long long> held = key_held_us(seen);
    if (held && *held < key_hold_us) {
        return testing::AssertionFailure()
               << node.path << " stamped the key's release " << *held << " µs after its press";
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult frame_delivered(event_node &node, const std::vector<key_event> &expected) {
    std::vector<input_event> frame;
    testing::AssertionResult read = read_frame(node, frame);
    if (!read) {
        return read;
    }
    std::vector<key_event> seen;
    for (const input_event &event : frame) {
        seen.push_back({event.type, event.code, event.value});
    }
    if (seen == expected) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << node.path << " delivered the report " << describe(seen)
                                       << "; expected " << describe(expected);
}

// EVIOCGKEY on the node: what the desktop would take as held on this keyboard.
testing::AssertionResult no_key_down(event_node &node) {
    const std::optional<key_bits> keys = key_state(node.fd);
    if (!keys) {
        return testing::AssertionFailure() << "EVIOCGKEY on " << node.path << " failed";
    }
    if (keys->none()) {
        return testing::AssertionSuccess();
    }
    auto failure = testing::AssertionFailure() << "keys left down on the virtual keyboard:";
    for (int code : keys_down(*keys)) {
        failure << " " << code;
    }
    return failure;
}

// ---- The helper with a keyboard and the virtual keyboard's node ---------------------

// Members are released in reverse order: the node, then the helper, then the
// keyboard, so the helper never sees its keyboard go.
struct paste_bed {
    test_device keyboard;
    helper_process helper;
    event_node virtual_keyboard;
};

// Writes a command and expects `reply` as the next line.
testing::AssertionResult command(helper_process &helper, std::string_view line,
                                 std::string_view reply) {
    testing::AssertionResult written = write_line(helper, line);
    if (!written) {
        return written;
    }
    return expect_line(helper, reply);
}

// A test keyboard when asked, the helper started after it, the virtual
// keyboard's node opened before any PASTE, and the helper's capture flag
// showing whether it monitors the keyboard.
testing::AssertionResult set_up(paste_bed &bed, bool with_keyboard,
                                const spawn_options &options = {}) {
    if (with_keyboard) {
        testing::AssertionResult created =
            create_device(bed.keyboard, keyboard_spec("test keyboard"));
        if (!created) {
            return created;
        }
    }
    testing::AssertionResult started = start_serving(bed.helper, options);
    if (!started) {
        return started;
    }
    std::string node;
    testing::AssertionResult found = wait_event_node(virtual_keyboard_name, node);
    if (!found) {
        return found;
    }
    testing::AssertionResult opened = open_event_node(bed.virtual_keyboard, node);
    if (!opened) {
        return opened;
    }
    return command(bed.helper, "SHORTCUT OFF",
                   with_keyboard ? "OK SHORTCUT capture=1" : "OK SHORTCUT capture=0");
}

// ---- Held modifiers ------------------------------------------------------------------

struct held_case {
    const char *name;
    bool keyboard;          // a test keyboard is there, monitored
    std::vector<int> held;  // pressed on it before PASTE
    bool let_go_in_paste;   // released right after PASTE is written, not after the reply
};

void PrintTo(const held_case &c, std::ostream *out) {
    *out << c.name;
}

class PasteHeld : public testing::TestWithParam<held_case> {};

// The input core passes a key event on only when it changes the sending
// device's own key state, and a report only when an event is left in it. The
// releases the helper writes for the held modifiers are of keys that are never
// down on the virtual keyboard, so neither they nor their SYN_REPORT reach its
// node: whatever is held, the node shows Ctrl+V alone, and no key stays down
// there, neither while the user still holds the physical keys nor after.
TEST_P(PasteHeld, NodeShowsCtrlVAloneAndNoKeyStaysDown) {
    const held_case &c = GetParam();
    paste_bed bed;
    ASSERT_TRUE(set_up(bed, c.keyboard));
    // Whether the snapshot still saw a key let go during the paste is up to
    // timing; the rounds cover both, and each must leave nothing down.
    const int rounds = c.let_go_in_paste ? 30 : 3;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (int code : c.held) {
            ASSERT_TRUE(press_key(bed.keyboard, code));
        }
        ASSERT_TRUE(write_line(bed.helper, "PASTE"));
        if (c.let_go_in_paste) {
            for (int code : c.held) {
                ASSERT_TRUE(release_key(bed.keyboard, code));
            }
        }
        ASSERT_TRUE(expect_line(bed.helper, pasted));
        EXPECT_TRUE(delivered(bed.virtual_keyboard, ctrl_v));
        EXPECT_TRUE(no_key_down(bed.virtual_keyboard));
        if (!c.let_go_in_paste) {
            for (int code : c.held) {
                ASSERT_TRUE(release_key(bed.keyboard, code));
            }
        }
        EXPECT_TRUE(delivered(bed.virtual_keyboard, {}));
        EXPECT_TRUE(no_key_down(bed.virtual_keyboard));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modifiers, PasteHeld,
    testing::Values(held_case{"NoKeyboard", false, {}, false},
                    held_case{"NothingHeld", true, {}, false},
                    held_case{"RightCtrlAndLeftAlt", true, {KEY_RIGHTCTRL, KEY_LEFTALT}, false},
                    held_case{"LeftCtrl", true, {KEY_LEFTCTRL}, false},
                    held_case{"AllEight",
                              true,
                              {KEY_LEFTCTRL, KEY_RIGHTCTRL, KEY_LEFTSHIFT, KEY_RIGHTSHIFT,
                               KEY_LEFTALT, KEY_RIGHTALT, KEY_LEFTMETA, KEY_RIGHTMETA},
                              false},
                    held_case{"LeftAltLetGoDuringPaste", true, {KEY_LEFTALT}, true},
                    held_case{"LeftCtrlLetGoDuringPaste", true, {KEY_LEFTCTRL}, true}),
    [](const auto &test) { return std::string(test.param.name); });

// ---- Chords ------------------------------------------------------------------------

struct chord_case {
    const char *name;
    const char *line;
    std::vector<int> modifiers;  // in the order they go down
    int key;
    std::vector<int> held = {};  // held on the test keyboard during the paste
};

void PrintTo(const chord_case &c, std::ostream *out) {
    *out << c.line;
}

class PasteChord : public testing::TestWithParam<chord_case> {};

// Whatever the chord, the node shows its keys down in one report and up in
// the next, held for 12 ms, and nothing else; afterwards no key is down. The
// modifiers the user holds are released first as for plain PASTE, which on
// this node shows nothing, and are not pressed again.
TEST_P(PasteChord, NodeShowsTheChordInTwoReportsAndNoKeyStaysDown) {
    const chord_case &c = GetParam();
    paste_bed bed;
    ASSERT_TRUE(set_up(bed, true));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (int code : c.held) {
            ASSERT_TRUE(press_key(bed.keyboard, code));
        }
        ASSERT_TRUE(command(bed.helper, c.line, pasted));
        EXPECT_TRUE(delivered(bed.virtual_keyboard, chord_events(c.modifiers, c.key)));
        EXPECT_TRUE(no_key_down(bed.virtual_keyboard));
        for (int code : c.held) {
            ASSERT_TRUE(release_key(bed.keyboard, code));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Chords, PasteChord,
    testing::Values(chord_case{"PlainPaste", "PASTE", {KEY_LEFTCTRL}, KEY_V},
                    chord_case{"CtrlV", "PASTE 47 1 0 0 0", {KEY_LEFTCTRL}, KEY_V},
                    chord_case{
                        "CtrlShiftV", "PASTE 47 1 0 1 0", {KEY_LEFTCTRL, KEY_LEFTSHIFT}, KEY_V},
                    chord_case{"ShiftInsert", "PASTE 110 0 0 1 0", {KEY_LEFTSHIFT}, KEY_INSERT},
                    chord_case{"CtrlAltK", "PASTE 37 1 1 0 0", {KEY_LEFTCTRL, KEY_LEFTALT}, KEY_K},
                    chord_case{"MetaV", "PASTE 47 0 0 0 1", {KEY_LEFTMETA}, KEY_V},
                    chord_case{"AllFourGroups",
                               "PASTE 52 1 1 1 1",
                               {KEY_LEFTCTRL, KEY_LEFTALT, KEY_LEFTSHIFT, KEY_LEFTMETA},
                               KEY_DOT},
                    chord_case{"BareKey", "PASTE 52 0 0 0 0", {}, KEY_DOT},
                    chord_case{"HighestKey", "PASTE 767 1 0 0 0", {KEY_LEFTCTRL}, KEY_MAX},
                    chord_case{"CtrlShiftVWithRightShiftAndLeftCtrlHeld",
                               "PASTE 47 1 0 1 0",
                               {KEY_LEFTCTRL, KEY_LEFTSHIFT},
                               KEY_V,
                               {KEY_RIGHTSHIFT, KEY_LEFTCTRL}}),
    [](const auto &test) { return std::string(test.param.name); });

struct refused_case {
    const char *name;
    const char *line;
    const char *reply = "ERR invalid paste keys";
};

void PrintTo(const refused_case &c, std::ostream *out) {
    *out << '"' << c.line << '"';
}

class PasteRefused : public testing::TestWithParam<refused_case> {};

// A line that gives no chord the virtual keyboard can type is answered at
// once and types nothing; the helper serves on, and its next PASTE is whole.
TEST_P(PasteRefused, TypesNothingAndServesOn) {
    const refused_case &c = GetParam();
    paste_bed bed;
    ASSERT_TRUE(set_up(bed, false));
    ASSERT_TRUE(command(bed.helper, c.line, c.reply));
    EXPECT_TRUE(delivered(bed.virtual_keyboard, {}));
    EXPECT_TRUE(no_key_down(bed.virtual_keyboard));
    ASSERT_TRUE(command(bed.helper, "PING", "OK PONG"));
    ASSERT_TRUE(command(bed.helper, "PASTE 47 1 0 1 0", pasted));
    EXPECT_TRUE(
        delivered(bed.virtual_keyboard, chord_events({KEY_LEFTCTRL, KEY_LEFTSHIFT}, KEY_V)));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, PasteRefused,
    testing::Values(refused_case{"KeyZero", "PASTE 0 1 0 0 0"},
                    refused_case{"KeyZeroAlone", "PASTE 0 0 0 0 0"},
                    refused_case{"KeyAboveMax", "PASTE 768 1 0 0 0"},
                    refused_case{"MouseButton", "PASTE 272 1 0 0 0"},
                    refused_case{"GamepadButton", "PASTE 304 0 0 0 0"},
                    refused_case{"FlagTwo", "PASTE 47 2 0 0 0"},
                    refused_case{"FlagMinusOne", "PASTE 47 1 0 -1 0"},
                    refused_case{"FourFields", "PASTE 47 1 0 1"},
                    refused_case{"SixFields", "PASTE 47 1 0 1 0 0"},
                    refused_case{"TrailingCharacter", "PASTE 47 1 0 1 0x"},
                    refused_case{"WordAndSpace", "PASTE "},
                    refused_case{"LowerCase", "paste 47 1 0 1 0", "ERR unsupported command"},
                    refused_case{"Tab", "PASTE\t47 1 0 1 0", "ERR unsupported command"}),
    [](const auto &test) { return std::string(test.param.name); });

// ---- The snapshot takes nothing from the monitor thread -----------------------------

constexpr int snapshot_rounds = 300;

// Releases `code` and writes PASTE in the same instant, in turns one first and
// the other: the release lies in the monitor thread's queue as the paste asks
// the keyboard for its key state.
testing::AssertionResult release_with_paste(paste_bed &bed, int code, int round) {
    if (round % 2 == 0) {
        testing::AssertionResult released = release_key(bed.keyboard, code);
        return released ? write_line(bed.helper, "PASTE") : released;
    }
    testing::AssertionResult written = write_line(bed.helper, "PASTE");
    return written ? release_key(bed.keyboard, code) : written;
}

TEST(PasteSnapshot, ShortcutKeyReleasedAsAPasteStartsStillEndsTheShortcut) {
    paste_bed bed;
    ASSERT_TRUE(set_up(bed, true));
    ASSERT_TRUE(command(bed.helper, "SHORTCUT 57 1 0 0 0", "OK SHORTCUT capture=1"));
    ASSERT_TRUE(press_key(bed.keyboard, KEY_LEFTCTRL));
    int up_first = 0;
    for (int round = 0; round < snapshot_rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(press_key(bed.keyboard, KEY_SPACE));
        ASSERT_TRUE(expect_line(bed.helper, down));
        ASSERT_TRUE(release_with_paste(bed, KEY_SPACE, round));
        // The UP and the reply come from two threads, in either order.
        const std::optional<std::string> first = read_line(bed.helper);
        ASSERT_TRUE(first == up || first == pasted)
            << "got " << first.value_or("no line") << " after PASTE";
        ASSERT_TRUE(expect_line(bed.helper, *first == up ? pasted : up));
        up_first += *first == up ? 1 : 0;
    }
    std::cout << "      " << snapshot_rounds << " rounds, no UP lost: it came before the reply in "
              << up_first << ", after it in " << snapshot_rounds - up_first << "\n";
}

TEST(PasteSnapshot, ModifierReleasedAsAPasteStartsIsUpForTheMatcher) {
    paste_bed bed;
    ASSERT_TRUE(set_up(bed, true));
    ASSERT_TRUE(command(bed.helper, "SHORTCUT 57 0 0 0 0", "OK SHORTCUT capture=1"));
    for (int round = 0; round < snapshot_rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(press_key(bed.keyboard, KEY_LEFTCTRL));
        ASSERT_TRUE(release_with_paste(bed, KEY_LEFTCTRL, round));
        ASSERT_TRUE(expect_line(bed.helper, pasted));
        // Space alone matches only if the matcher took in Ctrl's release.
        ASSERT_TRUE(press_key(bed.keyboard, KEY_SPACE));
        ASSERT_TRUE(expect_line(bed.helper, down)) << "Ctrl is still down for the matcher";
        ASSERT_TRUE(release_key(bed.keyboard, KEY_SPACE));
        ASSERT_TRUE(expect_line(bed.helper, up));
    }
    std::cout << "      " << snapshot_rounds << " rounds of Ctrl released with PASTE, each "
              << "followed by a matching Space\n";
}

// ---- The preload library ----------------------------------------------------------------

constexpr const char *preload_library = "/opt/orlune/fail_writes.so";

// The helper with fail_writes.so preloaded and these FAIL_WRITES_* settings.
spawn_options preloaded(std::vector<std::string> settings) {
    spawn_options options;
    options.env = std::move(settings);
    preload(options, preload_library);
    return options;
}

// A FIFO the library waits on at FAIL_WRITES_HOLD; the destructor lets a
// helper still waiting there go on.
struct write_gate {
    std::string path = "/tmp/paste-gate";

    write_gate() {
        unlink(path.c_str());
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << "mkfifo " << path << ": " << errno;
    }
    write_gate(const write_gate &) = delete;
    write_gate &operator=(const write_gate &) = delete;
    ~write_gate() {
        open_once();
        unlink(path.c_str());
    }

    // Succeeds once the helper holds the gate's read end (from its start-up
    // on); the helper goes on from the write it is held at only after this.
    bool open_once() const {
        const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        const char byte = 1;
        const bool sent = write(fd, &byte, 1) == 1;
        close(fd);
        return sent;
    }
};

testing::AssertionResult open_gate(const write_gate &gate) {
    if (wait_until([&] { return gate.open_once(); }, default_timeout)) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure()
           << "the helper did not come to the write it is held at within "
           << default_timeout.count() << " ms";
}

// The paste is held at its fourth write, V's release: Ctrl+V is down on the
// virtual keyboard and the command loop waits inside the paste. A shortcut
// typed now must be reported at once, not after the paste.
TEST(PasteConcurrency, ShortcutTypedDuringAPasteIsReportedBeforeItsReply) {
    paste_bed bed;
    write_gate gate;
    ASSERT_TRUE(
        set_up(bed, true, preloaded({"FAIL_WRITES_HOLD=4", "FAIL_WRITES_GATE=" + gate.path})));
    if (auto why = preload_missing(bed.helper.pid, preload_library)) {
        GTEST_SKIP() << *why;
    }
    ASSERT_TRUE(command(bed.helper, "SHORTCUT 57 0 0 0 0", "OK SHORTCUT capture=1"));
    ASSERT_TRUE(write_line(bed.helper, "PASTE"));
    ASSERT_TRUE(frame_delivered(bed.virtual_keyboard, {ctrl_v.begin(), ctrl_v.begin() + 3}));
    ASSERT_TRUE(press_key(bed.keyboard, KEY_SPACE));
    EXPECT_TRUE(expect_line(bed.helper, down));
    ASSERT_TRUE(open_gate(gate));
    EXPECT_TRUE(expect_line(bed.helper, pasted));
    EXPECT_TRUE(delivered(bed.virtual_keyboard, {ctrl_v.begin() + 3, ctrl_v.end()}));
    EXPECT_TRUE(no_key_down(bed.virtual_keyboard));
    ASSERT_TRUE(release_key(bed.keyboard, KEY_SPACE));
    EXPECT_TRUE(expect_line(bed.helper, up));
}

// ---- Short writes on standard output ----------------------------------------------------

// Every write to standard output takes five bytes at most: each line still
// arrives whole and in order, the banner, replies and events alike.
TEST(PasteOutput, ShortWritesOnStandardOutputAreFinished) {
    paste_bed bed;
    ASSERT_TRUE(set_up(bed, true, preloaded({"FAIL_WRITES_STDOUT_MAX=5"})));
    if (auto why = preload_missing(bed.helper.pid, preload_library)) {
        GTEST_SKIP() << *why;
    }
    ASSERT_TRUE(command(bed.helper, "SHORTCUT 57 1 0 0 0", "OK SHORTCUT capture=1"));
    ASSERT_TRUE(press_key(bed.keyboard, KEY_LEFTCTRL));
    ASSERT_TRUE(press_key(bed.keyboard, KEY_SPACE));
    EXPECT_TRUE(expect_line(bed.helper, down));
    ASSERT_TRUE(release_key(bed.keyboard, KEY_SPACE));
    EXPECT_TRUE(expect_line(bed.helper, up));
    ASSERT_TRUE(release_key(bed.keyboard, KEY_LEFTCTRL));
    EXPECT_TRUE(command(bed.helper, "PASTE", pasted));
    EXPECT_TRUE(delivered(bed.virtual_keyboard, ctrl_v));
    EXPECT_TRUE(command(bed.helper, "PING", "OK PONG"));
    EXPECT_TRUE(expect_no_line(bed.helper, &bed.keyboard));
}

// ---- A failing device write ----------------------------------------------------------

// The library's log of the writes the helper attempted, one "TYPE CODE VALUE
// OUTCOME" a line; `seen` counts the lines already taken.
std::vector<std::string> new_writes(const std::string &path, std::size_t &seen) {
    std::ifstream log(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) {
        lines.push_back(line);
    }
    std::vector<std::string> fresh;
    if (lines.size() > seen) {
        fresh.assign(lines.begin() + static_cast<std::ptrdiff_t>(seen), lines.end());
    }
    seen = lines.size();
    return fresh;
}

std::string describe(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines) {
        text += "\n        " + line;
    }
    return text.empty() ? " none" : text;
}

testing::AssertionResult writes_attempted(const std::string &log, std::size_t &seen,
                                          const std::vector<std::string> &expected) {
    const std::vector<std::string> attempted = new_writes(log, seen);
    if (attempted == expected) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "the helper attempted the writes" << describe(attempted)
                                       << "\n      expected" << describe(expected);
}

// The writes of a chord when none fails, as the library logs them.
std::vector<std::string> chord_written(const std::vector<int> &modifiers, int key) {
    std::vector<std::string> lines;
    for (const key_event &e : chord_events(modifiers, key)) {
        lines.push_back(std::to_string(e.type) + " " + std::to_string(e.code) + " " +
                        std::to_string(e.value) + " ok");
    }
    return lines;
}

const std::vector<std::string> ctrl_v_written = chord_written({KEY_LEFTCTRL}, KEY_V);
const std::vector<int> ctrl_shift = {KEY_LEFTCTRL, KEY_LEFTSHIFT};

std::vector<std::string> then_ctrl_v(std::vector<std::string> before) {
    before.insert(before.end(), ctrl_v_written.begin(), ctrl_v_written.end());
    return before;
}

// Ctrl+V when the SYN_REPORT between press and release was lost.
const std::vector<key_event> ctrl_v_in_one_report = {{EV_KEY, KEY_LEFTCTRL, 1},
                                                     {EV_KEY, KEY_V, 1},
                                                     {EV_KEY, KEY_V, 0},
                                                     {EV_KEY, KEY_LEFTCTRL, 0},
                                                     {EV_SYN, SYN_REPORT, 0}};

struct failure_case {
    const char *name;
    std::vector<int> held;             // held on the test keyboard during the paste
    const char *after;                 // FAIL_WRITES_AFTER: writes that go through first
    const char *errors;                // FAIL_WRITES_ERRORS: what the next ones do
    std::vector<std::string> written;  // attempted, as the library logs them
    const char *reply;
    std::vector<key_event> delivered;  // on the virtual keyboard's node
    // The command, and its chord's modifiers and key.
    const char *line = "PASTE";
    std::vector<int> modifiers = {KEY_LEFTCTRL};
    int key = KEY_V;
};

void PrintTo(const failure_case &c, std::ostream *out) {
    *out << c.name;
}

class PasteFailure : public testing::TestWithParam<failure_case> {};

// The first failure is the one reported, every write is still attempted, and
// the helper serves on: its next PASTE, when the device writes again, is whole.
TEST_P(PasteFailure, ReportsTheFirstErrorAttemptsEveryWriteAndServesOn) {
    const failure_case &c = GetParam();
    const std::string log = std::string("/tmp/paste-writes-") + c.name;
    unlink(log.c_str());
    paste_bed bed;
    ASSERT_TRUE(set_up(
        bed, true,
        preloaded({std::string("FAIL_WRITES_AFTER=") + c.after,
                   std::string("FAIL_WRITES_ERRORS=") + c.errors, "FAIL_WRITES_LOG=" + log})));
    if (auto why = preload_missing(bed.helper.pid, preload_library)) {
        GTEST_SKIP() << *why;
    }
    std::size_t seen = 0;
    for (int code : c.held) {
        ASSERT_TRUE(press_key(bed.keyboard, code));
    }
    ASSERT_TRUE(command(bed.helper, c.line, c.reply));
    EXPECT_TRUE(writes_attempted(log, seen, c.written));
    EXPECT_TRUE(delivered(bed.virtual_keyboard, c.delivered));
    EXPECT_TRUE(no_key_down(bed.virtual_keyboard));
    for (int code : c.held) {
        ASSERT_TRUE(release_key(bed.keyboard, code));
    }

    ASSERT_TRUE(command(bed.helper, "PING", "OK PONG"));
    ASSERT_TRUE(command(bed.helper, c.line, pasted));
    EXPECT_TRUE(writes_attempted(log, seen, chord_written(c.modifiers, c.key)));
    EXPECT_TRUE(delivered(bed.virtual_keyboard, chord_events(c.modifiers, c.key)));
    EXPECT_TRUE(no_key_down(bed.virtual_keyboard));
}

INSTANTIATE_TEST_SUITE_P(
    Writes, PasteFailure,
    testing::Values(
        failure_case{
            "EioAfterTwoEvents",
            {},
            "2",
            "5",
            {"1 29 1 ok", "1 47 1 ok", "0 0 0 error 5", "1 47 0 ok", "1 29 0 ok", "0 0 0 ok"},
            "ERR paste failed: Input/output error",
            ctrl_v_in_one_report},
        failure_case{"FirstOfSixFailuresIsReported",
                     {},
                     "0",
                     "13,28,28,28,28,28",
                     {"1 29 1 error 13", "1 47 1 error 28", "0 0 0 error 28", "1 47 0 error 28",
                      "1 29 0 error 28", "0 0 0 error 28"},
                     "ERR paste failed: Permission denied",
                     {}},
        // A write that transfers less than a whole event sets no error number
        // of its own; it is a failure of its own, reported as an I/O error,
        // and the failure after it is not the one reported. V's press never
        // reached the device, so the input core drops its release.
        failure_case{
            "ShortWriteIsTheFirstFailure",
            {},
            "1",
            "short,28",
            {"1 29 1 ok", "1 47 1 short", "0 0 0 error 28", "1 47 0 ok", "1 29 0 ok", "0 0 0 ok"},
            "ERR paste failed: Input/output error",
            {{EV_KEY, KEY_LEFTCTRL, 1}, {EV_KEY, KEY_LEFTCTRL, 0}, {EV_SYN, SYN_REPORT, 0}}},
        failure_case{
            "ShortWriteAloneFails",
            {},
            "2",
            "short",
            {"1 29 1 ok", "1 47 1 ok", "0 0 0 short", "1 47 0 ok", "1 29 0 ok", "0 0 0 ok"},
            "ERR paste failed: Input/output error",
            ctrl_v_in_one_report},
        // A write that takes nothing and sets no error is as short as one can be.
        failure_case{
            "NothingWrittenFails",
            {},
            "2",
            "empty",
            {"1 29 1 ok", "1 47 1 ok", "0 0 0 empty", "1 47 0 ok", "1 29 0 ok", "0 0 0 ok"},
            "ERR paste failed: Input/output error",
            ctrl_v_in_one_report},
        failure_case{"HeldModifiersReleaseFails",
                     {KEY_LEFTALT},
                     "0",
                     "28",
                     then_ctrl_v({"1 56 0 error 28", "0 0 0 ok"}),
                     "ERR paste failed: No space left on device",
                     ctrl_v},
        // Nothing fails: the releases of the held modifiers in their fixed
        // order, Ctrl+V, and nothing pressed again afterwards.
        failure_case{"NoneWithRightCtrlAndLeftAltHeld",
                     {KEY_RIGHTCTRL, KEY_LEFTALT},
                     "0",
                     "",
                     then_ctrl_v({"1 97 0 ok", "0 0 0 ok", "1 56 0 ok", "0 0 0 ok"}),
                     pasted,
                     ctrl_v},
        // V's press fails in the middle of Ctrl+Shift+V: the modifiers still
        // come up, and V, never down, is dropped by the input core.
        failure_case{"KeyOfCtrlShiftVFails",
                     {},
                     "2",
                     "5",
                     {"1 29 1 ok", "1 42 1 ok", "1 47 1 error 5", "0 0 0 ok", "1 47 0 ok",
                      "1 42 0 ok", "1 29 0 ok", "0 0 0 ok"},
                     "ERR paste failed: Input/output error",
                     {{EV_KEY, KEY_LEFTCTRL, 1},
                      {EV_KEY, KEY_LEFTSHIFT, 1},
                      {EV_SYN, SYN_REPORT, 0},
                      {EV_KEY, KEY_LEFTSHIFT, 0},
                      {EV_KEY, KEY_LEFTCTRL, 0},
                      {EV_SYN, SYN_REPORT, 0}},
                     "PASTE 47 1 0 1 0",
                     ctrl_shift},
        failure_case{"ModifierOfCtrlAltKFails",
                     {},
                     "1",
                     "28",
                     {"1 29 1 ok", "1 56 1 error 28", "1 37 1 ok", "0 0 0 ok", "1 37 0 ok",
                      "1 56 0 ok", "1 29 0 ok", "0 0 0 ok"},
                     "ERR paste failed: No space left on device",
                     chord_events({KEY_LEFTCTRL}, KEY_K),
                     "PASTE 37 1 1 0 0",
                     {KEY_LEFTCTRL, KEY_LEFTALT},
                     KEY_K},
        // A write interrupted by a signal (EINTR) is made again: the chord
        // arrives whole and the paste succeeded.
        failure_case{"InterruptedPressIsRepeated",
                     {},
                     "1",
                     "4",
                     {"1 29 1 ok", "1 42 1 error 4", "1 42 1 ok", "1 47 1 ok", "0 0 0 ok",
                      "1 47 0 ok", "1 42 0 ok", "1 29 0 ok", "0 0 0 ok"},
                     pasted,
                     chord_events(ctrl_shift, KEY_V),
                     "PASTE 47 1 0 1 0",
                     ctrl_shift},
        failure_case{"InterruptedReleaseTwiceIsRepeated",
                     {},
                     "4",
                     "4,4",
                     {"1 29 1 ok", "1 42 1 ok", "1 47 1 ok", "0 0 0 ok", "1 47 0 error 4",
                      "1 47 0 error 4", "1 47 0 ok", "1 42 0 ok", "1 29 0 ok", "0 0 0 ok"},
                     pasted,
                     chord_events(ctrl_shift, KEY_V),
                     "PASTE 47 1 0 1 0",
                     ctrl_shift}),
    [](const auto &test) { return std::string(test.param.name); });

// ---- Each write of a chord, failing on its own ---------------------------------------

// The virtual keyboard as the input core keeps it: its key state, and the
// events of a report not yet ended. A key event is queued only when it
// changes the key state; a SYN_REPORT passes the queued events on with it,
// and is dropped when none are queued. So when a report's SYN_REPORT does not
// reach the device, its events wait for the next report.
struct device_model {
    std::set<int> down;
    std::vector<key_event> queued;

    // What the node delivers of the events that reached the device.
    std::vector<key_event> take(const std::vector<key_event> &reached) {
        std::vector<key_event> shown;
        for (const key_event &e : reached) {
            if (e.type == EV_SYN) {
                if (!queued.empty()) {
                    shown.insert(shown.end(), queued.begin(), queued.end());
                    shown.push_back(e);
                    queued.clear();
                }
            } else if ((e.value != 0) != (down.count(e.code) != 0)) {
                if (e.value != 0) {
                    down.insert(e.code);
                } else {
                    down.erase(e.code);
                }
                queued.push_back(e);
            }
        }
        return shown;
    }
};

std::string logged(const key_event &e, const std::string &outcome) {
    return std::to_string(e.type) + " " + std::to_string(e.code) + " " + std::to_string(e.value) +
           " " + outcome;
}

// EVIOCGKEY on the node gives exactly the keys of `expected`.
testing::AssertionResult keys_down_are(event_node &node, const std::set<int> &expected) {
    const std::optional<key_bits> keys = key_state(node.fd);
    if (!keys) {
        return testing::AssertionFailure() << "EVIOCGKEY on " << node.path << " failed";
    }
    const std::vector<int> seen = keys_down(*keys);
    if (std::set<int>(seen.begin(), seen.end()) == expected) {
        return testing::AssertionSuccess();
    }
    auto failure = testing::AssertionFailure() << "keys down on the virtual keyboard:";
    for (int code : seen) {
        failure << " " << code;
    }
    failure << "; expected:";
    for (int code : expected) {
        failure << " " << code;
    }
    return failure;
}

// Ctrl+Shift+V with Left Alt held on the keyboard: every kind of write a
// paste makes, in the order it makes them.
constexpr const char *each_write_line = "PASTE 47 1 0 1 0";
const std::vector<key_event> held_alt_released = {{EV_KEY, KEY_LEFTALT, 0},
                                                  {EV_SYN, SYN_REPORT, 0}};
const std::vector<key_event> ctrl_shift_v = chord_events(ctrl_shift, KEY_V);

std::vector<key_event> each_write_sequence() {
    std::vector<key_event> writes = held_alt_released;
    writes.insert(writes.end(), ctrl_shift_v.begin(), ctrl_shift_v.end());
    return writes;
}

constexpr const char *each_write_names[] = {
    "HeldAltRelease", "HeldAltReport", "CtrlPress",    "ShiftPress",  "KeyPress",
    "PressReport",    "KeyRelease",    "ShiftRelease", "CtrlRelease", "ReleaseReport"};

enum class write_outcome { fails, short_write, interrupted };

struct single_write_case {
    std::size_t index;  // into each_write_sequence()
    write_outcome outcome;
};

std::string single_write_name(const single_write_case &c) {
    const char *outcome[] = {"Fails", "IsShort", "IsInterrupted"};
    return std::string(each_write_names[c.index]) + outcome[static_cast<int>(c.outcome)];
}

void PrintTo(const single_write_case &c, std::ostream *out) {
    *out << single_write_name(c);
}

class PasteEachWrite : public testing::TestWithParam<single_write_case> {};

// One write of the paste fails (ENODEV), takes 23 of the event's 24 bytes,
// or is interrupted by a signal (EINTR); every other write goes through. A
// failure or a short write is the paste's reply, with its own reason (a
// short write is an I/O error, "Input/output error"); an interrupted write
// is made again and the paste succeeds. Every write after it is still made,
// so no key stays down on the virtual keyboard unless its own release was
// the write that failed. (When the closing SYN_REPORT fails, the releases
// are taken but reach the node's readers only with the next report.) The
// next paste, with the device whole again, types its chord and leaves
// nothing down.
TEST_P(PasteEachWrite, FailsVisiblyAndLeavesNoKeyDownThatWasReleased) {
    const single_write_case &c = GetParam();
    const std::vector<key_event> writes = each_write_sequence();
    ASSERT_LT(c.index, writes.size());
    const std::string log = "/tmp/paste-each-write-" + single_write_name(c);
    unlink(log.c_str());
    const char *injected[] = {"19", "short", "4"};
    paste_bed bed;
    ASSERT_TRUE(set_up(
        bed, true,
        preloaded({"FAIL_WRITES_AFTER=" + std::to_string(c.index),
                   std::string("FAIL_WRITES_ERRORS=") + injected[static_cast<int>(c.outcome)],
                   "FAIL_WRITES_LOG=" + log})));
    if (auto why = preload_missing(bed.helper.pid, preload_library)) {
        GTEST_SKIP() << *why;
    }
    std::vector<std::string> attempted;
    std::vector<key_event> reached;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        if (i == c.index && c.outcome == write_outcome::fails) {
            attempted.push_back(logged(writes[i], "error 19"));
            continue;
        }
        if (i == c.index && c.outcome == write_outcome::short_write) {
            attempted.push_back(logged(writes[i], "short"));
            continue;
        }
        if (i == c.index) {
            attempted.push_back(logged(writes[i], "error 4"));
        }
        attempted.push_back(logged(writes[i], "ok"));
        reached.push_back(writes[i]);
    }
    const char *reply[] = {"ERR paste failed: No such device",
                           "ERR paste failed: Input/output error", pasted};
    device_model device;
    const std::vector<key_event> shown = device.take(reached);

    std::size_t seen = 0;
    ASSERT_TRUE(press_key(bed.keyboard, KEY_LEFTALT));
    ASSERT_TRUE(command(bed.helper, each_write_line, reply[static_cast<int>(c.outcome)]));
    EXPECT_TRUE(writes_attempted(log, seen, attempted));
    EXPECT_TRUE(delivered(bed.virtual_keyboard, shown));
    EXPECT_TRUE(keys_down_are(bed.virtual_keyboard, device.down));
    ASSERT_TRUE(release_key(bed.keyboard, KEY_LEFTALT));

    ASSERT_TRUE(command(bed.helper, each_write_line, pasted));
    EXPECT_TRUE(writes_attempted(log, seen, chord_written(ctrl_shift, KEY_V)));
    EXPECT_TRUE(delivered(bed.virtual_keyboard, device.take(ctrl_shift_v)));
    EXPECT_TRUE(no_key_down(bed.virtual_keyboard));
}

std::vector<single_write_case> every_single_write() {
    std::vector<single_write_case> cases;
    for (std::size_t index = 0; index < std::size(each_write_names); ++index) {
        for (write_outcome outcome :
             {write_outcome::fails, write_outcome::short_write, write_outcome::interrupted}) {
            cases.push_back({index, outcome});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Writes, PasteEachWrite, testing::ValuesIn(every_single_write()),
                         [](const auto &test) { return single_write_name(test.param); });

// ---- The virtual keyboard's keys never reach the matcher --------------------------------

struct matcher_case {
    const char *name;
    const char *shortcut;  // the SHORTCUT line
    const char *paste;     // a PASTE line typing exactly that shortcut
    std::vector<int> modifiers;
    int key;
};

void PrintTo(const matcher_case &c, std::ostream *out) {
    *out << c.paste;
}

class PasteMatcher : public testing::TestWithParam<matcher_case> {};

// A paste that types the configured shortcut gives no DOWN, while the same
// keys on the test keyboard do.
TEST_P(PasteMatcher, AChordOfAPasteIsNoShortcut) {
    const matcher_case &c = GetParam();
    paste_bed bed;
    ASSERT_TRUE(set_up(bed, true));
    ASSERT_TRUE(command(bed.helper, c.shortcut, "OK SHORTCUT capture=1"));
    for (int paste = 0; paste < 3; ++paste) {
        ASSERT_TRUE(command(bed.helper, c.paste, pasted));
        EXPECT_TRUE(delivered(bed.virtual_keyboard, chord_events(c.modifiers, c.key)));
    }
    // The pastes' keys were on the virtual keyboard's node before their
    // replies; a monitor reading that node would have taken them in by the
    // time it caught up with the test keyboard's probe.
    EXPECT_TRUE(expect_no_line(bed.helper, &bed.keyboard));
    for (int code : c.modifiers) {
        ASSERT_TRUE(press_key(bed.keyboard, code));
    }
    ASSERT_TRUE(press_key(bed.keyboard, c.key));
    EXPECT_TRUE(expect_line(bed.helper, down));
    EXPECT_TRUE(command(bed.helper, "PING", "OK PONG"));
    ASSERT_TRUE(release_key(bed.keyboard, c.key));
    EXPECT_TRUE(expect_line(bed.helper, up));
    for (int code : c.modifiers) {
        ASSERT_TRUE(release_key(bed.keyboard, code));
    }
    EXPECT_TRUE(command(bed.helper, "PING", "OK PONG"));
}

INSTANTIATE_TEST_SUITE_P(
    Shortcuts, PasteMatcher,
    testing::Values(matcher_case{"CtrlV", "SHORTCUT 47 1 0 0 0", "PASTE", {KEY_LEFTCTRL}, KEY_V},
                    matcher_case{"CtrlShiftV",
                                 "SHORTCUT 47 1 0 1 0",
                                 "PASTE 47 1 0 1 0",
                                 {KEY_LEFTCTRL, KEY_LEFTSHIFT},
                                 KEY_V},
                    matcher_case{
                        "BareKey", "SHORTCUT 52 0 0 0 0", "PASTE 52 0 0 0 0", {}, KEY_DOT}),
    [](const auto &test) { return std::string(test.param.name); });

}  // namespace
