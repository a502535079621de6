// DNS servers for the resolver's tests, all inside the test's own network
// namespace on loopback addresses: dnsmasq instances, and a scripted UDP
// responder that can answer in ways no real server does.
#ifndef TESTS_DEVUTIL_NET_DNS_DNS_SERVERS_H
#define TESTS_DEVUTIL_NET_DNS_DNS_SERVERS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace dnstest {

inline uint32_t ip(const char *text)
{
    in_addr a;
    return inet_pton(AF_INET, text, &a) == 1 ? a.s_addr : 0;
}

inline std::string ip_text(uint32_t addr)
{
    char buf[INET_ADDRSTRLEN];
    in_addr a;
    a.s_addr = addr;
    return inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "?";
}

// Returns a socket bound to addr:port, which the caller must close, or -1 when it cannot be
// created or bound.
inline int udp_socket(const char *addr, uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = ip(addr);
    int on = 1;
    // Has to come before bind, which is the call that consults the option.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One query as the server received it. The id is in host order, while from stays as recvfrom
// filled it, so that reply() can send straight back to it.
struct Question {
    uint16_t id = 0;
    std::string name;          // dotted, as decoded from the question
    std::vector<uint8_t> raw;  // the whole datagram
    sockaddr_in from{};
};

// One answer record for make_answer().
struct Record {
    uint16_t type = 1;
    std::vector<uint8_t> rdata;
    bool pointer_owner = true;  // owner name as a pointer to the question
};

// addr is in network byte order, so its bytes in memory are already the record's data.
inline Record a_record(uint32_t addr, bool pointer_owner = true)
{
    Record r;
    r.rdata.resize(4);
    memcpy(r.rdata.data(), &addr, 4);
    r.pointer_owner = pointer_owner;
    return r;
}

// A response to q: its header with QR set, the question copied, then the
// records.
inline std::vector<uint8_t> make_answer(const Question &q, int rcode,
                                        const std::vector<Record> &records)
{
    // Starting from the query's own bytes keeps its id and question, by which the asker can match
    // the answer.
    std::vector<uint8_t> p(q.raw.begin(), q.raw.end());
    // 0x81 marks a response with recursion desired. The next byte sets recursion available and
    // carries rcode in its low four bits: rcode 3 (NXDOMAIN) gives 0x83.
    p[2] = 0x81;
    p[3] = static_cast<uint8_t>(0x80 | rcode);
    p[6] = static_cast<uint8_t>(records.size() >> 8);
    p[7] = static_cast<uint8_t>(records.size());
    // The question's name runs from the end of the header to the last 4 bytes, type and class.
    // This relies on the query ending with its single question; for "ab.c" it takes bytes 12 to 17
    // of 22.
    const std::vector<uint8_t> qname(q.raw.begin() + 12, q.raw.end() - 4);
    for (const Record &r : records) {
        if (r.pointer_owner) {
            p.push_back(0xC0);
            p.push_back(12);
        } else {
            p.insert(p.end(), qname.begin(), qname.end());
        }
        const uint8_t fixed[10] = {static_cast<uint8_t>(r.type >> 8),
                                   static_cast<uint8_t>(r.type),
                                   0,
                                   1,
                                   0,
                                   0,
                                   0,
                                   60,
                                   static_cast<uint8_t>(r.rdata.size() >> 8),
                                   static_cast<uint8_t>(r.rdata.size())};
        p.insert(p.end(), fixed, fixed + 10);
        p.insert(p.end(), r.rdata.begin(), r.rdata.end());
    }
    return p;
}

// Shorthand for a successful answer with one address record per entry, in the given order. An
// empty list gives rcode 0 with no records.
inline std::vector<uint8_t> make_answer(const Question &q, const std::vector<uint32_t> &addrs)
{
    std::vector<Record> records;
    for (uint32_t a : addrs)
        records.push_back(a_record(a));
    return make_answer(q, 0, records);
}

// A UDP responder on addr:53 that hands every query to a script, on a
// thread of its own.  Without a script it never answers.
class ScriptedServer {
public:
    using Script = std::function<void(ScriptedServer &, const Question &)>;

    // The thread starts in the constructor body, when the other members are initialised and fd_ is
    // set. If the bind fails, no thread runs and ok() is false.
    explicit ScriptedServer(const char *addr) : addr_(addr)
    {
        fd_ = udp_socket(addr, 53);
        if (fd_ >= 0)
            thread_ = std::thread([this] { serve(); });
    }
    // The order matters: serve() must have ended before fd_ is closed, or it could poll a
    // descriptor number that has been reused. The join waits for one poll interval or for the
    // script still running.
    ~ScriptedServer()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    // The thread holds this object's address, so the object must stay where it was built.
    ScriptedServer(const ScriptedServer &) = delete;
    ScriptedServer &operator=(const ScriptedServer &) = delete;

    bool ok() const { return fd_ >= 0; }
    uint32_t addr() const { return ip(addr_.c_str()); }
    const char *addr_text() const { return addr_.c_str(); }

    // Takes effect from the next query; one already being handled keeps the copy serve() took.
    void set_script(Script s)
    {
        std::lock_guard<std::mutex> g(mu_);
        script_ = std::move(s);
    }
    // Returns a copy, so the caller can examine it while the thread goes on appending.
    std::vector<Question> seen()
    {
        std::lock_guard<std::mutex> g(mu_);
        return seen_;
    }
    // Counts received queries, including those the script leaves unanswered.
    size_t queries() { return seen().size(); }

    // Sends pkt to the asker, from this server's socket, or from another
    // address or port when given.
    void reply(const Question &q, const std::vector<uint8_t> &pkt, const char *from_addr = nullptr,
               uint16_t from_port = 53)
    {
        int fd = fd_;
        // Another source needs a socket of its own, used for this one datagram. With from_addr
        // null and port 5353, the answer comes from the server's usual address but the wrong port.
        if (from_addr || from_port != 53)
            fd = udp_socket(from_addr ? from_addr : addr_.c_str(), from_port);
        sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr *>(&q.from),
               sizeof q.from);
        if (fd != fd_)
            close(fd);
    }

private:
    void serve()
    {
        while (!stop_) {
            pollfd pfd = {fd_, POLLIN, 0};
            // The 20 ms limit makes the loop look at stop_ regularly even when no query arrives.
            if (poll(&pfd, 1, 20) <= 0)
                continue;
            uint8_t buf[1600];
            Question q;
            socklen_t len = sizeof q.from;
            const ssize_t n =
                recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&q.from), &len);
            // The shortest possible query is 12 header bytes, a root name of 1 byte, and 4 for
            // type and class. Anything shorter would break the name slice in make_answer().
            if (n < 17)
                continue;
            q.raw.assign(buf, buf + n);
            q.id = static_cast<uint16_t>(buf[0] << 8 | buf[1]);
            // Steps from one length byte to the next until the closing zero. For 2 'a' 'b' 1 'c'
            // 0, i goes 12, 15, 17 and the name becomes "ab.c".
            for (size_t i = 12; i < static_cast<size_t>(n) && buf[i] != 0; i += buf[i] + 1) {
                if (!q.name.empty())
                    q.name += '.';
                q.name.append(reinterpret_cast<const char *>(buf + i + 1), buf[i]);
            }
            Script script;
            {
                // The lock covers only the log entry and the copy of the script. The script runs
                // without it, so it may sleep or call seen() and set_script() without deadlock.
                // Logging first means a query is already counted when its answer reaches the
                // asker.
                std::lock_guard<std::mutex> g(mu_);
                seen_.push_back(q);
                script = script_;
            }
            if (script)
                script(*this, q);
        }
    }

    std::string addr_;
    int fd_ = -1;
    // Written by the destructor's thread and read by serve(), hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards script_ and seen_.
    std::mutex mu_;
    Script script_;
    std::vector<Question> seen_;
};

