// Settings slots, time sources, checksums and text helpers.
#include "devutil/util/util.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Lets string literals go to the CRC functions, which take uint8_t pointers. The length is passed
// separately, so the terminating NUL is not summed.
const uint8_t *bytes(const char *s) { return reinterpret_cast<const uint8_t *>(s); }

TEST(Settings, InitialValuesAndStore) {
    // The defaults can be checked only before the stores below, which stay in place after the
    // test, so nothing earlier in the process may set these values.
    EXPECT_EQ(get_max_framerate(), 30);
    EXPECT_EQ(g_max_framerate, 30);
    EXPECT_EQ(get_msg_sync_handler_cb(), nullptr);
    EXPECT_EQ(get_rtsp_client_stream_num(), 0);
    EXPECT_EQ(get_rtsp_client_ip_num(), 0);

    EXPECT_EQ(set_max_framerate(15), 0);
    EXPECT_EQ(get_max_framerate(), 15);
    int token;
    set_msg_sync_handler_cb(&token);
    EXPECT_EQ(get_msg_sync_handler_cb(), &token);
    EXPECT_EQ(g_msg_sync_handler_cb, &token);
    set_rtsp_client_stream_info(3, 7);
    EXPECT_EQ(get_rtsp_client_stream_num(), 3);
    EXPECT_EQ(get_rtsp_client_ip_num(), 7);
    EXPECT_EQ(g_rtsp_client_ip_num, 7);
}

TEST(Clocks, AgreeWithTheSystemClocks) {
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    // The tested reading lies between two readings of the same clock. All three are cut to whole
    // microseconds, so equality with either bound is allowed.
    int64_t us = ovra_get_us();
    clock_gettime(CLOCK_MONOTONIC, &b);
    int64_t lo = int64_t(a.tv_sec) * 1000000 + a.tv_nsec / 1000;
    int64_t hi = int64_t(b.tv_sec) * 1000000 + b.tv_nsec / 1000;
    EXPECT_GE(us, lo);
    EXPECT_LE(us, hi);

    struct timespec w1, w2;
    clock_gettime(CLOCK_REALTIME, &w1);
    int64_t ms = get_millisecond_time();
    clock_gettime(CLOCK_REALTIME, &w2);
    EXPECT_GE(ms, int64_t(w1.tv_sec) * 1000 + w1.tv_nsec / 1000000);
    EXPECT_LE(ms, int64_t(w2.tv_sec) * 1000 + w2.tv_nsec / 1000000);

    struct sysinfo si;
    ASSERT_EQ(sysinfo(&si), 0);
    // A second may tick over between the two calls, so one more than si.uptime is accepted.
    long up = get_sys_uptime();
    EXPECT_GE(up, si.uptime);
    EXPECT_LE(up, si.uptime + 1);
    EXPECT_GT(up, 0);
}

TEST(Checksum, Rfc1071) {
    const uint8_t one_two[] = {0x01, 0x02};
    // Loading the bytes in host order keeps the expected value right on either endianness. The
    // cast below is needed because ~ works on int: ~0x0201 is 0xFFFFFDFE, and only its low 16 bits
    // count.
    uint16_t word;
    memcpy(&word, one_two, 2);
    EXPECT_EQ(checksum(one_two, 2), uint16_t(~word));  // 0xFDFE on little-endian
    if (word == 0x0201) {
        EXPECT_EQ(checksum(one_two, 2), 0xFDFE);
    }
    EXPECT_EQ(checksum(one_two, 0), 0xFFFF);
    const uint8_t odd[] = {0x01, 0x02, 0x03};
    // The unpaired last byte is added as the plain value 3. On little-endian, 0x0201 + 3 = 0x0204,
    // whose complement is 0xFDFB.
    EXPECT_EQ(checksum(odd, 3), uint16_t(~(word + 3)));
    // Carries fold back in: 0xFFFF + 0x0001 -> 0x0001.
    const uint8_t carry[] = {0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00};
    uint16_t w2;
    memcpy(&w2, carry + 2, 2);
    uint32_t s = 0xFFFFu + w2;
    s = (s & 0xFFFF) + (s >> 16);
    EXPECT_EQ(checksum(carry, 4), uint16_t(~s));
    // Unaligned data and a large buffer whose sum exceeds 32 bits unfolded.
    std::vector<uint8_t> big(300000 + 1, 0xFF);
    // 150000 words of 0xFFFF add up to 9830250000, which must still fold to 0xFFFF and so
    // complement to 0. The extra byte in the vector leaves room for the odd start.
    EXPECT_EQ(checksum(big.data() + 1, 300000), 0x0000);
    // An IPv4 header with its checksum filled in sums to 0.
    uint8_t ip[20] = {0x45, 0, 0,   0x54, 0x12, 0x34, 0x40, 0, 64, 1,
                      0,    0, 192, 0,    2,    1,    192,  0, 2,  2};
    // Bytes 10 and 11 must be zero for this first pass. The result is copied back in host order,
    // the same order in which the words are read.
    uint16_t c = checksum(ip, 20);
    memcpy(ip + 10, &c, 2);
    EXPECT_EQ(checksum(ip, 20), 0);
}

