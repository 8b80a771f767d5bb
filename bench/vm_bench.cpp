// The benchmarks that need the real kernel, run by the test machine's /init
// in place of the tests (bench/run.py boots it).
//
// Each road is measured twice in the same machine: through the helper, and
// through a bare program that does the least the road needs (bench/
// reference_reader.cpp, bench/reference_helper.cpp). Only the ratio of the
// two means anything: the machine is emulated, and its speed follows the
// load of the host. So the readers of key events (latency, burst) listen to
// the same key events side by side, each timed on a thread of its own, and
// the start-ups and pastes take turns, round after round.
//
// The keyboard is a uinput device of our own, the only keyboard of a machine
// booted with i8042.nokbd. The shortcut is Ctrl+Space; Ctrl is held down for
// the length of every block that types Space.
//
// Output: one line per figure group, "BENCH <group> key=value ...", which
// bench/run.py turns into the table; the rest of the console is for people.
#include <dirent.h>
#include <poll.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "bench_support.h"
#include "buttons_bench.h"
#include "harness.h"
#include "named_bench.h"
#include "rescan_lock.h"
#include "sandbox_bench.h"

using namespace vm;
using namespace bench;

namespace {

struct settings {
    int latency_cycles = 2000;  // presses, each timed on both roads
    int latency_blocks = 10;    // the two programs started afresh for each
    int paste_rounds = 10;      // start-ups per road, each followed by the pastes
    int pastes_per_round = 30;  // per kind of paste
    int idle_seconds = 10;
    int burst_key_events = 100000;
    std::vector<int> burst_batches = {1, 32};  // key events per write(), one series each
    int burst_rounds = 3;                      // per series
    int strace_cycles = 200;
    int churn_blocks = 4;     // per number of keyboards watched: idle, then churning
    int churn_pastes = 25;    // per block and state
    int rescan_samples = 50;  // per number of keyboards watched: plugs and unplugs each
    int exit_rounds = 10;     // per road
    buttons_settings buttons;
    int sandbox_rounds = 10;  // start-ups per road, confined and not
    int sandbox_pastes = 30;  // per start-up
    named_settings named;
};

// The larger number of keyboards watched in the rows on device changes.
constexpr int many_keyboards = 40;

// ---- 1 and 7: latency, and the system calls on the way --------------------------------

// Space down and up once, each after a pause in which the reader has gone
// back to its wait; the times from each write to its line.
void type_cycle(test_device &keyboard, helper_process &process, double &down_us, double &up_us,
                long pause_ms = 1) {
    sleep_ms(pause_ms);
    std::int64_t seen = 0;
    std::int64_t typed = now_ns();
    type_frame(keyboard, shortcut_key, 1);
    expect_timed(process, down_line, seen);
    down_us = static_cast<double>(seen - typed) / 1000.0;
    sleep_ms(pause_ms);
    typed = now_ns();
    type_frame(keyboard, shortcut_key, 0);
    expect_timed(process, up_line, seen);
    up_us = static_cast<double>(seen - typed) / 1000.0;
}

// The helper and the bare reader side by side on the same presses: each
// press is timed on both roads at once, under the same load of the host.
void latency_block(int block, test_device &keyboard, int cycles, latency_road (&roads)[2]) {
    helper_process readers[2];
    for (int position = 0; position < 2; ++position) {
        const road r = road_in_turn(block, position);
        start_reader(readers[static_cast<int>(r)], r, keyboard.node);
    }
    time_side_by_side(keyboard, cycles, readers, roads);
}

void bench_latency(const settings &s, test_device &keyboard) {
    latency_road roads[2];
    const int per_block = s.latency_cycles / s.latency_blocks;
    for (int block = 0; block < s.latency_blocks; ++block) {
        std::printf("bench: latency block %d/%d, the helper and the bare reader side by side\n",
                    block + 1, s.latency_blocks);
        std::fflush(stdout);
        latency_block(block, keyboard, per_block, roads);
    }
    for (const road r : {road::helper, road::bare}) {
        latency_figures("latency", road_name(r), roads[static_cast<int>(r)]).print();
    }
}

// ---- 7, in full: every system call, under strace ------------------------------------

// Whether every thread of `pid` came to be traced within 10 s.
bool wait_traced(pid_t pid) {
    return wait_until(
        [&] {
            const std::vector<std::string> tasks = task_ids(pid);
            return !tasks.empty() &&
                   std::all_of(tasks.begin(), tasks.end(), [&](const std::string &task) {
                       const auto status = proc_fields("/proc/" + std::to_string(pid) + "/task/" +
                                                       task + "/status");
                       return field(status, "TracerPid") != 0;
                   });
        },
        milliseconds{10000});
}

// strace -c's table: calls per system call name.
std::map<std::string, std::uint64_t> strace_calls(const std::string &path) {
    std::map<std::string, std::uint64_t> calls;
    std::istringstream in(read_text(path));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) {
            w.push_back(word);
        }
        // % time, seconds, usecs/call, calls, [errors,] syscall
        if ((w.size() == 5 || w.size() == 6) && w.back() != "total" &&
            std::isdigit(static_cast<unsigned char>(w[3][0])) != 0) {
            calls[w.back()] = std::strtoull(w[3].c_str(), nullptr, 10);
        }
    }
    return calls;
}

