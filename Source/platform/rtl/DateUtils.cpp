/*
 * Turns day-count date-times into calendar fields, Unix time, local time and text, and back.
 * Decoding and stepping go through a whole number of milliseconds, because a date-time below zero
 * has a negative day part but a fraction that still counts forward. The clock and the local zone
 * can each be replaced at run time. Both are shared by all threads behind a mutex, with an atomic
 * flag or counter that lets the frequent reads skip it. Now reads the clock in UTC and passes it
 * through the local zone, whose offsets come from the C library and are cached per thread.
 * Formatting decodes a value once and then walks the format string, calling itself for the formats
 * held in the settings.
 */
#include "platform/rtl/DateUtils.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>

namespace qzv {

//--- Tables ----------------------------------------------------------------------

namespace {

// The first index is 1 for a leap year, the second is the month less one.
constexpr uint16_t KDaysInMonth[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

// Days from 1970-01-01 to 1899-12-30.
constexpr int64_t KDelphiEpochDays = -UnixDateDelta;

// Formats nest ("c" holds the short date format) at most this deep.
constexpr int KMaxFormatNesting = 2;

}  // namespace

//--- Helpers ---------------------------------------------------------------------

namespace {

// Rounds towards minus infinity, where plain division rounds towards zero. With -1 and 1000 the
// quotient 0 has a remainder and the signs differ, so the result is -1. Moments before an epoch
// depend on this to land in the right day or second.
int64_t FloorDiv(int64_t A, int64_t B) {
    int64_t Q = A / B;
    if ((A % B != 0) && ((A < 0) != (B < 0))) --Q;
    return Q;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t Y, unsigned M, unsigned D) {
    // The year is counted from March, which puts the leap day at its very end; January and
    // February therefore belong to the year before.
    Y -= M <= 2;
    // An era is 400 years or 146097 days, after which the calendar repeats. Taking off 399 first
    // makes the division round down for negative years: -1 falls in era -1 as year 399.
    const int64_t LEra = (Y >= 0 ? Y : Y - 399) / 400;
    const unsigned LYoe = static_cast<unsigned>(Y - LEra * 400);
    // Months from March on run in groups of five with 153 days, which this integer formula
    // reproduces: March 1 gives day 0 and January 1 gives 306.
    const unsigned LDoy = (153 * (M > 2 ? M - 3 : M + 9) + 2) / 5 + D - 1;
    const unsigned LDoe = LYoe * 365 + LYoe / 4 - LYoe / 100 + LDoy;
    // The constant moves day 0 to 1970-01-01. That date is year 369 of era 4, so 4 * 146097 +
    // 135080 = 719468, and the result is 0.
    return LEra * 146097 + static_cast<int64_t>(LDoe) - 719468;
}

// The inverse of DaysFromCivil, using the same March-based years and 400-year eras.
void CivilFromDays(int64_t Z, int64_t& Y, unsigned& M, unsigned& D) {
    Z += 719468;
    const int64_t LEra = (Z >= 0 ? Z : Z - 146096) / 146097;
    const unsigned LDoe = static_cast<unsigned>(Z - LEra * 146097);
    // Takes out the leap days so that dividing by 365 gives the year of the era. On the last day,
    // 146096, it is (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would reach 400,
    // one year too far.
    const unsigned LYoe = (LDoe - LDoe / 1460 + LDoe / 36524 - LDoe / 146096) / 365;
    Y = static_cast<int64_t>(LYoe) + LEra * 400;
    const unsigned LDoy = LDoe - (365 * LYoe + LYoe / 4 - LYoe / 100);
    const unsigned LMp = (5 * LDoy + 2) / 153;
    D = LDoy - (153 * LMp + 2) / 5 + 1;
    // Month index 0 is March, so 10 and 11 are January and February, and the next line moves those
    // two into the following calendar year.
    M = LMp < 10 ? LMp + 3 : LMp - 9;
    Y += M <= 2;
}

// Day number (0 = 1899-12-30) and milliseconds into that day.
void SplitMilliseconds(int64_t AMs, int64_t& ADay, int64_t& ATimeMs) {
    // Rounding down keeps the time of day from 0 up to one day less a millisecond, even before the
    // epoch: -1 ms is day -1 at 23:59:59.999.
    ADay = FloorDiv(AMs, MSecsPerDay);
    ATimeMs = AMs - ADay * MSecsPerDay;
}

// A year outside 1 to 65535 sets all three fields to 0. Callers recognise an undecodable date by
// the year 0, which no decoded date has.
void DecodeDayNumber(int64_t ADay, uint16_t& AYear, uint16_t& AMonth, uint16_t& ADayOfMonth) {
    int64_t Y;
    unsigned M, D;
    CivilFromDays(ADay + KDelphiEpochDays, Y, M, D);
    if (Y < 1 || Y > 65535) {
        AYear = AMonth = ADayOfMonth = 0;
        return;
    }
    AYear = static_cast<uint16_t>(Y);
    AMonth = static_cast<uint16_t>(M);
    ADayOfMonth = static_cast<uint16_t>(D);
}

// A moment given as Unix seconds of wall-clock time, back as TDateTime.
TDateTime FromUnixParts(int64_t ASeconds, int64_t AMillis) {
    return MillisecondsToDateTime((ASeconds + static_cast<int64_t>(UnixDateDelta) * SecsPerDay) * 1000 + AMillis);
}

// Whole seconds (towards minus infinity) of a TDateTime as Unix seconds of
// the same wall-clock reading.
int64_t ToUnixSecondsFloor(TDateTime AValue) {
    return FloorDiv(DateTimeToMilliseconds(AValue), 1000) - static_cast<int64_t>(UnixDateDelta) * SecsPerDay;
}

// The C library's zone state is shared by the whole process: it guards it
// with a lock of its own, which the thread checker cannot see, so our calls
// into it take one lock of ours.
std::mutex& ZoneStateLock() {
    static std::mutex GLock;
    return GLock;
}

// Breaks a moment down in the current zone, picking up a changed TZ first.
// The zone is read again only when TZ changed: reading it looks at the zone
// file each time, and every date of every HTTP message comes here.
bool LocalBreakDown(time_t ATime, tm& ATm) {
    std::lock_guard<std::mutex> LGuard(ZoneStateLock());
    static bool GRead = false;
    static bool GHadTZ = false;
    static std::string GTZ;
    const char* LTZ = std::getenv("TZ");
    if (!GRead || GHadTZ != (LTZ != nullptr) || (LTZ && GTZ != LTZ)) {
        tzset();
        GRead = true;
        GHadTZ = LTZ != nullptr;
        GTZ = LTZ ? LTZ : "";
    }
    return localtime_r(&ATime, &ATm) != nullptr;
}

// Set while a clock of its own stands in for the system's, so the usual
// reading takes no lock.
std::atomic<bool> GClockReplaced{false};
// Guards GClock. The flag above only says whether taking this lock is worthwhile.
std::mutex GClockLock;
std::shared_ptr<const TClock> GClock;

TDateTime SystemNowUTC() {
    timespec LNow{};
    clock_gettime(CLOCK_REALTIME, &LNow);
    return FromUnixParts(LNow.tv_sec, LNow.tv_nsec / 1000000);
}

// The pointer is copied under the lock and the clock is called outside it, so a slow clock holds
// up nobody, and one replaced meanwhile lives until the call returns. If the clock was removed
// after the flag was read, the copy is null and the system time is used.
TDateTime ClockNowUTC() {
    if (GClockReplaced.load(std::memory_order_acquire)) {
        std::shared_ptr<const TClock> LClock;
        {
            std::lock_guard<std::mutex> LGuard(GClockLock);
            LClock = GClock;
        }
        if (LClock) return LClock->NowUTC();
    }
    return SystemNowUTC();
}

// Adds seconds to a moment, keeping full precision where no negative value
// is involved.
TDateTime AddSeconds(TDateTime AValue, int64_t ASeconds) {
    // Plain addition is right only from zero upwards. -1.25 is 06:00 on 1899-12-29; adding 0.5
    // would give -0.75, which reads as 18:00 on the next day, while the millisecond route gives
    // the correct -1.75.
    TDateTime LResult = AValue + static_cast<double>(ASeconds) / SecsPerDay;
    if (AValue >= 0 && LResult >= 0) return LResult;
    return IncMilliSecond(AValue, ASeconds * 1000);
}

// Guards GLocalZone. The generation goes up with each replacement, so threads can tell without the
// lock that the zone they keep is out of date.
std::mutex GZoneLock;
std::shared_ptr<const TTimeZone> GLocalZone;
std::atomic<uint64_t> GLocalZoneGeneration{0};

}  // namespace

//--- Encoding and decoding ---------------------------------------------------------

bool IsLeapYear(uint16_t AYear) { return (AYear % 4 == 0) && ((AYear % 100 != 0) || (AYear % 400 == 0)); }

// A month outside 1 to 12 gives 0 instead of reading past the table.
uint16_t DaysInAMonth(uint16_t AYear, uint16_t AMonth) {
    if (AMonth < 1 || AMonth > 12) return 0;
    return KDaysInMonth[IsLeapYear(AYear) ? 1 : 0][AMonth - 1];
}

// Returns false and leaves ADate untouched for a date that does not exist, such as February 29 of
// 1900. The month is checked before its length is looked up.
bool TryEncodeDate(uint16_t AYear, uint16_t AMonth, uint16_t ADay, TDateTime& ADate) {
    if (AYear < 1 || AYear > 9999 || AMonth < 1 || AMonth > 12 || ADay < 1 || ADay > DaysInAMonth(AYear, AMonth))
        return false;
    ADate = static_cast<double>(DaysFromCivil(AYear, AMonth, ADay) - KDelphiEpochDays);
    return true;
}

TDateTime EncodeDate(uint16_t AYear, uint16_t AMonth, uint16_t ADay) {
    TDateTime LResult;
    if (!TryEncodeDate(AYear, AMonth, ADay, LResult)) throw EConvertError(RSDateEncodeError);
    return LResult;
}

// Each field must be below its full unit, so 24:00 and a leap second's 60 are refused. 18:00 is
// 64,800,000 ms of 86,400,000, giving 0.75.
bool TryEncodeTime(uint16_t AHour, uint16_t AMin, uint16_t ASec, uint16_t AMSec, TDateTime& ATime) {
    if (AHour >= HoursPerDay || AMin >= MinsPerHour || ASec >= SecsPerMin || AMSec >= MSecsPerSec) return false;
    int64_t LMs = ((static_cast<int64_t>(AHour) * MinsPerHour + AMin) * SecsPerMin + ASec) * MSecsPerSec + AMSec;
    ATime = static_cast<double>(LMs) / static_cast<double>(MSecsPerDay);
    return true;
}

TDateTime EncodeTime(uint16_t AHour, uint16_t AMin, uint16_t ASec, uint16_t AMSec) {
    TDateTime LResult;
    if (!TryEncodeTime(AHour, AMin, ASec, AMSec, LResult)) throw EConvertError(RSTimeEncodeError);
    return LResult;
}

// AValue is written only when both parts are valid, so a failure leaves it as it was.
bool TryEncodeDateTime(uint16_t AYear, uint16_t AMonth, uint16_t ADay, uint16_t AHour, uint16_t AMin,
                       uint16_t ASec, uint16_t AMSec, TDateTime& AValue) {
    TDateTime LDate, LTime;
    if (!TryEncodeDate(AYear, AMonth, ADay, LDate) || !TryEncodeTime(AHour, AMin, ASec, AMSec, LTime)) return false;
    // Before 1899-12-30 the fraction still counts forward, so it is
    // subtracted from the negative day number.
    AValue = LDate < 0 ? LDate - LTime : LDate + LTime;
    return true;
}

// Throws EConvertError for a bad date or time. 06:00 on 1899-12-29 is day -1 with fraction 0.25,
// which makes -1.25 and not -0.75.
TDateTime EncodeDateTime(uint16_t AYear, uint16_t AMonth, uint16_t ADay, uint16_t AHour, uint16_t AMin,
                         uint16_t ASec, uint16_t AMSec) {
    TDateTime LDate = EncodeDate(AYear, AMonth, ADay);
    TDateTime LTime = EncodeTime(AHour, AMin, ASec, AMSec);
    return LDate < 0 ? LDate - LTime : LDate + LTime;
}

// Rounds to the millisecond before splitting, as DecodeTime does, so both agree near midnight:
// 1.9999999999 decodes as 1900-01-01 in one and 00:00 in the other.
void DecodeDate(TDateTime ADate, uint16_t& AYear, uint16_t& AMonth, uint16_t& ADay) {
    int64_t LDay, LTimeMs;
    SplitMilliseconds(DateTimeToMilliseconds(ADate), LDay, LTimeMs);
    DecodeDayNumber(LDay, AYear, AMonth, ADay);
}

// The result says whether the year is a leap year, not whether decoding worked. Failure shows as
// zeros in all the fields, with false returned.
bool DecodeDateFully(TDateTime ADate, uint16_t& AYear, uint16_t& AMonth, uint16_t& ADay, uint16_t& ADOW) {
    DecodeDate(ADate, AYear, AMonth, ADay);
    if (AYear == 0) {
        ADOW = 0;
        return false;
    }
    ADOW = DayOfWeek(ADate);
    return IsLeapYear(AYear);
}

// The remainder is already within one day, negative values included, so peeling off the units from
// the smallest up leaves an hour of at most 23.
void DecodeTime(TDateTime ATime, uint16_t& AHour, uint16_t& AMin, uint16_t& ASec, uint16_t& AMSec) {
    int64_t LDay, LMs;
    SplitMilliseconds(DateTimeToMilliseconds(ATime), LDay, LMs);
    AMSec = static_cast<uint16_t>(LMs % MSecsPerSec);
    LMs /= MSecsPerSec;
    ASec = static_cast<uint16_t>(LMs % SecsPerMin);
    LMs /= SecsPerMin;
    AMin = static_cast<uint16_t>(LMs % MinsPerHour);
    AHour = static_cast<uint16_t>(LMs / MinsPerHour);
}

void DecodeDateTime(TDateTime AValue, uint16_t& AYear, uint16_t& AMonth, uint16_t& ADay, uint16_t& AHour,
                    uint16_t& AMin, uint16_t& ASec, uint16_t& AMSec) {
    DecodeDate(AValue, AYear, AMonth, ADay);
    DecodeTime(AValue, AHour, AMin, ASec, AMSec);
}

// Returns 1 for Sunday to 7 for Saturday. Day 0 gives index 6 and so 7; day 1 gives 1.
uint16_t DayOfWeek(TDateTime ADate) {
    int64_t LDay, LMs;
    SplitMilliseconds(DateTimeToMilliseconds(ADate), LDay, LMs);
    // 1899-12-30 was a Saturday.
    int64_t LIndex = (LDay + 6) % 7;
    // The remainder of a negative number is negative: day -7 gives -1, which becomes 6 and so
    // Saturday again.
    if (LIndex < 0) LIndex += 7;
    return static_cast<uint16_t>(LIndex + 1);
}

uint16_t MilliSecondOf(TDateTime AValue) {
    uint16_t H, M, S, MS;
    DecodeTime(AValue, H, M, S, MS);
    return MS;
}

TDateTime DateOf(TDateTime AValue) { return std::trunc(AValue); }
// The absolute value is needed because the fraction counts forward on negative days too: -1.25 has
// the time 0.25, or 06:00.
TDateTime TimeOf(TDateTime AValue) { return std::fabs(AValue - std::trunc(AValue)); }

//--- Stepping and spans ------------------------------------------------------------

int64_t DateTimeToMilliseconds(TDateTime AValue) {
    // Day and fraction are taken apart because only the day carries the sign: -1.25 becomes
    // -86,400,000 + 21,600,000 = -64,800,000. The result is a straight time line on which adding
    // and subtracting work. A fraction that rounds up to a full day simply carries into the next
    // one.
    double LDays = std::trunc(AValue);
    double LTime = std::fabs(AValue - LDays);
    return static_cast<int64_t>(LDays) * MSecsPerDay + std::llround(LTime * static_cast<double>(MSecsPerDay));
}

// The inverse of DateTimeToMilliseconds: -64,800,000 splits into day -1 and 21,600,000 ms, giving
// -1.25. No result lies between -1 and 0, since day 0 is written with a positive fraction.
TDateTime MillisecondsToDateTime(int64_t AMilliseconds) {
    int64_t LDay, LMs;
    SplitMilliseconds(AMilliseconds, LDay, LMs);
    double LTime = static_cast<double>(LMs) / static_cast<double>(MSecsPerDay);
    return LDay >= 0 ? static_cast<double>(LDay) + LTime : static_cast<double>(LDay) - LTime;
}

// Steps on the millisecond line, so crossing 1899-12-30 in either direction comes out right. The
// result is rounded to whole milliseconds, and the larger steps below all come through here.
TDateTime IncMilliSecond(TDateTime AValue, int64_t ANumber) {
    return MillisecondsToDateTime(DateTimeToMilliseconds(AValue) + ANumber);
}
TDateTime IncSecond(TDateTime AValue, int64_t ANumber) { return IncMilliSecond(AValue, ANumber * MSecsPerSec); }
TDateTime IncMinute(TDateTime AValue, int64_t ANumber) {
    return IncMilliSecond(AValue, ANumber * SecsPerMin * MSecsPerSec);
}
TDateTime IncHour(TDateTime AValue, int64_t ANumber) {
    return IncMilliSecond(AValue, ANumber * MinsPerHour * SecsPerMin * MSecsPerSec);
}
TDateTime IncDay(TDateTime AValue, int64_t ANumber) { return IncMilliSecond(AValue, ANumber * MSecsPerDay); }

// The order of the arguments does not matter; the distance is never negative.
int64_t MilliSecondsBetween(TDateTime ANow, TDateTime AThen) {
    int64_t LDiff = DateTimeToMilliseconds(ANow) - DateTimeToMilliseconds(AThen);
    return LDiff < 0 ? -LDiff : LDiff;
}

// Counts completed seconds only: 1,999 ms gives 1.
int64_t SecondsBetween(TDateTime ANow, TDateTime AThen) { return MilliSecondsBetween(ANow, AThen) / MSecsPerSec; }

//--- The clock ---------------------------------------------------------------------

// Through the local zone, so that an injected zone and the clock agree.
TDateTime Now() { return UTCToLocal(ClockNowUTC()); }
// Date and Time each read the clock anew, so a pair of calls can fall on either side of midnight.
// A matching date and time must come from one Now value.
TDateTime Date() { return DateOf(Now()); }
TDateTime Time() { return TimeOf(Now()); }
TDateTime NowUTC() { return ClockNowUTC(); }

namespace {

class TSystemClock : public TClock {
public:
    TDateTime NowUTC() const override { return SystemNowUTC(); }
};

}  // namespace

// Never returns null: with no clock set, the caller gets a new object that reads the system time.
std::shared_ptr<const TClock> TClock::Current() {
    std::lock_guard<std::mutex> LGuard(GClockLock);
    if (GClock) return GClock;
    return std::make_shared<TSystemClock>();
}

// Null brings back the system clock. The flag is stored after the pointer, and its release order
// pairs with the acquire in ClockNowUTC.
void TClock::SetCurrent(std::shared_ptr<const TClock> AClock) {
    std::lock_guard<std::mutex> LGuard(GClockLock);
    GClock = std::move(AClock);
    GClockReplaced.store(GClock != nullptr, std::memory_order_release);
}

//--- Unix time ---------------------------------------------------------------------

int64_t DateTimeToUnixMs(TDateTime AValue, bool AInputIsUTC) {
    TDateTime LUtc = AInputIsUTC ? AValue : LocalToUTC(AValue);
    return DateTimeToMilliseconds(LUtc) - static_cast<int64_t>(UnixDateDelta) * MSecsPerDay;
}

// The division cuts towards zero: 1,999 ms gives 1 and -500 ms gives 0.
int64_t DateTimeToUnix(TDateTime AValue, bool AInputIsUTC) {
    return DateTimeToUnixMs(AValue, AInputIsUTC) / MSecsPerSec;
}

TDateTime UnixMsToDateTime(int64_t AValue, bool AReturnUTC) {
    TDateTime LUtc = MillisecondsToDateTime(AValue + static_cast<int64_t>(UnixDateDelta) * MSecsPerDay);
    return AReturnUTC ? LUtc : UTCToLocal(LUtc);
}

TDateTime UnixToDateTime(int64_t AValue, bool AReturnUTC) {
    return UnixMsToDateTime(AValue * MSecsPerSec, AReturnUTC);
}

//--- Time zones --------------------------------------------------------------------

TDateTime TTimeZone::ToUniversalTime(TDateTime ALocal) const {
    // Offsets are seconds to add to UTC, so this direction subtracts: at 7200, 12:00 local is
    // 10:00 UTC. Widening first keeps the negation from overflowing.
    return AddSeconds(ALocal, -static_cast<int64_t>(UtcOffsetAtLocal(ALocal)));
}

TDateTime TTimeZone::ToLocalTime(TDateTime AUtc) const { return AddSeconds(AUtc, UtcOffsetAtUtc(AUtc)); }

// The system zone is created on first use, and again after SetLocal was given null, so the result
// is never null.
std::shared_ptr<const TTimeZone> TTimeZone::Local() {
    std::lock_guard<std::mutex> LGuard(GZoneLock);
    if (!GLocalZone) GLocalZone = std::make_shared<TSystemTimeZone>();
    return GLocalZone;
}

// The generation rises only after the new zone is in place, so a thread that sees the new number
// also gets the new zone from Local.
void TTimeZone::SetLocal(std::shared_ptr<const TTimeZone> AZone) {
    std::lock_guard<std::mutex> LGuard(GZoneLock);
    GLocalZone = std::move(AZone);
    GLocalZoneGeneration.fetch_add(1, std::memory_order_release);
}

uint64_t TTimeZone::LocalGeneration() { return GLocalZoneGeneration.load(std::memory_order_acquire); }

namespace {

// The C library's last answer for one second, kept per thread: conversions
// come in bursts for the same moment (a server stamps every response with
// the time), and each answer costs a look at the zone file under a
// process-wide lock. A changed TZ is seen at once, a changed zone file
// within a second.
struct TZoneAnswer {
    int64_t Second = 0;
    bool Valid = false;
    // Tells an unset TZ from one set to an empty string, which TZ alone would show alike.
    bool HasTZ = false;
    std::string TZ;
    // Taken from the steady clock, so setting the system time cannot stretch or cut short an
    // answer's life.
    std::chrono::steady_clock::time_point At;
    int32_t Offset = 0;

