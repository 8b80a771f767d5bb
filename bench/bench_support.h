// What the benchmark roads of the test machine share: the clock and the
// pauses, the BENCH lines, what /proc says of a process, the two programs on
// each road (the helper and the bare reader), the typing, and the lines of two
// readers timed side by side.
#pragma once

#include <linux/input.h>
#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"

namespace bench {

using vm::helper_process;
using vm::milliseconds;
using vm::test_device;

// The shortcut of the roads that type on the keyboard: Ctrl+Space.
inline constexpr int shortcut_key = KEY_SPACE;
inline constexpr const char *shortcut_command = "SHORTCUT 57 1 0 0 0";
inline constexpr const char *down_line = "EVENT SHORTCUT DOWN";
inline constexpr const char *up_line = "EVENT SHORTCUT UP";
inline constexpr const char *bare_keyboard_name = "orlune bench bare keyboard";

std::int64_t now_ns();
void sleep_ms(long ms);
std::string env_or(const char *name, const char *fallback);
std::string read_text(const std::string &path);
std::string first_line(const std::string &path);
// Prints a BENCH failed line and ends the machine's part.
[[noreturn]] void give_up(const std::string &why);
void require(const testing::AssertionResult &result, const char *step);

// A group of figures, printed as one BENCH line.
struct figures {
    std::string group;
    std::vector<std::pair<std::string, std::string>> values;

    explicit figures(std::string name) : group(std::move(name)) {}

    figures &add(const std::string &key, double value) {
        char text[64];
        std::snprintf(text, sizeof text, "%.6g", value);
        values.emplace_back(key, text);
        return *this;
    }
    figures &add(const std::string &key, const std::string &value) {
        values.emplace_back(key, value);
        return *this;
    }
    void print() const {
        std::string line = "BENCH " + group;
        for (const auto &[key, value] : values) {
            line += " " + key + "=" + value;
        }
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
};

// The value at quantile q of sorted `samples` (nearest rank).
double quantile(const std::vector<double> &sorted, double q);
// prefix + n, p50, p99, max.
void add_distribution(figures &out, const std::string &prefix, std::vector<double> samples);

struct counters {
    std::uint64_t syscr = 0;  // /proc/PID/io: the process as a whole
    std::uint64_t syscw = 0;
    std::uint64_t task_syscr = 0;  // the same, summed over /proc/PID/task/*/io
    std::uint64_t task_syscw = 0;
    std::uint64_t run_ns = 0;  // CPU time, summed over the threads' schedstat
    std::uint64_t voluntary = 0;
    std::uint64_t involuntary = 0;
    std::uint64_t wakeups = 0;  // sched's nr_wakeups, when schedstats are on
    std::uint64_t hwm_kib = 0;
    std::size_t threads = 0;
};

// "key: value" lines (also "key    :    value", as in sched) as a map.
std::map<std::string, std::string> proc_fields(const std::string &path);
std::uint64_t field(const std::map<std::string, std::string> &fields, const std::string &key);
// The thread ids of `pid`, sorted.
std::vector<std::string> task_ids(pid_t pid);

counters read_counters(pid_t pid);
counters operator-(const counters &a, const counters &b);

std::string reader_path();
std::string bare_helper_path();

enum class road { helper, bare };
const char *road_name(road r);
// The other road first in every other block.
road road_in_turn(int block, int position);
// The helper, with the shortcut configured, or the bare reader on `node`.
void start_reader(helper_process &process, road r, const std::string &node,
                  const char *timeout_ms = nullptr);

// The next line of standard output and the moment poll saw it come.
std::string timed_line(helper_process &process, std::int64_t &at_ns,
                       milliseconds timeout = vm::default_timeout);
void expect_timed(helper_process &process, const char *expected, std::int64_t &at_ns);
// Ends a reader or helper: end of input, then its exit.
void finish(helper_process &process);

// One key event as a USB keyboard reports it, in one write(): the key's usage
// (when `scan`), the key, the sync.
void type_frame(test_device &keyboard, int code, int value, bool scan = true);

// ---- reading the lines of two programs side by side ------------------------------

// Reads a program's standard output as it comes, noting when each read came.
struct line_reader {
    int fd = -1;
    std::string pending;

    // Waits up to `timeout_ms` for output and hands each complete line to
    // `on_line(line, at_ns)`; false when the output ended.
    template <typename F>
    bool pump(int timeout_ms, F &&on_line) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) {
            return true;
        }
        const std::int64_t at = now_ns();
        char buffer[65536];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n == 0) {
            return false;
        }
        if (n < 0) {
            return errno == EAGAIN || errno == EINTR;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t newline; (newline = pending.find('\n', start)) != std::string::npos;
             start = newline + 1) {
            on_line(std::string_view(pending.data() + start, newline - start), at);
        }
        pending.erase(0, start);
        return true;
    }
};

// One program's lines with the moments they came, read on a thread of its
// own: two programs' lines are timed without one waiting for the other.
struct line_clock {
    line_reader reader;
    std::mutex lock;
    std::condition_variable arrived;
    std::deque<std::pair<std::string, std::int64_t>> lines;
    std::atomic<bool> stop{false};
    std::thread thread;

    void start(int fd) {
        reader.fd = fd;
        thread = std::thread([this] {
            while (!stop.load() && reader.pump(20, [this](std::string_view line, std::int64_t at) {
                const std::lock_guard<std::mutex> held(lock);
                lines.emplace_back(std::string(line), at);
                arrived.notify_all();
            })) {
            }
        });
    }

    // The next line and when it came.
    std::pair<std::string, std::int64_t> next() {
        std::unique_lock<std::mutex> held(lock);
        if (!arrived.wait_for(held, vm::default_timeout, [this] { return !lines.empty(); })) {
            give_up("no line within " + std::to_string(vm::default_timeout.count()) + " ms");
        }
        auto line = lines.front();
        lines.pop_front();
        return line;
    }

    ~line_clock() {
        stop.store(true);
        if (thread.joinable()) {
            thread.join();
        }
    }
};

struct latency_road {
    std::vector<double> down_us;
    std::vector<double> up_us;
    counters used;  // over the measured cycles only
    std::uint64_t key_events = 0;
    bool io_sums_threads = true;
    std::uint64_t hwm_kib = 0;
    std::uint64_t first = 0;  // presses whose line came before the other road's
};

void accumulate(counters &total, const counters &more);

// Two readers listening to `keyboard` side by side, each with the shortcut
// configured (readers[i] measured into roads[i]): Ctrl held down, 20 presses
// of Space as a warm-up, then `cycles` presses, each key event timed on both
// at once from its write to its line, under the same load of the host, each
// reader's line waited for first on every other press. Ends both readers.
void time_side_by_side(test_device &keyboard, int cycles, helper_process (&readers)[2],
                       latency_road (&roads)[2]);

// A road's latencies and its costs per key event, as one BENCH line.
figures latency_figures(const char *group, const char *road_label, const latency_road &result);

}  // namespace bench