void strace_road(road r, test_device &keyboard, int cycles, const std::string &strace) {
    helper_process process;
    start_reader(process, r, keyboard.node);
    type_frame(keyboard, KEY_LEFTCTRL, 1);
    double down = 0;
    double up = 0;
    type_cycle(keyboard, process, down, up);
    const std::string table = std::string("/tmp/strace-") + road_name(r) + ".txt";
    helper_process tracer;
    spawn_options options;
    options.binary = strace;
    options.args = {"-f", "-c", "-o", table, "-p", std::to_string(process.pid)};
    require(spawn_helper(tracer, options), "starting strace");
    if (!wait_traced(process.pid)) {
        give_up("strace did not attach: " + read_stderr(tracer, milliseconds{500}));
    }
    // Traced, every call is slow: longer pauses keep the key events apart.
    for (int i = 0; i < cycles; ++i) {
        type_cycle(keyboard, process, down, up, 20);
    }
    require(send_signal(tracer, SIGINT), "stopping strace");
    wait_exit(tracer, milliseconds{10000});
    stop_helper(tracer);
    type_frame(keyboard, KEY_LEFTCTRL, 0);
    finish(process);

    figures out("syscalls");
    out.add("road", road_name(r)).add("key_events", 2.0 * cycles);
    std::uint64_t total = 0;
    for (const auto &[name, count] : strace_calls(table)) {
        out.add(name, static_cast<double>(count) / (2.0 * cycles));
        total += count;
    }
    out.add("total", static_cast<double>(total) / (2.0 * cycles));
    out.print();
}

// Where a start-up spends its time: the slowest system calls up to the
// banner, as strace -T times them (slower than untraced, but a wait in the
// kernel stands out).
void strace_startup(road r, const std::string &strace) {
    const std::string trace = std::string("/tmp/startup-") + road_name(r) + ".txt";
    helper_process traced;
    spawn_options options;
    options.binary = strace;
    options.args = {"-f", "-T", "-o", trace,
                    r == road::helper ? helper_path() : bare_helper_path()};
    require(spawn_helper(traced, options), "starting a traced start-up");
    require(expect_line(traced, "READY 2", startup_timeout), "a traced start-up");
    // Only what came before the banner.
    std::vector<std::pair<double, std::string>> calls;
    std::istringstream in(read_text(trace));
    for (std::string line; std::getline(in, line);) {
        if (line.find("READY 2") != std::string::npos) {
            break;
        }
        const std::size_t open = line.rfind(" <");
        if (open == std::string::npos || line.back() != '>') {
            continue;
        }
        const double ms = std::atof(line.c_str() + open + 2) * 1000.0;
        const std::size_t call = line.find(' ');
        calls.emplace_back(ms, line.substr(call + 1, std::min<std::size_t>(60, open - call - 1)));
    }
    finish(traced);
    std::sort(calls.rbegin(), calls.rend());
    std::printf("bench: %s start-up under strace, its slowest calls before the banner:\n",
                road_name(r));
    for (std::size_t i = 0; i < calls.size() && i < 6; ++i) {
        std::printf("bench:   %8.2f ms  %s\n", calls[i].first, calls[i].second.c_str());
    }
    std::fflush(stdout);
}

