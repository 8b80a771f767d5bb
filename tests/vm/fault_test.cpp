// The helper under faults, on the real kernel: a parent that stops reading
// while keys are typed, keyboards that vanish with keys down and hundreds of
// plug cycles, stop signals during a paste and a parent killed outright,
// abusive standard input, what it says about keys that are not the shortcut
// (nothing), and how it holds its descriptors. Each test prints its figures.
//
// These suites run on a machine booted without its PS/2 keyboard, so the
// test's own uinput devices are the only keyboards there are.
//
// Where a test must know that the helper has taken in everything it was
// given, it waits until every thread of the helper sleeps in poll: the
// monitor thread only sleeps there when no keyboard and not the directory
// watch has anything left to read, and the command loop only when no
// complete command is buffered. That is the real condition, seen through
// /proc/PID/task/TID/syscall, instead of a pause.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "harness.h"

using namespace vm;
using namespace std::string_literals;
using std::chrono::steady_clock;

namespace {

constexpr const char *down = "EVENT SHORTCUT DOWN";
constexpr const char *up = "EVENT SHORTCUT UP";
constexpr const char *pong = "OK PONG";
constexpr milliseconds long_timeout{60000};
constexpr milliseconds no_wait{0};

// Bytes of the helper's lines on its standard output.
constexpr std::size_t down_bytes = 20;  // "EVENT SHORTCUT DOWN\n"
constexpr std::size_t up_bytes = 18;    // "EVENT SHORTCUT UP\n"
constexpr std::size_t pong_bytes = 8;   // "OK PONG\n"
// The smallest pipe the kernel makes: one page. The stalls fill it quickly.
constexpr int one_page_pipe = 4096;

// Letters that are neither the shortcut key used here (A) nor modifiers.
constexpr std::array<int, 20> filler_keys = {KEY_Q, KEY_W, KEY_E, KEY_R, KEY_T, KEY_Y, KEY_U,
                                             KEY_I, KEY_O, KEY_P, KEY_S, KEY_D, KEY_F, KEY_G,
                                             KEY_H, KEY_J, KEY_K, KEY_L, KEY_X, KEY_C};

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Bytes with control characters escaped, for failure messages.
std::string printable(std::string_view bytes, std::size_t limit = 80) {
    std::string out = "\"";
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c >= 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (bytes.size() > limit) {
        out += "...(" + std::to_string(bytes.size()) + " bytes)";
    }
    return out + "\"";
}

std::string joined(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines) {
        text += (text.empty() ? "" : " | ") + line;
    }
    return "[" + text + "]";
}

std::string repeated(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

// A command and the reply it must get.
testing::AssertionResult command(helper_process &helper, const std::string &text,
                                 const std::string &reply) {
    testing::AssertionResult written = write_line(helper, text);
    if (!written) {
        return written;
    }
    return expect_line(helper, reply);
}

bool holds_node(pid_t pid, const std::string &node) {
    return !open_fds_on(pid, node).empty();
}

testing::AssertionResult wait_holds(helper_process &helper, const std::string &node, bool held) {
    if (wait_until([&] { return holds_node(helper.pid, node) == held; }, default_timeout)) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure()
           << "the helper " << (held ? "never opened " : "still holds ") << node;
}

// ---- What the helper's threads are doing -----------------------------------------

// x86-64 system call numbers.
constexpr long sys_write = 1;
constexpr long sys_poll = 7;
constexpr long sys_nanosleep = 35;
constexpr long sys_futex = 202;
constexpr long sys_ppoll = 271;

// One thread of the helper as /proc/PID/task/TID/syscall shows it: the
// system call it sleeps in and its first argument. The kernel writes
// "running" for a thread that is not asleep.
struct thread_call {
    pid_t tid = -1;
    bool asleep = false;
    long number = -1;
    unsigned long long first_argument = 0;
};

std::vector<thread_call> thread_calls(pid_t pid) {
    std::vector<thread_call> calls;
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR *directory = opendir(base.c_str());
    if (directory == nullptr) {
        return calls;
    }
    while (const dirent *entry = readdir(directory)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        thread_call call;
        call.tid = std::atoi(entry->d_name);
        std::istringstream words(read_text(base + "/" + entry->d_name + "/syscall"));
        std::string number, argument;
        if (words >> number >> argument) {
            call.asleep = true;
            call.number = std::strtol(number.c_str(), nullptr, 10);
            call.first_argument = std::strtoull(argument.c_str(), nullptr, 16);
        }
        calls.push_back(call);
    }
    closedir(directory);
    std::sort(calls.begin(), calls.end(),
              [](const thread_call &a, const thread_call &b) { return a.tid < b.tid; });
    return calls;
}

std::string describe_threads(pid_t pid) {
    std::string text;
    for (const thread_call &call : thread_calls(pid)) {
        text += " thread " + std::to_string(call.tid) + (call.tid == pid ? " (main)" : "") + ": ";
        text += call.asleep ? "in system call " + std::to_string(call.number) + " (" +
                                  std::to_string(call.first_argument) + ", ...)"
                            : "running";
        text += ";";
    }
    return text.empty() ? " no threads" : text;
}

std::string wchan(pid_t pid, pid_t tid) {
    const std::string base = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    return read_text(base + "/wchan");
}

// Whether a thread of the helper (the main one, or any other) sleeps in the
// system call `number`, with `first_argument` when that is not negative.
bool thread_sleeps_in(pid_t pid, bool main_thread, long number, long long first_argument = -1) {
    for (const thread_call &call : thread_calls(pid)) {
        if ((call.tid == pid) == main_thread && call.asleep && call.number == number &&
            (first_argument < 0 ||
             call.first_argument == static_cast<unsigned long long>(first_argument))) {
            return true;
        }
    }
    return false;
}

bool writing_to_stdout(pid_t pid, bool main_thread) {
    return thread_sleeps_in(pid, main_thread, sys_write, STDOUT_FILENO);
}

bool helper_idle(pid_t pid) {
    const std::vector<thread_call> calls = thread_calls(pid);
    return !calls.empty() && std::all_of(calls.begin(), calls.end(), [](const thread_call &c) {
        // ThreadSanitizer's background thread sleeps in nanosleep; the
        // helper's own pauses go through clock_nanosleep.
        return c.asleep &&
               (c.number == sys_poll || c.number == sys_ppoll || c.number == sys_nanosleep);
    });
}

std::size_t pipe_bytes(int fd) {
    int bytes = 0;
    if (fd < 0 || ioctl(fd, FIONREAD, &bytes) != 0 || bytes < 0) {
        return 0;
    }
    return static_cast<std::size_t>(bytes);
}

// Reads the helper's lines (into `lines`) until its monitor thread has
// caught up with what was typed, every thread is idle and its standard output
// is empty: then every line it had to say about what it was given has been
// read.
testing::AssertionResult read_until_idle(helper_process &helper, std::vector<std::string> &lines,
                                         test_device *probe = nullptr,
                                         milliseconds timeout = long_timeout) {
    const auto deadline = steady_clock::now() + timeout;
    for (;;) {
        testing::AssertionResult caught_up = wait_monitor_caught_up(helper, probe, timeout);
        const bool idle = caught_up && helper_idle(helper.pid);
        while (auto line = read_line(helper, no_wait)) {
            lines.push_back(*line);
        }
        if (idle && pipe_bytes(helper.stdout_fd) == 0 && helper.stdout_pending.empty()) {
            return testing::AssertionSuccess();
        }
        if (steady_clock::now() > deadline) {
            return testing::AssertionFailure()
                   << "the helper did not become idle within " << timeout.count() << " ms;"
                   << describe_threads(helper.pid) << " lines read: " << lines.size() << "; "
                   << caught_up.message();
        }
        std::this_thread::sleep_for(milliseconds{1});
    }
}

// Nothing more comes from the helper once it has taken everything in.
testing::AssertionResult expect_silence(helper_process &helper) {
    std::vector<std::string> lines;
    testing::AssertionResult idle = read_until_idle(helper, lines);
    if (!idle) {
        return idle;
    }
    if (!lines.empty()) {
        return testing::AssertionFailure() << "expected no further line, got " << joined(lines);
    }
    return testing::AssertionSuccess();
}

// CPU time (user and system) the process has used, in clock ticks.
std::optional<long> cpu_ticks(pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t end_of_name = stat.rfind(')');
    if (end_of_name == std::string::npos) {
        return std::nullopt;
    }
    // After the name: state (field 3) ... utime (14), stime (15).
    std::istringstream fields(stat.substr(end_of_name + 2));
    std::vector<std::string> words;
    for (std::string word; words.size() < 13 && fields >> word;) {
        words.push_back(word);
    }
    if (words.size() < 13) {
        return std::nullopt;
    }
    return std::atol(words[11].c_str()) + std::atol(words[12].c_str());
}

// Share of one processor the idle helper used over `span` (a measurement,
// not a condition: the test compares it only with a generous bound).
std::optional<double> idle_cpu_share(pid_t pid, milliseconds span, long &ticks) {
    const auto before = cpu_ticks(pid);
    std::this_thread::sleep_for(span);
    const auto after = cpu_ticks(pid);
    if (!before || !after) {
        return std::nullopt;
    }
    ticks = *after - *before;
    const double available =
        static_cast<double>(sysconf(_SC_CLK_TCK)) * static_cast<double>(span.count()) / 1000.0;
    return static_cast<double>(ticks) / available;
}

// ---- Reading a device's stream -----------------------------------------------------

struct stream_summary {
    std::size_t events = 0;
    bool dropped = false;  // SYN_DROPPED came
    std::vector<input_event> after_drop;
};

// Everything queued on our own reader of a node, without waiting.
stream_summary read_queued(event_node &reader) {
    stream_summary summary;
    while (auto event = read_event(reader, no_wait)) {
        ++summary.events;
        if (event->type == EV_SYN && event->code == SYN_DROPPED) {
            summary.dropped = true;
            summary.after_drop.clear();
        } else if (summary.dropped) {
            summary.after_drop.push_back(*event);
        }
    }
    return summary;
}

bool has_key_event(const std::vector<input_event> &events, int code, int value) {
    return std::any_of(events.begin(), events.end(), [&](const input_event &e) {
        return e.type == EV_KEY && e.code == code && e.value == value;
    });
}

// The event lines among `lines` alternate DOWN, UP, DOWN, ... from a DOWN;
// `reply` lines may come between them and are counted.
testing::AssertionResult alternate_from_down(const std::vector<std::string> &lines,
                                             const std::string &reply, int &replies) {
    replies = 0;
    const char *next = down;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == reply) {
            ++replies;
            continue;
        }
        if (lines[i] != next) {
            return testing::AssertionFailure() << "line " << i << " is " << printable(lines[i])
                                               << " where \"" << next << "\" was due";
        }
        next = next == down ? up : down;
    }
    return testing::AssertionSuccess();
}

