// Asynchronous DNS resolver on the event loop.
//
// Lock order.  The loop calls the resolver's socket and timer callbacks with
// the loop's mutex held, and those take g_dns_mutex.  So no thread may wait
// for the loop's mutex while it holds g_dns_mutex: the entry points decide
// what to do under g_dns_mutex, leave it, and only then register, delete and
// close (the Chores below).  No system call runs under g_dns_mutex either,
// so that the loop thread is never kept waiting for it while another thread
// is in the kernel: a new attempt is decided in one short hold, its queries
// are sent outside and the outcome recorded in a second, and an answer is
// read before the lock is taken.  An attempt normally uses a spare socket,
// opened and registered ahead on the loop thread (its queries are recorded
// in the first hold, since the loop may read an answer at once), and its
// ticker is added by work posted to the loop; without a spare, the thread
// opens a socket and the loop thread registers it and the ticker.  Until
// then an attempt is marked `registering`, and its descriptor stays the
// starting thread's (then the registration's) to close if the attempt ends
// meanwhile.
// The loop's callbacks find their request by descriptor or by attempt token,
// never through a pointer that a concurrent dns_query_free() could free.
#include "devutil/net/dns.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__has_include)
#if __has_include(<sys/random.h>)
#include <sys/random.h>
#define DNS_HAVE_GETRANDOM 1
#endif
#endif

#include "devutil/net/dns_parse.h"
#include "devutil/net/event_loop.h"
#include "devutil/net/event_loop_post.h"
#include "devutil/util/list.h"
#include "devutil/util/util.h"
#include "devutil/util/guard.h"

namespace {

constexpr unsigned kMaxIps = 8;
constexpr int kMaxQueries = 5;
constexpr int kTicks = 5;
constexpr long kCacheLifeS = 3600;
constexpr uint32_t kSweepIntervalS = 300;
constexpr size_t kMaxHost = 253;  // the encoded name must fit 255 bytes
constexpr size_t kMaxLabel = 63;
constexpr uint16_t kDnsPort = 53;

struct Query {
    uint32_t server;
    uint16_t id;
    bool answered;
};

struct DNS_REQ {
    list_head link;  // first member
    int fd;          // the attempt's socket, -1 when none is open
    int sock_id;     // -1 when not registered
    int timer_id;    // -1 when no ticker runs
    int8_t pending;  // queries sent and not yet answered
    int qlen;
    long update_time;
    int ticks_left;
    unsigned next_idx;
    unsigned ip_num;
    uint32_t ips[kMaxIps];
    Query queried[kMaxQueries];
    int nqueried;
    int last_code;     // failure of the last answer counted, 0 for none
    uint32_t attempt;  // token of the open attempt, 0 when none
    bool registering;  // its socket and ticker are being registered
    dns_success_cb_t success_cb;
    dns_fail_cb_t fail_cb;
    void *arg;
    size_t name_len;
    char *name;  // stored behind the record, in the same allocation
};

list_head g_dns_list;
pthread_mutex_t g_dns_mutex;
pthread_once_t g_dns_once = PTHREAD_ONCE_INIT;
std::atomic<dns_get_server_cb_t> g_get_dns_server{nullptr};
uint32_t g_dns_server[3];
std::atomic<int> g_dns_inited{0};
uint32_t g_attempt_seq;

// The two default resolvers, primary first; 0 for none.
const char *const kDefaultResolvers[] = {"8.8.8.8", "1.1.1.1", nullptr};
uint32_t g_dns_defaults[2];

// Work gathered under g_dns_mutex and done after it is released: loop
// registrations to delete, descriptors to close (after their registration
// is gone, so the loop never waits on a closed or reused descriptor), and on
// a caller's thread the one outcome to report.
class Chores {
public:
    Chores() = default;
    Chores(const Chores &) = delete;
    Chores &operator=(const Chores &) = delete;
    ~Chores() { run(); }

