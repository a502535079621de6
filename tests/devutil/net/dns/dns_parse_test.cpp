// The answer parsers on hand-made datagrams, without a network.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "devutil/net/dns.h"
#include "devutil/net/dns_parse.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Returns the address in network byte order, as s_addr holds it, so it compares directly with the
// four address bytes a parser copies out of a record.
uint32_t ip(const char *text)
{
    in_addr a;
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// A response for "ab.c" (question of 10 bytes) with the given answer bytes.
constexpr int kQlen = 10;
// ancount goes into the header as given and is not checked against answers, so a test can claim
// more or fewer records than it supplies.
Bytes response(uint16_t ancount, const Bytes &answers)
{
    // Twelve header bytes, then the question: 2 'a' 'b' 1 'c' 0 is 6 bytes, and type and class add
    // 4, which makes kQlen. The first answer therefore starts at offset 12 + 10 = 22.
    const Bytes header = {0x12,
                          0x34,
                          0x81,
                          0x80,
                          0,
                          1,
                          static_cast<uint8_t>(ancount >> 8),
                          static_cast<uint8_t>(ancount),
                          0,
                          0,
                          0,
                          0,
                          2,
                          'a',
                          'b',
                          1,
                          'c',
                          0,
                          0,
                          1,
                          0,
                          1};
    Bytes p(header.size() + answers.size());
    std::copy(header.begin(), header.end(), p.begin());
    std::copy(answers.begin(), answers.end(), p.begin() + header.size());
    return p;
}

// Lays out one answer record: owner name, 10 fixed bytes (type, class 1, a TTL of 60, data
// length), then the data. The length is taken from rdata, so it agrees with the data; a cut record
// is made by shortening the finished datagram.
Bytes record(const Bytes &owner, uint16_t type, const Bytes &rdata)
{
    Bytes r = owner;
    const Bytes fixed = {static_cast<uint8_t>(type >> 8),
                         static_cast<uint8_t>(type),
                         0,
                         1,
                         0,
                         0,
                         0,
                         60,
                         static_cast<uint8_t>(rdata.size() >> 8),
                         static_cast<uint8_t>(rdata.size())};
    r.insert(r.end(), fixed.begin(), fixed.end());
    r.insert(r.end(), rdata.begin(), rdata.end());
    return r;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A compression pointer to offset 12, where the question's name begins right after the header.
const Bytes kPtr = {0xC0, 12};
const Bytes kFullName = {2, 'a', 'b', 1, 'c', 0};
const Bytes kLabelThenPtr = {3, 'w', 'w', 'w', 0xC0, 12};
Bytes a(const char *text)
{
    Bytes b(4);
    const uint32_t v = ip(text);
    memcpy(b.data(), &v, 4);
    return b;
}

// The exported parsers read a whole receive buffer.
std::vector<uint32_t> exported(const Bytes &pkt, int max = 8)
{
    // The zero fill stands for the unused rest of a receive buffer, which the parser can walk into
    // when the answer count is too high.
    Bytes buf(DNS_PACKET_MAX, 0);
    std::copy(pkt.begin(), pkt.end(), buf.begin());
    // Keeps one slot even for max 0, so out.data() points at real storage while the limit itself
    // is what the parser has to respect.
    std::vector<uint32_t> out(max > 0 ? max : 1);
    // Shrinks the result to the returned count, so comparing vectors checks the number of
    // addresses as well as their values.
    out.resize(get_muti_ip_addr_from_response_pkt(buf.data(), kQlen, out.data(), max));
    return out;
}

// The same padded buffer, read by the parser that returns one address, or 0 when it finds none.
uint32_t first(const Bytes &pkt)
{
    Bytes buf(DNS_PACKET_MAX, 0);
    std::copy(pkt.begin(), pkt.end(), buf.begin());
    return dns_query_ip(buf.data(), kQlen);
}

TEST(DnsParse, OwnerNameForms)
{
    // The first row holds a complete record under an answer count of 0, so the count alone decides
    // that nothing is read. In the last row the length byte 0x41 has top bits 01, neither a plain
    // label (00) nor a pointer (11); the walk stops there but keeps the address found before it.
    struct Case {
        const char *what;
        Bytes pkt;
        std::vector<uint32_t> want;
        bool single_reads_it = true;  // dns_query_ip sees a pointer only as a first byte 0xC0
    } cases[] = {
        {"no answers", response(0, record(kPtr, 1, a("1.1.1.1"))), {}},
        {"pointer", response(1, record(kPtr, 1, a("1.2.3.4"))), {ip("1.2.3.4")}},
        {"full name", response(1, record(kFullName, 1, a("1.2.3.5"))), {ip("1.2.3.5")}},
        {"labels then pointer",
         response(1, record(kLabelThenPtr, 1, a("1.2.3.6"))),
         {ip("1.2.3.6")},
         false},
        {"root name", response(1, record({0}, 1, a("1.2.3.7"))), {ip("1.2.3.7")}},
        {"CNAME skipped",
         response(2, cat({record(kPtr, 5, {3, 'f', 'o', 'o', 0xC0, 12}),
                          record(kPtr, 1, a("1.2.3.8"))})),
         {ip("1.2.3.8")}},
        {"class and length not checked",
         response(1, record(kPtr, 1, {9, 9, 9, 9, 9, 9})),
         {ip("9.9.9.9")}},
        {"label bytes 0xC0 and 0 are characters",
         response(1, record({2, 0xC3, 0, 1, 0xC0, 0}, 1, a("1.2.3.9"))),
         {ip("1.2.3.9")},
         false},
        {"reserved label type ends the walk",
         response(2,
                  cat({record(kPtr, 1, a("1.2.3.10")), record({0x41, 'x', 0}, 1, a("1.2.3.11"))})),
         {ip("1.2.3.10")}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.want, exported(c.pkt)) << c.what;
        // Where both parsers understand the owner name, the single-address one must return the
        // first address of the list, or 0 for an empty list.
        if (c.single_reads_it)
            EXPECT_EQ(c.want.empty() ? 0u : c.want[0], first(c.pkt)) << c.what;
        else
            EXPECT_NE(c.want[0], first(c.pkt)) << c.what;
    }
}

TEST(DnsParse, CountsAndLimits)
{
    // Each record here takes 2 + 10 + 4 = 16 bytes, so the datagram is 22 + 3 * 16 = 70 bytes
    // long.
    const Bytes three =
        response(3, cat({record(kPtr, 1, a("2.0.0.1")), record(kPtr, 1, a("2.0.0.2")),
                         record(kPtr, 1, a("2.0.0.3"))}));
    // With room for two, the first two are kept in datagram order and the third is dropped.
    EXPECT_EQ((std::vector<uint32_t>{ip("2.0.0.1"), ip("2.0.0.2")}), exported(three, 2));
    EXPECT_EQ(3u, exported(three).size());
    EXPECT_TRUE(exported(three, 0).empty());
    // An answer count beyond the records present: the walk ends at the
    // data (zeros after it in the buffer are a root name and type 0).
    EXPECT_EQ(3u, exported(response(200, Bytes(three.begin() + 22, three.end()))).size());
    uint32_t out[2];
    // A null packet or a negative question length yields no address.
    EXPECT_EQ(0, get_muti_ip_addr_from_response_pkt(nullptr, kQlen, out, 2));
    EXPECT_EQ(0, get_muti_ip_addr_from_response_pkt(three.data(), -1, out, 2));
    EXPECT_EQ(0u, dns_query_ip(nullptr, kQlen));
}

TEST(DnsParse, OnlyFirstByteC0IsAPointerForTheSingleAddressParser)
{
    // 0xC1 0x05 is a pointer for the resolver's parser; the single-address
    // parser scans on to the next zero byte and so misreads the record.
    const Bytes pkt = response(1, record({0xC1, 0x05}, 1, a("3.0.0.1")));
    EXPECT_EQ(std::vector<uint32_t>{ip("3.0.0.1")}, exported(pkt));
    // After 0xC1 0x05 the next zero is the high byte of the type, so a scan that takes it for the
    // end of the name reads the fields after it one byte late.
    EXPECT_NE(ip("3.0.0.1"), first(pkt));
}

TEST(DnsParse, NothingBeyondTheDatagramIsRead)
{
    // The resolver's own path gives the datagram's real length: a record
    // cut inside its fixed part or its data ends the walk.
    const Bytes full =
        response(2, cat({record(kPtr, 1, a("4.0.0.1")), record(kFullName, 1, a("4.0.0.2"))}));
    // The bound is inclusive, so the last round parses the whole datagram. At cut 0 the vector is
    // empty and the parser gets a length of 0.
    for (size_t cut = 0; cut <= full.size(); ++cut) {
        Bytes exact(full.begin(), full.begin() + cut);  // on the heap, exactly this long
        uint32_t out[8];
        const int n = dns_parse::a_records(exact.data(), exact.size(), kQlen,
                                           dns_parse::NameSkip::kPointerAnywhere, out, 8);
        // The first record ends at 22 + 16 = 38 and the second, with its 6-byte name, at 38 + 20 =
        // 58. Cuts 0 to 37 give no address, 38 to 57 give one, and 58 gives both.
        const int want = cut == full.size() ? 2 : cut >= 22 + 16 ? 1 : 0;
        EXPECT_EQ(want, n) << "cut at " << cut;
    }
}

TEST(DnsParse, QuestionLength)
{
    // The length is the host's characters plus 2 (first length byte and closing zero) plus 4 for
    // type and class: "a.b" gives 3 + 2 + 4 = 9 and "camera.test" gives 11 + 6 = 17. Anything from
    // the first slash on is left out, so "/path" counts as an empty host and gives 6, while a null
    // or empty string gives 0.
    struct Case {
        const char *name;
        int want;
    } cases[] = {{nullptr, 0}, {"", 0},        {"/path", 6},
                 {"a.b", 9},   {"a.b/c/d", 9}, {"camera.test", 17}};
    for (const Case &c : cases)
        EXPECT_EQ(c.want, dns_query_field_length(c.name)) << (c.name ? c.name : "NULL");
}

}  // namespace
