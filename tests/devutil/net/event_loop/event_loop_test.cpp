// The event loop on real timers and sockets: one loop thread for the whole
// process, as in a device service, and the tests adding and deleting
// records from the main thread and from inside callbacks.
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devutil/net/event_loop.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

template <typename Pred>
bool wait_until(Pred pred, int timeout_ms = 3000)
{
    const auto t0 = Clock::now();
    while (!pred()) {
        if (ms_since(t0) > timeout_ms)
            return false;
        sleep_ms(1);
    }
    return true;
}

std::string trigger_path()
{
    return "/tmp/inet_triger_" + std::to_string(getpid());
}

class LoopEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_EQ(0, inet_init());
        pthread_t th;
        ASSERT_EQ(0, pthread_create(
                         &th, nullptr, [](void *) -> void * { inet_start_loop(); }, nullptr));
        pthread_detach(th);
    }
    // The loop leaves its trigger socket behind by design; a test run must
    // not.
    void TearDown() override { unlink(trigger_path().c_str()); }
};
const auto *const g_env = ::testing::AddGlobalTestEnvironment(new LoopEnvironment);

// Captures what the library prints to standard output, from any thread.
class StdoutCapture {
public:
    StdoutCapture()
    {
        fflush(stdout);
        file_ = tmpfile();
        saved_ = dup(STDOUT_FILENO);
        dup2(fileno(file_), STDOUT_FILENO);
    }
    ~StdoutCapture()
    {
        restore();
        fclose(file_);
    }
    std::string text()
    {
        restore();
        std::string out;
        rewind(file_);
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, file_)) > 0)
            out.append(buf, n);
        return out;
    }

private:
    void restore()
    {
        if (saved_ < 0)
            return;
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
    }
    FILE *file_;
    int saved_;
};

// Call times of a timer callback, in ms since a start time.
struct CallLog {
    Clock::time_point t0 = Clock::now();
    std::mutex mu;
    std::vector<double> at;
    int id = -1;  // the timer's own id, for callbacks that delete it

    void record()
    {
        std::lock_guard<std::mutex> g(mu);
        at.push_back(ms_since(t0));
    }
    std::vector<double> calls()
    {
        std::lock_guard<std::mutex> g(mu);
        return at;
    }
    size_t count() { return calls().size(); }
};

void log_cb(void *arg)
{
    static_cast<CallLog *>(arg)->record();
}

std::atomic<int> g_wakeups{0};

// Makes the loop leave its wait now: adding a timer sends the trigger
// datagram.  The timer outlives any test's locals.
void wake_loop()
{
    ASSERT_GE(inet_add_high_precision_timer([](void *) { ++g_wakeups; }, nullptr, 1, 1), 0);
}

// Returns once the loop has started a pass with the records registered so
// far: a select still waiting on an older set may see a descriptor number
// that an earlier test closed and this one reused.
void fresh_pass()
{
    const int before = g_wakeups;
    wake_loop();
    ASSERT_TRUE(wait_until([&] { return g_wakeups > before; }));
}

struct Pair {
    int fd[2];
    Pair() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fd)); }
    ~Pair()
    {
        close(fd[0]);
        close(fd[1]);
    }
    void poke() { EXPECT_EQ(1, write(fd[1], "x", 1)); }
};

TEST(EventLoopTimers, TimerAddedDuringLongWaitFiresOnTime)
{
    // With no other timers the loop waits up to a second in select; the
    // trigger datagram of each add must end that wait.
    for (int phase_ms : {150, 337, 611}) {
        sleep_ms(phase_ms);
        CallLog log;
        ASSERT_GE(inet_add_high_precision_timer(log_cb, &log, 30, 1), 0);
        ASSERT_TRUE(wait_until([&] { return log.count() == 1; }));
        const double fired = log.calls()[0];
        EXPECT_GE(fired, 29.0);
        EXPECT_LT(fired, 30.0 + 40.0) << "after waiting " << phase_ms << " ms";
    }
}