    // A hit does not renew the time stamp, so even an answer in constant use is fetched again
    // after a second. The clock is read last, once the cheaper comparisons have passed.
    bool Answers(int64_t ASecond, const char* ATZ) const {
        return Valid && Second == ASecond && HasTZ == (ATZ != nullptr) && (!ATZ || TZ == ATZ) &&
               std::chrono::steady_clock::now() - At < std::chrono::seconds(1);
    }
    void Keep(int64_t ASecond, const char* ATZ, int32_t AOffset) {
        Second = ASecond;
        HasTZ = ATZ != nullptr;
        TZ = ATZ ? ATZ : "";
        At = std::chrono::steady_clock::now();
        Offset = AOffset;
        Valid = true;
    }
};

// Kept apart because the same number of seconds asks two different questions, one read as UTC and
// the other as wall-clock time.
thread_local TZoneAnswer GAnswerAtUtc;
thread_local TZoneAnswer GAnswerAtLocal;

}  // namespace

// If the C library cannot break the moment down, the offset is 0, and that answer is cached like
// any other.
int32_t TSystemTimeZone::UtcOffsetAtUtc(TDateTime AUtc) const {
    const int64_t LSecond = ToUnixSecondsFloor(AUtc);
    const char* LTZ = std::getenv("TZ");
    if (GAnswerAtUtc.Answers(LSecond, LTZ)) return GAnswerAtUtc.Offset;
    tm LTm{};
    const int32_t LOffset =
        LocalBreakDown(static_cast<time_t>(LSecond), LTm) ? static_cast<int32_t>(LTm.tm_gmtoff) : 0;
    GAnswerAtUtc.Keep(LSecond, LTZ, LOffset);
    return LOffset;
}

int32_t TSystemTimeZone::UtcOffsetAtLocal(TDateTime ALocal) const {
    // Break the wall-clock reading down as it stands and let the C library
    // find the moment (and the daylight-saving state) it belongs to.
    const int64_t LSecond = ToUnixSecondsFloor(ALocal);
    const char* LTZ = std::getenv("TZ");
    if (GAnswerAtLocal.Answers(LSecond, LTZ)) return GAnswerAtLocal.Offset;
    time_t LWall = static_cast<time_t>(LSecond);
    tm LTm{};
    // Used only to turn the count into calendar fields without any zone applied. A failure here
    // returns 0 and is not cached.
    if (!gmtime_r(&LWall, &LTm)) return 0;
    // A negative value makes mktime decide for itself whether daylight saving applies; the 0 left
    // by gmtime_r would claim standard time.
    LTm.tm_isdst = -1;
    // On failure tm_gmtoff keeps the 0 that gmtime_r left.
    {
        // mktime reads TZ and updates the shared zone state, so it must run under the same lock as
        // LocalBreakDown.
        std::lock_guard<std::mutex> LGuard(ZoneStateLock());
        (void)mktime(&LTm);
    }
    GAnswerAtLocal.Keep(LSecond, LTZ, static_cast<int32_t>(LTm.tm_gmtoff));
    return static_cast<int32_t>(LTm.tm_gmtoff);
}

namespace {

// The local zone of this thread's conversions, kept until the zone is
// replaced: a server converts the time for every response, and asking for
// the zone takes a process-wide lock and a count.
const TTimeZone& LocalZoneOfThread() {
    struct TKept {
        uint64_t Generation = 0;
        std::shared_ptr<const TTimeZone> Zone;
    };
    static thread_local TKept LKept;
    // Read before the zone is fetched. If a replacement slips in between, the new zone is stored
    // under the old number and merely fetched again next time; the other order could keep an old
    // zone under the new number.
    const uint64_t LGeneration = GLocalZoneGeneration.load(std::memory_order_acquire);
    if (!LKept.Zone || LKept.Generation != LGeneration) {
        LKept.Zone = TTimeZone::Local();
        LKept.Generation = LGeneration;
    }
    // The reference is held up by this thread's own shared pointer, so it lasts until the thread's
    // next call here, even if another thread replaces the zone.
    return *LKept.Zone;
}

}  // namespace

TDateTime LocalToUTC(TDateTime ALocal) { return LocalZoneOfThread().ToUniversalTime(ALocal); }
TDateTime UTCToLocal(TDateTime AUtc) { return LocalZoneOfThread().ToLocalTime(AUtc); }
int32_t UtcOffsetAt(TDateTime ALocal) { return LocalZoneOfThread().UtcOffsetAtLocal(ALocal); }

//--- Formatting ----------------------------------------------------------------------

namespace {

char UpperAscii(char C) { return (C >= 'a' && C <= 'z') ? static_cast<char>(C - 32) : C; }

// APos must not exceed the length of the text, or the unsigned subtraction wraps round.
bool StartsNoCase(std::string_view AText, size_t APos, std::string_view APrefix) {
    if (AText.size() - APos < APrefix.size()) return false;
    for (size_t I = 0; I < APrefix.size(); ++I)
        if (UpperAscii(AText[APos + I]) != UpperAscii(APrefix[I])) return false;
    return true;
}

// Pads with zeros but never cuts: 5 in two digits is "05", while 12 in one digit is still "12".
void AppendNumber(String& AOut, uint32_t AValue, int ADigits) {
    String LText = UIntToStr(AValue);
    if (static_cast<int>(LText.size()) < ADigits) AOut.append(ADigits - LText.size(), '0');
    AOut += LText;
}

// Decodes the value once and writes it by any number of format strings. Only the decoded fields
// and the settings are shared between nested calls; the position and the last specifier belong to
// each call.
class TDateTimeFormatter {
public:
    TDateTimeFormatter(TDateTime AValue, const TFormatSettings& ASettings) : FSettings(ASettings) {
        DecodeDateFully(AValue, FYear, FMonth, FDay, FDayOfWeek);
        DecodeTime(AValue, FHour, FMin, FSec, FMSec);
    }

