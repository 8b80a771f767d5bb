// The bare helper: the least serve mode's start-up and a PASTE need, as the
// floor the helper's own start-up and paste are held against.
//
//     orlune-bench-bare-helper [NODE...]
//
// Start-up: creates a uinput keyboard with key codes 1 to 767 but the button
// codes (one UI_SET_KEYBIT each, like the helper's), sleeps 300 ms, opens
// every event node under /dev/input once and keeps it open, and writes
// "READY 2". Given event nodes, it opens each of them twice instead, as the
// helper holds a keyboard (a descriptor it reads and one it asks), and
// nothing else.
// Then, per line on standard input: "PASTE" writes Ctrl and V down, a sync,
// sleeps 12 ms, writes V and Ctrl up and a sync (one write per event) and
// answers "OK PASTE"; anything else gets "ERR unsupported command". It ends
// with status 0 at the end of its input or on "EXIT".
#include <dirent.h>
#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Not the helper's name: the helper's discovery must not take this one for
// its own, nor the benchmark for the helper's.
constexpr const char *device_name = "orlune bench bare keyboard";
constexpr int max_nodes = 64;

void put(const char *text) {
    [[maybe_unused]] const ssize_t n = write(STDOUT_FILENO, text, std::strlen(text));
}

void sleep_ms(long ms) {
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
}

int create_keyboard() {
    const int fd = open("/dev/uinput", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    bool ok = ioctl(fd, UI_SET_EVBIT, EV_KEY) == 0;
    for (unsigned long code = 1; ok && code <= KEY_MAX; ++code) {
        const bool button = (code >= BTN_MISC && code <= BTN_GEAR_UP) ||
                            (code >= BTN_DPAD_UP && code <= BTN_DPAD_RIGHT) ||
                            (code >= BTN_TRIGGER_HAPPY1 && code <= BTN_TRIGGER_HAPPY40);
        ok = button || ioctl(fd, UI_SET_KEYBIT, code) == 0;
    }
    uinput_setup setup{};
    setup.id.bustype = BUS_USB;
    std::snprintf(setup.name, sizeof setup.name, "%s", device_name);
    if (!ok || ioctl(fd, UI_DEV_SETUP, &setup) != 0 || ioctl(fd, UI_DEV_CREATE) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Every event node, opened once; returns how many are open in `fds`.
int open_event_nodes(int (&fds)[max_nodes]) {
    int count = 0;
    DIR *directory = opendir("/dev/input");
    if (directory == nullptr) {
        return 0;
    }
    while (count < max_nodes) {
        const dirent *entry = readdir(directory);
        if (entry == nullptr) {
            break;
        }
        if (std::strncmp(entry->d_name, "event", 5) != 0) {
            continue;
        }
        char path[sizeof "/dev/input/" + sizeof entry->d_name];
        std::snprintf(path, sizeof path, "/dev/input/%s", entry->d_name);
        const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            fds[count++] = fd;
        }
    }
    closedir(directory);
    return count;
}

// Each of the given nodes, opened twice.
int open_given_nodes(int (&fds)[max_nodes], char **nodes, int node_count) {
    int count = 0;
    for (int i = 0; i < node_count && count + 2 <= max_nodes; ++i) {
        for (int twice = 0; twice < 2; ++twice) {
            const int fd = open(nodes[i], O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                fds[count++] = fd;
            }
        }
    }
    return count;
}

void write_event(int fd, unsigned short type, unsigned short code, int value) {
    input_event event{};
    event.type = type;
    event.code = code;
    event.value = value;
    [[maybe_unused]] const ssize_t n = write(fd, &event, sizeof event);
}

void paste(int fd) {
    write_event(fd, EV_KEY, KEY_LEFTCTRL, 1);
    write_event(fd, EV_KEY, KEY_V, 1);
    write_event(fd, EV_SYN, SYN_REPORT, 0);
    sleep_ms(12);
    write_event(fd, EV_KEY, KEY_V, 0);
    write_event(fd, EV_KEY, KEY_LEFTCTRL, 0);
    write_event(fd, EV_SYN, SYN_REPORT, 0);
}

// Answers the commands on standard input until its end or EXIT.
void serve(int keyboard) {
    char buffer[4096];
    std::size_t length = 0;
    for (;;) {
        char *newline = static_cast<char *>(std::memchr(buffer, '\n', length));
        if (newline == nullptr) {
            const ssize_t n = read(STDIN_FILENO, buffer + length, sizeof buffer - length);
            if (n <= 0) {
                return;
            }
            length += static_cast<std::size_t>(n);
            continue;
        }
        *newline = '\0';
        if (std::strcmp(buffer, "PASTE") == 0) {
            paste(keyboard);
            put("OK PASTE\n");
        } else if (std::strcmp(buffer, "EXIT") == 0) {
            put("OK EXIT\n");
            return;
        } else {
            put("ERR unsupported command\n");
        }
        const std::size_t used = static_cast<std::size_t>(newline - buffer) + 1;
        length -= used;
        std::memmove(buffer, buffer + used, length);
    }
}

}  // namespace

int main(int argc, char **argv) {
    const int keyboard = create_keyboard();
    if (keyboard < 0) {
        std::fprintf(stderr, "cannot create the uinput keyboard: %s\n", std::strerror(errno));
        return 2;
    }
    sleep_ms(300);
    int nodes[max_nodes];
    const int node_count =
        argc > 1 ? open_given_nodes(nodes, argv + 1, argc - 1) : open_event_nodes(nodes);
    put("READY 2\n");
    serve(keyboard);
    for (int i = 0; i < node_count; ++i) {
        close(nodes[i]);
    }
    ioctl(keyboard, UI_DEV_DESTROY);
    close(keyboard);
    return 0;
}
