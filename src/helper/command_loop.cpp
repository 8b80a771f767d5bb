/*
 * Runs the helper's command protocol: announces READY, then reads standard input, splits it into
 * commands, runs each and emits its reply. Bytes gather in the reader's pending buffer, and the
 * loop takes one command at a time from its front, so several lines arriving in one read are
 * answered in order. The loop ends when running becomes 0, the wake descriptor fires, input ends
 * or reading fails.
 */
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "helper/protocol.h"
#include "helper/stop.h"
#include "monitor/shortcut.h"
#include "virtual_keyboard/virtual_keyboard.h"

command_reader make_command_reader(int fd, int wake_fd) {
    command_reader reader{};
    reader.fd = fd;
    reader.wake_fd = wake_fd;
    return reader;
}

namespace {

// Moves the first `length` pending bytes into `command` as a C string.
void take_pending(command_reader &reader, char *command, std::size_t length) {
    std::memcpy(command, reader.pending, length);
    command[length] = '\0';
    // The length drops first because the move below shifts only what remains; those ranges may
    // overlap, hence memmove.
    reader.pending_length -= length;
    std::memmove(reader.pending, reader.pending + length, reader.pending_length);
}

// Length of the next complete command in the buffer, or 0 if there is none
// yet: up to and including a newline, or 127 bytes without one.
std::size_t complete_command_length(const command_reader &reader) {
    const std::size_t limit = command_buffer_size - 1;
    const std::size_t window = reader.pending_length < limit ? reader.pending_length : limit;
    const void *newline = std::memchr(reader.pending, '\n', window);
    if (newline != nullptr) {
        return static_cast<const char *>(newline) - reader.pending + 1;
    }
    // A line of 130 characters is thus split: its first 127 bytes become one command, the other 3
    // and the newline the next.
    return reader.pending_length >= limit ? limit : 0;
}

// Waits until standard input is readable; false if the wake descriptor fired
// first or the wait failed.
bool wait_for_input(const command_reader &reader) {
    pollfd fds[2] = {{reader.fd, POLLIN, 0}, {reader.wake_fd, POLLIN, 0}};
    const nfds_t count = reader.wake_fd >= 0 ? 2 : 1;
    for (;;) {
        if (poll(fds, count, -1) >= 0) {
            // Any event on the wake descriptor wins, even when input is readable too.
            return count < 2 || fds[1].revents == 0;
        }
        if (errno != EINTR || running.load() == 0) {
            return false;
        }
    }
}

}  // namespace

bool read_command(command_reader &reader, char *command) {
    for (;;) {
        const std::size_t length = complete_command_length(reader);
        if (length > 0) {
            take_pending(reader, command, length);
            return true;
        }
        if (reader.at_end) {
            if (reader.pending_length == 0) {
                return false;
            }
            // No complete command was found, so under 127 bytes remain and fit with their NUL.
            take_pending(reader, command, reader.pending_length);
            return true;
        }
        if (!wait_for_input(reader)) {
            return false;
        }
        // Fewer than 127 bytes are pending here, or a command would have been taken above.
        const ssize_t n = read(reader.fd, reader.pending + reader.pending_length,
                               sizeof reader.pending - reader.pending_length);
        if (n > 0) {
            reader.pending_length += static_cast<std::size_t>(n);
        } else if (n == 0) {
            reader.at_end = true;
        } else if (errno != EINTR && errno != EAGAIN) {
            return false;
        }
    }
}

reply_line dispatch_command(const char *text) {
    if (std::strcmp(text, "PING") == 0) {
        return make_reply("OK PONG");
    }
    if (std::strcmp(text, "PASTE") == 0) {
        return paste_shortcut();
    }
    // The trailing space keeps a word such as "PASTEX" out; it falls through to the error reply.
    if (std::strncmp(text, "PASTE ", 6) == 0) {
        return handle_paste_command(text);
    }
    if (std::strncmp(text, "SHORTCUT ", 9) == 0) {
        return handle_shortcut_command(text);
    }
    if (std::strcmp(text, "EXIT") == 0) {
        // The reply is still emitted; the loop sees the 0 only at its next test.
        running.store(0);
        return make_reply("OK EXIT");
    }
    return make_reply("ERR unsupported command");
}

void run_command_loop() {
    char ready[32];
    std::snprintf(ready, sizeof ready, "READY %d", helper_version);
    emit_line(ready);

    command_reader reader = make_command_reader(STDIN_FILENO, stop_wake_fd());
    char command[command_buffer_size];
    while (running.load() != 0) {
        if (!read_command(reader, command)) {
            return;
        }
        // Cuts at the first CR or LF, so "PING\r\n" compares equal to "PING".
        command[std::strcspn(command, "\r\n")] = '\0';
        const reply_line reply = dispatch_command(command);
        // A handler whose wait a stop cut short has nothing to say.
        if (reply.text[0] != '\0') {
            emit_line(reply.text);
        }
    }
}
