// Test support: what a piece of code writes to standard output.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

// Runs `body` with standard output sent to a memory file and returns the
// lines it wrote, without their newlines.
template <typename Body>
std::vector<std::string> capture_lines(Body body) {
    std::fflush(stdout);
    const int memory = memfd_create("captured-stdout", MFD_CLOEXEC);
    const int saved = dup(STDOUT_FILENO);
    dup2(memory, STDOUT_FILENO);
    body();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);

    std::string text;
    char buffer[4096];
    ssize_t n;
    lseek(memory, 0, SEEK_SET);
    while ((n = read(memory, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(memory);

    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    if (start < text.size()) {
        lines.push_back(text.substr(start) + "<no newline>");
    }
    return lines;
}
