// The arming schedule at controlled local times.  This executable defines
// time() itself, so the library's call lands here and the machine's clock
// is never touched; TZ is set per test.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devutil/schedule/schedule.h"

namespace {
// Feeds schedule text to the parser and asks for the armed state at chosen instants, without
// waiting for a real clock. Tests lay strings into fixed day slots, parse them over a struct
// filled with junk, and compare the minutes or the remaining seconds. This variable joins the two
// sides: at() stores an instant in it and the replaced time() hands that instant to the library.
// The zone matters twice, when at() turns local fields into an instant and when the library turns
// it back, so set_tz() must come before at() unless a test wants the two to differ.
std::atomic<long long> g_now{-1};  // -1: the real clock
}

extern "C" time_t time(time_t *t) {
    time_t v;
    if (g_now.load() >= 0) {
        v = static_cast<time_t>(g_now.load());
    } else {
        // The real clock is read through clock_gettime, because a call to time() here would enter
        // this same function again.
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        v = ts.tv_sec;
    }
    if (t) *t = v;
    return v;
}

namespace {

// Numbered as tm_wday, so a name indexes s.days directly. The text slots start on Monday instead:
// slot 0 lands in days[1] and slot 6 in days[0].
enum { kSun, kMon, kTue, kWed, kThu, kFri, kSat };

class Schedule : public testing::Test {
protected:
    void SetUp() override { set_tz("UTC0"); }
    // Puts the real clock back, so a time fixed by one test does not reach the next.
    void TearDown() override { g_now = -1; }

    static void set_tz(const char *tz) {
        setenv("TZ", tz, 1);
        // Changing the variable alone may leave the C library on the zone it has already loaded;
        // tzset() makes it read TZ again.
        tzset();
    }

    // Sets the clock to the given local time of the week of Sunday 20
    // December 2026.
    static void at(int wday, int hour, int min, int sec) {
        struct tm tm = {};
        // Sunday is 20 + 0 and Saturday 20 + 6 = 26, so the whole week stays within December.
        tm.tm_year = 2026 - 1900, tm.tm_mon = 11, tm.tm_mday = 20 + wday;
        // A tm_isdst of -1 leaves it to mktime to find out whether daylight saving applies.
        tm.tm_hour = hour, tm.tm_min = min, tm.tm_sec = sec, tm.tm_isdst = -1;
        time_t t = mktime(&tm);
        // mktime fills tm_wday from the date, which checks the day arithmetic. On a mismatch the
        // function returns here and the clock keeps its former value.
        ASSERT_EQ(tm.tm_wday, wday);
        g_now = static_cast<long long>(t);
    }

    // Schedule text with the given strings in the day slots, Monday first.
    static std::vector<char> text(std::vector<std::string> slots) {
        // The zero fill ends each shorter string and leaves unnamed days empty. The copy below has
        // no bounds check: a caller must pass at most seven strings, each no longer than a slot.
        std::vector<char> t(ARMING_SCHEDULE_TEXT_BYTES, '\0');
        for (size_t d = 0; d < slots.size(); ++d)
            memcpy(&t[d * ARMING_DAY_TEXT_BYTES], slots[d].data(), slots[d].size());
        return t;
    }

    static ARMING_SCHEDULE parse(std::vector<std::string> slots) {
        ARMING_SCHEDULE s;
        // Junk in every byte makes a field that the parser forgets to write show up as a wrong
        // value instead of a lucky zero.
        memset(&s, 0xAB, sizeof s);
        EXPECT_EQ(transform_arming_schedule(text(slots).data(), &s), 0);
        return s;
    }

