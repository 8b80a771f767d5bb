/*
 * Times helper start-ups and PASTE replies with the sandbox on and off, one fresh helper process
 * per round and road. measure_sandbox picks the road and hands its sample set to round_on, which
 * appends the timings as it goes. Errors travel up as text: the first non-empty one ends the whole
 * measurement, and samples taken before it stay in the caller's vectors.
 */
#include "sandbox_bench.h"

#include <chrono>
#include <ctime>

#include "harness.h"

using namespace vm;

namespace {

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point since) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - since).count();
}

void pause_ms(long ms) {
    // 50 ms becomes 0 s and 50000000 ns. The remainder is written back to left, so a sleep cut
    // short by a signal resumes where it stopped.
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) != 0) {
    }
}

// One start-up and its pastes on one road.
std::string round_on(bool confined, int pastes, const std::string &library,
                     sandbox_samples &samples) {
    helper_process helper;
    spawn_options options;
    options.env.push_back("LD_PRELOAD=" + library);
    if (!confined) {
        options.env.emplace_back("ORLUNE_BENCH_NO_SANDBOX=1");
    }
    const clock_type::time_point spawned = clock_type::now();
    if (const auto started = start_serving(helper, options); !started) {
        return started.message();
    }
    samples.startup_ms.push_back(ms_since(spawned));
    pause_ms(50);  // as the serve part: the new device's settling
    for (int i = 0; i < pastes; ++i) {
        pause_ms(1);
        // Taken after the pause, so the 1 ms between pastes is not part of the sample.
        const clock_type::time_point asked = clock_type::now();
        if (const auto written = write_line(helper, "PASTE"); !written) {
            return written.message();
        }
        if (const auto replied = expect_line(helper, "OK PASTE"); !replied) {
            return replied.message();
        }
        samples.paste_ms.push_back(ms_since(asked));
    }
    stop_helper(helper);
    // Proof that the round ran on the road it was timed for: unconfined, the text must begin with
    // the fallback message; confined, any output at all fails the round.
    const std::string said = confined ? "" : "sandbox unavailable: no_new_privs: ";
    if (helper.stderr_text.rfind(said, 0) != 0 || (confined && !helper.stderr_text.empty())) {
        return "unexpected standard error: " + helper.stderr_text;
    }
    // Both roads wait for the same device name, so the old keyboard must go before the next
    // start-up is timed.
    if (const auto gone = wait_device_gone(virtual_keyboard_name); !gone) {
        return gone.message();
    }
    pause_ms(50);
    return "";
}

}  // namespace

std::string measure_sandbox(int rounds, int pastes, const std::string &library,
                            sandbox_samples (&samples)[2]) {
    for (int round = 0; round < rounds; ++round) {
        // The other road first in every other round.
        for (int position = 0; position < 2; ++position) {
            // Round 0 runs road 0 then 1, round 1 runs 1 then 0, so neither road always gets the
            // later slot.
            const int road = (round + position) % 2;
            std::string failed = round_on(road == 0, pastes, library, samples[road]);
            if (!failed.empty()) {
                return failed;
            }
        }
    }
    return "";
}