    // The caller's format is level 0 and a format from the settings level 1. At level 2 nothing is
    // written, which stops a short date format that itself contains "c" from recursing without
    // end.
    void Append(String& AOut, std::string_view AFormat, int ALevel) {
        if (ALevel >= KMaxFormatNesting) return;
        char LLastToken = ' ';
        bool LUse12Hour = false;
        size_t P = 0;
        while (P < AFormat.size()) {
            const char LStarter = AFormat[P];
            ++P;
            char LToken = UpperAscii(LStarter);
            if (LToken >= 'A' && LToken <= 'Z') {
                // An M whose preceding letter is H means minutes: "hh:mm" gives the minutes,
                // "yyyy-mm" the month. The token is then remembered as N, so another M after it is
                // a month again.
                if (LToken == 'M' && LLastToken == 'H') LToken = 'N';
                LLastToken = LToken;
            }
            // Repeats of the starting letter (either case).
            auto LCount = [&]() {
                int N = 1;
                while (P < AFormat.size() && UpperAscii(AFormat[P]) == UpperAscii(LStarter)) {
                    ++P;
                    ++N;
                }
                return N;
            };
            switch (LToken) {
                case 'Y': {
                    int N = LCount();
                    // One or two letters give the last two digits, so 2005 prints as "05"; three
                    // or more give at least four digits.
                    if (N <= 2) AppendNumber(AOut, FYear % 100, 2);
                    else AppendNumber(AOut, FYear, 4);
                    break;
                }
                case 'M': {
                    int N = LCount();
                    // Month 0 marks an undecodable date: it prints as a number, but has no name to
                    // look up.
                    if (N <= 2) AppendNumber(AOut, FMonth, N);
                    else if (FMonth >= 1) AOut += N == 3 ? FSettings.ShortMonthNames[FMonth - 1] : FSettings.LongMonthNames[FMonth - 1];
                    break;
                }
                case 'D': {
                    int N = LCount();
                    if (N <= 2) AppendNumber(AOut, FDay, N);
                    else if (N == 3) AppendDayName(AOut, false);
                    else if (N == 4) AppendDayName(AOut, true);
                    else if (N == 5) Append(AOut, FSettings.ShortDateFormat, ALevel + 1);
                    else Append(AOut, FSettings.LongDateFormat, ALevel + 1);
                    break;
                }
                case 'H': {
                    int N = LCount();
                    // Must come after the count, which moves P past this run of letters; otherwise
                    // the scan would stop at the run's own second "h".
                    LUse12Hour = AmPmFollows(AFormat, P);
                    uint32_t H = FHour;
                    if (LUse12Hour) {
                        // Midnight is 12 and 13 becomes 1, while noon stays 12.
                        if (H == 0) H = 12;
                        else if (H > 12) H -= 12;
                    }
                    AppendNumber(AOut, H, N > 2 ? 2 : N);
                    break;
                }
                case 'N': {
                    int N = LCount();
                    AppendNumber(AOut, FMin, N > 2 ? 2 : N);
                    break;
                }
                case 'S': {
                    int N = LCount();
                    AppendNumber(AOut, FSec, N > 2 ? 2 : N);
                    break;
                }
                case 'Z': {
                    int N = LCount();
                    // Digits are a minimum width, not a fraction: 7 ms prints as "7" for "z" and
                    // "007" for "zzz".
                    AppendNumber(AOut, FMSec, N > 3 ? 3 : N);
                    break;
                }
                case 'T': {
                    int N = LCount();
                    Append(AOut, N == 1 ? FSettings.ShortTimeFormat : FSettings.LongTimeFormat, ALevel + 1);
                    break;
                }
                case 'C': {
                    // Called only to step over repeats, so "ccc" prints the date and time once.
                    LCount();
                    Append(AOut, FSettings.ShortDateFormat, ALevel + 1);
                    if (FHour != 0 || FMin != 0 || FSec != 0) {
                        AOut += ' ';
                        Append(AOut, FSettings.LongTimeFormat, ALevel + 1);
                    }
                    break;
                }
                case 'A': {
                    // P has already moved on, so this is the position of the "a" itself. Noon
                    // counts as pm and midnight as am.
                    const size_t LAt = P - 1;
                    const bool LPm = FHour >= 12;
                    if (StartsNoCase(AFormat, LAt, "AM/PM")) {
                        // The case of the format's own letters is kept.
                        AOut.append(AFormat.substr(LAt + (LPm ? 3 : 0), 2));
                        P = LAt + 5;
                    } else if (StartsNoCase(AFormat, LAt, "A/P")) {
                        AOut.append(AFormat.substr(LAt + (LPm ? 2 : 0), 1));
                        P = LAt + 3;
                    } else if (StartsNoCase(AFormat, LAt, "AMPM")) {
                        AOut += LPm ? FSettings.TimePMString : FSettings.TimeAMString;
                        P = LAt + 4;
                    } else if (StartsNoCase(AFormat, LAt, "AAAA")) {
                        // Tested before the three-letter form, which would also match and leave
                        // the fourth "a" to be printed as text.
                        AppendDayName(AOut, true);
                        P = LAt + 4;
                    } else if (StartsNoCase(AFormat, LAt, "AAA")) {
                        AppendDayName(AOut, false);
                        P = LAt + 3;
                    } else {
                        AOut += LStarter;
                    }
                    break;
                }
                case '/':
                    AOut += FSettings.DateSeparator;
                    break;
                case ':':
                    AOut += FSettings.TimeSeparator;
                    break;
                case '\'':
                case '"': {
                    // Only the same kind of quote closes the text, so the other kind can stand
                    // inside it. Without a closing quote the rest of the format is copied as it
                    // is.
                    size_t LEnd = AFormat.find(LStarter, P);
                    if (LEnd == std::string_view::npos) LEnd = AFormat.size();
                    AOut.append(AFormat.substr(P, LEnd - P));
                    P = LEnd < AFormat.size() ? LEnd + 1 : LEnd;
                    break;
                }
                default:
                    AOut += LStarter;
                    break;
            }
        }
    }

private:
    // Day 0 marks an undecodable date and writes nothing. The name lists start with Sunday,
    // matching 1 from DayOfWeek.
    void AppendDayName(String& AOut, bool ALong) {
        if (FDayOfWeek < 1) return;
        AOut += ALong ? FSettings.LongDayNames[FDayOfWeek - 1] : FSettings.ShortDayNames[FDayOfWeek - 1];
    }