void bench_strace(const settings &s, test_device &keyboard) {
    const std::string strace = env_or("ORLUNE_BENCH_STRACE", "");
    if (strace.empty() || access(strace.c_str(), X_OK) != 0) {
        std::printf("bench: no strace in the machine; system calls from /proc/PID/io only\n");
        return;
    }
    for (const road r : {road::helper, road::bare}) {
        std::printf("bench: system calls under strace, %s\n", road_name(r));
        std::fflush(stdout);
        strace_road(r, keyboard, s.strace_cycles, strace);
    }
    for (const road r : {road::helper, road::bare}) {
        strace_startup(r, strace);
    }
}

// ---- 2 and 3: start-up, and PASTE ---------------------------------------------------

// The chord a terminal pastes on, measured against plain PASTE.
constexpr const char *ctrl_shift_v = "PASTE 47 1 0 1 0";

struct serve_road {
    std::vector<double> startup_ms;
    std::vector<double> paste_none_ms;
    std::vector<double> paste_two_ms;
    // Plain PASTE and Ctrl+Shift+V in turns, nothing held.
    std::vector<double> paste_plain_ms;
    std::vector<double> paste_chord_ms;
    std::uint64_t hwm_kib = 0;
};

void paste_once(helper_process &process, const char *line, std::vector<double> &out) {
    sleep_ms(1);
    std::int64_t seen = 0;
    const std::int64_t asked = now_ns();
    require(write_line(process, line), "asking for a paste");
    expect_timed(process, "OK PASTE", seen);
    out.push_back(static_cast<double>(seen - asked) / 1e6);
}

void paste_series(helper_process &process, int count, std::vector<double> &out) {
    for (int i = 0; i < count; ++i) {
        paste_once(process, "PASTE", out);
    }
}

// Plain PASTE and the chord in turns, the one first in every other pair, so
// both see the same drift of the host's load.
void chord_series(helper_process &process, int count, serve_road &out) {
    for (int i = 0; i < count; ++i) {
        const bool plain_first = i % 2 == 0;
        paste_once(process, plain_first ? "PASTE" : ctrl_shift_v,
                   plain_first ? out.paste_plain_ms : out.paste_chord_ms);
        paste_once(process, plain_first ? ctrl_shift_v : "PASTE",
                   plain_first ? out.paste_chord_ms : out.paste_plain_ms);
    }
}

void serve_round(road r, const settings &s, test_device &keyboard, serve_road &out) {
    helper_process process;
    spawn_options options;
    if (r == road::bare) {
        options.binary = bare_helper_path();
    }
    std::int64_t ready = 0;
    const std::int64_t spawned = now_ns();
    require(spawn_helper(process, options), "starting");
    const std::string banner = timed_line(process, ready, startup_timeout);
    if (banner != "READY 2") {
        give_up("expected \"READY 2\", got \"" + banner + "\"");
    }
    out.startup_ms.push_back(static_cast<double>(ready - spawned) / 1e6);
    sleep_ms(50);  // let the new device's udev-less settling pass
    paste_series(process, s.pastes_per_round, out.paste_none_ms);
    if (r == road::helper) {
        // Right Ctrl and Left Alt held on the monitored keyboard throughout.
        type_frame(keyboard, KEY_RIGHTCTRL, 1);
        type_frame(keyboard, KEY_LEFTALT, 1);
        paste_series(process, s.pastes_per_round, out.paste_two_ms);
        type_frame(keyboard, KEY_LEFTALT, 0);
        type_frame(keyboard, KEY_RIGHTCTRL, 0);
        chord_series(process, s.pastes_per_round, out);
    }
    out.hwm_kib = std::max(out.hwm_kib, read_counters(process.pid).hwm_kib);
    finish(process);
    require(wait_device_gone(r == road::helper ? virtual_keyboard_name : bare_keyboard_name),
            "waiting for the virtual keyboard to go");
    sleep_ms(50);
}

