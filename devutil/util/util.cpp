// Settings slots, time sources, checksums and text helpers.
#include "devutil/util/util.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern "C" {

void *g_msg_sync_handler_cb = nullptr;
int g_max_framerate = 30;
int g_rtsp_client_stream_num = 0;
int g_rtsp_client_ip_num = 0;

void set_msg_sync_handler_cb(void *cb) { g_msg_sync_handler_cb = cb; }
void *get_msg_sync_handler_cb(void) { return g_msg_sync_handler_cb; }

int set_max_framerate(int framerate) {
    g_max_framerate = framerate;
    return 0;
}
int get_max_framerate(void) { return g_max_framerate; }

void set_rtsp_client_stream_info(int stream_num, int ip_num) {
    g_rtsp_client_stream_num = stream_num;
    g_rtsp_client_ip_num = ip_num;
}
int get_rtsp_client_stream_num(void) { return g_rtsp_client_stream_num; }
int get_rtsp_client_ip_num(void) { return g_rtsp_client_ip_num; }

long get_sys_uptime(void) {
    // The uptime of sysinfo is the boot-time clock's seconds, rounded up;
    // read that clock directly (no system call on most targets, where
    // sysinfo also gathers memory statistics).
    struct timespec ts;
    if (clock_gettime(CLOCK_BOOTTIME, &ts) == 0)
        return static_cast<long>(ts.tv_sec) + (ts.tv_nsec != 0 ? 1 : 0);
    struct sysinfo info;
    if (sysinfo(&info) != 0) return -1;
    return info.uptime;
}

int64_t ovra_get_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t get_millisecond_time(void) {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) return -1;
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

uint16_t checksum(const void *data, unsigned len) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t sum = 0;
    for (; len > 1; len -= 2, p += 2) {
        uint16_t word;
        memcpy(&word, p, 2);  // the data need not be aligned
        sum += word;
        // Fold as we go: a 32-bit sum of 16-bit words overflows past 128 KiB.
        if (sum & 0x80000000u) sum = (sum & 0xFFFF) + (sum >> 16);
    }
    if (len) sum += *p;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

}  // extern "C"

namespace {

// One table entry: the register after shifting the byte i through eight
// steps of the polynomial.
constexpr uint16_t crc16_entry(unsigned i) {
    unsigned c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xA001u : c >> 1;
    return static_cast<uint16_t>(c);
}

constexpr uint8_t crc8_entry(unsigned i) {
    unsigned c = i;
    for (int k = 0; k < 8; k++) c = ((c & 0x80) ? (c << 1) ^ 0x31u : c << 1) & 0xFF;
    return static_cast<uint8_t>(c);
}

}  // namespace

// The tables are exported as plain C arrays; these expand to the 256
// compile-time entries of each.
#define CRC_T4(f, i) f(i), f(i + 1), f(i + 2), f(i + 3)
#define CRC_T16(f, i) CRC_T4(f, i), CRC_T4(f, i + 4), CRC_T4(f, i + 8), CRC_T4(f, i + 12)
#define CRC_T64(f, i) CRC_T16(f, i), CRC_T16(f, i + 16), CRC_T16(f, i + 32), CRC_T16(f, i + 48)
#define CRC_T256(f) CRC_T64(f, 0), CRC_T64(f, 64), CRC_T64(f, 128), CRC_T64(f, 192)

extern "C" {
const uint16_t g_crc16_table[256] = {CRC_T256(crc16_entry)};
const uint8_t g_crc8_table[256] = {CRC_T256(crc8_entry)};
}

