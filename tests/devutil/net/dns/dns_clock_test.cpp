// The resolver's rules that take real time, on clocks that this test moves:
// the hour after which cached addresses are no longer handed out, and the
// 300-second sweep that frees idle request records.
//
// This executable defines ovra_get_us and get_sys_uptime itself.  The
// library calls its own exported functions through the dynamic symbol
// table, so its loop timers and its cache ages read these definitions
// instead.  The machine's clock is never touched.  Because the clocks are
// process-wide, these tests live in an executable of their own.
//
//   ovra_get_us     the real monotonic clock plus an offset: the loop's
//                   waits keep working, and a jump of the offset makes its
//                   timers due (the sweep, the 1-second tickers).
//   get_sys_uptime  the uptime at the first read plus an offset, standing
//                   still otherwise, so an age of 3599 or 3600 seconds is
//                   exact whatever the test's own pace.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devutil/net/dns.h"
#include "devutil/net/event_loop.h"
#include "devutil/util/util.h"
#include "devutil/net/dns/dns_lookup.h"
#include "devutil/net/dns/dns_servers.h"
#include "support/netns.h"

namespace {

std::atomic<int64_t> g_mono_offset_us{0};
std::atomic<long> g_uptime_offset_s{0};
std::atomic<long> g_uptime_reads{0};

int64_t real_mono_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

long real_uptime()
{
    struct sysinfo info;
    return sysinfo(&info) == 0 ? info.uptime : -1;
}

}  // namespace

extern "C" int64_t ovra_get_us(void)
{
    return real_mono_us() + g_mono_offset_us.load();
}

extern "C" long get_sys_uptime(void)
{
    static const long base = real_uptime();
    g_uptime_reads.fetch_add(1);
    return base + g_uptime_offset_s.load();
}

namespace {

using dnstest::ip;
constexpr int64_t kSweepUs = 300 * 1000000LL;

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string g_skip;         // why the tests cannot run here
std::string g_clock_error;  // why the library does not see the test's clocks
int64_t g_sweep_grid_us;    // the monotonic time at which the sweep was registered

uint32_t g_server;
int supplier(uint32_t *a, uint32_t *b, uint32_t *c)
{
    *a = g_server;
    *b = *c = 0;
    return 0;
}

// A one-shot flag that the loop thread raises.
struct Flag {
    std::mutex mu;
    std::condition_variable cv;
    bool up = false;

    static void raise(void *arg)
    {
        Flag *f = static_cast<Flag *>(arg);
        std::lock_guard<std::mutex> g(f->mu);
        f->up = true;
        f->cv.notify_all();
    }
    bool wait(int ms)
    {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return up; });
    }
    bool is_up()
    {
        std::lock_guard<std::mutex> g(mu);
        return up;
    }
};

// Returns once the loop has run a timer walk that began after this call,
// so every timer due by the current clock has been called.  Adding the
// timer also wakes a loop that sleeps in a long wait.  The walk that calls
// the marker may call older due timers after it, and it holds the loop's
// mutex throughout: inet_del_timer waits for that mutex, so when it returns
// the walk is over.
bool loop_pass()
{
    Flag marker;
    const int id = inet_add_high_precision_timer(Flag::raise, &marker, 1, 1);
    if (id < 0)
        return false;
    if (!marker.wait(5000)) {
        inet_del_timer(id);
        return false;
    }
    inet_del_timer(id);
    return true;
}

// Moves the library's monotonic clock forward and lets the loop catch up.
void advance_mono_us(int64_t us)
{
    g_mono_offset_us.fetch_add(us);
    ASSERT_TRUE(loop_pass()) << "the event loop did not run a timer";
}

// Sets the monotonic clock to `at` (which must lie ahead) and lets the loop
// catch up.
void mono_to(int64_t at)
{
    const int64_t now = ovra_get_us();
    ASSERT_GT(at, now);
    advance_mono_us(at - now);
}

void advance_uptime(long s)
{
    g_uptime_offset_s.fetch_add(s);
}

