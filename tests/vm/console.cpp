// The test machine's console mode: the helper attached to a person's terminal.
//
// `run_vm.py --console` boots the machine with this program in place of the
// tests. It starts the helper with pipes, as the application does, and relays
// lines between it and the serial line ORLUNE_VM_CONSOLE_LINE, which the
// runner joins to its own standard input and output. The runner's input is a
// terminal or a pipe, so every line is taken in turn, and the next one only
// once the last one has had its effect; a script piped in then gets the same
// lines as a person typing it:
// - a line ":KEYS [HOLD]" presses keys on qemu's PS/2 keyboard: KEYS are qemu's
//   key names joined by '-' (":ctrl-spc"), put down one by one in that order;
//   once the keyboard's node delivered every press, they are held HOLD ms
//   (100 when none is given), then let up one by one in the reverse order.
//   The keys go down and up over the host channel. The line is done once the
//   node delivered the releases and the helper's monitor thread took them in.
//   The runner refuses a line that is not of this form before it comes here.
// - any other line goes to the helper as a command; it is done at its reply.
// - a line of one EOT byte, which the runner sends at the end of its input,
//   closes the helper's standard input, so the helper ends as it would.
// The helper's lines go to the serial line as they come, also while keys are
// down, so its DOWN shows when the key goes down and its UP when it comes up;
// its standard error goes to ours (the machine's console) once it has ended.
// Exit status: the helper's (128 + the signal that killed it).
//
// The relay's own keyboard, a uinput device made before the helper starts,
// is the probe that tells when the monitor thread has caught up (the test
// harness's way), so a key line waits for what it waits for and not for the
// thread's poll timeout. With ORLUNE_VM_CONSOLE_TRACE set, each key line's
// hold as the kernel timed it, from the last press to the first release, is
// noted on standard error.
//
// A thread of the host's runner that pressed the keys itself would not know
// when the helper had seen them: only the machine does.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iomanip>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using vm::milliseconds;

constexpr char key_prefix = ':';
constexpr std::string_view end_of_input = "\x04";
constexpr const char *probe_name = "orlune console probe";
// qemu's sendkey held keys 100 ms unless told otherwise; so does a key line.
constexpr double default_hold_ms = 100;
// The helper answers every command; this only keeps a hung one from hanging us.
constexpr milliseconds reply_timeout{60000};
constexpr milliseconds keys_timeout{10000};

using steady = std::chrono::steady_clock;

int open_raw(const char *path) {
    int fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    termios raw{};
    if (::tcgetattr(fd, &raw) == 0) {
        ::cfmakeraw(&raw);
        ::tcsetattr(fd, TCSANOW, &raw);
    }
    ::tcflush(fd, TCIFLUSH);
    return fd;
}

