// A change of the watched devices, asked of the monitor thread by the
// command loop, which waits until it is carried out.
//
// The monitor thread owns the table of watched devices: it alone rescans
// while it runs, and it feeds the matcher. A SHORTCUT that changes the set
// (a key that no shortcut had, or none has any more) is therefore handed to
// it through a request pipe it polls beside the devices, and the command
// loop waits on an answer pipe, together with the stop pipe, before it
// replies: the first press after the reply then reaches a watched device and
// the new configuration at once. The main thread opening the devices itself
// would race with the thread reading them, and a flag or condition variable
// could not be waited on together with the devices in one poll. Both pipes
// are made at start-up, before the monitor thread; in the self-test and in
// tests that call the handlers in one thread there are none, and the change
// is made on the spot.
#pragma once

#include "monitor/input_state.h"

// Makes the two pipes (close-on-exec, non-blocking). Without them (no
// descriptor left) every change is made on the spot.
void open_watch_requests();
void close_watch_requests();

enum class watch_request_outcome {
    carried_out,  // the monitor thread applied it; `capture` is set
    cut_short,    // the helper is stopping: nothing was waited for
    no_monitor,   // there is no request pipe: the caller applies it
};

// Hands `setting` to the monitor thread and waits until it is applied along
// with the set of devices it calls for. The wait ends at once when the
// helper stops (a stop signal, the stop pipe), and otherwise lasts as long as
// the monitor thread takes, also while it is blocked writing to a parent that
// does not read.
watch_request_outcome request_watch_change(const shortcut_setting &setting, bool &capture);

// Read end of the request pipe, for the monitor thread's poll; -1 without.
int watch_request_fd();

// On the monitor thread once the request pipe is readable: carries out each
// request waiting (discovery's change_watched_devices) and answers it.
void serve_watch_requests();
