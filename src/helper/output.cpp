#include <cstdio>
#include <cstring>

#include "helper/protocol.h"

pthread_mutex_t output_lock = PTHREAD_MUTEX_INITIALIZER;

reply_line make_reply(const char *text) {
    reply_line reply{};
    std::snprintf(reply.text, sizeof reply.text, "%s", text);
    return reply;
}

void emit_line(const char *text) {
    const mutex_guard guard(output_lock);
    // A parent that stopped reading is not our concern: write errors are
    // ignored, the line is simply lost.
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