std::string last_event_line(const std::vector<std::string> &lines) {
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (line->rfind("EVENT ", 0) == 0) {
            return *line;
        }
    }
    return "";
}

// ---- A parent that stops reading -------------------------------------------------

// Waits until the helper answered what was just typed or sent with `bytes`
// more on its standard output, or until a thread of it (the monitor thread,
// or the main one) is blocked writing them: the line does not fit in what is
// left of the pipe (one page, nothing read from it, so a write either joins
// the page or waits for room), and the thread sleeps in write(1, ...).
testing::AssertionResult settle(helper_process &helper, std::size_t before, std::size_t bytes,
                                bool main_thread, bool &blocked) {
    const int capacity = fcntl(helper.stdout_fd, F_GETPIPE_SZ);
    const bool fits = capacity > 0 && before + bytes <= static_cast<std::size_t>(capacity);
    const auto stuck = [&] {
        return !fits && pipe_bytes(helper.stdout_fd) == before &&
               writing_to_stdout(helper.pid, main_thread);
    };
    wait_until([&] { return pipe_bytes(helper.stdout_fd) != before || stuck(); }, default_timeout,
               milliseconds{1});
    const std::size_t now = pipe_bytes(helper.stdout_fd);
    if (now == before + bytes) {
        blocked = false;
        return testing::AssertionSuccess();
    }
    if (stuck()) {
        blocked = true;
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure()
           << "expected " << bytes << " more bytes on the helper's standard output (" << before
           << " there, " << (fits ? "room" : "no room") << " for them) or a thread stuck writing "
           << "them; the pipe holds " << now << ";" << describe_threads(helper.pid);
}

// The start of a stall: a keyboard, the helper serving with the shortcut A
// (no modifiers), and its standard output in a pipe of one page.
testing::AssertionResult start_stalling(test_device &keyboard, helper_process &helper) {
    testing::AssertionResult result = create_device(keyboard, keyboard_spec("stall keyboard"));
    if (result) {
        result = start_serving(helper);
    }
    if (result) {
        result = command(helper, "SHORTCUT 30 0 0 0 0", "OK SHORTCUT capture=1");
    }
    if (result && fcntl(helper.stdout_fd, F_SETPIPE_SZ, one_page_pipe) != one_page_pipe) {
        return testing::AssertionFailure() << "F_SETPIPE_SZ " << one_page_pipe << " failed";
    }
    return result;
}

struct fill_figures {
    int presses = 0;  // of the shortcut key
    int pings = 0;
    std::size_t bytes_waiting = 0;
    std::string wchan;
};

// Types taps of the shortcut key `key` (no modifiers) without reading, each
// answered by DOWN and UP, until the monitor thread blocks writing the line
// wanted: DOWN (the shortcut then stays active in its view) or UP. A PING
// or two, answered with a shorter line, lines the pipe up for that.
testing::AssertionResult fill_until_blocked(helper_process &helper, test_device &keyboard, int key,
                                            bool on_down, fill_figures &figures) {
    const int capacity = fcntl(helper.stdout_fd, F_GETPIPE_SZ);
    if (capacity <= 0) {
        return testing::AssertionFailure() << "F_GETPIPE_SZ failed";
    }
    const auto tap_half = [&](int value, std::size_t bytes, bool &blocked) {
        const std::size_t before = pipe_bytes(helper.stdout_fd);
        testing::AssertionResult typed = press_key(keyboard, key, value);
        if (!typed) {
            return typed;
        }
        figures.presses += value;
        return settle(helper, before, bytes, false, blocked);
    };
    for (;;) {
        const std::size_t size = static_cast<std::size_t>(capacity);
        const std::size_t room = size - std::min(pipe_bytes(helper.stdout_fd), size);
        bool blocked = false;
        const bool last_tap =
            on_down ? room < down_bytes : room >= down_bytes && room < down_bytes + up_bytes;
        const bool pad = on_down
                             ? room >= down_bytes && room < down_bytes + up_bytes
                             : room >= down_bytes + up_bytes && room < 2 * down_bytes + up_bytes;
        if (pad) {
            const std::size_t before = pipe_bytes(helper.stdout_fd);
            testing::AssertionResult sent = write_line(helper, "PING");
            if (!sent) {
                return sent;
            }
            ++figures.pings;
            testing::AssertionResult answered = settle(helper, before, pong_bytes, true, blocked);
            if (!answered || blocked) {
                return answered ? testing::AssertionFailure() << "the PONG found no room"
                                : answered;
            }
            continue;
        }
        if (!on_down && room < down_bytes) {
            return testing::AssertionFailure() << "only " << room << " bytes of room to start with";
        }
        testing::AssertionResult pressed = tap_half(1, down_bytes, blocked);
        if (!pressed) {
            return pressed;
        }
        if (blocked != (on_down && last_tap)) {
            return testing::AssertionFailure()
                   << "the DOWN after " << figures.presses << " presses "
                   << (blocked ? "blocked" : "fitted") << " with " << room << " bytes of room";
        }
        if (!blocked) {
            testing::AssertionResult released = tap_half(0, up_bytes, blocked);
            if (!released) {
                return released;
            }
            if (blocked != last_tap) {
                return testing::AssertionFailure()
                       << "the UP after " << figures.presses << " presses "
                       << (blocked ? "blocked" : "fitted");
            }
        }
        if (blocked) {
            figures.bytes_waiting = pipe_bytes(helper.stdout_fd);
            for (const thread_call &call : thread_calls(helper.pid)) {
                if (call.tid != helper.pid) {
                    figures.wchan = wchan(helper.pid, call.tid);
                }
            }
            return testing::AssertionSuccess();
        }
    }
}

// Types the filler keys: 80 key events and sync reports (120 events with the
// MSC_SCAN reports the helper's mask leaves out), more than a keyboard's
// queue holds, so whatever was typed before them and not read is gone from
// the queue.
testing::AssertionResult type_filler(test_device &keyboard, int &events) {
    for (int code : filler_keys) {
        testing::AssertionResult typed = tap_key(keyboard, code);
        if (!typed) {
            return typed;
        }
        events += 6;  // MSC_SCAN, EV_KEY, SYN_REPORT, twice
    }
    return testing::AssertionSuccess();
}

struct stall_case {
    const char *name;
    bool blocked_on_down;  // the monitor thread blocks writing DOWN (else UP)
    bool held_at_end;      // the stall ends with the shortcut key held down
};

class FaultStall : public testing::TestWithParam<stall_case> {};

// The helper's monitor thread blocks writing a line while the parent does
// not read; meanwhile taps of the shortcut and then more than a keyboard
// queue's worth of other keys are typed, so the kernel drops the unread
// events, the last shortcut release among them. When the parent reads
// again, the lines say what the keyboard now says: DOWN and UP alternate,
// the last one is UP unless the key is still held (and then its release
// gives UP), nothing is made up, and the next press gives DOWN.
TEST_P(FaultStall, ShortcutStateIsRightWhenTheParentReadsAgain) {
    const stall_case &c = GetParam();
    constexpr int stall_taps = 10;
    test_device keyboard;
    helper_process helper;
    ASSERT_TRUE(start_stalling(keyboard, helper));

    fill_figures fill;
    ASSERT_TRUE(fill_until_blocked(helper, keyboard, KEY_A, c.blocked_on_down, fill));
    const int presses_before_stall = fill.presses;

    // The stall: our own reader of the node, opened now, shares the fate of
    // the helper's descriptor, which has nothing unread either.
    event_node reader;
    ASSERT_TRUE(open_event_node(reader, keyboard.node));
    ASSERT_TRUE(mask_like_a_watched_keyboard(reader));
    int stall_events = 0;
    int presses = fill.presses;
    if (c.blocked_on_down) {
        ASSERT_TRUE(release_key(keyboard, KEY_A));
        stall_events += 3;
    }
    for (int tap = 0; tap < stall_taps; ++tap) {
        ASSERT_TRUE(tap_key(keyboard, KEY_A));
        ++presses;
        stall_events += 6;
    }
    if (c.held_at_end) {
        ASSERT_TRUE(press_key(keyboard, KEY_A));
        ++presses;
        stall_events += 3;
    }
    ASSERT_TRUE(type_filler(keyboard, stall_events));
    EXPECT_TRUE(writing_to_stdout(helper.pid, false))
        << "the monitor thread no longer waits to write;" << describe_threads(helper.pid);
    const stream_summary seen = read_queued(reader);

    std::vector<std::string> lines;
    ASSERT_TRUE(read_until_idle(helper, lines));
    int pongs = 0;
    EXPECT_TRUE(alternate_from_down(lines, pong, pongs)) << joined(lines);
    EXPECT_EQ(pongs, fill.pings);
    const std::string expected_last = c.blocked_on_down && c.held_at_end ? down : up;
    EXPECT_EQ(last_event_line(lines), expected_last);
    const long downs = std::count(lines.begin(), lines.end(), down);
    std::cout << "      " << presses_before_stall << " presses of the shortcut filled the "
              << one_page_pipe << "-byte pipe (" << fill.bytes_waiting << " bytes waiting, "
              << fill.pings << " PONGs among them, the monitor thread blocked writing "
              << (c.blocked_on_down ? "DOWN" : "UP") << " in "
              << (fill.wchan.empty() ? "?" : fill.wchan) << "); " << stall_events
              << " events typed during the stall, " << presses - presses_before_stall
              << " of them shortcut presses; " << downs << " DOWN lines for " << presses
              << " presses: " << presses - downs << " lost; our reader "
              << (seen.dropped ? "got SYN_DROPPED" : "got no SYN_DROPPED") << " and kept "
              << seen.after_drop.size() << " events after it\n";
    EXPECT_TRUE(seen.dropped) << "the stall did not overflow the keyboard's queue";
    EXPECT_FALSE(has_key_event(seen.after_drop, KEY_A, 0))
        << "the last release of the shortcut key was not pushed out of the queue";
    // Every press before the stall gave its DOWN; those of the stall went
    // with the overflowing queue, and the key state asked afterwards made
    // none up.
    EXPECT_EQ(downs, presses_before_stall) << joined(lines);

    if (c.held_at_end) {
        ASSERT_TRUE(release_key(keyboard, KEY_A));
        if (expected_last == down) {
            EXPECT_TRUE(expect_line(helper, up));
        }
    }
    ASSERT_TRUE(press_key(keyboard, KEY_A));
    EXPECT_TRUE(expect_line(helper, down)) << "the next press of the shortcut did not match";
    ASSERT_TRUE(release_key(keyboard, KEY_A));
    EXPECT_TRUE(expect_line(helper, up));
    EXPECT_TRUE(expect_silence(helper));
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultStall,
                         testing::Values(stall_case{"BlockedOnDownThenReleased", true, false},
                                         stall_case{"BlockedOnDownStillHeld", true, true},
                                         stall_case{"BlockedOnUpThenReleased", false, false},
                                         stall_case{"BlockedOnUpPressedAgainAndHeld", false, true}),
                         [](const auto &test) { return std::string(test.param.name); });

// Both threads stall: the replies to PINGs fill the pipe, so the main thread
// blocks writing one, holding the output; the monitor thread blocks waiting
// for it with an UP, which proves that it took in the Shift pressed before.
// Shift is let go during the stall and its release is lost to the overflow;
// once the parent reads again, a shortcut without modifiers must match.
TEST(FaultStallModifier, ModifierReleasedDuringTheStallIsNotLeftDown) {
    test_device keyboard;
    helper_process helper;
    ASSERT_TRUE(start_stalling(keyboard, helper));
    ASSERT_TRUE(press_key(keyboard, KEY_A));
    ASSERT_TRUE(expect_line(helper, down));
    ASSERT_TRUE(press_key(keyboard, KEY_LEFTSHIFT));

    const int pings = one_page_pipe / static_cast<int>(pong_bytes) + 8;
    ASSERT_TRUE(write_raw(helper, repeated("PING\n", pings)));
    ASSERT_TRUE(wait_until([&] { return writing_to_stdout(helper.pid, true); }, default_timeout))
        << "the main thread never blocked writing a reply;" << describe_threads(helper.pid);
    ASSERT_TRUE(release_key(keyboard, KEY_A));
    ASSERT_TRUE(
        wait_until([&] { return thread_sleeps_in(helper.pid, false, sys_futex); }, default_timeout))
        << "the monitor thread never waited for the output;" << describe_threads(helper.pid);

    event_node reader;
    ASSERT_TRUE(open_event_node(reader, keyboard.node));
    ASSERT_TRUE(mask_like_a_watched_keyboard(reader));
    ASSERT_TRUE(release_key(keyboard, KEY_LEFTSHIFT));
    int stall_events = 3;
    ASSERT_TRUE(type_filler(keyboard, stall_events));
    const stream_summary seen = read_queued(reader);
    EXPECT_TRUE(seen.dropped) << "the stall did not overflow the keyboard's queue";
    EXPECT_FALSE(has_key_event(seen.after_drop, KEY_LEFTSHIFT, 0))
        << "the release of Shift was not pushed out of the queue";

    std::vector<std::string> lines;
    ASSERT_TRUE(read_until_idle(helper, lines));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), pong), pings);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), up), 1) << joined(lines);
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(pings) + 1);
    std::cout << "      " << pings << " PINGs and a release of the shortcut stalled both threads; "
              << stall_events << " events typed during the stall, the release of Shift among "
              << "them; our reader " << (seen.dropped ? "got SYN_DROPPED" : "got no SYN_DROPPED")
              << "; " << lines.size() << " lines read afterwards\n";

    ASSERT_TRUE(press_key(keyboard, KEY_A));
    EXPECT_TRUE(expect_line(helper, down)) << "Shift is still down in the helper's view";
    ASSERT_TRUE(release_key(keyboard, KEY_A));
    EXPECT_TRUE(expect_line(helper, up));
}

