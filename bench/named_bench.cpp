// The named shortcuts' cost, measured in the test machine.
//
// Two helpers of the same binary listen to the benchmark's keyboard side by
// side: one with the eight named shortcuts of named_shortcuts.h configured
// beside the unnamed Ctrl+Space, the other with Ctrl+Space alone. Every key
// event reaches both, so both roads are measured on the same events under the
// same load of the host. The kernel hands an event to a node's readers in the
// order they opened it, so the two start in turns, block after block.
//
// Latency: Ctrl held, Space pressed and released, each key event timed on
// both from its write to its line, as row 1 times the helper and the bare
// reader (bench_support's time_side_by_side).
//
// Ordinary typing: Q to P pressed and released in turn, a pause after each
// key event so that each wakes the helpers on its own; nothing fires. The CPU
// time of all the helper's threads (schedstat) over the block, as the idle
// and burst rows take it. A Ctrl+Space at the end of the block, whose DOWN
// and UP each helper must say, shows that it has read everything typed
// before; its three key events are counted with the typing. Each block's own
// CPU time per key event goes out as well: on a busy host the helper that
// opened the keyboard first can take twice the other's, so the blocks are
// also weighed alike (bench/run.py), each pair of them cancelling the order.
#include "named_bench.h"

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "named_shortcuts.h"

using namespace vm;
using namespace bench;

namespace {

// The key events of the end of a typing block that count: Ctrl and Space
// down, Space up (Ctrl's release comes after the figures are read).
constexpr int marker_key_events = 3;
constexpr long typing_pause_ms = 2;

const char *const road_labels[2] = {"named", "alone"};

void configure_named(helper_process &helper) {
    for (const named_shortcut &shortcut : named_shortcuts) {
        require(write_line(helper, named_command(shortcut, true)), "configuring a named shortcut");
        require(expect_line(helper, std::string("OK SHORTCUT ") + shortcut.name + " capture=1"),
                "configuring a named shortcut");
    }
}

// helpers[0] with the named shortcuts, helpers[1] without, both with the
// unnamed Ctrl+Space; the other one first in every other block.
void start_pair(int block, const std::string &node, helper_process (&helpers)[2]) {
    for (int position = 0; position < 2; ++position) {
        const int which = road_in_turn(block, position) == road::helper ? 0 : 1;
        start_reader(helpers[which], road::helper, node);
        if (which == 0) {
            configure_named(helpers[0]);
        }
    }
}

struct typing_road {
    counters used;
    std::uint64_t key_events = 0;
    std::vector<double> block_cpu_us_per_key;  // each block's own
};

// Q to P pressed and released in turn, `pairs` times a press and its release.
void type_letters(test_device &keyboard, int pairs) {
    for (int i = 0; i < 2 * pairs; ++i) {
        type_frame(keyboard, KEY_Q + (i / 2) % (KEY_P - KEY_Q + 1), i % 2 == 0 ? 1 : 0);
        sleep_ms(typing_pause_ms);
    }
}

void typing_block(int block, test_device &keyboard, int pairs, typing_road (&roads)[2]) {
    helper_process helpers[2];
    start_pair(block, keyboard.node, helpers);
    type_letters(keyboard, 10);  // warm-up, not counted
    counters before[2];
    for (int i = 0; i < 2; ++i) {
        before[i] = read_counters(helpers[i].pid);
    }
    type_letters(keyboard, pairs);
    type_frame(keyboard, KEY_LEFTCTRL, 1);
    type_frame(keyboard, shortcut_key, 1);
    for (helper_process &helper : helpers) {
        require(expect_line(helper, down_line), "the DOWN after the typing");
    }
    type_frame(keyboard, shortcut_key, 0);
    for (helper_process &helper : helpers) {
        require(expect_line(helper, up_line), "the UP after the typing");
    }
    for (int i = 0; i < 2; ++i) {
        accumulate(roads[i].used, read_counters(helpers[i].pid) - before[i]);
        roads[i].key_events += static_cast<std::uint64_t>(2 * pairs + marker_key_events);
    }
    type_frame(keyboard, KEY_LEFTCTRL, 0);
    for (helper_process &helper : helpers) {
        finish(helper);
    }
}

void print_typing(const char *road_label, const typing_road &result) {
    const double events = static_cast<double>(result.key_events);
    figures out("named_typing");
    out.add("road", road_label)
        .add("key_events", events)
        .add("cpu_us_per_key", static_cast<double>(result.used.run_ns) / 1000.0 / events)
        .add("voluntary_per_key", static_cast<double>(result.used.voluntary) / events)
        .add("wakeups_per_key", static_cast<double>(result.used.wakeups) / events)
        .add("syscr_per_key", static_cast<double>(result.used.syscr) / events)
        .add("syscw_per_key", static_cast<double>(result.used.syscw) / events)
        .add("involuntary", static_cast<double>(result.used.involuntary));
    std::string blocks;
    for (const double figure : result.block_cpu_us_per_key) {
        char text[32];
        std::snprintf(text, sizeof text, "%s%.6g", blocks.empty() ? "" : ",", figure);
        blocks += text;
    }
    out.add("blocks_cpu_us_per_key", blocks);
    out.print();
}

// Runs `blocks` blocks of one part, `run_block(block)` each, and gives each
// block's CPU time per key event of both roads, from the roads' sums before
// and after it; for people reading the console it prints them too, with the
// helper that opened the keyboard first.
template <typename Road, typename F>
std::array<std::vector<double>, 2> run_blocks(const char *part, int blocks, Road (&roads)[2],
                                              F &&run_block) {
    std::array<std::vector<double>, 2> per_key;
    for (int block = 0; block < blocks; ++block) {
        std::printf("bench: named shortcuts, %s block %d/%d, 8 named beside none\n", part,
                    block + 1, blocks);
        std::fflush(stdout);
        const std::uint64_t run_ns[2] = {roads[0].used.run_ns, roads[1].used.run_ns};
        const std::uint64_t events[2] = {roads[0].key_events, roads[1].key_events};
        run_block(block);
        for (int i = 0; i < 2; ++i) {
            per_key[i].push_back(static_cast<double>(roads[i].used.run_ns - run_ns[i]) / 1000.0 /
                                 static_cast<double>(roads[i].key_events - events[i]));
        }
        std::printf("bench:   %s first: CPU time per key event %.1f µs named, %.1f µs alone\n",
                    road_labels[road_in_turn(block, 0) == road::helper ? 0 : 1], per_key[0].back(),
                    per_key[1].back());
        std::fflush(stdout);
    }
    return per_key;
}

}  // namespace

void bench_named(const named_settings &s, test_device &keyboard) {
    latency_road latency[2];
    run_blocks("latency", s.blocks, latency, [&](int block) {
        helper_process helpers[2];
        start_pair(block, keyboard.node, helpers);
        time_side_by_side(keyboard, s.presses / s.blocks, helpers, latency);
    });
    for (int i = 0; i < 2; ++i) {
        latency_figures("named_latency", road_labels[i], latency[i]).print();
    }
    typing_road typing[2];
    const auto per_key = run_blocks("typing", s.blocks, typing, [&](int block) {
        typing_block(block, keyboard, s.typing_events / s.blocks / 2, typing);
    });
    for (int i = 0; i < 2; ++i) {
        typing[i].block_cpu_us_per_key = per_key[i];
        print_typing(road_labels[i], typing[i]);
    }
}
