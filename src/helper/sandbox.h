// The helper's confinement while it serves.
//
// Once start-up holds everything serving needs (the parent binding, the stop
// signals and their pipe, the virtual keyboard, the directory watch), the
// helper gives up the rest for good, in both of its threads: the monitor
// thread is started afterwards and inherits it. Three layers, each the kernel
// enforces on its own:
//
//   no_new_privs   nothing it could still execute gains privileges;
//   Landlock       files may only be opened for reading, and only beneath
//                  /dev/input and the sysfs input tree (/sys/class/input and
//                  /sys/devices, where its links lead); nothing is created,
//                  written, renamed or executed anywhere, and no TCP port is
//                  bound or connected where the kernel handles that;
//   seccomp        an allow-list of the system calls serving makes, with the
//                  ioctl requests, the open flags and the clone flags checked;
//                  every other call fails with EPERM (clone3 with ENOSYS, so
//                  the C library falls back to clone, whose flags the filter
//                  can see).
//
// Descriptors opened before (uinput, the pipes, the watch, standard streams)
// keep working. A layer the kernel lacks or refuses is left out, and the
// helper serves on after one line on standard error naming it; a filter
// written for the C library's calls is only sound in the build it was traced
// in, so sanitizer builds, whose runtimes read /proc, trace their threads
// and start a symbolizer, keep only no_new_privs (see sandbox.cpp).
//
// Rejected: a Landlock rule on /dev/input alone with the sysfs attributes read
// before confinement (hot-plug must read the attributes of devices that come
// later), and a seccomp filter that kills (a refused call must be an error
// the code already handles, never a lost keyboard).
#pragma once

// Confines the calling process. Called once, single-threaded, before the
// first keyboard scan. Writes "sandbox unavailable: <layer>: <reason>" to
// standard error for each layer the kernel would not apply; never fails.
void enter_sandbox();