struct stalled_signal_case {
    const char *name;
    bool monitor_blocked;  // an event fills the pipe (else a reply does)
    // Then a SHORTCUT that changes the devices watched, which the main
    // thread hands to the blocked monitor thread and waits for.
    bool shortcut_waiting;
};

// Bytes written to the helper's standard input that it has not read yet.
int unread_input(const helper_process &helper) {
    int bytes = -1;
    return ioctl(helper.stdin_fd, FIONREAD, &bytes) == 0 ? bytes : -1;
}

class FaultStallSignal : public testing::TestWithParam<stalled_signal_case> {};

// A stop signal while the parent reads nothing and a line of the helper
// waits for room: the helper still shuts down and exits 0, without waiting
// for the parent to read what it could not write. When it does not, the
// test says where its threads are and what happens once the parent reads.
TEST_P(FaultStallSignal, StopSignalEndsTheHelperThoughNothingIsRead) {
    const stalled_signal_case &c = GetParam();
    constexpr milliseconds generous{10000};
    test_device keyboard;
    helper_process helper;
    ASSERT_TRUE(start_stalling(keyboard, helper));
    if (c.monitor_blocked) {
        fill_figures fill;
        ASSERT_TRUE(fill_until_blocked(helper, keyboard, KEY_A, false, fill));
        if (c.shortcut_waiting) {
            ASSERT_TRUE(write_line(helper, "SHORTCUT 275 0 0 0 0"));
            ASSERT_TRUE(wait_until(
                [&] {
                    return unread_input(helper) == 0 &&
                           (thread_sleeps_in(helper.pid, true, sys_poll) ||
                            thread_sleeps_in(helper.pid, true, sys_ppoll));
                },
                default_timeout))
                << "the main thread did not take the command and wait;"
                << describe_threads(helper.pid);
        }
    } else {
        ASSERT_TRUE(write_raw(
            helper, repeated("PING\n", one_page_pipe / static_cast<int>(pong_bytes) + 8)));
        ASSERT_TRUE(
            wait_until([&] { return writing_to_stdout(helper.pid, true); }, default_timeout))
            << "the main thread never blocked writing a reply;" << describe_threads(helper.pid);
    }

    ASSERT_TRUE(send_signal(helper, SIGTERM));
    const auto sent = steady_clock::now();
    const auto status = wait_exit(helper, generous);
    if (!status) {
        const std::string threads = describe_threads(helper.pid);
        const bool keyboard_left = find_input_device(virtual_keyboard_name).has_value();
        const auto reading = steady_clock::now();
        std::size_t lines = 0;
        while (read_line(helper, generous)) {
            ++lines;
        }
        const auto late = wait_exit(helper, generous);
        FAIL() << "the helper did not end within " << generous.count()
               << " ms of SIGTERM while its standard output was full;" << threads
               << " its virtual keyboard " << (keyboard_left ? "was still there" : "was gone")
               << "; once the parent read again (" << lines << " lines) it "
               << (late ? describe(*late) + " " + std::to_string(elapsed_ms(reading)) + " ms later"
                        : "still did not end");
    }
    const long gone_ms = elapsed_ms(sent);
    EXPECT_TRUE(status->exited && status->code == 0) << describe(*status);
    if (!c.monitor_blocked) {
        // The signal ends the main thread's write; the monitor thread polls.
        EXPECT_LE(gone_ms, shutdown_bound.count()) << "the shutdown took too long";
    }
    EXPECT_TRUE(wait_device_gone(virtual_keyboard_name));
    if (c.shortcut_waiting) {
        std::vector<std::string> lines;
        while (auto line = read_line(helper)) {
            lines.push_back(*line);
        }
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "OK SHORTCUT capture=1") +
                      std::count(lines.begin(), lines.end(), "OK SHORTCUT capture=0"),
                  0)
            << "a reply to the SHORTCUT the monitor thread never carried out";
    }
    std::cout << "      SIGTERM with " << (c.monitor_blocked ? "an event" : "a reply")
              << " waiting for room in the pipe: " << describe(*status) << " after " << gone_ms
              << " ms, nothing read\n";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultStallSignal,
    testing::Values(stalled_signal_case{"MonitorBlockedOnAnEvent", true, false},
                    stalled_signal_case{"ShortcutWaitingForTheBlockedMonitor", true, true},
                    stalled_signal_case{"MainBlockedOnAReply", false, false}),
    [](const auto &test) { return std::string(test.param.name); });

