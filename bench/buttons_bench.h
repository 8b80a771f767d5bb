// The road of a shortcut on a mouse button (bench/buttons_bench.cpp): what a
// moving mouse costs the helper while its side button is the shortcut, the
// button's latency against a keyboard key's, and a key's latency with the
// event masks against the same helper without them.
#pragma once

#include "harness.h"

struct buttons_settings {
    int seconds = 10;    // idle, and the mouse moving at 1000 reports/s
    int presses = 1000;  // per figure of latency
    int blocks = 10;     // the two roads taking turns
};

// Prints the BENCH lines buttons_wakeups, buttons_latency and masks_latency.
// `keyboard` is the machine's keyboard.
void bench_buttons(const buttons_settings &s, vm::test_device &keyboard);