void bench_serve(const settings &s, test_device &keyboard) {
    serve_road roads[2];
    for (int round = 0; round < s.paste_rounds; ++round) {
        for (int position = 0; position < 2; ++position) {
            const road r = road_in_turn(round, position);
            std::printf("bench: start-up and paste round %d/%d, %s\n", round + 1, s.paste_rounds,
                        road_name(r));
            std::fflush(stdout);
            serve_round(r, s, keyboard, roads[static_cast<int>(r)]);
        }
    }
    for (const road r : {road::helper, road::bare}) {
        const serve_road &result = roads[static_cast<int>(r)];
        figures out("serve");
        out.add("road", road_name(r));
        add_distribution(out, "startup_ms_", result.startup_ms);
        add_distribution(out, "paste_none_ms_", result.paste_none_ms);
        if (r == road::helper) {
            add_distribution(out, "paste_two_ms_", result.paste_two_ms);
            add_distribution(out, "paste_plain_ms_", result.paste_plain_ms);
            add_distribution(out, "paste_chord_ms_", result.paste_chord_ms);
        }
        out.add("hwm_kib", static_cast<double>(result.hwm_kib));
        out.print();
    }
}

// ---- 10: the sandbox's cost (bench/sandbox_bench.cpp) ------------------------------

void bench_sandbox(const settings &s, test_device &) {
    std::printf("bench: start-up and paste, %d rounds confined and not\n", s.sandbox_rounds);
    std::fflush(stdout);
    const std::string library = env_or("ORLUNE_BENCH_NO_SANDBOX_LIBRARY", "");
    if (library.empty()) {
        give_up("ORLUNE_BENCH_NO_SANDBOX_LIBRARY is not set");
    }
    sandbox_samples samples[2];
    const std::string failed =
        measure_sandbox(s.sandbox_rounds, s.sandbox_pastes, library, samples);
    if (!failed.empty()) {
        give_up("sandbox: " + failed);
    }
    for (const int road : {0, 1}) {
        figures out("sandbox");
        out.add("road", road == 0 ? "sandboxed" : "unconfined");
        add_distribution(out, "startup_ms_", samples[road].startup_ms);
        add_distribution(out, "paste_ms_", samples[road].paste_ms);
        out.print();
    }
}

// ---- 4: idle ----------------------------------------------------------------------

void bench_idle(const settings &s, test_device &keyboard) {
    std::printf("bench: idle for %d s, the helper and the bare reader side by side\n",
                s.idle_seconds);
    std::fflush(stdout);
    helper_process helper;
    helper_process bare;
    start_reader(helper, road::helper, keyboard.node);
    start_reader(bare, road::bare, keyboard.node, "1000");
    sleep_ms(1500);
    const counters helper_before = read_counters(helper.pid);
    const counters bare_before = read_counters(bare.pid);
    sleep_ms(1000L * s.idle_seconds);
    const counters helper_used = read_counters(helper.pid) - helper_before;
    const counters bare_used = read_counters(bare.pid) - bare_before;
    for (const road r : {road::helper, road::bare}) {
        const counters &used = r == road::helper ? helper_used : bare_used;
        figures out("idle");
        out.add("road", road_name(r))
            .add("seconds", s.idle_seconds)
            .add("cpu_us", static_cast<double>(used.run_ns) / 1000.0)
            .add("voluntary", static_cast<double>(used.voluntary))
            .add("involuntary", static_cast<double>(used.involuntary))
            .add("wakeups", static_cast<double>(used.wakeups))
            .add("syscr", static_cast<double>(used.syscr))
            .add("threads", static_cast<double>(used.threads))
            .add("hwm_kib", static_cast<double>(used.hwm_kib));
        out.print();
    }
    finish(bare);
    finish(helper);
}

// ---- 5: a burst ----------------------------------------------------------------------

// Counts a reader's lines as fast as they come.
struct line_counter {
    line_reader reader;
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> last_line_ns{0};
    std::atomic<std::uint64_t> pairs{0};
    std::uint64_t downs = 0;
    std::uint64_t ups = 0;
    std::uint64_t drops = 0;
    std::int64_t last_up_ns = 0;
    bool after_down = false;

