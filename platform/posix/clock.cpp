// Time: the system time as the 16-byte date record, the time-zone bias and query, and local
// conversion.
//
// How it works: the C library's calendar conversions (the reentrant ones) over the real-time
// clock. The local zone is the one the C library knows; it is re-read from TZ on every local
// call, so a changed TZ takes effect at once. The bias is the zone's standard one (without
// daylight saving), taken from a moment of this year when daylight saving is off; the daylight
// bias from one when it is on. The C library runs an unreadable TZ silently as UTC, so the
// query reads TZ the way the C library does to tell such a zone: a zone file (it must start
// with the zone-file magic "TZif") or else the standard part of a POSIX rule.
// The C library opens the zone file TZ names without a bound on the wait (a FIFO there would
// hang the first time call for good, with whatever lock the caller holds), so when the library
// is loaded, before any time call, a TZ whose file is something other than a regular file is
// replaced by UTC with one warning, and the zone is read then, once; a local conversion after a
// later change of TZ to such a zone is made in UTC, without reading the zone again.
//
// What it does not support: the zone's names and daylight-saving dates as records, and
// dates outside the years 1601 to 30827 (an all-zero record, InvalidArgument).
#include "platform/clock.h"

#include <errno.h>  // program_invocation_short_name
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "errno_map.h"
#include "platform/console.h"
#include "platform/error.h"
#include "platform/log.h"

