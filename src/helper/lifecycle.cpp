#include "helper/lifecycle.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "helper/protocol.h"
#include "helper/sandbox.h"
#include "helper/stop.h"
#include "helper/wait.h"
#include "monitor/discovery.h"
#include "monitor/input_state.h"
#include "monitor/monitor_thread.h"
#include "monitor/watch_request.h"
#include "virtual_keyboard/virtual_keyboard.h"

namespace {

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr long settle_ms = 300;
constexpr time_t monitor_join_limit_s = 3;

// Asks the kernel for SIGTERM when the parent dies. A parent that exited
// before the request took effect shows as a changed parent id.
bool bind_to_parent() {
    const pid_t parent = getppid();
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
        return false;
    }
    return getppid() == parent;
}

void install_stop_signals() {
    open_stop_pipe();
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // One-shot and not deferred: a second identical signal takes the default
    // action. No SA_RESTART, so blocking calls return EINTR.
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (const int signal_number : stop_signals) {
        sigaction(signal_number, &action, nullptr);
    }
}

// Starts the monitor thread with the stop signals blocked in it, so that the
// kernel delivers them to the main thread, whose wait they must end.
int start_monitor(pthread_t &thread, int &watch) {
    sigset_t blocked;
    sigset_t previous;
    sigemptyset(&blocked);
    for (const int signal_number : stop_signals) {
        sigaddset(&blocked, signal_number);
    }
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    const int error = pthread_create(&thread, nullptr, monitor_thread_main, &watch);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return error;
}

// The stop pipe wakes the monitor thread at once (without the pipe it leaves
// at its next poll timeout). One still busy well after that is blocked
// writing a line to a parent that does not read: the helper then shuts down
// without it, and the process's exit ends it.
void join_monitor(pthread_t thread) {
    // pthread_timedjoin_np measures on the realtime clock; a clock step in
    // these few seconds only changes how long a blocked thread is waited for.
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += monitor_join_limit_s;
    pthread_timedjoin_np(thread, nullptr, &deadline);
}

// What start-up acquired after the stop signals, released in reverse order.
void release_devices() {
    {
        const mutex_guard guard(state_lock);
        forget_keyboards();
    }
    destroy_virtual_keyboard();
    close_watch_requests();
    close_stop_pipe();
}

}  // namespace

void on_stop_signal(int) {
    request_stop();
}

int serve() {
    if (!bind_to_parent()) {
        return 3;
    }
    install_stop_signals();
    if (create_virtual_keyboard() != 0) {
        std::fprintf(stderr, "cannot open /dev/uinput: %s\n", std::strerror(errno));
        close_stop_pipe();
        return 2;
    }
    sleep_full_ms(settle_ms);
    // The watch exists before the scan: whatever changes after the scan
    // wakes the monitor thread.
    int watch = open_directory_watch();
    open_watch_requests();
    // Everything serving needs is held: from here on the helper can only
    // read the input devices and what it already has open.
    enter_sandbox();
    rescan_keyboards(false);

    pthread_t monitor{};
    const int error = start_monitor(monitor, watch);
    if (error != 0) {
        std::fprintf(stderr, "cannot start keyboard monitor: %s\n", std::strerror(error));
        if (watch >= 0) {
            close(watch);
        }
        release_devices();
        return 3;
    }
    run_command_loop();

    // Wakes the monitor thread from its poll, whatever ended the loop.
    request_stop();
    join_monitor(monitor);
    release_devices();
    return 0;
}
