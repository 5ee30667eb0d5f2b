// Time: the system time as the original system's 16-byte date record, the time-zone bias and
// query, the conversion of a UTC record to local time, and seconds now.
//
// The local zone is the C library's: TZ when set (a zone name such as "Europe/Berlin", a zone
// file's path, or a POSIX rule such as "CET-1CEST,M3.5.0,M10.5.0/3"), else the system's zone.
#pragma once

#include <cstdint>

namespace plat {

// The 16-byte date record: eight little-endian 16-bit fields.
struct SystemTime {
  std::uint16_t year;
  std::uint16_t month;      // 1..12
  std::uint16_t dayOfWeek;  // 0 = Sunday
  std::uint16_t day;        // 1..31
  std::uint16_t hour;
  std::uint16_t minute;
  std::uint16_t second;
  std::uint16_t milliseconds;
};
static_assert(sizeof(SystemTime) == 16);

SystemTime SystemTimeUtc();
SystemTime LocalTime();
// UTC = local time + bias, in minutes (the original system's sign: west of Greenwich positive).
std::int32_t TimeZoneBiasMinutes();
// Seconds since 1970-01-01 UTC.
std::int64_t SecondsNow();
// Converts seconds since 1970 to the date record, in UTC or local time.
SystemTime ToSystemTime(std::int64_t seconds, bool local);

// The time-zone query, with the original system's answers: Unknown for a zone without daylight
// saving, Standard or Daylight for the time in force now in one with it, and Invalid when TZ
// names a zone that cannot be read: neither a zone file (by path, or by name under TZDIR or
// /usr/share/zoneinfo) nor a POSIX rule whose standard part (name and offset) reads, nor "UTC"
// or "GMT". An unset TZ (the system's zone, UTC without one) and an empty TZ (UTC) are valid.
enum class TimeZoneId : std::uint32_t {
  Unknown = 0,
  Standard = 1,
  Daylight = 2,
  Invalid = 0xFFFFFFFFu,
};
struct TimeZoneInfo {
  std::int32_t bias;          // minutes, as TimeZoneBiasMinutes
  std::int32_t standardBias;  // added to the bias in standard time: always 0
  std::int32_t daylightBias;  // added to the bias in daylight time: -60 for one hour; else 0
};
// Fills *info (all zero for an invalid zone, with Error::NotFound) and answers as above.
TimeZoneId GetTimeZoneInformation(TimeZoneInfo* info);

// A UTC date record as local time, the way the job information converts its submission time.
// With an invalid zone the record comes back unchanged, milliseconds included. Otherwise its
// fields are read as a local calendar time with daylight saving off (mktime's rule, which also
// carries over fields out of range), the zone's bias in seconds is subtracted, and the result
// is taken back as local calendar time (localtime's rule, with daylight saving where the zone
// has it); milliseconds are 0. A date outside the years 1601 to 30827 gives an all-zero record.
SystemTime UtcRecordToLocal(const SystemTime& utc);

}  // namespace plat
