// Many threads starting, stopping and freeing lookups while answers and
// time-outs arrive on the loop thread, and callbacks calling back into the
// resolver and the loop.  Run under ThreadSanitizer, which also reports any
// lock-order inversion between the resolver and the loop.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devutil/net/dns.h"
#include "devutil/net/event_loop.h"
#include "devutil/net/dns/dns_servers.h"
#include "support/netns.h"

namespace {

using dnstest::ip;

// Atomic because callbacks run on the loop thread and also on the workers, when a result is known
// before the starting call returns.
std::atomic<long> g_successes{0};
std::atomic<long> g_failures{0};
std::atomic<long> g_callbacks{0};
std::atomic<bool> g_reenter{true};
// Nesting of reenter() on this thread: a lookup started in a callback may call back before it
// returns. Two levels may act; a third returns at once.
thread_local int t_depth = 0;

const char *const kNames[] = {"a.stress.test",  "b.stress.test",    "c.stress.test",
                              "nx.stress.test", "drop.stress.test", "d.stress.test/path"};
constexpr int kThreads = 4;
constexpr int kArgsPerThread = 3;
// Arguments stay alive for the whole process: a late callback finds them.
struct Arg {
    int thread;
    int slot;
};
// Workers keep to their own row. With six names there are just 72 pairs of name and argument, so
// calls often meet a lookup that is still in flight.
Arg g_args[kThreads][kArgsPerThread];

void on_success(uint32_t addr, void *arg);
void on_failure(void *arg, int code);

void nothing(void *) {}

// Callbacks come back into the resolver and the loop, as applications do.
void reenter(void *arg, uint32_t seed)
{
    if (t_depth > 1 || !g_reenter)
        return;
    ++t_depth;
    switch (seed % 4) {
    case 0: dns_get_next_ip(kNames[seed % 6], on_success, on_failure, arg); break;
    case 1: inet_add_high_precision_timer(nothing, nullptr, 1, 1); break;
    case 2: dns_query_start(kNames[(seed / 4) % 6], on_success, on_failure, arg); break;
    default: break;
    }
    --t_depth;
}

void on_success(uint32_t addr, void *arg)
{
    ++g_successes;
    ++g_callbacks;
    reenter(arg, addr);
}

void on_failure(void *arg, int code)
{
    ++g_failures;
    ++g_callbacks;
    reenter(arg, static_cast<uint32_t>(code));
}

// Names the two scripted servers; the 0 leaves the third place empty, and returning 0 reports
// success.
int supplier(uint32_t *a, uint32_t *b, uint32_t *c)
{
    *a = ip("127.0.0.51");
    *b = ip("127.0.0.52");
    *c = 0;
    return 0;
}

TEST(ResolverStress, ConcurrentStartsStopsAndFrees)
{
    NETNS_ENTER_OR_SKIP();
    // Answers: a few addresses, NXDOMAIN, or none at all (left to the
    // ticker), in a pattern fixed by each query's id.
    dnstest::ScriptedServer s1("127.0.0.51"), s2("127.0.0.52");
    ASSERT_TRUE(s1.ok() && s2.ok());
    auto script = [](dnstest::ScriptedServer &s, const dnstest::Question &q) {
        if (q.name.compare(0, 4, "drop") == 0 || q.id % 7 == 0)
            return;
        if (q.name.compare(0, 2, "nx") == 0 || q.id % 5 == 0) {
            s.reply(q, dnstest::make_answer(q, 3, {}));
            return;
        }
        std::vector<uint32_t> addrs;
        for (int i = 0; i <= q.id % 3; ++i)
            addrs.push_back(htonl(0x0A000000u | (q.id % 11) << 8 | static_cast<uint32_t>(i + 1)));
        s.reply(q, dnstest::make_answer(q, addrs));
    };
    s1.set_script(script);
    s2.set_script(script);

    ASSERT_EQ(0, inet_init());
    pthread_t loop;
    ASSERT_EQ(0, pthread_create(
                     &loop, nullptr, [](void *) -> void * { inet_start_loop(); }, nullptr));
    pthread_detach(loop);
    ASSERT_EQ(0, dns_set_default_servers("127.0.0.51", nullptr));
    ASSERT_EQ(0, dns_list_init());
    register_get_dns_server_handle(supplier);

    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([t, end] {
            std::mt19937 rng(1000u + static_cast<unsigned>(t));
            while (std::chrono::steady_clock::now() < end) {
                const char *name = kNames[rng() % 6];
                Arg *arg = &g_args[t][rng() % kArgsPerThread];
                switch (rng() % 10) {
                case 6: dns_query_stop(name, on_success, on_failure, arg); break;
                case 7: dns_query_free(name, on_success, on_failure, arg); break;
                case 8: dns_get_next_ip(name, on_success, on_failure, arg); break;
                case 9:
                    dns_query_start(name, on_success, on_failure, arg);
                    dns_query_free(name, on_success, on_failure, arg);
                    break;
                default: dns_query_start(name, on_success, on_failure, arg); break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
            }
        });
    }
    for (std::thread &w : workers)
        w.join();
    EXPECT_GT(g_successes.load(), 0);
    EXPECT_GT(g_failures.load(), 0);

    // Freed requests call nothing more, whatever was in flight.
    g_reenter = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int t = 0; t < kThreads; ++t)
        for (int a = 0; a < kArgsPerThread; ++a)
            for (const char *name : kNames)
                dns_query_free(name, on_success, on_failure, &g_args[t][a]);
    const long settled = g_callbacks.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(settled, g_callbacks.load());
    unlink(("/tmp/inet_triger_" + std::to_string(getpid())).c_str());
}

}  // namespace
