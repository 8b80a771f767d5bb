// The thread that reads the keyboards.
//
// One poll loop over every watched device, an inotify watch on /dev/input,
// the stop self-pipe and the pipe of requests for another set of devices
// (monitor/watch_request.h). Key events go to the matcher in the order the
// kernel delivers them, of a device that is no keyboard only the shortcut's
// key; any change in the directory, or an error on a device, leads to a
// rescan, which keeps the devices that are still there. Shutdown makes the stop pipe readable, so
// the thread leaves at once; the poll still times out every second, after which the thread tests
// `running` as well.
#pragma once

// Creates the inotify watch on /dev/input; -1 when the descriptor cannot be
// made. It is made before the start-up scan and handed to the thread, so a
// keyboard plugged in between that scan and the thread's first poll is not
// missed.
int open_directory_watch();

// Thread entry: `watch` points to the descriptor from open_directory_watch,
// which the thread owns and closes from then on. The result is unused.
void *monitor_thread_main(void *watch);
