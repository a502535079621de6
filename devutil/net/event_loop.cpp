// Process-wide event loop: one select() loop of registered descriptors and
// a list of timers, both guarded by one recursive mutex so that callbacks,
// which run with it held, may add and delete records.
#include "devutil/net/event_loop.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devutil/net/event_loop_post.h"
#include "devutil/net/sock.h"
#include "devutil/util/list.h"
#include "devutil/util/util.h"
#include "devutil/util/guard.h"

namespace {

struct INET_SOCK {
    list_head link;  // first member: a link pointer is a record pointer
    int id;
    int fd;                  // -1 once deleted
    inet_sock_cb_t sock_cb;  // NULL marks the record deleted
    inet_fill_fds_cb_t fill_fds_cb;
    inet_post_cb_t post_cb;
    bool warned_fill;  // an out-of-range fill_fds_cb result was reported
};

struct INET_TIMER {
    list_head link;
    int id;
    int repeat;            // -1 periodic, 1 one-shot
    uint64_t interval_ms;  // never 0
    uint64_t expire_us;    // next due time on the monotonic clock
    inet_timer_cb_t cb;    // NULL marks the record deleted
    void *arg;
};

list_head g_inet_sock_list;
list_head g_inet_timer_list;
// Read without the mutex by the add and delete calls to refuse use before
// initialisation; written once by inet_init.
std::atomic<int> g_inet_inited{0};
pthread_mutex_t g_inet_mutex;
int g_inet_trigger_fd = -1;
char g_inet_trigger_path[32];
// True while a wake-up datagram of ours is queued in the trigger socket or
// about to be sent: set by the thread that will send it, after it has added
// its record or work item, and cleared by the loop after select() once it
// has drained the socket, before it reads its lists and work again.  So
// every record or item added after the loop last read them either sends a
// datagram or finds one on its way, which stays queued until a select() has
// returned: the next wait ends at once either way.  Adding many timers in a
// row thus costs one datagram and one extra pass, not one each.  The
// datagram is sent after the loop's mutex is released, so that the loop,
// woken by it, does not find the mutex held by the thread that woke it.
std::atomic<bool> g_wake_pending{false};

// The loop's thread, once inet_start_loop runs.  A timer added on it (by a
// callback or posted work) needs no datagram: the loop only notes that its
// next wait must be computed again (g_timer_added_on_loop, touched only by
// the loop thread).
std::atomic<bool> g_loop_running{false};
pthread_t g_loop_thread;
bool g_timer_added_on_loop;

bool on_loop_thread()
{
    return g_loop_running.load(std::memory_order_acquire) &&
           pthread_equal(pthread_self(), g_loop_thread);
}

// Work posted for the loop thread (inet_post::post), oldest first.
struct INET_WORK {
    list_head link;
    void (*fn)(void *);
    void *arg;
};
pthread_mutex_t g_post_mutex = PTHREAD_MUTEX_INITIALIZER;
list_head g_post_list = LIST_HEAD_INIT(g_post_list);

constexpr uint64_t kMaxWaitUs = 1000000;
constexpr uint64_t kMinWaitUs = 1000;

// random() XOR the record's address (top bit cleared) gives a handle in
// 0..2^31-1 that is hard to mistake for another record's; it is redrawn
// until it is unique in its list, deleted records included.
template <typename Rec>
int draw_id(list_head *list, const Rec *rec)
{
    const uint32_t addr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(rec)) & 0x7FFFFFFFu;
    for (;;) {
        const int id = static_cast<int>((static_cast<uint32_t>(random()) ^ addr) & 0x7FFFFFFFu);
        bool taken = id == -1;
        const Rec *other;
        list_for_each_entry (other, list, link) {
            if (other->id == id) {
                taken = true;
                break;
            }
        }
        if (!taken) return id;
    }
}

// Descriptors reach an fd_set only through here, so none at or beyond
// FD_SETSIZE is ever written into one.
int add_fd(int fd, int max_fd, fd_set *set)
{
    if (fd >= FD_SETSIZE) return max_fd;
    return sock_fd_add(fd, max_fd, set);
}

bool live(const INET_SOCK *s) { return s->sock_cb != nullptr; }
bool live(const INET_TIMER *t) { return t->cb != nullptr; }

// Lazy deletion: a deleted record keeps its place with its callback
// cleared until the next walk over its list frees it.  Hands every live
// record to visit; the next link is taken first, so visit may free its own
// record.  Mutex held.
template <typename Rec, typename Visit>
void walk_live(list_head *head, Visit visit)
{
    Rec *r, *next;
    list_for_each_entry_safe (r, next, head, link) {
        if (!live(r)) {
            list_del(&r->link);
            free(r);
            continue;
        }
        visit(r);
    }
}