    void run() {
        while (!stop.load() && reader.pump(20, [this](std::string_view line, std::int64_t at) {
            if (line == down_line) {
                ++downs;
                after_down = true;
            } else if (line == up_line) {
                ++ups;
                last_up_ns = at;
                if (after_down) {
                    pairs.fetch_add(1);
                }
                after_down = false;
            } else if (line == "SYN_DROPPED") {
                ++drops;
            }
            last_line_ns.store(at);
        })) {
        }
    }
};

// The shortcut key down and up, `pairs` times, each key event with its sync,
// `batch` key events to a write().
void type_burst(test_device &keyboard, int pairs, int batch) {
    std::vector<input_event> records;
    for (int i = 0; i < 2 * pairs; ++i) {
        input_event key{};
        key.type = EV_KEY;
        key.code = shortcut_key;
        key.value = i % 2 == 0 ? 1 : 0;
        input_event sync{};
        sync.type = EV_SYN;
        sync.code = SYN_REPORT;
        records.push_back(key);
        records.push_back(sync);
    }
    const std::size_t step = 2 * static_cast<std::size_t>(std::max(batch, 1));
    for (std::size_t first = 0; first < records.size(); first += step) {
        const std::size_t count = std::min(step, records.size() - first);
        const std::size_t bytes = count * sizeof(input_event);
        ssize_t n = 0;
        do {
            n = write(keyboard.fd, records.data() + first, bytes);
        } while (n < 0 && errno == EINTR);
        if (n != static_cast<ssize_t>(bytes)) {
            give_up("writing the burst: " + std::string(std::strerror(errno)));
        }
    }
}

// The helper and the bare reader side by side on the same burst: the same
// events at the same pace, each read by its own descriptor.
void burst_round(int round, int batch, const settings &s, test_device &keyboard) {
    // Started in turns: the kernel hands each event to the readers of a node
    // in the order they opened it.
    helper_process readers[2];
    for (int position = 0; position < 2; ++position) {
        const road r = road_in_turn(round, position);
        start_reader(readers[r == road::helper ? 0 : 1], r, keyboard.node);
    }
    type_frame(keyboard, KEY_LEFTCTRL, 1);
    const int pairs = s.burst_key_events / 2;
    line_counter counted[2];
    counters before[2];
    std::vector<std::thread> drains;
    for (int i = 0; i < 2; ++i) {
        counted[i].reader.fd = readers[i].stdout_fd;
        before[i] = read_counters(readers[i].pid);
        drains.emplace_back([&counter = counted[i]] { counter.run(); });
    }
    const std::int64_t start = now_ns();
    type_burst(keyboard, pairs, batch);
    const std::int64_t written = now_ns();
    // Done when every pair came, or when nothing came for a second.
    auto done = [&](const line_counter &c) {
        return c.pairs.load() >= static_cast<std::uint64_t>(pairs) ||
               now_ns() - std::max(c.last_line_ns.load(), written) >= 1000000000;
    };
    while (!done(counted[0]) || !done(counted[1])) {
        sleep_ms(5);
    }
    for (int i = 0; i < 2; ++i) {
        counted[i].stop.store(true);
        drains[static_cast<std::size_t>(i)].join();
        const line_counter &c = counted[i];
        const counters used = read_counters(readers[i].pid) - before[i];
        const double events = 2.0 * pairs;
        figures out("burst");
        out.add("road", road_name(i == 0 ? road::helper : road::bare))
            .add("round", round + 1)
            .add("first", road_name(road_in_turn(round, 0)))
            .add("key_events", events)
            .add("batch", batch)
            .add("typed_pairs", pairs)
            .add("pairs", static_cast<double>(c.pairs.load()))
            .add("downs", static_cast<double>(c.downs))
            .add("ups", static_cast<double>(c.ups))
            .add("syn_dropped_lines", static_cast<double>(c.drops))
            .add("last_up_ms", c.ups == 0 ? 0 : static_cast<double>(c.last_up_ns - start) / 1e6)
            .add("written_ms", static_cast<double>(written - start) / 1e6)
            .add("syscr", static_cast<double>(used.syscr))
            .add("syscw", static_cast<double>(used.syscw))
            .add("cpu_us", static_cast<double>(used.run_ns) / 1000.0);
        out.print();
    }
    type_frame(keyboard, KEY_LEFTCTRL, 0);
    finish(readers[1]);
    finish(readers[0]);
}