    static int remain(const ARMING_SCHEDULE &s, int *armed) {
        // An unlikely start value reveals a call that returns without storing the remainder. The
        // plain check must also agree on the armed state at the same instant.
        int r = -12345;
        *armed = check_arming_schedule_remain(&s, &r);
        EXPECT_EQ(check_arming_schedule(&s), *armed);
        return r;
    }
};

void expect_day(const ARMING_SCHEDULE &s, int wday, std::vector<ARMING_PERIOD> want) {
    // Pads the expected list with empty periods, so the unused entries of the day are compared
    // too. {} therefore means that the whole day is zero.
    want.resize(ARMING_PERIODS_PER_DAY, ARMING_PERIOD{0, 0});
    for (int i = 0; i < ARMING_PERIODS_PER_DAY; ++i) {
        EXPECT_EQ(s.days[wday][i].start_min, want[i].start_min)
            << "day " << wday << " period " << i;
        EXPECT_EQ(s.days[wday][i].end_min, want[i].end_min) << "day " << wday << " period " << i;
    }
}

TEST_F(Schedule, ParsesQuotedPeriodsIntoTheWeekdayOfTmWday) {
    ARMING_SCHEDULE s =
        parse({"[\"0800-1200\", \"1330-1800\"]", "", "", "", "", "", "[\"0000-2400\"]"});
    EXPECT_EQ(s.reserved, 0);
    // Times become minutes since midnight: 1330 is 13 * 60 + 30 = 810, and 2400 is 1440, the end
    // of the day.
    expect_day(s, kMon, {{480, 720}, {810, 1080}});
    expect_day(s, kSun, {{0, 1440}});
    for (int d : {kTue, kWed, kThu, kFri, kSat}) expect_day(s, d, {});
}

TEST_F(Schedule, WhatTheParserReadsAndIgnores) {
    ARMING_SCHEDULE s = parse({
        "{\"enable\":\"yes\", \"plan\":[\"0800-0900\"], 1000-1100}",  // only quoted periods
        "\"0960-1000\"",                                              // not range-checked
        "[\"on\", \"0700-0800\"] \"",  // non-digit texts, a lone quote
    });
    expect_day(s, kMon, {{480, 540}});
    // Minutes of 60 are taken as they stand: 9 * 60 + 60 = 600, the same as 1000, which leaves a
    // period of no length.
    expect_day(s, kTue, {{600, 600}});
    expect_day(s, kWed, {{420, 480}});
}

TEST_F(Schedule, KeepsTheFirstSixPeriods) {
    std::string eight;
    // Builds "0100-0130" up to "0800-0830". The seventh and eighth are dropped, yet the parse
    // still reports success.
    for (int h = 1; h <= 8; ++h)
        eight += "\"0" + std::to_string(h) + "00-0" + std::to_string(h) + "30\",";
    ARMING_SCHEDULE s = parse({"", "", eight});
    expect_day(s, kWed, {{60, 90}, {120, 150}, {180, 210}, {240, 270}, {300, 330}, {360, 390}});
}

TEST_F(Schedule, ADayThatFailsStopsTheParse) {
    std::vector<char> t = text(
        {"[\"0800-1200\"]", "[\"0900-1000\"]", "[\"08:00-12:00\"]", "", "", "", "[\"0000-2400\"]"});
    ARMING_SCHEDULE s;
    memset(&s, 0xAB, sizeof s);
    testing::internal::CaptureStdout();
    EXPECT_EQ(transform_arming_schedule(t.data(), &s), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "arming_schedule parse error\nparse_rec_plan_section day wednesday failed\n");
    expect_day(s, kMon, {{480, 720}});
    expect_day(s, kTue, {{540, 600}});
    expect_day(s, kSun, {});  // zeroed, not reached

    const char *names[] = {"monday", "tuesday",  "wednesday", "thursday",
                           "friday", "saturday", "sunday"};
    for (int d = 0; d < 7; ++d) {
        std::vector<std::string> slots(7);
        // Digits that do not form a whole period are an error, unlike the non-digit texts that are
        // skipped. One bad slot at a time shows that the message names the slot's own day.
        slots[d] = "\"12\"";
        testing::internal::CaptureStdout();
        EXPECT_EQ(transform_arming_schedule(text(slots).data(), &s), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  std::string("arming_schedule parse error\n") + "parse_rec_plan_section day " +
                      names[d] + " failed\n");
    }
}

TEST_F(Schedule, NullArguments) {
    ARMING_SCHEDULE s;
    memset(&s, 0xAB, sizeof s);
    testing::internal::CaptureStdout();
    EXPECT_EQ(transform_arming_schedule(nullptr, &s), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Parameter p_ppd_arming_schedule should not be NULL.\n");
    // The junk is still there: a null text is refused before the output is cleared.
    EXPECT_EQ(s.reserved, static_cast<int>(0xABABABAB));

    int r = 7;
    testing::internal::CaptureStdout();
    EXPECT_EQ(check_arming_schedule(nullptr), 0);
    EXPECT_EQ(check_arming_schedule_remain(nullptr, &r), 0);
    // The check functions print the message without a newline, so the output of the two calls runs
    // together.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Parameter p_ppd_arming_schedule should not be NULL."
              "Parameter p_ppd_arming_schedule should not be NULL.");
    EXPECT_EQ(r, 7);
}

// A slot that fills its bytes without a NUL is read up to its end only,
// never into the next day's slot or past the text.
TEST_F(Schedule, ASlotWithoutTerminatorStaysInItsBytes) {
    std::vector<char> t = text({"", "[\"0900-1000\"]"});
    memset(&t[0], 'x', ARMING_DAY_TEXT_BYTES);
    t[ARMING_DAY_TEXT_BYTES - 1] = '"';  // an opening quote that the next slot would close
    // The last slot holds nothing but quotes, up to the final byte of the buffer. They enclose no
    // digits, so Sunday stays empty.
    memset(&t[6 * ARMING_DAY_TEXT_BYTES], '"', ARMING_DAY_TEXT_BYTES);
    ARMING_SCHEDULE s;
    EXPECT_EQ(transform_arming_schedule(t.data(), &s), 0);
    expect_day(s, kMon, {});
    expect_day(s, kTue, {{540, 600}});
    expect_day(s, kSun, {});
}

TEST_F(Schedule, RemainingSecondsAtLocalTimes) {
    // Monday has a gap between two periods, Tuesday and Wednesday open at midnight, Sunday is
    // armed all day and the other days are empty.
    ARMING_SCHEDULE s = parse({"[\"0800-1200\", \"1330-1800\"]", "[\"0000-0100\"]",
                               "[\"0000-0100\"]", "", "", "", "[\"0000-2400\"]"});
    struct Case {
        int wday, h, m, sec;
        int armed, remain;
    } cases[] = {
        {kMon, 11, 59, 30, 1, 30},
        {kMon, 12, 0, 0, 0, 90 * 60},
        {kMon, 8, 0, 0, 1, 4 * 3600},    // start is inside
        {kMon, 7, 0, 10, 0, 3600 - 10},  // to the first period
        {kMon, 13, 29, 59, 0, 1},
        {kMon, 18, 0, 0, 0, 6 * 3600},  // no later period: to midnight
        {kSun, 23, 59, 0, 1, 60},       // all day
        {kSun, 0, 0, 0, 1, 24 * 3600},
        {kTue, 20, 0, 15, 0, 4 * 3600 - 15},  // Wednesday's 00:00 start is not looked at
        {kTue, 0, 30, 0, 1, 30 * 60},
        {kSat, 12, 0, 0, 0, 12 * 3600},  // an empty day
    };
    // While armed the remainder runs to the end of the period, otherwise to the next start that
    // day or to midnight. An end is already outside: at 12:00:00 Monday is disarmed, with 90
    // minutes to go until 13:30.
    for (const auto &c : cases) {
        at(c.wday, c.h, c.m, c.sec);
        int armed;
        EXPECT_EQ(remain(s, &armed), c.remain)
            << c.wday << ' ' << c.h << ':' << c.m << ':' << c.sec;
        EXPECT_EQ(armed, c.armed) << c.wday << ' ' << c.h << ':' << c.m << ':' << c.sec;
    }
    at(kMon, 9, 0, 0);
    // The remainder is optional; a null pointer still gets the armed state.
    EXPECT_EQ(check_arming_schedule_remain(&s, nullptr), 1);
}

TEST_F(Schedule, TheOverlappingPeriodFirstInOrderGivesTheRemainder) {
    ARMING_SCHEDULE s = parse({"[\"0900-1000\", \"0800-1200\"]"});
    at(kMon, 9, 30, 0);
    int armed;
    // 9:30 lies in both periods. The first one listed ends at 10:00 and gives 30 minutes, where
    // the longer one would give 150.
    EXPECT_EQ(remain(s, &armed), 30 * 60);
    EXPECT_EQ(armed, 1);
}

TEST_F(Schedule, UsesLocalTime) {
    ARMING_SCHEDULE s = parse({"[\"0800-1200\"]"});
    at(kMon, 3, 59, 30);  // UTC; eight hours east this is 11:59:30
    // Only the zone changes here, not the stored instant. In TZ strings a minus sign means east of
    // Greenwich.
    set_tz("CST-8");
    int armed;
    EXPECT_EQ(remain(s, &armed), 30);
    EXPECT_EQ(armed, 1);
}

TEST(IntegerInRange, Bounds) {
    struct Case {
        int v, lo, hi, want;
    } cases[] = {{5, 0, 10, 1},  {0, 0, 10, 1}, {10, 0, 10, 1}, {-1, 0, 10, 0},
                 {11, 0, 10, 0}, {3, 3, 3, 1},  {5, 10, 0, 0}};
    // Both bounds belong to the range, and reversed bounds such as 10 to 0 contain nothing, not
    // even 5.
    for (const auto &c : cases) EXPECT_EQ(integer_in_range(c.v, c.lo, c.hi), c.want) << c.v;
}

}  // namespace
