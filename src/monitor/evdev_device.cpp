#include "monitor/evdev_device.h"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>

#include <cstring>

bool key_bit_set(const key_bits &bits, unsigned code) {
    return ((bits.words[code / 64] >> (code % 64)) & 1U) != 0;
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