void bench_burst(const settings &s, test_device &keyboard) {
    for (const int batch : s.burst_batches) {
        for (int round = 0; round < s.burst_rounds; ++round) {
            std::printf(
                "bench: burst of %d key events per write, round %d/%d, the helper and "
                "the bare reader side by side\n",
                batch, round + 1, s.burst_rounds);
            std::fflush(stdout);
            burst_round(round, batch, s, keyboard);
        }
    }
}

// ---- 8: device changes: PASTE while they come, the rescan's hold of state_lock ---------

// Keyboards besides the benchmark's own, so that `watched` are there in all.
std::vector<std::unique_ptr<test_device>> extra_keyboards(int watched) {
    std::vector<std::unique_ptr<test_device>> extra;
    for (int i = 1; i < watched; ++i) {
        extra.push_back(std::make_unique<test_device>());
        require(create_device(*extra.back(),
                              keyboard_spec("bench extra keyboard " + std::to_string(i))),
                "creating an extra keyboard");
    }
    return extra;
}

// A device plugged and unplugged over and over on a thread of its own, 5 ms
// between changes, until stopped.
struct device_churn {
    device_spec device_wanted;
    std::atomic<bool> stop{false};
    std::atomic<int> changes{0};
    std::thread thread;

    void start() {
        thread = std::thread([this] {
            while (!stop.load()) {
                test_device device;
                require(create_device(device, device_wanted), "plugging the churned device");
                changes.fetch_add(1);
                sleep_ms(5);
                require(destroy_device(device), "unplugging the churned device");
                changes.fetch_add(1);
                sleep_ms(5);
            }
        });
    }
    void finish() {
        stop.store(true);
        thread.join();
    }
};

// PASTE with nothing changing, then while a device comes and goes, block
// after block, on the same helper: with one keyboard watched and a keyboard
// coming and going, and with 40 watched and a mouse coming and going.
void bench_churn(const settings &s, test_device &keyboard) {
    for (const int watched : {1, many_keyboards}) {
        std::printf("bench: PASTE while devices come and go, %d keyboards watched\n", watched);
        std::fflush(stdout);
        const auto extra = extra_keyboards(watched);
        helper_process helper;
        start_reader(helper, road::helper, keyboard.node);
        std::vector<double> idle_ms;
        std::vector<double> churn_ms;
        int changes = 0;
        for (int block = 0; block < s.churn_blocks; ++block) {
            paste_series(helper, s.churn_pastes, idle_ms);
            device_churn churn;
            churn.device_wanted = watched == 1 ? keyboard_spec("bench churned keyboard")
                                               : mouse_spec("bench churned mouse");
            churn.start();
            paste_series(helper, s.churn_pastes, churn_ms);
            churn.finish();
            changes += churn.changes.load();
            // Whatever the last change started is over before the next idle series.
            require(wait_monitor_caught_up(helper), "waiting for the helper to settle");
        }
        for (const bool churning : {false, true}) {
            figures out("churn");
            out.add("road", churning ? "helper" : "bare")
                .add("watched", watched)
                .add("changes", changes);
            add_distribution(out, "paste_ms_", churning ? churn_ms : idle_ms);
            out.print();
        }
        finish(helper);
        require(wait_device_gone(virtual_keyboard_name), "waiting for the virtual keyboard to go");
    }
}