    void drop(int sock_id, int timer_id, int fd)
    {
        if (n_ < kSlots) slots_[n_++] = {sock_id, timer_id, fd};
    }
    void success(dns_success_cb_t cb, uint32_t addr, void *arg)
    {
        scb_ = cb;
        addr_ = addr;
        arg_ = arg;
    }
    void fail(dns_fail_cb_t cb, void *arg, int code)
    {
        fcb_ = cb;
        arg_ = arg;
        code_ = code;
    }
    void run()
    {
        for (int i = 0; i < n_; ++i) {
            if (slots_[i].sock_id != -1) inet_del_socket(slots_[i].sock_id);
            if (slots_[i].timer_id != -1) inet_del_timer(slots_[i].timer_id);
            if (slots_[i].fd >= 0) close(slots_[i].fd);
        }
        n_ = 0;
        if (scb_)
            scb_(addr_, arg_);
        else if (fcb_)
            fcb_(arg_, code_);
        scb_ = nullptr;
        fcb_ = nullptr;
    }

private:
    struct Slot {
        int sock_id, timer_id, fd;
    };
    static constexpr int kSlots = 2;  // one release and one undone registration at most
    Slot slots_[kSlots];
    int n_ = 0;
    dns_success_cb_t scb_ = nullptr;
    dns_fail_cb_t fcb_ = nullptr;
    uint32_t addr_ = 0;
    void *arg_ = nullptr;
    int code_ = 0;
};

void report(dns_fail_cb_t cb, void *arg, int code)
{
    if (cb) cb(arg, code);
}

size_t host_len(const char *name) { return strcspn(name, "/"); }

// The host part must encode as a DNS name: 1..253 characters of labels of
// 1..63 characters (a length byte of 64 or more would read as a pointer).
bool host_encodable(const char *name, size_t len)
{
    if (len == 0 || len > kMaxHost) return false;
    size_t label = 0;
    for (size_t i = 0; i < len; ++i) {
        if (name[i] != '.') {
            if (++label > kMaxLabel) return false;
        } else if (label == 0) {
            return false;
        } else {
            label = 0;
        }
    }
    return label != 0;
}

// Fills buf from the kernel's random generator; false when it cannot.
bool kernel_random(void *buf, size_t len)
{
#ifdef DNS_HAVE_GETRANDOM
    if (getrandom(buf, len, 0) == static_cast<ssize_t>(len)) return true;
#endif
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = read(fd, buf, len);
    close(fd);
    return n == static_cast<ssize_t>(len);
}

// Ids come from the kernel's generator 64 at a time: one system call per 64
// queries instead of one per query.  A forked child starts with an empty
// pool, so that it never repeats its parent's ids.
struct IdPool {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    uint16_t ids[64];
    unsigned left = 0;
};
IdPool g_id_pool;
pthread_once_t g_id_pool_once = PTHREAD_ONCE_INIT;

void id_pool_lock() { pthread_mutex_lock(&g_id_pool.mutex); }
void id_pool_unlock() { pthread_mutex_unlock(&g_id_pool.mutex); }
void id_pool_forget()
{
    g_id_pool.left = 0;
    pthread_mutex_unlock(&g_id_pool.mutex);
}
void id_pool_init() { pthread_atfork(id_pool_lock, id_pool_unlock, id_pool_forget); }

// A 16-bit transaction id that an observer of earlier queries cannot
// predict.  Answers are accepted only with the id sent to their server.
uint16_t draw_query_id()
{
    pthread_once(&g_id_pool_once, id_pool_init);
    pthread_mutex_lock(&g_id_pool.mutex);
    if (g_id_pool.left == 0 && kernel_random(g_id_pool.ids, sizeof g_id_pool.ids))
        g_id_pool.left = 64;
    uint16_t id;
    if (g_id_pool.left > 0) {
        id = g_id_pool.ids[--g_id_pool.left];
        g_id_pool.ids[g_id_pool.left] = 0;  // an id handed out is not kept
    } else {
        id = static_cast<uint16_t>(random() ^ (ovra_get_us() >> 3));
    }
    pthread_mutex_unlock(&g_id_pool.mutex);
    return id;
}

// Encodes the query datagram into pkt (DNS_PACKET_MAX bytes); returns its
// length, or 0 when the name cannot be asked.
size_t build_query(const char *name, uint16_t id, uint8_t *pkt)
{
    const size_t len = host_len(name);
    if (!host_encodable(name, len)) return 0;
    const uint8_t header[12] = {static_cast<uint8_t>(id >> 8),
                                static_cast<uint8_t>(id),
                                0x01,
                                0x00,
                                0,
                                1,
                                0,
                                0,
                                0,
                                0,
                                0,
                                0};
    memcpy(pkt, header, sizeof header);
    uint8_t *q = pkt + sizeof header;
    for (size_t start = 0; start < len;) {
        size_t end = start;
        while (end < len && name[end] != '.') ++end;
        *q++ = static_cast<uint8_t>(end - start);
        memcpy(q, name + start, end - start);
        q += end - start;
        start = end + 1;
    }
    *q++ = 0;
    const uint8_t tail[4] = {0, 1, 0, 1};  // QTYPE A, QCLASS IN
    memcpy(q, tail, sizeof tail);
    return len + 18;
}

// Sends the query with transaction id `id`.
int send_query_id(const char *name, uint32_t server, int fd, uint16_t id)
{
    if (!name || !*name || server == 0 || fd < 0) return -1;
    uint8_t pkt[DNS_PACKET_MAX];
    const size_t n = build_query(name, id, pkt);
    if (n == 0) return -1;
    sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(kDnsPort);
    to.sin_addr.s_addr = server;
    if (sendto(fd, pkt, n, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) !=
        static_cast<ssize_t>(n))
        return -1;
    return 0;
}

int send_query(const char *name, uint32_t server, int fd, uint16_t *id_out)
{
    if (!name || !*name || server == 0 || fd < 0) return -1;
    const uint16_t id = draw_query_id();
    if (send_query_id(name, server, fd, id) != 0) return -1;
    if (id_out) *id_out = id;
    return 0;
}

int query_async(const char *name, uint32_t server, int *fd_out, uint16_t *id_out)
{
    if (!name || !*name || server == 0 || !fd_out) return -1;
    // Non-blocking from the start: one system call less than FIONBIO after.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (send_query(name, server, fd, id_out) != 0) {
        close(fd);
        return -1;
    }
    *fd_out = fd;
    return 0;
}

