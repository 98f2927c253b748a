/*
 * Pins down date values held as doubles: whole days counted from 1899-12-30, with the time of day
 * as the fraction. The tests encode known calendar fields, then decode, step, convert to Unix
 * time, shift between zones or format them, and compare the results with fixed expectations. The
 * zone and clock tests change process-wide state (the TZ variable, the local zone, the current
 * clock), so that state has to be put back before the next test runs.
 */
#include "platform/rtl/DateUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

namespace qzv {
namespace {

//--- Encoding and decoding ---------------------------------------------------------

struct TDateCase {
    uint16_t Year, Month, Day;
    double Value;
    uint16_t DayOfWeek;
};

// Weekdays run from 1 for Sunday to 7 for Saturday, so day 0, a Saturday, has 7 and the day before
// it 6. 1900-01-01 is 2 rather than 1 because 1899-12-31 already takes 1. The years 1 and 9999 are
// the ends of the accepted range.
const TDateCase KDates[] = {
    {1899, 12, 30, 0, 7},       {1899, 12, 29, -1, 6},     {1900, 1, 1, 2, 2},
    {1970, 1, 1, 25569, 5},     {2000, 1, 1, 36526, 7},    {2000, 2, 29, 36585, 3},
    {2023, 5, 4, 45050, 5},     {2023, 5, 14, 45060, 1},   {1, 1, 1, -693593, 2},
    {9999, 12, 31, 2958465, 6},
};

TEST(DateUtilsEncode, DatesRoundTrip) {
    for (const TDateCase& C : KDates) {
        TDateTime LDate = EncodeDate(C.Year, C.Month, C.Day);
        // Whole day numbers are exact in a double, so plain equality is enough here.
        EXPECT_EQ(LDate, C.Value) << C.Year << "-" << C.Month << "-" << C.Day;
        uint16_t Y, M, D, W;
        DecodeDateFully(LDate, Y, M, D, W);
        EXPECT_EQ(Y, C.Year);
        EXPECT_EQ(M, C.Month);
        EXPECT_EQ(D, C.Day);
        EXPECT_EQ(W, C.DayOfWeek);
        EXPECT_EQ(DayOfWeek(LDate), C.DayOfWeek);
    }
}

TEST(DateUtilsEncode, InvalidDatesAndTimes) {
    struct TBad {
        uint16_t Y, M, D;
    };
    // Each row breaks one rule. 1900 divides by 100 but not by 400, so it has no 29 February, and
    // the last two rows lie just outside the year range.
    const TBad KBadDates[] = {{1900, 2, 29}, {2023, 2, 29}, {2023, 0, 1}, {2023, 13, 1},
                              {2023, 4, 31}, {2023, 1, 0},  {0, 1, 1},    {10000, 1, 1}};
    for (const TBad& B : KBadDates) {
        // 123 is a marker: a failed attempt must leave the output argument as it was.
        TDateTime LDummy = 123;
        EXPECT_FALSE(TryEncodeDate(B.Y, B.M, B.D, LDummy)) << B.Y << "-" << B.M << "-" << B.D;
        EXPECT_EQ(LDummy, 123);
    }
    try {
        EncodeDate(2023, 2, 29);
        FAIL();
    } catch (const EConvertError& E) {
        EXPECT_EQ(E.Message(), "Invalid argument to date encode");
    }
    TDateTime LTime;
    EXPECT_TRUE(TryEncodeDate(2000, 2, 29, LTime));
    EXPECT_TRUE(TryEncodeDate(2024, 2, 29, LTime));
    EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, LTime));
    EXPECT_FALSE(TryEncodeTime(0, 60, 0, 0, LTime));
    EXPECT_FALSE(TryEncodeTime(0, 0, 60, 0, LTime));
    EXPECT_FALSE(TryEncodeTime(0, 0, 0, 1000, LTime));
    try {
        EncodeTime(25, 0, 0, 0);
        FAIL();
    } catch (const EConvertError& E) {
        EXPECT_EQ(E.Message(), "Invalid argument to time encode");
    }
    // The date is valid here and only the hour is out of range; the next check has a valid time
    // and a bad date. Either half alone must make the combined call fail.
    EXPECT_THROW(EncodeDateTime(2023, 1, 1, 24, 0, 0, 0), EConvertError);
    EXPECT_FALSE(TryEncodeDateTime(2023, 2, 30, 1, 0, 0, 0, LTime));
}

