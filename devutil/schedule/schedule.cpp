// Weekly arming schedule.
#include "devutil/schedule/schedule.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

namespace {

// Reads the periods of one day slot.  The slot is copied and terminated
// first: a slot that fills its bytes without a NUL must not let the search
// run into the next day or past the end of the text.
bool parse_day_periods(ARMING_PERIOD *periods, const char *slot) {
    char day[ARMING_DAY_TEXT_BYTES + 1];
    memcpy(day, slot, ARMING_DAY_TEXT_BYTES);
    day[ARMING_DAY_TEXT_BYTES] = '\0';
    int i = 0;
    for (const char *s = day; i < ARMING_PERIODS_PER_DAY && (s = strchr(s, '"')) != nullptr;) {
        ++s;
        if (!isdigit(static_cast<unsigned char>(*s))) continue;
        int h1, m1, h2, m2;
        if (sscanf(s, "%02d%02d-%02d%02d", &h1, &m1, &h2, &m2) != 4) {
            printf("arming_schedule parse error\n");
            return false;
        }
        periods[i].start_min = h1 * 60 + m1;
        periods[i].end_min = h2 * 60 + m2;
        ++i;
    }
    return true;
}

bool local_now(struct tm *now) {
    time_t t = time(nullptr);
    return localtime_r(&t, now) != nullptr;
}

// Index of the first period of the day that holds minute m, or -1.
int armed_period(const ARMING_PERIOD *day, int m) {
    for (int i = 0; i < ARMING_PERIODS_PER_DAY; ++i)
        if (day[i].start_min <= m && m < day[i].end_min) return i;
    return -1;
}

const char *const kNullSchedule = "Parameter p_ppd_arming_schedule should not be NULL.";

}  // namespace

extern "C" {

int transform_arming_schedule(const char *text, ARMING_SCHEDULE *out) {
    static const char *const kDayNames[7] = {"monday", "tuesday",  "wednesday", "thursday",
                                             "friday", "saturday", "sunday"};
    if (!text) {
        printf("%s\n", kNullSchedule);
        return -1;
    }
    memset(out, 0, sizeof *out);
    for (int slot = 0; slot < 7; ++slot) {
        int wday = (slot + 1) % 7;  // the text starts on Monday, tm_wday on Sunday
        if (!parse_day_periods(out->days[wday], text + slot * ARMING_DAY_TEXT_BYTES)) {
            printf("parse_rec_plan_section day %s failed\n", kDayNames[slot]);
            return -1;
        }
    }
    return 0;
}

int check_arming_schedule(const ARMING_SCHEDULE *schedule) {
    if (!schedule) {
        printf("%s", kNullSchedule);
        return 0;
    }
    struct tm now;
    if (!local_now(&now)) return 0;
    return armed_period(schedule->days[now.tm_wday], now.tm_hour * 60 + now.tm_min) >= 0 ? 1 : 0;
}

int check_arming_schedule_remain(const ARMING_SCHEDULE *schedule, int *remain_s) {
    if (!schedule) {
        printf("%s", kNullSchedule);
        return 0;
    }
    struct tm now;
    if (!local_now(&now)) return 0;
    const ARMING_PERIOD *day = schedule->days[now.tm_wday];
    const int m = now.tm_hour * 60 + now.tm_min;
    int i = armed_period(day, m);
    if (i >= 0) {
        if (remain_s) *remain_s = (day[i].end_min - m) * 60 - now.tm_sec;
        return 1;
    }
    if (remain_s) {
        int wait = -1;  // minutes to the next period of today, else to midnight
        for (int j = 0; j < ARMING_PERIODS_PER_DAY; ++j)
            if (day[j].start_min > m && (wait < 0 || day[j].start_min - m < wait))
                wait = day[j].start_min - m;
        if (wait < 0) wait = 24 * 60 - m;
        *remain_s = wait * 60 - now.tm_sec;
    }
    return 0;
}

int integer_in_range(int value, int low, int high) { return low <= value && value <= high ? 1 : 0; }

}  // extern "C"
