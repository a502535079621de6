/* Weekly arming schedule: the periods of each weekday in which the camera is
 * armed, parsed from the configured schedule text, and checks of the
 * current local time against them.  No state is kept; any thread may call. */
#ifndef DEVUTIL_SCHEDULE_SCHEDULE_H
#define DEVUTIL_SCHEDULE_SCHEDULE_H

#include "devutil/devutil_export.h"

DEVUTIL_EXTERN_C_BEGIN

/* Schedule text: one slot per weekday, Monday first and Sunday last, each
 * holding a NUL-terminated string within its ARMING_DAY_TEXT_BYTES. */
#define ARMING_DAY_TEXT_BYTES 338
#define ARMING_SCHEDULE_TEXT_BYTES (7 * ARMING_DAY_TEXT_BYTES)
#define ARMING_PERIODS_PER_DAY 6

/* Minutes since local midnight; armed from start_min inclusive to end_min
 * exclusive.  An unused period is {0, 0} and never matches. */
typedef struct ARMING_PERIOD {
    int start_min;
    int end_min;
} ARMING_PERIOD;

typedef struct ARMING_SCHEDULE {
    int reserved; /* set to 0, not read */
    /* Indexed by tm_wday of the local time: days[0] is Sunday. */
    ARMING_PERIOD days[7][ARMING_PERIODS_PER_DAY];
} ARMING_SCHEDULE;

/* Parses the 7 day slots of text (ARMING_SCHEDULE_TEXT_BYTES bytes) into
 * out, which is zeroed first.  A day's periods are the double-quoted texts
 * "HHMM-HHMM" that start with a digit (for example a JSON array of them);
 * anything else is ignored and at most 6 periods a day are read.  The
 * values are not range-checked.  Returns 0, or -1 after a message when text
 * is NULL (out untouched) or a day fails to parse (the days before it stay
 * filled). */
DEVUTIL_API int transform_arming_schedule(const char *text, ARMING_SCHEDULE *out);

/* 1 when the current local time lies in an armed period of today, else 0
 * (also, after a message, for NULL). */
DEVUTIL_API int check_arming_schedule(const ARMING_SCHEDULE *schedule);

/* As check_arming_schedule, and when remain_s is not NULL stores the seconds
 * until the state changes: to the end of the armed period, or to the next
 * period of today, or to midnight when none follows (the next day's
 * periods are not looked at). */
DEVUTIL_API int check_arming_schedule_remain(const ARMING_SCHEDULE *schedule, int *remain_s);

/* 1 when low <= value <= high, else 0. */
DEVUTIL_API int integer_in_range(int value, int low, int high);

DEVUTIL_EXTERN_C_END

#endif
