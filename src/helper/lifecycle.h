// Serve mode's start-up and shutdown, and the stop signals.
//
// A stop signal asks the stop unit (helper/stop.h) to stop: it clears
// `running` and makes the stop self-pipe readable, which ends the command
// loop's wait and the monitor thread's poll. Shutdown asks the same, so after
// EXIT or the end of input the thread leaves at once instead of at its next
// poll timeout.
#pragma once

// Signal handler for SIGINT, SIGTERM and SIGHUP.
void on_stop_signal(int signal_number);

// Runs serve mode from start-up to shutdown; returns the exit status.
int serve();