TEST(EventLoopTimers, TimersAddedInARowAllFireOnTime)
{
    // One wake-up datagram serves adds that follow each other before the
    // loop has run: each timer still fires at its time, from two threads.
    sleep_ms(200);
    CallLog logs[20];
    std::thread other([&] {
        for (int i = 10; i < 20; ++i)
            ASSERT_GE(inet_add_high_precision_timer(log_cb, &logs[i], 30 + i, 1), 0);
    });
    for (int i = 0; i < 10; ++i)
        ASSERT_GE(inet_add_high_precision_timer(log_cb, &logs[i], 30 + i, 1), 0);
    other.join();
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(wait_until([&] { return logs[i].count() == 1; })) << "timer " << i;
        EXPECT_GE(logs[i].calls()[0], 29.0 + i);
        EXPECT_LT(logs[i].calls()[0], 30.0 + i + 40.0) << "timer " << i;
    }
}

struct Chained {
    CallLog first, second;
};

TEST(EventLoopTimers, TimerAddedByACallbackFiresOnTime)
{
    // A timer added on the loop thread itself sends no datagram; the loop
    // must still shorten its next wait for it, not sleep up to a second.
    sleep_ms(150);
    Chained c;
    ASSERT_GE(inet_add_high_precision_timer(
                  [](void *arg) {
                      Chained *c = static_cast<Chained *>(arg);
                      c->first.record();
                      c->second.t0 = Clock::now();
                      inet_add_high_precision_timer(log_cb, &c->second, 40, 1);
                  },
                  &c, 10, 1),
              0);
    ASSERT_TRUE(wait_until([&] { return c.second.count() == 1; }));
    EXPECT_GE(c.second.calls()[0], 39.0);
    EXPECT_LT(c.second.calls()[0], 40.0 + 40.0);
}

TEST(EventLoopTimers, SecondsAreThousandMilliseconds)
{
    CallLog log;
    ASSERT_GE(inet_add_timer(log_cb, &log, 1, 1), 0);
    ASSERT_TRUE(wait_until([&] { return log.count() == 1; }));
    EXPECT_GE(log.calls()[0], 999.0);
    EXPECT_LT(log.calls()[0], 1100.0);
}

struct Blocker {
    Clock::time_point until;
};

void block_cb(void *arg)
{
    std::this_thread::sleep_until(static_cast<Blocker *>(arg)->until);
}

TEST(EventLoopTimers, LatePeriodicTimerCatchesUpOnItsGrid)
{
    // A one-shot added after the periodic timer is walked first and holds
    // the loop until the periodic timer is 2.5 periods late.
    CallLog log;
    const auto t0 = log.t0;
    const int period = 400;
    const int id = inet_add_high_precision_timer(log_cb, &log, period, -1);
    ASSERT_GE(id, 0);
    Blocker blocker{t0 + std::chrono::milliseconds(period + period * 5 / 2)};
    ASSERT_GE(inet_add_high_precision_timer(block_cb, &blocker, 100, 1), 0);

    ASSERT_TRUE(wait_until([&] { return log.count() >= 5; }, 5000));
    const std::vector<double> at = log.calls();
    // Three calls in a row at the end of the block ...
    for (int i = 0; i < 3; ++i) {
        EXPECT_GE(at[i], 1400.0) << i;
        EXPECT_LT(at[i], 1440.0) << i;
    }
    // ... then back on the grid of the first due time (400 + 3 x 400), not
    // a period after the late walk (1800).
    EXPECT_GE(at[3], 1599.0);
    EXPECT_LT(at[3], 1660.0);
    EXPECT_GE(at[4], 1999.0);
    EXPECT_LT(at[4], 2060.0);
    EXPECT_EQ(0, inet_del_timer(id));
}

TEST(EventLoopTimers, BadArgumentsAreRefused)
{
    CallLog log;
    struct Case {
        inet_timer_cb_t cb;
        uint64_t interval;
        int repeat;
    };
    const Case cases[] = {{nullptr, 10, 1}, {log_cb, 0, 1},  {log_cb, 0, -1},
                          {log_cb, 10, 0},  {log_cb, 10, 2}, {log_cb, 10, -2}};
    for (const Case &c : cases) {
        EXPECT_EQ(-1, inet_add_high_precision_timer(c.cb, &log, c.interval, c.repeat))
            << c.interval << " " << c.repeat;
        EXPECT_EQ(-1, inet_add_timer(c.cb, &log, static_cast<uint32_t>(c.interval), c.repeat))
            << c.interval << " " << c.repeat;
    }
    // Seconds are widened before they are multiplied: the largest interval
    // is far in the future, not wrapped to a short one.
    const int far = inet_add_timer(log_cb, &log, UINT32_MAX, 1);
    ASSERT_GE(far, 0);
    sleep_ms(50);
    EXPECT_EQ(0u, log.count());
    EXPECT_EQ(0, inet_del_timer(far));
    EXPECT_EQ(-1, inet_del_timer(far)) << "already deleted";
    EXPECT_EQ(-1, inet_del_timer(-1));
}

