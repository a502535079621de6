// System clock and RTC setting without touching the machine's clock: this
// executable defines clock_settime, settimeofday, open and ioctl itself, so
// the library's calls land here.  The RTC nodes are simulated; every other
// open and ioctl goes to the kernel unchanged.
#include "devutil/util/clock.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/rtc.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

// What the simulated platform holds and what the library asked of it.
struct Platform {
    std::string rtc_node;  // the RTC node that exists, "" for none
    int rtc_fd = -1;       // the descriptor handed out for it
    int rtc_open_flags = 0;
    mode_t rtc_open_mode = 0;
    std::vector<std::string> rtc_tried;
    struct rtc_time rtc = {};  // the registers
    int rtc_set_calls = 0;
    int rtc_errno = 0;  // non-zero: RTC ioctls fail with it

    int settime_calls = 0;
    struct timespec settime = {};
    int settime_errno = 0;

    std::vector<std::string> tod_calls;  // "zone" or "time", in call order
    struct timeval tod = {};
    struct timezone tod_zone = {};
    int tod_errno = 0;
};
Platform g;

bool is_rtc_node(const char *path) {
    return !strcmp(path, "/dev/rtc") || !strcmp(path, "/dev/rtc0") ||
           !strcmp(path, "/dev/misc/rtc");
}

}  // namespace

extern "C" int clock_settime(clockid_t clk, const struct timespec *ts) {
    if (clk != CLOCK_REALTIME) return static_cast<int>(syscall(SYS_clock_settime, clk, ts));
    g.settime_calls++;
    g.settime = *ts;
    if (g.settime_errno) {
        errno = g.settime_errno;
        return -1;
    }
    return 0;
}

extern "C" int settimeofday(const struct timeval *tv, const struct timezone *tz) {
    if (tv && tz) {  // what the C library refuses
        errno = EINVAL;
        return -1;
    }
    if (tz) {
        g.tod_calls.push_back("zone");
        g.tod_zone = *tz;
        return 0;
    }
    g.tod_calls.push_back("time");
    g.tod = *tv;
    if (g.tod_errno) {
        errno = g.tod_errno;
        return -1;
    }
    return 0;
}

extern "C" int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    if (is_rtc_node(path)) {
        g.rtc_tried.push_back(path);
        if (g.rtc_node != path) {
            errno = ENOENT;
            return -1;
        }
        va_list ap;
        va_start(ap, flags);
        g.rtc_open_mode = !strcmp(path, "/dev/misc/rtc") ? va_arg(ap, mode_t) : 0;
        va_end(ap);
        g.rtc_open_flags = flags;
        g.rtc_fd =
            static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY | O_CLOEXEC));
        return g.rtc_fd;
    }
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

extern "C" int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (fd >= 0 && fd == g.rtc_fd && (request == RTC_SET_TIME || request == RTC_RD_TIME)) {
        if (g.rtc_errno) {
            errno = g.rtc_errno;
            return -1;
        }
        if (request == RTC_SET_TIME) {
            g.rtc_set_calls++;
            g.rtc = *static_cast<struct rtc_time *>(arg);
        } else {
            *static_cast<struct rtc_time *>(arg) = g.rtc;
        }
        return 0;
    }
    return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
}

