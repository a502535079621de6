// Host-name lookups: the resolver on its event loop against c-ares on a
// select() loop, both asking one dnsmasq, inside a network namespace of the
// benchmark's own, for the same 1,000 names (each with one A record).
//   lookup_latency: the names one at a time; the iteration time is the
//     median, over the 1,000, of the time from the start call to the
//     success callback.
//   lookup_latency_to_caller: the same, up to the moment the thread that
//     started the lookup and waits for it resumes (ours: the callback runs
//     on the loop thread and wakes it; c-ares: the callback runs on it).
//   lookup_throughput: 1,000 lookups with up to 64 outstanding; the
//     iteration time is the time for all of them.
// Every answer is checked: the address must be the one dnsmasq serves for
// that name, on both sides, in every run and once before timing; a failed
// or wrong lookup stops the program.  Ours frees each request after its
// answer, so every lookup goes on the wire (c-ares 1.18 keeps no cache).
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

#include "devutil/net/dns.h"
#include "devutil/net/event_loop.h"
#include "devutil/net/dns/dns_servers.h"
#include "support/bench_support.h"
#include "support/netns.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kNames = 1000;
constexpr int kWindow = 64;
const char *const kServer = "127.0.0.53";

std::vector<std::string> g_names;
std::vector<uint32_t> g_want;  // the address dnsmasq serves for each name
std::unique_ptr<dnstest::Dnsmasq> g_dnsmasq;

struct Result {
    Clock::time_point at;  // when the callback ran
    uint32_t addr = 0;
    int error = 0;  // our failure code or the c-ares status; 0 for success
};
Result g_result[kNames];

void check_result(int i, const char *side) {
    const Result &r = g_result[i];
    if (r.error != 0)
        bench::fail("%s: lookup of %s failed (%d)", side, g_names[i].c_str(), r.error);
    if (r.addr != g_want[i])
        bench::fail("%s: %s resolved to %s, the server has %s", side, g_names[i].c_str(),
                    dnstest::ip_text(r.addr).c_str(), dnstest::ip_text(g_want[i]).c_str());
}

// ---------------------------------------------------------------------------
// Ours: lookups started from this thread, answered on the loop thread.

struct OursDone {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<int> done;
};
OursDone g_ours;
int g_slot[kNames];  // the argument of each request: its index

void ours_finished(int i, uint32_t addr, int error) {
    g_result[i].at = Clock::now();
    g_result[i].addr = addr;
    g_result[i].error = error;
    std::lock_guard<std::mutex> g(g_ours.mu);
    g_ours.done.push_back(i);
    g_ours.cv.notify_one();
}

void ours_success(uint32_t addr, void *arg) { ours_finished(*static_cast<int *>(arg), addr, 0); }
void ours_failure(void *arg, int code) { ours_finished(*static_cast<int *>(arg), 0, code); }

int supplier(uint32_t *a, uint32_t *b, uint32_t *c) {
    *a = dnstest::ip(kServer);
    *b = *c = 0;
    return 0;
}

void ours_start(int i) {
    dns_query_start(g_names[i].c_str(), ours_success, ours_failure, &g_slot[i]);
}

// Waits for the next finished lookup, checks it and frees its request.
int ours_wait_one() {
    std::unique_lock<std::mutex> g(g_ours.mu);
    g_ours.cv.wait(g, [] { return !g_ours.done.empty(); });
    const int i = g_ours.done.front();
    g_ours.done.pop_front();
    g.unlock();
    check_result(i, "ours");
    dns_query_free(g_names[i].c_str(), ours_success, ours_failure, &g_slot[i]);
    return i;
}

void ours_throughput() {
    int started = 0, finished = 0;
    while (started < kWindow) ours_start(started++);
    while (finished < kNames) {
        ours_wait_one();
        ++finished;
        if (started < kNames) ours_start(started++);
    }
}

// ---------------------------------------------------------------------------
// c-ares: one channel, one server, DNS only, driven by select() here.

struct Cares {
    ares_channel ch = nullptr;
    int outstanding = 0;
};
Cares g_cares;

void cares_cb(void *arg, int status, int, hostent *host) {
    --g_cares.outstanding;
    Result &r = g_result[*static_cast<int *>(arg)];
    r.at = Clock::now();
    r.error = status == ARES_SUCCESS && host && host->h_addr_list[0] ? 0 : (status ? status : -1);
    r.addr = 0;
    if (r.error == 0) memcpy(&r.addr, host->h_addr_list[0], sizeof r.addr);
}

