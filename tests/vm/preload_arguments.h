// The variadic arguments of the C library calls that the preload libraries
// stand in for. Only the C library is used, like the libraries themselves.
#pragma once

#include <fcntl.h>

#include <cstdarg>

// open's and openat's mode exists only when the flags ask for one.
inline mode_t mode_argument(int flags, va_list arguments) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

// prctl's four arguments after the option, as the C library passes them on.
inline void prctl_arguments(va_list arguments, unsigned long (&values)[4]) {
    for (unsigned long &value : values) {
        value = va_arg(arguments, unsigned long);
    }
}