// The helper's rescan in this process, after a mouse was plugged and after it
// was unplugged, with 1 and with 40 keyboards watched.
void bench_rescan(const settings &s, test_device &keyboard) {
    (void)keyboard;
    for (const int watched : {1, many_keyboards}) {
        std::printf("bench: the rescan's hold of state_lock, %d keyboards watched\n", watched);
        std::fflush(stdout);
        const auto extra = extra_keyboards(watched);
        timed_rescan();
        if (rescanned_keyboards() != static_cast<unsigned>(watched)) {
            give_up("the rescan found " + std::to_string(rescanned_keyboards()) +
                    " keyboards, not " + std::to_string(watched));
        }
        std::vector<double> held_us;
        std::vector<double> longest_us;
        unsigned holds = 0;
        for (int i = 0; i < s.rescan_samples; ++i) {
            test_device mouse;
            require(create_device(mouse, mouse_spec("bench plugged mouse")), "plugging a mouse");
            for (const bool plugged : {true, false}) {
                if (!plugged) {
                    require(destroy_device(mouse), "unplugging the mouse");
                }
                const rescan_lock_hold hold = timed_rescan();
                held_us.push_back(hold.held_us);
                longest_us.push_back(hold.longest_us);
                holds = std::max(holds, hold.holds);
            }
        }
        figures out("rescan");
        out.add("road", watched == 1 ? "bare" : "helper")
            .add("watched", watched)
            .add("holds", holds)
            .add("kept", rescanned_keyboards());
        add_distribution(out, "held_us_", held_us);
        add_distribution(out, "longest_us_", longest_us);
        out.print();
        forget_rescanned();
    }
}

// ---- 9: EXIT → the process's exit ------------------------------------------------------

// Where the helper's exit spends its time: the slowest system calls after it
// read "EXIT", as strace -f -T times them, for people to read.
void strace_exit() {
    const std::string strace = env_or("ORLUNE_BENCH_STRACE", "");
    if (strace.empty() || access(strace.c_str(), X_OK) != 0) {
        return;
    }
    const std::string trace = "/tmp/exit-helper.txt";
    helper_process traced;
    spawn_options options;
    options.binary = strace;
    options.args = {"-f", "-T", "-o", trace, helper_path()};
    require(spawn_helper(traced, options), "starting a traced helper");
    require(expect_line(traced, "READY 2", startup_timeout), "a traced start-up");
    sleep_ms(200);
    require(write_line(traced, "EXIT"), "asking the traced helper to exit");
    finish(traced);
    std::vector<std::pair<double, std::string>> calls;
    std::istringstream in(read_text(trace));
    bool after_exit = false;
    for (std::string line; std::getline(in, line);) {
        after_exit = after_exit || line.find("EXIT\\n") != std::string::npos;
        const std::size_t open = line.rfind(" <");
        if (!after_exit || open == std::string::npos || line.back() != '>') {
            continue;
        }
        const double ms = std::atof(line.c_str() + open + 2) * 1000.0;
        calls.emplace_back(ms, line.substr(0, std::min<std::size_t>(70, open)));
    }
    std::sort(calls.rbegin(), calls.rend());
    std::printf("bench: helper exit under strace, its slowest calls after EXIT:\n");
    for (std::size_t i = 0; i < calls.size() && i < 8; ++i) {
        std::printf("bench:   %8.2f ms  %s\n", calls[i].first, calls[i].second.c_str());
    }
    std::fflush(stdout);
}

// The helper watching the benchmark's keyboard, and the bare helper holding
// the same: its uinput keyboard and two descriptors on that node. "EXIT"
// written → the process has exited (its pidfd readable), in turns.
void bench_exit(const settings &s, test_device &keyboard) {
    std::vector<double> exit_ms[2];
    for (int round = 0; round < s.exit_rounds; ++round) {
        for (int position = 0; position < 2; ++position) {
            const road r = road_in_turn(round, position);
            std::printf("bench: EXIT round %d/%d, %s\n", round + 1, s.exit_rounds, road_name(r));
            std::fflush(stdout);
            helper_process process;
            if (r == road::helper) {
                start_reader(process, r, keyboard.node);
            } else {
                spawn_options options;
                options.binary = bare_helper_path();
                options.args = {keyboard.node};
                require(spawn_helper(process, options), "starting the bare helper");
                require(expect_line(process, "READY 2", startup_timeout),
                        "starting the bare helper");
            }
            sleep_ms(50);
            const std::int64_t asked = now_ns();
            require(write_line(process, "EXIT"), "asking to exit");
            const auto status = wait_exit(process);
            const std::int64_t ended = now_ns();
            if (!status || !status->exited || status->code != 0) {
                give_up(std::string("EXIT did not end ") + road_name(r) + " with status 0");
            }
            exit_ms[static_cast<int>(r)].push_back(static_cast<double>(ended - asked) / 1e6);
            finish(process);
            require(
                wait_device_gone(r == road::helper ? virtual_keyboard_name : bare_keyboard_name),
                "waiting for the virtual keyboard to go");
        }
    }
    strace_exit();
    for (const road r : {road::helper, road::bare}) {
        figures out("exit");
        out.add("road", road_name(r));
        add_distribution(out, "exit_ms_", exit_ms[static_cast<int>(r)]);
        out.print();
    }
}

