// Time: the system time as the original system's 16-byte date record, the time-zone bias and
// seconds now.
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

}  // namespace plat