TEST(DateUtilsEncode, Times) {
    EXPECT_EQ(EncodeTime(12, 0, 0, 0), 0.5);
    EXPECT_EQ(EncodeTime(6, 0, 0, 0), 0.25);
    EXPECT_EQ(EncodeTime(0, 0, 0, 0), 0.0);
    uint16_t H, M, S, MS;
    // The last millisecond of a day is 86399999/86400000, which a double can't hold exactly.
    // Decoding must therefore round to the nearest millisecond, as cutting off could yield 998.
    DecodeTime(EncodeTime(23, 59, 59, 999), H, M, S, MS);
    EXPECT_EQ(H, 23);
    EXPECT_EQ(M, 59);
    EXPECT_EQ(S, 59);
    EXPECT_EQ(MS, 999);
    DecodeTime(EncodeDateTime(2023, 5, 4, 9, 3, 7, 45), H, M, S, MS);
    EXPECT_EQ(H, 9);
    EXPECT_EQ(M, 3);
    EXPECT_EQ(S, 7);
    EXPECT_EQ(MS, 45);
    EXPECT_EQ(MilliSecondOf(EncodeDateTime(2023, 5, 4, 9, 3, 7, 45)), 45);
}

TEST(DateUtilsEncode, NegativeValuesCountTheTimeForward) {
    // The day counts back, the fraction counts the time forward.
    EXPECT_EQ(EncodeDateTime(1899, 12, 29, 6, 0, 0, 0), -1.25);
    // 18:00 is 0.75 of a day, and on day -2 it is subtracted: -2 - 0.75 = -2.75. Simply adding it
    // would give -1.25, which means 06:00 on day -1.
    EXPECT_EQ(EncodeDateTime(1899, 12, 28, 18, 0, 0, 0), -2.75);
    uint16_t Y, Mo, D, H, Mi, S, MS;
    DecodeDateTime(-1.25, Y, Mo, D, H, Mi, S, MS);
    EXPECT_EQ(Y, 1899);
    EXPECT_EQ(Mo, 12);
    EXPECT_EQ(D, 29);
    EXPECT_EQ(H, 6);
    // Between -1 and 0 the day is 1899-12-30 itself.
    DecodeDateTime(-0.5, Y, Mo, D, H, Mi, S, MS);
    // Cutting -0.5 towards zero gives day 0, and the size of the fraction gives noon, so -0.5 and
    // 0.5 name the same moment.
    EXPECT_EQ(D, 30);
    EXPECT_EQ(H, 12);
    EXPECT_EQ(DateOf(-1.25), -1);
    EXPECT_EQ(TimeOf(-1.25), 0.25);
}

TEST(DateUtilsEncode, RoundingUpToMidnightGoesToTheNextDay) {
    // This is about 9 microseconds before midnight. Rounded to milliseconds it becomes a full day,
    // which must carry into the date, here through day, month and year, instead of giving hour 24.
    TDateTime LAlmost = EncodeDate(2023, 12, 31) + 0.9999999999;
    uint16_t Y, Mo, D, H, Mi, S, MS;
    DecodeDateTime(LAlmost, Y, Mo, D, H, Mi, S, MS);
    EXPECT_EQ(Y, 2024);
    EXPECT_EQ(Mo, 1);
    EXPECT_EQ(D, 1);
    EXPECT_EQ(H, 0);
    EXPECT_EQ(MS, 0);
}