DNS_REQ *dns_find_req(const char *name, dns_success_cb_t scb, dns_fail_cb_t fcb, void *arg)
{
    if (!name) return nullptr;
    const size_t len = strlen(name);
    DNS_REQ *r;
    list_for_each_entry (r, &g_dns_list, link) {
        if (r->name_len == len && memcmp(r->name, name, len) == 0 && r->success_cb == scb &&
            r->fail_cb == fcb && r->arg == arg)
            return r;
    }
    return nullptr;
}

DNS_REQ *find_by_fd(int fd)
{
    DNS_REQ *r;
    list_for_each_entry (r, &g_dns_list, link) {
        if (r->attempt != 0 && r->fd == fd) return r;
    }
    return nullptr;
}

DNS_REQ *find_by_attempt(uint32_t token)
{
    DNS_REQ *r;
    list_for_each_entry (r, &g_dns_list, link) {
        if (r->attempt == token) return r;
    }
    return nullptr;
}

bool cache_expired(const DNS_REQ *r) { return get_sys_uptime() - r->update_time >= kCacheLifeS; }

uint32_t dns_req_next_ip(DNS_REQ *r)
{
    if (r->ip_num == 0 || cache_expired(r) || r->next_idx >= r->ip_num) return 0;
    return r->ips[r->next_idx++];
}

// Ends the open attempt; the cache stays.  The loop registrations and the
// descriptor go to `out`, unless another thread is still registering them,
// which then finds the attempt gone and undoes its own work.
void dns_req_release(DNS_REQ *r, Chores *out)
{
    if (r->attempt != 0 && !r->registering) out->drop(r->sock_id, r->timer_id, r->fd);
    r->fd = r->sock_id = r->timer_id = -1;
    r->attempt = 0;
    r->registering = false;
}

void reset_attempt(DNS_REQ *r)
{
    r->pending = 0;
    r->next_idx = 0;
    r->ip_num = 0;
    memset(r->ips, 0, sizeof r->ips);
    r->nqueried = 0;
    r->last_code = 0;
    r->update_time = get_sys_uptime();
    r->ticks_left = kTicks;
}

DNS_REQ *create_req(const char *name, dns_success_cb_t scb, dns_fail_cb_t fcb, void *arg)
{
    const size_t len = strlen(name);
    DNS_REQ *r = static_cast<DNS_REQ *>(calloc(1, sizeof(DNS_REQ) + len + 1));
    if (!r) return nullptr;
    r->name = reinterpret_cast<char *>(r + 1);
    memcpy(r->name, name, len + 1);
    r->name_len = len;
    r->qlen = dns_query_field_length(name);
    r->fd = r->sock_id = r->timer_id = -1;
    r->success_cb = scb;
    r->fail_cb = fcb;
    r->arg = arg;
    reset_attempt(r);
    list_add(&r->link, &g_dns_list);
    return r;
}