void cares_pump(int until_outstanding) {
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

void cares_start(int i) {
    ++g_cares.outstanding;
    ares_gethostbyname(g_cares.ch, g_names[i].c_str(), AF_INET, cares_cb, &g_slot[i]);
}

void cares_throughput() {
    int started = 0;
    while (started < kNames) {
        while (started < kNames && g_cares.outstanding < kWindow) cares_start(started++);
        cares_pump(kWindow - 1);
    }
    cares_pump(0);
    for (int i = 0; i < kNames; ++i) check_result(i, "c-ares");
}

// Both sides resolve every name once, and must give the server's addresses.
void check_both() {
    static bool done = false;
    if (done) return;
    ours_throughput();
    cares_throughput();
    done = true;
}

// ---------------------------------------------------------------------------

// With `defaults`, ours also sends to its two default resolvers, which
// cannot be reached from the namespace: each sendto fails at once.
void use_defaults(bool defaults) {
    if (defaults)
        dns_set_default_servers("8.8.8.8", "1.1.1.1");
    else
        dns_set_default_servers(nullptr, nullptr);
}

double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

enum class Until { kCallback, kCaller };

// Each iteration: the names one at a time through lookup(i), which returns
// once the answer is in; the iteration time is their median latency.
template <typename Lookup>
void latency_rounds(benchmark::State &state, Until until, Lookup lookup) {
    std::vector<double> lat(kNames);
    for (auto _ : state) {
        for (int i = 0; i < kNames; ++i) {
            const auto t0 = Clock::now();
            lookup(i);
            const auto t1 = until == Until::kCallback ? g_result[i].at : Clock::now();
            lat[i] = std::chrono::duration<double>(t1 - t0).count();
        }
        state.SetIterationTime(median(lat));
    }
}

constexpr const char *kOursLabel =
    "dns_query_start: a fresh socket (opened ahead by the loop thread), source port and random id "
    "per lookup; answer read on the loop thread; one server";
constexpr const char *kOursDefaultsLabel =
    "as `lookup_latency`, and the two default resolvers asked too (unreachable in the namespace: "
    "two failed sendto calls a lookup)";
constexpr const char *kCaresLabel =
    "ares_gethostbyname: one socket for the server kept open, answer read on the calling thread by "
    "ares_process";

// Our rows also time c-ares, lookup by lookup in turn with ours (name i by
// ours, then by c-ares), so that both sides see the same moments of a busy
// machine; the ratio of their medians over the repetition is reported as
// the counter "paired_ratio_c-ares", which the report takes as the row's
// ratio.  The row's time is our median alone.
void BM_latency_ours(benchmark::State &state, Until until, bool defaults) {
    check_both();
    use_defaults(defaults);
    auto span = [until](int i, Clock::time_point t0) {
        const auto t1 = until == Until::kCallback ? g_result[i].at : Clock::now();
        return std::chrono::duration<double>(t1 - t0).count();
    };
    std::vector<double> lat(kNames), all_ours, all_cares;
    for (auto _ : state) {
        for (int i = 0; i < kNames; ++i) {
            // Waiting for the callback is outside the measured span of the
            // kCallback rows (its time is stamped in the callback).
            auto t0 = Clock::now();
            ours_start(i);
            ours_wait_one();
            lat[i] = span(i, t0);
            all_ours.push_back(lat[i]);
            t0 = Clock::now();
            cares_start(i);
            cares_pump(0);
            check_result(i, "c-ares");
            all_cares.push_back(span(i, t0));
        }
        state.SetIterationTime(median(lat));
    }
    use_defaults(false);
    state.counters["paired_ratio_c-ares"] = median(all_cares) / median(all_ours);
    state.SetLabel(defaults ? kOursDefaultsLabel : kOursLabel);
}

void BM_latency_cares(benchmark::State &state, Until until) {
    check_both();
    latency_rounds(state, until, [](int i) {
        cares_start(i);
        cares_pump(0);
        check_result(i, "c-ares");
    });
    state.SetLabel(kCaresLabel);
}

// As the latency rows: every iteration also runs c-ares's 1,000 lookups
// right after ours, untimed, for the paired ratio; the time is ours alone.
void BM_throughput_ours(benchmark::State &state) {
    check_both();
    double ours_s = 0, cares_s = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        ours_throughput();
        const double t = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(t);
        ours_s += t;
        t0 = Clock::now();
        cares_throughput();
        cares_s += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    state.counters["lookups_per_s"] =
        benchmark::Counter(kNames, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["paired_ratio_c-ares"] = cares_s / ours_s;
    state.SetLabel(kOursLabel);
}

void BM_throughput_cares(benchmark::State &state) {
    check_both();
    for (auto _ : state) cares_throughput();
    state.counters["lookups_per_s"] =
        benchmark::Counter(kNames, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(kCaresLabel);
}

// Latency rows: each iteration reports the median of its 1,000 lookups, so
// a fixed count of iterations, since their time is not the time they take.
BENCHMARK_CAPTURE(BM_latency_ours, cb, Until::kCallback, false)
    ->Name("lookup_latency/ours")
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_latency_cares, cb, Until::kCallback)
    ->Name("lookup_latency/c-ares")
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_latency_ours, caller, Until::kCaller, false)
    ->Name("lookup_latency_to_caller/ours")
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_latency_cares, caller, Until::kCaller)
    ->Name("lookup_latency_to_caller/c-ares")
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_latency_ours, defaults, Until::kCallback, true)
    ->Name("lookup_latency_with_defaults/ours")
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_latency_cares, defaults, Until::kCallback)
    ->Name("lookup_latency_with_defaults/c-ares")
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK(BM_throughput_ours)
    ->Name("lookup_throughput/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_throughput_cares)
    ->Name("lookup_throughput/c-ares")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    // A namespace of our own with loopback up: nothing leaves it.
    const std::string err = netns::enter_fresh();
    if (!err.empty()) {
        fprintf(stderr, "bench_dns: skipped: %s\n", err.c_str());
        return 77;
    }
    std::string hosts;
    for (int i = 0; i < kNames; ++i) {
        g_names.push_back("host" + std::to_string(i) + ".bench.test");
        g_slot[i] = i;
        const std::string addr =
            "10.20." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        g_want.push_back(dnstest::ip(addr.c_str()));
        hosts += addr + " " + g_names.back() + "\n";
    }
    g_dnsmasq.reset(
        new dnstest::Dnsmasq(kServer, hosts, {"--local=/test/", "--dns-forward-max=1000"}));
    if (!g_dnsmasq->ready()) {
        fprintf(stderr, "bench_dns: dnsmasq did not start\n");
        return 1;
    }

    inet_init();
    pthread_t loop;
    pthread_create(
        &loop, nullptr, [](void *) -> void * { inet_start_loop(); }, nullptr);
    pthread_detach(loop);
    use_defaults(false);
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

    const int rc = bench::run(
        argc, argv,
        "1,000 names (hostN.bench.test, one A record each) served by one dnsmasq from a hosts file "
        "on a loopback address inside a network namespace the benchmark makes (nothing leaves it); "
        "every address received is checked against the server's. Both sides ask the one server "
        "once per lookup (c-ares: DNS only, one try; ours: no default resolvers, except in "
        "`lookup_latency_with_defaults`, where ours also sends to its two default resolvers, which "
        "the namespace cannot reach, so each of those sendto calls fails at once). Ours runs as "
        "designed: the event loop on a thread of its own, the lookups started from the benchmark "
        "thread, a fresh UDP socket (new source port) and a random transaction id for every lookup "
        "(the socket opened and registered ahead by the loop thread, used by that lookup only and "
        "closed after its answer), and each request freed after its answer so that every lookup "
        "goes on the wire. c-ares keeps one socket per server open and reads the answers on the "
        "calling thread. Latency rows: the median of 1,000 lookups one at a time per iteration, 3 "
        "iterations a repetition. The ratios come from our rows, which run c-ares too, in turn "
        "with ours (latency: name by name; throughput: run by run), so that a busy machine weighs "
        "on both sides alike.");
    ares_destroy(g_cares.ch);
    ares_library_cleanup();
    g_dnsmasq.reset();
    unlink(("/tmp/inet_triger_" + std::to_string(getpid())).c_str());
    return rc;
}
