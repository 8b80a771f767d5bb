// The evdev queries the helper makes, one function per question asked of an
// event device. Each returns false when the ioctl fails.
#pragma once

#include <cstddef>
#include <cstdint>

#include "monitor/input_state.h"

// One bit per key code in the kernel's layout: bit (code % 64) of 64-bit word
// (code / 64).
struct key_bits {
    std::uint64_t words[key_code_count / 64];
};

bool key_bit_set(const key_bits &bits, unsigned code);

// Whether what sysfs shows of the event device `entry_name` (e.g. "event3")
// already rules it out: the helper's own keyboard by its name, or a device
// without EV_KEY or without both A and Z. The same kernel data as the ioctls
// below, read without opening the node: closing a rejected node's descriptor
// waits for RCU grace periods in evdev, and a rescan considers every device.
// False when sysfs cannot tell, and the node's own answers decide.
bool sysfs_rules_out_keyboard(const char *entry_name);

// Opens an event node the way the helper always does: read-only, without
// blocking reads, closed on exec, and never grabbed, so the desktop keeps
// receiving every key. Returns the descriptor or -1.
int open_event_device(const char *path);

// The device's name, NUL-terminated (a longer name is cut).
bool read_device_name(int fd, char (&name)[device_path_size]);

// Whether the device reports EV_KEY events at all.
bool reports_key_events(int fd);

// Which key codes the device can send.
bool read_key_capabilities(int fd, key_bits &bits);

// Which keys are down on the device now. The kernel also throws away the
// key events queued on `fd` that its reader has not read yet, so this is
// only ever asked on descriptors nobody reads.
bool read_key_state(int fd, key_bits &bits);