// The servers an attempt asks: each configured server, then each default
// resolver, every address once.  Returns how many.
int plan_queries(const uint32_t servers[3], uint32_t out[kMaxQueries])
{
    const uint32_t order[kMaxQueries] = {servers[0], servers[1], servers[2], g_dns_defaults[0],
                                         g_dns_defaults[1]};
    int n = 0;
    for (uint32_t server : order) {
        bool seen = server == 0;
        for (int i = 0; !seen && i < n; ++i) seen = out[i] == server;
        if (!seen) out[n++] = server;
    }
    return n;
}

// Sends one query to each server from one socket: *fd when it is open (a
// spare), else a new one, opened by the first send that succeeds.  The
// queries sent go to `sent`.  No lock held.
int send_attempt(const char *name, const uint32_t *servers, int n, Query sent[kMaxQueries], int *fd)
{
    int nsent = 0;
    for (int i = 0; i < n; ++i) {
        uint16_t id;
        const int rc = *fd < 0 ? query_async(name, servers[i], fd, &id)
                               : send_query(name, servers[i], *fd, &id);
        if (rc == 0) sent[nsent++] = {servers[i], id, false};
    }
    return nsent;
}

void merge_addresses(DNS_REQ *r, const uint32_t *found, int n)
{
    if (r->ip_num >= kMaxIps) return;
    const unsigned room = kMaxIps - r->ip_num;
    uint32_t fresh[kMaxIps];
    unsigned nf = 0;
    for (int i = 0; i < n && nf < room; ++i) {
        // An address listed twice, in the cache or in this answer, is kept
        // once: it would be handed out twice and take a second place.
        bool known = found[i] == 0;
        for (unsigned j = 0; !known && j < r->ip_num; ++j) known = r->ips[j] == found[i];
        for (unsigned j = 0; !known && j < nf; ++j) known = fresh[j] == found[i];
        if (!known) fresh[nf++] = found[i];
    }
    // Shuffled, so that callers handed addresses in turn spread over them.
    bool taken[kMaxIps] = {};
    for (unsigned i = 0; i < nf; ++i) {
        unsigned j = static_cast<unsigned>(random()) % nf;
        while (taken[j]) j = (j + 1) % nf;
        taken[j] = true;
        r->ips[r->ip_num + j] = fresh[i];
    }
    r->ip_num += nf;
}

// Registers the attempt's socket and ticker with the loop, outside
// g_dns_mutex, then records them, or undoes them when the attempt ended
// while they were being made.
void register_attempt(uint32_t token, int fd);

void dns_query_recv_cb(int fd);
void dns_query_timeout_cb(void *arg);
void top_up_spares();

void *token_arg(uint32_t token) { return reinterpret_cast<void *>(static_cast<uintptr_t>(token)); }

void register_attempt(uint32_t token, int fd)
{
    const int sock_id = inet_add_socket(fd, dns_query_recv_cb, nullptr, nullptr);
    const int timer_id =
        sock_id == -1 ? -1 : inet_add_timer(dns_query_timeout_cb, token_arg(token), 1, -1);
    Chores chores;
    devutil::MutexGuard lock(g_dns_mutex);
    DNS_REQ *r = find_by_attempt(token);
    if (!r || !r->registering) {
        chores.drop(sock_id, timer_id, fd);
        return;
    }
    r->registering = false;
    r->sock_id = sock_id;
    r->timer_id = timer_id;
    if (sock_id != -1 && timer_id != -1) return;
    dns_req_release(r, &chores);
    if (r->ip_num == 0)
        chores.fail(r->fail_cb, r->arg, sock_id == -1 ? DNS_ERR_ADD_SOCKET : DNS_ERR_ADD_TIMER);
}

// The attempt's registrations are made on the loop thread, so that the
// thread that starts a lookup never waits for the loop's mutex while the
// loop dispatches; posting fails only without memory, and then this thread
// registers them itself.
struct PendingRegistration {
    uint32_t token;
    int fd;
};

void register_on_loop(void *arg)
{
    PendingRegistration *p = static_cast<PendingRegistration *>(arg);
    register_attempt(p->token, p->fd);
    free(p);
    top_up_spares();
}

void register_soon(uint32_t token, int fd)
{
    PendingRegistration *p = static_cast<PendingRegistration *>(malloc(sizeof *p));
    if (p) {
        *p = {token, fd};
        if (inet_post::post(register_on_loop, p) == 0) return;
        free(p);
    }
    register_attempt(token, fd);
}

