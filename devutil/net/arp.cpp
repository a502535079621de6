// ARP probe over a SOCK_PACKET socket, which sends whole Ethernet frames
// named by interface and receives every ARP frame of the bound interface.
#include "devutil/net/arp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "devutil/util/util.h"
#include "devutil/util/guard.h"

namespace {

constexpr uint16_t kEtherTypeArp = 0x0806;
constexpr size_t kFrameLen = 60;   // the Ethernet minimum, padding included
constexpr size_t kAnswerLen = 42;  // Ethernet header and ARP body, no padding
constexpr int kReplyOp = 2;

void put16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void build_request(uint8_t *f, uint32_t test_ip, uint32_t source_ip, const uint8_t *source_mac)
{
    memset(f, 0, kFrameLen);
    memset(f, 0xFF, 6);
    memcpy(f + 6, source_mac, 6);
    put16(f + 12, kEtherTypeArp);
    put16(f + 14, 1);       // Ethernet
    put16(f + 16, 0x0800);  // IPv4
    f[18] = 6;
    f[19] = 4;
    put16(f + 20, 1);  // request
    memcpy(f + 22, source_mac, 6);
    memcpy(f + 28, &source_ip, 4);  // already in network order
    memcpy(f + 38, &test_ip, 4);    // target hardware address (32..37) stays zero
}

bool is_answer(const uint8_t *f, ssize_t n, uint32_t test_ip)
{
    if (n < static_cast<ssize_t>(kAnswerLen)) return false;
    if (f[20] != 0 || f[21] != kReplyOp) return false;
    return memcmp(f + 28, &test_ip, 4) == 0;
}

// The generic socket address of a SOCK_PACKET socket: the interface name in
// the data field (13 characters and a NUL at most).
struct sockaddr device_addr(const char *ifname)
{
    struct sockaddr sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_family = AF_PACKET;
    strncpy(sa.sa_data, ifname, sizeof sa.sa_data - 1);
    return sa;
}

int probe(uint32_t test_ip, const uint8_t *safe_mac, uint8_t *out_mac, uint32_t source_ip,
          const uint8_t *source_mac, const char *ifname, unsigned timeout_ms)
{
    if (!source_mac || !ifname) return -1;
    int fd = socket(AF_PACKET, SOCK_PACKET, htons(kEtherTypeArp));
    if (fd < 0) return -1;
    devutil::ScopeGuard close_fd([fd] { close(fd); });

    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return 1;
    // Bound to the probed interface, so that a station holding the address
    // on another segment of a multi-homed device is no conflict here.
    struct sockaddr dev = device_addr(ifname);
    if (bind(fd, &dev, sizeof dev) != 0) return 1;
    // Frames of any interface may have been queued before the bind took
    // effect; none of them can answer a request not sent yet.
    uint8_t frame[kFrameLen];
    while (recv(fd, frame, sizeof frame, MSG_DONTWAIT) >= 0) {}

    build_request(frame, test_ip, source_ip, source_mac);
    if (sendto(fd, frame, sizeof frame, 0, &dev, sizeof dev) < 0) return 1;

    unsigned remaining = timeout_ms;
    for (;;) {
        int64_t t0 = ovra_get_us();
        struct pollfd p = {fd, POLLIN, 0};
        int wait_ms = remaining > INT_MAX ? INT_MAX : static_cast<int>(remaining);
        int rc = poll(&p, 1, wait_ms);
        if (rc < 0 && errno != EINTR && errno != ENOMEM) return 1;
        // An interrupted wait is charged like any other, so that signals
        // cannot stretch the time-out.
        if (rc > 0) {
            ssize_t n;
            do {
                n = read(fd, frame, sizeof frame);
            } while (n < 0 && errno == EINTR);
            if (n < 0) return 1;
            if (is_answer(frame, n, test_ip)) break;
        }
        // Every pass costs at least 1 ms, so a stream of unrelated frames
        // ends the wait too.  Unsigned: going below zero wraps above the
        // time-out.
        unsigned spent = static_cast<unsigned>((ovra_get_us() - t0) / 1000);
        remaining = remaining - 1 - spent;
        if (remaining > timeout_ms) return 1;
    }

    if (out_mac) memcpy(out_mac, frame + 22, 6);
    return safe_mac && memcmp(safe_mac, frame + 22, 6) == 0 ? 1 : 0;
}

}  // namespace

extern "C" {

int arpping(uint32_t test_ip, const uint8_t *safe_mac, uint32_t source_ip,
            const uint8_t *source_mac, const char *ifname, unsigned timeout_ms)
{
    return probe(test_ip, safe_mac, nullptr, source_ip, source_mac, ifname, timeout_ms);
}

int arpping_getmac(uint32_t test_ip, const uint8_t *safe_mac, uint8_t *out_mac, uint32_t source_ip,
                   const uint8_t *source_mac, const char *ifname, unsigned timeout_ms)
{
    return probe(test_ip, safe_mac, out_mac, source_ip, source_mac, ifname, timeout_ms);
}

}  // extern "C"
