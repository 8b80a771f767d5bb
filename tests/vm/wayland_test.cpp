// Paste into real applications under a Wayland compositor in the test
// machine (run_vm.py --wayland): Debian's sway, run as the unprivileged user
// on its headless output with the pixman renderer (there is no GPU), takes
// its input devices from libinput as udev announces them, on a seat that
// seatd gives it, as a desktop's compositor does. The key-event client wev
// shows the keys and modifiers a focused client gets; the terminal foot
// pastes the clipboard on Ctrl+Shift+V and the primary selection on
// Shift+Insert; wl-copy holds a known text in each. A cancel key fires while
// foot has the focus and still reaches it. Nothing types but the helper and
// the test's own keyboard, which stands for the user's.
//
// Each suite starts its own compositor (it starts within a second or two
// under TCG); each test its own helper, keyboard and client. Every wait is on
// what can be seen (the compositor's input list and focus, the client's
// lines, the bytes the terminal's program recorded), with a deadline.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "applications.h"
#include "harness.h"

using namespace vm;

namespace {

const char *const seatd = "/usr/sbin/seatd";
const char *const sway = "/usr/bin/sway";
const char *const swaymsg = "/usr/bin/swaymsg";
const char *const wev = "/usr/bin/wev";
const char *const foot = "/usr/bin/foot";
const char *const wl_copy = "/usr/bin/wl-copy";
const char *const wl_paste = "/usr/bin/wl-paste";
// wev writes to a pipe only when its buffer fills; preloaded with
// _STDBUF_O=L, coreutils' stdbuf library makes its output line-buffered.
const char *const line_buffering = "/usr/libexec/coreutils/libstdbuf.so";
const char *const seatd_socket = "/run/seatd.sock";
const char *const runtime_dir = "/run/user/1000";
const char *const sway_socket = "/run/user/1000/sway.sock";
const char *const sway_config = "/etc/sway/config";
const char *const seatd_log = "/tmp/seatd.log";
const char *const sway_log = "/tmp/sway.log";
const char *const terminal_ready = "/tmp/terminal.ready";
const char *const terminal_bytes = "/tmp/terminal.bytes";
const char *const test_keyboard_name = "orlune test keyboard";
// Tapped on the test's keyboard after a paste: what the client reports
// before it is what the paste gave. foot sends it to its program as
// marker_bytes.
constexpr int marker_key = KEY_F12;
const char *const marker_bytes = "\x1b[24~";

// Latin letters with diacritics, a dash, Japanese and a symbol: one to four
// bytes a character in UTF-8. The primary selection holds another text.
const char *const clipboard_text = "Dictated: Grüße, naïve café — 日本語 ✓";
const char *const primary_text = "Selected: Ærø ½ 中文";

// Under TCG the compositor and a client take seconds to start.
constexpr milliseconds wayland_timeout{60000};
constexpr milliseconds poll_step{20};

// The compositor's socket, "wayland-N" in the runtime directory.
std::string wayland_display() {
    std::string name;
    if (DIR *dir = ::opendir(runtime_dir)) {
        while (const dirent *entry = ::readdir(dir)) {
            const std::string candidate = entry->d_name;
            if (candidate.rfind("wayland-", 0) == 0 && candidate.find('.') == std::string::npos) {
                name = candidate;
            }
        }
        ::closedir(dir);
    }
    return name;
}

// Clients run as root, in the user's session: its runtime directory, the
// compositor's two sockets, a UTF-8 locale (foot wants one).
std::vector<std::string> client_env() {
    return {std::string("XDG_RUNTIME_DIR=") + runtime_dir, "WAYLAND_DISPLAY=" + wayland_display(),
            std::string("SWAYSOCK=") + sway_socket, "HOME=/tmp", "LANG=C.UTF-8"};
}

testing::AssertionResult run_client(const char *binary, const std::vector<std::string> &args,
                                    std::vector<std::string> &lines) {
    return run_program(binary, args, lines, wayland_timeout, client_env());
}

testing::AssertionResult sway_command(const std::string &command) {
    std::vector<std::string> lines;
    return run_client(swaymsg, {command}, lines);
}

std::string describe(const std::vector<std::string> &words) {
    std::string text = "[";
    for (const std::string &word : words) {
        text += (text.size() > 1 ? ", " : "") + word;
    }
    return text + "]";
}

// ---- The compositor and the selections ----------------------------------------------------

struct wayland_session {
    helper_process seat;        // seatd
    helper_process compositor;  // sway
    helper_process clipboard;   // wl-copy, the clipboard's owner
    helper_process primary;     // wl-copy, the primary selection's owner
};

testing::AssertionResult with_logs(testing::AssertionResult result) {
    return result << "\nseatd's log:\n"
                  << read_whole_file(seatd_log) << "\nsway's log:\n"
                  << read_whole_file(sway_log);
}

// A daemon whose output goes to `log` rather than to a pipe nobody reads.
spawn_options logged(const char *binary, const std::vector<std::string> &args, const char *log) {
    spawn_options options;
    options.binary = "/bin/sh";
    options.args = {"-c", std::string("exec \"$0\" \"$@\" > ") + log + " 2>&1", binary};
    options.args.insert(options.args.end(), args.begin(), args.end());
    return options;
}

// The user's runtime directory, empty: a socket an earlier compositor left
// would make sway choose other names.
testing::AssertionResult make_runtime_dir() {
    ::mkdir("/run/user", 0755);
    if (DIR *dir = ::opendir(runtime_dir)) {
        while (const dirent *entry = ::readdir(dir)) {
            ::unlink((std::string(runtime_dir) + "/" + entry->d_name).c_str());
        }
        ::closedir(dir);
    }
    if ((::mkdir(runtime_dir, 0700) != 0 && errno != EEXIST) ||
        ::chown(runtime_dir, tester_uid, tester_gid) != 0) {
        return testing::AssertionFailure() << "cannot make " << runtime_dir;
    }
    return testing::AssertionSuccess();
}

// seatd as root, its socket the user's; sway as that user, its headless
// output and the devices libinput finds, through the seat. sway answers on
// its IPC socket once its backends have started.
testing::AssertionResult start_compositor(wayland_session &session) {
    ::unlink(seatd_socket);
    auto seat_options = logged(seatd, {"-u", "tester", "-g", "tester", "-l", "error"}, seatd_log);
    seat_options.env = {"SEATD_VTBOUND=0"};  // no virtual terminal to switch
    auto seat_started =
        spawn_until_file(session.seat, seat_options, seatd_socket, "seatd", wayland_timeout);
    if (!seat_started) {
        return with_logs(seat_started);
    }
    auto made = make_runtime_dir();
    if (!made) {
        return made;
    }
    auto options = logged(sway, {"-c", sway_config}, sway_log);
    options.uid = tester_uid;
    options.gid = tester_gid;
    options.env = {"WLR_BACKENDS=headless,libinput",
                   "WLR_RENDERER=pixman",
                   "WLR_LIBINPUT_NO_DEVICES=1",
                   "LIBSEAT_BACKEND=seatd",
                   std::string("XDG_RUNTIME_DIR=") + runtime_dir,
                   std::string("SWAYSOCK=") + sway_socket,
                   "HOME=/tmp"};
    auto started =
        spawn_until_file(session.compositor, options, sway_socket, "sway", wayland_timeout);
    if (!started) {
        return with_logs(started);
    }
    std::vector<std::string> lines;
    if (!wait_until(
            [&] {
                lines.clear();
                return is_running(session.compositor) && !wayland_display().empty() &&
                       run_client(swaymsg, {"-t", "get_outputs"}, lines);
            },
            wayland_timeout, poll_step)) {
        return with_logs(testing::AssertionFailure() << "sway does not answer on " << sway_socket);
    }
    return testing::AssertionSuccess();
}

// What a selection holds now, as a client gets it.
std::string selection_content(bool primary) {
    std::vector<std::string> lines;
    // wl-paste ends the text with a newline of its own.
    const auto args = primary ? std::vector<std::string>{"--primary"} : std::vector<std::string>{};
    if (!run_client(wl_paste, args, lines) || lines.empty()) {
        return "";
    }
    return lines.front();
}

testing::AssertionResult own_selection(helper_process &owner, bool primary, const char *text) {
    spawn_options options;
    options.binary = wl_copy;
    // In the foreground, serving the text until it is ended.
    options.args = {"--foreground", "--type", "text/plain;charset=utf-8"};
    if (primary) {
        options.args.emplace_back("--primary");
    }
    options.env = client_env();
    auto started = spawn_with_input(owner, options, text);
    if (!started) {
        return started;
    }
    std::string seen;
    if (!wait_until([&] { return (seen = selection_content(primary)) == text; }, wayland_timeout,
                    poll_step)) {
        return testing::AssertionFailure()
               << "the " << (primary ? "primary selection" : "clipboard") << " holds "
               << escaped(seen) << ", not " << escaped(text);
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult start_session(wayland_session &session) {
    auto started = start_compositor(session);
    if (started) {
        started = own_selection(session.clipboard, false, clipboard_text);
    }
    if (started) {
        started = own_selection(session.primary, true, primary_text);
    }
    return started;
}

void end_session(wayland_session &session) {
    end_program(session.primary, wayland_timeout);
    end_program(session.clipboard, wayland_timeout);
    end_program(session.compositor, wayland_timeout);
    end_program(session.seat, wayland_timeout);
}

// ---- The compositor's input list -----------------------------------------------------------

struct sway_input {
    std::string name;
    std::string type;  // "Keyboard", "Mouse", ...
};

// `swaymsg -p -t get_inputs` (pretty even into a pipe, where it would give
// JSON): "Input device: NAME", then "  Type: TYPE" among its lines.
testing::AssertionResult sway_inputs(std::vector<sway_input> &inputs) {
    std::vector<std::string> lines;
    auto listed = run_client(swaymsg, {"-p", "-t", "get_inputs"}, lines);
    if (!listed) {
        return listed;
    }
    const std::string device = "Input device: ";
    const std::string type = "  Type: ";
    for (const std::string &line : lines) {
        if (line.rfind(device, 0) == 0) {
            inputs.push_back({line.substr(device.size()), ""});
        } else if (line.rfind(type, 0) == 0 && !inputs.empty()) {
            inputs.back().type = line.substr(type.size());
        }
    }
    return testing::AssertionSuccess();
}

// Waits until the compositor lists the device `name` (`present`) or no
// longer does; `types` receives the type of each of its input devices of
// that name (it lists one for each capability libinput gave the device).
testing::AssertionResult wait_sway_input(const std::string &name, bool present,
                                         std::vector<std::string> &types) {
    std::vector<sway_input> inputs;
    const bool seen = wait_until(
        [&] {
            inputs.clear();
            types.clear();
            if (!sway_inputs(inputs)) {
                return false;
            }
            for (const sway_input &input : inputs) {
                if (input.name == name) {
                    types.push_back(input.type);
                }
            }
            return types.empty() != present;
        },
        wayland_timeout, poll_step);
    if (seen) {
        return testing::AssertionSuccess();
    }
    std::vector<std::string> listed;
    for (const sway_input &input : inputs) {
        listed.push_back(input.name + " (" + input.type + ")");
    }
    return with_logs(testing::AssertionFailure()
                     << "sway " << (present ? "does not list " : "still lists ") << name
                     << "; it lists " << describe(listed));
}

testing::AssertionResult wait_sway_input(const std::string &name, bool present) {
    std::vector<std::string> types;
    return wait_sway_input(name, present, types);
}

// sway's keyboard grouping, "smart" (its default: keyboards with the same
// keymap and repeat settings act as one) or "none". It applies to the
// keyboards added after it.
testing::AssertionResult set_keyboard_grouping(const std::string &grouping) {
    return sway_command("seat seat0 keyboard_grouping " + grouping);
}

// ---- The key-event client ------------------------------------------------------------------

// wev's wl_keyboard events, one entry an event: "Control_L pressed", "v
// released" (the key's keysym in the client's state), "modifiers Shift
// Control" (the depressed ones; "modifiers none"). A modifiers event that
// says what the one before said is left out, and so are the keymap and
// repeat events, which the compositor sends whenever another keyboard
// becomes the seat's. `entered` says the client got the keyboard focus.
struct key_transcript {
    std::vector<std::string> entries;
    bool entered = false;
    std::string key_state;  // "pressed", "released": a key line, whose keysym line is next
    bool modifiers_next = false;
    std::string last_modifiers = "modifiers none";
};

// The text after `name` in `line`, empty when it has none.
std::string after(const std::string &line, const std::string &name) {
    const auto at = line.find(name);
    return at == std::string::npos ? "" : line.substr(at + name.size());
}

void take_wev_line(key_transcript &transcript, const std::string &line) {
    if (!transcript.key_state.empty()) {
        // "                      sym: Control_L    (65507), utf8: ''"
        std::istringstream sym(after(line, "sym: "));
        std::string name;
        sym >> name;
        transcript.entries.push_back(name + " " + transcript.key_state);
        transcript.key_state.clear();
    } else if (transcript.modifiers_next) {
        // "                      depressed: 00000005: Shift Control "
        transcript.modifiers_next = false;
        std::istringstream names(after(after(line, "depressed: "), ": "));
        std::string entry = "modifiers";
        std::string name;
        while (names >> name) {
            entry += " " + name;
        }
        if (entry == "modifiers") {
            entry += " none";
        }
        if (entry != transcript.last_modifiers) {
            transcript.entries.push_back(entry);
            transcript.last_modifiers = entry;
        }
    } else if (line.find("] key: ") != std::string::npos) {
        transcript.key_state = line.find("(pressed)") != std::string::npos ? "pressed" : "released";
    } else if (line.find("] modifiers: ") != std::string::npos) {
        transcript.modifiers_next = true;
    } else if (line.find("] enter: ") != std::string::npos) {
        transcript.entered = true;
    } else if (line.find("] leave: ") != std::string::npos) {
        transcript.entries.emplace_back("leave");
    }
}

// Reads wev's lines until `done` holds.
testing::AssertionResult read_key_client(helper_process &client, key_transcript &transcript,
                                         const std::function<bool()> &done,
                                         const std::string &awaited) {
    const auto deadline = std::chrono::steady_clock::now() + wayland_timeout;
    while (!done()) {
        const auto left =
            std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        auto line = left.count() > 0 ? read_line(client, left) : std::nullopt;
        if (!line) {
            return testing::AssertionFailure()
                   << "wev reported " << describe(transcript.entries) << "; awaited: " << awaited;
        }
        take_wev_line(transcript, *line);
    }
    return testing::AssertionSuccess();
}

// wev, started and focused.
testing::AssertionResult start_key_client(helper_process &client, key_transcript &transcript) {
    spawn_options options;
    options.binary = wev;
    options.args = {"-f", "wl_keyboard"};
    options.env = client_env();
    options.env.push_back(std::string("LD_PRELOAD=") + line_buffering);
    options.env.emplace_back("_STDBUF_O=L");
    auto started = spawn_helper(client, options);
    if (!started) {
        return started;
    }
    return read_key_client(
        client, transcript, [&] { return transcript.entered; }, "the keyboard focus");
}

// Waits until the transcript holds `count` entries.
testing::AssertionResult wait_key_entries(helper_process &client, key_transcript &transcript,
                                          std::size_t count) {
    return read_key_client(
        client, transcript, [&] { return transcript.entries.size() >= count; },
        std::to_string(count) + " entries");
}

// ---- The terminal --------------------------------------------------------------------------

// foot, focused, running the recording program in its raw terminal.
testing::AssertionResult start_terminal(helper_process &terminal) {
    ::unlink(terminal_ready);
    ::unlink(terminal_bytes);
    spawn_options options;
    options.binary = foot;
    options.args = {"--log-level=warning", "/bin/sh", "-c",
                    recording_command(terminal_ready, terminal_bytes)};
    options.env = client_env();
    auto started = spawn_until_file(terminal, options, terminal_ready,
                                    "foot, or the program it runs,", wayland_timeout);
    if (!started) {
        return started;
    }
    // The program may run before the window is mapped: the compositor's
    // focus on it says keys go there.
    if (!wait_until([] { return sway_command("[app_id=\"^foot$\" con_id=__focused__] nop"); },
                    wayland_timeout, poll_step)) {
        return with_logs(testing::AssertionFailure() << "sway does not focus foot");
    }
    return testing::AssertionSuccess();
}

// ---- The suites ----------------------------------------------------------------------------

// A suite with its compositor and selections; each test leaves the
// compositor without the helper's keyboard and the test's.
template <class Base>
class WithCompositor : public WithSession<wayland_session, Base> {
  protected:
    void TearDown() override {
        EXPECT_TRUE(wait_sway_input(virtual_keyboard_name, false));
        EXPECT_TRUE(wait_sway_input(test_keyboard_name, false));
    }
};

// The test's keyboard and a helper, each once the compositor lists it.
testing::AssertionResult add_keyboards(test_device &keyboard, helper_process &helper) {
    auto added = create_device(keyboard, keyboard_spec(test_keyboard_name));
    if (added) {
        added = wait_sway_input(test_keyboard_name, true);
    }
    if (added) {
        added = start_serving(helper);
    }
    return added ? wait_sway_input(virtual_keyboard_name, true) : added;
}

class WaylandInputs : public WithCompositor<testing::Test> {};

// The compositor takes the helper's device in as a keyboard and as nothing
// else (a device with a pointer's button would be listed twice, the second
// time as a pointer), and drops it when the helper ends.
TEST_F(WaylandInputs, TheHelpersDeviceIsAKeyboardAloneUntilExit) {
    helper_process helper;
    ASSERT_TRUE(start_serving(helper));
    std::vector<std::string> types;
    ASSERT_TRUE(wait_sway_input(virtual_keyboard_name, true, types));
    EXPECT_EQ(describe(types), "[Keyboard]");

    ASSERT_TRUE(write_line(helper, "EXIT"));
    ASSERT_TRUE(expect_line(helper, "OK EXIT"));
    ASSERT_TRUE(expect_exit(helper, 0));
    EXPECT_TRUE(wait_sway_input(virtual_keyboard_name, false));
}

// What the focused client reports while the user holds a key on the test's
// keyboard, the helper pastes, the user taps the marker key and lets go.
struct key_case {
    const char *name;
    const char *grouping;
    int held;  // 0: none
    std::vector<std::string> held_down;
    std::vector<std::string> paste;
    std::vector<std::string> marker;
    std::vector<std::string> held_up;
};

class WaylandKeys : public WithCompositor<testing::TestWithParam<key_case>> {};

TEST_P(WaylandKeys, TheFocusedClientReportsTheseKeys) {
    const key_case &c = GetParam();
    ASSERT_TRUE(set_keyboard_grouping(c.grouping));
    test_device keyboard;
    helper_process helper;
    ASSERT_TRUE(add_keyboards(keyboard, helper));
    helper_process client;
    key_transcript transcript;
    ASSERT_TRUE(start_key_client(client, transcript));
    transcript.entries.clear();

    std::vector<std::string> expected = c.held_down;
    if (c.held != 0) {
        ASSERT_TRUE(press_key(keyboard, c.held));
        ASSERT_TRUE(wait_key_entries(client, transcript, expected.size()));
    }
    ASSERT_TRUE(write_line(helper, "PASTE"));
    ASSERT_TRUE(expect_line(helper, "OK PASTE"));
    expected.insert(expected.end(), c.paste.begin(), c.paste.end());
    ASSERT_TRUE(wait_key_entries(client, transcript, expected.size()));
    ASSERT_TRUE(tap_key(keyboard, marker_key));
    expected.insert(expected.end(), c.marker.begin(), c.marker.end());
    ASSERT_TRUE(wait_key_entries(client, transcript, expected.size()));
    if (c.held != 0) {
        ASSERT_TRUE(release_key(keyboard, c.held));
        expected.insert(expected.end(), c.held_up.begin(), c.held_up.end());
        ASSERT_TRUE(wait_key_entries(client, transcript, expected.size()));
    }
    EXPECT_EQ(describe(transcript.entries), describe(expected));
    end_program(client, wayland_timeout);
}

void PrintTo(const key_case &c, std::ostream *out) {
    *out << c.name;
}

const std::vector<std::string> ctrl_v = {"Control_L pressed",  "modifiers Control",
                                         "v pressed",          "v released",
                                         "Control_L released", "modifiers none"};
// Ungrouped, as the seat takes the helper's keyboard: its state, none
// down, and then the chord.
const std::vector<std::string> ctrl_v_from_another_keyboard = {
    "modifiers none", "Control_L pressed",  "modifiers Control", "v pressed",
    "v released",     "Control_L released", "modifiers none"};
const std::vector<std::string> marker_tap = {"F12 pressed", "F12 released"};

INSTANTIATE_TEST_SUITE_P(Clients, WaylandKeys,
                         testing::Values(
                             // Exactly Control_L and v, pressed and released; no modifier left.
                             key_case{"CtrlVGrouped", "smart", 0, {}, ctrl_v, marker_tap, {}},
                             key_case{"CtrlVUngrouped", "none", 0, {}, ctrl_v, marker_tap, {}},
                             // Grouped, the two keyboards are one: a Shift the user holds joins
                             // the paste (Ctrl+Shift+V).
                             key_case{"ShiftHeldGrouped",
                                      "smart",
                                      KEY_LEFTSHIFT,
                                      {"Shift_L pressed", "modifiers Shift"},
                                      {"Control_L pressed", "modifiers Shift Control", "V pressed",
                                       "V released", "Control_L released", "modifiers Shift"},
                                      marker_tap,
                                      {"Shift_L released", "modifiers none"}},
                             key_case{"AltHeldGrouped",
                                      "smart",
                                      KEY_LEFTALT,
                                      {"Alt_L pressed", "modifiers Mod1"},
                                      {"Control_L pressed", "modifiers Control Mod1", "v pressed",
                                       "v released", "Control_L released", "modifiers Mod1"},
                                      marker_tap,
                                      {"Alt_L released", "modifiers none"}},
                             // A Ctrl the user holds: the helper's press of Control_L is no news,
                             // and its release leaves the modifiers without Control while the user
                             // still holds it, so the marker comes without it; Control_L's
                             // release comes when the user lets go.
                             key_case{"CtrlHeldGrouped",
                                      "smart",
                                      KEY_LEFTCTRL,
                                      {"Control_L pressed", "modifiers Control"},
                                      {"v pressed", "v released", "modifiers none"},
                                      marker_tap,
                                      {"Control_L released"}},
                             // Ungrouped, each keyboard has its own state and the seat takes the
                             // one that typed last: the paste is Ctrl+V whatever the user holds,
                             // and the user's modifiers come back with the user's next key.
                             key_case{"ShiftHeldUngrouped",
                                      "none",
                                      KEY_LEFTSHIFT,
                                      {"Shift_L pressed", "modifiers Shift"},
                                      ctrl_v_from_another_keyboard,
                                      {"modifiers Shift", "F12 pressed", "F12 released"},
                                      {"Shift_L released", "modifiers none"}},
                             key_case{"AltHeldUngrouped",
                                      "none",
                                      KEY_LEFTALT,
                                      {"Alt_L pressed", "modifiers Mod1"},
                                      ctrl_v_from_another_keyboard,
                                      {"modifiers Mod1", "F12 pressed", "F12 released"},
                                      {"Alt_L released", "modifiers none"}},
                             key_case{"CtrlHeldUngrouped",
                                      "none",
                                      KEY_LEFTCTRL,
                                      {"Control_L pressed", "modifiers Control"},
                                      ctrl_v_from_another_keyboard,
                                      {"modifiers Control", "F12 pressed", "F12 released"},
                                      {"Control_L released", "modifiers none"}}),
                         [](const auto &test) { return std::string(test.param.name); });

// With sway's default grouping, the test's keyboard and a helper, then foot
// focused.
testing::AssertionResult start_at_terminal(test_device &keyboard, helper_process &helper,
                                           helper_process &terminal) {
    auto started = set_keyboard_grouping("smart");
    if (started) {
        started = add_keyboards(keyboard, helper);
    }
    return started ? start_terminal(terminal) : started;
}

struct terminal_case {
    const char *name;
    const char *command;
    const char *expected;  // the bytes the terminal's program gets
};

class WaylandTerminal : public WithCompositor<testing::TestWithParam<terminal_case>> {};

// The program gets the chord's bytes and then the marker's, nothing else.
TEST_P(WaylandTerminal, TheProgramGetsWhatTheChordTypes) {
    const terminal_case &c = GetParam();
    test_device keyboard;
    helper_process helper;
    helper_process terminal;
    ASSERT_TRUE(start_at_terminal(keyboard, helper, terminal));

    ASSERT_TRUE(write_line(helper, c.command));
    ASSERT_TRUE(expect_line(helper, "OK PASTE"));
    ASSERT_TRUE(wait_recorded_bytes(terminal_bytes, c.expected, wayland_timeout));
    ASSERT_TRUE(tap_key(keyboard, marker_key));
    EXPECT_TRUE(wait_recorded_bytes(terminal_bytes, std::string(c.expected) + marker_bytes,
                                    wayland_timeout));
    end_program(terminal, wayland_timeout);
}

void PrintTo(const terminal_case &c, std::ostream *out) {
    *out << c.command;
}

INSTANTIATE_TEST_SUITE_P(
    Foot, WaylandTerminal,
    testing::Values(
        // foot pastes the clipboard on Ctrl+Shift+V, byte for byte.
        terminal_case{"CtrlShiftVPastesTheClipboard", "PASTE 47 1 0 1 0", clipboard_text},
        // Ctrl+V is the control byte ^V for the program.
        terminal_case{"PlainPasteIsControlV", "PASTE", "\x16"},
        // Shift+Insert pastes the primary selection, not the clipboard.
        terminal_case{"ShiftInsertPastesThePrimarySelection", "PASTE 110 0 0 1 0", primary_text}),
    [](const auto &test) { return std::string(test.param.name); });

class WaylandCancel : public WithCompositor<testing::Test> {};

// A recording's cancel key while the terminal has the focus, as a parent
// arms it: Ctrl+Space starts the recording, "cancel" is configured on Escape
// at its DOWN, and Escape then fires it. The helper never grabs a device, so
// every key reaches the terminal as well (Ctrl+Space is the byte NUL there,
// Escape the byte ESC). Switched off, Escape is the terminal's alone.
TEST_F(WaylandCancel, TheCancelKeyFiresAndStillReachesTheTerminal) {
    test_device keyboard;
    helper_process helper;
    helper_process terminal;
    ASSERT_TRUE(start_at_terminal(keyboard, helper, terminal));
    ASSERT_TRUE(configure(helper, "SHORTCUT 57 1 0 0 0", 1));

    ASSERT_TRUE(press_key(keyboard, KEY_LEFTCTRL));
    ASSERT_TRUE(press_key(keyboard, KEY_SPACE));
    ASSERT_TRUE(expect_line(helper, "EVENT SHORTCUT DOWN"));
    ASSERT_TRUE(write_line(helper, "SHORTCUT cancel 1 0 0 0 0"));
    ASSERT_TRUE(expect_line(helper, "OK SHORTCUT cancel capture=1"));
    ASSERT_TRUE(release_key(keyboard, KEY_SPACE));
    ASSERT_TRUE(expect_line(helper, "EVENT SHORTCUT UP"));
    ASSERT_TRUE(release_key(keyboard, KEY_LEFTCTRL));
    std::string expected(1, '\0');
    ASSERT_TRUE(wait_recorded_bytes(terminal_bytes, expected, wayland_timeout));

    ASSERT_TRUE(tap_key(keyboard, KEY_ESC));
    EXPECT_TRUE(expect_line(helper, "EVENT SHORTCUT DOWN cancel"));
    EXPECT_TRUE(expect_line(helper, "EVENT SHORTCUT UP cancel"));
    expected += "\x1b";
    ASSERT_TRUE(wait_recorded_bytes(terminal_bytes, expected, wayland_timeout));

    ASSERT_TRUE(write_line(helper, "SHORTCUT cancel OFF"));
    ASSERT_TRUE(expect_line(helper, "OK SHORTCUT cancel OFF"));
    ASSERT_TRUE(tap_key(keyboard, KEY_ESC));
    expected += "\x1b";
    ASSERT_TRUE(wait_recorded_bytes(terminal_bytes, expected, wayland_timeout));
    EXPECT_TRUE(expect_no_line(helper, &keyboard));
    ASSERT_TRUE(tap_key(keyboard, marker_key));
    EXPECT_TRUE(wait_recorded_bytes(terminal_bytes, expected + marker_bytes, wayland_timeout));
    end_program(terminal, wayland_timeout);
}

}  // namespace
