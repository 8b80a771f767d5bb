// Paste into real applications, on Debian's X server in the test machine
// (run_vm.py --xorg): Xorg on the dummy video driver adds the helper's
// keyboard as udev announces it, through its libinput input driver, as a
// desktop's X server does. Tk's entry widget pastes the CLIPBOARD on Ctrl+V,
// the terminal st on Ctrl+Shift+V; xclip holds a known text in the CLIPBOARD.
// The helper is the only thing that types. One X server serves the whole
// suite (it is the slow part under TCG); each test has its own helper, whose
// keyboard the server adds with the default layout, and its own application.
// Every wait is on what can be seen (a line of the field, the bytes the
// terminal's program recorded, the server's key state), with a deadline.

#include <unistd.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "applications.h"
#include "harness.h"

using namespace vm;

namespace {

const char *const xorg = "/usr/lib/xorg/Xorg";
const char *const xinput = "/usr/bin/xinput";
const char *const xclip = "/usr/bin/xclip";
const char *const setxkbmap = "/usr/bin/setxkbmap";
const char *const wish = "/usr/bin/wish";
const char *const terminal_emulator = "/usr/bin/st";
const char *const field_script = "/opt/orlune/paste_field.tcl";
const char *const x_socket = "/tmp/.X11-unix/X0";
const char *const x_log = "/tmp/Xorg.0.log";
const char *const terminal_ready = "/tmp/terminal.ready";
const char *const terminal_bytes = "/tmp/terminal.bytes";
const char *const test_keyboard_name = "orlune test keyboard";
const std::vector<std::string> x_client_env = {"DISPLAY=:0", "HOME=/tmp"};

// Latin letters with diacritics, a dash, Japanese and a symbol: one to four
// bytes a character in UTF-8.
const char *const clipboard_text = "Dictated: Grüße, naïve café — 日本語 ✓";

// Under TCG the server and a toolkit take seconds to start.
constexpr milliseconds x_timeout{60000};
constexpr milliseconds poll_step{20};

testing::AssertionResult run_x_client(const char *binary, const std::vector<std::string> &args,
                                      std::vector<std::string> &lines) {
    return run_program(binary, args, lines, x_timeout, x_client_env);
}

// ---- The X server and the CLIPBOARD -----------------------------------------------------

struct x_session {
    helper_process server;
    helper_process clipboard;  // xclip, the CLIPBOARD's owner
};

testing::AssertionResult with_x_log(testing::AssertionResult result) {
    return result << "\nthe X server's log:\n" << read_whole_file(x_log);
}

// The server listens before it serves; a client that connects early waits for it.
testing::AssertionResult start_x_server(helper_process &server) {
    spawn_options options;
    options.binary = xorg;
    options.args = {":0", "vt1", "-keeptty", "-noreset", "-nolisten", "tcp", "-logfile", x_log};
    auto started = spawn_until_file(server, options, x_socket, "the X server", x_timeout);
    if (!started) {
        return with_x_log(started);
    }
    std::vector<std::string> lines;
    auto listed = run_x_client(xinput, {"list", "--short"}, lines);
    return listed ? listed : with_x_log(listed);
}

// What the CLIPBOARD holds now, as a client gets it.
std::string clipboard_content() {
    std::vector<std::string> lines;
    // xclip prints the text as it is, without a newline of its own.
    if (!run_x_client("/bin/sh", {"-c", std::string(xclip) + " -o -selection clipboard && echo"},
                      lines)) {
        return "";
    }
    return lines.empty() ? "" : lines.front();
}

testing::AssertionResult own_clipboard(helper_process &clipboard) {
    spawn_options options;
    options.binary = xclip;
    // -quiet: in the foreground, serving the text until it is ended.
    options.args = {"-quiet", "-selection", "clipboard", "-i"};
    options.env = x_client_env;
    auto started = spawn_with_input(clipboard, options, clipboard_text);
    if (!started) {
        return started;
    }
    std::string seen;
    if (!wait_until([&] { return (seen = clipboard_content()) == clipboard_text; }, x_timeout,
                    poll_step)) {
        return testing::AssertionFailure()
               << "the CLIPBOARD holds " << escaped(seen) << ", not " << escaped(clipboard_text);
    }
    return testing::AssertionSuccess();
}

// The server and the CLIPBOARD, for a suite (WithSession).
testing::AssertionResult start_session(x_session &session) {
    auto started = start_x_server(session.server);
    return started ? own_clipboard(session.clipboard) : started;
}

void end_session(x_session &session) {
    end_program(session.clipboard, x_timeout);
    end_program(session.server, x_timeout);
}

// ---- The helper's keyboard in the X server ---------------------------------------------

// Waits until the server has added the device `name`; its XInput device id.
testing::AssertionResult wait_x_device(const std::string &name, std::string &id) {
    std::vector<std::string> lines;
    const bool added = wait_until(
        [&] {
            lines.clear();
            return run_x_client(xinput, {"list", "--id-only", name}, lines) && lines.size() == 1;
        },
        x_timeout, poll_step);
    if (!added) {
        return with_x_log(testing::AssertionFailure() << "the X server did not add " << name);
    }
    id = lines.front();
    return testing::AssertionSuccess();
}

// The keys `xinput query-state` shows down on the device, as "key[N]".
testing::AssertionResult x_keys_down(const std::string &device, std::vector<std::string> &down) {
    std::vector<std::string> lines;
    auto queried = run_x_client(xinput, {"query-state", device}, lines);
    if (!queried) {
        return queried;
    }
    for (const std::string &line : lines) {
        const auto down_at = line.find("]=down");
        if (down_at != std::string::npos) {
            down.push_back(line.substr(line.find("key["), down_at + 1 - line.find("key[")));
        }
    }
    return testing::AssertionSuccess();
}

// The server takes in a key shortly after it was written: waits until the
// keys down on the device are `expected` ("key[N]", X key codes).
testing::AssertionResult wait_x_keys_down(const std::string &device,
                                          const std::vector<std::string> &expected) {
    std::vector<std::string> down;
    const bool reached = wait_until(
        [&] {
            down.clear();
            return x_keys_down(device, down) && down == expected;
        },
        default_timeout, poll_step);
    if (reached) {
        return testing::AssertionSuccess();
    }
    std::ostringstream keys;
    for (const std::string &key : down) {
        keys << " " << key;
    }
    return testing::AssertionFailure() << "down in the X server on device " << device << ":"
                                       << keys.str() << " (X key codes: evdev code + 8)";
}

testing::AssertionResult wait_no_x_key_down(const std::string &device) {
    return wait_x_keys_down(device, {});
}

// ---- The applications ----------------------------------------------------------------------

// Tk's entry, focused, holding `before` with the insertion cursor at its start.
testing::AssertionResult start_field(helper_process &field, const std::string &before) {
    spawn_options options;
    options.binary = wish;
    options.args = {field_script};
    options.env = x_client_env;
    auto started = spawn_helper(field, options);
    if (!started) {
        return started;
    }
    auto ready = expect_line(field, "READY", x_timeout);
    if (!ready || before.empty()) {
        return ready;
    }
    auto written = write_line(field, "SET " + before);
    return written ? expect_line(field, "TEXT " + before, x_timeout) : written;
}

// st running a shell that sets its terminal raw and records every byte that
// comes in. The shell runs once st's window is mapped, so a key typed after
// the ready file appeared reaches st. Nothing holds the keyboard focus: it
// goes to the window under the pointer, at the middle of the screen, which
// the terminal's window covers.
testing::AssertionResult start_terminal(helper_process &terminal) {
    ::unlink(terminal_ready);
    ::unlink(terminal_bytes);
    spawn_options options;
    options.binary = terminal_emulator;
    options.args = {"-g",      "120x50+0+0", "-e",
                    "/bin/sh", "-c",         recording_command(terminal_ready, terminal_bytes)};
    options.env = x_client_env;
    return spawn_until_file(terminal, options, terminal_ready, "st, or the program it runs,",
                            x_timeout);
}

enum class application { text_field, terminal };

struct x_case {
    const char *name;
    application target;
    const char *variant;  // of the "us" layout set on the helper's keyboard; "": none
    const char *before;   // the text field's content, the cursor at its start
    const char *command;
    const char *expected;  // the field's content, or the bytes the terminal gives
};

class XPaste : public WithSession<x_session, testing::TestWithParam<x_case>> {};

// The application gets exactly what the chord stands for in it, and no key
// of the helper's keyboard stays down in the server.
TEST_P(XPaste, TheApplicationGetsWhatTheChordTypes) {
    const x_case &c = GetParam();
    helper_process helper;
    ASSERT_TRUE(start_serving(helper));
    std::string device;
    ASSERT_TRUE(wait_x_device(virtual_keyboard_name, device));
    std::vector<std::string> lines;
    if (*c.variant != '\0') {
        ASSERT_TRUE(run_x_client(
            setxkbmap, {"-device", device, "-layout", "us", "-variant", c.variant}, lines));
    }
    helper_process target;
    if (c.target == application::text_field) {
        ASSERT_TRUE(start_field(target, c.before));
    } else {
        ASSERT_TRUE(start_terminal(target));
    }

    ASSERT_TRUE(write_line(helper, c.command));
    ASSERT_TRUE(expect_line(helper, "OK PASTE"));
    if (c.target == application::text_field) {
        EXPECT_TRUE(expect_line(target, std::string("TEXT ") + c.expected, x_timeout));
    } else {
        EXPECT_TRUE(wait_recorded_bytes(terminal_bytes, c.expected, default_timeout));
        end_program(target, x_timeout);
    }
    EXPECT_TRUE(wait_no_x_key_down(device));
}

void PrintTo(const x_case &c, std::ostream *out) {
    *out << c.command << (*c.variant != '\0' ? " with the layout us " : "") << c.variant;
}

INSTANTIATE_TEST_SUITE_P(
    Applications, XPaste,
    testing::Values(
        // Toolkits paste on Ctrl+V, by today's PASTE and by its key codes.
        x_case{"TextFieldCtrlV", application::text_field, "", "", "PASTE", clipboard_text},
        x_case{"TextFieldCtrlVByKeyCode", application::text_field, "", "", "PASTE 47 1 0 0 0",
               clipboard_text},
        // A terminal pastes on Ctrl+Shift+V; Ctrl+V is the control byte ^V.
        x_case{"TerminalCtrlShiftV", application::terminal, "", "", "PASTE 47 1 0 1 0",
               clipboard_text},
        x_case{"TerminalPlainPasteIsControlV", application::terminal, "", "", "PASTE", "\x16"},
        // Dvorak: V is at code 52; code 47 types k, and Ctrl+K in the field
        // deletes to the end of the line.
        x_case{"DvorakTextFieldCtrlV", application::text_field, "dvorak", "", "PASTE 52 1 0 0 0",
               clipboard_text},
        x_case{"DvorakTextFieldPlainPasteIsCtrlK", application::text_field, "dvorak",
               "typed before", "PASTE", ""}),
    [](const auto &test) { return std::string(test.param.name); });

// A modifier the user holds on a keyboard of the server's during a paste
// into st, and the key A the user types then, still holding it: what st's
// program gets from each.
struct held_case {
    const char *name;
    int held;
    const char *pasted;
    const char *typed;
};

class XPasteHeld : public WithSession<x_session, testing::TestWithParam<held_case>> {};

// The server keeps one keyboard state for all its keyboards: a held
// modifier joins the paste, and the chord's release of Ctrl releases it for
// every keyboard, so a Ctrl the user still holds no longer counts; a Shift
// or an Alt the chord does not press still does.
TEST_P(XPasteHeld, TheHeldModifierJoinsThePaste) {
    const held_case &c = GetParam();
    test_device keyboard;
    ASSERT_TRUE(create_device(keyboard, keyboard_spec(test_keyboard_name)));
    std::string user_device;
    ASSERT_TRUE(wait_x_device(test_keyboard_name, user_device));
    helper_process helper;
    ASSERT_TRUE(start_serving(helper));
    std::string device;
    ASSERT_TRUE(wait_x_device(virtual_keyboard_name, device));
    helper_process terminal;
    ASSERT_TRUE(start_terminal(terminal));

    ASSERT_TRUE(press_key(keyboard, c.held));
    ASSERT_TRUE(wait_x_keys_down(user_device, {"key[" + std::to_string(c.held + 8) + "]"}));
    ASSERT_TRUE(write_line(helper, "PASTE"));
    ASSERT_TRUE(expect_line(helper, "OK PASTE"));
    EXPECT_TRUE(wait_recorded_bytes(terminal_bytes, c.pasted, default_timeout));
    ASSERT_TRUE(wait_no_x_key_down(device));
    ASSERT_TRUE(tap_key(keyboard, KEY_A));
    EXPECT_TRUE(
        wait_recorded_bytes(terminal_bytes, std::string(c.pasted) + c.typed, default_timeout));
    ASSERT_TRUE(release_key(keyboard, c.held));
    end_program(terminal, x_timeout);
}

void PrintTo(const held_case &c, std::ostream *out) {
    *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(Terminal, XPasteHeld,
                         testing::Values(
                             // Ctrl+Shift+V, st's paste; then A.
                             held_case{"ShiftJoins", KEY_LEFTSHIFT, clipboard_text, "A"},
                             // Ctrl+V, ^V; then a, not ^A.
                             held_case{"CtrlIsReleasedByThePaste", KEY_LEFTCTRL, "\x16", "a"},
                             // Ctrl+Alt+V, ESC and ^V; then ESC and a.
                             held_case{"AltJoins", KEY_LEFTALT, "\x1b\x16",
                                       "\x1b"
                                       "a"}),
                         [](const auto &test) { return std::string(test.param.name); });

}  // namespace