TEST(EventLoopTimers, OneShotIsGoneAfterItFired)
{
    CallLog log;
    const int id = inet_add_high_precision_timer(log_cb, &log, 5, 1);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(wait_until([&] { return log.count() == 1; }));
    sleep_ms(30);
    EXPECT_EQ(1u, log.count());
    EXPECT_EQ(-1, inet_del_timer(id));
}

void delete_self_cb(void *arg)
{
    CallLog *log = static_cast<CallLog *>(arg);
    log->record();
    EXPECT_EQ(0, inet_del_timer(log->id));
}

TEST(EventLoopTimers, SelfDeletionEndsCatchUpAtOnce)
{
    // Held up for many periods, the timer deletes itself in its first
    // call: the catch-up calls stop there.
    CallLog log;
    log.id = inet_add_high_precision_timer(delete_self_cb, &log, 20, -1);
    ASSERT_GE(log.id, 0);
    Blocker blocker{log.t0 + std::chrono::milliseconds(200)};
    ASSERT_GE(inet_add_high_precision_timer(block_cb, &blocker, 5, 1), 0);
    ASSERT_TRUE(wait_until([&] { return log.count() == 1; }));
    sleep_ms(100);
    EXPECT_EQ(1u, log.count());
    EXPECT_EQ(-1, inet_del_timer(log.id));
}

struct Killer {
    int victim = -1;
    std::atomic<int> result{1};
};

void kill_cb(void *arg)
{
    Killer *k = static_cast<Killer *>(arg);
    k->result = inet_del_timer(k->victim);
}

TEST(EventLoopTimers, TimerDeletedByAnotherInTheSameWalkIsNotCalled)
{
    // Walk order is newest first: blocker, killer, victim.  By the time
    // the walk reaches the killer both it and the victim are due.
    CallLog victim;
    Killer killer;
    killer.victim = inet_add_high_precision_timer(log_cb, &victim, 30, 1);
    ASSERT_GE(killer.victim, 0);
    ASSERT_GE(inet_add_high_precision_timer(kill_cb, &killer, 30, 1), 0);
    Blocker blocker{victim.t0 + std::chrono::milliseconds(100)};
    ASSERT_GE(inet_add_high_precision_timer(block_cb, &blocker, 10, 1), 0);
    ASSERT_TRUE(wait_until([&] { return killer.result != 1; }));
    EXPECT_EQ(0, killer.result);
    sleep_ms(50);
    EXPECT_EQ(0u, victim.count());
}

// Socket records whose callbacks are observed by the test.
struct SockProbe {
    std::atomic<int> calls{0};
    std::atomic<int> posts{0};
    std::atomic<int> last_fd{-1};
    std::atomic<bool> fd_was_in_read_set{false};
    int watched_fd = -1;
    int own_id = -1;
    int other_id = -1;
};

SockProbe *g_probe_a;
SockProbe *g_probe_b;

void drain_fd(int fd)
{
    char buf[64];
    while (read(fd, buf, sizeof buf) > 0) {}
}

void probe_a_cb(int fd)
{
    g_probe_a->last_fd = fd;
    drain_fd(fd);
    ++g_probe_a->calls;
}
void probe_b_cb(int fd)
{
    drain_fd(fd);
    ++g_probe_b->calls;
}
void probe_a_post(fd_set *rs)
{
    if (FD_ISSET(g_probe_a->watched_fd, rs))
        g_probe_a->fd_was_in_read_set = true;
    ++g_probe_a->posts;
}

TEST(EventLoopSockets, ReadableDescriptorIsDispatched)
{
    Pair p;
    SockProbe a;
    g_probe_a = &a;
    a.watched_fd = p.fd[0];
    const int id = inet_add_socket(p.fd[0], probe_a_cb, nullptr, probe_a_post);
    ASSERT_GE(id, 0);
    // Joins the wait within a second; a poke before then is seen too.
    p.poke();
    ASSERT_TRUE(wait_until([&] { return a.calls == 1; }));
    EXPECT_EQ(p.fd[0], a.last_fd.load());
    EXPECT_TRUE(wait_until([&] { return a.fd_was_in_read_set.load(); }));
    // Nothing to read: no further calls, but post_cb keeps being called
    // after each dispatch pass (the trigger datagram of a timer makes one).
    const int posts = a.posts;
    wake_loop();
    ASSERT_TRUE(wait_until([&] { return a.posts > posts; }));
    EXPECT_EQ(1, a.calls.load());
    EXPECT_EQ(0, inet_del_socket(id));
    EXPECT_EQ(-1, inet_del_socket(id));
}