namespace plat {
namespace {

constexpr long kFirstYear = 1601;
constexpr long kLastYear = 30827;

const char* UnsafeZoneFile(const char* variable);

bool ToCalendar(std::int64_t seconds, bool local, struct tm* calendar) {
  const auto moment = static_cast<time_t>(seconds);
  if (local && !*UnsafeZoneFile(std::getenv("TZ"))) {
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

// The zone as the C library runs it, seen at three moments of this year.
struct ZoneProbe {
  std::int32_t standardBias = 0;  // minutes, west of Greenwich positive
  std::int32_t daylightBias = 0;  // what daylight saving adds to it
  bool hasDaylight = false;
  bool daylightNow = false;
};

ZoneProbe ProbeZone() {
  constexpr std::int64_t kHalfYear = 183LL * 24 * 60 * 60;
  const std::int64_t now = Now().tv_sec;
  ZoneProbe probe;
  long standardEast = 0, daylightEast = 0;  // seconds east of UTC
  bool standardFound = false, anyFound = false;
  // Daylight saving is never in force both now and half a year away (either hemisphere).
  for (std::int64_t moment : {now, now - kHalfYear, now + kHalfYear}) {
    struct tm calendar {};
    if (!ToCalendar(moment, true, &calendar)) continue;
    if (calendar.tm_isdst > 0) {
      if (moment == now) probe.daylightNow = true;
      if (!probe.hasDaylight) daylightEast = calendar.tm_gmtoff;
      probe.hasDaylight = true;
    } else if (!standardFound) {
      standardEast = calendar.tm_gmtoff;
      standardFound = true;
    }
    if (!anyFound && !standardFound) standardEast = calendar.tm_gmtoff;
    anyFound = true;
  }
  probe.standardBias = static_cast<std::int32_t>(-standardEast / 60);
  if (probe.hasDaylight) {
    probe.daylightBias = static_cast<std::int32_t>(-(daylightEast - standardEast) / 60);
  }
  return probe;
}

// --- Whether TZ names a zone the C library can read -----------------------------------------

// The file a TZ value names (a path, or a name under the zone folder), whether or not anything
// has that name; empty for an unset TZ, an empty one and "UTC" or "GMT".
std::string ZoneFileOf(const char* variable) {
  if (!variable || !*variable) return {};
  std::string_view zone = variable;
  if (zone.front() == ':') zone.remove_prefix(1);
  if (zone.empty() || zone == "UTC" || zone == "GMT") return {};
  if (zone.front() == '/') return std::string(zone);
  const char* folder = std::getenv("TZDIR");
  return std::string(folder && *folder ? folder : "/usr/share/zoneinfo") + "/" + std::string(zone);
}

// What other than a regular file the zone file of `variable` is ("" when it is a regular file,
// or nothing has its name): the C library must not be let open it.
const char* UnsafeZoneFile(const char* variable) {
  const std::string file = ZoneFileOf(variable);
  struct stat status {};
  if (file.empty() || ::stat(file.c_str(), &status) != 0 || S_ISREG(status.st_mode)) return "";
  if (S_ISFIFO(status.st_mode)) return "a FIFO";
  if (S_ISDIR(status.st_mode)) return "a folder";
  if (S_ISSOCK(status.st_mode)) return "a socket";
  return "a device";
}

bool IsZoneFile(const std::string& path) {
  // Only a regular file is opened; non-blocking all the same, should it change meanwhile.
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat status {};
  char magic[4] = {};
  const bool zone = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                    ::read(fd, magic, sizeof magic) == static_cast<ssize_t>(sizeof magic) &&
                    std::memcmp(magic, "TZif", sizeof magic) == 0;
  ::close(fd);
  return zone;
}

// Before the first time call of the process (a constructor of the platform library): a TZ that
// would hang the C library becomes UTC, and the user reads why, once.
__attribute__((constructor)) void MakeTimeZoneSafe() {
  const char* variable = std::getenv("TZ");
  const char* kind = UnsafeZoneFile(variable);
  // The C library reads the zone once, at its first time call, even for UTC conversions; read
  // now, it is never read again but by tzset, which ToCalendar calls only for a safe zone.
  if (!*kind) {
    tzset();
    return;
  }
  const std::string warning = "warning: TZ=" + std::string(variable) + " names " + kind +
                              ", not a zone file; times are in UTC (set TZ to a zone name such "
                              "as Europe/Berlin, or unset it)";
  ::setenv("TZ", "UTC", 1);
  tzset();
  if (ErrorOutputIsRead()) {
    const std::string line = std::string(program_invocation_short_name) + ": " + warning + "\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  } else {
    SystemLog(LogLevel::Warning, warning);
  }
}

// The standard part of a POSIX rule: a name of at least three letters (or "<...>" of letters,
// digits and signs), then an offset [+-]hh[:mm[:ss]] of at most 24 hours.
bool HasPosixStandardPart(std::string_view rule) {
  std::size_t at = 0;
  if (!rule.empty() && rule[0] == '<') {
    const std::size_t close = rule.find('>');
    if (close == std::string_view::npos || close < 4) return false;
    for (std::size_t i = 1; i < close; ++i) {
      const unsigned char c = static_cast<unsigned char>(rule[i]);
      if (!std::isalnum(c) && c != '+' && c != '-') return false;
    }
    at = close + 1;
  } else {
    while (at < rule.size() && std::isalpha(static_cast<unsigned char>(rule[at]))) ++at;
    if (at < 3) return false;
  }
  if (at < rule.size() && (rule[at] == '+' || rule[at] == '-')) ++at;
  int hours = 0, digits = 0;
  while (at < rule.size() && digits < 2 && std::isdigit(static_cast<unsigned char>(rule[at]))) {
    hours = hours * 10 + (rule[at++] - '0');
    ++digits;
  }
  return digits > 0 && hours <= 24;
}

bool ZoneIsReadable() {
  const char* variable = std::getenv("TZ");
  const std::string file = ZoneFileOf(variable);
  if (file.empty()) return true;  // the system's zone, or UTC
  if (*UnsafeZoneFile(variable)) return false;
  std::string_view zone = variable;
  if (zone.front() == ':') zone.remove_prefix(1);
  return IsZoneFile(file) || HasPosixStandardPart(zone);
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

std::int32_t TimeZoneBiasMinutes() { return ProbeZone().standardBias; }

std::int64_t SecondsNow() { return Now().tv_sec; }

SystemTime ToSystemTime(std::int64_t seconds, bool local) { return Convert(seconds, 0, local); }

TimeZoneId GetTimeZoneInformation(TimeZoneInfo* info) {
  TimeZoneInfo answer{};
  TimeZoneId id = TimeZoneId::Invalid;
  if (!ZoneIsReadable()) {
    detail::Fail(Error::NotFound);
  } else {
    const ZoneProbe probe = ProbeZone();
    answer.bias = probe.standardBias;
    answer.daylightBias = probe.daylightBias;
    id = !probe.hasDaylight ? TimeZoneId::Unknown
         : probe.daylightNow ? TimeZoneId::Daylight
                             : TimeZoneId::Standard;
  }
  if (info) *info = answer;
  return id;
}

SystemTime UtcRecordToLocal(const SystemTime& utc) {
  TimeZoneInfo zone{};
  if (GetTimeZoneInformation(&zone) == TimeZoneId::Invalid) return utc;
  struct tm calendar {};
  calendar.tm_sec = utc.second;
  calendar.tm_min = utc.minute;
  calendar.tm_hour = utc.hour;
  calendar.tm_mday = utc.day;
  calendar.tm_mon = utc.month - 1;
  calendar.tm_year = utc.year - 1900;
  calendar.tm_wday = utc.dayOfWeek;
  calendar.tm_yday = 0;
  calendar.tm_isdst = 0;
  // mktime answers -1 both for failure and for the last second of 1969; errno tells them apart.
  errno = 0;
  const time_t local = mktime(&calendar);
  if (local == static_cast<time_t>(-1) && errno != 0) {
    detail::Fail(Error::InvalidArgument);
    return {};
  }
  return Convert(static_cast<std::int64_t>(local) - std::int64_t{zone.bias} * 60, 0, true);
}

}  // namespace plat