    // An am/pm specifier between here and the next hour specifier, outside
    // quotes, makes the hour a 12-hour one.
    static bool AmPmFollows(std::string_view AFormat, size_t AFrom) {
        char LQuote = 0;
        for (size_t I = AFrom; I < AFormat.size(); ++I) {
            char C = AFormat[I];
            if (LQuote) {
                if (C == LQuote) LQuote = 0;
                continue;
            }
            if (C == '\'' || C == '"') {
                LQuote = C;
                continue;
            }
            // The next hour specifier makes its own choice: in "hh:nn - h am/pm" the first hour is
            // on the 24-hour clock and the second on the 12-hour one.
            if (C == 'h' || C == 'H') return false;
            if ((C == 'a' || C == 'A') &&
                (StartsNoCase(AFormat, I, "AM/PM") || StartsNoCase(AFormat, I, "A/P") || StartsNoCase(AFormat, I, "AMPM")))
                return true;
        }
        return false;
    }

    // Held by reference, so the settings must outlive the formatter.
    const TFormatSettings& FSettings;
    uint16_t FYear = 0, FMonth = 0, FDay = 0, FDayOfWeek = 0;
    uint16_t FHour = 0, FMin = 0, FSec = 0, FMSec = 0;
};

}  // namespace

// An empty format is treated as "c": the short date, then the long time unless hours, minutes and
// seconds are all zero.
String FormatDateTime(std::string_view AFormat, TDateTime AValue, const TFormatSettings& ASettings) {
    String LResult;
    TDateTimeFormatter LFormatter(AValue, ASettings);
    LFormatter.Append(LResult, AFormat.empty() ? std::string_view("C") : AFormat, 0);
    return LResult;
}

String FormatDateTime(std::string_view AFormat, TDateTime AValue) {
    return FormatDateTime(AFormat, AValue, FormatSettings());
}

// Uses the invariant settings, so the text does not change with FormatSettings(), unlike
// FormatDateTime without settings.
String DateTimeToStr(TDateTime AValue) { return FormatDateTime("c", AValue, TFormatSettings::Invariant()); }
String DateTimeToStr(TDateTime AValue, const TFormatSettings& ASettings) {
    return FormatDateTime("c", AValue, ASettings);
}
// Five letters select the whole short date format from the settings, not a day name; "tt" below
// selects the long time format.
String DateToStr(TDateTime AValue) { return FormatDateTime("ddddd", AValue, TFormatSettings::Invariant()); }
String TimeToStr(TDateTime AValue) { return FormatDateTime("tt", AValue, TFormatSettings::Invariant()); }

}  // namespace qzv