// Puts its descriptor into the write set too: a descriptor ready in both
// sets is still dispatched once per pass.
int write_too_fill(int max_fd, fd_set *, fd_set *ws)
{
    FD_SET(g_probe_a->watched_fd, ws);
    return g_probe_a->watched_fd > max_fd ? g_probe_a->watched_fd : max_fd;
}
void count_only_cb(int)
{
    ++g_probe_a->calls;
}
void count_post(fd_set *)
{
    ++g_probe_a->posts;
}

TEST(EventLoopSockets, ReadyInBothSetsIsDispatchedOncePerPass)
{
    Pair p;
    SockProbe a;
    g_probe_a = &a;
    a.watched_fd = p.fd[0];
    p.poke();  // stays unread: readable and writable on every pass
    const int id = inet_add_socket(p.fd[0], count_only_cb, write_too_fill, count_post);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(wait_until([&] { return a.posts >= 50; }));
    ASSERT_EQ(0, inet_del_socket(id));
    sleep_ms(20);
    // Each pass: one sock_cb, then one post_cb.
    EXPECT_EQ(a.calls.load(), a.posts.load());
}

void delete_both_cb(int fd)
{
    drain_fd(fd);
    ++g_probe_a->calls;
    EXPECT_EQ(0, inet_del_socket(g_probe_a->other_id));
    EXPECT_EQ(0, inet_del_socket(g_probe_a->own_id));
}

TEST(EventLoopSockets, DeletionFromInsideSocketCallback)
{
    // b is registered first, so a (newer, walked first) deletes b and
    // itself in the pass where both are readable: b's callback and a's
    // post_cb are not called after that.
    Pair pa, pb;
    SockProbe a, b;
    g_probe_a = &a;
    g_probe_b = &b;
    a.watched_fd = pa.fd[0];
    a.other_id = inet_add_socket(pb.fd[0], probe_b_cb, nullptr, nullptr);
    ASSERT_GE(a.other_id, 0);
    a.own_id = inet_add_socket(pa.fd[0], delete_both_cb, nullptr, count_post);
    ASSERT_GE(a.own_id, 0);
    fresh_pass();
    const int posts_before = a.posts;
    // a first: whenever b is readable, a is too.
    pa.poke();
    pb.poke();
    wake_loop();
    ASSERT_TRUE(wait_until([&] { return a.calls == 1; }));
    const int posts_at_delete = a.posts;
    sleep_ms(50);
    EXPECT_EQ(0, b.calls.load());
    EXPECT_EQ(posts_at_delete, a.posts.load());
    EXPECT_GE(posts_at_delete, posts_before);
    EXPECT_EQ(-1, inet_del_socket(a.own_id));
    EXPECT_EQ(-1, inet_del_socket(a.other_id));
}

void noop_sock_cb(int) {}

TEST(EventLoopSockets, RegistrationRules)
{
    Pair p;
    const int fd = p.fd[0];
    StdoutCapture out;
    const int id = inet_add_socket(fd, noop_sock_cb, nullptr, nullptr);
    ASSERT_GE(id, 0);
    EXPECT_EQ(-1, inet_add_socket(fd, noop_sock_cb, nullptr, nullptr));
    // Deleted records hold fd -1: the descriptor may come back at once.
    EXPECT_EQ(0, inet_del_socket(id));
    const int again = inet_add_socket(fd, noop_sock_cb, nullptr, nullptr);
    EXPECT_GE(again, 0);
    EXPECT_EQ(0, inet_del_socket(again));
    EXPECT_EQ(-1, inet_add_socket(fd, nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, inet_add_socket(-1, noop_sock_cb, nullptr, nullptr));
    EXPECT_EQ(-1, inet_add_socket(FD_SETSIZE, noop_sock_cb, nullptr, nullptr));
    EXPECT_EQ(-1, inet_del_socket(-1));
    EXPECT_EQ("inet_add_socket():sock " + std::to_string(fd) + " add failed, duplicate.\n",
              out.text());
}

TEST(EventLoopSockets, DescriptorBeyondSelectLimitIsRefused)
{
    rlimit lim;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &lim));
    const rlim_t want = FD_SETSIZE + 64;
    if (lim.rlim_cur < want) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max < want ? lim.rlim_max : want;
        if (raised.rlim_cur < want || setrlimit(RLIMIT_NOFILE, &raised) != 0)
            GTEST_SKIP() << "cannot open descriptors beyond " << FD_SETSIZE;
    }
    Pair p;
    const int high = fcntl(p.fd[0], F_DUPFD, FD_SETSIZE + 3);
    ASSERT_GE(high, FD_SETSIZE);
    EXPECT_EQ(-1, inet_add_socket(high, noop_sock_cb, nullptr, nullptr));
    close(high);
    setrlimit(RLIMIT_NOFILE, &lim);
}

