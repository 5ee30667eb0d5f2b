// The time-zone query and the conversion of a UTC record to local time: zones east and west of
// Greenwich, with and without daylight saving, by rule and by zone file; the New Year's Eve
// roll-over; zones the platform cannot read; dates the calendar does not cover.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "object_test_support.h"
#include "platform/clock.h"

namespace {

using plat::SystemTime;
using plat::TimeZoneId;

std::string Show(const SystemTime& t) {
  return std::to_string(t.year) + "-" + std::to_string(t.month) + "-" + std::to_string(t.day) +
         " (" + std::to_string(t.dayOfWeek) + ") " + std::to_string(t.hour) + ":" +
         std::to_string(t.minute) + ":" + std::to_string(t.second) + "." +
         std::to_string(t.milliseconds);
}

TEST(TimeZone, QueryTellsBiasDaylightAndUnreadableZones) {
  struct Case {
    const char* tz;
    bool valid;
    std::int32_t bias, daylightBias;
    bool hasDaylight;
  } cases[] = {
      {"CET-1", true, -60, 0, false},
      {"<+0530>-5:30", true, -330, 0, false},
      {"CET-1CEST,M3.5.0,M10.5.0/3", true, -60, -60, true},
      {"EST5EDT,M3.2.0,M11.1.0", true, 300, -60, true},
      {"Europe/Berlin", true, -60, -60, true},  // a zone file by name
      {":America/New_York", true, 300, -60, true},
      {"Asia/Tokyo", true, -540, 0, false},
      {"", true, 0, 0, false},  // UTC
      {"UTC", true, 0, 0, false},
      {"Nowhere/Atlantis", false, 0, 0, false},  // neither a file nor a rule
      {"garbage", false, 0, 0, false},
      {"ABC", false, 0, 0, false},            // a name without an offset
      {"/etc/passwd", false, 0, 0, false},    // a file, but no zone file
      {"CET-99", false, 0, 0, false},         // an offset past 24 hours
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    kvt_test::ScopedEnv zone("TZ", c.tz);
    plat::TimeZoneInfo info{1, 1, 1};
    const TimeZoneId id = plat::GetTimeZoneInformation(&info);
    if (!c.valid) {
      EXPECT_EQ(id, TimeZoneId::Invalid);
    } else if (c.hasDaylight) {
      EXPECT_TRUE(id == TimeZoneId::Standard || id == TimeZoneId::Daylight);
    } else {
      EXPECT_EQ(id, TimeZoneId::Unknown);
    }
    EXPECT_EQ(info.bias, c.bias);
    EXPECT_EQ(info.standardBias, 0);
    EXPECT_EQ(info.daylightBias, c.daylightBias);
  }
}

// A TZ whose file is a FIFO would hang the C library's first read of the zone for good: the
// query calls it invalid and local times stay in UTC, without waiting on the FIFO.
TEST(TimeZone, AZoneFileThatIsAFifoIsNeverOpened) {
  const std::string fifo = "/tmp/kvt-zone-fifo-" + std::to_string(::getpid());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& tz : {fifo, ":" + fifo}) {
    SCOPED_TRACE(tz);
    kvt_test::ScopedEnv zone("TZ", tz.c_str());
    plat::TimeZoneInfo info{1, 1, 1};
    EXPECT_EQ(plat::GetTimeZoneInformation(&info), TimeZoneId::Invalid);
    auto minute = [](const plat::SystemTime& t) { return t.hour * 60 + t.minute; };
    const int before = minute(plat::SystemTimeUtc());
    const int local = minute(plat::LocalTime());
    const int after = minute(plat::SystemTimeUtc());
    EXPECT_TRUE(local == before || local == after) << local << " not " << before;
  }
  ::unlink(fifo.c_str());
}

TEST(TimeZone, UtcRecordsBecomeLocalTime) {
  // year, month, day of week, day, hour, minute, second, milliseconds
  constexpr SystemTime kNewYearsEve{2023, 12, 0, 31, 23, 30, 0, 250};
  struct Case {
    const char* tz;
    SystemTime utc;
    SystemTime local;
  } cases[] = {
      // One hour east, no daylight saving: into the next year, one weekday on.
      {"CET-1", kNewYearsEve, {2024, 1, 1, 1, 0, 30, 0, 0}},
      // A zone with daylight saving, by rule and by file: one hour in winter, two in summer.
      {"CET-1CEST,M3.5.0,M10.5.0/3", kNewYearsEve, {2024, 1, 1, 1, 0, 30, 0, 0}},
      {"Europe/Berlin", {2024, 7, 3, 3, 12, 0, 0, 0}, {2024, 7, 3, 3, 14, 0, 0, 0}},
      {"Europe/Berlin", {2024, 1, 1, 15, 12, 0, 0, 0}, {2024, 1, 1, 15, 13, 0, 0, 0}},
      // Just after the spring change (01:00 UTC on 31 March 2024) and just before it.
      {"Europe/Berlin", {2024, 3, 0, 31, 1, 0, 0, 0}, {2024, 3, 0, 31, 3, 0, 0, 0}},
      {"Europe/Berlin", {2024, 3, 0, 31, 0, 59, 59, 0}, {2024, 3, 0, 31, 1, 59, 59, 0}},
      // West of Greenwich in summer: back into the day before.
      {"EST5EDT,M3.2.0,M11.1.0", {2024, 7, 4, 4, 3, 30, 0, 0}, {2024, 7, 3, 3, 23, 30, 0, 0}},
      {"", kNewYearsEve, {2023, 12, 0, 31, 23, 30, 0, 0}},
      // A zone the platform cannot read: the record unchanged, milliseconds included.
      {"Nowhere/Atlantis", kNewYearsEve, kNewYearsEve},
      // Fields out of range carry over, as mktime does: 31 June is 1 July.
      {"CET-1", {2024, 6, 0, 31, 10, 0, 0, 0}, {2024, 7, 1, 1, 11, 0, 0, 0}},
      // Past the last year the record holds: all zero.
      {"CET-1", {30827, 12, 0, 31, 23, 30, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    kvt_test::ScopedEnv zone("TZ", c.tz);
    EXPECT_EQ(Show(plat::UtcRecordToLocal(c.utc)), Show(c.local)) << c.tz << " " << Show(c.utc);
  }
}

}  // namespace
