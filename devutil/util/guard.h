// Scope-bound helpers of libdevutil (internal, not installed).
//
//   devutil::MutexGuard lock(g_mutex);            // held until the scope ends
//   devutil::ScopeGuard close_fd([&] { close(fd); });
//   ...
//   close_fd.dismiss();                         // keep fd after all
#ifndef DEVUTIL_UTIL_GUARD_H
#define DEVUTIL_UTIL_GUARD_H

#include <pthread.h>

#include <utility>

namespace devutil {

// Locks a pthread mutex for the lifetime of the guard.  The mutex must
// outlive the guard; recursive mutexes may be guarded again on one thread.
class MutexGuard {
public:
    explicit MutexGuard(pthread_mutex_t &m) : m_(m) { pthread_mutex_lock(&m_); }
    ~MutexGuard() { pthread_mutex_unlock(&m_); }
    MutexGuard(const MutexGuard &) = delete;
    MutexGuard &operator=(const MutexGuard &) = delete;

private:
    pthread_mutex_t &m_;
};

// Calls f when the scope ends, unless dismiss() was called first.
template <typename F>
class ScopeGuard {
public:
    explicit ScopeGuard(F f) : f_(std::move(f)) {}
    ~ScopeGuard() {
        if (armed_) f_();
    }
    void dismiss() { armed_ = false; }
    ScopeGuard(const ScopeGuard &) = delete;
    ScopeGuard &operator=(const ScopeGuard &) = delete;

private:
    F f_;
    bool armed_ = true;
};

}  // namespace devutil

#endif
