// Dates and times of the run-time layer: TDateTime (days since 1899-12-30,
// the time of day as the fraction) encoded, decoded, stepped and formatted
// with the platform's rules; the clock; Unix times; the time zone with an
// injection point. (FileAge is in FileUtils.h.)
//
// A negative TDateTime counts its days back from 1899-12-30, while its
// fraction still counts the time of day forward from that day's midnight:
// -1.25 is 1899-12-29 06:00.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/rtl/SysUtils.h"
#include "platform/rtl/System.h"

namespace qzv {

inline constexpr int32_t HoursPerDay = 24;
inline constexpr int32_t MinsPerHour = 60;
inline constexpr int32_t SecsPerMin = 60;
inline constexpr int32_t MSecsPerSec = 1000;
inline constexpr int32_t SecsPerDay = 86400;
inline constexpr int64_t MSecsPerDay = 86400000;
// TDateTime of 1970-01-01.
inline constexpr int32_t UnixDateDelta = 25569;

inline constexpr const char* RSDateEncodeError = "Invalid argument to date encode";
inline constexpr const char* RSTimeEncodeError = "Invalid argument to time encode";

//--- Encoding and decoding ---------------------------------------------------------

bool IsLeapYear(uint16_t AYear);
// 0 for a month outside 1..12.
uint16_t DaysInAMonth(uint16_t AYear, uint16_t AMonth);

// Years 1..9999, months 1..12, days of that month.
bool TryEncodeDate(uint16_t AYear, uint16_t AMonth, uint16_t ADay, TDateTime& ADate);
// Raises EConvertError "Invalid argument to date encode".
TDateTime EncodeDate(uint16_t AYear, uint16_t AMonth, uint16_t ADay);
// Hours 0..23, minutes and seconds 0..59, milliseconds 0..999.
bool TryEncodeTime(uint16_t AHour, uint16_t AMin, uint16_t ASec, uint16_t AMSec, TDateTime& ATime);
// Raises EConvertError "Invalid argument to time encode".
TDateTime EncodeTime(uint16_t AHour, uint16_t AMin, uint16_t ASec, uint16_t AMSec);
bool TryEncodeDateTime(uint16_t AYear, uint16_t AMonth, uint16_t ADay, uint16_t AHour, uint16_t AMin,
                       uint16_t ASec, uint16_t AMSec, TDateTime& AValue);
// Raises as EncodeDate or EncodeTime.
TDateTime EncodeDateTime(uint16_t AYear, uint16_t AMonth, uint16_t ADay, uint16_t AHour, uint16_t AMin,
                         uint16_t ASec, uint16_t AMSec);

// Decoding rounds to the millisecond; a time that rounds up to midnight
// belongs to the next day. Dates before 0001-01-01 decode as zeros.
void DecodeDate(TDateTime ADate, uint16_t& AYear, uint16_t& AMonth, uint16_t& ADay);
// Also the day of the week (1 = Sunday); returns IsLeapYear of the year.
bool DecodeDateFully(TDateTime ADate, uint16_t& AYear, uint16_t& AMonth, uint16_t& ADay, uint16_t& ADOW);
void DecodeTime(TDateTime ATime, uint16_t& AHour, uint16_t& AMin, uint16_t& ASec, uint16_t& AMSec);
void DecodeDateTime(TDateTime AValue, uint16_t& AYear, uint16_t& AMonth, uint16_t& ADay, uint16_t& AHour,
                    uint16_t& AMin, uint16_t& ASec, uint16_t& AMSec);

// 1 = Sunday ... 7 = Saturday.
uint16_t DayOfWeek(TDateTime ADate);
uint16_t MilliSecondOf(TDateTime AValue);
// The date part and the time part.
TDateTime DateOf(TDateTime AValue);
TDateTime TimeOf(TDateTime AValue);

//--- Stepping and spans ------------------------------------------------------------

// Milliseconds since 1899-12-30 00:00 (negative before), rounded.
int64_t DateTimeToMilliseconds(TDateTime AValue);
TDateTime MillisecondsToDateTime(int64_t AMilliseconds);

TDateTime IncMilliSecond(TDateTime AValue, int64_t ANumber = 1);
TDateTime IncSecond(TDateTime AValue, int64_t ANumber = 1);
TDateTime IncMinute(TDateTime AValue, int64_t ANumber = 1);
TDateTime IncHour(TDateTime AValue, int64_t ANumber = 1);
TDateTime IncDay(TDateTime AValue, int64_t ANumber = 1);

// Whole units between two moments, never negative.
int64_t MilliSecondsBetween(TDateTime ANow, TDateTime AThen);
int64_t SecondsBetween(TDateTime ANow, TDateTime AThen);

//--- The clock ---------------------------------------------------------------------

// A source of the current moment in UTC.
class TClock {
public:
    virtual ~TClock() = default;
    virtual TDateTime NowUTC() const = 0;

