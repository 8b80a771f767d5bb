// The helper's rescan, run in the benchmark's own process, with every hold of
// state_lock timed. The program is linked with --wrap for pthread_mutex_lock
// and pthread_mutex_unlock (bench/CMakeLists.txt): the wrappers note when
// state_lock is taken and how long it was held, and pass everything on. Only
// this thread takes state_lock here, so the holds are the rescan's alone.
#include "rescan_lock.h"

#include <pthread.h>

#include <cstdint>
#include <ctime>

#include "monitor/discovery.h"
#include "monitor/input_state.h"

extern "C" int __real_pthread_mutex_lock(pthread_mutex_t *mutex);
extern "C" int __real_pthread_mutex_unlock(pthread_mutex_t *mutex);

namespace {

std::int64_t taken_ns = 0;
std::int64_t held_ns = 0;
std::int64_t longest_ns = 0;
unsigned holds = 0;

std::int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

extern "C" int __wrap_pthread_mutex_lock(pthread_mutex_t *mutex) {
    const int result = __real_pthread_mutex_lock(mutex);
    if (mutex == &state_lock) {
        taken_ns = now_ns();
    }
    return result;
}

extern "C" int __wrap_pthread_mutex_unlock(pthread_mutex_t *mutex) {
    if (mutex == &state_lock) {
        const std::int64_t held = now_ns() - taken_ns;
        held_ns += held;
        longest_ns = held > longest_ns ? held : longest_ns;
        ++holds;
    }
    return __real_pthread_mutex_unlock(mutex);
}

rescan_lock_hold timed_rescan() {
    held_ns = 0;
    longest_ns = 0;
    holds = 0;
    rescan_keyboards(false);
    return rescan_lock_hold{static_cast<double>(held_ns) / 1000.0,
                            static_cast<double>(longest_ns) / 1000.0, holds};
}

unsigned rescanned_keyboards() {
    const mutex_guard guard(state_lock);
    return input_state.keyboard_count;
}

void forget_rescanned() {
    const mutex_guard guard(state_lock);
    forget_keyboards();
}
