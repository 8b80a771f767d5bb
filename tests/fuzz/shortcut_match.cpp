// SHORTCUT lines, the named ones among them, and key events in any order
// through the matcher. The input is a list of records: one that starts with
// 'S' is a command line up to a newline; any other is a 4-byte event (type,
// code as 16 bits little-endian, value as a signed byte). For each shortcut,
// between two accepted configurations of it, the matcher emits only its
// "EVENT SHORTCUT DOWN" and "EVENT SHORTCUT UP" (with its name, if it has
// one), alternating and starting with DOWN, a DOWN only on a press of its key
// and an UP only on its release; the lines of one event come in table order;
// each shortcut's `active` is set exactly while a DOWN awaits its UP, and
// never without `configured`.
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "monitor/input_state.h"
#include "monitor/shortcut.h"

namespace {

// The table index of the shortcut named `name` ("" for the unnamed one), or
// -1. Caller holds state_lock.
int index_of(const std::string &name) {
    for (unsigned i = 0; i <= input_state.named_count; ++i) {
        if (name == input_state.shortcuts[i].name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    {
        const mutex_guard guard(state_lock);
        input_state = input_state_record{};
    }
    take_output();
    std::map<std::string, bool> down;  // per name: its last line since it was configured was a DOWN
    while (size > 0 && (data[0] == 'S' || size >= 4)) {
        const std::string_view rest(reinterpret_cast<const char *>(data), size);
        input_event event{};
        std::string emitted;
        if (data[0] == 'S') {
            const std::string line(rest.substr(0, rest.find('\n')));
            const std::size_t length = std::min(line.size() + 1, size);
            data += length;
            size -= length;
            shortcut_setting setting{};
            if (parse_shortcut_command(line.c_str())) {
                check(read_shortcut_command(line.c_str(), setting), "applied what it cannot read");
                down[setting.name] = false;
            }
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
        int last_index = -1;
        for (std::string_view lines = emitted; !lines.empty();) {
            const std::string_view line = lines.substr(0, lines.find('\n'));
            lines.remove_prefix(std::min(line.size() + 1, lines.size()));
            const bool is_down = line.substr(0, 19) == "EVENT SHORTCUT DOWN";
            check(is_down || line.substr(0, 17) == "EVENT SHORTCUT UP",
                  "unexpected line: " + emitted);
            std::string_view name = line.substr(is_down ? 19 : 17);
            check(name.empty() || name[0] == ' ', "unexpected line: " + emitted);
            name.remove_prefix(name.empty() ? 0 : 1);
            const int index = index_of(std::string(name));
            check(index > last_index, "lines out of table order: " + emitted);
            last_index = index;
            const shortcut_entry &s = input_state.shortcuts[index];
            bool &was_down = down[std::string(name)];
            check(is_down != was_down && s.configured && event.type == EV_KEY &&
                      event.code == s.key && event.value == (is_down ? 1 : 0),
                  "unexpected line: " + emitted);
            was_down = is_down;
        }
        for (unsigned i = 0; i <= input_state.named_count; ++i) {
            const shortcut_entry &s = input_state.shortcuts[i];
            check(s.active == down[s.name], "active disagrees with the lines");
            check(!s.active || s.configured, "active without configured");
        }
    }
    return 0;
}