TEST(DateUtilsEncode, MonthsAndLeapYears) {
    EXPECT_TRUE(IsLeapYear(2000));
    EXPECT_TRUE(IsLeapYear(2024));
    EXPECT_FALSE(IsLeapYear(1900));
    EXPECT_FALSE(IsLeapYear(2023));
    EXPECT_EQ(DaysInAMonth(2024, 2), 29);
    EXPECT_EQ(DaysInAMonth(2023, 2), 28);
    EXPECT_EQ(DaysInAMonth(2023, 4), 30);
    EXPECT_EQ(DaysInAMonth(2023, 12), 31);
    // A month out of range yields 0 days and no exception.
    EXPECT_EQ(DaysInAMonth(2023, 13), 0);
}

//--- Stepping and spans ------------------------------------------------------------

TEST(DateUtilsSteps, IncrementsAndSpans) {
    // Half a second before midnight, so even small steps cross into another day.
    const TDateTime T0 = EncodeDateTime(2023, 5, 4, 23, 59, 59, 500);
    // Equality with a freshly encoded date means that stepping may not leave a floating-point
    // residue behind.
    EXPECT_EQ(IncMilliSecond(T0, 500), EncodeDate(2023, 5, 5));
    EXPECT_EQ(IncSecond(T0, -59), EncodeDateTime(2023, 5, 4, 23, 59, 0, 500));
    EXPECT_EQ(IncMinute(T0, 1), EncodeDateTime(2023, 5, 5, 0, 0, 59, 500));
    EXPECT_EQ(IncHour(T0, -24), EncodeDateTime(2023, 5, 3, 23, 59, 59, 500));
    EXPECT_EQ(IncDay(T0, 27), EncodeDateTime(2023, 5, 31, 23, 59, 59, 500));
    EXPECT_EQ(IncSecond(T0), EncodeDateTime(2023, 5, 5, 0, 0, 0, 500));
    // Across 1899-12-30 the time keeps counting forward.
    EXPECT_EQ(IncHour(0.25, -12), -1.75);
    // -1.75 is 18:00 on 1899-12-29, so twelve hours later is 06:00 on day 0, or 0.25. Plain
    // addition of 0.5 would give -1.25, which is twelve hours too early.
    EXPECT_EQ(IncHour(-1.75, 12), 0.25);

    EXPECT_EQ(MilliSecondsBetween(T0, IncMilliSecond(T0, 1234)), 1234);
    EXPECT_EQ(MilliSecondsBetween(IncMilliSecond(T0, 1234), T0), 1234);
    // Spans count completed seconds, so 1999 ms is 1, and the order of the arguments doesn't
    // matter.
    EXPECT_EQ(SecondsBetween(T0, IncMilliSecond(T0, 1999)), 1);
    // The doubles differ by 2.0, yet the real span is half a day; subtracting the raw values would
    // be wrong across day 0.
    EXPECT_EQ(SecondsBetween(-1.75, 0.25), 12 * 3600);
}

//--- Unix time ---------------------------------------------------------------------

TEST(DateUtilsUnix, SecondsAndMilliseconds) {
    EXPECT_EQ(DateTimeToUnix(EncodeDate(1970, 1, 1)), 0);
    EXPECT_EQ(DateTimeToUnix(EncodeDateTime(2023, 5, 14, 9, 30, 5, 0)), 1684056605);
    EXPECT_EQ(DateTimeToUnix(EncodeDateTime(2023, 5, 14, 9, 30, 5, 999)), 1684056605);
    EXPECT_EQ(DateTimeToUnixMs(EncodeDateTime(2023, 5, 14, 9, 30, 5, 250)), 1684056605250);
    EXPECT_EQ(UnixToDateTime(1684056605), EncodeDateTime(2023, 5, 14, 9, 30, 5, 0));
    EXPECT_EQ(UnixMsToDateTime(1684056605250), EncodeDateTime(2023, 5, 14, 9, 30, 5, 250));
    EXPECT_EQ(UnixToDateTime(-1), EncodeDateTime(1969, 12, 31, 23, 59, 59, 0));
    EXPECT_EQ(DateTimeToUnix(EncodeDateTime(1969, 12, 31, 23, 59, 58, 0)), -2);
    // Whole seconds towards zero, before 1970 too.
    EXPECT_EQ(DateTimeToUnix(EncodeDateTime(1969, 12, 31, 23, 59, 58, 500)), -1);
}

