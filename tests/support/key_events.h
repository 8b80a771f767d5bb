// Test support: one record fed to the matcher, and what it emitted.
#pragma once

#include <linux/input.h>

#include <string>
#include <vector>

#include "monitor/shortcut.h"
#include "support/capture.h"

// Feeds a press or release (or another record) and returns what was emitted.
inline std::vector<std::string> press(unsigned short code, int value,
                                      unsigned short type = EV_KEY) {
    return capture_lines([&] {
        input_event event{};
        event.type = type;
        event.code = code;
        event.value = value;
        handle_key_event(event);
    });
}
