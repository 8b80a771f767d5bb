// Any text as a SHORTCUT line, checked against sscanf with the command's
// format "SHORTCUT %u %d %d %d %d %c" (exactly five conversions, key at most
// 767, flags 0 or 1): where every number sscanf converted fits its field, the
// parser must agree with it on accepting and on the key and flags it stores;
// where one does not fit (sscanf would wrap it), the parser must reject. A
// rejected line changes nothing; "SHORTCUT OFF" switches the shortcut off.
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>

#include "fuzz_support.h"
#include "monitor/input_state.h"
#include "monitor/shortcut.h"

namespace {

auto configuration() {
    const mutex_guard guard(state_lock);
    const input_state_record &s = input_state;
    return std::make_tuple(s.shortcut_configured, s.shortcut_active, s.shortcut_key, s.want_ctrl,
                           s.want_alt, s.want_shift, s.want_meta);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string line(reinterpret_cast<const char *>(data), size);
    const char *text = line.c_str();  // a command line ends at its first NUL
    const sscanf_chord read = scan_chord_with_sscanf(text, "SHORTCUT");
    const bool valid = five_fields_with_flags(read) && read.key <= 767;

    {
        const mutex_guard guard(state_lock);
        input_state = input_state_record{};
        input_state.shortcut_configured = input_state.shortcut_active = true;
        input_state.shortcut_key = 1;
    }
    const auto before = configuration();
    const bool accepted = parse_shortcut_command(text);
    const auto after = configuration();
    if (std::strcmp(text, "SHORTCUT OFF") == 0) {
        check(accepted && !std::get<0>(after) && !std::get<1>(after), "OFF did not switch off");
    } else if (!read.fits) {
        check(!accepted, "accepted a number that does not fit: " + line);
    } else {
        check(accepted == valid, "disagrees with sscanf on accepting: " + line);
    }
    if (accepted && std::strcmp(text, "SHORTCUT OFF") != 0) {
        check(after == std::tuple_cat(std::make_tuple(true, false), chord_read(read)),
              "stored other values than sscanf read: " + line);
    }
    check(accepted || after == before, "a rejected line changed the configuration: " + line);
    return 0;
}
