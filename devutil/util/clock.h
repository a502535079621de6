/* System clock, RTC and file cache.
 *
 * The RTC keeps local time, not UTC: both directions convert with the local
 * time zone of the process (TZ).  Boards without a Linux RTC device plug in
 * their own clock through ovra_rtc_time_callback_init. */
#ifndef DEVUTIL_UTIL_CLOCK_H
#define DEVUTIL_UTIL_CLOCK_H

#include <pthread.h>
#include <sys/types.h>
#include <time.h>

#include "devutil/devutil_export.h"

DEVUTIL_EXTERN_C_BEGIN

/* Held by ovra_set_time and ovra_hwclock_s for their whole run, callbacks
 * included; other code that changes the clock may take it too. */
DEVUTIL_API extern pthread_mutex_t date_mutex;

/* A board's own real-time clock, used only when no RTC device opens.
 * set_time receives local time (its result is ignored); get_time fills in
 * local time and returns 0 on success.  Both run with date_mutex held. */
typedef struct {
    int (*set_time)(struct tm *tm);
    int (*get_time)(struct tm *tm);
} RTC_TIME_CB;

/* Sets the system clock to t (seconds since the epoch), then the RTC to the
 * same instant in local time: through the first of "/dev/rtc", "/dev/rtc0"
 * and "/dev/misc/rtc" that opens, else through set_time when registered.
 * 0, or -1 when the system clock could not be set or the RTC write failed. */
DEVUTIL_API int ovra_set_time(time_t t);

/* Loads the system clock from the RTC (local time), and the kernel's time
 * zone from the process's.  0, also when there is neither an RTC device nor
 * a working get_time (the clock is then left alone); -1 when reading the
 * RTC device or setting the clock failed. */
DEVUTIL_API int ovra_hwclock_s(void);

/* Registers the board clock: both callbacks are copied.  0, or -1 (and the
 * previous pair stays) when cb or either callback is NULL. */
DEVUTIL_API int ovra_rtc_time_callback_init(const RTC_TIME_CB *cb);

/* fdatasync(fd): its result. */
DEVUTIL_API int sync_file_cache(int fd);

/* Advises the kernel to drop the cached pages of len bytes from offset,
 * after writing them back first when sync_first is set (pages that are
 * still dirty are not dropped otherwise).  A negative fd or a len of 0 or
 * less does nothing: 0.  -1 when the sync or the advice fails. */
DEVUTIL_API int drop_file_cache_range(int fd, off_t offset, off_t len, int sync_first);

/* The same for the whole file; -1 for a negative fd or a failing fstat. */
DEVUTIL_API int drop_file_cache(int fd, int sync_first);

DEVUTIL_EXTERN_C_END

#endif
