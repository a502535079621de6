// Host-name lookups: the resolver on its event loop against c-ares on a
// select() loop, both asking one local dnsmasq for the same 1,000 names.
//   lookup_throughput: 1,000 lookups with up to 64 outstanding; the
//     iteration time is the time for all of them (counter: lookups/s).
//   lookup_latency: the same names one at a time; the iteration time is
//     the median latency of a lookup (of 1,000, averaged over 5 rounds).
// Every lookup goes to the server: ours frees each request after its
// answer, so no cached address is handed out.
#include <arpa/inet.h>
#include <ares.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/select.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "devutil/net/dns.h"
#include "devutil/net/event_loop.h"
#include "devutil/net/dns/dns_servers.h"
#include "support/netns.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kNames = 1000;
constexpr int kWindow = 64;
const char *const kServer = "127.0.0.53";

std::vector<std::string> g_names;
std::unique_ptr<dnstest::Dnsmasq> g_dnsmasq;

// ---------------------------------------------------------------------------
// Ours: lookups started from this thread, answered on the loop thread.

struct OursDone {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<int> done;
    int failures = 0;
};
OursDone g_ours;
int g_slot[kNames]; // the argument of each request: its index

void ours_success(uint32_t, void *arg)
{
    std::lock_guard<std::mutex> g(g_ours.mu);
    g_ours.done.push_back(*static_cast<int *>(arg));
    g_ours.cv.notify_one();
}

void ours_failure(void *arg, int)
{
    std::lock_guard<std::mutex> g(g_ours.mu);
    ++g_ours.failures;
    g_ours.done.push_back(*static_cast<int *>(arg));
    g_ours.cv.notify_one();
}

int supplier(uint32_t *a, uint32_t *b, uint32_t *c)
{
    *a = dnstest::ip(kServer);
    *b = *c = 0;
    return 0;
}

void ours_start(int i) { dns_query_start(g_names[i].c_str(), ours_success, ours_failure, &g_slot[i]); }

int ours_wait_one()
{
    std::unique_lock<std::mutex> g(g_ours.mu);
    g_ours.cv.wait(g, [] { return !g_ours.done.empty(); });
    const int i = g_ours.done.front();
    g_ours.done.pop_front();
    g.unlock();
    dns_query_free(g_names[i].c_str(), ours_success, ours_failure, &g_slot[i]);
    return i;
}

