// Built-in check of the shortcut matcher: a scripted key sequence fed through
// the same code the monitor thread uses, without touching any device.
#pragma once

// Prints the matcher's events and "SELFTEST OK"; returns the exit status
// (70 when the built-in configuration is rejected).
int run_self_test();