//--- Time zones --------------------------------------------------------------------

class TZoneGuard {
public:
    TZoneGuard() {
        const char* V = std::getenv("TZ");
        FHad = V != nullptr;
        // The text is copied because a later setenv may invalidate the pointer from getenv. FHad
        // keeps an unset variable apart from an empty one, so the destructor can restore either.
        if (FHad) FValue = V;
    }
    ~TZoneGuard() {
        if (FHad) setenv("TZ", FValue.c_str(), 1);
        else unsetenv("TZ");
        // The C library must read the restored TZ again. Passing null then drops a zone injected
        // by the test, which would otherwise leak into the following ones.
        tzset();
        TTimeZone::SetLocal(nullptr);
    }
    void Set(const char* AZone) {
        setenv("TZ", AZone, 1);
        tzset();
    }

private:
    bool FHad;
    String FValue;
};

TEST(DateUtilsZones, FixedZoneInjected) {
    TZoneGuard LGuard;
    // Offsets are seconds east of UTC, so 22:00 at -5 hours is 03:00 UTC on the next day.
    TTimeZone::SetLocal(std::make_shared<TFixedTimeZone>(-5 * 3600));
    const TDateTime LLocal = EncodeDateTime(2023, 5, 14, 22, 0, 0, 0);
    EXPECT_EQ(UtcOffsetAt(LLocal), -5 * 3600);
    EXPECT_EQ(LocalToUTC(LLocal), EncodeDateTime(2023, 5, 15, 3, 0, 0, 0));
    EXPECT_EQ(UTCToLocal(EncodeDateTime(2023, 5, 15, 3, 0, 0, 0)), LLocal);
    // The false argument marks the value as local time, so it is shifted to UTC before the seconds
    // are counted.
    EXPECT_EQ(DateTimeToUnix(LLocal, false), DateTimeToUnix(EncodeDateTime(2023, 5, 15, 3, 0, 0, 0)));
    EXPECT_EQ(UnixToDateTime(DateTimeToUnix(LLocal, false), false), LLocal);
}

TEST(DateUtilsZones, SystemZoneFollowsTZ) {
    TZoneGuard LGuard;
    // A rule string needs no zone database.
    LGuard.Set("CET-1CEST,M3.5.0,M10.5.0/3");
    const TDateTime LWinter = EncodeDateTime(2023, 1, 15, 12, 0, 0, 0);
    const TDateTime LSummer = EncodeDateTime(2023, 7, 1, 12, 0, 0, 0);
    // POSIX rules reverse the sign: CET-1 lies one hour east of UTC. M3.5.0 starts summer time on
    // the last Sunday of March, and M10.5.0/3 ends it on the last Sunday of October at 03:00.
    EXPECT_EQ(UtcOffsetAt(LWinter), 3600);
    EXPECT_EQ(UtcOffsetAt(LSummer), 7200);
    EXPECT_EQ(TTimeZone::Local()->UtcOffsetAtUtc(LSummer), 7200);
    EXPECT_EQ(UTCToLocal(LWinter), EncodeDateTime(2023, 1, 15, 13, 0, 0, 0));
    EXPECT_EQ(LocalToUTC(LSummer), EncodeDateTime(2023, 7, 1, 10, 0, 0, 0));
    // The hour after the change in spring, in UTC and local time.
    EXPECT_EQ(TTimeZone::Local()->UtcOffsetAtUtc(EncodeDateTime(2023, 3, 26, 0, 59, 0, 0)), 3600);
    // Clocks jump from 02:00 to 03:00 local time at 01:00 UTC, so one minute earlier the offset is
    // still 3600.
    EXPECT_EQ(TTimeZone::Local()->UtcOffsetAtUtc(EncodeDateTime(2023, 3, 26, 1, 0, 0, 0)), 7200);
    EXPECT_EQ(UtcOffsetAt(EncodeDateTime(2023, 3, 26, 3, 30, 0, 0)), 7200);

    // A changed TZ must take effect within the same process, so an offset from the earlier rule
    // may not be reused.
    LGuard.Set("UTC0");
    EXPECT_EQ(UtcOffsetAt(LSummer), 0);
    EXPECT_EQ(LocalToUTC(LSummer), LSummer);
}

