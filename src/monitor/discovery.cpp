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

namespace {

constexpr const char *input_directory = "/dev/input";
constexpr const char *shortcut_up = "EVENT SHORTCUT UP";

// Whether the opened device is a keyboard other than our own: it sends key
// events, among them both A and Z (which power buttons, mice and media
// remotes do not).
bool is_physical_keyboard(int fd) {
    char name[device_path_size];
    if (read_device_name(fd, name) && std::strcmp(name, virtual_keyboard_name) == 0) {
        return false;
    }
    if (!reports_key_events(fd)) {
        return false;
    }
    key_bits keys;
    return read_key_capabilities(fd, keys) && key_bit_set(keys, KEY_A) && key_bit_set(keys, KEY_Z);
}

// The path of a directory entry that names an event node; false for any
// other entry, and for a path longer than 255 characters.
bool event_node_path(const char *entry_name, char (&path)[device_path_size]) {
    if (std::strncmp(entry_name, "event", 5) != 0) {
        return false;
    }
    const int length = std::snprintf(path, sizeof path, "%s/%s", input_directory, entry_name);
    return length >= 0 && static_cast<std::size_t>(length) < sizeof path;
}

// Opens the entry if it is a keyboard to monitor, filling `keyboard`; false,
// with nothing left open, if it is not.
bool open_keyboard(const char *entry_name, keyboard_entry &keyboard) {
    keyboard = keyboard_entry{};
    keyboard.fd = -1;
    keyboard.query_fd = -1;
    if (!event_node_path(entry_name, keyboard.path) || sysfs_rules_out_keyboard(entry_name)) {
        return false;
    }
    keyboard.fd = open_event_device(keyboard.path);
    if (keyboard.fd < 0) {
        return false;
    }
    struct stat status {};
    if (!is_physical_keyboard(keyboard.fd) || fstat(keyboard.fd, &status) != 0) {
        close(keyboard.fd);
        return false;
    }
    keyboard.rdev = status.st_rdev;
    keyboard.ino = status.st_ino;
    // Its own open, not a dup: a dup would share the reader's queue.
    keyboard.query_fd = open_event_device(keyboard.path);
    return true;
}

// The union of the key state of the keyboards that answer.
key_bits keys_down_on(const keyboard_entry *keyboards, unsigned count, const bool *only = nullptr) {
    key_bits all{};
    for (unsigned i = 0; i < count; ++i) {
        key_bits one;
        if ((only != nullptr && !only[i]) || keyboards[i].query_fd < 0 ||
            !read_key_state(keyboards[i].query_fd, one)) {
            continue;
        }
        for (std::size_t w = 0; w < std::size(all.words); ++w) {
            all.words[w] |= one.words[w];
        }
    }
    return all;
}

// Caller holds state_lock.
key_bits keys_down_anywhere() {
    return keys_down_on(input_state.keyboards, input_state.keyboard_count);
}

// What a rescan works out between its two short moments under state_lock.
// Only the thread that rescans changes the table, so the copy taken at the
// start still holds when the rescan changes the table itself.
struct rescan_plan {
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

// Marks the monitored keyboards whose node is still there as the device it
// was when it was opened (the same device number and inode: an eventN name
// is reused after an unplug), still readable for us, and that did not fail.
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
        if (has_failed(failed, keyboard.fd) ||
            fstatat(directory_fd, entry->d_name, &status, 0) != 0 ||
            status.st_rdev != keyboard.rdev || status.st_ino != keyboard.ino ||
            faccessat(directory_fd, entry->d_name, R_OK, AT_EACCESS) != 0) {
            continue;
        }
        plan.keep[found] = true;
        ++plan.kept;
    }
}

// Opens the keyboards that join, in directory order, into the places the
// kept ones leave free.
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
        if (open_keyboard(entry->d_name, plan.joining[plan.joining_count])) {
            ++plan.joining_count;
        }
    }
}

}  // namespace

const char *take_key_state(const key_bits &keys, bool replace) {
    for (unsigned code = 0; code < key_code_count; ++code) {
        if (key_bit_set(keys, code)) {
            input_state.key_down[code] = 1;
        } else if (replace) {
            input_state.key_down[code] = 0;
        }
    }
    if (input_state.shortcut_active && input_state.key_down[input_state.shortcut_key] == 0) {
        input_state.shortcut_active = false;
        return shortcut_up;
    }
    return nullptr;
}

void rescan_keyboards(bool announce, const failed_keyboards *failed) {
    rescan_plan plan{};
    {
        const mutex_guard guard(state_lock);
        plan.current_count = input_state.keyboard_count;
        std::memcpy(plan.current, input_state.keyboards,
                    plan.current_count * sizeof plan.current[0]);
    }
    DIR *directory = opendir(input_directory);
    if (directory != nullptr) {
        mark_kept(directory, plan, failed);
        open_joining(directory, plan);
        closedir(directory);
    }
    // A keyboard that left may have taken the releases of its held keys with
    // it: the input core sends them before the device goes, but once its node
    // is gone a read gets ENODEV instead. key_down is then asked anew of the
    // keyboards that stay. The keys of those that join are added either way.
    const bool left = plan.kept < plan.current_count;
    key_bits keys = keys_down_on(plan.joining, plan.joining_count);
    if (left) {
        const key_bits staying = keys_down_on(plan.current, plan.current_count, plan.keep);
        for (std::size_t w = 0; w < std::size(keys.words); ++w) {
            keys.words[w] |= staying.words[w];
        }
    }

    // Nothing came and nothing went (a mouse, an attribute elsewhere): the
    // table, key_down and capture stay as they are.
    if (!left && plan.joining_count == 0) {
        return;
    }
    bool was_available = false;
    bool available = false;
    const char *ended = nullptr;
    {
        const mutex_guard guard(state_lock);
        was_available = input_state.capture_available;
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
        input_state.capture_available = count != 0;
        available = input_state.capture_available;
        ended = take_key_state(keys, left);
    }
    // Each close waits for an RCU grace period: never with state_lock held.
    for (unsigned i = 0; i < plan.current_count; ++i) {
        if (!plan.keep[i]) {
            close_keyboard(plan.current[i]);
        }
    }
    line_batch lines{};
    if (ended != nullptr) {
        add_line(lines, ended);
    }
    if (announce && available != was_available) {
        add_line(lines, available ? "EVENT CAPTURE READY" : "EVENT CAPTURE UNAVAILABLE");
    }
    emit_lines(lines);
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

const char *resync_key_state() {
    const mutex_guard guard(state_lock);
    return take_key_state(keys_down_anywhere(), true);
}
