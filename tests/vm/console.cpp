// The test machine's console mode: the helper attached to a person's terminal.
//
// `run_vm.py --console` boots the machine with this program in place of the
// tests. It starts the helper with pipes, as the application does, and relays
// lines between it and the serial line ORLUNE_VM_CONSOLE_LINE, which the
// runner joins to its own standard input and output. The runner's input is a
// terminal or a pipe, so every line is taken in turn, and the next one only
// once the last one has had its effect; a script piped in then gets the same
// lines as a person typing it:
// - a line that begins with ':' presses keys on qemu's PS/2 keyboard (":ctrl-spc",
//   qemu's sendkey syntax, an optional hold time in ms after a blank), over the
//   host channel. It is done once the PS/2 keyboard's node delivered the
//   presses and the releases and the helper's monitor thread took them in.
// - any other line goes to the helper as a command; it is done at its reply.
// - a line of one EOT byte, which the runner sends at the end of its input,
//   closes the helper's standard input, so the helper ends as it would.
// The helper's lines go to the serial line as they come, its standard error
// to ours (the machine's console) once it has ended. Exit status: the
// helper's (128 + the signal that killed it).
//
// A thread of the host's runner that pressed the keys itself would not know
// when the helper had seen them: only the machine does.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>
#include <sstream>

#include "harness.h"

namespace {

using vm::milliseconds;

constexpr char key_prefix = ':';
constexpr std::string_view end_of_input = "\x04";
// The helper answers every command; this only keeps a hung one from hanging us.
constexpr milliseconds reply_timeout{60000};
constexpr milliseconds keys_timeout{10000};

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

// Waits on the PS/2 keyboard's node until keys went down and all are up again.
bool keys_went_down_and_up(vm::event_node &keyboard) {
    std::set<int> down;
    bool pressed = false;
    while (!pressed || !down.empty()) {
        auto event = vm::read_event(keyboard, keys_timeout);
        if (!event) {
            return false;
        }
        if (event->type == EV_KEY && event->value == 1) {
            pressed = true;
            down.insert(event->code);
        } else if (event->type == EV_KEY && event->value == 0) {
            down.erase(event->code);
        }
    }
    return true;
}

void press_keys(vm::helper_process &helper, vm::event_node &keyboard, const std::string &request,
                int out) {
    std::istringstream words(request);
    std::string keys;
    int hold_ms = -1;
    words >> keys;
    if (!(words >> hold_ms)) {
        hold_ms = -1;
    }
    if (keys.empty()) {
        note("a key line names keys after ':', e.g. :ctrl-spc");
        return;
    }
    if (keyboard.fd < 0) {
        note("the machine has no PS/2 keyboard");
        return;
    }
    while (vm::read_event(keyboard, milliseconds{0})) {
    }
    testing::AssertionResult pressed = vm::host_sendkey(keys, hold_ms);
    if (!pressed) {
        note(pressed.message());
        return;
    }
    if (!keys_went_down_and_up(keyboard)) {
        note("the PS/2 keyboard did not deliver the press and release of " + keys);
    }
    testing::AssertionResult caught_up = vm::wait_monitor_caught_up(helper);
    if (!caught_up) {
        note(caught_up.message());
    }
    pass_output(helper, out);
}

int relay(const char *line_path) {
    int line_fd = open_raw(line_path);
    if (line_fd < 0) {
        note(std::string("cannot open ") + line_path + ": " + std::strerror(errno));
        return 1;
    }
    vm::event_node keyboard;
    std::string node;
    if (vm::wait_event_node(vm::ps2_keyboard_name, node)) {
        vm::open_event_node(keyboard, node);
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
                press_keys(helper, keyboard, line.substr(1), line_fd);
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
