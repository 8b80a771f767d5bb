#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "helper/protocol.h"
#include "helper/stop.h"

pthread_mutex_t output_lock = PTHREAD_MUTEX_INITIALIZER;

reply_line make_reply(const char *text) {
    reply_line reply{};
    std::snprintf(reply.text, sizeof reply.text, "%s", text);
    return reply;
}

namespace {

// Protocol lines go out with write(2), not through stdio: a thread blocked on
// a parent that stopped reading then holds no stdio buffer that the process's
// exit would try to flush, and so block in turn. Caller holds output_lock.
void write_out(const char *bytes, std::size_t size) {
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = write(STDOUT_FILENO, bytes + written, size - written);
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

// Copies `text` (cut to a reply's length) and a newline to `out`; returns the
// bytes used.
std::size_t put_line(char *out, const char *text) {
    const std::size_t length = strnlen(text, sizeof(reply_line::text) - 1);
    std::memcpy(out, text, length);
    out[length] = '\n';
    return length + 1;
}

}  // namespace

void emit_line(const char *text) {
    char line[sizeof(reply_line::text)];
    const std::size_t size = put_line(line, text);
    const mutex_guard guard(output_lock);
    write_out(line, size);
}

void add_line(line_batch &batch, const char *line) {
    if (sizeof batch.text - batch.length < sizeof(reply_line::text)) {
        emit_lines(batch);
    }
    batch.length += put_line(batch.text + batch.length, line);
}

void emit_lines(line_batch &batch) {
    if (batch.length == 0) {
        return;
    }
    {
        const mutex_guard guard(output_lock);
        write_out(batch.text, batch.length);
    }
    batch.length = 0;
}
