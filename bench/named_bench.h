// The named shortcuts' cost on the unnamed shortcut's roads
// (bench/named_bench.cpp): the same helper binary twice, side by side on the
// same keyboard, one with the eight named shortcuts of named_shortcuts.h
// configured beside the unnamed Ctrl+Space, the other with Ctrl+Space alone.
#pragma once

#include "harness.h"

struct named_settings {
    int presses = 2000;         // of Ctrl+Space, each timed on both helpers
    int typing_events = 10000;  // key events of ordinary typing
    int blocks = 10;            // both helpers started afresh for each, in turns
};

// Prints the BENCH lines named_latency and named_typing, each with the roads
// "named" and "alone". `keyboard` is the machine's keyboard.
void bench_named(const named_settings &s, vm::test_device &keyboard);