// Checks that the library reads both clocks through the definitions above.
std::string check_clocks()
{
    if (dlsym(RTLD_DEFAULT, "ovra_get_us") != reinterpret_cast<void *>(&ovra_get_us) ||
        dlsym(RTLD_DEFAULT, "get_sys_uptime") != reinterpret_cast<void *>(&get_sys_uptime))
        return "the test executable does not export its ovra_get_us and get_sys_uptime: the "
               "library would bind its own";
    // A two-minute timer is called at once when the library's clock jumps
    // two minutes.
    Flag long_timer;
    const int id = inet_add_timer(Flag::raise, &long_timer, 120, 1);
    if (id < 0)
        return "inet_add_timer failed";
    if (!loop_pass() || long_timer.is_up()) {
        inet_del_timer(id);
        return "the two-minute timer misbehaved before the clock moved";
    }
    g_mono_offset_us.fetch_add(121 * 1000000LL);
    if (!loop_pass() || !long_timer.is_up()) {
        inet_del_timer(id);
        return "the event loop does not read ovra_get_us through the dynamic symbol table: moving "
               "the test's clock two minutes did not make a two-minute timer due";
    }
    // Creating a request stamps it with the uptime.
    dnstest::ScriptedServer silent("127.0.0.99");
    if (!silent.ok())
        return "cannot bind the scripted server";
    g_server = silent.addr();
    struct Ignore {
        static void ok(uint32_t, void *) {}
    };
    const long reads = g_uptime_reads.load();
    dns_query_start("probe.clock.test", Ignore::ok, nullptr, nullptr);
    const long seen = g_uptime_reads.load() - reads;
    dns_query_free("probe.clock.test", Ignore::ok, nullptr, nullptr);
    if (seen == 0)
        return "the resolver does not read get_sys_uptime through the dynamic symbol table: a new "
               "request was stamped without calling the test's definition";
    return "";
}

class ClockEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Before any thread starts, so that the loop and the servers live
        // in the namespace too.
        g_skip = netns::enter_fresh();
        if (!g_skip.empty())
            return;
        ASSERT_EQ(0, inet_init());
        pthread_t th;
        ASSERT_EQ(0, pthread_create(
                         &th, nullptr, [](void *) -> void * { inet_start_loop(); }, nullptr));
        pthread_detach(th);
        // Only the scripted servers are asked: no default resolvers.
        ASSERT_EQ(0, dns_set_default_servers(nullptr, nullptr));
        g_sweep_grid_us = ovra_get_us();
        ASSERT_EQ(0, dns_list_init());
        register_get_dns_server_handle(supplier);
        g_clock_error = check_clocks();
    }
    void TearDown() override { unlink(("/tmp/inet_triger_" + std::to_string(getpid())).c_str()); }
};
const auto *const g_env = ::testing::AddGlobalTestEnvironment(new ClockEnvironment);

// The next due time of the sweep at least `ahead_us` from now: it stays on
// the grid of its registration, however far the clock jumped.
int64_t next_sweep_us(int64_t ahead_us)
{
    const int64_t since = ovra_get_us() + ahead_us - g_sweep_grid_us;
    return g_sweep_grid_us + (since / kSweepUs + 1) * kSweepUs;
}

class ClockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        NETNS_SKIP_UNLESS(g_skip);
        ASSERT_TRUE(g_clock_error.empty()) << g_clock_error;
        server_.reset(new dnstest::ScriptedServer("127.0.0.51"));
        ASSERT_TRUE(server_->ok());
        g_server = server_->addr();
    }
    // Answers each name with its own addresses; names without any get no
    // answer.
    void answer(std::vector<std::pair<std::string, std::vector<uint32_t>>> table)
    {
        server_->set_script([table](dnstest::ScriptedServer &s, const dnstest::Question &q) {
            for (const auto &row : table)
                if (row.first == q.name && !row.second.empty())
                    s.reply(q, dnstest::make_answer(q, row.second));
        });
    }
    bool wait_queries(size_t n)
    {
        for (int i = 0; i < 3000 && server_->queries() < n; ++i)
            sleep_ms(1);
        return server_->queries() == n;
    }
    std::unique_ptr<dnstest::ScriptedServer> server_;
};