// Sockets opened and registered with the loop ahead of the lookups that will
// use them, so that a lookup needs no system call besides its sends and no
// wake-up of the loop: the loop already waits on the socket when the answer
// comes.  Each is as fresh as one opened at the start of its lookup: never
// used before, and its source port is chosen by the kernel at its first
// send.  Opened and registered only on the loop thread (after answers and
// posted work), taken by dns_query_start under g_dns_mutex.  Close-on-exec,
// since they stay open; a forked child does not take its parent's.
struct Spare {
    int fd;
    int sock_id;
};
constexpr int kSpares = 4;
Spare g_spares[kSpares];  // guarded by g_dns_mutex
int g_nspares;

void forked_child() { g_nspares = 0; }
void init_fork_handler() { pthread_atfork(nullptr, nullptr, forked_child); }
pthread_once_t g_fork_once = PTHREAD_ONCE_INIT;

// On the loop thread (its mutex held, g_dns_mutex not).
void top_up_spares()
{
    pthread_once(&g_fork_once, init_fork_handler);
    for (;;) {
        {
            devutil::MutexGuard lock(g_dns_mutex);
            if (g_nspares >= kSpares) return;
        }
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        const int sock_id = inet_add_socket(fd, dns_query_recv_cb, nullptr, nullptr);
        if (sock_id == -1) {
            close(fd);
            return;
        }
        devutil::MutexGuard lock(g_dns_mutex);
        g_spares[g_nspares++] = {fd, sock_id};
    }
}

void top_up_on_loop(void *) { top_up_spares(); }

// The ticker of an attempt on a spare socket: added on the loop thread by
// work posted without a wake-up, which runs within the loop's current wait
// (at most a second), so no later than the ticker's first due time.  An
// attempt that has ended by then never gets one.
struct PendingTicker {
    uint32_t token;
    uint64_t first_due_us;
};

void add_ticker_on_loop(void *arg)
{
    PendingTicker *p = static_cast<PendingTicker *>(arg);
    {
        Chores chores;
        devutil::MutexGuard lock(g_dns_mutex);
        DNS_REQ *r = find_by_attempt(p->token);
        if (r && r->timer_id == -1) {
            r->timer_id = inet_post::add_timer_at(dns_query_timeout_cb, token_arg(p->token), 1000,
                                                  -1, p->first_due_us);
            if (r->timer_id == -1) {
                dns_req_release(r, &chores);
                if (r->ip_num == 0) chores.fail(r->fail_cb, r->arg, DNS_ERR_ADD_TIMER);
            }
        }
    }
    free(p);
    top_up_spares();
}

// Without memory for the posted work, this thread adds the ticker.
void add_ticker_soon(uint32_t token)
{
    PendingTicker *p = static_cast<PendingTicker *>(malloc(sizeof *p));
    if (p) {
        *p = {token, static_cast<uint64_t>(ovra_get_us()) + 1000000};
        if (inet_post::post_quiet(add_ticker_on_loop, p) == 0) return;
        free(p);
    }
    const int timer_id = inet_add_timer(dns_query_timeout_cb, token_arg(token), 1, -1);
    Chores chores;
    devutil::MutexGuard lock(g_dns_mutex);
    DNS_REQ *r = find_by_attempt(token);
    if (!r || r->timer_id != -1) {
        chores.drop(-1, timer_id, -1);
        return;
    }
    r->timer_id = timer_id;
    if (timer_id != -1) return;
    dns_req_release(r, &chores);
    if (r->ip_num == 0) chores.fail(r->fail_cb, r->arg, DNS_ERR_ADD_TIMER);
}

// Discards one datagram from a descriptor that no attempt owns any more (its
// owner is about to unregister and close it), so the loop does not spin.
void drain(int fd)
{
    char byte;
    (void)recv(fd, &byte, sizeof byte, MSG_DONTWAIT);
}

