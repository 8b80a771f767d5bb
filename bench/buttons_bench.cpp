// The shortcut on a mouse's side button, measured in the test machine.
//
// Wake-ups: the helper, BTN_SIDE its shortcut, sits 10 s idle and then 10 s
// while the mouse moves at 1000 reports a second; the kernel's event mask on
// the mouse's descriptor lets through its side button only, and drops the
// empty sync reports, so motion wakes nothing. The reference is the same
// helper idle in the same run.
//
// Latency: the same helper with BTN_SIDE as the shortcut, then with a key of
// the keyboard, in blocks that take turns; each press from its write to its
// line. And a key's latency through two helpers listening side by side, one
// with the kernel's event masks, one with refuse_mask.so preloaded (the
// kernel refuses the masks, so it reads what every helper read before them):
// each press is timed on one of the two, in turn, and the other's line is
// read untimed.
#include "buttons_bench.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"

using namespace vm;
using namespace bench;

namespace {

constexpr int side_button = BTN_SIDE;
constexpr int keyboard_key = KEY_A;

// One report of the mouse in one write(): `count` events and the sync.
void report(test_device &mouse, int type, int code, int value) {
    input_event events[2]{};
    events[0].type = static_cast<std::uint16_t>(type);
    events[0].code = static_cast<std::uint16_t>(code);
    events[0].value = value;
    events[1].type = EV_SYN;
    events[1].code = SYN_REPORT;
    ssize_t n = 0;
    do {
        n = write(mouse.fd, events, sizeof events);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof events)) {
        give_up("writing a mouse report: " + std::string(std::strerror(errno)));
    }
}

void configure(helper_process &helper, const char *command) {
    require(write_line(helper, command), "configuring the shortcut");
    require(expect_line(helper, "OK SHORTCUT capture=1"), "configuring the shortcut");
}

// The helper's wake-ups and voluntary switches over `seconds`, the mouse
// moving at 1000 reports a second or not at all.
counters over_seconds(helper_process &helper, test_device &mouse, int seconds, bool moving) {
    const counters before = read_counters(helper.pid);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (long report_number = 0; report_number < 1000L * seconds; ++report_number) {
        next.tv_nsec += 1000000;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
        if (moving) {
            report(mouse, EV_REL, report_number % 2 == 0 ? REL_X : REL_Y,
                   static_cast<int>(report_number % 5) - 2);
        }
    }
    return read_counters(helper.pid) - before;
}

// One press and release; the time from the press's write to the DOWN.
double timed_press(helper_process &helper, const std::function<void(int)> &type) {
    sleep_ms(1);
    std::int64_t seen = 0;
    const std::int64_t typed = now_ns();
    type(1);
    expect_timed(helper, down_line, seen);
    sleep_ms(1);
    type(0);
    expect_timed(helper, up_line, seen);
    return static_cast<double>(seen - typed) / 1000.0;
}

void print_latency(const char *group, const char *road_label, std::vector<double> samples) {
    figures out(group);
    out.add("road", road_label);
    add_distribution(out, "down_", std::move(samples));
    out.print();
}

void button_against_key(const buttons_settings &s, helper_process &helper, test_device &mouse,
                        test_device &keyboard) {
    std::vector<double> button_us;
    std::vector<double> key_us;
    const int per_block = s.presses / s.blocks;
    const auto button = [&](int value) { report(mouse, EV_KEY, side_button, value); };
    const auto key = [&](int value) { type_frame(keyboard, keyboard_key, value); };
    for (int block = 0; block < s.blocks; ++block) {
        for (int position = 0; position < 2; ++position) {
            const bool on_button = (block + position) % 2 == 0;
            configure(helper, on_button ? "SHORTCUT 275 0 0 0 0" : "SHORTCUT 30 0 0 0 0");
            for (int press = 0; press < per_block; ++press) {
                (on_button ? button_us : key_us)
                    .push_back(timed_press(helper, on_button ? std::function<void(int)>(button)
                                                             : std::function<void(int)>(key)));
            }
        }
    }
    print_latency("buttons_latency", "button", button_us);
    print_latency("buttons_latency", "key", key_us);
}

void masks_against_none(const buttons_settings &s, test_device &keyboard) {
    const std::string library = env_or("ORLUNE_BENCH_REFUSE_MASK", "/opt/orlune/refuse_mask.so");
    helper_process helpers[2];  // [0] with masks, [1] the kernel refusing them
    spawn_options refused;
    refused.env.push_back("LD_PRELOAD=" + library);
    require(start_serving(helpers[0]), "starting the helper");
    require(start_serving(helpers[1], refused), "starting the helper without masks");
    for (helper_process &helper : helpers) {
        configure(helper, shortcut_command);
    }
    type_frame(keyboard, KEY_LEFTCTRL, 1);
    std::vector<double> took_us[2];
    for (int press = 0; press < s.presses; ++press) {
        const int timed = press % 2;
        sleep_ms(1);
        std::int64_t seen = 0;
        const std::int64_t typed = now_ns();
        type_frame(keyboard, shortcut_key, 1);
        expect_timed(helpers[timed], down_line, seen);
        took_us[timed].push_back(static_cast<double>(seen - typed) / 1000.0);
        require(expect_line(helpers[1 - timed], down_line), "the other helper's DOWN");
        sleep_ms(1);
        type_frame(keyboard, shortcut_key, 0);
        for (helper_process &helper : helpers) {
            require(expect_line(helper, up_line), "an UP");
        }
    }
    type_frame(keyboard, KEY_LEFTCTRL, 0);
    print_latency("masks_latency", "masks", took_us[0]);
    print_latency("masks_latency", "none", took_us[1]);
    for (helper_process &helper : helpers) {
        finish(helper);
    }
}

}  // namespace

void bench_buttons(const buttons_settings &s, test_device &keyboard) {
    test_device mouse;
    device_spec wanted = mouse_spec("orlune bench mouse");
    wanted.keys.push_back(BTN_SIDE);
    wanted.keys.push_back(BTN_EXTRA);
    require(create_device(mouse, wanted), "creating the mouse");
    std::printf("bench: buttons, %d s idle and %d s of a mouse moving at 1000 reports/s\n",
                s.seconds, s.seconds);
    std::fflush(stdout);
    {
        helper_process helper;
        require(start_serving(helper), "starting the helper");
        configure(helper, "SHORTCUT 275 0 0 0 0");
        sleep_ms(1500);
        const counters idle = over_seconds(helper, mouse, s.seconds, false);
        const counters moving = over_seconds(helper, mouse, s.seconds, true);
        for (const auto &[state, used] : {std::pair{"idle", idle}, std::pair{"moving", moving}}) {
            figures out("buttons_wakeups");
            out.add("state", state)
                .add("seconds", s.seconds)
                .add("reports", std::string(state) == "moving" ? 1000.0 * s.seconds : 0.0)
                .add("wakeups", static_cast<double>(used.wakeups))
                .add("voluntary", static_cast<double>(used.voluntary))
                .add("syscr", static_cast<double>(used.syscr))
                .add("cpu_us", static_cast<double>(used.run_ns) / 1000.0);
            out.print();
        }
        std::printf("bench: buttons, the side button against the key A, %d presses each\n",
                    s.presses);
        std::fflush(stdout);
        button_against_key(s, helper, mouse, keyboard);
        finish(helper);
    }
    std::printf("bench: a key with the event masks against without, %d presses\n", s.presses);
    std::fflush(stdout);
    masks_against_none(s, keyboard);
}