// ---- Keyboards that vanish -----------------------------------------------------------

// What the helper's descriptors are open on, sorted: a rescan opens the
// keyboards again under other numbers, and pipes differ only in their inode.
std::vector<std::string> descriptor_targets(pid_t pid) {
    std::vector<std::string> targets;
    for (const fd_entry &entry : open_fds(pid)) {
        targets.push_back(entry.target.rfind("pipe:", 0) == 0 ? "pipe" : entry.target);
    }
    std::sort(targets.begin(), targets.end());
    return targets;
}

// A keyboard unplugged with the shortcut and two modifiers down on it: the
// input core releases them, and the helper either reads those releases (an
// UP) or finds the device gone and rescans (the shortcut ends silently).
// Either way nothing stays down: the shortcut without modifiers then fires
// from the other keyboard.
TEST(FaultUnplug, KeyboardGoneWithKeysDownLeavesNothingDown) {
    test_device resident, doomed;
    ASSERT_TRUE(create_device(resident, keyboard_spec("resident keyboard")));
    ASSERT_TRUE(create_device(doomed, keyboard_spec("doomed keyboard")));
    helper_process helper;
    ASSERT_TRUE(start_serving(helper));
    ASSERT_TRUE(command(helper, "SHORTCUT 30 0 0 0 0", "OK SHORTCUT capture=1"));
    const std::size_t descriptors = open_fds(helper.pid).size();
    ASSERT_TRUE(press_key(doomed, KEY_A));
    ASSERT_TRUE(expect_line(helper, down));
    for (int code : {KEY_LEFTSHIFT, KEY_LEFTCTRL, KEY_B}) {
        ASSERT_TRUE(press_key(doomed, code));
    }
    ASSERT_TRUE(expect_silence(helper));  // all taken in: Shift and Ctrl are down

    ASSERT_TRUE(destroy_device(doomed));
    ASSERT_TRUE(wait_holds(helper, doomed.node, false));
    std::vector<std::string> lines;
    ASSERT_TRUE(read_until_idle(helper, lines));
    EXPECT_TRUE(lines.empty() || lines == std::vector<std::string>{up}) << joined(lines);
    EXPECT_EQ(open_fds(helper.pid).size(), descriptors - 2);
    std::cout << "      unplugged with A, Shift, Ctrl and B down: "
              << (lines.empty() ? "the rescan ended the shortcut silently"
                                : "the kernel's releases reached the helper (UP)")
              << "\n";

    ASSERT_TRUE(press_key(resident, KEY_A));
    EXPECT_TRUE(expect_line(helper, down)) << "a key of the unplugged keyboard is still down";
    ASSERT_TRUE(release_key(resident, KEY_A));
    EXPECT_TRUE(expect_line(helper, up));
}

// A directory of the test's own, with a copy of each node (the same device
// number, made with mknod), to be mounted over /dev/input for the helper:
// when a device goes, its copy stays, so the helper's directory watch sees
// nothing. The destructor removes the directory.
struct node_copies {
    std::string directory = "/tmp/input-copies";

    node_copies() = default;
    node_copies(const node_copies &) = delete;
    node_copies &operator=(const node_copies &) = delete;
    ~node_copies() {
        if (DIR *copies = opendir(directory.c_str())) {
            while (const dirent *entry = readdir(copies)) {
                if (entry->d_name[0] != '.') {
                    unlink((directory + "/" + entry->d_name).c_str());
                }
            }
            closedir(copies);
        }
        rmdir(directory.c_str());
    }
};

testing::AssertionResult copy_nodes(node_copies &copies, const std::vector<std::string> &nodes) {
    if (mkdir(copies.directory.c_str(), 0755) != 0) {
        return testing::AssertionFailure() << "mkdir " << copies.directory << ": " << errno;
    }
    for (const std::string &node : nodes) {
        struct stat status {};
        const std::string copy = copies.directory + node.substr(node.rfind('/'));
        if (stat(node.c_str(), &status) != 0 ||
            mknod(copy.c_str(), S_IFCHR | 0600, status.st_rdev) != 0) {
            return testing::AssertionFailure() << "copying " << node << ": " << errno;
        }
    }
    return testing::AssertionSuccess();
}

// The helper's /dev/input holds copies of the nodes, so a keyboard that goes
// away shows only on its descriptor (POLLHUP, ENODEV), with no directory
// event: that alone must lead to the rescan that finds it gone.
TEST(FaultUnplug, KeyboardErrorWithoutADirectoryEventLeadsToARescan) {
    test_device keyboard;
    ASSERT_TRUE(create_device(keyboard, keyboard_spec("doomed keyboard")));
    node_copies copies;
    ASSERT_TRUE(copy_nodes(copies, {keyboard.node}));
    spawn_options options;
    options.mounts = {{copies.directory, "/dev/input"}};
    helper_process helper;
    ASSERT_TRUE(start_serving(helper, options));
    ASSERT_TRUE(command(helper, "SHORTCUT 30 0 0 0 0", "OK SHORTCUT capture=1"));
    ASSERT_TRUE(tap_key(keyboard, KEY_A));
    ASSERT_TRUE(expect_line(helper, down));
    ASSERT_TRUE(expect_line(helper, up));
    // Nothing is held, so the kernel queues no releases: the descriptor only
    // hangs up.
    ASSERT_TRUE(destroy_device(keyboard));
    EXPECT_TRUE(expect_line(helper, "EVENT CAPTURE UNAVAILABLE"));
    EXPECT_TRUE(command(helper, "SHORTCUT 30 0 0 0 0", "OK SHORTCUT capture=0"));
    EXPECT_TRUE(open_fds_on(helper.pid, "/dev/input/").empty());
}

// Hundreds of keyboards and mice come and go, each keyboard with keys down
// when it goes, while the shortcut is typed on a keyboard that stays. The
// helper does not crash, holds as many descriptors afterwards as before,
// answers, matches the shortcut, and is idle again.
TEST(FaultUnplug, HundredsOfPlugCyclesWhileTyping) {
    constexpr int cycles = 300;
    constexpr milliseconds idle_span{3000};
    test_device resident;
    ASSERT_TRUE(create_device(resident, keyboard_spec("resident keyboard")));
    helper_process helper;
    ASSERT_TRUE(start_serving(helper));
    ASSERT_TRUE(command(helper, "SHORTCUT 30 0 0 0 0", "OK SHORTCUT capture=1"));
    ASSERT_TRUE(expect_silence(helper));
    const std::vector<std::string> baseline = descriptor_targets(helper.pid);
    long idle_ticks_before = 0;
    const auto share_before = idle_cpu_share(helper.pid, idle_span, idle_ticks_before);
    const auto busy_before = cpu_ticks(helper.pid);

    std::map<std::string, int> lines;
    int shortcut_taps = 0;
    const auto started = steady_clock::now();
    for (int cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        const bool keyboard = cycle % 2 == 0;
        test_device device;
        ASSERT_TRUE(create_device(
            device, keyboard ? keyboard_spec("cycled keyboard") : mouse_spec("cycled mouse")));
        if (keyboard) {
            // Typed once the plug's rescans are over (a rescan loses what is
            // typed meanwhile, and the plug makes two directory events), and
            // taken in before the new keyboard's modifiers go down: there is
            // one key table for all keyboards, and the monitor may read the
            // new keyboard's queue before the resident's, so a Shift held
            // there would rightly block the shortcut.
            ASSERT_TRUE(wait_holds(helper, device.node, true));
            std::vector<std::string> taken;
            ASSERT_TRUE(read_until_idle(helper, taken, &resident));
            std::vector<std::string> tapped;
            ASSERT_TRUE(tap_key(resident, KEY_A));
            ASSERT_TRUE(read_until_idle(helper, tapped, &resident));
            EXPECT_EQ(tapped, (std::vector<std::string>{down, up})) << "the tap between two plugs";
            taken.insert(taken.end(), tapped.begin(), tapped.end());
            for (const std::string &line : taken) {
                ++lines[line];
            }
            for (int code : {KEY_LEFTSHIFT, KEY_RIGHTALT, KEY_B}) {
                ASSERT_TRUE(press_key(device, code));
            }
        } else {
            // Typed while the rescan the mouse's plug caused may still run.
            ASSERT_TRUE(tap_key(resident, KEY_A));
            ASSERT_TRUE(write_event(device, EV_REL, REL_X, 5));
            ASSERT_TRUE(write_event(device, EV_SYN, SYN_REPORT, 0));
            ASSERT_TRUE(press_key(device, BTN_LEFT));
        }
        ++shortcut_taps;
        ASSERT_TRUE(destroy_device(device));
        while (auto line = read_line(helper, no_wait)) {
            ++lines[*line];
        }
    }
    const long cycling_ms = elapsed_ms(started);
    std::vector<std::string> rest;
    ASSERT_TRUE(read_until_idle(helper, rest, &resident));
    for (const std::string &line : rest) {
        ++lines[line];
    }
    const auto busy_after = cpu_ticks(helper.pid);
    ASSERT_TRUE(is_running(helper)) << "the helper died during the cycles";
    for (const auto &[line, count] : lines) {
        EXPECT_TRUE(line == down || line == up) << count << " times " << printable(line);
    }

    // The taps between two plugs each gave their pair; those typed beside a
    // mouse's rescan may have lost their press, or their release.
    EXPECT_GE(lines[up], cycles / 2);
    EXPECT_LE(lines[up], lines[down]);
    EXPECT_LE(lines[down], shortcut_taps);
    const std::vector<std::string> after = descriptor_targets(helper.pid);
    EXPECT_EQ(after, baseline) << "descriptors before and after the cycles differ";
    ASSERT_TRUE(command(helper, "PING", pong));
    ASSERT_TRUE(press_key(resident, KEY_A));
    EXPECT_TRUE(expect_line(helper, down));
    ASSERT_TRUE(release_key(resident, KEY_A));
    EXPECT_TRUE(expect_line(helper, up));
    ASSERT_TRUE(expect_silence(helper));

    long idle_ticks_after = 0;
    const auto share_after = idle_cpu_share(helper.pid, idle_span, idle_ticks_after);
    ASSERT_TRUE(share_before && share_after && busy_before && busy_after);
    std::cout << "      " << cycles << " plug cycles (" << cycles / 2
              << " keyboards with keys down "
              << "when unplugged, " << cycles / 2 << " mice) in " << cycling_ms << " ms; "
              << shortcut_taps << " shortcut taps on the resident keyboard gave " << lines[down]
              << " DOWN and " << lines[up] << " UP (" << shortcut_taps - lines[down]
              << " lost to rescans); " << baseline.size() << " descriptors before, " << after.size()
              << " after; CPU " << *busy_after - *busy_before
              << " ticks during the cycles; idle over " << idle_span.count()
              << " ms: " << idle_ticks_before << " ticks (" << 100.0 * *share_before
              << "% of a CPU) before, " << idle_ticks_after << " ticks (" << 100.0 * *share_after
              << "%) after\n";
    EXPECT_LT(*share_after, 0.10) << "the helper keeps a processor busy after the cycles";
}

