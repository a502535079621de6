// Network namespaces for tests that send packets.
//
// Every packet a test sends must stay inside namespaces that the test made:
//
//   TEST(Sock, Udp) {
//       NETNS_ENTER_OR_SKIP();            // this process: a fresh namespace,
//       ...                               // loopback up, nothing else
//   }
//
//   TEST(Arp, Conflict) {
//       netns::PeerHost peer;             // a second host behind a veth pair
//       NETNS_SKIP_UNLESS(peer.error());
//       ... peer.local_if(), peer.local_ip(), peer.peer_ip() ...
//       peer.run("dnsmasq ...");          // a command inside the peer
//       peer.in_peer([] { ... });         // code run inside the peer
//   }
//
// enter_fresh() moves the calling thread, and every thread and process it
// starts afterwards, into a namespace of its own; call it (or make a
// PeerHost) on the main thread before the test starts any thread.  The
// namespace lives as long as the process.  A PeerHost is a namespace made
// with `ip netns add` under a unique name, joined to ours by a veth pair with
// fixed MAC addresses and addresses in 198.18.0.0/15 (the benchmarking
// range, never routed); the destructor deletes the namespace, which removes
// the pair too.
//
// When the process may not make namespaces (no CAP_SYS_ADMIN) or the tools
// are missing, error() and enter_fresh() return the reason, and the macros
// skip the test with it (or fail it, when the run requires namespaces).  emulated() tells whether
// the process runs under qemu-user, for the few socket features that the emulator lacks.
#ifndef TESTS_SUPPORT_NETNS_H
#define TESTS_SUPPORT_NETNS_H

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

// Skips the current test when reason is not empty, or fails it when the run
// requires namespaces (netns::required()).
#define NETNS_SKIP_UNLESS(reason_expr)                                                \
    do {                                                                              \
        const std::string netns_reason_ = (reason_expr);                              \
        if (!netns_reason_.empty()) {                                                 \
            if (::netns::required())                                                  \
                FAIL() << netns_reason_ << " (this run requires network namespaces)"; \
            GTEST_SKIP() << netns_reason_;                                            \
        }                                                                             \
    } while (0)

#define NETNS_ENTER_OR_SKIP() NETNS_SKIP_UNLESS(::netns::enter_fresh())

