// The pieces every benchmark road of the test machine shares (bench_support.h).
#include "bench_support.h"

#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace bench {

using namespace vm;

// ---- small things -------------------------------------------------------------

std::int64_t now_ns() {
    // The monotonic clock does not jump when the wall clock is set, so differences between two
    // readings are true durations. Only such differences mean anything.
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Sleeps the whole time even when signals interrupt it. 1500 ms becomes 1 s and 500000000 ns; on
// EINTR the kernel writes what remains into left, and the loop sleeps just that. clock_nanosleep
// returns the error number itself and does not set errno.
void sleep_ms(long ms) {
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
}

// A variable set to the empty string counts as unset and gives the fallback.
std::string env_or(const char *name, const char *fallback) {
    const char *value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

// Reads to the end of the stream without asking for a size first, which /proc files report as 0. A
// file that cannot be opened gives an empty string, so a process or thread that has gone shows up
// as missing fields, not as an error.
std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Without a newline, find gives npos and substr returns the whole text.
std::string first_line(const std::string &path) {
    std::string text = read_text(path);
    return text.substr(0, text.find('\n'));
}

// std::exit does not unwind the stack, so the destructors of the callers' local objects do not
// run.
[[noreturn]] void give_up(const std::string &why) {
    std::printf("BENCH failed reason=\"%s\"\n", why.c_str());
    std::fflush(stdout);
    std::exit(1);
}

void require(const testing::AssertionResult &result, const char *step) {
    if (!result) {
        give_up(std::string(step) + ": " + result.message());
    }
}

// The value at quantile q of sorted `samples` (nearest rank).
double quantile(const std::vector<double> &sorted, double q) {
    // No samples give 0, and the index arithmetic below needs at least one.
    if (sorted.empty()) {
        return 0;
    }
    // Ten samples: q = 0.50 gives rank 5, index 4; q = 0.99 gives ceil(9.9) = 10, index 9, the
    // largest. The clamp to 1..size keeps q = 0 from reaching index -1.
    const std::size_t rank =
        static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
    return sorted[std::min(sorted.size(), std::max<std::size_t>(rank, 1)) - 1];
}

// Takes the samples by value, so sorting them leaves the caller's order alone. quantile needs the
// sorted order, and it also makes the last element the maximum.
void add_distribution(figures &out, const std::string &prefix, std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    out.add(prefix + "n", static_cast<double>(samples.size()))
        .add(prefix + "p50", quantile(samples, 0.50))
        .add(prefix + "p99", quantile(samples, 0.99))
        .add(prefix + "max", samples.empty() ? 0 : samples.back());
}

// ---- what /proc says about a process ----------------------------------------------

// "key: value" lines (also "key    :    value", as in sched) as a map.
std::map<std::string, std::string> proc_fields(const std::string &path) {
    std::map<std::string, std::string> fields;
    std::istringstream in(read_text(path));
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first colon only, so later colons stay in the value. Lines without one are
        // skipped, and a repeated key keeps its last value.
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        auto trim = [](std::string text) {
            const std::size_t begin = text.find_first_not_of(" \t");
            const std::size_t end = text.find_last_not_of(" \t");
            // Blank text has to be caught here: substr with npos as its start would throw.
            return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
        };
        fields[trim(line.substr(0, colon))] = trim(line.substr(colon + 1));
    }
    return fields;
}

// A missing key reads as 0, so callers cannot tell it from a real zero. Parsing stops at the first
// character that is not a digit: "1234 kB" gives 1234.
std::uint64_t field(const std::map<std::string, std::string> &fields, const std::string &key) {
    auto found = fields.find(key);
    return found == fields.end() ? 0 : std::strtoull(found->second.c_str(), nullptr, 10);
}

std::vector<std::string> task_ids(pid_t pid) {
    std::vector<std::string> tasks;
    // Each thread has a directory here named by its id. If the process has gone, the list comes
    // back empty.
    DIR *directory = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (directory == nullptr) {
        return tasks;
    }
    while (const dirent *entry = readdir(directory)) {
        if (entry->d_name[0] != '.') {
            tasks.emplace_back(entry->d_name);
        }
    }
    closedir(directory);
    // Sorted as text, not as numbers: "1000" comes before "999".
    std::sort(tasks.begin(), tasks.end());
    return tasks;
}

// The files are read one after another while the process runs, so the result is not one atomic
// snapshot. A thread that ends after task_ids listed it adds zeros but still counts in threads.
counters read_counters(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    counters c;
    // The process-wide io figures also include threads that have already ended, which the
    // per-thread sums below cannot see. Both are kept so that time_side_by_side can compare them.
    const auto io = proc_fields(base + "/io");
    c.syscr = field(io, "syscr");
    c.syscw = field(io, "syscw");
    c.hwm_kib = field(proc_fields(base + "/status"), "VmHWM");
    for (const std::string &task : task_ids(pid)) {
        const std::string dir = base + "/task/" + task;
        const auto task_io = proc_fields(dir + "/io");
        c.task_syscr += field(task_io, "syscr");
        c.task_syscw += field(task_io, "syscw");
        // The first number in schedstat is the thread's time on the CPU in nanoseconds; strtoull
        // stops at the space after it.
        c.run_ns += std::strtoull(first_line(dir + "/schedstat").c_str(), nullptr, 10);
        const auto status = proc_fields(dir + "/status");
        c.voluntary += field(status, "voluntary_ctxt_switches");
        c.involuntary += field(status, "nonvoluntary_ctxt_switches");
        const auto sched = proc_fields(dir + "/sched");
        // The key has either name depending on the kernel. The absent one adds 0, so the sum is
        // the one that is there.
        c.wakeups += field(sched, "nr_wakeups") + field(sched, "se.statistics.nr_wakeups");
        ++c.threads;
    }
    return c;
}

counters operator-(const counters &a, const counters &b) {
    // Takes the later reading as a and the earlier as b, since the fields are unsigned. hwm_kib
    // and threads keep a's values: a peak and a present count are not running totals, and a
    // difference of them would mean nothing.
    counters d = a;
    d.syscr -= b.syscr;
    d.syscw -= b.syscw;
    d.task_syscr -= b.task_syscr;
    d.task_syscw -= b.task_syscw;
    d.run_ns -= b.run_ns;
    d.voluntary -= b.voluntary;
    d.involuntary -= b.involuntary;
    d.wakeups -= b.wakeups;
    return d;
}

// The bare programs, where the machine put them (bench/run.py says where).
std::string reader_path() {
    return env_or("ORLUNE_BENCH_READER", "/opt/orlune/orlune-bench-reader");
}

std::string bare_helper_path() {
    return env_or("ORLUNE_BENCH_BARE_HELPER", "/opt/orlune/orlune-bench-bare-helper");
}

// ---- the two programs on each road ------------------------------------------------

const char *road_name(road r) {
    return r == road::helper ? "helper" : "bare";
}

// The other road first in every other block.
road road_in_turn(int block, int position) {
    // Block 0 runs helper then bare, block 1 bare then helper, so a slow drift of the machine does
    // not always fall on the same road.
    return (block + position) % 2 == 0 ? road::helper : road::bare;
}

// The helper, with the shortcut configured, or the bare reader on `node`.
void start_reader(helper_process &process, road r, const std::string &node,
                  const char *timeout_ms) {
    if (r == road::helper) {
        // Returns only after the helper has confirmed the shortcut, so a caller can type at once
        // without losing the first event. node and timeout_ms play no part on this road.
        require(start_serving(process), "starting the helper");
        require(write_line(process, shortcut_command), "configuring the shortcut");
        require(expect_line(process, "OK SHORTCUT capture=1"), "configuring the shortcut");
        return;
    }
    spawn_options options;
    options.binary = reader_path();
    // The key goes over as decimal text, "57" for Space; the timeout is a third argument only when
    // the caller gives one.
    options.args = {node, std::to_string(shortcut_key)};
    if (timeout_ms != nullptr) {
        options.args.emplace_back(timeout_ms);
    }
    require(spawn_helper(process, options), "starting the bare reader");
    require(expect_line(process, "READY"), "starting the bare reader");
}

// The next line of standard output and the moment poll saw it come.
std::string timed_line(helper_process &process, std::int64_t &at_ns, milliseconds timeout) {
    const std::int64_t deadline = now_ns() + timeout.count() * 1000000;
    for (;;) {
        // One read may bring several lines, so what is left from an earlier read is served before
        // polling again.
        const std::size_t newline = process.stdout_pending.find('\n');
        if (newline != std::string::npos) {
            std::string line = process.stdout_pending.substr(0, newline);
            process.stdout_pending.erase(0, newline + 1);
            return line;
        }
        pollfd fd{process.stdout_fd, POLLIN, 0};
        // Recomputed on each turn, so interruptions and partial lines do not extend the deadline.
        // Once it has passed, this is 0 and poll looks once without waiting.
        const int left_ms =
            static_cast<int>(std::max<std::int64_t>(0, deadline - now_ns()) / 1000000);
        const int ready = poll(&fd, 1, left_ms);
        // Taken before the read, so copying the data is not counted in the latency.
        at_ns = now_ns();
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        char buffer[4096];
        // A poll that timed out is given n = 0, the same as end of output, so both end in give_up
        // below. EAGAIN and EINTR go round the loop again.
        const ssize_t n = ready == 1 ? read(process.stdout_fd, buffer, sizeof buffer) : 0;
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            give_up("no line from " + std::to_string(process.pid) + " within " +
                    std::to_string(timeout.count()) + " ms; pending \"" + process.stdout_pending +
                    "\"; stderr: " + read_stderr(process, milliseconds{200}));
        }
        if (n > 0) {
            process.stdout_pending.append(buffer, static_cast<std::size_t>(n));
        }
    }
}

