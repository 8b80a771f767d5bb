// The line protocol with the parent process.
//
// Every line leaves through emit_line, under output_lock, and is flushed at
// once: the monitor thread's events and the main thread's replies never
// interleave, and each reaches the parent as soon as it is written. Commands
// are read and answered one at a time on the main thread.
//
// Standard input is read with our own small buffer rather than stdio, so the
// loop can wait on standard input and on the stop-signal wake descriptor
// together, and knows whether a complete command is already buffered.
#pragma once

#include <cstddef>

#include "helper/mutex_guard.h"

inline constexpr int helper_version = 2;

// One reply line, as a command handler returns it (cut to 159 characters).
struct reply_line {
    char text[160];
};

reply_line make_reply(const char *text);

extern pthread_mutex_t output_lock;

// Writes `text` and a newline to standard output at once, under
// output_lock. Never call it with state_lock held.
void emit_line(const char *text);

// Lines collected while handling one read of key events, written together
// by emit_lines: a burst then costs one write per read instead of one per
// line, and each line still leaves as soon as the read is handled.
struct line_batch {
    char text[1024];
    std::size_t length;
};

void add_line(line_batch &batch, const char *line);
// Writes the batch's lines (if any) at once under output_lock and empties it.
void emit_lines(line_batch &batch);

// Reader of newline-terminated commands from a descriptor, giving the same
// pieces fgets would with a 128-byte buffer: at most 127 bytes, up to and
// including the first newline.
inline constexpr std::size_t command_buffer_size = 128;

struct command_reader {
    int fd;
    int wake_fd;  // readable when the helper must stop waiting; -1 for none
    char pending[4096];
    std::size_t pending_length;
    bool at_end;
};

command_reader make_command_reader(int fd, int wake_fd);

// Fills `command` (command_buffer_size bytes) with the next command and
// returns true; returns false at end of input, on a read error, or when the
// wake descriptor became readable before a complete command arrived.
bool read_command(command_reader &reader, char *command);

// Answers one command (its line end already cut). EXIT also clears `running`.
reply_line dispatch_command(const char *text);

// Emits the banner, then reads and answers commands from standard input until
// EXIT, end of input, or a stop signal.
void run_command_loop();
