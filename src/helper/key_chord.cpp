#include "helper/key_chord.h"

#include <linux/input.h>

#include <cctype>

namespace {

void skip_space(const char *&cursor) {
    while (std::isspace(static_cast<unsigned char>(*cursor)) != 0) {
        ++cursor;
    }
}

// Reads a decimal field the way scanf's %u and %d do (leading white space, an
// optional sign, at least one digit), but refuses a number that does not fit
// in [0, limit] instead of wrapping it: a minus sign is allowed only on zero.
bool scan_field(const char *&cursor, unsigned long limit, unsigned long &value) {
    skip_space(cursor);
    bool negative = false;
    if (*cursor == '+' || *cursor == '-') {
        negative = *cursor == '-';
        ++cursor;
    }
    if (std::isdigit(static_cast<unsigned char>(*cursor)) == 0) {
        return false;
    }
    bool fits = true;
    value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*cursor)) != 0; ++cursor) {
        value = value * 10 + static_cast<unsigned long>(*cursor - '0');
        if (value > limit) {
            fits = false;
            value = limit + 1;  // keeps accumulating from overflowing
        }
    }
    return fits && !(negative && value != 0);
}

bool scan_flag(const char *&cursor, bool &flag) {
    unsigned long value = 0;
    if (!scan_field(cursor, 1, value)) {
        return false;
    }
    flag = value == 1;
    return true;
}

}  // namespace

bool scan_key_chord(const char *fields, key_chord &chord) {
    const char *cursor = fields;
    unsigned long key = 0;
    if (!scan_field(cursor, KEY_MAX, key)) {
        return false;
    }
    chord.key = static_cast<std::uint16_t>(key);
    if (!scan_flag(cursor, chord.ctrl) || !scan_flag(cursor, chord.alt) ||
        !scan_flag(cursor, chord.shift) || !scan_flag(cursor, chord.meta)) {
        return false;
    }
    skip_space(cursor);
    return *cursor == '\0';
}
