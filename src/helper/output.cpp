#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "helper/lifecycle.h"
#include "helper/protocol.h"

pthread_mutex_t output_lock = PTHREAD_MUTEX_INITIALIZER;

reply_line make_reply(const char *text) {
    reply_line reply{};
    std::snprintf(reply.text, sizeof reply.text, "%s", text);
    return reply;
}

// Each line goes out in one write(2) of its own, not through stdio: a thread
// blocked on a parent that stopped reading then holds no stdio buffer that
// the process's exit would try to flush, and so block in turn.
void emit_line(const char *text) {
    char line[sizeof(reply_line::text) + 1];
    const int length = std::snprintf(line, sizeof line, "%s\n", text);
    if (length < 0) {
        return;
    }
    std::size_t size = static_cast<std::size_t>(length);
    if (size >= sizeof line) {
        size = sizeof line - 1;
        line[size - 1] = '\n';
    }
    const mutex_guard guard(output_lock);
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = write(STDOUT_FILENO, line + written, size - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR && running.load() != 0) {
            continue;
        } else {
            // A parent that does not take the line (gone, or the helper is
            // stopping) loses it; output errors never end the helper.
            return;
        }
    }
}