TEST_F(ClockTest, CacheServesForAnHourAfterTheLastAnswer)
{
    // The first answer comes ten seconds after the query: the hour counts
    // from the answer, not from the start of the attempt.
    Flag go;
    const std::vector<uint32_t> addrs = {ip("10.20.0.1"), ip("10.20.0.2"), ip("10.20.0.3"),
                                         ip("10.20.0.4")};
    server_->set_script([&go, addrs](dnstest::ScriptedServer &s, const dnstest::Question &q) {
        go.wait(5000);
        s.reply(q, dnstest::make_answer(q, addrs));
    });
    Lookup l("hour.test");
    l.start();
    ASSERT_TRUE(wait_queries(1));
    advance_uptime(10);
    Flag::raise(&go);
    ASSERT_TRUE(l.out.wait(1));
    ASSERT_TRUE(loop_pass());  // the attempt has ended: its only server answered

    // 3599 s after the answer: the next address, at once and without
    // traffic.
    advance_uptime(3599);
    l.start();
    ASSERT_EQ(2u, l.out.total()) << "handed out before dns_query_start returned";
    EXPECT_EQ(1u, server_->queries());

    // 3600 s after it: two addresses are left but no longer handed out,
    // though the record is still there (no sweep ran), and a start asks
    // again.
    advance_uptime(1);
    EXPECT_EQ(0u, l.next());
    EXPECT_EQ(0, l.stop());
    l.start();
    ASSERT_TRUE(l.out.wait(3));
    EXPECT_TRUE(wait_queries(2));
    EXPECT_TRUE(l.out.failed.empty());
    ASSERT_TRUE(loop_pass());

    // The new answer starts a new hour.
    advance_uptime(3599);
    EXPECT_NE(0u, l.next());
    l.start();
    EXPECT_EQ(4u, l.out.total());
    EXPECT_EQ(2u, server_->queries());
    advance_uptime(1);
    EXPECT_EQ(0u, l.next());
}

TEST_F(ClockTest, SweepFreesIdleRecordsOnly)
{
    answer({{"stale.test", {ip("10.21.0.1"), ip("10.21.0.2")}},
            {"fresh.test", {ip("10.22.0.1"), ip("10.22.0.2"), ip("10.22.0.3")}},
            {"used.test", {ip("10.23.0.1")}}});
    // stale: answered an hour before the sweep, one address never handed
    // out.  fresh: answered ten minutes before, two left.  used: its only
    // address handed out.  active: its attempt still open when the sweep
    // comes, with nothing cached.
    Lookup stale("stale.test"), fresh("fresh.test"), used("used.test"), active("active.test");
    stale.start();
    ASSERT_TRUE(stale.out.wait(1));
    advance_uptime(3000);
    fresh.start();
    used.start();
    ASSERT_TRUE(fresh.out.wait(1));
    ASSERT_TRUE(used.out.wait(1));
    advance_uptime(600);
    ASSERT_TRUE(loop_pass());

    // Two seconds before the sweep nothing has been freed.
    const int64_t sweep = next_sweep_us(3 * 1000000LL);
    ASSERT_NO_FATAL_FAILURE(mono_to(sweep - 2 * 1000000LL));
    for (Lookup *l : {&stale, &fresh, &used})
        EXPECT_EQ(0, l->stop()) << l->name;

    active.start();
    ASSERT_TRUE(wait_queries(4));
    ASSERT_NO_FATAL_FAILURE(mono_to(sweep + 1000000LL));
    EXPECT_EQ(-1, stale.stop()) << "expired record kept";
    EXPECT_EQ(-1, used.stop()) << "used-up record kept";
    EXPECT_EQ(0, fresh.stop()) << "record with fresh addresses freed";
    EXPECT_EQ(0u, active.out.total()) << "the open attempt ended early";
    EXPECT_EQ(0, active.stop()) << "record with an open attempt freed";

    // The kept record still holds its cache, and a freed tuple can be
    // looked up again.
    EXPECT_NE(0u, fresh.next());
    used.start();
    ASSERT_TRUE(used.out.wait(2));
    EXPECT_TRUE(wait_queries(5));
    EXPECT_EQ(ip("10.23.0.1"), used.out.ok.back());
}

}  // namespace