// ---- the machine ----------------------------------------------------------------------

void describe_machine() {
    utsname name{};
    uname(&name);
    // Wake-up counts come from the scheduler's statistics, off by default.
    std::ofstream("/proc/sys/kernel/sched_schedstats") << "1\n";
    figures out("machine");
    out.add("kernel", name.release)
        .add("cpus", static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN)))
        .add("clocksource",
             first_line("/sys/devices/system/clocksource/clocksource0/current_clocksource"))
        .add("schedstats", first_line("/proc/sys/kernel/sched_schedstats"));
    out.print();
}

settings parse_settings(int argc, char **argv) {
    settings s;
    const std::map<std::string, int *> options = {
        {"--latency-cycles", &s.latency_cycles},
        {"--latency-blocks", &s.latency_blocks},
        {"--paste-rounds", &s.paste_rounds},
        {"--pastes-per-round", &s.pastes_per_round},
        {"--idle-seconds", &s.idle_seconds},
        {"--burst-key-events", &s.burst_key_events},
        {"--burst-rounds", &s.burst_rounds},
        {"--strace-cycles", &s.strace_cycles},
        {"--churn-blocks", &s.churn_blocks},
        {"--churn-pastes", &s.churn_pastes},
        {"--rescan-samples", &s.rescan_samples},
        {"--exit-rounds", &s.exit_rounds},
        {"--buttons-seconds", &s.buttons.seconds},
        {"--buttons-presses", &s.buttons.presses},
        {"--sandbox-rounds", &s.sandbox_rounds},
        {"--sandbox-pastes", &s.sandbox_pastes},
        {"--named-presses", &s.named.presses},
        {"--named-typing-events", &s.named.typing_events},
        {"--named-blocks", &s.named.blocks},
    };
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--burst-batches") == 0) {
            s.burst_batches.clear();
            std::istringstream list(argv[i + 1]);
            for (std::string item; std::getline(list, item, ',');) {
                s.burst_batches.push_back(std::atoi(item.c_str()));
            }
            continue;
        }
        auto found = options.find(argv[i]);
        if (found == options.end()) {
            give_up(std::string("unknown option ") + argv[i]);
        }
        *found->second = std::atoi(argv[i + 1]);
    }
    return s;
}

}  // namespace

int main(int argc, char **argv) {
    // A reader that died must fail our write to it, not end us.
    std::signal(SIGPIPE, SIG_IGN);
    const settings s = parse_settings(argc, argv);
    describe_machine();
    test_device keyboard;
    require(create_device(keyboard, keyboard_spec("orlune bench keyboard")),
            "creating the keyboard");
    const std::string only = env_or("ORLUNE_BENCH_ONLY", "");
    // Each part in turn, or only those ORLUNE_BENCH_ONLY names.
    struct part {
        const char *name;
        void (*run)(const settings &, test_device &);
    };
    for (const part &p :
         {part{"latency", bench_latency}, part{"strace", bench_strace}, part{"serve", bench_serve},
          part{"idle", bench_idle}, part{"burst", bench_burst}, part{"churn", bench_churn},
          part{"rescan", bench_rescan}, part{"exit", bench_exit},
          part{"buttons", [](const settings &all,
                             test_device &typed_on) { bench_buttons(all.buttons, typed_on); }},
          part{"sandbox", bench_sandbox},
          part{"named", [](const settings &all, test_device &typed_on) {
                   bench_named(all.named, typed_on);
               }}}) {
        if (only.empty() || only.find(p.name) != std::string::npos) {
            p.run(s, keyboard);
        }
    }
    std::printf("BENCH done\n");
    return 0;
}
