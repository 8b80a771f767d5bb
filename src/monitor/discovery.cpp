#include "monitor/discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iterator>

#include "helper/protocol.h"
#include "monitor/shortcut.h"
#include "monitor/watch_rule.h"

namespace {

constexpr const char *input_directory = "/dev/input";

// The path of a directory entry that names an event node; false for any
// other entry, and for a path longer than 255 characters.
bool event_node_path(const char *entry_name, char (&path)[device_path_size]) {
    if (std::strncmp(entry_name, "event", 5) != 0) {
        return false;
    }
    const int length = std::snprintf(path, sizeof path, "%s/%s", input_directory, entry_name);
    return length >= 0 && static_cast<std::size_t>(length) < sizeof path;
}

// Sets the event mask of the device's reading descriptor: a keyboard's
// events of every key, another device's of the shortcuts' keys only. When the
// kernel refuses it, the monitor thread's filter drops the rest.
void mask_events(const keyboard_entry &device, const watch_rule &rule) {
    if (device.kind == watch_kind::keyboard) {
        set_event_mask(device.fd, nullptr);
        return;
    }
    const key_bits keys = keys_taken(device.kind, rule);
    set_event_mask(device.fd, &keys);
}

// Opens the entry if the rule watches it, filling `device`; false, with
// nothing left open, if it does not. The reading descriptor gets the event
// mask of its kind; the query descriptor none, as it is never read.
bool open_watched(const char *entry_name, const watch_rule &rule, keyboard_entry &device) {
    device = keyboard_entry{};
    device.fd = -1;
    device.query_fd = -1;
    if (!event_node_path(entry_name, device.path)) {
        return false;
    }
    device_facts facts;
    read_sysfs_facts(entry_name, facts);
    if (judge_device(facts, rule) == watch_verdict::left_out) {
        return false;
    }
    device.fd = open_event_device(device.path);
    if (device.fd < 0) {
        return false;
    }
    read_node_facts(device.fd, facts);
    const watch_verdict verdict = judge_device(facts, rule);
    struct stat status {};
    if ((verdict != watch_verdict::keyboard && verdict != watch_verdict::shortcut_device) ||
        fstat(device.fd, &status) != 0) {
        close(device.fd);
        return false;
    }
    device.kind =
        verdict == watch_verdict::keyboard ? watch_kind::keyboard : watch_kind::shortcut_device;
    device.keys = facts.keys;
    device.rdev = status.st_rdev;
    device.ino = status.st_ino;
    mask_events(device, rule);
    // Its own open, not a dup: a dup would share the reader's queue.
    device.query_fd = open_event_device(device.path);
    return true;
}

// The union of the key state of the devices that answer, each contributing
// only the keys the rule takes from it.
key_bits keys_down_on(const keyboard_entry *devices, unsigned count, const watch_rule &rule,
                      const bool *only = nullptr) {
    key_bits all{};
    for (unsigned i = 0; i < count; ++i) {
        key_bits one;
        if ((only != nullptr && !only[i]) || devices[i].query_fd < 0 ||
            !read_key_state(devices[i].query_fd, one)) {
            continue;
        }
        const key_bits taken = keys_taken(devices[i].kind, rule);
        for (std::size_t w = 0; w < std::size(all.words); ++w) {
            all.words[w] |= one.words[w] & taken.words[w];
        }
    }
    return all;
}

// Caller holds state_lock.
key_bits keys_down_anywhere() {
    return keys_down_on(input_state.keyboards, input_state.keyboard_count, current_watch_rule());
}

// What a rescan works out between its two short moments under state_lock.
// Only the thread that rescans changes the table and the rule it follows, so
// the copy taken at the start still holds when the rescan changes the table
// itself.
struct rescan_plan {
    watch_rule rule;    // the one the table is to follow
    bool rule_changed;  // from the one the table followed

