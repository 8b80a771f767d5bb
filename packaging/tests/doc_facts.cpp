// Prints what the manual page and the README state of the command lines and
// the paste, from the constants the helper is built from, for
// check_man_page.sh: one fact per line, its name and then its values.
//
//   longest_command 126          characters of a command before its newline
//   hold_ms 12                   the time between a chord's two reports
//   modifier Ctrl 29             the left key of each group a chord can flag,
//   ...                          in the order they go down
//   paste Ctrl 29                the chord of PASTE alone: its modifiers,
//   paste key 47                 then its key
#include <cstdio>

#include "helper/protocol.h"
#include "virtual_keyboard/virtual_keyboard.h"

int main() {
    // The reader's buffer holds one piece of a line and its terminating NUL:
    // the command's characters and the newline that ends it.
    std::printf("longest_command %zu\n", command_buffer_size - 2);
    std::printf("hold_ms %ld\n", paste_key_hold_ms);
    const char *const groups[4] = {"Ctrl", "Alt", "Shift", "Meta"};
    const key_chord &paste = paste_shortcut_chord;
    const bool flagged[4] = {paste.ctrl, paste.alt, paste.shift, paste.meta};
    for (unsigned i = 0; i < 4; ++i) {
        std::printf("modifier %s %u\n", groups[i], chord_modifier_keys[i]);
    }
    for (unsigned i = 0; i < 4; ++i) {
        if (flagged[i]) {
            std::printf("paste %s %u\n", groups[i], chord_modifier_keys[i]);
        }
    }
    std::printf("paste key %u\n", paste.key);
    return 0;
}
