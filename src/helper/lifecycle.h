// Process lifecycle: the run flag, the stop signals, serve mode's start-up
// and shutdown.
//
// A stop signal clears `running` and writes one byte to a self-pipe. Clearing
// the flag alone is not enough: a signal landing between the command loop's
// test of the flag and its blocking wait would interrupt nothing, and the
// helper would hang on until the parent writes again. The command loop waits
// on the pipe's read end together with standard input, so a stop signal ends
// the wait at whatever moment it arrives.
#pragma once

#include <atomic>

extern std::atomic<int> running;
static_assert(std::atomic<int>::is_always_lock_free);

// Signal handler for SIGINT, SIGTERM and SIGHUP.
void on_stop_signal(int signal_number);

// Read end of the stop self-pipe, or -1 before serve mode created it.
int stop_wake_fd();

// Runs serve mode from start-up to shutdown; returns the exit status.
int serve();