    keyboard_entry current[max_keyboards];  // the table as the rescan found it
    unsigned current_count;
    bool keep[max_keyboards];  // per entry of `current`
    unsigned kept;
    keyboard_entry joining[max_keyboards];
    unsigned joining_count;
};

bool has_failed(const failed_keyboards *failed, int fd) {
    if (failed != nullptr) {
        for (unsigned i = 0; i < failed->count; ++i) {
            if (failed->fds[i] == fd) {
                return true;
            }
        }
    }
    return false;
}

// The entry of `current` opened from `path`, or -1.
int find_current(const rescan_plan &plan, const char *path) {
    for (unsigned i = 0; i < plan.current_count; ++i) {
        if (std::strcmp(plan.current[i].path, path) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Marks the watched devices whose node is still there as the device it was
// when it was opened (the same device number and inode: an eventN name is
// reused after an unplug), still readable for us, that did not fail, and that
// the rule still watches.
void mark_kept(DIR *directory, rescan_plan &plan, const failed_keyboards *failed) {
    const int directory_fd = dirfd(directory);
    while (const dirent *entry = readdir(directory)) {
        char path[device_path_size];
        if (!event_node_path(entry->d_name, path)) {
            continue;
        }
        const int found = find_current(plan, path);
        if (found < 0 || plan.keep[found]) {
            continue;
        }
        const keyboard_entry &keyboard = plan.current[found];
        struct stat status {};
        if (has_failed(failed, keyboard.fd) || !stays_watched(keyboard, plan.rule) ||
            fstatat(directory_fd, entry->d_name, &status, 0) != 0 ||
            status.st_rdev != keyboard.rdev || status.st_ino != keyboard.ino ||
            faccessat(directory_fd, entry->d_name, R_OK, AT_EACCESS) != 0) {
            continue;
        }
        plan.keep[found] = true;
        ++plan.kept;
    }
}

// Opens the devices that join, in directory order, into the places the kept
// ones leave free: the limit counts both.
void open_joining(DIR *directory, rescan_plan &plan) {
    rewinddir(directory);
    while (plan.kept + plan.joining_count < max_keyboards) {
        const dirent *entry = readdir(directory);
        if (entry == nullptr) {
            break;
        }
        char path[device_path_size];
        if (!event_node_path(entry->d_name, path)) {
            continue;
        }
        const int found = find_current(plan, path);
        if (found >= 0 && plan.keep[found]) {
            continue;
        }
        if (open_watched(entry->d_name, plan.rule, plan.joining[plan.joining_count])) {
            ++plan.joining_count;
        }
    }
}

}  // namespace

void take_key_state(const key_bits &keys, bool replace, shortcut_lines &lines) {
    for (unsigned code = 0; code < key_code_count; ++code) {
        if (key_bit_set(keys, code)) {
            input_state.key_down[code] = 1;
        } else if (replace) {
            input_state.key_down[code] = 0;
        }
    }
    end_released_shortcuts(lines);
}

namespace {

// The rescan, with a shortcut's configuration to apply along with the table
// (null: the table follows the configuration as it is).
void rescan(bool announce, const failed_keyboards *failed, const shortcut_setting *change) {
    rescan_plan plan{};
    {
        const mutex_guard guard(state_lock);
        plan.current_count = input_state.keyboard_count;
        std::memcpy(plan.current, input_state.keyboards,
                    plan.current_count * sizeof plan.current[0]);
        const watch_rule followed = current_watch_rule();
        plan.rule = change != nullptr ? watch_rule_with(*change) : followed;
        plan.rule_changed = !same_watch_rule(plan.rule, followed);
    }
    DIR *directory = opendir(input_directory);
    if (directory != nullptr) {
        mark_kept(directory, plan, failed);
        open_joining(directory, plan);
        closedir(directory);
    }
    // A kept shortcut device now reads the new keys; what it queued of the
    // old ones the monitor thread's filter drops.
    for (unsigned i = 0; plan.rule_changed && i < plan.current_count; ++i) {
        if (plan.keep[i] && plan.current[i].kind == watch_kind::shortcut_device) {
            mask_events(plan.current[i], plan.rule);
        }
    }
    // A device that left may have taken the releases of its held keys with
    // it: the input core sends them before the device goes, but once its node
    // is gone a read gets ENODEV instead. key_down is then asked anew of the
    // devices that stay, and so it is when the rule changed what each of them
    // contributes. The keys of those that join are added either way.
    const bool left = plan.kept < plan.current_count;
    const bool replace = left || plan.rule_changed;
    key_bits keys = keys_down_on(plan.joining, plan.joining_count, plan.rule);
    if (replace) {
        const key_bits staying =
            keys_down_on(plan.current, plan.current_count, plan.rule, plan.keep);
        for (std::size_t w = 0; w < std::size(keys.words); ++w) {
            keys.words[w] |= staying.words[w];
        }
    }

    // Nothing came and nothing went (a mouse, an attribute elsewhere), and
    // the configuration stays: the table, key_down and capture stay as they
    // are.
    if (!left && plan.joining_count == 0 && change == nullptr) {
        return;
    }
    shortcut_lines ended;
    shortcut_lines captured;
    {
        const mutex_guard guard(state_lock);
        // Those that stay close up in their order; when all stay, they are
        // in their places already.
        unsigned count = left ? 0 : plan.current_count;
        for (unsigned i = 0; left && i < plan.current_count; ++i) {
            if (plan.keep[i]) {
                if (count != i) {
                    input_state.keyboards[count] = input_state.keyboards[i];
                }
                ++count;
            }
        }
        for (unsigned i = 0; i < plan.joining_count; ++i) {
            input_state.keyboards[count++] = plan.joining[i];
        }
        for (unsigned i = count; i < plan.current_count; ++i) {
            input_state.keyboards[i] = keyboard_entry{};
        }
        input_state.keyboard_count = count;
        if (change != nullptr) {
            // Ends its shortcut if active, without an UP, as any
            // configuration does.
            apply_shortcut_setting(*change);
        }
        refresh_capture(announce, captured);
        take_key_state(keys, replace, ended);
    }
    // Each close waits for an RCU grace period: never with state_lock held.
    for (unsigned i = 0; i < plan.current_count; ++i) {
        if (!plan.keep[i]) {
            close_keyboard(plan.current[i]);
        }
    }
    line_batch lines{};
    add_shortcut_lines(lines, ended);
    add_shortcut_lines(lines, captured);
    emit_lines(lines);
}

}  // namespace

void rescan_keyboards(bool announce, const failed_keyboards *failed) {
    rescan(announce, failed, nullptr);
}

bool change_watched_devices(const shortcut_setting &setting) {
    rescan(true, nullptr, &setting);
    const mutex_guard guard(state_lock);
    return shortcut_capture(setting);
}

unsigned held_modifiers(std::uint16_t (&codes)[8]) {
    key_bits down;
    {
        const mutex_guard guard(state_lock);
        down = keys_down_anywhere();
    }
    unsigned count = 0;
    for (const std::uint16_t code : modifier_keys) {
        if (key_bit_set(down, code)) {
            codes[count++] = code;
        }
    }
    return count;
}

void resync_key_state(shortcut_lines &lines) {
    const mutex_guard guard(state_lock);
    take_key_state(keys_down_anywhere(), true, lines);
}
