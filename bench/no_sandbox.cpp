// A preload library for the sandbox benchmark: with ORLUNE_BENCH_NO_SANDBOX
// set, the helper's request for no_new_privs fails, so the helper takes its
// fallback (one line on standard error) and serves without Landlock and
// seccomp, which it only asks for once no_new_privs is set. Both roads of
// the benchmark load it, so the library's own cost is on both.
//
// Only the C library is used: the helper runs without the C++ runtime, and
// a preload library must not bring it in.
#include <dlfcn.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>

#include "preload_arguments.h"

namespace {

using prctl_function = int (*)(int, unsigned long, unsigned long, unsigned long, unsigned long);

prctl_function real_prctl = nullptr;
bool refuse = false;

__attribute__((constructor)) void set_up() {
    real_prctl = reinterpret_cast<prctl_function>(dlsym(RTLD_NEXT, "prctl"));
    refuse = std::getenv("ORLUNE_BENCH_NO_SANDBOX") != nullptr;
}

}  // namespace

extern "C" int prctl(int option, ...) noexcept {
    va_list arguments;
    va_start(arguments, option);
    unsigned long values[4];
    prctl_arguments(arguments, values);
    va_end(arguments);
    if (refuse && option == PR_SET_NO_NEW_PRIVS) {
        errno = EPERM;
        return -1;
    }
    return real_prctl(option, values[0], values[1], values[2], values[3]);
}
