// Socket helpers and the validators of user-entered network settings.
#include "devutil/net/sock.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int create_bound(int type, uint32_t addr, uint16_t port)
{
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) {
        perror("socket()");
        return -1;
    }
    if (port == 0) return fd;
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(addr);
    sa.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) < 0) {
        perror("bind()");
        close(fd);
        return -1;
    }
    return fd;
}

int set_nbio(int fd, int on) { return ioctl(fd, FIONBIO, &on); }

int mcast_membership(int fd, int option, uint32_t interface_addr, uint32_t group_addr)
{
    struct ip_mreq mreq;
    memset(&mreq, 0, sizeof mreq);
    mreq.imr_multiaddr.s_addr = group_addr;
    mreq.imr_interface.s_addr = interface_addr;
    return setsockopt(fd, IPPROTO_IP, option, &mreq, sizeof mreq);
}

// The first octet of an address in network order is its first byte in
// memory, whatever the host's byte order.
unsigned first_octet(uint32_t addr) { return ntohl(addr) >> 24; }

}  // namespace

extern "C" {

int sock_create_udp(uint32_t addr, uint16_t port) { return create_bound(SOCK_DGRAM, addr, port); }

int sock_create_tcp(uint32_t addr, uint16_t port) { return create_bound(SOCK_STREAM, addr, port); }

int sock_create_raw(uint16_t protocol, const char *ifname)
{
    int fd = socket(AF_PACKET, SOCK_RAW, htons(protocol));
    if (fd < 0) return -1;
    if (sock_bind_to_device(fd, protocol, ifname) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int sock_bind_to_device(int fd, uint16_t protocol, const char *ifname)
{
    if (fd < 0 || !ifname) return -1;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    // IFNAMSIZ includes the terminating NUL, which the zeroed record keeps.
    strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFINDEX, &ifr) < 0) return -1;
    struct sockaddr_ll ll;
    memset(&ll, 0, sizeof ll);
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(protocol);
    ll.sll_ifindex = ifr.ifr_ifindex;
    return bind(fd, reinterpret_cast<struct sockaddr *>(&ll), sizeof ll) < 0 ? -1 : 0;
}

int sock_non_block(int fd) { return set_nbio(fd, 1); }

int sock_block(int fd) { return set_nbio(fd, 0); }

int sock_broad_cast(int fd)
{
    int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
}

int sock_mcast_group(int fd, uint32_t interface_addr, uint32_t group_addr)
{
    return mcast_membership(fd, IP_ADD_MEMBERSHIP, interface_addr, group_addr);
}

int sock_mcast_leave_group(int fd, uint32_t interface_addr, uint32_t group_addr)
{
    return mcast_membership(fd, IP_DROP_MEMBERSHIP, interface_addr, group_addr);
}

int sock_mcast_if(int fd, uint32_t addr)
{
    struct in_addr a;
    a.s_addr = addr;
    return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a);
}

int sock_mcast_ttl(int fd, uint8_t ttl)
{
    return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
}

uint16_t sock_port_get(int fd)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) < 0) return 0xFFFF;
    if (ss.ss_family == AF_INET)
        return ntohs(reinterpret_cast<struct sockaddr_in *>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<struct sockaddr_in6 *>(&ss)->sin6_port);
    return 0xFFFF;
}

uint32_t sock_addr_get(int fd)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) < 0 ||
        ss.ss_family != AF_INET)
        return 0xFFFFFFFFu;
    return ntohl(reinterpret_cast<struct sockaddr_in *>(&ss)->sin_addr.s_addr);
}

int sock_fd_add(int fd, int max_fd, fd_set *set)
{
    if (fd < 1 || fd >= FD_SETSIZE || !set) return max_fd;
    FD_SET(fd, set);
    return fd > max_fd ? fd : max_fd;
}

char ip_network_id(uint32_t addr)
{
    unsigned o = first_octet(addr);
    if (o < 0x80) return 'A';
    if (o <= 0xBF) return 'B';
    if (o <= 0xDF) return 'C';
    if (o <= 0xEF) return 'D';
    return 'E';
}

int valid_domain(const char *name)
{
    if (!name) return 0;
    size_t len = strlen(name);
    if (len > 255) return 0;
    char head[255], rest[255];
    if (sscanf(name, "%254[A-Za-z0-9_.-]%254s", head, rest) != 1) return 0;
    size_t pos = 0;
    while (pos <= len) {
        if (sscanf(name + pos, "%254[^.]%254s", head, rest) < 1) return 0;
        size_t label = strlen(head);
        if (label < 1 || label > 63) return 0;
        pos += label + 1;
        if (pos == len) return 0;  // a final dot
    }
    return 1;
}

int valid_ip_addr(uint32_t addr)
{
    unsigned o = first_octet(addr);
    return o != 0 && o != 127 && o <= 239;
}

int is_multi_ip(uint32_t addr)
{
    unsigned o = first_octet(addr);
    return o >= 224 && o <= 239;
}

int valid_mask(uint32_t mask)
{
    uint32_t m = ntohl(mask);
    if (m == 0) return 0;
    return m == (0xFFFFFFFFu << __builtin_ctz(m));
}

int valid_ip_mask_pair(uint32_t addr, uint32_t mask)
{
    if (!valid_ip_addr(addr) || is_multi_ip(addr)) return 0;
    uint32_t h = ntohl(addr), m = ntohl(mask);
    uint32_t net = h & m, host = h & ~m;
    if (net == 0 || net == m || host == 0 || host == ~m) return 0;
    uint32_t classful;
    switch (ip_network_id(addr)) {
    case 'A': classful = h & 0xFF000000u; break;
    case 'B': classful = h & 0xFFFF0000u; break;
    default: classful = h & 0xFFFFFF00u; break;  // 'C': D and E were refused above
    }
    return classful < m;
}

int check_valid_param(unsigned mtu, uint32_t addr, uint32_t mask, uint32_t gateway)
{
    if (mtu < 576 || mtu > 1500) return -1;
    if (!valid_ip_addr(addr) || is_multi_ip(addr) || !valid_mask(mask) ||
        !valid_ip_mask_pair(addr, mask))
        return -1;
    if (gateway == 0) return 0;
    return valid_ip_addr(gateway) && !is_multi_ip(gateway) ? 0 : -1;
}

}  // extern "C"
