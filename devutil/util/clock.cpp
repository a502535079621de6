// System clock and RTC setting, and page-cache advice.
#include "devutil/util/clock.h"
#include "devutil/util/guard.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/rtc.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

extern "C" {
pthread_mutex_t date_mutex = PTHREAD_MUTEX_INITIALIZER;
}

namespace {

// The board clock; read and written under date_mutex only.
RTC_TIME_CB g_rtc_cb = {nullptr, nullptr};

// The first RTC node that opens, or -1.
int rtc_open(int flags) {
    int fd = open("/dev/rtc", flags | O_CLOEXEC);
    if (fd < 0) fd = open("/dev/rtc0", flags | O_CLOEXEC);
    if (fd < 0) fd = open("/dev/misc/rtc", flags | O_CLOEXEC, 0666);
    return fd;
}

// The RTC registers are the first nine fields of struct tm, in its order.
struct rtc_time to_rtc(const struct tm &tm) {
    struct rtc_time r = {};
    r.tm_sec = tm.tm_sec;
    r.tm_min = tm.tm_min;
    r.tm_hour = tm.tm_hour;
    r.tm_mday = tm.tm_mday;
    r.tm_mon = tm.tm_mon;
    r.tm_year = tm.tm_year;
    r.tm_wday = tm.tm_wday;
    r.tm_yday = tm.tm_yday;
    r.tm_isdst = tm.tm_isdst;
    return r;
}

struct tm from_rtc(const struct rtc_time &r) {
    struct tm tm = {};
    tm.tm_sec = r.tm_sec;
    tm.tm_min = r.tm_min;
    tm.tm_hour = r.tm_hour;
    tm.tm_mday = r.tm_mday;
    tm.tm_mon = r.tm_mon;
    tm.tm_year = r.tm_year;
    tm.tm_wday = r.tm_wday;
    tm.tm_yday = r.tm_yday;
    tm.tm_isdst = r.tm_isdst;
    return tm;
}

}  // namespace

extern "C" {

int ovra_set_time(time_t t) {
    devutil::MutexGuard lock(date_mutex);
    struct timespec ts = {t, 0};
    if (clock_settime(CLOCK_REALTIME, &ts) != 0) return -1;

    struct tm tm;
    int fd = rtc_open(O_WRONLY);
    if (fd >= 0) {
        int rc = -1;
        if (localtime_r(&t, &tm)) {
            tm.tm_isdst = 0;
            struct rtc_time r = to_rtc(tm);
            rc = ioctl(fd, RTC_SET_TIME, &r);
        }
        close(fd);
        return rc < 0 ? -1 : 0;
    }
    if (g_rtc_cb.set_time && localtime_r(&t, &tm)) g_rtc_cb.set_time(&tm);
    return 0;
}

int ovra_hwclock_s(void) {
    devutil::MutexGuard lock(date_mutex);
    tzset();  // timezone is only valid once the zone has been read
    struct tm tm = {};
    struct timezone tz;
    tz.tz_minuteswest = static_cast<int>(timezone / 60);
    tz.tz_dsttime = 0;

    int fd = rtc_open(O_RDONLY);
    if (fd >= 0) {
        struct rtc_time r = {};
        int rc = ioctl(fd, RTC_RD_TIME, &r);
        close(fd);
        if (rc < 0) return -1;
        tm = from_rtc(r);
    } else if (!g_rtc_cb.get_time || g_rtc_cb.get_time(&tm) != 0) {
        return 0;
    }

    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    // Registers that name no representable local time must not set the
    // clock to the error value.
    if (t == static_cast<time_t>(-1)) return -1;
    // The zone and the time are set by separate calls: the C library refuses
    // both at once.  The zone goes first, because the kernel shifts the
    // clock by the zone on the first zone-only call after boot, and the time
    // set next must not be shifted.  A zone the kernel refuses does not
    // stop the clock from being set.
    settimeofday(nullptr, &tz);
    struct timeval tv = {t, 0};
    return settimeofday(&tv, nullptr) == 0 ? 0 : -1;
}

int ovra_rtc_time_callback_init(const RTC_TIME_CB *cb) {
    if (!cb || !cb->set_time || !cb->get_time) return -1;
    devutil::MutexGuard lock(date_mutex);
    g_rtc_cb = *cb;
    return 0;
}

int sync_file_cache(int fd) { return fdatasync(fd); }

int drop_file_cache_range(int fd, off_t offset, off_t len, int sync_first) {
    if (fd < 0 || len <= 0) return 0;
    if (sync_first && sync_file_cache(fd) != 0) return -1;
    // posix_fadvise returns its error number instead of setting errno.
    int err = posix_fadvise(fd, offset, len, POSIX_FADV_DONTNEED);
    if (err == 0) return 0;
    errno = err;
    return -1;
}

int drop_file_cache(int fd, int sync_first) {
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    return drop_file_cache_range(fd, 0, st.st_size, sync_first);
}

}  // extern "C"
