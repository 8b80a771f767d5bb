/*
 * Defines the one shared record and its mutex, and closes device descriptors for both a rescan and
 * the final teardown.
 */
#include "monitor/input_state.h"

#include <unistd.h>

#include <cstring>

input_state_record input_state{};
pthread_mutex_t state_lock = PTHREAD_MUTEX_INITIALIZER;

void close_keyboard(const keyboard_entry &keyboard) {
    close(keyboard.fd);
    // Negative when the second open of the node failed; the device is watched all the same.
    if (keyboard.query_fd >= 0) {
        close(keyboard.query_fd);
    }
}

void forget_keyboards() {
    for (unsigned i = 0; i < input_state.keyboard_count; ++i) {
        close_keyboard(input_state.keyboards[i]);
        input_state.keyboards[i] = keyboard_entry{};
    }
    input_state.keyboard_count = 0;
    std::memset(input_state.key_down, 0, sizeof input_state.key_down);
    // Inclusive, as slot 0 is the unnamed shortcut: with two named ones, slots 0 to 2 are reset.
    for (unsigned i = 0; i <= input_state.named_count; ++i) {
        input_state.shortcuts[i].capture_available = false;
        input_state.shortcuts[i].active = false;
    }
}