void BM_throughput_ours(benchmark::State &state)
{
    for (auto _ : state) {
        int started = 0, finished = 0;
        while (started < kWindow)
            ours_start(started++);
        while (finished < kNames) {
            ours_wait_one();
            ++finished;
            if (started < kNames)
                ours_start(started++);
        }
    }
    state.counters["lookups_per_s"] = benchmark::Counter(kNames, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["failures"] = g_ours.failures;
}

double median(std::vector<double> v)
{
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// Each iteration: the names one at a time through lookup(i), which returns
// once the answer is in; the iteration time is their median latency.
template <typename Lookup> void latency_rounds(benchmark::State &state, Lookup lookup)
{
    std::vector<double> lat(kNames);
    for (auto _ : state) {
        for (int i = 0; i < kNames; ++i) {
            const auto t0 = Clock::now();
            lookup(i);
            lat[i] = std::chrono::duration<double>(Clock::now() - t0).count();
        }
        state.SetIterationTime(median(lat));
    }
}

void BM_latency_ours(benchmark::State &state)
{
    latency_rounds(state, [](int i) {
        ours_start(i);
        ours_wait_one();
    });
    state.counters["failures"] = g_ours.failures;
}

// ---------------------------------------------------------------------------
// c-ares: one channel, one server, DNS only, driven by select() here.

struct Cares {
    ares_channel ch = nullptr;
    int outstanding = 0;
    int failures = 0;
    std::vector<Clock::time_point> done_at;
};
Cares g_cares;

void cares_cb(void *arg, int status, int, hostent *host)
{
    --g_cares.outstanding;
    if (status != ARES_SUCCESS || !host || !host->h_addr_list[0])
        ++g_cares.failures;
    (void)arg;
}

void cares_pump(int until_outstanding)
{
    while (g_cares.outstanding > until_outstanding) {
        fd_set rs, ws;
        FD_ZERO(&rs);
        FD_ZERO(&ws);
        const int nfds = ares_fds(g_cares.ch, &rs, &ws);
        timeval tv, *tvp = ares_timeout(g_cares.ch, nullptr, &tv);
        select(nfds, &rs, &ws, nullptr, tvp);
        ares_process(g_cares.ch, &rs, &ws);
    }
}

void cares_start(int i)
{
    ++g_cares.outstanding;
    ares_gethostbyname(g_cares.ch, g_names[i].c_str(), AF_INET, cares_cb, nullptr);
}

void BM_throughput_cares(benchmark::State &state)
{
    for (auto _ : state) {
        int started = 0;
        while (started < kNames) {
            while (started < kNames && g_cares.outstanding < kWindow)
                cares_start(started++);
            cares_pump(kWindow - 1);
        }
        cares_pump(0);
    }
    state.counters["lookups_per_s"] = benchmark::Counter(kNames, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["failures"] = g_cares.failures;
}

void BM_latency_cares(benchmark::State &state)
{
    latency_rounds(state, [](int i) {
        cares_start(i);
        cares_pump(0);
    });
    state.counters["failures"] = g_cares.failures;
}

BENCHMARK(BM_throughput_ours)->Name("lookup_throughput/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_throughput_cares)->Name("lookup_throughput/c-ares")->Unit(benchmark::kMillisecond)->UseRealTime();
// Each iteration reports the median of its 1,000 lookups; a fixed count of
// iterations, since their time is not the time they take.
BENCHMARK(BM_latency_ours)->Name("lookup_latency/ours")->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_latency_cares)->Name("lookup_latency/c-ares")->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(5);

} // namespace

int main(int argc, char **argv)
{
    // A namespace of our own with loopback up: nothing leaves it.
    const std::string err = netns::enter_fresh();
    if (!err.empty()) {
        fprintf(stderr, "bench_dns: %s\n", err.c_str());
        return 1;
    }
    std::string hosts;
    for (int i = 0; i < kNames; ++i) {
        g_names.push_back("host" + std::to_string(i) + ".bench.test");
        g_slot[i] = i;
        hosts += "10.20." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + " " + g_names.back() + "\n";
    }
    g_dnsmasq.reset(new dnstest::Dnsmasq(kServer, hosts, {"--local=/test/", "--dns-forward-max=1000"}));
    if (!g_dnsmasq->ready()) {
        fprintf(stderr, "bench_dns: dnsmasq did not start\n");
        return 1;
    }

    inet_init();
    pthread_t loop;
    pthread_create(&loop, nullptr, [](void *) -> void * { inet_start_loop(); }, nullptr);
    pthread_detach(loop);
    dns_set_default_servers(nullptr, nullptr);
    dns_list_init();
    register_get_dns_server_handle(supplier);

    ares_library_init(ARES_LIB_INIT_ALL);
    ares_options opts;
    memset(&opts, 0, sizeof opts);
    opts.lookups = const_cast<char *>("b");
    opts.ndots = 1;
    opts.tries = 1;
    opts.timeout = 5000;
    opts.ndomains = 0;
    if (ares_init_options(&g_cares.ch, &opts,
                          ARES_OPT_LOOKUPS | ARES_OPT_NDOTS | ARES_OPT_TRIES | ARES_OPT_TIMEOUTMS |
                              ARES_OPT_DOMAINS) != ARES_SUCCESS ||
        ares_set_servers_csv(g_cares.ch, kServer) != ARES_SUCCESS) {
        fprintf(stderr, "bench_dns: c-ares setup failed\n");
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ares_destroy(g_cares.ch);
    ares_library_cleanup();
    g_dnsmasq.reset();
    unlink(("/tmp/inet_triger_" + std::to_string(getpid())).c_str());
    return 0;
}
