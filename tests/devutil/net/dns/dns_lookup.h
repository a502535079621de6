// Callback recorders for resolver tests: what one request tuple was told,
// when, and on which thread.
#ifndef TESTS_DEVUTIL_NET_DNS_DNS_LOOKUP_H
#define TESTS_DEVUTIL_NET_DNS_DNS_LOOKUP_H

#include <pthread.h>
#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "devutil/net/dns.h"

// What the callbacks of one request delivered, and on which thread.
struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint32_t> ok;
    std::vector<int> failed;
    std::vector<std::chrono::steady_clock::time_point> at;
    std::vector<pthread_t> threads;
    std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();

    static void success(uint32_t addr, void *arg) { static_cast<Outcome *>(arg)->add(addr, 0); }
    static void failure(void *arg, int code) { static_cast<Outcome *>(arg)->add(0, code); }

    void add(uint32_t addr, int code)
    {
        std::lock_guard<std::mutex> g(mu);
        if (code)
            failed.push_back(code);
        else
            ok.push_back(addr);
        at.push_back(std::chrono::steady_clock::now());
        threads.push_back(pthread_self());
        cv.notify_all();
    }
    size_t total()
    {
        std::lock_guard<std::mutex> g(mu);
        return ok.size() + failed.size();
    }
    bool wait(size_t n, int ms = 3000)
    {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, std::chrono::milliseconds(ms),
                           [&] { return ok.size() + failed.size() >= n; });
    }
    double ms_to(size_t i)
    {
        std::lock_guard<std::mutex> g(mu);
        return std::chrono::duration<double, std::milli>(at.at(i) - t0).count();
    }
};

// One request tuple: the name and an Outcome of its own.  Freed at the end
// so that no callback can reach the Outcome afterwards.
struct Lookup {
    std::string name;
    Outcome out;
    explicit Lookup(std::string n) : name(std::move(n)) {}
    ~Lookup() { dns_query_free(name.c_str(), Outcome::success, Outcome::failure, &out); }
    void start() { dns_query_start(name.c_str(), Outcome::success, Outcome::failure, &out); }
    uint32_t next()
    {
        return dns_get_next_ip(name.c_str(), Outcome::success, Outcome::failure, &out);
    }
    // 0 while the resolver holds a record for the tuple, -1 once it has none.
    int stop() { return dns_query_stop(name.c_str(), Outcome::success, Outcome::failure, &out); }
};

#endif