// ---- Stop signals during a paste, and a parent killed outright ---------------------

const std::vector<std::array<int, 3>> ctrl_v = {{EV_KEY, KEY_LEFTCTRL, 1}, {EV_KEY, KEY_V, 1},
                                                {EV_SYN, SYN_REPORT, 0},   {EV_KEY, KEY_V, 0},
                                                {EV_KEY, KEY_LEFTCTRL, 0}, {EV_SYN, SYN_REPORT, 0}};

std::string describe(const std::vector<input_event> &events) {
    std::string text;
    for (const input_event &event : events) {
        text += " " + vm::describe(event);
    }
    return text.empty() ? " nothing" : text;
}

long long stamp_us(const input_event &event) {
    return 1000000LL * event.input_event_sec + event.input_event_usec;
}

bool is_ctrl_v(const std::vector<input_event> &events) {
    if (events.size() != ctrl_v.size()) {
        return false;
    }
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].type != ctrl_v[i][0] || events[i].code != ctrl_v[i][1] ||
            events[i].value != ctrl_v[i][2]) {
            return false;
        }
    }
    return true;
}

class FaultSignalDuringPaste : public testing::TestWithParam<int> {};

// The signal comes right after PASTE is written, or once the virtual
// keyboard has delivered Ctrl+V's press. A paste that has begun completes
// ("OK PASTE" and both releases), one that had not begun never starts; the
// helper exits 0 and its keyboard's stream, read to the device's end, holds
// the whole Ctrl+V or nothing: no key is left down.
TEST_P(FaultSignalDuringPaste, PasteCompletesThenTheHelperExitsZero) {
    const int signal = GetParam();
    constexpr int rounds = 4;
    for (const bool after_press : {false, true}) {
        int begun = 0;
        int while_held = 0;
        long slowest_exit_ms = 0;
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE((after_press ? "after the press, round "s : "right after PASTE, round "s) +
                         std::to_string(round));
            helper_process helper;
            ASSERT_TRUE(start_serving(helper));
            std::string node;
            ASSERT_TRUE(wait_event_node(virtual_keyboard_name, node));
            event_node reader;
            ASSERT_TRUE(open_event_node(reader, node));
            ASSERT_TRUE(write_line(helper, "PASTE"));
            std::vector<input_event> events;
            if (after_press) {
                ASSERT_TRUE(read_frame(reader, events));
                pollfd more{reader.fd, POLLIN, 0};
                while_held += reader.pending.empty() && poll(&more, 1, 0) == 0 ? 1 : 0;
            }
            ASSERT_TRUE(send_signal(helper, signal));
            const auto sent = steady_clock::now();
            while (auto event = read_event(reader, milliseconds{10000})) {
                events.push_back(*event);
            }
            std::vector<std::string> lines;
            while (auto line = read_line(helper)) {
                lines.push_back(*line);
            }
            ASSERT_TRUE(expect_exit(helper, 0));
            slowest_exit_ms = std::max(slowest_exit_ms, elapsed_ms(sent));
            EXPECT_TRUE(expect_no_stderr(helper));
            const bool pasted = !events.empty();
            begun += pasted ? 1 : 0;
            if (pasted || after_press) {
                ASSERT_TRUE(is_ctrl_v(events))
                    << "the virtual keyboard delivered" << describe(events);
                // A signal during the 12 ms hold does not shorten it.
                EXPECT_GE(stamp_us(events[3]) - stamp_us(events[1]), 12000)
                    << "V's release was stamped too soon after its press";
                EXPECT_EQ(lines, std::vector<std::string>{"OK PASTE"});
            } else {
                EXPECT_TRUE(lines.empty()) << joined(lines);
            }
            ASSERT_TRUE(wait_device_gone(virtual_keyboard_name));
        }
        if (after_press) {
            EXPECT_EQ(begun, rounds);
        }
        EXPECT_LE(slowest_exit_ms, shutdown_bound.count()) << "a shutdown took too long";
        std::cout << "      " << signal_name(signal)
                  << (after_press ? " after Ctrl+V's press: " : " right after PASTE: ") << begun
                  << " of " << rounds << " pastes had begun and completed";
        if (after_press) {
            std::cout << ", " << while_held << " with the signal sent while Ctrl+V was held";
        }
        std::cout << "; exit at most " << slowest_exit_ms << " ms after the signal\n";
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultSignalDuringPaste, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int> &param) {
                             return signal_name(param.param);
                         });

// The parent dies by SIGKILL, in three states of the helper: waiting for a
// command, pasting, and with the shortcut held. The kernel's SIGTERM (the
// parent-death signal) ends it with status 0 and its virtual keyboard goes.
TEST(FaultParentKilled, HelperEndsAtOnce) {
    enum class state { waiting, pasting, shortcut_held };
    test_device keyboard;
    ASSERT_TRUE(create_device(keyboard, keyboard_spec("test keyboard")));
    for (const state s : {state::waiting, state::pasting, state::shortcut_held}) {
        const char *name = s == state::waiting   ? "waiting for a command"
                           : s == state::pasting ? "pasting"
                                                 : "with the shortcut held";
        SCOPED_TRACE(name);
        helper_process helper;
        spawn_options options;
        options.via_intermediate = true;
        ASSERT_TRUE(start_serving(helper, options));
        ASSERT_TRUE(command(helper, "SHORTCUT 30 0 0 0 0", "OK SHORTCUT capture=1"));
        if (s == state::pasting) {
            ASSERT_TRUE(write_line(helper, "PASTE"));
        } else if (s == state::shortcut_held) {
            ASSERT_TRUE(press_key(keyboard, KEY_A));
            ASSERT_TRUE(expect_line(helper, down));
        }
        ASSERT_TRUE(end_intermediate(helper));
        const auto killed = steady_clock::now();
        ASSERT_TRUE(expect_exit(helper, 0, shutdown_bound));
        const long gone_ms = elapsed_ms(killed);
        EXPECT_TRUE(wait_device_gone(virtual_keyboard_name));
        std::cout << "      parent killed " << name << ": the helper exited 0 after " << gone_ms
                  << " ms\n";
        if (s == state::shortcut_held) {
            ASSERT_TRUE(release_key(keyboard, KEY_A));
        }
    }
}

// ---- The stop pipe's wake ----------------------------------------------------------

constexpr const char *polls_library = "/opt/orlune/monitor_polls.so";

// One poll of the helper's, as monitor_polls.so logs it: the descriptors it
// waited on and, once it returned, its result and the descriptors with
// events.
struct logged_poll {
    bool main_thread = false;
    int timeout = 0;
    std::vector<int> fds;
    bool returned = false;
    int result = 0;
    std::map<int, int> events;  // descriptor: revents
};

