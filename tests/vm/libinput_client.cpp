// A small client of libinput's C API for the desktop tests: it sees the
// machine's input devices the way a compositor does, through udev's database
// and libinput, and prints one line per thing the tests look at. libinput's
// own command-line tools cannot set a touchpad's send-events mode, so the
// tests drive this instead; it is linked against Debian's libinput.
//
//   libinput-client [--disable-on-external-mouse NAME] [--marker NAME]
//
// Lines on standard output:
//   ADDED CAPS NAME        a device libinput took; CAPS e.g. "keyboard,pointer"
//   CONFIG STATUS NAME     the send-events mode "disabled on external mouse"
//                          set on the device NAME: ok, unsupported or invalid
//   READY                  the devices present at start have been added
//   REMOVED NAME
//   KEY USEC CODE STATE SEAT_COUNT NAME
//                          a key as libinput reports it: its timestamp in
//                          microseconds, pressed or released, and how many
//                          devices of the seat hold that key now
//   MOTION NAME            one pointer motion event
//   MARK                   the marker device's key was released; printed once
//                          every event libinput had read with it is printed, so
//                          what was written before the marker key is above
// It ends with status 0 at the end of its standard input.
#include <fcntl.h>
#include <libinput.h>
#include <libudev.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct options {
    std::string disable_on_external_mouse;
    std::string marker;
};

int open_restricted(const char *path, int flags, void * /*user_data*/) {
    int fd = open(path, flags | O_CLOEXEC);
    return fd < 0 ? -errno : fd;
}

void close_restricted(int fd, void * /*user_data*/) {
    close(fd);
}

const libinput_interface device_access = {open_restricted, close_restricted};

void log_to_stderr(libinput * /*context*/, libinput_log_priority /*priority*/, const char *format,
                   va_list args) {
    std::vfprintf(stderr, format, args);
}

std::string capabilities(libinput_device *device) {
    struct named_capability {
        libinput_device_capability capability;
        const char *name;
    };
    static constexpr named_capability all[] = {
        {LIBINPUT_DEVICE_CAP_KEYBOARD, "keyboard"}, {LIBINPUT_DEVICE_CAP_POINTER, "pointer"},
        {LIBINPUT_DEVICE_CAP_TOUCH, "touch"},       {LIBINPUT_DEVICE_CAP_TABLET_TOOL, "tablet"},
        {LIBINPUT_DEVICE_CAP_TABLET_PAD, "pad"},    {LIBINPUT_DEVICE_CAP_GESTURE, "gesture"},
        {LIBINPUT_DEVICE_CAP_SWITCH, "switch"},
    };
    std::string names;
    for (const named_capability &c : all) {
        if (libinput_device_has_capability(device, c.capability) != 0) {
            names += (names.empty() ? "" : ",");
            names += c.name;
        }
    }
    return names.empty() ? "none" : names;
}

const char *disable_on_external_mouse(libinput_device *device) {
    switch (libinput_device_config_send_events_set_mode(
        device, LIBINPUT_CONFIG_SEND_EVENTS_DISABLED_ON_EXTERNAL_MOUSE)) {
        case LIBINPUT_CONFIG_STATUS_SUCCESS:
            return "ok";
        case LIBINPUT_CONFIG_STATUS_UNSUPPORTED:
            return "unsupported";
        default:
            return "invalid";
    }
}

// Prints the line of one event; true when it was the marker's key release.
bool print_event(libinput_event *event, const options &wanted) {
    libinput_device *device = libinput_event_get_device(event);
    const std::string name = libinput_device_get_name(device);
    switch (libinput_event_get_type(event)) {
        case LIBINPUT_EVENT_DEVICE_ADDED:
            std::printf("ADDED %s %s\n", capabilities(device).c_str(), name.c_str());
            if (name == wanted.disable_on_external_mouse) {
                std::printf("CONFIG %s %s\n", disable_on_external_mouse(device), name.c_str());
            }
            return false;
        case LIBINPUT_EVENT_DEVICE_REMOVED:
            std::printf("REMOVED %s\n", name.c_str());
            return false;
        case LIBINPUT_EVENT_KEYBOARD_KEY: {
            libinput_event_keyboard *key = libinput_event_get_keyboard_event(event);
            const bool pressed =
                libinput_event_keyboard_get_key_state(key) == LIBINPUT_KEY_STATE_PRESSED;
            if (name == wanted.marker) {
                return !pressed;
            }
            std::printf("KEY %llu %u %s %u %s\n",
                        static_cast<unsigned long long>(libinput_event_keyboard_get_time_usec(key)),
                        libinput_event_keyboard_get_key(key), pressed ? "pressed" : "released",
                        libinput_event_keyboard_get_seat_key_count(key), name.c_str());
            return false;
        }
        case LIBINPUT_EVENT_POINTER_MOTION:
            std::printf("MOTION %s\n", name.c_str());
            return false;
        default:
            return false;
    }
}

// Reads what libinput has and prints it; MARK comes after the whole batch.
void print_events(libinput *context, const options &wanted) {
    bool marked = false;
    libinput_dispatch(context);
    while (libinput_event *event = libinput_get_event(context)) {
        marked = print_event(event, wanted) || marked;
        libinput_event_destroy(event);
    }
    if (marked) {
        std::printf("MARK\n");
    }
}

int run(const options &wanted) {
    udev *udev_context = udev_new();
    if (udev_context == nullptr) {
        std::fprintf(stderr, "libinput-client: udev_new failed\n");
        return 1;
    }
    libinput *context = libinput_udev_create_context(&device_access, nullptr, udev_context);
    if (context == nullptr) {
        std::fprintf(stderr, "libinput-client: libinput_udev_create_context failed\n");
        udev_unref(udev_context);
        return 1;
    }
    libinput_log_set_handler(context, log_to_stderr);
    libinput_log_set_priority(context, LIBINPUT_LOG_PRIORITY_INFO);
    if (libinput_udev_assign_seat(context, "seat0") != 0) {
        std::fprintf(stderr, "libinput-client: cannot assign seat0\n");
        libinput_unref(context);
        udev_unref(udev_context);
        return 1;
    }
    print_events(context, wanted);
    std::printf("READY\n");
    int status = 0;
    pollfd fds[2] = {{libinput_get_fd(context), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::fprintf(stderr, "libinput-client: poll: %s\n", std::strerror(errno));
            status = 1;
            break;
        }
        if (fds[0].revents != 0) {
            print_events(context, wanted);
        }
        if (fds[1].revents != 0) {
            char buffer[256];
            if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
                break;
            }
        }
    }
    libinput_unref(context);
    udev_unref(udev_context);
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    options wanted;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--disable-on-external-mouse" && i + 1 < argc) {
            wanted.disable_on_external_mouse = argv[++i];
        } else if (arg == "--marker" && i + 1 < argc) {
            wanted.marker = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: libinput-client [--disable-on-external-mouse NAME] "
                         "[--marker NAME]\n");
            return 64;
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return run(wanted);
}