void expect_timed(helper_process &process, const char *expected, std::int64_t &at_ns) {
    const std::string line = timed_line(process, at_ns);
    if (line != expected) {
        give_up("expected \"" + std::string(expected) + "\", got \"" + line + "\"");
    }
}

// Ends a reader or helper: end of input, then its exit. What it wrote to its
// standard error (nothing, normally) is shown.
void finish(helper_process &process) {
    // Kept beforehand so that the message below does not depend on what stop_helper leaves in
    // process.
    const pid_t pid = process.pid;
    stop_helper(process);
    if (!process.stderr_text.empty()) {
        std::printf("bench: standard error of %d: %s", pid, process.stderr_text.c_str());
    }
    if (!process.status || !process.status->exited || process.status->code != 0) {
        give_up("a benchmarked program did not end cleanly: " +
                (process.status ? describe(*process.status) : std::string("no status")));
    }
}

// ---- typing ----------------------------------------------------------------------

// One key event as a USB keyboard reports it, in one write(): the key's usage
// (when `scan`), the key, the sync.
void type_frame(test_device &keyboard, int code, int value, bool scan) {
    // Zeroed, so the time stamps and the value of the sync need no setting. count ends at 3 with
    // the scan event and at 2 without, and only that many events are written.
    input_event events[3]{};
    std::size_t count = 0;
    if (scan) {
        events[count].type = EV_MSC;
        events[count].code = MSC_SCAN;
        events[count++].value = 0x70000 | code;
    }
    events[count].type = EV_KEY;
    events[count].code = static_cast<std::uint16_t>(code);
    events[count++].value = value;
    events[count].type = EV_SYN;
    events[count++].code = SYN_REPORT;
    const ssize_t bytes = static_cast<ssize_t>(count * sizeof(input_event));
    ssize_t n = 0;
    do {
        n = write(keyboard.fd, events, static_cast<std::size_t>(bytes));
    } while (n < 0 && errno == EINTR);
    // A short write counts as a failure too, since it would leave the frame without its sync.
    if (n != bytes) {
        give_up("writing a key event to the keyboard: " + std::string(std::strerror(errno)));
    }
}