int beyond_fill(int, fd_set *, fd_set *)
{
    return FD_SETSIZE + 5;
}

TEST(EventLoopSockets, FillResultBeyondSelectLimitIsIgnored)
{
    Pair p, q;
    SockProbe a;
    g_probe_a = &a;
    StdoutCapture out;
    const int bad = inet_add_socket(q.fd[0], noop_sock_cb, beyond_fill, nullptr);
    ASSERT_GE(bad, 0);
    const int good = inet_add_socket(p.fd[0], probe_a_cb, nullptr, nullptr);
    ASSERT_GE(good, 0);
    p.poke();
    EXPECT_TRUE(wait_until([&] { return a.calls == 1; }));
    sleep_ms(20);
    EXPECT_EQ(0, inet_del_socket(bad));
    EXPECT_EQ(0, inet_del_socket(good));
    const std::string text = out.text();
    const std::string msg =
        "returned " + std::to_string(FD_SETSIZE + 5) + ", beyond FD_SETSIZE, ignored.\n";
    // Said once for the record, not on every pass.
    ASSERT_NE(std::string::npos, text.find(msg)) << text;
    EXPECT_EQ(text.find(msg), text.rfind(msg));
}

TEST(EventLoopSockets, ClosedDescriptorStopsDispatchButNotTimers)
{
    Pair broken, healthy;
    SockProbe a;
    g_probe_a = &a;
    CallLog log;
    const int timer = inet_add_high_precision_timer(log_cb, &log, 20, -1);
    ASSERT_GE(timer, 0);

    // A descriptor closed and left registered: select fails on every pass.
    const int bad_fd = dup(broken.fd[0]);
    ASSERT_GE(bad_fd, 0);
    close(bad_fd);
    const int bad = inet_add_socket(bad_fd, noop_sock_cb, nullptr, nullptr);
    ASSERT_GE(bad, 0);
    const int good = inet_add_socket(healthy.fd[0], probe_a_cb, nullptr, nullptr);
    ASSERT_GE(good, 0);
    fresh_pass();
    healthy.poke();
    sleep_ms(400);
    const std::vector<double> at = log.calls();
    ASSERT_GE(at.size(), 17u);
    for (size_t i = 0; i < at.size(); ++i) {
        EXPECT_GE(at[i], 20.0 * (i + 1) - 1) << i;  // on the grid: never early
        EXPECT_LT(at[i], 20.0 * (i + 1) + 30) << i;
    }
    EXPECT_EQ(0, a.calls.load());

    // Once the record is gone the healthy socket is served again.
    EXPECT_EQ(0, inet_del_socket(bad));
    EXPECT_TRUE(wait_until([&] { return a.calls == 1; }));
    EXPECT_EQ(0, inet_del_socket(good));
    EXPECT_EQ(0, inet_del_timer(timer));
}

TEST(EventLoopDebug, PrefixAndLimits)
{
    StdoutCapture out;
    EXPECT_EQ(0, inetd_debug("probe", 42, "%s=%d\n", "x", 7));
    EXPECT_EQ(-1, inetd_debug(nullptr, 1, "nothing"));
    EXPECT_EQ(-1, inetd_debug("probe", 1, nullptr));
    const std::string longer(600, 'a');
    EXPECT_EQ(0, inetd_debug("cut", 7, "%s", longer.c_str()));
    EXPECT_EQ("[probe()]:[42]:x=7\n[cut()]:[7]:" + std::string(498, 'a'), out.text());
}

}  // namespace