// Bit-by-bit definitions to check the tables against.
uint16_t crc16_bitwise(const uint8_t *p, size_t n) {
    // Least significant bit first, starting from 0. The single byte 0x01 goes through 0xA001,
    // 0xF001, 0xD801 and so on to 0xC0C1 after eight steps, which is the value expected of
    // g_crc16_table[1].
    uint16_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}
uint8_t crc8_bitwise(const uint8_t *p, size_t n) {
    // Most significant bit first, and the cast drops the bit shifted out. For the byte 0x01, seven
    // shifts give 0x80, and the eighth gives 0x100 ^ 0x31, cut to 0x31, as expected of
    // g_crc8_table[1].
    uint8_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++)
            crc = (crc & 0x80) ? uint8_t(crc << 1 ^ 0x31) : uint8_t(crc << 1);
    }
    return crc;
}

TEST(Crc, CatalogueValues) {
    EXPECT_EQ(crc16(bytes("123456789"), 9), 0xBB3D);
    EXPECT_EQ(crc16(bytes("abc"), 3), 0x9738);
    // Two pieces must give the CRC of their concatenation, hence the same value as the unsplit
    // string above.
    EXPECT_EQ(crc16_second(bytes("1234"), 4, bytes("56789"), 5), 0xBB3D);
    EXPECT_EQ(crc8(bytes("123456789"), 9), 0xA2);
    EXPECT_EQ(crc8(bytes("abc"), 3), 0xA9);
    EXPECT_EQ(g_crc16_table[1], 0xC0C1);
    EXPECT_EQ(g_crc16_table[255], 0x4040);
    EXPECT_EQ(g_crc8_table[1], 0x31);
}

TEST(Crc, MatchesTheBitwiseDefinitionOnRandomData) {
    // The fixed seed makes a failure repeatable.
    std::mt19937 rng(7);
    std::vector<uint8_t> buf(4096);
    for (auto &b : buf) b = uint8_t(rng());
    for (size_t n : {1, 2, 255, 256, 4096}) {
        EXPECT_EQ(crc16(buf.data(), int(n)), crc16_bitwise(buf.data(), n)) << n;
        EXPECT_EQ(crc8(buf.data(), int(n)), crc8_bitwise(buf.data(), n)) << n;
    }
    EXPECT_EQ(crc16_second(buf.data(), 1000, buf.data() + 1000, 3096),
              crc16_bitwise(buf.data(), 4096));
}

TEST(Crc, EmptyOrMissingInput) {
    const uint8_t d[] = {1};
    EXPECT_EQ(crc16(nullptr, 4), 0);
    EXPECT_EQ(crc16(d, 0), 0);
    EXPECT_EQ(crc16(d, -1), 0);
    EXPECT_EQ(crc8(nullptr, 4), 0);
    EXPECT_EQ(crc8(d, 0), 0);
    // A missing or empty second part voids the whole result: 0 comes back, not 0xC0C1, the CRC of
    // the first part alone.
    EXPECT_EQ(crc16_second(d, 1, nullptr, 1), 0);
    EXPECT_EQ(crc16_second(d, 1, d, 0), 0);
    EXPECT_EQ(crc16_second(nullptr, 1, d, 1), 0);
}

