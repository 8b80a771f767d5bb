/*
 * Repeats nanosleep on its own leftover time while signals interrupt it.
 */
#include "helper/wait.h"

#include <cerrno>
#include <ctime>

void sleep_full_ms(long milliseconds) {
    const int saved_errno = errno;
    // 1500 gives 1 s and 500000000 ns.
    timespec remaining{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
    errno = saved_errno;
}