std::vector<logged_poll> read_poll_log(const std::string &path) {
    std::vector<logged_poll> polls;
    std::map<bool, std::size_t> open_poll;  // per thread kind, the poll not yet returned
    std::istringstream lines(read_text(path));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string thread;
        std::string what;
        words >> thread >> what;
        const bool main_thread = thread == "main";
        if (what == "enter") {
            logged_poll poll;
            poll.main_thread = main_thread;
            words >> poll.timeout;
            for (int fd = 0; words >> fd;) {
                poll.fds.push_back(fd);
            }
            open_poll[main_thread] = polls.size();
            polls.push_back(poll);
        } else if (what == "return" && open_poll.count(main_thread) != 0) {
            logged_poll &poll = polls[open_poll[main_thread]];
            poll.returned = true;
            words >> poll.result;
            for (std::string entry; words >> entry;) {
                const std::size_t colon = entry.find(':');
                poll.events[std::stoi(entry.substr(0, colon))] = std::stoi(entry.substr(colon + 1));
            }
            open_poll.erase(main_thread);
        }
    }
    return polls;
}

// The stop pipe's read end: what the command loop waits on beside standard
// input. -1 when it waits on standard input alone.
int stop_pipe_in(const std::vector<logged_poll> &polls) {
    for (const logged_poll &poll : polls) {
        if (poll.main_thread && !poll.fds.empty() && poll.fds[0] == 0) {
            return poll.fds.size() == 2 ? poll.fds[1] : -1;
        }
    }
    return -1;
}

std::string describe(const logged_poll &poll) {
    std::ostringstream text;
    text << "a poll on";
    for (int fd : poll.fds) {
        text << " " << fd;
    }
    text << " with timeout " << poll.timeout;
    if (!poll.returned) {
        text << " that never returned";
    } else {
        text << " that returned " << poll.result;
        for (const auto &[fd, events] : poll.events) {
            text << " (" << fd << " revents " << events << ")";
        }
    }
    return text.str();
}

// The helper serving with monitor_polls.so, which logs its polls to `log`
// and has `setting` (MONITOR_POLLS_...) on.
testing::AssertionResult serve_watching_polls(helper_process &helper, const std::string &log,
                                              const char *setting) {
    unlink(log.c_str());
    spawn_options options;
    preload(options, polls_library);
    options.env.push_back("MONITOR_POLLS_LOG=" + log);
    options.env.push_back(std::string(setting) + "=1");
    return start_serving(helper, options);
}

struct ending_case {
    const char *name;
    int signal;  // 0: EXIT, or the end of input below
    bool exit_command;
};

void PrintTo(const ending_case &c, std::ostream *out) {
    *out << c.name;
}

class FaultWake : public testing::TestWithParam<ending_case> {};

// The monitor thread's polls wait without their timeout here, so only a
// descriptor can end them: whatever ends the helper, the thread's last poll
// returns on the stop pipe, and the helper exits 0. A thread left to its
// timeout would never come back from that poll.
TEST_P(FaultWake, TheStopPipeWakesTheMonitorThread) {
    const ending_case &c = GetParam();
    const std::string log = "/tmp/monitor-polls-"s + c.name;
    test_device keyboard;
    ASSERT_TRUE(create_device(keyboard, keyboard_spec("test keyboard")));
    helper_process helper;
    ASSERT_TRUE(serve_watching_polls(helper, log, "MONITOR_POLLS_FOREVER"));
    if (auto why = preload_missing(helper.pid, polls_library)) {
        GTEST_SKIP() << *why;
    }
    // The thread is in a poll with no timeout now.
    ASSERT_TRUE(wait_monitor_caught_up(helper, &keyboard));
    if (c.signal != 0) {
        ASSERT_TRUE(send_signal(helper, c.signal));
    } else if (c.exit_command) {
        ASSERT_TRUE(command(helper, "EXIT", "OK EXIT"));
    } else {
        close_stdin(helper);
    }
    EXPECT_TRUE(expect_end_of_output(helper));
    EXPECT_TRUE(expect_exit(helper, 0));

    const std::vector<logged_poll> polls = read_poll_log(log);
    const int stop = stop_pipe_in(polls);
    ASSERT_GE(stop, 0) << "the command loop waits on no stop pipe; the polls:\n" << read_text(log);
    const auto last = std::find_if(polls.rbegin(), polls.rend(),
                                   [](const logged_poll &poll) { return !poll.main_thread; });
    ASSERT_NE(last, polls.rend()) << "the monitor thread never polled";
    EXPECT_EQ(last->timeout, -1) << "the library did not lengthen the timeout";
    EXPECT_TRUE(last->returned && last->events.count(stop) != 0 &&
                (last->events.at(stop) & POLLIN) != 0)
        << "the monitor thread's last poll was " << describe(*last)
        << "; the stop pipe is descriptor " << stop;
}

INSTANTIATE_TEST_SUITE_P(Endings, FaultWake,
                         testing::Values(ending_case{"Exit", 0, true},
                                         ending_case{"EndOfInput", 0, false},
                                         ending_case{"Sigterm", SIGTERM, false}),
                         [](const auto &test) { return std::string(test.param.name); });

// Without a stop pipe (the helper could make none), nothing takes its place
// among the monitor thread's descriptors: a SHORTCUT that changes the
// watched set is carried out and answered, the shortcut fires, and the
// helper still ends, its monitor thread at its poll's timeout.
TEST(FaultWakeWithoutStopPipe, SetChangingShortcutsAreAnswered) {
    const std::string log = "/tmp/monitor-polls-no-stop-pipe";
    test_device keyboard;
    ASSERT_TRUE(create_device(keyboard, keyboard_spec("test keyboard")));
    helper_process helper;
    ASSERT_TRUE(serve_watching_polls(helper, log, "MONITOR_POLLS_NO_STOP_PIPE"));
    if (auto why = preload_missing(helper.pid, polls_library)) {
        GTEST_SKIP() << *why;
    }
    ASSERT_TRUE(command(helper, "PING", pong));
    const std::vector<logged_poll> polls = read_poll_log(log);
    ASSERT_TRUE(std::any_of(polls.begin(), polls.end(), [](const logged_poll &poll) {
        return poll.main_thread && poll.fds == std::vector<int>{0};
    })) << "the command loop still waits on a stop pipe";

    ASSERT_TRUE(command(helper, "SHORTCUT 57 1 0 0 0", "OK SHORTCUT capture=1"));
    EXPECT_TRUE(ctrl_space_fires(helper, keyboard));
    ASSERT_TRUE(command(helper, "SHORTCUT 30 0 0 0 0", "OK SHORTCUT capture=1"));
    ASSERT_TRUE(command(helper, "SHORTCUT OFF", "OK SHORTCUT capture=1"));
    ASSERT_TRUE(command(helper, "EXIT", "OK EXIT"));
    EXPECT_TRUE(expect_exit(helper, 0));
    EXPECT_TRUE(expect_no_stderr(helper));
}

struct missing_pipe {
    const char *name;
    const char *setting;
};

void PrintTo(const missing_pipe &c, std::ostream *out) {
    *out << c.name;
}

class FaultWakeWithoutRequestPipes : public testing::TestWithParam<missing_pipe> {};

// Without the request pipe or the answer pipe (the helper could make one but
// not the other), a SHORTCUT is set on the spot, and no descriptor takes the
// request pipe's place among the monitor thread's: standard input stays the
// command loop's alone, each command is answered and the shortcut fires
// between them. Of the pipes only the stop pipe is left open.
TEST_P(FaultWakeWithoutRequestPipes, ShortcutsAreSetOnTheSpot) {
    const std::string log = "/tmp/monitor-polls-"s + GetParam().name;
    test_device keyboard;
    ASSERT_TRUE(create_device(keyboard, keyboard_spec("test keyboard")));
    helper_process helper;
    ASSERT_TRUE(serve_watching_polls(helper, log, GetParam().setting));
    if (auto why = preload_missing(helper.pid, polls_library)) {
        GTEST_SKIP() << *why;
    }
    const std::vector<fd_entry> pipes = open_fds_on(helper.pid, "pipe:");
    EXPECT_EQ(std::count_if(pipes.begin(), pipes.end(),
                            [](const fd_entry &entry) { return entry.fd > 2; }),
              2)
        << "pipes beside the standard streams and the stop pipe";
    ASSERT_TRUE(command(helper, "SHORTCUT 57 1 0 0 0", "OK SHORTCUT capture=1"));
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(ctrl_space_fires(helper, keyboard));
        ASSERT_TRUE(command(helper, "PING", pong));
    }
    // The monitor thread waits on the keyboard, the directory watch and the
    // stop pipe, each once, and on nothing else.
    const std::vector<logged_poll> polls = read_poll_log(log);
    const int stop = stop_pipe_in(polls);
    ASSERT_GE(stop, 0) << "the command loop waits on no stop pipe; the polls:\n" << read_text(log);
    for (const logged_poll &poll : polls) {
        if (!poll.main_thread && std::count(poll.fds.begin(), poll.fds.end(), stop) != 0) {
            const std::set<int> distinct(poll.fds.begin(), poll.fds.end());
            EXPECT_TRUE(poll.fds.size() == 3 && distinct.size() == 3 && distinct.count(0) == 0)
                << "the monitor thread waited on " << describe(poll);
        }
    }
    ASSERT_TRUE(command(helper, "EXIT", "OK EXIT"));
    EXPECT_TRUE(expect_exit(helper, 0));
    EXPECT_TRUE(expect_no_stderr(helper));
}

