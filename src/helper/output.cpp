#include <cstdio>
#include <cstring>

#include "helper/protocol.h"

std::mutex output_lock;

reply_line make_reply(const char *text) {
    reply_line reply{};
    std::snprintf(reply.text, sizeof reply.text, "%s", text);
    return reply;
}

void emit_line(const char *text) {
    const std::scoped_lock guard(output_lock);
    // A parent that stopped reading is not our concern: write errors are
    // ignored, the line is simply lost.
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