TEST(DateUtilsZones, NowAgreesWithTheSystemClock) {
    TZoneGuard LGuard;
    LGuard.Set("XYZ-3");  // three hours east of UTC
    TDateTime LUtc = NowUTC();
    TDateTime LLocal = Now();
    int64_t LUnix = static_cast<int64_t>(std::time(nullptr));
    // The clocks are read one after another, so a tolerance of two seconds covers the time between
    // the calls.
    EXPECT_LE(std::llabs(DateTimeToUnix(LUtc) - LUnix), 2);
    EXPECT_LE(std::llabs(MilliSecondsBetween(LLocal, IncHour(LUtc, 3))), 2000);
    EXPECT_EQ(Date(), std::trunc(Date()));
    EXPECT_LT(Time(), 1.0);
    EXPECT_GE(Time(), 0.0);
}

TEST(DateUtilsClock, AReplacedClockIsWhatNowReads) {
    TZoneGuard LGuard;
    LGuard.Set("XYZ-3");
    const TDateTime LMoment = EncodeDateTime(2015, 8, 30, 12, 36, 0, 0);
    TClock::SetCurrent(std::make_shared<TFixedClock>(LMoment));
    EXPECT_EQ(NowUTC(), LMoment);
    EXPECT_EQ(TClock::Current()->NowUTC(), LMoment);
    // Compared as whole milliseconds, so a difference in the last bits of the doubles doesn't
    // count.
    EXPECT_EQ(DateTimeToMilliseconds(Now()), DateTimeToMilliseconds(IncHour(LMoment, 3)));
    // TZoneGuard doesn't cover the clock, so it is reset by hand. The checks below show that null
    // brings the system clock back.
    TClock::SetCurrent(nullptr);
    EXPECT_LE(std::llabs(DateTimeToUnix(NowUTC()) - static_cast<int64_t>(std::time(nullptr))), 2);
    EXPECT_LE(std::llabs(DateTimeToUnix(TClock::Current()->NowUTC()) - static_cast<int64_t>(std::time(nullptr))), 2);
}

//--- Formatting ----------------------------------------------------------------------

struct TFormatCase {
    const char* Format;
    const char* Expected;
};

TEST(DateUtilsFormat, Specifiers) {
    // Month, day, hour, minute and second all differ and have one digit, so swapped fields and
    // missing padding both show up.
    const TDateTime LValue = EncodeDateTime(2023, 5, 4, 9, 3, 7, 45);
    // The meaning of m depends on its place: after an hour specifier it is minutes ("h:mm" gives
    // 9:03), elsewhere the month, while n is minutes in either place. Quoted text is copied as it
    // stands, and an empty format acts like "c".
    const TFormatCase KCases[] = {
        {"yyyy-mm-dd hh:nn:ss.zzz", "2023-05-04 09:03:07.045"},
        {"d/m/yy", "4/5/23"},
        {"dd/mm/yyyy", "04/05/2023"},
        {"dddd, mmmm d", "Thursday, May 4"},
        {"ddd mmm", "Thu May"},
        {"aaaa aaa", "Thursday Thu"},
        {"h:mm", "9:03"},
        {"hh:mm:ss", "09:03:07"},
        {"h:mm AM/PM", "9:03 AM"},
        {"h:mm am/pm", "9:03 am"},
        {"h:mm a/p", "9:03 a"},
        {"hh'h'mm", "09h03"},
        {"m", "5"},
        {"n", "3"},
        {"s", "7"},
        {"z", "45"},
        {"zz", "45"},
        {"zzz", "045"},
        {"'yyyy' yyyy", "yyyy 2023"},
        {"\"at\" h", "at 9"},
        {"c", "5/4/2023 9:03:07 AM"},
        {"", "5/4/2023 9:03:07 AM"},
        {"t", "9:03 AM"},
        {"tt", "9:03:07 AM"},
        {"ddddd", "5/4/2023"},
        {"dddddd", "Thursday, May 04, 2023"},
        {"yyyy#x", "2023#x"},
    };
    for (const TFormatCase& C : KCases)
        EXPECT_EQ(FormatDateTime(C.Format, LValue, TFormatSettings::Invariant()), C.Expected) << C.Format;
}

