// The shortcut matcher in-process: events per second through
// handle_key_event, beside a bare matcher that does the least the same events
// need (the shared key table under one lock, one write() per line).
//
// Two streams of records, as a USB keyboard reports them (scan code, key,
// sync): ordinary typing, which emits nothing, and the shortcut itself
// (Ctrl held, Space down and up), which emits a line per key event. Each
// stream also runs through the helper's matcher with the eight named
// shortcuts of named_shortcuts.h configured beside the unnamed one, the most
// it takes. The lines go to /dev/null, where a write costs the least; the
// benchmark's own report goes to standard error and, with --benchmark_out,
// to a file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/input.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "monitor/input_state.h"
#include "monitor/shortcut.h"
#include "named_shortcuts.h"

namespace {

constexpr std::uint16_t shortcut_key = KEY_SPACE;

input_event record(std::uint16_t type, std::uint16_t code, int value) {
    input_event event{};
    event.type = type;
    event.code = code;
    event.value = value;
    return event;
}

void append_frame(std::vector<input_event> &records, std::uint16_t code, int value) {
    records.push_back(record(EV_MSC, MSC_SCAN, 0x70000 | code));
    records.push_back(record(EV_KEY, code, value));
    records.push_back(record(EV_SYN, SYN_REPORT, 0));
}

// Q to P pressed and released in turn.
std::vector<input_event> typing() {
    std::vector<input_event> records;
    for (std::uint16_t code = KEY_Q; code <= KEY_P; ++code) {
        append_frame(records, code, 1);
        append_frame(records, code, 0);
    }
    return records;
}

std::vector<input_event> shortcut_taps() {
    std::vector<input_event> records;
    append_frame(records, shortcut_key, 1);
    append_frame(records, shortcut_key, 0);
    return records;
}

// ---- the bare matcher ----------------------------------------------------------

pthread_mutex_t bare_lock = PTHREAD_MUTEX_INITIALIZER;
std::uint8_t bare_down[key_code_count];
bool bare_active = false;

void put(const char *line, std::size_t length) {
    [[maybe_unused]] const ssize_t n = write(STDOUT_FILENO, line, length);
}

// Knows the shortcut is Ctrl+Space; looks at Ctrl alone. Not inlined: the
// helper's matcher is called across a translation unit too.
[[gnu::noinline]] void bare_handle(const input_event &event) {
    if (event.type != EV_KEY || event.code >= key_code_count ||
        (event.value != 0 && event.value != 1)) {
        return;
    }
    int emit = 0;  // 1 down, 2 up
    pthread_mutex_lock(&bare_lock);
    bare_down[event.code] = static_cast<std::uint8_t>(event.value);
    if (event.code == shortcut_key) {
        if (event.value == 1 && !bare_active &&
            (bare_down[KEY_LEFTCTRL] != 0 || bare_down[KEY_RIGHTCTRL] != 0)) {
            bare_active = true;
            emit = 1;
        } else if (event.value == 0 && bare_active) {
            bare_active = false;
            emit = 2;
        }
    }
    pthread_mutex_unlock(&bare_lock);
    if (emit == 1) {
        put("EVENT SHORTCUT DOWN\n", 20);
    } else if (emit == 2) {
        put("EVENT SHORTCUT UP\n", 18);
    }
}

// ---- the benchmarks --------------------------------------------------------------

// A stream of records through one matcher, with Ctrl held down before.
template <void (*handle)(const input_event &)>
void run_stream(benchmark::State &state, std::vector<input_event> (*stream)()) {
    handle(record(EV_KEY, KEY_LEFTCTRL, 1));
    const std::vector<input_event> records = stream();
    for (auto _ : state) {
        for (const input_event &event : records) {
            handle(event);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(records.size()));
    state.counters["records_per_iteration"] = static_cast<double>(records.size());
}

// The helper's matcher with the named shortcuts configured for the stream,
// and switched off after it.
void run_named_stream(benchmark::State &state, std::vector<input_event> (*stream)()) {
    for (const named_shortcut &shortcut : named_shortcuts) {
        if (!parse_shortcut_command(named_command(shortcut, true).c_str())) {
            state.SkipWithError("a named shortcut was refused");
            return;
        }
    }
    run_stream<handle_key_event>(state, stream);
    for (const named_shortcut &shortcut : named_shortcuts) {
        parse_shortcut_command(named_command(shortcut, false).c_str());
    }
}

}  // namespace

// --iterations=N (before the benchmark's own options) runs each benchmark
// exactly N times, for counting instructions under callgrind.
int main(int argc, char **argv) {
    benchmark::IterationCount iterations = 0;
    if (argc > 1 && std::strncmp(argv[1], "--iterations=", 13) == 0) {
        iterations = std::strtoll(argv[1] + 13, nullptr, 10);
        argv[1] = argv[0];
        --argc;
        ++argv;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 64;
    }
    // The matcher's lines: to /dev/null, while the report goes to stderr.
    std::fflush(stdout);
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) {
        std::perror("/dev/null");
        return 1;
    }
    close(null_fd);
    parse_shortcut_command("SHORTCUT 57 1 0 0 0");
    for (auto *registered :
         {benchmark::RegisterBenchmark("helper_typing", run_stream<handle_key_event>, typing),
          benchmark::RegisterBenchmark("bare_typing", run_stream<bare_handle>, typing),
          benchmark::RegisterBenchmark("helper_shortcut", run_stream<handle_key_event>,
                                       shortcut_taps),
          benchmark::RegisterBenchmark("bare_shortcut", run_stream<bare_handle>, shortcut_taps),
          benchmark::RegisterBenchmark("named_typing", run_named_stream, typing),
          benchmark::RegisterBenchmark("named_shortcut", run_named_stream, shortcut_taps)}) {
        if (iterations > 0) {
            registered->Iterations(iterations);
        }
    }
    benchmark::ConsoleReporter console(benchmark::ConsoleReporter::OO_None);
    console.SetOutputStream(&std::cerr);
    console.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&console);
    benchmark::Shutdown();
    return 0;
}
