// SHORTCUT lines and key events in any order through the matcher. The input
// is a list of records: one that starts with 'S' is a command line up to a
// newline; any other is a 4-byte event (type, code as 16 bits little-endian,
// value as a signed byte). Between two accepted configurations the matcher
// emits only "EVENT SHORTCUT DOWN" and "EVENT SHORTCUT UP", alternating and
// starting with DOWN, a DOWN only on a press of the shortcut's key and an UP
// only on its release; `shortcut_active` is set exactly while a DOWN awaits
// its UP, and never without `shortcut_configured`.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "monitor/input_state.h"
#include "monitor/shortcut.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    {
        const mutex_guard guard(state_lock);
        input_state = input_state_record{};
    }
    take_output();
    bool down = false;  // the last line since the configuration was a DOWN
    while (size > 0 && (data[0] == 'S' || size >= 4)) {
        const std::string_view rest(reinterpret_cast<const char *>(data), size);
        input_event event{};
        std::string emitted;
        if (data[0] == 'S') {
            const std::string line(rest.substr(0, rest.find('\n')));
            const std::size_t length = std::min(line.size() + 1, size);
            data += length;
            size -= length;
            down = parse_shortcut_command(line.c_str()) ? false : down;
            check(take_output().empty(), "a configuration emitted a line");
        } else {
            event.type = data[0];
            event.code = static_cast<std::uint16_t>(data[1] | data[2] << 8);
            event.value = data[3] < 128 ? data[3] : data[3] - 256;  // a signed byte
            data += 4;
            size -= 4;
            handle_key_event(event);
            emitted = take_output();
        }
        const mutex_guard guard(state_lock);
        const bool on_key = event.type == EV_KEY && event.code == input_state.shortcut_key;
        if (!emitted.empty()) {
            check(emitted == (down ? "EVENT SHORTCUT UP\n" : "EVENT SHORTCUT DOWN\n") && on_key &&
                      event.value == (down ? 0 : 1),
                  "unexpected line: " + emitted);
            down = !down;
        }
        check(input_state.shortcut_active == down, "shortcut_active disagrees with the lines");
        check(!input_state.shortcut_active || input_state.shortcut_configured,
              "shortcut_active without shortcut_configured");
    }
    return 0;
}