// Whether the caller, having added its record or item, must send a wake-up
// datagram (send_wakeup), which it does once it holds no lock.
bool arm_wakeup()
{
    if (on_loop_thread()) {
        g_timer_added_on_loop = true;
        return false;
    }
    return g_inet_trigger_fd >= 0 && !g_wake_pending.exchange(true);
}

void send_wakeup()
{
    sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, g_inet_trigger_path, sizeof addr.sun_path - 1);
    // Non-blocking: a full socket buffer drops the byte, and the datagrams
    // queued there wake the loop anyway.  Any other failure lets the next
    // caller try again.
    if (sendto(g_inet_trigger_fd, " ", 1, 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr) !=
            1 &&
        errno != EAGAIN && errno != EWOULDBLOCK)
        g_wake_pending.store(false);
}

// Reads one datagram from the trigger socket, then lets the next record
// send a wake-up again.  Ours are one at a time, nearly always; any other
// left there (a rare second one of ours, or one that someone else sent to
// the path) ends the next wait at once and is read in that pass.
void read_trigger()
{
    char buf[32];
    (void)recv(g_inet_trigger_fd, buf, sizeof buf, MSG_DONTWAIT);
    g_wake_pending.store(false);
}

// Runs the work posted so far, oldest first, with the loop's mutex held.
void run_posted()
{
    list_head work;
    INIT_LIST_HEAD(&work);
    pthread_mutex_lock(&g_post_mutex);
    list_splice_init(&g_post_list, &work);
    pthread_mutex_unlock(&g_post_mutex);
    if (list_empty(&work)) return;
    devutil::MutexGuard lock(g_inet_mutex);
    INET_WORK *w, *next;
    list_for_each_entry_safe (w, next, &work, link) {
        w->fn(w->arg);
        free(w);
    }
}

// Builds the read and write sets from the socket list, freeing deleted
// records on the way.  Returns the highest descriptor added, -1 for none.
int fill_sets(fd_set *rs, fd_set *ws)
{
    int max_fd = -1;
    devutil::MutexGuard lock(g_inet_mutex);
    walk_live<INET_SOCK>(&g_inet_sock_list, [&](INET_SOCK *s) {
        max_fd = add_fd(s->fd, max_fd, rs);
        if (s->fill_fds_cb) {
            const int m = s->fill_fds_cb(max_fd, rs, ws);
            if (m < FD_SETSIZE) {
                max_fd = m;
            } else if (!s->warned_fill) {
                s->warned_fill = true;
                printf(
                    "inet_start_loop():fill_fds_cb of sock %d returned %d, beyond FD_SETSIZE, "
                    "ignored.\n",
                    s->fd, m);
            }
        }
    });
    return max_fd;
}

void dispatch_sockets(fd_set *rs, fd_set *ws)
{
    devutil::MutexGuard lock(g_inet_mutex);
    walk_live<INET_SOCK>(&g_inet_sock_list, [&](INET_SOCK *s) {
        if (FD_ISSET(s->fd, rs) || FD_ISSET(s->fd, ws)) s->sock_cb(s->fd);
        // A sock_cb that deleted its own record ends the record's calls.
        if (s->sock_cb && s->post_cb) s->post_cb(rs);
    });
}

// The time until the next timer is due, in 1 ms .. 1 s, without running
// any.
uint64_t next_timer_wait()
{
    devutil::MutexGuard lock(g_inet_mutex);
    uint64_t wait_us = kMaxWaitUs;
    const uint64_t now = static_cast<uint64_t>(ovra_get_us());
    walk_live<INET_TIMER>(&g_inet_timer_list, [&](INET_TIMER *t) {
        const uint64_t left = now < t->expire_us ? t->expire_us - now : 0;
        if (left < wait_us) wait_us = left;
    });
    return wait_us < kMinWaitUs ? kMinWaitUs : wait_us;
}

