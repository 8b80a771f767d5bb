// What the helper knows about the physical keyboards and the shortcuts.
//
// One process-wide record guarded by one mutex, rather than per-keyboard
// objects: key_down is a single table for all keyboards together (a key
// pressed on one and released on another ends up up), and both threads only
// ever need short, whole-record critical sections. Code that has a line to
// emit updates the record, releases state_lock, and only then calls
// emit_line, so state_lock and output_lock are never nested.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "helper/mutex_guard.h"

inline constexpr unsigned key_code_count = 768;  // KEY_MAX + 1
inline constexpr unsigned max_keyboards = 64;
inline constexpr std::size_t device_path_size = 256;

// The name the helper's own virtual keyboard registers under; discovery
// leaves any device bearing it out.
inline constexpr const char *virtual_keyboard_name = "orlune Dictation Keyboard";

// The modifier keys in their fixed order: Ctrl, Shift, Alt, Meta, left then
// right.
inline constexpr std::uint16_t modifier_keys[8] = {29, 97, 42, 54, 56, 100, 125, 126};

// One bit per key code in the kernel's layout: bit (code % 64) of 64-bit word
// (code / 64).
struct key_bits {
    std::uint64_t words[key_code_count / 64];
};

inline bool key_bit_set(const key_bits &bits, unsigned code) {
    return ((bits.words[code / 64] >> (code % 64)) & 1U) != 0;
}

// Why a device is watched (monitor/watch_rule.h): it is a keyboard, or it
// can report the key of a configured shortcut without being one (a mouse's
// side button, a foot pedal, a headset's button).
enum class watch_kind : std::uint8_t { keyboard, shortcut_device };

// The shortcuts: the unnamed one of "SHORTCUT k c a s m", and up to eight
// named ones of "SHORTCUT NAME k c a s m", each matched on its own.
inline constexpr unsigned max_named_shortcuts = 8;
inline constexpr unsigned max_shortcuts = 1 + max_named_shortcuts;
// A name: 1 to 16 characters and its NUL.
inline constexpr std::size_t shortcut_name_size = 17;

// A SHORTCUT command's configuration of one shortcut, as it is handed to
// whoever applies it. With `configured` clear it switches the shortcut off
// (a named one is forgotten, the unnamed one keeps its key and flags unused).
struct shortcut_setting {
    char name[shortcut_name_size];  // empty for the unnamed shortcut
    bool configured;
    std::uint16_t key;
    bool want_ctrl;
    bool want_alt;
    bool want_shift;
    bool want_meta;
};

// One shortcut: its configuration and its state.
struct shortcut_entry {
    char name[shortcut_name_size];  // empty for the unnamed shortcut
    bool configured;
    // "EVENT SHORTCUT DOWN" has been emitted and the matching UP has not.
    bool active;
    // The shortcut can be seen: a watched device can report its key, or, for
    // the unnamed shortcut while it is not configured, a keyboard is watched.
    bool capture_available;
    std::uint16_t key;
    bool want_ctrl;
    bool want_alt;
    bool want_shift;
    bool want_meta;
};

// A watched device; the name is the keyboard's from the time only keyboards
// were watched.
struct keyboard_entry {
    // Read by the monitor thread, never queried.
    int fd;
    // A second open of the same node, used only for key-state queries:
    // EVIOCGKEY discards the queued key events of the descriptor it is asked
    // on, which on `fd` would lose events the monitor thread has not read yet.
    int query_fd;
    char path[device_path_size];
    // What the node was when it was opened (fstat of `fd`): an eventN name
    // is reused after an unplug, so the same path may be another device.
    dev_t rdev;
    ino_t ino;
    watch_kind kind;
    // The key codes the device can send (EVIOCGBIT): whether it can report
    // a shortcut's key, and whether it stays watched when the keys change.
    key_bits keys;
};

struct input_state_record {
    keyboard_entry keyboards[max_keyboards];
    unsigned keyboard_count;
    std::uint8_t key_down[key_code_count];
    // shortcuts[0] is the unnamed shortcut, configured or not; the
    // named_count named ones follow it in the order they were first
    // configured. One table, so that one matcher serves them all.
    shortcut_entry shortcuts[max_shortcuts];
    unsigned named_count;
};

extern input_state_record input_state;
extern pthread_mutex_t state_lock;

// Closes both descriptors of a keyboard. Each close waits in the kernel for
// an RCU grace period: keep it out of state_lock where another thread may
// wait for the lock.
void close_keyboard(const keyboard_entry &keyboard);

// Closes every monitored keyboard and clears the table, key_down, and each
// shortcut's capture_available and active; keeps the shortcuts'
// configuration. Emits nothing: an active shortcut ends without an UP. For
// shutdown, when no other thread waits for the lock; a rescan changes the
// table in place instead (discovery). Caller holds state_lock.
void forget_keyboards();
