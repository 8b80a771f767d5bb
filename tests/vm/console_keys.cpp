// The console's lines that begin with ':': keys and buttons pressed, the
// mouse moved or its wheel turned, a device unplugged or plugged in.
//
// A key line's names go down one by one in the order named and come up in
// the reverse order. Consecutive keys of the keyboard go over the host
// channel in one request (qemu's PS/2 keyboard), consecutive buttons are
// written to the relay's uinput mouse; before the names of the other device
// follow, the relay waits until the helper's monitor thread took in those
// of the first, since the helper reads each device on its own and Ctrl held
// for a button must be down when the button goes down.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <iomanip>
#include <set>
#include <sstream>

#include "console.h"

namespace console {

namespace {

constexpr milliseconds keys_timeout{10000};
constexpr double longest_hold_ms = 86400e3;  // a day; the runner's bound too

// Passes on the helper's lines as they come until `done` holds of an event
// of `node` (true), or until `deadline` (false). Without `done` it only
// passes lines on, and takes the node's events out of the way.
bool relay_until(vm::helper_process &helper, vm::event_node &node, int out,
                 steady::time_point deadline,
                 const std::function<bool(const input_event &)> &done = nullptr) {
    while (true) {
        while (auto event = vm::read_event(node, milliseconds{0})) {
            if (done && done(*event)) {
                pass_output(helper, out);
                return true;
            }
        }
        const auto left = std::chrono::ceil<milliseconds>(deadline - steady::now()).count();
        if (left <= 0) {
            pass_output(helper, out);
            return false;
        }
        pollfd fds[2] = {{node.fd, POLLIN, 0}, {helper.stdout_fd, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) {
            return false;
        }
        if (fds[1].revents != 0) {
            pass_output(helper, out);
        }
    }
}

bool whole_number(const std::string &text, int &value) {
    const char *end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    return error == std::errc{} && stop == end;
}

std::optional<console_line> parse_key_names(const std::vector<std::string> &fields) {
    console_line line;
    if (fields.size() > 2) {
        return std::nullopt;
    }
    std::istringstream names(fields[0]);
    for (std::string name; std::getline(names, name, '-');) {
        if (name.empty()) {
            return std::nullopt;
        }
        line.names.push_back(key_name{name, mouse_button_code(name)});
    }
    if (line.names.empty() || fields[0].back() == '-') {
        return std::nullopt;
    }
    if (fields.size() == 2) {
        char *end = nullptr;
        line.hold_ms = std::strtod(fields[1].c_str(), &end);
        if (*end != '\0' || !(line.hold_ms >= 0) || line.hold_ms > longest_hold_ms ||
            fields[1].find_first_not_of("0123456789.") != std::string::npos) {
            return std::nullopt;
        }
    }
    return line;
}

// When the kernel stamped the first and the last of some key events.
struct key_times {
    double first_ms = -1;
    double last_ms = -1;

    void add(const input_event &event) {
        last_ms = static_cast<double>(event.input_event_sec) * 1e3 +
                  static_cast<double>(event.input_event_usec) / 1e3;
        if (first_ms < 0) {
            first_ms = last_ms;
        }
    }
};

// Names of one device that follow each other in a key line.
struct key_run {
    bool mouse = false;
    std::vector<std::string> names;  // for the host channel
    std::vector<int> buttons;        // for the mouse
    std::set<int> down;              // the codes the node delivered pressed
};

std::vector<key_run> runs_of(const std::vector<key_name> &names) {
    std::vector<key_run> runs;
    for (const key_name &name : names) {
        const bool mouse = name.button != 0;
        if (runs.empty() || runs.back().mouse != mouse) {
            runs.push_back(key_run{mouse, {}, {}, {}});
        }
        runs.back().names.push_back(name.name);
        runs.back().buttons.push_back(name.button);
    }
    return runs;
}

testing::AssertionResult write_buttons(vm::test_device &mouse, const std::vector<int> &buttons,
                                       bool down) {
    for (int button : buttons) {
        testing::AssertionResult written = vm::press_key(mouse, button, down ? 1 : 0);
        if (!written) {
            return written;
        }
    }
    return testing::AssertionSuccess();
}

// Puts the run's names down (or up, in the reverse order) and waits until
// its device's node delivered every press (or the release of every key it
// delivered pressed). False, noted, when that did not happen.
bool put_run(vm::helper_process &helper, console_devices &devices, key_run &run, bool down,
             key_times &times, const std::string &text, int out) {
    vm::event_node &node = run.mouse ? devices.mouse_node : devices.keyboard;
    std::vector<std::string> names = run.names;
    std::vector<int> buttons = run.buttons;
    if (!down) {
        std::reverse(names.begin(), names.end());
        std::reverse(buttons.begin(), buttons.end());
    }
    testing::AssertionResult put =
        run.mouse ? write_buttons(devices.mouse, buttons, down) : vm::host_keys(down, names);
    if (!put) {
        note(put.message());
        return false;
    }
    const std::size_t keys = std::set<std::string>(names.begin(), names.end()).size();
    const bool delivered =
        relay_until(helper, node, out, steady::now() + keys_timeout, [&](const input_event &event) {
            if (event.type == EV_KEY && event.value == (down ? 1 : 0) &&
                (down ? run.down.insert(event.code).second : run.down.erase(event.code) == 1)) {
                times.add(event);
            }
            return down ? run.down.size() >= keys : run.down.empty();
        });
    if (!delivered) {
        note(std::string(run.mouse ? "the mouse" : "the PS/2 keyboard") +
             " did not deliver every " + (down ? "press" : "release") + " of :" + text);
    }
    return delivered;
}

void press_keys(vm::helper_process &helper, console_devices &devices, const console_line &line,
                const std::string &text, int out) {
    std::vector<key_run> runs = runs_of(line.names);
    for (const key_run &run : runs) {
        if (!run.mouse && devices.keyboard.fd < 0) {
            note("the machine has no PS/2 keyboard now, so :" + text +
                 " presses nothing (:plug keyboard brings an unplugged one back)");
            return;
        }
        if (run.mouse && devices.mouse.fd < 0) {
            note("the mouse is unplugged, so :" + text +
                 " presses nothing (:plug mouse brings it back)");
            return;
        }
    }
    relay_until(helper, devices.keyboard, out, steady::now());
    relay_until(helper, devices.mouse_node, out, steady::now());
    key_times presses;
    key_times releases;
    bool all_down = true;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        all_down = put_run(helper, devices, runs[i], true, presses, text, out) && all_down;
        if (i + 1 < runs.size()) {
            wait_caught_up(helper, devices);
        }
    }
    const auto hold = std::chrono::duration_cast<steady::duration>(
        std::chrono::duration<double, std::milli>(line.hold_ms));
    vm::event_node &last = runs.back().mouse ? devices.mouse_node : devices.keyboard;
    relay_until(helper, last, out, steady::now() + hold);
    bool all_up = true;
    for (std::size_t i = runs.size(); i-- > 0;) {
        all_up = put_run(helper, devices, runs[i], false, releases, text, out) && all_up;
        if (i > 0) {
            wait_caught_up(helper, devices);
        }
    }
    wait_caught_up(helper, devices);
    pass_output(helper, out);
    if (std::getenv("ORLUNE_VM_CONSOLE_TRACE") != nullptr && all_down && all_up) {
        std::ostringstream traced;
        traced << std::fixed << std::setprecision(1) << "held :" << text << " "
               << releases.first_ms - presses.last_ms
               << " ms from the last press to the first release (the kernel's times; the presses "
               << presses.last_ms - presses.first_ms << " ms apart, the releases "
               << releases.last_ms - releases.first_ms << " ms)";
        note(traced.str());
    }
}

// Motion or a wheel's turn: one report of the mouse's relative axes.
void move_mouse(vm::helper_process &helper, console_devices &devices,
                const std::vector<std::pair<int, int>> &axes, const std::string &text, int out) {
    if (devices.mouse.fd < 0) {
        note("the mouse is unplugged, so :" + text + " moves nothing (:plug mouse brings it back)");
        return;
    }
    for (const auto &[axis, value] : axes) {
        testing::AssertionResult written = vm::write_event(devices.mouse, EV_REL, axis, value);
        if (!written) {
            note(written.message());
            return;
        }
    }
    testing::AssertionResult synced = vm::write_event(devices.mouse, EV_SYN, SYN_REPORT, 0);
    if (!synced) {
        note(synced.message());
    }
    wait_caught_up(helper, devices);
    pass_output(helper, out);
}

}  // namespace

int mouse_button_code(const std::string &name) {
    for (const mouse_button &button : mouse_buttons) {
        if (name == button.name) {
            return button.code;
        }
    }
    return 0;
}

std::optional<console_line> parse_console_line(const std::string &text) {
    std::istringstream words(text);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) {
        fields.push_back(word);
    }
    if (fields.empty()) {
        return std::nullopt;
    }
    console_line line;
    if (fields[0] == "move") {
        line.what = console_line::kind::move;
        if (fields.size() == 3 && whole_number(fields[1], line.dx) &&
            whole_number(fields[2], line.dy)) {
            return line;
        }
        return std::nullopt;
    }
    if (fields[0] == "wheel") {
        line.what = console_line::kind::wheel;
        if (fields.size() == 2 && whole_number(fields[1], line.turns)) {
            return line;
        }
        return std::nullopt;
    }
    if (fields[0] == "plug" || fields[0] == "unplug") {
        line.what = fields[0] == "plug" ? console_line::kind::plug : console_line::kind::unplug;
        line.mouse = fields.size() == 2 && fields[1] == "mouse";
        if (fields.size() == 2 && (line.mouse || fields[1] == "keyboard")) {
            return line;
        }
        return std::nullopt;
    }
    return parse_key_names(fields);
}

void run_console_line(vm::helper_process &helper, console_devices &devices, const std::string &text,
                      int out) {
    const std::optional<console_line> line = parse_console_line(text);
    if (!line) {
        note("not a console line: :" + text + " (e.g. :ctrl-spc 500)");
        return;
    }
    switch (line->what) {
        case console_line::kind::keys:
            press_keys(helper, devices, *line, text, out);
            break;
        case console_line::kind::move:
            move_mouse(helper, devices, {{REL_X, line->dx}, {REL_Y, line->dy}}, text, out);
            break;
        case console_line::kind::wheel:
            move_mouse(helper, devices, {{REL_WHEEL, line->turns}}, text, out);
            break;
        case console_line::kind::plug:
        case console_line::kind::unplug:
            plug(helper, devices, line->mouse, line->what == console_line::kind::plug, out);
            break;
    }
}

}  // namespace console
