// Any text as a PASTE line, checked against sscanf with the command's format
// "PASTE %u %d %d %d %d %c" (exactly five conversions, flags 0 or 1) and the
// keys the virtual keyboard has (1 to 767 but the button codes 256-337,
// 544-547 and 704-743): where every number sscanf converted fits its field,
// the parser must agree with it on accepting and on the chord it gives; where
// one does not fit (sscanf would wrap it), the parser must refuse. SHORTCUT
// reads the same five fields: it accepts every chord PASTE does, as the same
// chord.
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>

#include "fuzz_support.h"
#include "monitor/input_state.h"
#include "monitor/shortcut.h"
#include "virtual_keyboard/virtual_keyboard.h"

namespace {

bool is_key_of_the_device(unsigned key) {
    const bool button =
        (key >= 256 && key <= 337) || (key >= 544 && key <= 547) || (key >= 704 && key <= 743);
    return key >= 1 && key <= 767 && !button;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string line(reinterpret_cast<const char *>(data), size);
    const char *text = line.c_str();  // a command line ends at its first NUL
    const sscanf_chord read = scan_chord_with_sscanf(text, "PASTE");
    // The command loop hands over only lines that begin with "PASTE ".
    const bool valid = std::strncmp(text, "PASTE ", 6) == 0 && five_fields_with_flags(read) &&
                       is_key_of_the_device(read.key);

    key_chord chord{};
    const bool accepted = parse_paste_command(text, chord);
    if (!read.fits) {
        check(!accepted, "accepted a number that does not fit: " + line);
    } else {
        check(accepted == valid, "disagrees with sscanf on accepting: " + line);
    }
    if (!accepted) {
        return 0;
    }
    check(std::make_tuple(chord.key, chord.ctrl, chord.alt, chord.shift, chord.meta) ==
              chord_read(read),
          "gave another chord than sscanf read: " + line);
    const std::string shortcut = "SHORTCUT" + line.substr(5);
    check(parse_shortcut_command(shortcut.c_str()), "SHORTCUT refused the chord of: " + line);
    const mutex_guard guard(state_lock);
    const shortcut_entry &unnamed = input_state.shortcuts[0];
    check(std::make_tuple(unnamed.key, unnamed.want_ctrl, unnamed.want_alt, unnamed.want_shift,
                          unnamed.want_meta) ==
              std::make_tuple(chord.key, chord.ctrl, chord.alt, chord.shift, chord.meta),
          "SHORTCUT read another chord from: " + line);
    return 0;
}
