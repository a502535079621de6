// The ARP probe against real kernels: a peer namespace behind a veth pair
// answers for its own address; a thread inside the peer sends the frames the
// probe must ignore.
#include "devutil/net/arp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "devutil/net/sock.h"
#include "support/netns.h"

namespace {

using Clock = std::chrono::steady_clock;
using Mac = std::array<uint8_t, 6>;

// Whole milliseconds since t0, rounded down by the cast; the steady clock keeps system time
// changes out of the timing checks.
long ms_since(Clock::time_point t0) {
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

class Arp : public ::testing::Test {
protected:
    static void SetUpTestSuite() { peer_ = new netns::PeerHost(); }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    // The set-up error is only looked at here, before each test, so a host that cannot build the
    // peer skips the tests instead of failing them.
    void SetUp() override { NETNS_SKIP_UNLESS(peer_->error()); }

    // arpping_getmac as this host asks on its end of the pair.
    int probe(uint32_t ip, const uint8_t *safe, uint8_t *out, unsigned timeout_ms) {
        const netns::PeerHost &p = *peer_;
        return arpping_getmac(ip, safe, out, p.local_ip(), p.local_mac().data(),
                              p.local_if().c_str(), timeout_ms);
    }

    static netns::PeerHost *peer_;
};
netns::PeerHost *Arp::peer_ = nullptr;

TEST_F(Arp, AStationHoldingTheAddressIsAConflict) {
    const netns::PeerHost &p = *peer_;
    Mac out;
    out.fill(0);
    auto t0 = Clock::now();
    EXPECT_EQ(probe(p.peer_ip(), nullptr, out.data(), 2000), 0);
    EXPECT_LT(ms_since(t0), 1500);
    EXPECT_EQ(out, p.peer_mac());
    EXPECT_EQ(arpping(p.peer_ip(), nullptr, p.local_ip(), p.local_mac().data(),
                      p.local_if().c_str(), 2000),
              0);

    const Mac other = {0x02, 0, 0, 0, 0, 0x99};
    EXPECT_EQ(probe(p.peer_ip(), other.data(), nullptr, 2000), 0);  // safe_mac of someone else
}

TEST_F(Arp, AnswerFromTheSafeMacIsNoConflict) {
    const netns::PeerHost &p = *peer_;
    Mac out;
    out.fill(0);
    auto t0 = Clock::now();
    // The result is 1, as for a free address, yet out_mac is filled: only the MAC tells this case
    // from silence.
    EXPECT_EQ(probe(p.peer_ip(), p.peer_mac().data(), out.data(), 3000), 1);
    EXPECT_LT(ms_since(t0), 1500) << "returns at the answer, not at the time-out";
    EXPECT_EQ(out, p.peer_mac());
}

TEST_F(Arp, NobodyHoldingTheAddressWaitsForTheTimeout) {
    const netns::PeerHost &p = *peer_;
    Mac out;
    // A non-zero pattern, so that even a probe that merely cleared the buffer would be noticed.
    out.fill(0xAB);
    auto t0 = Clock::now();
    EXPECT_EQ(probe(p.unused_ip(), nullptr, out.data(), 300), 1);
    long took = ms_since(t0);
    // The lower bound sits 50 ms under the 300 ms time-out to leave room for rounding.
    EXPECT_GE(took, 250);
    EXPECT_LT(took, 1500);
    EXPECT_EQ(out, (Mac{0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB})) << "no answer: out_mac untouched";

    t0 = Clock::now();
    EXPECT_EQ(probe(p.unused_ip(), nullptr, nullptr, 0), 1);
    EXPECT_LT(ms_since(t0), 200) << "timeout 0 polls once and returns";
}

TEST_F(Arp, SendsOneWellFormedRequest) {
    const netns::PeerHost &p = *peer_;
    int cap = -1;
    p.in_peer([&] { cap = sock_create_raw(ETH_P_ARP, p.peer_if().c_str()); });
    ASSERT_GE(cap, 0);
    EXPECT_EQ(probe(p.unused_ip(), nullptr, nullptr, 100), 1);

    std::vector<std::vector<uint8_t>> frames;
    struct pollfd pf = {cap, POLLIN, 0};
    while (poll(&pf, 1, 100) == 1) {
        std::vector<uint8_t> f(128);
        ssize_t n = recv(cap, f.data(), f.size(), 0);
        ASSERT_GT(n, 0);
        f.resize(size_t(n));
        if (f.size() >= 42 && f[21] == 1 && f[6] == p.local_mac()[0] &&
            memcmp(&f[6], p.local_mac().data(), 6) == 0)
            frames.push_back(f);
    }
    close(cap);
    ASSERT_EQ(frames.size(), 1u) << "one request from our MAC";
    const std::vector<uint8_t> &f = frames[0];
    ASSERT_EQ(f.size(), 60u);
    std::vector<uint8_t> want(60, 0);
    memset(want.data(), 0xFF, 6);
    memcpy(&want[6], p.local_mac().data(), 6);
    const uint8_t fixed[] = {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01};
    memcpy(&want[12], fixed, sizeof fixed);
    memcpy(&want[22], p.local_mac().data(), 6);
    uint32_t src = p.local_ip(), dst = p.unused_ip();
    memcpy(&want[28], &src, 4);
    memcpy(&want[38], &dst, 4);
    EXPECT_EQ(f, want);
}

// Sends frames on a peer's end of its pair from a thread inside the peer
// until destroyed.
class Flood {
public:
    // The peer is kept by reference and must outlive this object.
    Flood(const netns::PeerHost &peer, std::vector<std::vector<uint8_t>> frames)
        : peer_(peer), frames_(std::move(frames)), thread_([this] { run(); }) {}
    // Joining here ends the thread before the members it uses are destroyed.
    ~Flood() {
        stop_ = true;
        thread_.join();
    }
    int sent() const { return sent_; }
    // Waits at most about two seconds, 200 steps of 10 ms, for the thread to report.
    bool ready() {
        for (int i = 0; i < 200 && !started_; i++) usleep(10000);
        return started_ && !failed_;
    }

private:
    void run() {
        // A network namespace is entered per thread, so the test's own thread stays where it is.
        if (!peer_.enter()) {
            failed_ = started_ = true;
            return;
        }
        int fd = sock_create_raw(ETH_P_ARP, peer_.peer_if().c_str());
        if (fd < 0) {
            failed_ = started_ = true;
            return;
        }
        started_ = true;
        while (!stop_) {
            for (const auto &f : frames_)
                if (send(fd, f.data(), f.size(), 0) == ssize_t(f.size())) sent_++;
            usleep(200);
        }
        close(fd);
    }

    const netns::PeerHost &peer_;
    std::vector<std::vector<uint8_t>> frames_;
    std::atomic<bool> stop_{false}, started_{false}, failed_{false};
    std::atomic<int> sent_{0};
    // Declared last because members are initialised in this order: run() starts at once and reads
    // the frames and flags above.
    std::thread thread_;
};

// An ARP frame from the peer to us: op 1 or 2, sender IP as given, cut to len.
std::vector<uint8_t> arp_frame(const netns::PeerHost &p, int op, uint32_t sender_ip,
                               const Mac &sender_mac, size_t len) {
    std::vector<uint8_t> f(60, 0);
    memcpy(&f[0], p.local_mac().data(), 6);
    memcpy(&f[6], sender_mac.data(), 6);
    const uint8_t fixed[] = {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, uint8_t(op)};
    memcpy(&f[12], fixed, sizeof fixed);
    memcpy(&f[22], sender_mac.data(), 6);
    memcpy(&f[28], &sender_ip, 4);
    uint32_t target = p.local_ip();
    memcpy(&f[32], p.local_mac().data(), 6);
    memcpy(&f[38], &target, 4);
    f.resize(len);
    return f;
}

TEST_F(Arp, UnrelatedFramesAreSkippedAndStillEndTheWait) {
    const netns::PeerHost &p = *peer_;
    const Mac fake = {0x02, 0xBA, 0xD0, 0, 0, 1};
    const uint32_t unused = p.unused_ip();
    uint32_t other_ip = unused ^ htonl(0x10);  // another address of the subnet
    Flood flood(p, {
                       arp_frame(p, 2, other_ip, fake, 60),  // a reply for another address
                       arp_frame(p, 1, unused, fake, 60),    // a request, not a reply
                       arp_frame(p, 2, unused, fake, 41),    // a reply cut short of 42 bytes
                   });
    ASSERT_TRUE(flood.ready());

    auto t0 = Clock::now();
    EXPECT_EQ(probe(unused, nullptr, nullptr, 400), 1);
    long took = ms_since(t0);
    EXPECT_LT(took, 2000) << "the flood must not stretch the wait";
    EXPECT_GT(flood.sent(), 30);

    Mac out;
    out.fill(0);
    EXPECT_EQ(probe(p.peer_ip(), nullptr, out.data(), 2000),
              0);  // the real answer still gets through
    EXPECT_EQ(out, p.peer_mac());
}

TEST_F(Arp, AnswersOnAnotherInterfaceDoNotCount) {
    // Declared before the flood, so it is destroyed after the thread that uses it.
    netns::PeerHost second;
    NETNS_SKIP_UNLESS(second.error());
    const netns::PeerHost &p = *peer_;
    const Mac fake = {0x02, 0xBA, 0xD0, 0, 0, 2};
    // The second peer claims, on its own link, an address we probe on the first.
    Flood flood(second, {arp_frame(second, 2, p.unused_ip(), fake, 60)});
    ASSERT_TRUE(flood.ready());
    EXPECT_EQ(probe(p.unused_ip(), nullptr, nullptr, 300), 1);
    EXPECT_GT(flood.sent(), 10);
}

TEST_F(Arp, Errors) {
    const netns::PeerHost &p = *peer_;
    EXPECT_EQ(arpping(p.peer_ip(), nullptr, p.local_ip(), nullptr, p.local_if().c_str(), 100), -1);
    EXPECT_EQ(arpping(p.peer_ip(), nullptr, p.local_ip(), p.local_mac().data(), nullptr, 100), -1);
    // Errors after the socket is open look like a free address.
    EXPECT_EQ(arpping(p.peer_ip(), nullptr, p.local_ip(), p.local_mac().data(), "nosuchif0", 100),
              1);
}

}  // namespace
