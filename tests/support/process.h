// Test support: running a program or a function in a child process with
// pipes on its standard streams.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct process_result {
    std::string out;
    std::string err;
    int status;  // exit status, or 128 + signal number
};

// Runs the helper binary with `arguments`, feeding `input` on its standard
// input (then closing it).
process_result run_helper(const std::vector<std::string> &arguments, const std::string &input);

// Forks; the child runs `body` with the pipes as its standard streams and
// exits with its return value. Standard input is closed once `input` is
// written and, when `open_until` is not zero, that many bytes have come on
// standard output.
process_result run_in_child(int (*body)(), const std::string &input, std::size_t open_until = 0);