void handle_answer(int fd)
{
    // The datagram is read before g_dns_mutex is taken.  A descriptor stays
    // registered until its owner has unregistered it, and is closed only
    // after that, so this runs only for an open attempt's socket, or for one
    // that is being released, whose datagram is discarded.
    if (fd < 0) return;
    uint8_t *buf = static_cast<uint8_t *>(malloc(DNS_PACKET_MAX));
    sockaddr_in from;
    socklen_t from_len = sizeof from;
    memset(&from, 0, sizeof from);
    ssize_t n = -1;
    if (buf) {
        n = recvfrom(fd, buf, DNS_PACKET_MAX, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // Readiness reported for a descriptor number before it was
            // reused: nothing has arrived.
            free(buf);
            return;
        }
    }
    Chores chores;
    devutil::MutexGuard lock(g_dns_mutex);
    DNS_REQ *r = find_by_fd(fd);
    if (!r) {
        if (!buf) drain(fd);
        free(buf);
        return;
    }
    int code;
    if (!buf) {
        code = DNS_ERR_NO_MEMORY;  // the datagram stays queued
    } else if (n < 0) {
        free(buf);
        --r->pending;
        code = DNS_ERR_RECV;
    } else {
        Query *q = nullptr;
        if (from.sin_family == AF_INET && ntohs(from.sin_port) == kDnsPort && n >= 12) {
            const uint16_t id = static_cast<uint16_t>(buf[0] << 8 | buf[1]);
            for (int i = 0; !q && i < r->nqueried; ++i)
                if (r->queried[i].server == from.sin_addr.s_addr && r->queried[i].id == id &&
                    !r->queried[i].answered)
                    q = &r->queried[i];
        }
        if (!q) {
            // Not from a queried server, not our id, or a repeat of an
            // answer already counted.
            free(buf);
            return;
        }
        q->answered = true;
        --r->pending;
        const unsigned flags = static_cast<unsigned>(buf[2] << 8 | buf[3]);
        if (!(flags & 0x8000) || (flags & 0xF) != 0) {
            free(buf);
            code = DNS_ERR_RESPONSE;
        } else {
            uint32_t found[kMaxIps];
            const int nf =
                dns_parse::a_records(buf, static_cast<size_t>(n), r->qlen,
                                     dns_parse::NameSkip::kPointerAnywhere, found, kMaxIps);
            free(buf);
            merge_addresses(r, found, nf);
            if (r->ip_num != 0) {
                r->update_time = get_sys_uptime();
                if (r->pending <= 0) dns_req_release(r, &chores);
                if (r->next_idx == 0) {
                    const uint32_t addr = dns_req_next_ip(r);
                    if (addr) r->success_cb(addr, r->arg);
                }
                return;
            }
            code = DNS_ERR_NO_ADDRESS;
        }
    }
    // Failures of single servers stay silent while other answers may come;
    // the last one decides the code.
    r->last_code = code;
    if (r->pending > 0) return;
    dns_req_release(r, &chores);
    if (r->ip_num == 0) report(r->fail_cb, r->arg, code);
}

void dns_query_recv_cb(int fd)
{
    handle_answer(fd);
    top_up_spares();
}

void dns_query_timeout_cb(void *arg)
{
    Chores chores;
    devutil::MutexGuard lock(g_dns_mutex);
    DNS_REQ *r = find_by_attempt(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg)));
    if (!r) return;  // the attempt ended; its owner deletes this ticker
    if (--r->ticks_left > 0) return;
    dns_req_release(r, &chores);
    if (r->ip_num == 0) report(r->fail_cb, r->arg, DNS_ERR_TIMEOUT);
}

void dns_list_gc(void *)
{
    devutil::MutexGuard lock(g_dns_mutex);
    DNS_REQ *r, *next;
    list_for_each_entry_safe (r, next, &g_dns_list, link) {
        if (r->attempt == 0 && (cache_expired(r) || r->next_idx >= r->ip_num)) {
            list_del(&r->link);
            free(r);
        }
    }
}

void init_once()
{
    INIT_LIST_HEAD(&g_dns_list);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&g_dns_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    for (int i = 0; i < 2 && kDefaultResolvers[i]; ++i)
        inet_pton(AF_INET, kDefaultResolvers[i], &g_dns_defaults[i]);
}

// Addresses that are never looked up: usable unicast dotted quads.
bool literal_address(const char *name, uint32_t *addr)
{
    in_addr a;
    if (inet_pton(AF_INET, name, &a) != 1) return false;
    const uint8_t first = reinterpret_cast<const uint8_t *>(&a.s_addr)[0];
    if (first == 0 || first == 127 || first >= 240) return false;
    *addr = a.s_addr;
    return true;
}

