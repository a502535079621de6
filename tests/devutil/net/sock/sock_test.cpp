// Socket helpers on real sockets.  Every test runs in a network namespace of
// its own; the two-host tests use a veth pair to a peer namespace.
#include "devutil/net/sock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "support/netns.h"

namespace {

// Exercises the socket helpers against the kernel and reads results back with plain system calls
// such as getsockopt, fcntl and getsockname, so a helper is not judged by its own word alone.
// Tests that need an IP stack first enter a namespace or build a peer host, which keeps the fixed
// port numbers from clashing with those in use on the machine. Descriptors are mostly held in Fd,
// so a failed ASSERT, which returns from the test, still closes them. Byte order needs care: the
// create functions and sock_addr_get use host order, while the multicast helpers and ip() use
// network order.
constexpr uint32_t kLoopback = 0x7F000001;  // host order, as the create functions take it

// Owns one descriptor and closes it at scope end; a negative value, as a failed create returns, is
// left alone. The implicit conversion lets an Fd go straight into system calls and EXPECT macros.
// A copy would close the same descriptor twice, so keep one Fd per descriptor.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    operator int() const { return fd; }
};

// A timeout (poll returns 0) and a poll error (-1) both come out as false, so the wait is bounded
// and a lost packet fails the test instead of hanging it in recv.
bool readable(int fd, int timeout_ms) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
}

// The result is in network order, ready for s_addr; it needs ntohl before it can go to a create
// function.
uint32_t ip(const std::string &text) {
    struct in_addr a;
    inet_pton(AF_INET, text.c_str(), &a);
    return a.s_addr;
}

TEST(Sock, UdpBindsAndReportsItsAddress) {
    NETNS_ENTER_OR_SKIP();
    Fd rx(sock_create_udp(kLoopback, 40001));
    ASSERT_GE(rx, 0);
    EXPECT_EQ(sock_port_get(rx), 40001);
    EXPECT_EQ(sock_addr_get(rx), kLoopback);

    Fd tx(sock_create_udp(0, 0));  // port 0: unbound
    ASSERT_GE(tx, 0);
    // An unbound socket reports 0 for both port and address, which differs from the all-ones
    // values that mark a failure.
    EXPECT_EQ(sock_port_get(tx), 0);
    EXPECT_EQ(sock_addr_get(tx), 0u);

    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(40001);
    to.sin_addr.s_addr = htonl(kLoopback);
    ASSERT_EQ(sendto(tx, "ping", 4, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 4);
    ASSERT_TRUE(readable(rx, 2000));
    char buf[8];
    struct sockaddr_in from = {};
    socklen_t len = sizeof from;
    EXPECT_EQ(recvfrom(rx, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len), 4);
    EXPECT_EQ(ntohs(from.sin_port), sock_port_get(tx));  // bound implicitly by the send
    EXPECT_NE(sock_port_get(tx), 0);
}

TEST(Sock, BindFailuresCloseAndReport) {
    NETNS_ENTER_OR_SKIP();
    Fd first(sock_create_udp(kLoopback, 40002));
    ASSERT_GE(first, 0);
    // dup returns the lowest free number, so closing it at once and getting the same number from a
    // later dup shows that nothing opened in between stayed open.
    int probe = dup(0);  // the lowest free descriptor now
    close(probe);

    testing::internal::CaptureStderr();
    EXPECT_EQ(sock_create_udp(kLoopback, 40002), -1);   // port in use
    EXPECT_EQ(sock_create_tcp(0xC6336401, 40003), -1);  // 198.51.100.1: not ours
    // The capture has to end before the next dup, because it holds descriptors of its own while it
    // is active.
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("bind(): Address already in use"), std::string::npos) << err;
    EXPECT_NE(err.find("bind(): Cannot assign requested address"), std::string::npos) << err;

    int next = dup(0);  // the failed sockets were closed: the same slot is free
    EXPECT_EQ(next, probe);
    close(next);

    Fd bad(-1);
    EXPECT_EQ(sock_port_get(bad), 0xFFFF);
    EXPECT_EQ(sock_addr_get(bad), 0xFFFFFFFFu);
    EXPECT_EQ(sock_port_get(probe), 0xFFFF);  // a closed descriptor
}

