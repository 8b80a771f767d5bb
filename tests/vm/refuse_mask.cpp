// A preload library that makes the kernel look older than Linux 4.4 to the
// helper: every EVIOCSMASK request fails with EINVAL, as there, and every
// other ioctl goes to the C library untouched. The helper then reads all
// that its devices report, and only its own filter keeps what is not the
// shortcut's key of a device that is no keyboard from its logic.
//
// Only the C library is used: the helper runs without the C++ runtime, and
// a preload library must not bring it in.
#include <dlfcn.h>
#include <linux/input.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdarg>

namespace {

using ioctl_function = int (*)(int, unsigned long, ...);

ioctl_function real_ioctl = nullptr;

__attribute__((constructor)) void set_up() {
    real_ioctl = reinterpret_cast<ioctl_function>(dlsym(RTLD_NEXT, "ioctl"));
}

}  // namespace

// Every ioctl the helper makes passes one pointer or number after the
// request, which is forwarded as it came.
extern "C" int ioctl(int fd, unsigned long request, ...) {
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    if (request == EVIOCSMASK) {
        errno = EINVAL;
        return -1;
    }
    return real_ioctl(fd, request, argument);
}