namespace {

uint16_t crc16_update(uint16_t crc, const uint8_t *data, int len) {
    for (int i = 0; i < len; i++) crc = g_crc16_table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

// Value of a hex digit, or -1.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

}  // namespace

extern "C" {

uint16_t crc16(const uint8_t *data, int len) {
    if (!data || len <= 0) return 0;
    return crc16_update(0, data, len);
}

uint16_t crc16_second(const uint8_t *data, int len, const uint8_t *data2, int len2) {
    if (!data || len <= 0 || !data2 || len2 <= 0) return 0;
    return crc16_update(crc16_update(0, data, len), data2, len2);
}

uint8_t crc8(const uint8_t *data, int len) {
    if (!data || len <= 0) return 0;
    uint8_t crc = 0;
    for (int i = 0; i < len; i++) crc = g_crc8_table[crc ^ data[i]];
    return crc;
}

int mac_to_hex(const char *text, uint8_t mac[6]) {
    if (!text || !mac) return -1;
    for (int i = 0; i < 6; i++) {
        if (*text == '-') text++;
        int hi = hex_value(text[0]);
        if (hi < 0) return -1;
        int lo = hex_value(text[1]);  // text[1] exists: text[0] was not the NUL
        if (lo < 0) return -1;
        mac[i] = static_cast<uint8_t>(hi << 4 | lo);
        text += 2;
    }
    return 0;
}

int hex_to_mac(char *buf, int size, const uint8_t mac[6]) {
    if (!buf || !mac || size < 18) return -1;
    snprintf(buf, static_cast<size_t>(size), "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1],
             mac[2], mac[3], mac[4], mac[5]);
    return 0;
}

int bytes_to_hex_str(const uint8_t *bytes, int n, char *dst, unsigned dst_len) {
    if (!bytes || !dst || n < 0 || dst_len < 2u * static_cast<unsigned>(n) + 1) return -1;
    for (int i = 0; i < n; i++) {
        dst[2 * i] = kHexDigits[bytes[i] >> 4];
        dst[2 * i + 1] = kHexDigits[bytes[i] & 0xF];
    }
    dst[2 * n] = '\0';
    return 0;
}

int hex_str_to_bytes(uint8_t *out, const char *text, int n) {
    if (!out || !text || n < 0) return -1;
    memset(out, 0, static_cast<size_t>(n));
    if (strnlen(text, 2 * static_cast<size_t>(n)) < 2 * static_cast<size_t>(n)) return -1;
    for (int i = 0; i < n; i++) {
        int hi = hex_value(text[2 * i]);
        int lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return -1;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return 0;
}

unsigned utf8_truncate(char *str, unsigned max_len) {
    if (!str) return 0;
    size_t len = strlen(str);
    if (max_len >= len) return static_cast<unsigned>(len);
    // A UTF-8 character has at most five continuation bytes, so six positions
    // always reach its lead byte in well-formed text.
    unsigned pos = max_len;
    for (int step = 0; step < 6; step++) {
        uint8_t c = static_cast<uint8_t>(str[pos]);
        if (c >= 0xFE) break;
        if (c < 0x80 || c >= 0xC0) {
            str[pos] = '\0';
            return pos;
        }
        if (pos == 0) break;
        pos--;
    }
    str[max_len] = '\0';
    return max_len;
}

uint64_t htonll(uint64_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap64(v);
#else
    return v;
#endif
}

uint64_t ntohll(uint64_t v) { return htonll(v); }

}  // extern "C"

namespace {

// SIGINT and SIGQUIT are ignored while any ovra_system call waits; the
// dispositions in force before the first of overlapping calls are saved once
// and put back by the last, so that concurrent callers cannot leave the
// process ignoring them.
pthread_mutex_t g_system_lock = PTHREAD_MUTEX_INITIALIZER;
int g_system_users = 0;
struct sigaction g_saved_int, g_saved_quit;

// Every descriptor from 3 up is closed in the child.
int add_close_from_3(posix_spawn_file_actions_t *fa) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
    return posix_spawn_file_actions_addclosefrom_np(fa, 3);
#else
    struct rlimit lim;
    rlim_t limit = 1024;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) limit = lim.rlim_cur;
    for (rlim_t fd = 3; fd < limit; fd++)
        if (posix_spawn_file_actions_addclose(fa, static_cast<int>(fd)) != 0) return -1;
    return 0;
#endif
}

}  // namespace

// The child is started with posix_spawn rather than fork and exec: it does
// not copy the caller's address space, so a large process on a device
// without memory overcommit can still run commands, and it only makes
// async-signal-safe steps between the two.  The child gets the caller's
// signal mask back, SIGINT and SIGQUIT as they were before the call (a
// caught signal becomes the default at exec in any case) and no descriptor
// above 2.
extern "C" int ovra_system(const char *command) {
    if (!command) return -1;

    struct sigaction ignore;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);

    sigset_t chld, saved_mask;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &chld, &saved_mask);

    sigset_t defaults;
    sigemptyset(&defaults);
    pthread_mutex_lock(&g_system_lock);
    if (g_system_users++ == 0) {
        sigaction(SIGINT, &ignore, &g_saved_int);
        sigaction(SIGQUIT, &ignore, &g_saved_quit);
    }
    if (g_saved_int.sa_handler != SIG_IGN) sigaddset(&defaults, SIGINT);
    if (g_saved_quit.sa_handler != SIG_IGN) sigaddset(&defaults, SIGQUIT);
    pthread_mutex_unlock(&g_system_lock);

    pid_t pid = -1;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t fa;
    bool attr_ok = posix_spawnattr_init(&attr) == 0;
    bool fa_ok = posix_spawn_file_actions_init(&fa) == 0;
    if (attr_ok && fa_ok && posix_spawnattr_setsigmask(&attr, &saved_mask) == 0 &&
        posix_spawnattr_setsigdefault(&attr, &defaults) == 0 &&
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0 &&
        add_close_from_3(&fa) == 0) {
        char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                        const_cast<char *>(command), nullptr};
        if (posix_spawn(&pid, "/bin/sh", &fa, &attr, argv, environ) != 0) pid = -1;
    }
    if (fa_ok) posix_spawn_file_actions_destroy(&fa);
    if (attr_ok) posix_spawnattr_destroy(&attr);

    if (pid > 0) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    }

    pthread_mutex_lock(&g_system_lock);
    if (--g_system_users == 0) {
        sigaction(SIGINT, &g_saved_int, nullptr);
        sigaction(SIGQUIT, &g_saved_quit, nullptr);
    }
    pthread_mutex_unlock(&g_system_lock);
    pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
    return pid > 0 ? 0 : -1;
}