TEST(Mac, ParseTable) {
    // One dash may stand before each pair of digits, and text after the sixth pair is ignored.
    // Pairs are stored as they are parsed, so a failure leaves the earlier ones behind:
    // "00-1A-2B-3C-4D-5" stores five bytes, then fails on the half pair.
    struct Case {
        const char *text;
        int result;
        int stored;  // bytes expected to be overwritten
        uint8_t want[6];
    } cases[] = {
        {"00-1A-2b-3C-4d-5E", 0, 6, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
        {"001A2B3C4D5E", 0, 6, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
        {"-001A2B3C4D5E", 0, 6, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
        {"ffFFff-000000 and more", 0, 6, {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00}},
        {"00-1A-2B", -1, 3, {0x00, 0x1A, 0x2B}},
        {"00:1A:2B:3C:4D:5E", -1, 1, {0x00}},
        {"0G-1A-2B-3C-4D-5E", -1, 0, {}},
        {"00--1A-2B-3C-4D-5E", -1, 1, {0x00}},
        {"00-1A-2B-3C-4D-5", -1, 5, {0x00, 0x1A, 0x2B, 0x3C, 0x4D}},
        {"", -1, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t mac[6];
        // 0xEE occurs in none of the expected addresses, so a byte that still holds it was not
        // written.
        memset(mac, 0xEE, sizeof mac);
        EXPECT_EQ(mac_to_hex(c.text, mac), c.result);
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(mac[i], i < c.stored ? c.want[i] : 0xEE) << "byte " << i;
    }
    uint8_t mac[6];
    EXPECT_EQ(mac_to_hex(nullptr, mac), -1);
    EXPECT_EQ(mac_to_hex("001A2B3C4D5E", nullptr), -1);
}

TEST(Mac, Format) {
    const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0xc3, 0xd4, 0xff};
    char buf[32];
    memset(buf, 'x', sizeof buf);
    // 18 is the exact need: twelve digits, five dashes and the NUL. The 'x' fill makes the string
    // comparison fail if the NUL is not written.
    EXPECT_EQ(hex_to_mac(buf, 18, mac), 0);
    EXPECT_STREQ(buf, "00-1A-2B-C3-D4-FF");
    uint8_t back[6];
    EXPECT_EQ(mac_to_hex(buf, back), 0);
    EXPECT_EQ(memcmp(back, mac, 6), 0);
    EXPECT_EQ(hex_to_mac(buf, 17, mac), -1);
    EXPECT_EQ(hex_to_mac(nullptr, 18, mac), -1);
    EXPECT_EQ(hex_to_mac(buf, 18, nullptr), -1);
}

TEST(Hex, BytesToText) {
    const uint8_t b[3] = {0x00, 0xAB, 0x5f};
    char dst[8];
    memset(dst, 'x', sizeof dst);
    EXPECT_EQ(bytes_to_hex_str(b, 3, dst, 7), 0);
    EXPECT_STREQ(dst, "00AB5F");
    memset(dst, 'x', sizeof dst);
    // Three bytes need 2 * 3 + 1 = 7 characters. With 6 the call must refuse before it writes, so
    // the 'x' stays.
    EXPECT_EQ(bytes_to_hex_str(b, 3, dst, 6), -1);
    EXPECT_EQ(dst[0], 'x');
    EXPECT_EQ(bytes_to_hex_str(b, 0, dst, 1), 0);
    EXPECT_STREQ(dst, "");
    EXPECT_EQ(bytes_to_hex_str(nullptr, 3, dst, 7), -1);
    EXPECT_EQ(bytes_to_hex_str(b, 3, nullptr, 7), -1);
    EXPECT_EQ(bytes_to_hex_str(b, -1, dst, 7), -1);
}

TEST(Hex, TextToBytes) {
    uint8_t out[4];
    EXPECT_EQ(hex_str_to_bytes(out, "00aBfF7e", 4), 0);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0xAB);
    EXPECT_EQ(out[2], 0xFF);
    EXPECT_EQ(out[3], 0x7E);

    // out still holds 00 AB FF 7E from the call above, so the zeros expected in the last two bytes
    // show that a failed parse leaves no old data there.
    EXPECT_EQ(hex_str_to_bytes(out, "0102zz04", 4), -1);  // stops at the bad digit
    EXPECT_EQ(out[0], 0x01);
    EXPECT_EQ(out[1], 0x02);
    EXPECT_EQ(out[2], 0x00);
    EXPECT_EQ(out[3], 0x00);
    EXPECT_EQ(hex_str_to_bytes(out, "01020", 3), -1);      // shorter than 2n
    EXPECT_EQ(hex_str_to_bytes(out, "0102030405", 2), 0);  // longer is fine
    EXPECT_EQ(out[1], 0x02);
    EXPECT_EQ(hex_str_to_bytes(nullptr, "00", 1), -1);
    EXPECT_EQ(hex_str_to_bytes(out, nullptr, 1), -1);
}

TEST(Utf8Truncate, CutsAtCharacterStarts) {
    // max_len and want count bytes. With a limit of 4, byte 4 lies inside the character that
    // starts at byte 3, so the cut moves back to 3. With a limit of 2 no whole character fits and
    // the text becomes empty.
    struct Case {
        const char *text;
        unsigned max_len;
        unsigned want;
    } cases[] = {
        {"\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97", 4, 3},  // three 3-byte characters
        {"\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97", 3, 3},
        {"\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97", 5, 3},
        {"\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97", 2, 0},
        {"\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97", 9, 9},
        {"\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97", 100, 9},
        {"ab\xF0\x9F\x98\x80"
         "cd",
         5, 2},  // a 4-byte character
        {"ab\xF0\x9F\x98\x80"
         "cd",
         6, 6},
        {"abcdef", 3, 3},
        {"a\x80\x80\x80\x80\x80\x80\x80\x80", 7, 7},  // six continuation bytes: plain cut
        {"\xFE\x80\x80", 2, 2},                       // 0xFE is no lead byte
        {"\x80\x80\x80", 2, 2},                       // never before the start
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.max_len);
        SCOPED_TRACE(c.text);
        // The function cuts the text in place, so each case works on a writable copy, and the
        // original serves to check that the kept bytes are unchanged.
        std::string s = c.text;
        std::vector<char> buf(s.begin(), s.end());
        buf.push_back('\0');
        EXPECT_EQ(utf8_truncate(buf.data(), c.max_len), c.want);
        EXPECT_EQ(strlen(buf.data()), c.want);
        EXPECT_EQ(memcmp(buf.data(), s.data(), c.want), 0);
    }
}

TEST(ByteOrder, SixtyFourBit) {
    const uint64_t v = 0x0102030405060708ull;
    uint64_t n = htonll(v);
    // Network order puts the most significant byte first in memory, so byte i holds i + 1 whatever
    // the host's own order.
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&n);
    for (int i = 0; i < 8; i++) EXPECT_EQ(b[i], i + 1);
    EXPECT_EQ(ntohll(n), v);
}

