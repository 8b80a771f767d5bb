#include "monitor/discovery.h"

#include <dirent.h>
#include <linux/input.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iterator>

#include "helper/protocol.h"
#include "monitor/evdev_device.h"
#include "monitor/input_state.h"

namespace {

constexpr const char *input_directory = "/dev/input";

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

// Considers one directory entry; appends it to the table if it qualifies.
// Caller holds state_lock.
void consider_entry(const char *entry_name) {
    if (std::strncmp(entry_name, "event", 5) != 0) {
        return;
    }
    keyboard_entry entry{};
    const int length =
        std::snprintf(entry.path, sizeof entry.path, "%s/%s", input_directory, entry_name);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof entry.path) {
        return;
    }
    if (sysfs_rules_out_keyboard(entry_name)) {
        return;
    }
    entry.fd = open_event_device(entry.path);
    if (entry.fd < 0) {
        return;
    }
    if (!is_physical_keyboard(entry.fd)) {
        close(entry.fd);
        return;
    }
    // Its own open, not a dup: a dup would share the reader's queue.
    entry.query_fd = open_event_device(entry.path);
    input_state.keyboards[input_state.keyboard_count++] = entry;
}

// The union of the key state of every monitored keyboard that answers.
// Caller holds state_lock.
key_bits keys_down_anywhere() {
    key_bits all{};
    for (unsigned i = 0; i < input_state.keyboard_count; ++i) {
        key_bits one;
        if (input_state.keyboards[i].query_fd < 0 ||
            !read_key_state(input_state.keyboards[i].query_fd, one)) {
            continue;
        }
        for (std::size_t w = 0; w < std::size(all.words); ++w) {
            all.words[w] |= one.words[w];
        }
    }
    return all;
}

void announce_capture(bool available) {
    emit_line(available ? "EVENT CAPTURE READY" : "EVENT CAPTURE UNAVAILABLE");
}

}  // namespace

void rescan_keyboards(bool announce) {
    DIR *directory = opendir(input_directory);
    bool was_available = false;
    bool available = false;
    {
        const mutex_guard guard(state_lock);
        was_available = input_state.capture_available;
        forget_keyboards();
        if (directory != nullptr) {
            while (input_state.keyboard_count < max_keyboards) {
                const dirent *entry = readdir(directory);
                if (entry == nullptr) {
                    break;
                }
                consider_entry(entry->d_name);
            }
            closedir(directory);
            input_state.capture_available = input_state.keyboard_count != 0;
        }
        available = input_state.capture_available;
    }
    if (announce && available != was_available) {
        announce_capture(available);
    }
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
    bool ended = false;
    {
        const mutex_guard guard(state_lock);
        const key_bits down = keys_down_anywhere();
        for (unsigned code = 0; code < key_code_count; ++code) {
            input_state.key_down[code] = key_bit_set(down, code) ? 1 : 0;
        }
        if (input_state.shortcut_active && input_state.key_down[input_state.shortcut_key] == 0) {
            input_state.shortcut_active = false;
            ended = true;
        }
    }
    return ended ? "EVENT SHORTCUT UP" : nullptr;
}
