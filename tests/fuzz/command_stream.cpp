// Arbitrary bytes as the command loop's standard input: the banner, then one
// reply per command, the right one for it, and nothing else on standard
// output. Commands are pieces of at most 127 bytes up to and including a
// newline, taken up to the first EXIT; a command's text ends at its first
// NUL, CR or LF.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "helper/protocol.h"
#include "helper/stop.h"

namespace {

constexpr std::string_view line_end("\0\r\n", 3);

bool starts(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool answers(std::string_view command, std::string_view reply) {
    if (command == "PING" || command == "EXIT") {
        return reply == (command == "PING" ? "OK PONG" : "OK EXIT");
    }
    if (command == "PASTE" || starts(command, "PASTE ")) {
        return reply == "OK PASTE" || (starts(reply, "ERR paste failed: ") && reply.size() > 18) ||
               (command != "PASTE" && reply == "ERR invalid paste keys");
    }
    if (starts(command, "SHORTCUT ")) {
        if (reply == "ERR invalid shortcut configuration" || reply == "ERR shortcut in use") {
            return true;
        }
        const bool named = command.size() > 9 && command[9] >= 'a' && command[9] <= 'z';
        if (!named) {
            return reply == "OK SHORTCUT capture=0" || reply == "OK SHORTCUT capture=1";
        }
        // A named shortcut's replies carry its name as the command gave it.
        const std::string_view name = command.substr(9, command.find_first_of(" \t\v\f", 9) - 9);
        const std::string ok = "OK SHORTCUT " + std::string(name);
        return reply == "ERR too many shortcuts" || reply == ok + " capture=0" ||
               reply == ok + " capture=1" ||
               (reply == ok + " OFF" && command == ok.substr(3) + " OFF");
    }
    return reply == "ERR unsupported command";
}

thread_local bool in_command_loop = false;

}  // namespace

// PASTE holds Ctrl+V for 12 ms: wall time that only slows the fuzzer down, so
// the command loop's sleeps return at once. Other sleeps are real.
extern "C" int nanosleep(const timespec *requested, timespec *remaining) {
    if (in_command_loop) {
        return 0;
    }
    const int error = clock_nanosleep(CLOCK_REALTIME, 0, requested, remaining);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    take_output();
    const int input = memory_file(data, size);
    dup2(input, STDIN_FILENO);
    close(input);
    running.store(1);
    in_command_loop = true;
    run_command_loop();
    in_command_loop = false;

    std::string_view in(reinterpret_cast<const char *>(data), size);
    const std::string out = take_output();
    std::string_view lines(out);
    check(starts(lines, "READY 2\n"), "no banner first: " + out);
    lines.remove_prefix(8);
    bool exited = false;
    while (!in.empty() && !exited) {
        const std::size_t length = std::min({in.find('\n'), in.size() - 1, std::size_t{126}}) + 1;
        const std::string_view command = in.substr(0, in.substr(0, length).find_first_of(line_end));
        in.remove_prefix(length);
        exited = command == "EXIT";
        const std::size_t end = lines.find('\n');
        check(end != std::string_view::npos && answers(command, lines.substr(0, end)),
              "wrong or missing reply to \"" + std::string(command) + "\" in: " + out);
        lines.remove_prefix(end + 1);
    }
    check(lines.empty(), "more lines than commands: " + out);
    return 0;
}