// A dnsmasq instance on addr:53 with the given hosts-file lines and extra
// options, answering only from local data.
class Dnsmasq {
public:
    // Blocks until the server answers or wait_ready() gives up; callers must check ready() before
    // using it.
    Dnsmasq(const char *addr, const std::string &hosts, const std::vector<std::string> &options)
        : addr_(addr), dir_("dnstest")
    {
        if (!dir_.ok())
            return;
        const std::string hosts_file = dir_.file("hosts");
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before dnsmasq is started.
        std::ofstream(hosts_file) << hosts;
        // Staying in the foreground keeps the forked process as the server itself, so pid_ is the
        // one to signal and reap. Without upstream servers or a cache, answers come from the hosts
        // file and the options.
        std::vector<std::string> args = {"dnsmasq",
                                         "--keep-in-foreground",
                                         "--no-resolv",
                                         "--no-hosts",
                                         "--no-poll",
                                         "--addn-hosts=" + hosts_file,
                                         "--listen-address=" + addr_,
                                         "--bind-interfaces",
                                         "--port=53",
                                         "--user=root",
                                         "--group=root",
                                         "--pid-file=",
                                         "--log-facility=/dev/null",
                                         "--cache-size=0"};
        args.insert(args.end(), options.begin(), options.end());
        // These pointers refer into the strings of args, which must not change from here to the
        // exec.
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            const int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, STDOUT_FILENO);
            dup2(devnull, STDERR_FILENO);
            execvp("dnsmasq", argv.data());
            // Reached only when the exec failed. _exit skips the exit handlers and stdio buffers
            // inherited from the test process; the parent notices through wait_ready() failing.
            _exit(127);
        }
        ready_ = pid_ > 0 && wait_ready();
    }
    ~Dnsmasq()
    {
        if (pid_ > 0) {
            // Waiting after the signal reaps the child and makes sure the port is free again; dir_
            // is destroyed only after that.
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    Dnsmasq(const Dnsmasq &) = delete;
    Dnsmasq &operator=(const Dnsmasq &) = delete;

    bool ready() const { return ready_; }
    uint32_t addr() const { return ip(addr_.c_str()); }

private:
    // Asks a question until the server answers, for up to three seconds.
    bool wait_ready()
    {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // An address query for the single label "probe". The name need not exist, because an error
        // response also proves that the server is listening.
        const uint8_t query[] = {0x12, 0x34, 1,   0,   0,   1,   0, 0, 0, 0, 0, 0,
                                 5,    'p',  'r', 'o', 'b', 'e', 0, 0, 1, 0, 1};
        sockaddr_in to;
        memset(&to, 0, sizeof to);
        to.sin_family = AF_INET;
        to.sin_port = htons(53);
        to.sin_addr.s_addr = addr();
        bool ok = false;
        // 150 rounds of at most 20 ms make the three seconds. The query is sent again each round,
        // since one sent before the server has bound its port is lost.
        for (int i = 0; i < 150 && !ok; ++i) {
            sendto(fd, query, sizeof query, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            pollfd pfd = {fd, POLLIN, 0};
            if (poll(&pfd, 1, 20) > 0) {
                uint8_t buf[512];
                // A reply as long as a DNS header is enough; its contents are not examined.
                ok = recv(fd, buf, sizeof buf, 0) >= 12;
            }
        }
        close(fd);
        return ok;
    }

    std::string addr_;
    test_support::TempDir dir_;
    // Stays -1 when the directory could not be made or fork failed, and the destructor then
    // signals nothing.
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace dnstest

#endif