// The rest of dns_query_start for an attempt on a spare socket, whose
// queries are recorded already: sends them, then, back under the lock,
// takes out the ones that could not be sent.  Answers read meanwhile on the
// loop thread were handled as usual, and may have ended the attempt.
int start_on_spare(const char *name, uint32_t token, Spare spare, const uint32_t *targets,
                   const uint16_t *ids, int ntargets, dns_fail_cb_t fail_cb, void *arg,
                   Chores &chores)
{
    bool sent_ok[kMaxQueries];
    int nsent = 0;
    for (int i = 0; i < ntargets; ++i) {
        sent_ok[i] = send_query_id(name, targets[i], spare.fd, ids[i]) == 0;
        nsent += sent_ok[i];
    }
    {
        devutil::MutexGuard lock(g_dns_mutex);
        DNS_REQ *r = find_by_attempt(token);
        if (!r || !r->registering) {
            // Ended meanwhile (answered, restarted, stopped or freed): the
            // socket was left to this thread.
            chores.drop(spare.sock_id, -1, spare.fd);
            return 0;
        }
        r->registering = false;
        if (nsent == 0) {
            dns_req_release(r, &chores);
            chores.fail(fail_cb, arg, DNS_ERR_SEND);
            return 0;
        }
        for (int i = 0; i < ntargets; ++i) {
            if (!sent_ok[i] && !r->queried[i].answered) {
                r->queried[i].answered = true;  // no answer can match it
                --r->pending;
            }
        }
        if (r->pending <= 0) {
            // Every query sent was answered already: the attempt ends here,
            // and without an address the last answer's failure decides.
            dns_req_release(r, &chores);
            if (r->ip_num == 0)
                chores.fail(fail_cb, arg, r->last_code ? r->last_code : DNS_ERR_SEND);
            return 0;
        }
    }
    add_ticker_soon(token);
    return 0;
}

int stop_or_free(const char *name, dns_success_cb_t scb, dns_fail_cb_t fcb, void *arg, bool forget)
{
    if (!name || !g_dns_inited.load()) return -1;
    Chores chores;
    devutil::MutexGuard lock(g_dns_mutex);
    DNS_REQ *r = dns_find_req(name, scb, fcb, arg);
    if (!r) return -1;
    dns_req_release(r, &chores);
    if (forget) {
        list_del(&r->link);
        free(r);
    }
    return 0;
}

}  // namespace