INSTANTIATE_TEST_SUITE_P(
    Pipes, FaultWakeWithoutRequestPipes,
    testing::Values(missing_pipe{"RequestPipe", "MONITOR_POLLS_NO_REQUEST_PIPE"},
                    missing_pipe{"AnswerPipe", "MONITOR_POLLS_NO_ANSWER_PIPE"}),
    [](const auto &test) { return std::string(test.param.name); });

// A poll of the command loop's that is not on standard input: its wait for
// the monitor thread's answer to a set-changing SHORTCUT.
bool waits_for_an_answer(const logged_poll &poll) {
    return poll.main_thread && !poll.fds.empty() && poll.fds[0] != 0;
}

// A stop that comes as the command loop begins to wait for the monitor
// thread's answer to a set-changing SHORTCUT, after its last test of
// `running`: the monitor thread never serves the request here and the wait
// has no timeout, so only the stop pipe can end it. The wait ends, nothing
// is replied, and the helper exits 0.
TEST(FaultWakeInAnswerWait, AStopJustBeforeTheWaitEndsIt) {
    const std::string log = "/tmp/monitor-polls-answer-wait";
    helper_process helper;
    ASSERT_TRUE(serve_watching_polls(helper, log, "MONITOR_POLLS_STOP_IN_WAIT"));
    if (auto why = preload_missing(helper.pid, polls_library)) {
        GTEST_SKIP() << *why;
    }
    ASSERT_TRUE(command(helper, "PING", pong));
    ASSERT_TRUE(write_line(helper, "SHORTCUT 57 1 0 0 0"));
    EXPECT_TRUE(expect_end_of_output(helper));
    EXPECT_TRUE(expect_exit(helper, 0));
    EXPECT_TRUE(expect_no_stderr(helper));

    const std::vector<logged_poll> polls = read_poll_log(log);
    const int stop = stop_pipe_in(polls);
    ASSERT_GE(stop, 0) << "the command loop waits on no stop pipe; the polls:\n" << read_text(log);
    const auto wait = std::find_if(polls.begin(), polls.end(), waits_for_an_answer);
    ASSERT_NE(wait, polls.end()) << "the command loop never waited for an answer; the polls:\n"
                                 << read_text(log);
    EXPECT_EQ(wait->timeout, -1) << "the library did not lengthen the timeout";
    EXPECT_TRUE(wait->returned && wait->events.count(stop) != 0)
        << "the wait for the answer was " << describe(*wait) << "; the stop pipe is descriptor "
        << stop;
}

// A wait for the answer that reaches its timeout (the monitor thread took
// longer than a step to answer) goes on: the reply comes with the answer.
TEST(FaultWakeInAnswerWait, AWaitThatTimesOutGoesOn) {
    const std::string log = "/tmp/monitor-polls-answer-timeout";
    helper_process helper;
    ASSERT_TRUE(serve_watching_polls(helper, log, "MONITOR_POLLS_WAIT_TIMES_OUT"));
    if (auto why = preload_missing(helper.pid, polls_library)) {
        GTEST_SKIP() << *why;
    }
    ASSERT_TRUE(command(helper, "SHORTCUT 57 1 0 0 0", "OK SHORTCUT capture=0"));
    const std::vector<logged_poll> polls = read_poll_log(log);
    const auto waits = std::count_if(polls.begin(), polls.end(), waits_for_an_answer);
    EXPECT_GE(waits, 2) << "the wait did not go on after its timeout; the polls:\n"
                        << read_text(log);
    ASSERT_TRUE(command(helper, "EXIT", "OK EXIT"));
    EXPECT_TRUE(expect_exit(helper, 0));
}

// ---- Standard input ---------------------------------------------------------------------

// One command as the helper reads it: at most 127 bytes, up to and including
// the first newline; a shorter rest without a newline only at end of input.
struct piece {
    std::string bytes;
    bool at_end_only = false;
};

std::vector<piece> pieces_of(std::string_view input) {
    constexpr std::size_t most = 127;
    std::vector<piece> pieces;
    while (!input.empty()) {
        const std::size_t newline = input.substr(0, most).find('\n');
        piece next;
        const std::size_t length = newline != std::string_view::npos ? newline + 1
                                   : input.size() >= most            ? most
                                                                     : input.size();
        next.at_end_only = newline == std::string_view::npos && input.size() < most;
        next.bytes = std::string(input.substr(0, length));
        pieces.push_back(next);
        input.remove_prefix(length);
    }
    return pieces;
}

// The reply a piece must get; `accepted` is the reply to an accepted
// SHORTCUT on this machine. Empty: the test does not know it.
std::string reply_to(const piece &p, const std::string &accepted) {
    const std::string text = p.bytes.substr(0, p.bytes.find_first_of("\0\r\n"s));
    static const std::map<std::string, bool> shortcuts = {
        {"SHORTCUT OFF", true},     {"SHORTCUT 57 1 0 0 0", true},   {"SHORTCUT 57 1 0 0", false},
        {"SHORTCUT 57 1 0", false}, {"SHORTCUT 768 0 0 0 0", false}, {"SHORTCUT garbage", false}};
    if (text == "PING") {
        return pong;
    }
    if (text == "PASTE") {
        return "OK PASTE";
    }
    if (text == "EXIT") {
        return "OK EXIT";
    }
    if (text.rfind("SHORTCUT ", 0) == 0) {
        const auto known = shortcuts.find(text);
        return known == shortcuts.end() ? ""
               : known->second          ? accepted
                                        : "ERR invalid shortcut configuration";
    }
    return "ERR unsupported command";
}

// Writes `bytes` to the helper's standard input while reading its lines
// into `lines`, so neither side's pipe stays full.
testing::AssertionResult feed(helper_process &helper, std::string_view bytes,
                              std::vector<std::string> &lines) {
    const int flags = fcntl(helper.stdin_fd, F_GETFL);
    fcntl(helper.stdin_fd, F_SETFL, flags | O_NONBLOCK);
    const auto deadline = steady_clock::now() + long_timeout;
    while (!bytes.empty()) {
        if (steady_clock::now() > deadline) {
            break;
        }
        pollfd fds[2] = {{helper.stdin_fd, POLLOUT, 0}, {helper.stdout_fd, POLLIN, 0}};
        poll(fds, helper.stdout_fd >= 0 ? 2 : 1, 100);
        if ((fds[0].revents & POLLERR) != 0) {
            break;
        }
        if ((fds[0].revents & POLLOUT) != 0) {
            const ssize_t n = write(helper.stdin_fd, bytes.data(), bytes.size());
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
            }
        }
        while (auto line = read_line(helper, no_wait)) {
            lines.push_back(*line);
        }
    }
    fcntl(helper.stdin_fd, F_SETFL, flags);
    if (!bytes.empty()) {
        return testing::AssertionFailure()
               << bytes.size() << " bytes could not be written; " << lines.size() << " lines read";
    }
    return testing::AssertionSuccess();
}

// Reads lines until `lines` has `count` of them.
testing::AssertionResult read_lines(helper_process &helper, std::vector<std::string> &lines,
                                    std::size_t count) {
    while (lines.size() < count) {
        auto line = read_line(helper, long_timeout);
        if (!line) {
            return testing::AssertionFailure()
                   << "expected " << count << " lines, got " << lines.size() << " and then nothing";
        }
        lines.push_back(*line);
    }
    return testing::AssertionSuccess();
}

struct input_case {
    const char *name;
    std::function<std::string()> bytes;
};

std::string random_bytes() {
    std::mt19937 generator(7);
    std::string bytes(256 * 1024, '\0');
    for (char &byte : bytes) {
        byte = static_cast<char>(generator() & 0xffU);
    }
    return bytes;
}

std::string thousand_commands() {
    const std::vector<std::string> table = {"PING",
                                            "PING\r",
                                            "ping",
                                            "",
                                            "SHORTCUT OFF",
                                            "SHORTCUT 57 1 0 0 0",
                                            "SHORTCUT 57 1 0 0",
                                            "SHORTCUT",
                                            "PASTE",
                                            "NOT A COMMAND"};
    std::string bytes;
    for (int i = 0; i < 1000; ++i) {
        bytes += table[static_cast<std::size_t>(i) % table.size()] + "\n";
    }
    return bytes;
}

class FaultInput : public testing::TestWithParam<input_case> {};