TEST(Sock, TcpListensAndConnects) {
    NETNS_ENTER_OR_SKIP();
    Fd srv(sock_create_tcp(kLoopback, 40004));
    ASSERT_GE(srv, 0);
    // The helper only creates and binds; turning the socket into a listener is left to the caller.
    ASSERT_EQ(listen(srv, 1), 0);
    EXPECT_EQ(sock_port_get(srv), 40004);
    EXPECT_EQ(sock_addr_get(srv), kLoopback);

    Fd cli(sock_create_tcp(0, 0));
    ASSERT_GE(cli, 0);
    int type = 0;
    socklen_t len = sizeof type;
    ASSERT_EQ(getsockopt(cli, SOL_SOCKET, SO_TYPE, &type, &len), 0);
    EXPECT_EQ(type, SOCK_STREAM);

    ASSERT_EQ(sock_non_block(cli), 0);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(40004);
    to.sin_addr.s_addr = htonl(kLoopback);
    int rc = connect(cli, reinterpret_cast<sockaddr *>(&to), sizeof to);
    // A non-blocking connect may finish at once or still be under way, so both outcomes count as a
    // good start.
    EXPECT_TRUE(rc == 0 || errno == EINPROGRESS);
    Fd conn(accept(srv, nullptr, nullptr));
    ASSERT_GE(conn, 0);
    ASSERT_EQ(sock_block(cli), 0);
    ASSERT_EQ(write(conn, "x", 1), 1);
    char c;
    EXPECT_EQ(read(cli, &c, 1), 1);  // blocking read after the switch back
    EXPECT_EQ(sock_addr_get(conn), kLoopback);
}

TEST(Sock, NonBlockingMode) {
    NETNS_ENTER_OR_SKIP();
    Fd s(sock_create_udp(kLoopback, 40005));
    ASSERT_GE(s, 0);
    ASSERT_EQ(sock_non_block(s), 0);
    EXPECT_TRUE(fcntl(s, F_GETFL) & O_NONBLOCK);
    char buf[4];
    // Nothing has been sent to this port, so the call must fail at once; in blocking mode it would
    // wait forever.
    EXPECT_EQ(recv(s, buf, sizeof buf, 0), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    ASSERT_EQ(sock_block(s), 0);
    EXPECT_FALSE(fcntl(s, F_GETFL) & O_NONBLOCK);

    EXPECT_EQ(sock_non_block(-1), -1);
    EXPECT_EQ(errno, EBADF);  // the call's own errno is kept
}

// A valid descriptor of the wrong family must give the same failure values as a bad one. AF_UNIX
// needs no IP stack, so this test enters no namespace.
TEST(Sock, UnixSocketHasNoIpAddress) {
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sock_port_get(fd), 0xFFFF);
    EXPECT_EQ(sock_addr_get(fd), 0xFFFFFFFFu);
    close(fd);
}