extern "C" {

int dns_list_init(void)
{
    pthread_once(&g_dns_once, init_once);
    if (g_dns_inited.exchange(1) == 0) {
        inet_add_timer(dns_list_gc, nullptr, kSweepIntervalS, -1);
        inet_post::post(top_up_on_loop, nullptr);
    }
    return 0;
}

int register_get_dns_server_handle(dns_get_server_cb_t handle)
{
    g_get_dns_server.store(handle);
    return 0;
}

int dns_set_default_servers(const char *primary, const char *secondary)
{
    uint32_t addrs[2] = {0, 0};
    const char *texts[2] = {primary, secondary};
    for (int i = 0; i < 2; ++i)
        if (texts[i] && inet_pton(AF_INET, texts[i], &addrs[i]) != 1) return -1;
    pthread_once(&g_dns_once, init_once);
    devutil::MutexGuard lock(g_dns_mutex);
    memcpy(g_dns_defaults, addrs, sizeof addrs);
    return 0;
}

int dns_query_start(const char *name, dns_success_cb_t success_cb, dns_fail_cb_t fail_cb, void *arg)
{
    if (!name || !success_cb) {
        report(fail_cb, arg, DNS_ERR_PARAM);
        return 0;
    }
    uint32_t addr;
    if (literal_address(name, &addr)) {
        success_cb(addr, arg);
        return 0;
    }
    if (!host_encodable(name, host_len(name))) {
        report(fail_cb, arg, DNS_ERR_PARAM);
        return 0;
    }
    dns_list_init();
    // The supplier is the application's code: called with no lock held.
    uint32_t servers[3] = {0, 0, 0};
    const dns_get_server_cb_t supplier = g_get_dns_server.load();
    const int supplied = supplier ? supplier(&servers[0], &servers[1], &servers[2]) : -1;

    Chores chores;  // destroyed last: runs after the locks below are released
    uint32_t token = 0;
    uint32_t targets[kMaxQueries];
    int ntargets = 0;
    Spare spare = {-1, -1};
    uint16_t spare_ids[kMaxQueries];
    {
        devutil::MutexGuard lock(g_dns_mutex);
        if (supplied != 0 || (servers[0] == 0 && servers[1] == 0 && servers[2] == 0)) {
            memset(g_dns_server, 0, sizeof g_dns_server);
            chores.fail(fail_cb, arg, DNS_ERR_NO_SERVER);
            return 0;
        }
        DNS_REQ *r = dns_find_req(name, success_cb, fail_cb, arg);
        if (memcmp(servers, g_dns_server, sizeof servers) == 0) {
            if (r) {
                const uint32_t cached = dns_req_next_ip(r);
                if (cached) {
                    chores.success(success_cb, cached, arg);
                    return 0;
                }
            }
        } else {
            memcpy(g_dns_server, servers, sizeof servers);
        }
        if (r) {
            dns_req_release(r, &chores);
            reset_attempt(r);
        } else if (!(r = create_req(name, success_cb, fail_cb, arg))) {
            chores.fail(fail_cb, arg, DNS_ERR_NO_MEMORY);
            return 0;
        }
        ntargets = plan_queries(servers, targets);
        if (++g_attempt_seq == 0) ++g_attempt_seq;
        r->attempt = token = g_attempt_seq;
        r->registering = true;
        if (g_nspares > 0) {
            // The loop already waits on a spare, so an answer may come
            // before this thread is back under the lock: the queries are
            // recorded before they are sent (with their ids drawn here; the
            // pool refills once in 64 ids), and the socket stays this
            // thread's while `registering`.
            spare = g_spares[--g_nspares];
            r->fd = spare.fd;
            r->sock_id = spare.sock_id;
            for (int i = 0; i < ntargets; ++i) {
                spare_ids[i] = draw_query_id();
                r->queried[i] = {targets[i], spare_ids[i], false};
            }
            r->nqueried = ntargets;
            r->pending = static_cast<int8_t>(ntargets);
        }
    }
    chores.run();

    // The socket and the queries, outside the lock: the attempt is this
    // thread's while it is `registering`, and the caller's name outlives
    // the call.
    if (spare.fd >= 0)
        return start_on_spare(name, token, spare, targets, spare_ids, ntargets, fail_cb, arg,
                              chores);
    Query sent[kMaxQueries];
    int fd = -1;
    const int nsent = send_attempt(name, targets, ntargets, sent, &fd);
    {
        devutil::MutexGuard lock(g_dns_mutex);
        DNS_REQ *r = find_by_attempt(token);
        if (!r || !r->registering) {
            // Restarted, stopped or freed meanwhile.
            chores.drop(-1, -1, fd);
            return 0;
        }
        if (fd == -1) {
            dns_req_release(r, &chores);
            chores.fail(fail_cb, arg, DNS_ERR_SEND);
            return 0;
        }
        r->fd = fd;
        memcpy(r->queried, sent, sizeof(Query) * static_cast<size_t>(nsent));
        r->nqueried = nsent;
        r->pending = static_cast<int8_t>(nsent);
    }
    register_soon(token, fd);
    return 0;
}

uint32_t dns_get_next_ip(const char *name, dns_success_cb_t success_cb, dns_fail_cb_t fail_cb,
                         void *arg)
{
    if (!name || !success_cb || !g_dns_inited.load()) return 0;
    devutil::MutexGuard lock(g_dns_mutex);
    DNS_REQ *r = dns_find_req(name, success_cb, fail_cb, arg);
    return r ? dns_req_next_ip(r) : 0;
}

int dns_query_stop(const char *name, dns_success_cb_t success_cb, dns_fail_cb_t fail_cb, void *arg)
{
    return stop_or_free(name, success_cb, fail_cb, arg, false);
}

int dns_query_free(const char *name, dns_success_cb_t success_cb, dns_fail_cb_t fail_cb, void *arg)
{
    return stop_or_free(name, success_cb, fail_cb, arg, true);
}

int dns_query_async(const char *name, uint32_t server, int *fd_out)
{
    return query_async(name, server, fd_out, nullptr);
}

int send_dns_query_packet(const char *name, uint32_t server, int fd)
{
    return send_query(name, server, fd, nullptr);
}

int dns_query_field_length(const char *name)
{
    if (!name || !*name) return 0;
    return static_cast<int>(host_len(name)) + 6;
}

int get_muti_ip_addr_from_response_pkt(const uint8_t *pkt, int qlen, uint32_t *out, int max)
{
    return dns_parse::a_records(pkt, DNS_PACKET_MAX, qlen, dns_parse::NameSkip::kPointerAnywhere,
                                out, max);
}

uint32_t dns_query_ip(const uint8_t *pkt, int qlen)
{
    uint32_t addr = 0;
    return dns_parse::a_records(pkt, DNS_PACKET_MAX, qlen, dns_parse::NameSkip::kPointerC0First,
                                &addr, 1) == 1
               ? addr
               : 0;
}

}  // extern "C"