void put_line(int fd, std::string line) {
    line += '\n';
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

void note(const std::string &text) {
    std::cerr << "console: " << text << std::endl;
}

// Passes on every whole line the helper has written so far.
void pass_output(vm::helper_process &helper, int out) {
    while (auto line = vm::read_line(helper, milliseconds{0})) {
        put_line(out, *line);
    }
}

// Passes on the helper's lines up to and including the reply to a command.
void pass_until_reply(vm::helper_process &helper, int out) {
    while (auto line = vm::read_line(helper, reply_timeout)) {
        put_line(out, *line);
        if (line->rfind("OK", 0) == 0 || line->rfind("ERR", 0) == 0) {
            return;
        }
    }
}

// Passes on the helper's lines as they come until `done` holds of an event
// of the keyboard (true), or until `deadline` (false). Without `done` it only
// passes lines on, and takes the keyboard's events out of the way.
bool relay_until(vm::helper_process &helper, vm::event_node &keyboard, int out,
                 steady::time_point deadline,
                 const std::function<bool(const input_event &)> &done = nullptr) {
    while (true) {
        while (auto event = vm::read_event(keyboard, milliseconds{0})) {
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
        pollfd fds[2] = {{keyboard.fd, POLLIN, 0}, {helper.stdout_fd, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) {
            return false;
        }
        if (fds[1].revents != 0) {
            pass_output(helper, out);
        }
    }
}

struct key_line {
    std::vector<std::string> names;
    double hold_ms = default_hold_ms;
};

// ":KEYS [HOLD]" after its ':'. The runner has refused every other form.
std::optional<key_line> parse_key_line(const std::string &text) {
    std::istringstream words(text);
    std::string keys;
    std::string hold;
    std::string more;
    key_line parsed;
    if (!(words >> keys) || (words >> hold && words >> more)) {
        return std::nullopt;
    }
    std::istringstream names(keys);
    for (std::string name; std::getline(names, name, '-');) {
        if (name.empty()) {
            return std::nullopt;
        }
        parsed.names.push_back(name);
    }
    if (!hold.empty()) {
        char *end = nullptr;
        parsed.hold_ms = std::strtod(hold.c_str(), &end);
        if (*end != '\0' || !(parsed.hold_ms >= 0) || parsed.hold_ms > 86400e3) {
            return std::nullopt;
        }
    }
    if (parsed.names.empty()) {
        return std::nullopt;
    }
    return parsed;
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

struct console_devices {
    vm::event_node keyboard;  // qemu's PS/2 keyboard, read beside the helper
    vm::test_device probe;    // ours, watched by the helper
};

void press_keys(vm::helper_process &helper, console_devices &devices, const std::string &text,
                int out) {
    const std::optional<key_line> line = parse_key_line(text);
    if (!line) {
        note("not a key line: :" + text + " (e.g. :ctrl-spc 500)");
        return;
    }
    vm::event_node &keyboard = devices.keyboard;
    if (keyboard.fd < 0) {
        note("the machine has no PS/2 keyboard");
        return;
    }
    relay_until(helper, keyboard, out, steady::now());
    const std::size_t keys = std::set<std::string>(line->names.begin(), line->names.end()).size();
    std::set<int> down;
    key_times presses;
    key_times releases;
    testing::AssertionResult pressed = vm::host_keys(true, line->names);
    if (!pressed) {
        note(pressed.message());
        return;
    }
    const bool all_down = relay_until(
        helper, keyboard, out, steady::now() + keys_timeout, [&](const input_event &event) {
            if (event.type == EV_KEY && event.value == 1 && down.insert(event.code).second) {
                presses.add(event);
            }
            return down.size() >= keys;
        });
    if (!all_down) {
        note("the PS/2 keyboard did not deliver every press of :" + text);
    }
    const auto hold = std::chrono::duration_cast<steady::duration>(
        std::chrono::duration<double, std::milli>(line->hold_ms));
    relay_until(helper, keyboard, out, steady::now() + hold);
    std::vector<std::string> reversed(line->names.rbegin(), line->names.rend());
    testing::AssertionResult released = vm::host_keys(false, reversed);
    if (!released) {
        note(released.message());
    }
    const bool all_up = relay_until(
        helper, keyboard, out, steady::now() + keys_timeout, [&](const input_event &event) {
            if (event.type == EV_KEY && event.value == 0 && down.erase(event.code) == 1) {
                releases.add(event);
            }
            return down.empty();
        });
    if (!all_up) {
        note("the PS/2 keyboard did not deliver every release of :" + text);
    }
    testing::AssertionResult caught_up =
        vm::wait_monitor_caught_up(helper, devices.probe.fd >= 0 ? &devices.probe : nullptr);
    if (!caught_up) {
        note(caught_up.message());
    }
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

int relay(const char *line_path) {
    int line_fd = open_raw(line_path);
    if (line_fd < 0) {
        note(std::string("cannot open ") + line_path + ": " + std::strerror(errno));
        return 1;
    }
    console_devices devices;
    std::string node;
    if (vm::wait_event_node(vm::ps2_keyboard_name, node)) {
        vm::open_event_node(devices.keyboard, node);
    }
    // Made before the helper starts, so its first scan finds it.
    testing::AssertionResult probed =
        vm::create_device(devices.probe, vm::keyboard_spec(probe_name));
    if (!probed) {
        note(std::string(probed.message()) +
             "; key lines wait for the monitor thread's poll timeout");
    }
    vm::helper_process helper;
    testing::AssertionResult spawned = vm::spawn_helper(helper);
    if (!spawned) {
        note(spawned.message());
        ::close(line_fd);
        return 1;
    }
    // Keys are pressed only once the helper watches the keyboard.
    while (auto line = vm::read_line(helper, vm::startup_timeout)) {
        put_line(line_fd, *line);
        if (line->rfind("READY", 0) == 0) {
            break;
        }
    }
    std::string input;
    bool input_open = true;
    while (helper.stdout_fd >= 0) {
        pollfd fds[2] = {{helper.stdout_fd, POLLIN, 0}, {input_open ? line_fd : -1, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
            break;
        }
        if (fds[0].revents != 0) {
            pass_output(helper, line_fd);
        }
        if ((fds[1].revents & POLLIN) == 0) {
            continue;
        }
        char buffer[512];
        ssize_t n = ::read(line_fd, buffer, sizeof buffer);
        if (n <= 0) {
            continue;
        }
        input.append(buffer, static_cast<std::size_t>(n));
        for (auto newline = input.find('\n'); input_open && newline != std::string::npos;
             newline = input.find('\n')) {
            std::string line = input.substr(0, newline);
            input.erase(0, newline + 1);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (line == end_of_input) {
                vm::close_stdin(helper);
                input_open = false;
            } else if (!line.empty() && line[0] == key_prefix) {
                press_keys(helper, devices, line.substr(1), line_fd);
            } else if (vm::write_line(helper, line)) {
                pass_until_reply(helper, line_fd);
            }
        }
    }
    pass_output(helper, line_fd);
    ::close(line_fd);
    std::optional<vm::exit_status> status = vm::wait_exit(helper);
    std::cerr << vm::read_stderr(helper) << std::flush;
    if (!status) {
        note("the helper did not end after its output did");
        return 1;
    }
    return status->exited ? status->code : 128 + status->signal;
}

}  // namespace

int main() {
    // A helper that died must fail a write to its standard input, not end us.
    std::signal(SIGPIPE, SIG_IGN);
    const char *line_path = std::getenv("ORLUNE_VM_CONSOLE_LINE");
    if (line_path == nullptr) {
        note("ORLUNE_VM_CONSOLE_LINE names no serial line");
        return 1;
    }
    return relay(line_path);
}
