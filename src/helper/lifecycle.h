// Process lifecycle: the run flag, the stop signals, serve mode's start-up
// and shutdown.
//
// A stop signal clears `running` and writes one byte to a self-pipe. Clearing
// the flag alone is not enough: a signal landing between the command loop's
// test of the flag and its blocking wait would interrupt nothing, and the
// helper would hang on until the parent writes again. The command loop waits
// on the pipe's read end together with standard input, so a stop signal ends
// the wait at whatever moment it arrives. The monitor thread polls the same
// read end, and shutdown writes to the pipe too, so after EXIT or the end of
// input the thread leaves at once instead of at its next poll timeout.
#pragma once

#include <atomic>

extern std::atomic<int> running;
static_assert(std::atomic<int>::is_always_lock_free);

// Signal handler for SIGINT, SIGTERM and SIGHUP.
void on_stop_signal(int signal_number);

// Clears `running` and makes the stop self-pipe readable for good. Safe in a
// signal handler.
void request_stop();

// Read end of the stop self-pipe, or -1 before serve mode created it (and
// when it could not be made). Nothing reads from it: once readable, it stays
// so.
int stop_wake_fd();

// Runs serve mode from start-up to shutdown; returns the exit status.
int serve();