bool g_sigint_seen = false;
void on_sigint(int) { g_sigint_seen = true; }

// dir_ refers to what tmp_ returns, so tmp_ has to be declared before it. A failed assertion in
// SetUp keeps the test body from running.
class OvraSystem : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tmp_.ok()); }
    bool exists(const std::string &name) { return access(tmp_.file(name).c_str(), F_OK) == 0; }
    test_support::TempDir tmp_{"ovra_system"};
    const std::string &dir_ = tmp_.path();
};

TEST_F(OvraSystem, RunsTheCommandAndRestoresSignals) {
    // A handler of its own and a blocked SIGUSR2 give the process a state that differs from the
    // defaults, so a call that merely reset everything would be noticed.
    struct sigaction act = {}, before = {}, after = {};
    act.sa_handler = on_sigint;
    sigemptyset(&act.sa_mask);
    sigaction(SIGINT, &act, &before);
    sigset_t mask, mask_before, mask_after;
    sigemptyset(&mask);
    sigaddset(&mask, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &mask, &mask_before);

    // The command exits with 3 and the result is still 0: the return value does not pass on the
    // command's exit status.
    EXPECT_EQ(ovra_system(("touch '" + dir_ + "/ran'; exit 3").c_str()), 0);
    EXPECT_TRUE(exists("ran"));

    sigaction(SIGINT, nullptr, &after);
    EXPECT_EQ(after.sa_handler, on_sigint);
    // With a null set the call only reads the current mask, and SIG_SETMASK has no effect.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask_after);
    for (int sig : {SIGUSR2, SIGCHLD, SIGINT, SIGQUIT})
        EXPECT_EQ(sigismember(&mask_after, sig), sigismember(&mask_before, sig) || sig == SIGUSR2)
            << sig;
    raise(SIGINT);  // the handler is live again
    EXPECT_TRUE(g_sigint_seen);

    sigaction(SIGINT, &before, nullptr);
    pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
}

TEST_F(OvraSystem, ChildSeesNoInheritedDescriptors) {
    // The descriptor has to stay open in this process until ovra_system returns, otherwise the
    // child could not have inherited it. Numbers below 3 are the standard streams.
    int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);  // no close-on-exec
    ASSERT_GE(fd, 3);
    // $$ is the shell's own process id, so the command looks into its own descriptor table. Either
    // outcome leaves a file, so a command that never ran cannot pass for a good result.
    std::string cmd = "if [ -e /proc/$$/fd/" + std::to_string(fd) + " ]; then touch '" + dir_ +
                      "/leaked'; else touch '" + dir_ + "/clean'; fi";
    EXPECT_EQ(ovra_system(cmd.c_str()), 0);
    close(fd);
    EXPECT_TRUE(exists("clean"));
    EXPECT_FALSE(exists("leaked"));
}

// Unlike system(), which answers a null command by telling whether a shell is available, this must
// report an error.
TEST_F(OvraSystem, NullCommand) { EXPECT_EQ(ovra_system(nullptr), -1); }

}  // namespace