TEST(Sock, MulticastOnLoopback) {
    NETNS_ENTER_OR_SKIP();
    ASSERT_EQ(netns::shell("ip link set lo multicast on"), 0);
    // Both values are in network order, as the multicast helpers take them, unlike the host-order
    // arguments of the create functions.
    const uint32_t group = ip("239.1.2.3"), lo = htonl(kLoopback);

    Fd rx(sock_create_udp(0, 40006));  // INADDR_ANY, to receive group traffic
    ASSERT_GE(rx, 0);
    ASSERT_EQ(sock_mcast_group(rx, lo, group), 0);
    EXPECT_EQ(sock_mcast_group(rx, lo, group), -1);  // already a member
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(sock_mcast_group(rx, lo, ip("10.0.0.1")), -1);  // not a group
    EXPECT_EQ(errno, EINVAL);

    Fd tx(sock_create_udp(0, 0));
    ASSERT_GE(tx, 0);
    // tx is not bound to an address, so this option is what directs its group traffic to loopback.
    int rc = sock_mcast_if(tx, lo);
    // The skip is kept narrow: the same error on a real kernel, or another error under emulation,
    // still fails at the assertion below.
    if (rc != 0 && errno == ENOPROTOOPT && netns::emulated())
        GTEST_SKIP() << "qemu-user does not emulate IP_MULTICAST_IF";
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(sock_mcast_ttl(tx, 3), 0);
    struct in_addr ifaddr = {};
    unsigned char ttl = 0;
    socklen_t len = sizeof ifaddr;
    ASSERT_EQ(getsockopt(tx, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, &len), 0);
    EXPECT_EQ(ifaddr.s_addr, lo);
    // getsockopt both reads and writes len, so it must be set again for the one-byte TTL.
    len = sizeof ttl;
    ASSERT_EQ(getsockopt(tx, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len), 0);
    EXPECT_EQ(ttl, 3);

    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(40006);
    to.sin_addr.s_addr = group;
    ASSERT_EQ(sendto(tx, "grp", 3, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 3);
    ASSERT_TRUE(readable(rx, 2000));
    char buf[8];
    EXPECT_EQ(recv(rx, buf, sizeof buf, 0), 3);

    ASSERT_EQ(sock_mcast_leave_group(rx, lo, group), 0);
    EXPECT_EQ(sock_mcast_leave_group(rx, lo, group), -1);  // no longer a member
    EXPECT_EQ(errno, EADDRNOTAVAIL);
    // Sending to a group needs no membership, so this still succeeds; only delivery to rx must
    // have stopped. Proving an absence always costs the full wait, hence 200 ms here against 2000
    // ms where data is expected.
    ASSERT_EQ(sendto(tx, "grp", 3, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 3);
    EXPECT_FALSE(readable(rx, 200));
}

TEST(Sock, BroadcastNeedsTheOption) {
    netns::PeerHost peer;
    NETNS_SKIP_UNLESS(peer.error());
    const std::string bcast =
        peer.local_ip_text().substr(0, peer.local_ip_text().size() - 1) + "255";
    Fd tx(sock_create_udp(ntohl(peer.local_ip()), 0));
    ASSERT_GE(tx, 0);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(40007);
    to.sin_addr.s_addr = ip(bcast);
    // Without SO_BROADCAST the kernel refuses the send with EACCES, which shows that the helper
    // below makes the difference.
    EXPECT_EQ(sendto(tx, "b", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), -1);
    EXPECT_EQ(errno, EACCES);

    ASSERT_EQ(sock_broad_cast(tx), 0);
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(getsockopt(tx, SOL_SOCKET, SO_BROADCAST, &on, &len), 0);
    EXPECT_EQ(on, 1);

    int rx = -1;
    // A socket stays in the namespace where it was created, so rx can be polled from here
    // afterwards. It is bound to any address because one bound to a unicast address would not get
    // broadcasts.
    peer.in_peer([&] { rx = sock_create_udp(0, 40007); });  // a socket of the peer host
    ASSERT_GE(rx, 0);
    Fd rx_guard(rx);
    EXPECT_EQ(sendto(tx, "b", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 1);
    EXPECT_TRUE(readable(rx, 2000));
}

TEST(Sock, RawSocketBoundToAVethDevice) {
    netns::PeerHost peer;
    NETNS_SKIP_UNLESS(peer.error());
    constexpr uint16_t kProto = 0x88B5;  // local experimental EtherType
    Fd raw(sock_create_raw(kProto, peer.local_if().c_str()));
    ASSERT_GE(raw, 0);
    struct sockaddr_ll ll = {};
    socklen_t len = sizeof ll;
    ASSERT_EQ(getsockname(raw, reinterpret_cast<sockaddr *>(&ll), &len), 0);
    EXPECT_EQ(ll.sll_family, AF_PACKET);
    EXPECT_EQ(ll.sll_ifindex, int(if_nametoindex(peer.local_if().c_str())));
    EXPECT_EQ(ntohs(ll.sll_protocol), kProto);

    // A frame the peer sends on its end arrives on ours.
    bool sent = false;
    // An ASSERT inside the lambda leaves only the lambda. In that case sent stays false, and the
    // check after the call ends the test.
    peer.in_peer([&] {
        Fd out(sock_create_raw(kProto, peer.peer_if().c_str()));
        ASSERT_GE(out, 0);
        // 60 bytes is the shortest Ethernet frame without its checksum. The header takes 14:
        // destination at 0, source at 6 and the EtherType at 12, high byte first (0x88, then
        // 0xB5).
        unsigned char frame[60] = {};
        memcpy(frame, peer.local_mac().data(), 6);
        memcpy(frame + 6, peer.peer_mac().data(), 6);
        frame[12] = kProto >> 8;
        frame[13] = kProto & 0xFF;
        memcpy(frame + 14, "hello", 5);
        sent = send(out, frame, sizeof frame, 0) == int(sizeof frame);
    });
    ASSERT_TRUE(sent);
    ASSERT_TRUE(readable(raw, 2000));
    unsigned char got[128];
    // 19 is the 14-byte header plus the 5 bytes of "hello"; zero padding may follow.
    ASSERT_GE(recv(raw, got, sizeof got, 0), 19);
    EXPECT_EQ(memcmp(got + 14, "hello", 5), 0);
    EXPECT_EQ(memcmp(got + 6, peer.peer_mac().data(), 6), 0);
}

TEST(Sock, RawSocketFailures) {
    NETNS_ENTER_OR_SKIP();
    int probe = dup(0);
    close(probe);
    EXPECT_EQ(sock_create_raw(0x88B5, "nosuchif0"), -1);
    EXPECT_EQ(sock_create_raw(0x88B5, nullptr), -1);
    int next = dup(0);  // no descriptor leaked by the failures
    EXPECT_EQ(next, probe);
    close(next);
    EXPECT_EQ(sock_bind_to_device(-1, 0x88B5, "lo"), -1);
    EXPECT_EQ(sock_bind_to_device(3, 0x88B5, nullptr), -1);
    // A name longer than an interface name can be is cut, not overrun.
    Fd raw(socket(AF_PACKET, SOCK_RAW, htons(0x88B5)));
    ASSERT_GE(raw, 0);
    // Interface names hold at most 15 characters, so what is left is "lo_and_a_much_l", which
    // matches no device. The next line shows that the failed bind leaves the socket usable.
    EXPECT_EQ(sock_bind_to_device(raw, 0x88B5, "lo_and_a_much_longer_tail"), -1);
    EXPECT_EQ(sock_bind_to_device(raw, 0x88B5, "lo"), 0);
}

}  // namespace
