// The validators of user-entered network settings.  Addresses are given as
// text and converted with inet_pton, as the callers do.
#include "devutil/net/sock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

namespace {

// Runs the validators over tables that pair an input with the wanted result, mostly placing rows
// on both sides of a limit. The predicates answer 1 or 0, whereas check_valid_param answers 0 for
// good settings and -1 for bad ones. Addresses and masks pass through ip(), which yields network
// order and reports a literal that does not parse, so a typing slip in a table is not mistaken for
// a validator result. The last test covers sock_fd_add, which fills an fd_set and tracks the
// highest descriptor for select. The tests share no state and can run in any order.
uint32_t ip(const char *text) {
    struct in_addr a;
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return a.s_addr;
}

TEST(Validators, Domain) {
    const std::string label63(63, 'a'), label64(64, 'a');
    // The loop puts a dot at each index ending in 9, giving labels of nine letters. The last dot
    // lands at index 249 and four letters follow, so the 254-character name ends in a letter and
    // only its length is under test.
    std::string long254, long256;
    while (long254.size() < 254) long254 += long254.size() % 10 == 9 ? '.' : 'x';
    long256 = long254 + "yy";
    // The rows fix a label limit of 63 characters, wherever the label stands, and a total limit of
    // 254. Empty labels are refused, including the one after a final dot.
    struct Case {
        std::string name;
        int want;
    } cases[] = {
        {"a.b", 1},
        {"a-b_c.d9", 1},
        {"camera", 1},
        {"a ", 1},  // white space after the name only
        {label63 + ".com", 1},
        {long254, 1},
        {"a.", 0},
        {".a", 0},
        {"a..b", 0},
        {label64 + ".com", 0},
        {"x." + label64, 0},
        {long254 + "y", 0},  // 255 characters
        {long256, 0},
        {"a b", 0},
        {" a", 0},
        {"a:b", 0},
        {"a/b", 0},
        {"", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(valid_domain(c.name.c_str()), c.want) << '"' << c.name << '"';
    // Kept out of the table because a std::string cannot be built from a null pointer.
    EXPECT_EQ(valid_domain(nullptr), 0);
}

TEST(Validators, AddressClasses) {
    // The first octet alone decides the letter: A to 127, B to 191, C to 223, D to 239, then E.
    // Validity is a separate matter: 0.x and 127.x are class A yet refused, and multicast
    // addresses count as valid.
    struct Case {
        const char *addr;
        char cls;
        int valid, multi;
    } cases[] = {
        {"0.1.2.3", 'A', 0, 0},         {"1.0.0.1", 'A', 1, 0},         {"10.0.0.1", 'A', 1, 0},
        {"126.255.0.1", 'A', 1, 0},     {"127.0.0.1", 'A', 0, 0},       {"128.0.0.1", 'B', 1, 0},
        {"191.255.0.1", 'B', 1, 0},     {"192.168.1.1", 'C', 1, 0},     {"223.1.1.1", 'C', 1, 0},
        {"224.0.0.1", 'D', 1, 1},       {"239.255.255.250", 'D', 1, 1}, {"240.0.0.0", 'E', 0, 0},
        {"255.255.255.255", 'E', 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.addr);
        EXPECT_EQ(ip_network_id(ip(c.addr)), c.cls);
        EXPECT_EQ(valid_ip_addr(ip(c.addr)), c.valid);
        EXPECT_EQ(is_multi_ip(ip(c.addr)), c.multi);
    }
}

TEST(Validators, Masks) {
    // A mask must be a run of one bits from the top followed only by zeros, with at least one bit
    // set. All ones passes here but fails in the pair test, where no host part is left.
    struct Case {
        const char *mask;
        int want;
    } cases[] = {
        {"255.255.255.255", 1}, {"255.255.255.254", 1}, {"255.255.255.0", 1}, {"255.255.0.0", 1},
        {"255.0.0.0", 1},       {"128.0.0.0", 1},       {"0.0.0.0", 0},       {"255.0.255.0", 0},
        {"0.255.255.255", 0},   {"255.255.255.1", 0},   {"254.255.255.0", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(valid_mask(ip(c.mask)), c.want) << c.mask;
}

TEST(Validators, AddressMaskPairs) {
    struct Case {
        const char *addr, *mask;
        int want;
    } cases[] = {
        {"192.168.1.1", "255.255.255.0", 1},   {"192.168.1.0", "255.255.255.0", 0},  // host part 0
        {"192.168.1.255", "255.255.255.0", 0},                                       // broadcast
        {"192.168.1.1", "192.0.0.0", 0},  // network part equals the mask
        {"192.168.1.1", "224.0.0.0", 1},       {"10.0.0.2", "255.0.0.0", 1},
        {"10.1.2.3", "255.255.0.0", 1},        {"172.16.5.4", "255.255.255.0", 1},
        {"10.0.0.1", "255.255.255.255", 0},  // no host part at all
        {"127.0.0.2", "255.0.0.0", 0},         {"224.0.0.5", "255.255.255.0", 0},
        {"0.0.0.1", "255.255.255.0", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(valid_ip_mask_pair(ip(c.addr), ip(c.mask)), c.want) << c.addr << "/" << c.mask;
}

TEST(Validators, InterfaceSettings) {
    struct Case {
        unsigned mtu;
        const char *addr, *mask, *gateway;
        int want;
    } cases[] = {
        {1500, "10.0.0.2", "255.0.0.0", "0.0.0.0", 0},
        {576, "192.168.1.10", "255.255.255.0", "192.168.1.1", 0},
        {1500, "192.168.1.10", "255.255.255.0", "10.9.9.9", 0},  // not checked against the subnet
        {575, "10.0.0.2", "255.0.0.0", "0.0.0.0", -1},
        {1501, "10.0.0.2", "255.0.0.0", "0.0.0.0", -1},
        {1500, "127.0.0.2", "255.0.0.0", "0.0.0.0", -1},
        {1500, "224.0.0.2", "255.0.0.0", "0.0.0.0", -1},
        {1500, "10.0.0.2", "255.0.255.0", "0.0.0.0", -1},
        {1500, "192.168.1.0", "255.255.255.0", "0.0.0.0", -1},
        {1500, "192.168.1.10", "255.255.255.0", "127.0.0.1", -1},
        {1500, "192.168.1.10", "255.255.255.0", "239.0.0.1", -1},
        {1500, "192.168.1.10", "255.255.255.0", "250.0.0.1", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(check_valid_param(c.mtu, ip(c.addr), ip(c.mask), ip(c.gateway)), c.want)
            << c.mtu << " " << c.addr << "/" << c.mask << " via " << c.gateway;
}

TEST(SockFdAdd, RefusesWhatASetCannotHold) {
    fd_set set;
    FD_ZERO(&set);
    // Refused calls hand back the old maximum unchanged. Descriptor 0 is among them, and a number
    // of FD_SETSIZE or more would make FD_SET write past the set.
    EXPECT_EQ(sock_fd_add(0, 5, &set), 5);
    EXPECT_EQ(sock_fd_add(-1, 5, &set), 5);
    EXPECT_EQ(sock_fd_add(FD_SETSIZE, 5, &set), 5);
    EXPECT_EQ(sock_fd_add(3, 5, nullptr), 5);
    for (int fd = 0; fd < FD_SETSIZE; fd++) EXPECT_FALSE(FD_ISSET(fd, &set)) << fd;

    // The result is the larger of descriptor and old maximum: 3 is added but 5 stays, then 9
    // replaces 5.
    EXPECT_EQ(sock_fd_add(3, 5, &set), 5);
    EXPECT_EQ(sock_fd_add(9, 5, &set), 9);
    // A maximum of -1 works as the starting value for an empty set.
    EXPECT_EQ(sock_fd_add(FD_SETSIZE - 1, -1, &set), FD_SETSIZE - 1);
    EXPECT_TRUE(FD_ISSET(3, &set));
    EXPECT_TRUE(FD_ISSET(9, &set));
    EXPECT_TRUE(FD_ISSET(FD_SETSIZE - 1, &set));
    // The maximum passed in is only compared, never added to the set.
    EXPECT_FALSE(FD_ISSET(5, &set));
}

}  // namespace