// Whatever comes on standard input, each command as the helper reads it
// gets exactly its one reply, in order; the helper does not crash, leaves no
// key down on its keyboard, and exits 0 at the end of its input.
TEST_P(FaultInput, EveryPieceGetsItsOneReply) {
    const input_case &c = GetParam();
    const std::string input = c.bytes();
    const std::vector<piece> pieces = pieces_of(input);
    helper_process helper;
    ASSERT_TRUE(start_serving(helper));
    ASSERT_TRUE(write_line(helper, "SHORTCUT OFF"));
    const auto accepted = read_line(helper);
    ASSERT_TRUE(accepted && accepted->rfind("OK SHORTCUT capture=", 0) == 0);

    std::vector<std::string> expected;
    bool exits = false;
    std::size_t before_end = 0;  // replies due before the end of input
    for (const piece &p : pieces) {
        expected.push_back(reply_to(p, *accepted));
        ASSERT_FALSE(expected.back().empty()) << "no known reply to " << printable(p.bytes);
        if (!p.at_end_only) {
            before_end = expected.size();
        }
        if (expected.back() == "OK EXIT") {
            exits = true;
            break;
        }
    }

    std::vector<std::string> lines;
    ASSERT_TRUE(feed(helper, input, lines));
    ASSERT_TRUE(read_lines(helper, lines, before_end));
    if (!exits) {
        std::string node;
        ASSERT_TRUE(wait_event_node(virtual_keyboard_name, node));
        event_node keyboard;
        ASSERT_TRUE(open_event_node(keyboard, node));
        const auto keys = key_state(keyboard.fd);
        ASSERT_TRUE(keys);
        EXPECT_TRUE(keys_down(*keys).empty()) << "keys left down on the virtual keyboard";
    }
    close_stdin(helper);
    ASSERT_TRUE(read_lines(helper, lines, expected.size()));
    EXPECT_TRUE(expect_end_of_output(helper, long_timeout));
    EXPECT_TRUE(expect_exit(helper, 0));
    EXPECT_TRUE(expect_no_stderr(helper));
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(lines[i], expected[i]) << "reply " << i << ", to " << printable(pieces[i].bytes);
    }
    std::cout << "      " << input.size() << " bytes, " << expected.size() << " commands, "
              << lines.size() << " replies\n";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultInput,
    testing::Values(
        input_case{"RandomBytes", random_bytes},
        input_case{"NulBytes",
                   [] {
                       return "PING\0\n"s + "\0PING\n"s + "PI\0NG\n"s + "PASTE\0junk\n"s +
                              std::string(300, '\0') + "\n" + "PING\n";
                   }},
        input_case{"LoneCarriageReturns",
                   [] {
                       return "PING\rEXIT\n"s + "\r\r\r\n" + "PING\r\r\n" + "\rPING\n" +
                              std::string(200, '\r') + "\n" + "PING\r";
                   }},
        input_case{"PieceBoundaries",
                   [] {
                       return std::string(126, 'x') + "\n" + std::string(127, 'x') + "\n" +
                              std::string(128, 'x') + "\n" + std::string(127, 'x') + "PING\n" +
                              std::string(254, 'x') + "\n";
                   }},
        input_case{"MegabyteLine", [] { return std::string(1 << 20, 'x') + "\nPING\n"; }},
        input_case{"EndOfInputInTheMiddleOfALine", [] { return "PING\nPASTE\nSHORTCUT 57 1 0"s; }},
        input_case{"LastCommandWithoutNewline", [] { return "PING\nPING"s; }},
        input_case{"ThousandCommandsInOneWrite", thousand_commands},
        input_case{"PasteBursts",
                   [] { return repeated("PASTE\n", 50) + repeated("PASTE\nPING\n", 25); }}),
    [](const auto &test) { return std::string(test.param.name); });

// ---- Privacy -------------------------------------------------------------------------

struct privacy_case {
    const char *name;
    std::vector<std::string> configuration;  // commands, each answered with OK
    int held_through;                        // a key held over the whole sweep, or 0
    std::vector<std::string> lines;          // all the sweep may give
};

class FaultPrivacy : public testing::TestWithParam<privacy_case> {};

// Every key code from 1 to 767 is pressed, repeated and released in turn on
// a keyboard that has them all. The helper says nothing about any of them
// but the configured shortcut's DOWN and UP, and nothing on standard error.
// The sweep goes in batches that fit a keyboard's queue twice, each taken
// in before the next, so no event is lost; at the end a shortcut typed afresh
// gives exactly its two lines, proving the end of the sweep's output.
TEST_P(FaultPrivacy, KeysSayNothingButTheShortcut) {
    const privacy_case &c = GetParam();
    device_spec every_key = every_key_spec("every key keyboard");
    every_key.msc_scan = true;
    test_device keyboard;
    ASSERT_TRUE(create_device(keyboard, every_key));
    helper_process helper;
    ASSERT_TRUE(start_serving(helper));
    for (const std::string &line : c.configuration) {
        ASSERT_TRUE(write_line(helper, line));
        auto reply = read_line(helper);
        ASSERT_TRUE(reply && reply->rfind("OK ", 0) == 0) << line;
    }
    if (c.held_through != 0) {
        ASSERT_TRUE(press_key(keyboard, c.held_through));
    }
    std::vector<std::string> lines;
    // 24 events: the helper's monitor can look asleep in poll while already
    // woken, so a batch may still be queued when the next one comes; two of
    // them still fit the keyboard's 64-event queue.
    constexpr int batch = 4;
    int typed = 0;
    for (int code = 1; code < KEY_CNT; ++code) {
        if (code == c.held_through) {
            continue;
        }
        ASSERT_TRUE(press_key(keyboard, code, 1));
        ASSERT_TRUE(press_key(keyboard, code, 2));
        ASSERT_TRUE(press_key(keyboard, code, 0));
        typed += 9;  // MSC_SCAN, EV_KEY, SYN_REPORT, three times
        if (code % batch == 0 || code == KEY_CNT - 1) {
            ASSERT_TRUE(read_until_idle(helper, lines, &keyboard)) << "after key " << code;
        }
    }
    if (c.held_through != 0) {
        ASSERT_TRUE(release_key(keyboard, c.held_through));
        typed += 3;
    }
    ASSERT_TRUE(read_until_idle(helper, lines));
    EXPECT_EQ(lines, c.lines);
    std::cout << "      " << typed << " events of " << KEY_CNT - 1
              << " key codes typed: " << lines.size() << " lines " << joined(lines) << "\n";

    ASSERT_TRUE(command(helper, "SHORTCUT 30 0 0 0 0", "OK SHORTCUT capture=1"));
    ASSERT_TRUE(tap_key(keyboard, KEY_A));
    EXPECT_TRUE(expect_line(helper, down));
    EXPECT_TRUE(expect_line(helper, up));
    close_stdin(helper);
    EXPECT_TRUE(expect_end_of_output(helper));
    EXPECT_TRUE(expect_exit(helper, 0));
    EXPECT_TRUE(expect_no_stderr(helper));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultPrivacy,
    testing::Values(privacy_case{"NoShortcut", {}, 0, {}},
                    privacy_case{"SpaceAlone", {"SHORTCUT 57 0 0 0 0"}, 0, {down, up}},
                    privacy_case{"SwitchedOff", {"SHORTCUT 57 0 0 0 0", "SHORTCUT OFF"}, 0, {}},
                    privacy_case{"CtrlSpaceWithCtrlHeldThroughout",
                                 {"SHORTCUT 57 1 0 0 0"},
                                 KEY_LEFTCTRL,
                                 {down, up}},
                    privacy_case{"CtrlSpaceWithoutCtrl", {"SHORTCUT 57 1 0 0 0"}, 0, {}}),
    [](const auto &test) { return std::string(test.param.name); });

// ---- Descriptors ---------------------------------------------------------------------

// Every descriptor the helper opened (all but the three standard streams it
// was given) is close-on-exec, the event nodes are open read-only, and only
// keyboards are held: at start-up with a keyboard and a mouse, after a
// keyboard is plugged in, and after a paste.
TEST(FaultDescriptors, CloseOnExecAndEventNodesReadOnly) {
    test_device keyboard, mouse, plugged;
    ASSERT_TRUE(create_device(keyboard, keyboard_spec("test keyboard")));
    ASSERT_TRUE(create_device(mouse, mouse_spec("test mouse")));
    helper_process helper;
    ASSERT_TRUE(start_serving(helper));
    ASSERT_TRUE(command(helper, "SHORTCUT 57 1 0 0 0", "OK SHORTCUT capture=1"));

    const auto check = [&](const char *when, const std::set<std::string> &keyboards) {
        SCOPED_TRACE(when);
        ASSERT_TRUE(expect_silence(helper));
        std::set<std::string> held;
        std::string listing;
        for (const fd_entry &entry : open_fds(helper.pid)) {
            char flags[16];
            std::snprintf(flags, sizeof flags, "0%o", static_cast<unsigned>(entry.flags));
            listing += " " + std::to_string(entry.fd) + "=" + entry.target + "(" + flags + ")";
            if (entry.fd <= STDERR_FILENO) {
                continue;
            }
            EXPECT_NE(entry.flags & O_CLOEXEC, 0) << "fd " << entry.fd << " " << entry.target;
            // The sandbox's ruleset, and the trees its rules name, are held only
            // while it is made.
            EXPECT_TRUE(entry.target != "/sys/class/input" && entry.target != "/sys/devices" &&
                        entry.target != "anon_inode:[landlock-ruleset]")
                << "fd " << entry.fd << " " << entry.target << " is still open";
            if (entry.target.rfind("/dev/input/", 0) == 0) {
                EXPECT_EQ(entry.flags & O_ACCMODE, O_RDONLY)
                    << "fd " << entry.fd << " " << entry.target;
                held.insert(entry.target);
            }
        }
        EXPECT_EQ(held, keyboards);
        EXPECT_EQ(open_fds_on(helper.pid, mouse.node).size(), 0u);
        std::cout << "      " << when << ":" << listing << "\n";
    };
    check("at start-up", {keyboard.node});
    ASSERT_TRUE(create_device(plugged, keyboard_spec("plugged keyboard")));
    ASSERT_TRUE(wait_holds(helper, plugged.node, true));
    check("after a plug", {keyboard.node, plugged.node});
    ASSERT_TRUE(command(helper, "PASTE", "OK PASTE"));
    check("after a paste", {keyboard.node, plugged.node});
}

}  // namespace
