// The test machine's console mode: the helper attached to a person's terminal.
//
// `run_vm.py --console` boots the machine with this program in place of the
// tests. It starts the helper with pipes, as the application does (with the
// arguments it was given, if any: `--self-test`, `--version`), and relays
// lines between it and the serial line ORLUNE_VM_CONSOLE_LINE, which the
// runner joins to its own standard input and output. The runner's input is a
// terminal or a pipe, so every line is taken in turn, and the next one only
// once the last one has had its effect; a script piped in then gets the same
// lines as a person typing it:
// - a line beginning with ':' presses keys of qemu's PS/2 keyboard and
//   buttons of the relay's mouse (":ctrl-spc 500", ":ctrl-side"), moves the
//   mouse or turns its wheel (":move 10 -5", ":wheel 1"), or unplugs a device
//   or plugs it in again (":unplug keyboard", ":plug mouse"): console_keys.cpp.
//   The runner refuses a line that is not of these forms before it comes here.
// - any other line goes to the helper as it came, a carriage return before
//   its newline included; it is done once the helper answered each piece the
//   helper takes it in. After each OK PASTE comes a line of the relay's own
//   saying what the helper's keyboard typed (console_typed.cpp).
// - a line of one EOT byte, which the runner sends at the end of its input,
//   closes the helper's standard input, so the helper ends as it would.
// The helper's lines go to the serial line as they come, also while keys are
// down, so its DOWN shows when the key goes down and its UP when it comes up;
// its standard error goes to ours (the machine's console) once it has ended.
// Exit status: the helper's (128 + the signal that killed it).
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

#include "console.h"
#include "helper/protocol.h"

namespace console {

namespace {

constexpr char console_prefix = ':';
constexpr std::string_view end_of_input = "\x04";
// The helper answers every command; this only keeps a hung one from hanging us.
constexpr milliseconds reply_timeout{60000};
// The most the helper takes in as one command: a longer line is answered
// piece by piece.
constexpr std::size_t command_piece = command_buffer_size - 1;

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

// Passes on the helper's lines up to and including the reply to a command;
// returns the reply, nothing when the output ended first.
std::optional<std::string> pass_until_reply(vm::helper_process &helper, int out) {
    while (auto line = vm::read_line(helper, reply_timeout)) {
        put_line(out, *line);
        if (line->rfind("OK", 0) == 0 || line->rfind("ERR", 0) == 0) {
            return line;
        }
    }
    return std::nullopt;
}

// A line for the helper, and a line saying what each OK PASTE typed.
void run_command(vm::helper_process &helper, typed_keys &typed, const std::string &line, int out) {
    forget_typed(typed);
    if (!vm::write_line(helper, line)) {
        return;
    }
    const std::size_t pieces = (line.size() + 1 + command_piece - 1) / command_piece;
    for (std::size_t piece = 0; piece < pieces; ++piece) {
        const std::optional<std::string> reply = pass_until_reply(helper, out);
        if (!reply) {
            return;
        }
        if (*reply == "OK PASTE" && typed.node.fd >= 0) {
            put_line(out, typed_line(typed));
        }
    }
}

int relay(const char *line_path, const vm::spawn_options &options) {
    int line_fd = open_raw(line_path);
    if (line_fd < 0) {
        note(std::string("cannot open ") + line_path + ": " + std::strerror(errno));
        return 1;
    }
    console_devices devices;
    // Made before the helper starts, so its first scan finds them.
    open_devices(devices);
    vm::helper_process helper;
    testing::AssertionResult spawned = vm::spawn_helper(helper, options);
    if (!spawned) {
        note(spawned.message());
        ::close(line_fd);
        return 1;
    }
    // Keys are pressed only once the helper watches the keyboard.
    typed_keys typed;
    while (auto line = vm::read_line(helper, vm::startup_timeout)) {
        put_line(line_fd, *line);
        if (line->rfind("READY", 0) == 0) {
            open_typed_keys(typed);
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
            const std::string line = input.substr(0, newline);
            input.erase(0, newline + 1);
            std::string bare = line;
            if (!bare.empty() && bare.back() == '\r') {
                bare.pop_back();
            }
            if (bare == end_of_input) {
                vm::close_stdin(helper);
                input_open = false;
            } else if (!bare.empty() && bare[0] == console_prefix) {
                run_console_line(helper, devices, bare.substr(1), line_fd);
            } else {
                run_command(helper, typed, line, line_fd);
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

void note(const std::string &text) {
    std::cerr << "console: " << text << std::endl;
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

void pass_output(vm::helper_process &helper, int out) {
    while (auto line = vm::read_line(helper, milliseconds{0})) {
        put_line(out, *line);
    }
}

}  // namespace console

int main(int argc, char **argv) {
    // A helper that died must fail a write to its standard input, not end us.
    std::signal(SIGPIPE, SIG_IGN);
    const char *line_path = std::getenv("ORLUNE_VM_CONSOLE_LINE");
    if (line_path == nullptr) {
        console::note("ORLUNE_VM_CONSOLE_LINE names no serial line");
        return 1;
    }
    vm::spawn_options options;
    options.args.assign(argv + 1, argv + argc);
    return console::relay(line_path, options);
}