namespace netns {

// True when the run requires namespaces: PROJECT_NETNS_REQUIRED is set to
// something other than "" or "0".  scripts/test.sh sets it where they can
// be made (in CI, or as root), so that a network test cannot pass there by
// skipping.
inline bool required() {
    const char *v = std::getenv("PROJECT_NETNS_REQUIRED");
    return v && *v && std::string(v) != "0";
}

// True under qemu-user: the emulated machine differs from the kernel's.
inline bool emulated() {
    struct utsname u;
    if (uname(&u) != 0) return false;
    std::ifstream f("/proc/sys/kernel/arch");
    std::string kernel_arch;
    if (!(f >> kernel_arch)) return false;
    return kernel_arch != u.machine;
}

// Runs a shell command; its output goes to the test's output.  The exit
// status, or -1.
inline int shell(const std::string &cmd) {
    int st = std::system(cmd.c_str());
    if (st == -1 || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

inline bool set_link_up(const char *ifname) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return ok;
}

// Moves the calling thread into a fresh network namespace with loopback up,
// once per process; later calls return the first call's result.  "" on
// success, else why it cannot be done.
inline std::string enter_fresh() {
    static std::string result = [] {
        if (unshare(CLONE_NEWNET) != 0)
            return std::string("cannot create a network namespace (") + strerror(errno) +
                   "): the test needs CAP_SYS_ADMIN";
        if (!set_link_up("lo")) return std::string("cannot bring loopback up: ") + strerror(errno);
        return std::string();
    }();
    return result;
}

// A second host: a namespace made with `ip netns add`, joined to this
// process's own fresh namespace by a veth pair.
class PeerHost {
public:
    PeerHost() {
        error_ = enter_fresh();
        if (!error_.empty()) return;
        if (shell("command -v ip >/dev/null 2>&1") != 0) {
            error_ = "the ip tool (iproute2) is not installed";
            return;
        }
        static std::atomic<int> counter{0};
        int n = counter++;
        if (n > 255) {
            error_ = "too many peer hosts in one process";
            return;
        }
        name_ = "dvt" + std::to_string(getpid()) + "_" + std::to_string(n);
        local_if_ = "vl" + std::to_string(n);
        peer_if_ = "vp" + std::to_string(n);
        local_ip_ = "198.18." + std::to_string(n) + ".1";
        peer_ip_ = "198.18." + std::to_string(n) + ".2";
        local_mac_ = {0x02, 0x00, 0x5e, 0x10, uint8_t(n), 0x01};
        peer_mac_ = {0x02, 0x00, 0x5e, 0x10, uint8_t(n), 0x02};
        if (shell("ip netns add " + name_) != 0) {
            error_ = "ip netns add " + name_ + " failed";
            name_.clear();
            return;
        }
        const std::string steps[] = {
            "ip link add " + local_if_ + " address " + mac_text(local_mac_) +
                " type veth peer name " + peer_if_ + " address " + mac_text(peer_mac_) + " netns " +
                name_,
            "ip addr add " + local_ip_ + "/24 dev " + local_if_,
            "ip link set " + local_if_ + " up",
            "ip -n " + name_ + " addr add " + peer_ip_ + "/24 dev " + peer_if_,
            "ip -n " + name_ + " link set " + peer_if_ + " up",
            "ip -n " + name_ + " link set lo up",
        };
        for (const std::string &s : steps) {
            if (shell(s) != 0) {
                error_ = "setting up the peer host failed at: " + s;
                return;
            }
        }
    }

    ~PeerHost() {
        if (!name_.empty()) shell("ip netns del " + name_);
    }

    PeerHost(const PeerHost &) = delete;
    PeerHost &operator=(const PeerHost &) = delete;

    // "" when the peer is ready, else the reason it is not.
    const std::string &error() const { return error_; }

    const std::string &name() const { return name_; }          // for ip netns exec / ip -n
    const std::string &local_if() const { return local_if_; }  // our end of the pair
    const std::string &peer_if() const { return peer_if_; }    // the peer's end
    const std::string &local_ip_text() const { return local_ip_; }
    const std::string &peer_ip_text() const { return peer_ip_; }
    uint32_t local_ip() const { return addr(local_ip_); }  // network byte order
    uint32_t peer_ip() const { return addr(peer_ip_); }
    // An address of the same subnet that nobody holds.
    uint32_t unused_ip() const { return addr(local_ip_.substr(0, local_ip_.size() - 1) + "77"); }
    const std::array<uint8_t, 6> &local_mac() const { return local_mac_; }
    const std::array<uint8_t, 6> &peer_mac() const { return peer_mac_; }

    // Runs a shell command inside the peer; its exit status, or -1.
    int run(const std::string &cmd) const {
        return shell("ip netns exec " + name_ + " sh -c '" + cmd + "'");
    }

    // Moves the calling thread into the peer's namespace; false on failure.
    bool enter() const {
        int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        bool ok = setns(fd, CLONE_NEWNET) == 0;
        close(fd);
        return ok;
    }

    // Runs f on the calling thread inside the peer's namespace, then moves
    // the thread back.  Sockets that f opens stay in the peer.
    template <typename F>
    void in_peer(F &&f) const {
        int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (home < 0 || !enter()) {
            ADD_FAILURE() << "cannot enter namespace " << name_ << ": " << strerror(errno);
            if (home >= 0) close(home);
            return;
        }
        f();
        if (setns(home, CLONE_NEWNET) != 0) {
            fprintf(stderr, "netns: cannot return from namespace %s\n", name_.c_str());
            abort();  // every later test would send from the wrong host
        }
        close(home);
    }

private:
    static uint32_t addr(const std::string &text) {
        struct in_addr a;
        return inet_pton(AF_INET, text.c_str(), &a) == 1 ? a.s_addr : 0;
    }
    static std::string mac_text(const std::array<uint8_t, 6> &m) {
        char buf[18];
        snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4],
                 m[5]);
        return buf;
    }

    std::string error_, name_, local_if_, peer_if_, local_ip_, peer_ip_;
    std::array<uint8_t, 6> local_mac_{}, peer_mac_{};
};

}  // namespace netns

#endif
