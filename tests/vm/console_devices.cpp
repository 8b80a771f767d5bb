// The machine's keyboard and mouse as the console relay drives them.
//
// The keyboard is qemu's PS/2 keyboard, pressed over the host channel; the
// mouse is a uinput device of the relay's, with five buttons, motion and a
// wheel, which the helper watches only while the shortcut is one of its
// buttons. Both can be unplugged and plugged in again (the keyboard by
// unbinding atkbd from its serio port), so capture can be lost and regained.
//
// The relay makes no device that the helper would take for a keyboard: to
// know when the helper's monitor thread has caught up it writes into the
// PS/2 keyboard's own event node instead (evdev passes what is written there
// to every reader of the device), or, with no keyboard, into the mouse. So
// capture is what the machine's own devices give: with `i8042.nokbd` there is
// no keyboard, and `SHORTCUT 57 1 0 0 0` answers capture=0.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "console.h"

namespace console {

namespace {

vm::device_spec mouse_spec() {
    vm::device_spec wanted;
    wanted.name = mouse_name;
    for (const mouse_button &button : mouse_buttons) {
        wanted.keys.push_back(button.code);
    }
    wanted.rel_axes = {REL_X, REL_Y, REL_WHEEL};
    return wanted;
}

// For reading and for writing: a repeat written there wakes every reader.
testing::AssertionResult open_keyboard(console_devices &devices, milliseconds timeout) {
    std::string node;
    testing::AssertionResult found = vm::wait_event_node(vm::ps2_keyboard_name, node, timeout);
    if (!found) {
        return found;
    }
    devices.keyboard.path = node;
    devices.keyboard.fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (devices.keyboard.fd < 0) {
        return testing::AssertionFailure() << "open " << node << ": " << std::strerror(errno);
    }
    return testing::AssertionSuccess();
}

void close_node(vm::event_node &node) {
    if (node.fd >= 0) {
        ::close(node.fd);
    }
    node.fd = -1;
    node.pending.clear();
}

testing::AssertionResult make_mouse(console_devices &devices) {
    testing::AssertionResult made = vm::create_device(devices.mouse, mouse_spec());
    return made ? vm::open_event_node(devices.mouse_node, devices.mouse.node) : made;
}

testing::AssertionResult write_repeat(int fd, const std::vector<int> &codes) {
    std::vector<input_event> events;
    for (int code : codes) {
        events.push_back(input_event{{}, EV_KEY, static_cast<std::uint16_t>(code), 2});
    }
    events.push_back(input_event{{}, EV_SYN, SYN_REPORT, 0});
    const std::size_t size = events.size() * sizeof(input_event);
    ssize_t n = 0;
    do {
        n = ::write(fd, events.data(), size);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(size)) {
        return testing::AssertionFailure() << "writing a repeat to wake the helper: "
                                           << (n < 0 ? std::strerror(errno) : "short write");
    }
    return testing::AssertionSuccess();
}

// Wakes the monitor thread through a device it reads; the matcher ignores
// a repeat, and the input core passes one on also for a key that is up.
testing::AssertionResult wake_monitor(vm::helper_process &helper, console_devices &devices) {
    if (devices.keyboard.fd >= 0) {
        return write_repeat(devices.keyboard.fd, {vm::probe_key});
    }
    if (devices.mouse.fd >= 0 && vm::holds(helper.pid, devices.mouse.node)) {
        std::vector<int> buttons;
        for (const mouse_button &button : mouse_buttons) {
            buttons.push_back(button.code);
        }
        return write_repeat(devices.mouse.fd, buttons);
    }
    return testing::AssertionSuccess();
}

// Once `gone` took the device of `node` away, waits until the helper let go
// of the node; notes what failed.
void wait_gone(vm::helper_process &helper, const std::string &node, testing::AssertionResult gone) {
    if (gone) {
        gone = vm::wait_let_go(helper, node);
    }
    if (!gone) {
        note(gone.message());
    }
}

void unplug_keyboard(vm::helper_process &helper, console_devices &devices) {
    if (devices.keyboard.fd < 0) {
        note("the machine has no PS/2 keyboard plugged in");
        return;
    }
    const std::string node = devices.keyboard.path;
    close_node(devices.keyboard);
    wait_gone(helper, node, vm::unbind_ps2_keyboard(devices.keyboard_port));
}

void plug_keyboard(vm::helper_process &helper, console_devices &devices) {
    if (devices.keyboard.fd >= 0) {
        note("the PS/2 keyboard is plugged in already");
        return;
    }
    if (devices.keyboard_port.empty()) {
        note("the machine has no PS/2 keyboard to plug in (booted with i8042.nokbd?)");
        return;
    }
    testing::AssertionResult back = vm::bind_ps2_keyboard(devices.keyboard_port);
    if (back) {
        back = open_keyboard(devices, vm::default_timeout);
    }
    if (back) {
        back = vm::wait_held(helper, devices.keyboard.path, true);
    }
    if (!back) {
        note(back.message());
    }
}

void unplug_mouse(vm::helper_process &helper, console_devices &devices) {
    if (devices.mouse.fd < 0) {
        note("the mouse is unplugged already");
        return;
    }
    const std::string node = devices.mouse.node;
    close_node(devices.mouse_node);
    wait_gone(helper, node, vm::destroy_device(devices.mouse));
}

void plug_mouse(console_devices &devices) {
    if (devices.mouse.fd >= 0) {
        note("the mouse is plugged in already");
        return;
    }
    testing::AssertionResult made = make_mouse(devices);
    if (!made) {
        note(made.message());
    }
}

}  // namespace

void open_devices(console_devices &devices) {
    // Booted without one, the machine has none to wait for.
    if (vm::kernel_arg_given("i8042.nokbd")) {
        note("no PS/2 keyboard (i8042.nokbd): key lines press only the mouse's buttons");
    } else if (testing::AssertionResult keyboard = open_keyboard(devices, vm::default_timeout);
               !keyboard) {
        note(std::string(keyboard.message()) + "; key lines press only the mouse's buttons");
    }
    testing::AssertionResult mouse = make_mouse(devices);
    if (!mouse) {
        note(std::string(mouse.message()) + "; the mouse's lines do nothing");
    }
}

void wait_caught_up(vm::helper_process &helper, console_devices &devices) {
    testing::AssertionResult caught_up =
        vm::wait_monitor_caught_up_after(helper, [&] { return wake_monitor(helper, devices); });
    if (!caught_up) {
        note(caught_up.message());
    }
}

void plug(vm::helper_process &helper, console_devices &devices, bool mouse, bool in, int out) {
    if (mouse) {
        in ? plug_mouse(devices) : unplug_mouse(helper, devices);
    } else {
        in ? plug_keyboard(helper, devices) : unplug_keyboard(helper, devices);
    }
    wait_caught_up(helper, devices);
    pass_output(helper, out);
}

}  // namespace console