    // The clock that Now and NowUTC read: the system's real-time clock
    // unless SetCurrent put another one in its place (tests that need a
    // fixed moment).
    static std::shared_ptr<const TClock> Current();
    // Null: back to the system's clock.
    static void SetCurrent(std::shared_ptr<const TClock> AClock);
};

// A clock that always shows one moment.
class TFixedClock : public TClock {
public:
    explicit TFixedClock(TDateTime AUtc) : FUtc(AUtc) {}
    TDateTime NowUTC() const override { return FUtc; }

private:
    TDateTime FUtc;
};

// Local date and time, to the millisecond.
TDateTime Now();
TDateTime Date();
TDateTime Time();
TDateTime NowUTC();

//--- Unix time ---------------------------------------------------------------------

// Whole seconds since 1970-01-01 00:00 UTC (towards zero); a local input is
// converted through the local time zone first.
int64_t DateTimeToUnix(TDateTime AValue, bool AInputIsUTC = true);
TDateTime UnixToDateTime(int64_t AValue, bool AReturnUTC = true);
// The same in milliseconds.
int64_t DateTimeToUnixMs(TDateTime AValue, bool AInputIsUTC = true);
TDateTime UnixMsToDateTime(int64_t AValue, bool AReturnUTC = true);

//--- Time zones --------------------------------------------------------------------

// A time zone: the offset of its local time from UTC (seconds, east
// positive) at a moment given in UTC or in its local time.
class TTimeZone {
public:
    virtual ~TTimeZone() = default;
    virtual int32_t UtcOffsetAtUtc(TDateTime AUtc) const = 0;
    // For a local time that a clock change skips or repeats, the offset
    // the system picks.
    virtual int32_t UtcOffsetAtLocal(TDateTime ALocal) const = 0;

    TDateTime ToUniversalTime(TDateTime ALocal) const;
    TDateTime ToLocalTime(TDateTime AUtc) const;

    // The zone that stands for "local": the system's (TZ honoured) unless
    // SetLocal put another one in its place (tests).
    static std::shared_ptr<const TTimeZone> Local();
    // Null: back to the system's zone.
    static void SetLocal(std::shared_ptr<const TTimeZone> AZone);
    // Changes whenever SetLocal puts a zone in place, so that a text made
    // in the local zone can be kept until then (read without a lock).
    static uint64_t LocalGeneration();
};

// The system's zone through the C library (TZ honoured, read again on
// every call).
class TSystemTimeZone : public TTimeZone {
public:
    int32_t UtcOffsetAtUtc(TDateTime AUtc) const override;
    int32_t UtcOffsetAtLocal(TDateTime ALocal) const override;
};

// A zone with one offset all year.
class TFixedTimeZone : public TTimeZone {
public:
    explicit TFixedTimeZone(int32_t AOffsetSeconds) : FOffset(AOffsetSeconds) {}
    int32_t UtcOffsetAtUtc(TDateTime) const override { return FOffset; }
    int32_t UtcOffsetAtLocal(TDateTime) const override { return FOffset; }

private:
    int32_t FOffset;
};

// Through TTimeZone::Local().
TDateTime LocalToUTC(TDateTime ALocal);
TDateTime UTCToLocal(TDateTime AUtc);
// The local zone's offset from UTC in seconds at a local moment.
int32_t UtcOffsetAt(TDateTime ALocal);

//--- Formatting ----------------------------------------------------------------------

// The platform's date-time format: d dd ddd dddd ddddd dddddd, m mm mmm mmmm
// (minutes right after an hour), yy yyyy, h hh (12-hour when an am/pm
// specifier follows before the next hour), n nn, s ss, z zzz, am/pm a/p
// ampm, c, t, tt, "/" and ":" from the settings, text in '...' or "..."
// copied as it is. An empty format is "c".
String FormatDateTime(std::string_view AFormat, TDateTime AValue);
String FormatDateTime(std::string_view AFormat, TDateTime AValue, const TFormatSettings& ASettings);

// The short date and long time ("c") with the fixed English settings:
// "5/14/2023 9:30:05 AM"; the time is left out at midnight.
String DateTimeToStr(TDateTime AValue);
String DateTimeToStr(TDateTime AValue, const TFormatSettings& ASettings);
String DateToStr(TDateTime AValue);
String TimeToStr(TDateTime AValue);

}  // namespace qzv
