// The evdev queries the helper makes, one function per question asked of an
// event device. Each returns false when the ioctl fails.
#pragma once

#include <cstddef>
#include <cstdint>

#include "monitor/input_state.h"
#include "monitor/watch_rule.h"

// What sysfs shows of the event device `entry_name` (e.g. "event3"): its
// name, event types and key codes, each marked known only when it could be
// read. The same kernel data as the ioctls below, read without opening the
// node: closing a descriptor of a device the rule leaves out waits for RCU
// grace periods in evdev, and a rescan considers every device.
void read_sysfs_facts(const char *entry_name, device_facts &facts);

// The same facts asked of an opened node. A name that cannot be read stays
// unknown; event types or key codes that cannot be read count as none.
void read_node_facts(int fd, device_facts &facts);

// Opens an event node the way the helper always does: read-only, without
// blocking reads, closed on exec, and never grabbed, so the desktop keeps
// receiving every key. Returns the descriptor or -1.
int open_event_device(const char *path);

// The device's name, NUL-terminated (a longer name is cut).
bool read_device_name(int fd, char (&name)[device_path_size]);

// The event types the device reports (EVIOCGBIT 0): bit EV_KEY and so on.
bool read_event_types(int fd, std::uint64_t &types);

// Which key codes the device can send.
bool read_key_capabilities(int fd, key_bits &bits);

// Lets through `fd` only EV_SYN and EV_KEY events, and of the latter only
// the codes in `keys` unless it is null (EVIOCSMASK, Linux 4.4 and later).
// The mask belongs to this open file alone: the device's other descriptors,
// the query descriptor among them, still receive everything. A sync report
// the mask leaves empty is dropped and wakes no reader. False when the
// kernel refuses it (EINVAL before 4.4): everything is read then, as before.
bool set_event_mask(int fd, const key_bits *keys);

// Which keys are down on the device now. The kernel also throws away the
// key events queued on `fd` that its reader has not read yet, so this is
// only ever asked on descriptors nobody reads.
bool read_key_state(int fd, key_bits &bits);