// ---- reading the lines of two programs side by side ------------------------------

void accumulate(counters &total, const counters &more) {
    total.syscr += more.syscr;
    total.syscw += more.syscw;
    total.task_syscr += more.task_syscr;
    total.task_syscw += more.task_syscw;
    total.run_ns += more.run_ns;
    total.voluntary += more.voluntary;
    total.involuntary += more.involuntary;
    total.wakeups += more.wakeups;
    // The thread count is the latest reading, not a sum. hwm_kib is not touched here;
    // time_side_by_side keeps its maximum in latency_road.
    total.threads = more.threads;
}

namespace {

// One key event typed with both readers listening; when each one's line
// came. Whose line this thread waits for first is not neutral: two helpers
// alike, the one always waited for first came out about a tenth slower and
// needed more CPU time per key event. So `first` names it, and the callers
// let the readers take turns.
void type_for_both(test_device &keyboard, line_clock (&clocks)[2], int value, int first,
                   std::int64_t (&took_ns)[2]) {
    sleep_ms(1);
    // Read before the write, so the time spent in the write itself is part of both readers'
    // latencies.
    const std::int64_t typed = now_ns();
    type_frame(keyboard, shortcut_key, value);
    // With first = 1 the order is 1, 0. Each line was stamped on its own clock's thread, so at for
    // the second reader does not include the wait for the first.
    for (const int i : {first, 1 - first}) {
        const auto [line, at] = clocks[i].next();
        if (line != (value == 1 ? down_line : up_line)) {
            give_up("expected a shortcut line, got \"" + line + "\"");
        }
        took_ns[i] = at - typed;
    }
}

}  // namespace

