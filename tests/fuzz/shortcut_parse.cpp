// Any text as a SHORTCUT line, checked against sscanf with the command's
// format "SHORTCUT %u %d %d %d %d %c" (exactly five conversions, key at most
// 767, flags 0 or 1) and, for a named line, against a regular expression for
// the name ("SHORTCUT NAME ...": a lower-case letter, then up to 15 lower-case
// letters, digits, '-' or '_'): where every number sscanf converted fits its
// field, the parser must agree with them on accepting and on the key and
// flags it stores; where one does not fit (sscanf would wrap it), the parser
// must reject. The table starts with the unnamed shortcut and one named
// shortcut, or (inputs of odd length) eight: a chord another one has, and a
// ninth name, are refused. A rejected line changes nothing; an accepted one
// changes its own shortcut alone.
#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz_support.h"
#include "monitor/input_state.h"
#include "monitor/shortcut.h"

namespace {

using chord = std::tuple<std::uint16_t, bool, bool, bool, bool>;

struct shortcut_seen {
    std::string name;
    bool configured;
    bool active;
    chord keys;
    bool operator==(const shortcut_seen &) const = default;
};

std::vector<shortcut_seen> table() {
    const mutex_guard guard(state_lock);
    std::vector<shortcut_seen> seen;
    for (unsigned i = 0; i <= input_state.named_count; ++i) {
        const shortcut_entry &s = input_state.shortcuts[i];
        seen.push_back({s.name, s.configured, s.active,
                        chord{s.key, s.want_ctrl, s.want_alt, s.want_shift, s.want_meta}});
    }
    return seen;
}

// The unnamed shortcut on key 1 and `named` named ones on keys 2, 3, ...,
// all active.
void fill_table(unsigned named) {
    const mutex_guard guard(state_lock);
    input_state = input_state_record{};
    for (unsigned i = 0; i <= named; ++i) {
        shortcut_entry &s = input_state.shortcuts[i];
        s.configured = s.active = true;
        s.key = static_cast<std::uint16_t>(1 + i);
        if (i > 0) {
            s.name[0] = static_cast<char>('a' + i - 1);
        }
    }
    input_state.named_count = named;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string line(reinterpret_cast<const char *>(data), size);
    const char *text = line.c_str();  // a command line ends at its first NUL
    static const std::regex named_form("SHORTCUT ([a-z][a-z0-9_-]{0,15})(\\s[\\s\\S]*)?");
    std::cmatch named;
    const bool has_name = std::regex_match(text, named, named_form);
    std::string name;
    sscanf_chord read{};
    bool off = std::strcmp(text, "SHORTCUT OFF") == 0;
    if (has_name) {
        name = named[1].str();
        const std::string rest = named[2].str();
        off = rest == " OFF";
        read = scan_chord_with_sscanf(rest.c_str(), "");
    } else if (std::strncmp(text, "SHORTCUT ", 9) == 0 && text[9] >= 'a' && text[9] <= 'z') {
        // A name that is none: too long, or ended by a stray character.
        read.fits = true;
    } else {
        read = scan_chord_with_sscanf(text, "SHORTCUT");
    }
    const bool valid = off || (five_fields_with_flags(read) && read.key <= 767);

    fill_table(size % 2 == 1 ? 8 : 1);
    const std::vector<shortcut_seen> before = table();
    // What the table refuses: a ninth name, a chord another one has.
    bool refused = false;
    if (valid && !off && read.fits) {
        const chord wanted = chord_read(read);
        bool known = name.empty();
        for (const shortcut_seen &s : before) {
            known = known || s.name == name;
            refused = refused || (s.name != name && s.configured && s.keys == wanted);
        }
        refused = refused || (!known && before.size() == 9);
    }
    const bool accepted = parse_shortcut_command(text);
    const std::vector<shortcut_seen> after = table();
    if (!read.fits && !off) {
        check(!accepted, "accepted a number that does not fit: " + line);
    } else {
        check(accepted == (valid && !refused), "disagrees with the oracle on accepting: " + line);
    }
    if (!accepted) {
        check(after == before, "a rejected line changed the table: " + line);
        return 0;
    }
    // The others as they were, in their order; its own as the line says.
    std::vector<shortcut_seen> expected;
    bool placed = false;
    for (const shortcut_seen &s : before) {
        if (s.name != name) {
            expected.push_back(s);
        } else if (!off || name.empty()) {
            expected.push_back({name, !off, false, off ? s.keys : chord_read(read)});
            placed = true;
        }
    }
    if (!placed && !off) {
        expected.push_back({name, true, false, chord_read(read)});
    }
    check(after == expected, "the table is not what the line says: " + line);
    return 0;
}