// Runs due timers and returns the time until the next one is due, in
// 1 ms .. 1 s.
uint64_t run_timers()
{
    devutil::MutexGuard lock(g_inet_mutex);
    uint64_t wait_us = kMaxWaitUs;
    walk_live<INET_TIMER>(&g_inet_timer_list, [&](INET_TIMER *t) {
        // Read afresh for every record: earlier callbacks take time.
        const uint64_t now = static_cast<uint64_t>(ovra_get_us());
        if (now < t->expire_us) {
            if (t->expire_us - now < wait_us) wait_us = t->expire_us - now;
            return;
        }
        if (t->repeat == -1) {
            // Stay on the grid of the first due time: a walk that comes
            // late calls the timer once for every period it missed.
            const uint64_t late = now - t->expire_us;
            const uint64_t period = t->interval_ms * 1000;
            const uint64_t missed = late / period;
            const uint64_t next_us = period - late % period;
            if (next_us < wait_us) wait_us = next_us;
            t->expire_us = now + next_us;
            for (uint64_t i = 0; i <= missed && t->cb; ++i) t->cb(t->arg);
        } else {
            t->cb(t->arg);
            list_del(reinterpret_cast<list_head *>(t));
            free(t);
        }
    });
    return wait_us < kMinWaitUs ? kMinWaitUs : wait_us;
}

// Adds a timer, first due at *first_due_us or one interval from now.
int add_timer(inet_timer_cb_t cb, void *arg, uint64_t interval_ms, int repeat,
              const uint64_t *first_due_us)
{
    if (!cb || interval_ms == 0 || (repeat != -1 && repeat != 1) || !g_inet_inited.load())
        return -1;
    // An interval this long would overflow the microsecond clock; it is
    // "never" for any device.
    if (interval_ms > UINT64_MAX / 2000) interval_ms = UINT64_MAX / 2000;
    int id;
    bool wake;
    {
        devutil::MutexGuard lock(g_inet_mutex);
        INET_TIMER *t = static_cast<INET_TIMER *>(calloc(1, sizeof *t));
        if (!t) return -1;
        t->id = id = draw_id(&g_inet_timer_list, t);
        t->repeat = repeat;
        t->interval_ms = interval_ms;
        t->expire_us = first_due_us ? *first_due_us
                                    : static_cast<uint64_t>(ovra_get_us()) + interval_ms * 1000;
        t->cb = cb;
        t->arg = arg;
        list_add(&t->link, &g_inet_timer_list);
        wake = arm_wakeup();
    }
    if (wake) send_wakeup();
    return id;
}

int queue_work(void (*fn)(void *), void *arg, bool wake)
{
    if (!fn || !g_inet_inited.load()) return -1;
    INET_WORK *w = static_cast<INET_WORK *>(malloc(sizeof *w));
    if (!w) return -1;
    w->fn = fn;
    w->arg = arg;
    pthread_mutex_lock(&g_post_mutex);
    list_add_tail(&w->link, &g_post_list);
    pthread_mutex_unlock(&g_post_mutex);
    if (wake && arm_wakeup()) send_wakeup();
    return 0;
}

int init_fail(int fd)
{
    if (fd >= 0) close(fd);
    g_inet_trigger_fd = -1;
    printf("init timer_triger_fd error.\n");
    return -1;
}

}  // namespace

extern "C" {

int inet_init(void)
{
    if (g_inet_inited.load()) {
        printf("inetd has been initialized.\n");
        return 0;
    }
    INIT_LIST_HEAD(&g_inet_sock_list);
    INIT_LIST_HEAD(&g_inet_timer_list);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&g_inet_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    // Set before the trigger exists: the lists and the mutex are usable
    // even when the trigger socket cannot be made.
    g_inet_inited.store(1);

    if (g_inet_trigger_fd > 0) return 0;
    snprintf(g_inet_trigger_path, sizeof g_inet_trigger_path, "/tmp/inet_triger_%d",
             static_cast<int>(getpid()));
    sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, g_inet_trigger_path, sizeof addr.sun_path - 1);

    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd == -1) {
        printf("create sock failed!\n");
        return init_fail(fd);
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
        printf("udp set nonblock socket failed!\n");
        return init_fail(fd);
    }
    // The path carries our pid, so a socket already there was left by an
    // earlier process that had the same pid; it would make bind fail.
    struct stat st;
    if (lstat(g_inet_trigger_path, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(g_inet_trigger_path);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == -1) {
        printf("udp set bind socket failed!\n");
        return init_fail(fd);
    }
    if (fd >= FD_SETSIZE) {
        printf("trigger sock %d beyond FD_SETSIZE.\n", fd);
        return init_fail(fd);
    }
    g_inet_trigger_fd = fd;
    return 0;
}