void time_side_by_side(test_device &keyboard, int cycles, helper_process (&readers)[2],
                       latency_road (&roads)[2]) {
    type_frame(keyboard, KEY_LEFTCTRL, 1);
    line_clock clocks[2];
    for (int i = 0; i < 2; ++i) {
        // From here until the join below, the clock's thread reads this descriptor; timed_line on
        // the same reader would compete with it for the output.
        clocks[i].start(readers[i].stdout_fd);
    }
    std::int64_t down[2];
    std::int64_t up[2];
    // Each turn is a press and a release, 40 key events in all. Their times land in down and up
    // and are overwritten by the measured cycles.
    for (int i = 0; i < 20; ++i) {  // warm-up, not counted
        type_for_both(keyboard, clocks, 1, i % 2, down);
        type_for_both(keyboard, clocks, 0, i % 2, up);
    }
    counters before[2];
    for (int i = 0; i < 2; ++i) {
        // Read after the warm-up, so start-up and first-use costs stay out of the difference.
        before[i] = read_counters(readers[i].pid);
    }
    for (int cycle = 0; cycle < cycles; ++cycle) {
        type_for_both(keyboard, clocks, 1, cycle % 2, down);
        type_for_both(keyboard, clocks, 0, cycle % 2, up);
        for (int i = 0; i < 2; ++i) {
            roads[i].down_us.push_back(static_cast<double>(down[i]) / 1000.0);
            roads[i].up_us.push_back(static_cast<double>(up[i]) / 1000.0);
            // Counts presses only, and a tie counts for neither reader, so the two shares may add
            // up to less than 1.
            roads[i].first += down[i] < down[1 - i] ? 1 : 0;
        }
    }
    for (int i = 0; i < 2; ++i) {
        const counters used = read_counters(readers[i].pid) - before[i];
        latency_road &out = roads[i];
        // Adds to what roads[i] already holds, so several rounds can be gathered in one
        // latency_road. 500 cycles add 1000 key events.
        accumulate(out.used, used);
        out.key_events += 2 * static_cast<std::uint64_t>(cycles);
        // Once a round finds the process total and the thread sums apart, this stays false for all
        // later rounds.
        out.io_sums_threads =
            out.io_sums_threads && used.syscr == used.task_syscr && used.syscw == used.task_syscw;
        out.hwm_kib = std::max(out.hwm_kib, read_counters(readers[i].pid).hwm_kib);
    }
    // Ctrl is released only after the counters were read, so handling it is not charged to the
    // measured events.
    type_frame(keyboard, KEY_LEFTCTRL, 0);
    for (int i = 0; i < 2; ++i) {
        // The thread must have ended before finish shuts the program down, so that nothing else
        // reads its output. pump waits at most 20 ms for output, so the join is short.
        clocks[i].stop.store(true);
        clocks[i].thread.join();
        finish(readers[i]);
    }
}

figures latency_figures(const char *group, const char *road_label, const latency_road &result) {
    // Divides the costs below, so at least one measured cycle is needed. Half the events are
    // presses: with 1000 events and first = 300, first_share is 300 / 500 = 0.6. A run_ns of
    // 30000000 over those events gives 30 us per key.
    const double events = static_cast<double>(result.key_events);
    figures out(group);
    out.add("road", road_label);
    add_distribution(out, "down_", result.down_us);
    add_distribution(out, "up_", result.up_us);
    out.add("key_events", events)
        .add("first_share", static_cast<double>(result.first) / (events / 2))
        .add("syscr_per_key", static_cast<double>(result.used.syscr) / events)
        .add("syscw_per_key", static_cast<double>(result.used.syscw) / events)
        .add("voluntary_per_key", static_cast<double>(result.used.voluntary) / events)
        .add("cpu_us_per_key", static_cast<double>(result.used.run_ns) / 1000.0 / events)
        .add("threads", static_cast<double>(result.used.threads))
        .add("io_sums_threads", result.io_sums_threads ? "yes" : "no")
        .add("hwm_kib", static_cast<double>(result.hwm_kib));
    return out;
}

}  // namespace bench
