#include "virtual_keyboard/virtual_keyboard.h"

#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "monitor/input_state.h"

int uinput_fd = -1;

namespace {

constexpr unsigned short virtual_keyboard_vendor = 0x1209;
constexpr unsigned short virtual_keyboard_product = 0x4F52;
constexpr unsigned short virtual_keyboard_version = 2;

int enable_event_type(int fd, unsigned long type) {
    return ioctl(fd, UI_SET_EVBIT, type);
}

// Every key code from 1 to KEY_MAX but the button codes; code 0
// (KEY_RESERVED) is not a key.
int enable_all_keys(int fd) {
    for (unsigned long code = 1; code < key_code_count; ++code) {
        if (!virtual_keyboard_offers(code)) {
            continue;
        }
        if (ioctl(fd, UI_SET_KEYBIT, code) != 0) {
            return -1;
        }
    }
    return 0;
}

int set_identity(int fd) {
    uinput_setup setup{};
    setup.id.bustype = BUS_USB;
    setup.id.vendor = virtual_keyboard_vendor;
    setup.id.product = virtual_keyboard_product;
    setup.id.version = virtual_keyboard_version;
    std::snprintf(setup.name, sizeof setup.name, "%s", virtual_keyboard_name);
    setup.ff_effects_max = 0;
    return ioctl(fd, UI_DEV_SETUP, &setup);
}

}  // namespace

// The button codes of mice, joysticks, digitizers and gamepads are left out.
// udev's input_id tags a keyboard that advertises any of them as a pointing
// device (ID_INPUT_MOUSE and the like), and libinput then counts it as an
// external mouse, which switches off a touchpad set to "disabled on external
// mouse".
bool virtual_keyboard_offers(unsigned long code) {
    const bool is_button_code = (code >= BTN_MISC && code <= BTN_GEAR_UP) ||
                                (code >= BTN_DPAD_UP && code <= BTN_DPAD_RIGHT) ||
                                (code >= BTN_TRIGGER_HAPPY1 && code <= BTN_TRIGGER_HAPPY40);
    return code >= 1 && code < key_code_count && !is_button_code;
}

int create_virtual_keyboard() {
    uinput_fd = open("/dev/uinput", O_WRONLY | O_CLOEXEC);
    if (uinput_fd < 0) {
        return -1;
    }
    if (enable_event_type(uinput_fd, EV_KEY) != 0 || enable_all_keys(uinput_fd) != 0 ||
        set_identity(uinput_fd) != 0 || ioctl(uinput_fd, UI_DEV_CREATE) != 0) {
        const int error = errno;
        destroy_virtual_keyboard();
        errno = error;
        return -1;
    }
    return 0;
}

int write_input_event(unsigned short type, unsigned short code, int value) {
    input_event event{};
    event.type = type;
    event.code = code;
    event.value = value;
    ssize_t written;
    do {
        written = write(uinput_fd, &event, sizeof event);
    } while (written < 0 && errno == EINTR);
    if (written == static_cast<ssize_t>(sizeof event)) {
        return 0;
    }
    // A write that took part of the event sets no errno of its own; the
    // device did not get the event whole, which is an I/O failure.
    if (written >= 0) {
        errno = EIO;
    }
    return -1;
}

int emit_key(unsigned short code, int value) {
    int first_error = 0;
    if (write_input_event(EV_KEY, code, value) != 0) {
        first_error = errno;
    }
    if (write_input_event(EV_SYN, SYN_REPORT, 0) != 0 && first_error == 0) {
        first_error = errno;
    }
    if (first_error != 0) {
        errno = first_error;
        return -1;
    }
    return 0;
}

void destroy_virtual_keyboard() {
    if (uinput_fd < 0) {
        return;
    }
    ioctl(uinput_fd, UI_DEV_DESTROY);
    close(uinput_fd);
    uinput_fd = -1;
}