namespace {

// 2024-02-29 20:30:45 UTC, a time whose local date differs 8 hours east.
constexpr time_t kT = 1709238645;

// The library's calls bind to the first definition in the global lookup
// scope; unless that is ours, a test would set the machine's clock.
void expect_interposed() {
    struct Sym {
        const char *name;
        void *ours;
    } syms[] = {
        {"clock_settime", reinterpret_cast<void *>(&clock_settime)},
        {"settimeofday", reinterpret_cast<void *>(&settimeofday)},
        {"open", reinterpret_cast<void *>(static_cast<int (*)(const char *, int, ...)>(&open))},
        {"ioctl", reinterpret_cast<void *>(&ioctl)},
    };
    for (const Sym &s : syms) {
        void *bound = dlsym(RTLD_DEFAULT, s.name);
        if (bound != s.ours) {
            fprintf(stderr, "%s is not interposed: stopping before the clock is touched\n", s.name);
            abort();
        }
    }
}

class Clock : public ::testing::Test {
protected:
    void SetUp() override {
        expect_interposed();
        g = Platform();
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    void zone(const char *tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
};

// Must run before any test registers callbacks: there is no way back.
TEST_F(Clock, A_NoRtcAndNoCallbacks) {
    EXPECT_EQ(ovra_set_time(kT), 0);
    EXPECT_EQ(g.settime_calls, 1);
    EXPECT_EQ(g.settime.tv_sec, kT);
    EXPECT_EQ(g.settime.tv_nsec, 0);
    EXPECT_EQ(g.rtc_tried, (std::vector<std::string>{"/dev/rtc", "/dev/rtc0", "/dev/misc/rtc"}));

    EXPECT_EQ(ovra_hwclock_s(), 0);
    EXPECT_TRUE(g.tod_calls.empty()) << "the clock must be left alone";
}

TEST_F(Clock, RtcHoldsLocalTimeEightHoursEast) {
    zone("CST-8");
    g.rtc_node = "/dev/rtc0";
    EXPECT_EQ(ovra_set_time(kT), 0);
    EXPECT_EQ(g.settime.tv_sec, kT);
    EXPECT_EQ(g.rtc_set_calls, 1);
    EXPECT_EQ(g.rtc_open_flags & O_ACCMODE, O_WRONLY);
    EXPECT_EQ(g.rtc_tried, (std::vector<std::string>{"/dev/rtc", "/dev/rtc0"}));
    // 20:30:45 UTC on Thursday 29 February is 04:30:45 on Friday 1 March.
    EXPECT_EQ(g.rtc.tm_year, 124);
    EXPECT_EQ(g.rtc.tm_mon, 2);
    EXPECT_EQ(g.rtc.tm_mday, 1);
    EXPECT_EQ(g.rtc.tm_hour, 4);
    EXPECT_EQ(g.rtc.tm_min, 30);
    EXPECT_EQ(g.rtc.tm_sec, 45);
    EXPECT_EQ(g.rtc.tm_wday, 5);
    EXPECT_EQ(g.rtc.tm_yday, 60);
    EXPECT_EQ(g.rtc.tm_isdst, 0);

    g.rtc_tried.clear();
    EXPECT_EQ(ovra_hwclock_s(), 0);
    EXPECT_EQ(g.rtc_open_flags & O_ACCMODE, O_RDONLY);
    ASSERT_EQ(g.tod_calls, (std::vector<std::string>{"zone", "time"}));
    EXPECT_EQ(g.tod.tv_sec, kT);  // the same instant comes back
    EXPECT_EQ(g.tod.tv_usec, 0);
    EXPECT_EQ(g.tod_zone.tz_minuteswest, -480);
    EXPECT_EQ(g.tod_zone.tz_dsttime, 0);
}

TEST_F(Clock, RoundTripInUtcAndInADaylightSavingZone) {
    for (const char *tz : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
        SCOPED_TRACE(tz);
        g = Platform();
        zone(tz);
        g.rtc_node = "/dev/rtc";
        const time_t summer = 1719835200;  // 2024-07-01 12:00:00 UTC
        ASSERT_EQ(ovra_set_time(summer), 0);
        EXPECT_EQ(g.rtc.tm_hour, strcmp(tz, "UTC0") ? 14 : 12);
        ASSERT_EQ(ovra_hwclock_s(), 0);
        EXPECT_EQ(g.tod.tv_sec, summer);
    }
}

TEST_F(Clock, LastNodeOpensWithItsMode) {
    g.rtc_node = "/dev/misc/rtc";
    EXPECT_EQ(ovra_set_time(kT), 0);
    EXPECT_EQ(g.rtc_set_calls, 1);
    EXPECT_EQ(g.rtc_open_mode, 0666u);
    EXPECT_EQ(g.rtc_tried.size(), 3u);
}

TEST_F(Clock, Failures) {
    g.settime_errno = EPERM;
    g.rtc_node = "/dev/rtc";
    EXPECT_EQ(ovra_set_time(kT), -1);
    EXPECT_TRUE(g.rtc_tried.empty()) << "the RTC is not written when the clock was not set";

    g = Platform();
    g.rtc_node = "/dev/rtc";
    g.rtc_errno = EIO;
    EXPECT_EQ(ovra_set_time(kT), -1);
    EXPECT_EQ(g.settime_calls, 1);
    EXPECT_EQ(ovra_hwclock_s(), -1);
    EXPECT_TRUE(g.tod_calls.empty());

    g = Platform();
    g.rtc_node = "/dev/rtc";
    g.rtc.tm_year = 124;
    g.rtc.tm_mday = 1;
    g.tod_errno = EPERM;
    EXPECT_EQ(ovra_hwclock_s(), -1);

    // Registers that name no time at all leave the clock alone.
    g = Platform();
    g.rtc_node = "/dev/rtc";
    g.rtc.tm_year = 2000000000;
    g.rtc.tm_mon = 2000000000;
    g.rtc.tm_mday = 1;
    EXPECT_EQ(ovra_hwclock_s(), -1);
    EXPECT_EQ(std::count(g.tod_calls.begin(), g.tod_calls.end(), "time"), 0);
}

struct Board {
    int set_calls = 0, get_calls = 0, get_result = 0;
    struct tm set_tm = {}, get_tm = {};
    int lock_state = 0;  // trylock result seen inside a callback
};
Board board;

int board_set(struct tm *tm) {
    board.set_calls++;
    board.set_tm = *tm;
    board.lock_state = pthread_mutex_trylock(&date_mutex);
    if (board.lock_state == 0) pthread_mutex_unlock(&date_mutex);
    return 0;
}
int board_get(struct tm *tm) {
    board.get_calls++;
    *tm = board.get_tm;
    return board.get_result;
}
int other_set(struct tm *) { return 0; }
int other_get(struct tm *) {
    ADD_FAILURE() << "a refused registration replaced the callbacks";
    return -1;
}

TEST_F(Clock, CallbacksWhenNoRtcNodeOpens) {
    RTC_TIME_CB cb = {board_set, board_get};
    EXPECT_EQ(ovra_rtc_time_callback_init(&cb), 0);
    cb.set_time = nullptr;  // copied: later changes to the record do not matter
    RTC_TIME_CB half = {other_set, nullptr}, other_half = {nullptr, other_get};
    EXPECT_EQ(ovra_rtc_time_callback_init(&half), -1);
    EXPECT_EQ(ovra_rtc_time_callback_init(&other_half), -1);
    EXPECT_EQ(ovra_rtc_time_callback_init(nullptr), -1);

    zone("CST-8");
    board = Board();
    EXPECT_EQ(ovra_set_time(kT), 0);
    ASSERT_EQ(board.set_calls, 1);
    EXPECT_EQ(board.set_tm.tm_mday, 1);
    EXPECT_EQ(board.set_tm.tm_hour, 4);
    EXPECT_EQ(board.lock_state, EBUSY) << "callbacks run with date_mutex held";

    board.get_tm = board.set_tm;
    board.get_result = -1;  // the board clock fails: 0, clock left alone
    EXPECT_EQ(ovra_hwclock_s(), 0);
    EXPECT_EQ(board.get_calls, 1);
    EXPECT_TRUE(g.tod_calls.empty());

    board.get_result = 0;
    EXPECT_EQ(ovra_hwclock_s(), 0);
    EXPECT_EQ(g.tod.tv_sec, kT);
    EXPECT_EQ(g.tod_zone.tz_minuteswest, -480);

    // A device node takes precedence over the callbacks.
    g = Platform();
    g.rtc_node = "/dev/rtc";
    board = Board();
    EXPECT_EQ(ovra_set_time(kT), 0);
    EXPECT_EQ(board.set_calls, 0);
    EXPECT_EQ(g.rtc_set_calls, 1);
}

class FileCache : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        path_ = dir_.file("cached");
        fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override {
        if (fd_ >= 0) close(fd_);
    }
    test_support::TempDir dir_{"file_cache"};
    int fd_ = -1;
    std::string path_;
};

// Pages of the file's first len bytes that are in the page cache.
size_t resident_pages(int fd, size_t len) {
    void *p = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return SIZE_MAX;
    long page = sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> vec((len + page - 1) / page);
    size_t n = 0;
    if (mincore(p, len, vec.data()) == 0)
        for (unsigned char v : vec) n += v & 1;
    munmap(p, len);
    return n;
}

TEST_F(FileCache, DropsTheCachedPagesOfARealFile) {
    // On a memory file system the cached pages are the file itself.
    struct statfs fs;
    ASSERT_EQ(fstatfs(fd_, &fs), 0);
    const auto type = static_cast<uint32_t>(fs.f_type);  // int on 32-bit targets
    if (type == TMPFS_MAGIC || type == RAMFS_MAGIC)
        GTEST_SKIP()
            << "the temporary directory is on a memory file system, which cannot drop pages";
    const size_t len = 1 << 20;
    std::vector<char> data(len, 'k');
    ASSERT_EQ(write(fd_, data.data(), len), ssize_t(len));
    EXPECT_EQ(sync_file_cache(fd_), 0);
    size_t before = resident_pages(fd_, len);
    EXPECT_EQ(drop_file_cache(fd_, 1), 0);
    size_t after = resident_pages(fd_, len);
    if (before == 0) GTEST_SKIP() << "this file system keeps no pages in the cache";
    EXPECT_LT(after, before);

    EXPECT_EQ(drop_file_cache_range(fd_, 4096, 8192, 0), 0);
    EXPECT_EQ(drop_file_cache(fd_, 0), 0);
}

TEST_F(FileCache, EmptyFileAndBadDescriptors) {
    EXPECT_EQ(drop_file_cache(fd_, 1), 0);  // length 0: nothing to do
    EXPECT_EQ(drop_file_cache_range(fd_, 0, 0, 1), 0);
    EXPECT_EQ(drop_file_cache_range(fd_, 0, -5, 1), 0);
    EXPECT_EQ(drop_file_cache(-1, 0), -1);
    EXPECT_EQ(drop_file_cache_range(-1, 0, 4096, 1), 0);
    EXPECT_EQ(sync_file_cache(-1), -1);

    int closed = dup(fd_);
    close(closed);
    EXPECT_EQ(drop_file_cache(closed, 0), -1);                 // fstat fails
    EXPECT_EQ(drop_file_cache_range(closed, 0, 4096, 1), -1);  // the sync fails
    EXPECT_EQ(drop_file_cache_range(closed, 0, 4096, 0), -1);  // the advice fails
    EXPECT_EQ(errno, EBADF);

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(drop_file_cache_range(p[0], 0, 4096, 0), -1);  // no advice for a pipe
    EXPECT_EQ(errno, ESPIPE);
    close(p[0]);
    close(p[1]);
}

}  // namespace