TEST(DateUtilsFormat, TwelveHourClock) {
    struct TCase {
        uint16_t Hour, Min;
        const char* Format;
        const char* Expected;
    };
    // Hours 0 and 12 both print as 12. A marker affects only the nearest hour specifier before it,
    // so "h hh am/pm" at 13:05 gives "13 01 pm", and a quoted marker changes nothing.
    const TCase KCases[] = {
        {0, 30, "h:mm AMPM", "12:30 AM"},  {12, 0, "h:mm AMPM", "12:00 PM"},  {13, 5, "h:mm AM/PM", "1:05 PM"},
        {13, 5, "hh:mm ampm", "01:05 PM"}, {13, 5, "h:mm am/pm", "1:05 pm"},  {23, 59, "h:mm a/p", "11:59 p"},
        {13, 5, "hh:mm", "13:05"},         {13, 5, "h 'AM/PM'", "13 AM/PM"}, {13, 5, "h hh am/pm", "13 01 pm"},
    };
    for (const TCase& C : KCases) {
        TDateTime LValue = EncodeDateTime(2023, 5, 4, C.Hour, C.Min, 0, 0);
        EXPECT_EQ(FormatDateTime(C.Format, LValue, TFormatSettings::Invariant()), C.Expected) << C.Format;
    }
}

TEST(DateUtilsFormat, SeparatorsAndNamesFromTheSettings) {
    TFormatSettings LSettings;
    LSettings.DateSeparator = '.';
    LSettings.TimeSeparator = '-';
    // The name arrays count from zero, so index 4 is May.
    LSettings.LongMonthNames[4] = "Mai";
    const TDateTime LValue = EncodeDateTime(2023, 5, 4, 9, 3, 7, 45);
    // In a format, / and : stand for the configured separators and aren't copied literally.
    EXPECT_EQ(FormatDateTime("dd/mm/yyyy hh:nn", LValue, LSettings), "04.05.2023 09-03");
    EXPECT_EQ(FormatDateTime("d mmmm", LValue, LSettings), "4 Mai");
}

TEST(DateUtilsFormat, LogFormat) {
    EXPECT_EQ(DateTimeToStr(EncodeDateTime(2023, 5, 14, 9, 30, 5, 0)), "5/14/2023 9:30:05 AM");
    EXPECT_EQ(DateTimeToStr(EncodeDateTime(2023, 12, 1, 21, 0, 0, 0)), "12/1/2023 9:00:00 PM");
    // Midnight shows the date alone.
    EXPECT_EQ(DateTimeToStr(EncodeDate(2023, 5, 14)), "5/14/2023");
    EXPECT_EQ(DateToStr(EncodeDate(2023, 5, 14)), "5/14/2023");
    EXPECT_EQ(TimeToStr(EncodeTime(15, 4, 5, 0)), "3:04:05 PM");
    // Day -1 with a fraction of 0.25 is 06:00 on 1899-12-29, so the text form follows the same
    // rule for negative values.
    EXPECT_EQ(DateTimeToStr(-1.25), "12/29/1899 6:00:00 AM");
}

}  // namespace
}  // namespace qzv
