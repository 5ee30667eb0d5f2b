// Time: the system time as the 16-byte date record, the time-zone bias and local conversion.
//
// How it works: the C library's calendar conversions (the reentrant ones) over the real-time
// clock. The local zone is the one the C library knows; it is re-read from TZ on every local
// call, so a changed TZ takes effect at once. The bias is the zone's standard one (without
// daylight saving), taken from a moment of this year when daylight saving is off.
//
// What it does not support: the zone's names and daylight-saving rules as records, and
// dates outside the years 1601 to 30827 (an all-zero record, InvalidArgument).
#include "platform/clock.h"

#include <time.h>

#include <initializer_list>

#include "errno_map.h"
#include "platform/error.h"

namespace plat {
namespace {

constexpr long kFirstYear = 1601;
constexpr long kLastYear = 30827;

bool ToCalendar(std::int64_t seconds, bool local, struct tm* calendar) {
  const auto moment = static_cast<time_t>(seconds);
  if (local) {
    tzset();  // the reentrant conversion alone need not notice a changed TZ
    return localtime_r(&moment, calendar) != nullptr;
  }
  return gmtime_r(&moment, calendar) != nullptr;
}

SystemTime ToRecord(const struct tm& calendar, std::uint16_t milliseconds) {
  SystemTime record{};
  record.year = static_cast<std::uint16_t>(calendar.tm_year + 1900);
  record.month = static_cast<std::uint16_t>(calendar.tm_mon + 1);
  record.dayOfWeek = static_cast<std::uint16_t>(calendar.tm_wday);
  record.day = static_cast<std::uint16_t>(calendar.tm_mday);
  record.hour = static_cast<std::uint16_t>(calendar.tm_hour);
  record.minute = static_cast<std::uint16_t>(calendar.tm_min);
  // A leap second is shown as the last second of its minute.
  record.second = static_cast<std::uint16_t>(calendar.tm_sec > 59 ? 59 : calendar.tm_sec);
  record.milliseconds = milliseconds;
  return record;
}

SystemTime Convert(std::int64_t seconds, std::uint16_t milliseconds, bool local) {
  struct tm calendar {};
  if (!ToCalendar(seconds, local, &calendar)) {
    detail::Fail(Error::InvalidArgument);
    return {};
  }
  const long year = static_cast<long>(calendar.tm_year) + 1900;
  if (year < kFirstYear || year > kLastYear) {
    detail::Fail(Error::InvalidArgument);
    return {};
  }
  return ToRecord(calendar, milliseconds);
}

struct timespec Now() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

}  // namespace

SystemTime SystemTimeUtc() {
  const struct timespec now = Now();
  return Convert(now.tv_sec, static_cast<std::uint16_t>(now.tv_nsec / 1000000), false);
}

SystemTime LocalTime() {
  const struct timespec now = Now();
  return Convert(now.tv_sec, static_cast<std::uint16_t>(now.tv_nsec / 1000000), true);
}

std::int32_t TimeZoneBiasMinutes() {
  constexpr std::int64_t kHalfYear = 183LL * 24 * 60 * 60;
  const std::int64_t now = Now().tv_sec;
  struct tm calendar {};
  long offsetEast = 0;  // seconds east of UTC
  bool found = false;
  // Daylight saving is never in force both now and half a year away (either hemisphere).
  for (std::int64_t moment : {now, now - kHalfYear, now + kHalfYear}) {
    if (!ToCalendar(moment, true, &calendar)) continue;
    if (!found || calendar.tm_isdst == 0) offsetEast = calendar.tm_gmtoff;
    found = true;
    if (calendar.tm_isdst == 0) break;
  }
  return static_cast<std::int32_t>(-offsetEast / 60);
}

std::int64_t SecondsNow() { return Now().tv_sec; }

SystemTime ToSystemTime(std::int64_t seconds, bool local) { return Convert(seconds, 0, local); }

}  // namespace plat
