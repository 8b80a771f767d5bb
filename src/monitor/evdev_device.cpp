#include "monitor/evdev_device.h"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

bool key_bit_set(const key_bits &bits, unsigned code) {
    return ((bits.words[code / 64] >> (code % 64)) & 1U) != 0;
}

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

// sysfs prints a capability bitmap as hexadecimal words, the highest first:
// the last word holds bits 0 to 63.
bool lowest_word(const char *bitmap, std::uint64_t &word) {
    const char *last = std::strrchr(bitmap, ' ');
    char *end = nullptr;
    word = std::strtoull(last != nullptr ? last + 1 : bitmap, &end, 16);
    return end != nullptr && *end == '\0';
}

}  // namespace

bool sysfs_rules_out_keyboard(const char *entry_name) {
    char text[512];
    if (read_sysfs_line(entry_name, "name", text) &&
        std::strcmp(text, virtual_keyboard_name) == 0) {
        return true;
    }
    std::uint64_t word = 0;
    if (read_sysfs_line(entry_name, "capabilities/ev", text) && lowest_word(text, word) &&
        ((word >> EV_KEY) & 1U) == 0) {
        return true;
    }
    return read_sysfs_line(entry_name, "capabilities/key", text) && lowest_word(text, word) &&
           (((word >> KEY_A) & 1U) == 0 || ((word >> KEY_Z) & 1U) == 0);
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

bool reports_key_events(int fd) {
    std::uint64_t types = 0;
    if (ioctl(fd, EVIOCGBIT(0, sizeof types), &types) < 0) {
        return false;
    }
    return ((types >> EV_KEY) & 1U) != 0;
}

bool read_key_capabilities(int fd, key_bits &bits) {
    bits = key_bits{};
    return ioctl(fd, EVIOCGBIT(EV_KEY, sizeof bits.words), bits.words) >= 0;
}

bool read_key_state(int fd, key_bits &bits) {
    bits = key_bits{};
    return ioctl(fd, EVIOCGKEY(sizeof bits.words), bits.words) >= 0;
}
