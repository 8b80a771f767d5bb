/*
 * Starts and ends programs for the application suites and polls the files those programs make. A
 * terminal given the recording_command line makes its `ready` file, which spawn_until_file can
 * wait for, and then fills the file that wait_recorded_bytes compares. Failures come back as
 * assertion results that carry the program's standard error or the bytes seen.
 */
#include "applications.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace vm {

namespace {

constexpr milliseconds poll_step{20};

}  // namespace

// A file that cannot be opened reads as empty, so it can be polled before it exists.
std::string read_whole_file(const char *path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool file_exists(const char *path) {
    struct stat status {};
    return ::stat(path, &status) == 0;
}

std::string escaped(const std::string &bytes) {
    std::string text;
    // Unsigned, so that bytes from 0x80 up do not compare as negative and UTF-8 text passes
    // through unchanged; 0x1b becomes \x1b.
    for (unsigned char byte : bytes) {
        if (byte < 0x20 || byte == 0x7f) {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02x", byte);
            text += code;
        } else {
            text += static_cast<char>(byte);
        }
    }
    return "\"" + text + "\"";
}

testing::AssertionResult spawn_until_file(helper_process &program, const spawn_options &options,
                                          const char *path, const char *what,
                                          milliseconds timeout) {
    auto started = spawn_helper(program, options);
    if (!started) {
        return started;
    }
    // Also stops waiting once the program ends, so an early exit does not use up the timeout. A
    // file left by an earlier run would count as ready at once.
    if (wait_until([&] { return file_exists(path) || !is_running(program); }, timeout, poll_step) &&
        is_running(program)) {
        return testing::AssertionSuccess();
    }
    read_stderr(program, milliseconds{1000});
    return testing::AssertionFailure() << what << " made no " << path << "; its stderr:\n"
                                       << program.stderr_text;
}

testing::AssertionResult spawn_with_input(helper_process &program, const spawn_options &options,
                                          const std::string &input) {
    auto started = spawn_helper(program, options);
    if (!started) {
        return started;
    }
    auto written = write_raw(program, input);
    if (!written) {
        return written;
    }
    close_stdin(program);
    return testing::AssertionSuccess();
}

void end_program(helper_process &program, milliseconds timeout) {
    // A pid of 0 or less would mean a process group to kill(). The timeout applies to each signal,
    // so this can take twice as long.
    if (program.pid > 0 && !program.status) {
        send_signal(program, SIGTERM);
        if (!wait_exit(program, timeout)) {
            send_signal(program, SIGKILL);
            wait_exit(program, timeout);
        }
    }
}

std::string recording_command(const char *ready, const char *bytes) {
    // The && makes `ready` appear only once the terminal is raw. The paths go in unquoted, so they
    // must hold no spaces or shell characters.
    return std::string("stty raw -echo -iexten && echo > ") + ready + " && exec cat > " + bytes;
}

testing::AssertionResult wait_recorded_bytes(const char *bytes, const std::string &expected,
                                             milliseconds timeout) {
    std::string seen;
    // Keeps the last content read for the failure message.
    if (wait_until([&] { return (seen = read_whole_file(bytes)) == expected; }, timeout,
                   poll_step)) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure()
           << "the terminal's program received " << escaped(seen) << ", not " << escaped(expected);
}

}  // namespace vm
