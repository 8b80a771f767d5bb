#include "monitor/evdev_device.h"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// The first line of a small sysfs file, without its newline; false if it
// cannot be read.
bool read_sysfs_line(const char *entry_name, const char *attribute, char (&text)[512]) {
    char path[128];
    const int length =
        std::snprintf(path, sizeof path, "/sys/class/input/%s/device/%s", entry_name, attribute);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof path) {
        return false;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) {
        return false;
    }
    text[n] = '\0';
    text[std::strcspn(text, "\n")] = '\0';
    return true;
}

// sysfs prints a capability bitmap as hexadecimal words of 64 bits, the
// highest first and without the empty ones above the highest bit set: the
// last word holds bits 0 to 63. False for a word that is no number, or more
// words than `count`.
bool parse_bitmap(const char *text, std::uint64_t *words, std::size_t count) {
    std::size_t total = 0;
    for (const char *cursor = text; *cursor != '\0';) {
        while (*cursor == ' ') {
            ++cursor;
        }
        if (*cursor != '\0') {
            ++total;
            cursor += std::strcspn(cursor, " ");
        }
    }
    if (total == 0 || total > count) {
        return false;
    }
    std::memset(words, 0, count * sizeof words[0]);
    const char *cursor = text;
    for (std::size_t index = total; index-- > 0;) {
        char *end = nullptr;
        words[index] = std::strtoull(cursor, &end, 16);
        if (end == cursor || (*end != ' ' && *end != '\0')) {
            return false;
        }
        cursor = end;
    }
    return true;
}

}  // namespace

void read_sysfs_facts(const char *entry_name, device_facts &facts) {
    facts = device_facts{};
    char text[512];
    if (read_sysfs_line(entry_name, "name", text)) {
        // Cut where EVIOCGNAME into the same buffer would cut it.
        const std::size_t length = strnlen(text, sizeof facts.name - 1);
        std::memcpy(facts.name, text, length);
        facts.name[length] = '\0';
        facts.name_known = true;
    }
    facts.types_known =
        read_sysfs_line(entry_name, "capabilities/ev", text) && parse_bitmap(text, &facts.types, 1);
    facts.keys_known = read_sysfs_line(entry_name, "capabilities/key", text) &&
                       parse_bitmap(text, facts.keys.words, std::size(facts.keys.words));
}

void read_node_facts(int fd, device_facts &facts) {
    facts = device_facts{};
    facts.name_known = read_device_name(fd, facts.name);
    facts.types_known = true;
    if (!read_event_types(fd, facts.types)) {
        facts.types = 0;
    }
    facts.keys_known = true;
    read_key_capabilities(fd, facts.keys);
}

int open_event_device(const char *path) {
    return open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

bool read_device_name(int fd, char (&name)[device_path_size]) {
    // The kernel copies at most the length asked for and does not terminate
    // a name it had to cut, so one zero byte is kept out of its reach.
    std::memset(name, 0, sizeof name);
    return ioctl(fd, EVIOCGNAME(sizeof name - 1), name) >= 0;
}

bool read_event_types(int fd, std::uint64_t &types) {
    types = 0;
    return ioctl(fd, EVIOCGBIT(0, sizeof types), &types) >= 0;
}

bool read_key_capabilities(int fd, key_bits &bits) {
    bits = key_bits{};
    if (ioctl(fd, EVIOCGBIT(EV_KEY, sizeof bits.words), bits.words) < 0) {
        bits = key_bits{};
        return false;
    }
    return true;
}

bool set_event_mask(int fd, const key_bits *keys) {
    // The codes first: between the two requests only the key events the
    // code mask lets through can join the queue.
    input_mask mask{};
    if (keys != nullptr) {
        mask.type = EV_KEY;
        mask.codes_size = sizeof keys->words;
        mask.codes_ptr = reinterpret_cast<std::uintptr_t>(keys->words);
        if (ioctl(fd, EVIOCSMASK, &mask) < 0) {
            return false;
        }
    }
    const std::uint64_t types = (std::uint64_t{1} << EV_SYN) | (std::uint64_t{1} << EV_KEY);
    mask.type = 0;
    mask.codes_size = sizeof types;
    mask.codes_ptr = reinterpret_cast<std::uintptr_t>(&types);
    return ioctl(fd, EVIOCSMASK, &mask) >= 0;
}

bool read_key_state(int fd, key_bits &bits) {
    bits = key_bits{};
    return ioctl(fd, EVIOCGKEY(sizeof bits.words), bits.words) >= 0;
}
