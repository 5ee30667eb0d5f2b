// Time: the date record's layout, conversions of known moments, the bias sign for a fixed zone,
// and the clock agreeing with itself.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <string>

#include "platform/clock.h"
#include "platform/error.h"

namespace {

void ExpectRecord(const plat::SystemTime& t, int year, int month, int dayOfWeek, int day,
                  int hour, int minute, int second) {
  EXPECT_EQ(t.year, year);
  EXPECT_EQ(t.month, month);
  EXPECT_EQ(t.dayOfWeek, dayOfWeek);
  EXPECT_EQ(t.day, day);
  EXPECT_EQ(t.hour, hour);
  EXPECT_EQ(t.minute, minute);
  EXPECT_EQ(t.second, second);
  EXPECT_EQ(t.milliseconds, 0);
}

TEST(Clock, RecordLayoutIsEightWordsInOrder) {
  static_assert(sizeof(plat::SystemTime) == 16);
  static_assert(offsetof(plat::SystemTime, year) == 0);
  static_assert(offsetof(plat::SystemTime, month) == 2);
  static_assert(offsetof(plat::SystemTime, dayOfWeek) == 4);
  static_assert(offsetof(plat::SystemTime, day) == 6);
  static_assert(offsetof(plat::SystemTime, hour) == 8);
  static_assert(offsetof(plat::SystemTime, minute) == 10);
  static_assert(offsetof(plat::SystemTime, second) == 12);
  static_assert(offsetof(plat::SystemTime, milliseconds) == 14);
}

TEST(Clock, KnownMomentsInUtc) {
  ExpectRecord(plat::ToSystemTime(0, false), 1970, 1, 4, 1, 0, 0, 0);  // a Thursday
  ExpectRecord(plat::ToSystemTime(951782400, false), 2000, 2, 2, 29, 0, 0, 0);  // leap day
  ExpectRecord(plat::ToSystemTime(1704065400 - 1800, false), 2023, 12, 0, 31, 23, 0, 0);
  ExpectRecord(plat::ToSystemTime(-1, false), 1969, 12, 3, 31, 23, 59, 59);
}

TEST(Clock, MomentsOutsideTheRecordGiveZeros) {
  const std::int64_t beyond = 40000LL * 366 * 24 * 3600;
  const plat::SystemTime t = plat::ToSystemTime(beyond, false);
  EXPECT_EQ(t.year, 0);
  EXPECT_EQ(t.day, 0);
  EXPECT_EQ(plat::LastError(), plat::Error::InvalidArgument);
}

// Each test runs in a process of its own, so changing TZ here touches no other test.
TEST(Clock, FixedZoneEastOfGreenwich) {
  ASSERT_EQ(setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1), 0);
  EXPECT_EQ(plat::TimeZoneBiasMinutes(), -60);  // east is negative, daylight saving left out
  // 31 December 2023 23:30 UTC is 00:30 on 1 January 2024 here, a Monday.
  ExpectRecord(plat::ToSystemTime(1704065400, true), 2024, 1, 1, 1, 0, 30, 0);
  // In July daylight saving applies: 12:00 UTC is 14:00.
  ExpectRecord(plat::ToSystemTime(1720008000, true), 2024, 7, 3, 3, 14, 0, 0);
}

TEST(Clock, FixedZoneWestOfGreenwich) {
  ASSERT_EQ(setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1), 0);
  EXPECT_EQ(plat::TimeZoneBiasMinutes(), 300);
  ASSERT_EQ(setenv("TZ", "UTC0", 1), 0);
  EXPECT_EQ(plat::TimeZoneBiasMinutes(), 0);
}

TEST(Clock, NowAgreesWithTheRecords) {
  const std::int64_t before = plat::SecondsNow();
  const plat::SystemTime now = plat::SystemTimeUtc();
  const std::int64_t after = plat::SecondsNow();
  const plat::SystemTime first = plat::ToSystemTime(before, false);
  const plat::SystemTime last = plat::ToSystemTime(after, false);
  EXPECT_LT(now.milliseconds, 1000);
  // Field by field the record lies between the two conversions (seconds precision).
  auto key = [](const plat::SystemTime& t) {
    return ((((std::int64_t{t.year} * 13 + t.month) * 32 + t.day) * 24 + t.hour) * 60 + t.minute) *
               60 +
           t.second;
  };
  EXPECT_LE(key(first), key(now));
  EXPECT_LE(key(now), key(last));
}

}  // namespace