void inet_start_loop(void)
{
    if (!g_inet_inited.load()) inet_init();
    prctl(PR_SET_NAME, "inet_loop", 0, 0, 0);
    g_loop_thread = pthread_self();
    g_loop_running.store(true, std::memory_order_release);
    timeval tv = {0, 1000};
    for (;;) {
        run_posted();
        fd_set rs, ws;
        FD_ZERO(&rs);
        FD_ZERO(&ws);
        int max_fd = fill_sets(&rs, &ws);
        if (g_inet_trigger_fd != -1) max_fd = add_fd(g_inet_trigger_fd, max_fd, &rs);
        if (g_timer_added_on_loop) {
            // Timers added on this thread since the wait was computed.
            g_timer_added_on_loop = false;
            const uint64_t wait_us = next_timer_wait();
            const uint64_t tv_us =
                static_cast<uint64_t>(tv.tv_sec) * 1000000 + static_cast<uint64_t>(tv.tv_usec);
            if (wait_us < tv_us) {
                tv.tv_sec = static_cast<time_t>(wait_us / 1000000);
                tv.tv_usec = static_cast<suseconds_t>(wait_us % 1000000);
            }
        }

        int res = -1;
        if (max_fd > 0) res = select(max_fd + 1, &rs, &ws, nullptr, &tv);
        if (res > 0) {
            if (g_inet_trigger_fd > 0 && FD_ISSET(g_inet_trigger_fd, &rs)) read_trigger();
            dispatch_sockets(&rs, &ws);
        }

        const uint64_t wait_us = run_timers();
        tv.tv_sec = static_cast<time_t>(wait_us / 1000000);
        tv.tv_usec = static_cast<suseconds_t>(wait_us % 1000000);
        // Without a select to wait in (no descriptors, or select failed)
        // the pass sleeps instead, so a broken descriptor cannot make the
        // loop spin; timers still run at their times.
        if (res == -1) usleep(static_cast<useconds_t>(wait_us));
    }
}

int inet_add_high_precision_timer(inet_timer_cb_t cb, void *arg, uint64_t interval_ms, int repeat)
{
    return add_timer(cb, arg, interval_ms, repeat, nullptr);
}

int inet_add_timer(inet_timer_cb_t cb, void *arg, uint32_t interval_s, int repeat)
{
    return inet_add_high_precision_timer(cb, arg, static_cast<uint64_t>(interval_s) * 1000, repeat);
}

int inet_del_timer(int timer_id)
{
    if (!g_inet_inited.load()) return -1;
    devutil::MutexGuard lock(g_inet_mutex);
    INET_TIMER *t;
    list_for_each_entry (t, &g_inet_timer_list, link) {
        if (t->id == timer_id && t->cb) {
            t->cb = nullptr;
            return 0;
        }
    }
    return -1;
}

int inet_add_socket(int fd, inet_sock_cb_t sock_cb, inet_fill_fds_cb_t fill_fds_cb,
                    inet_post_cb_t post_cb)
{
    if (!sock_cb || fd < 0 || fd >= FD_SETSIZE || !g_inet_inited.load()) return -1;
    devutil::MutexGuard lock(g_inet_mutex);
    const INET_SOCK *dup;
    list_for_each_entry (dup, &g_inet_sock_list, link) {
        if (dup->fd == fd) {
            printf("inet_add_socket():sock %d add failed, duplicate.\n", fd);
            return -1;
        }
    }
    INET_SOCK *s = static_cast<INET_SOCK *>(calloc(1, sizeof *s));
    if (!s) return -1;
    s->id = draw_id(&g_inet_sock_list, s);
    s->fd = fd;
    s->sock_cb = sock_cb;
    s->fill_fds_cb = fill_fds_cb;
    s->post_cb = post_cb;
    list_add(&s->link, &g_inet_sock_list);
    return s->id;
}

int inet_del_socket(int sock_id)
{
    if (!g_inet_inited.load()) return -1;
    devutil::MutexGuard lock(g_inet_mutex);
    INET_SOCK *s;
    list_for_each_entry (s, &g_inet_sock_list, link) {
        if (s->id == sock_id && s->sock_cb) {
            s->fd = -1;
            s->sock_cb = nullptr;
            return 0;
        }
    }
    return -1;
}

int inetd_debug(const char *func, int line, const char *fmt, ...)
{
    if (!func || !fmt) return -1;
    char buf[500];
    memset(buf, 0, sizeof buf);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf - 1, fmt, ap);
    va_end(ap);
    printf("[%s()]:[%d]:%s", func, line, buf);
    return 0;
}

}  // extern "C"

namespace inet_post {

int post(void (*fn)(void *), void *arg) { return queue_work(fn, arg, true); }

int post_quiet(void (*fn)(void *), void *arg) { return queue_work(fn, arg, false); }

int add_timer_at(inet_timer_cb_t cb, void *arg, uint64_t interval_ms, int repeat,
                 uint64_t first_due_us)
{
    return add_timer(cb, arg, interval_ms, repeat, &first_due_us);
}

}  // namespace inet_post
