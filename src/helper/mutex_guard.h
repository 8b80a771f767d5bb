// A held POSIX mutex for the length of a scope.
//
// std::mutex would pull in the C++ runtime library for its error path alone;
// the helper otherwise needs nothing of it at run time.
#pragma once

#include <pthread.h>

struct mutex_guard {
    explicit mutex_guard(pthread_mutex_t &held) : mutex(held) {
        pthread_mutex_lock(&mutex);
    }
    ~mutex_guard() {
        pthread_mutex_unlock(&mutex);
    }
    mutex_guard(const mutex_guard &) = delete;
    mutex_guard &operator=(const mutex_guard &) = delete;

    pthread_mutex_t &mutex;
};
