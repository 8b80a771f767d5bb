// The thread that reads the keyboards.
//
// One poll loop over every monitored keyboard, an inotify watch on
// /dev/input and the stop self-pipe. Key events go to the matcher in the
// order the kernel delivers them; any change in the directory, or an error on
// a keyboard, leads to a rescan, which keeps the keyboards that are still
// there. Shutdown makes the stop pipe readable, so the thread leaves at once;
// the poll still times out every second, after which the thread tests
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
