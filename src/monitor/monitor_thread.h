// The thread that reads the keyboards.
//
// One poll loop over every monitored keyboard and an inotify watch on
// /dev/input. Key events go to the matcher in the order the kernel delivers
// them; any change in the directory, or an error on a keyboard, leads to a
// full rescan. The poll times out every second so the thread notices that
// `running` was cleared.
#pragma once

// Thread entry; the argument and result are unused.
void *monitor_thread_main(void *);
