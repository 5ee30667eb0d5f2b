// The front end's append to the announcement area, whatever other front ends left there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/announcement.h"

namespace {

// An area of `size` bytes: the count byte, three reserved bytes, then `ids` as raw bytes.
std::vector<std::uint8_t> Area(std::uint8_t count, const std::string& ids, std::size_t size = 64) {
  std::vector<std::uint8_t> area(size, 0);
  area[0] = count;
  std::copy(ids.begin(), ids.end(), area.begin() + 4);
  return area;
}

constexpr std::size_t kFullArea = 65535;

// `count` waiting ids "0", "1", ... with their terminators.
std::string Ids(int count) {
  std::string ids;
  for (int i = 0; i < count; ++i) ids += std::to_string(i) + '\0';
  return ids;
}

TEST(AppendJobId, KeepsWaitingIdsAndStaysInsideTheBlock) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> area;
    bool appended;
    std::vector<std::uint8_t> expected;  // when appended
  } cases[] = {
      {"empty", Area(0, ""), true, Area(1, "NEW\0"s)},
      {"two waiting", Area(2, "A\0BB\0"s), true, Area(3, "A\0BB\0NEW\0"s)},
      {"negative count means none", Area(0x80, "OLD\0"s), true, Area(1, "NEW\0"s)},
      {"unterminated id is replaced", Area(2, "A\0"s + std::string(58, 'x')), true,
       Area(2, "A\0NEW\0"s + std::string(54, 'x'))},
      {"full count", Area(127, std::string(59, '\0')), false, {}},
      {"127 waiting in a full-size area", Area(127, Ids(127), kFullArea), false, {}},
      {"126 waiting in a full-size area", Area(126, Ids(126), kFullArea), true,
       Area(127, Ids(126) + "NEW\0"s, kFullArea)},
      {"no room left", Area(1, std::string(57, 'y') + "\0"s), false, {}},
      {"exactly room", Area(1, std::string(55, 'y') + "\0"s), true,
       Area(2, std::string(55, 'y') + "\0NEW\0"s)},
  };
  for (Case& c : cases) {
    std::vector<std::uint8_t> before = c.area;
    EXPECT_EQ(kvt::frontend::AppendJobId(c.area, "NEW"), c.appended) << c.what;
    EXPECT_EQ(c.area, c.appended ? c.expected : before) << c.what;
  }
}

// Only the ids the count covers wait; a prefix or a longer id is another job.
TEST(HoldsJobId, FindsOnlyAWaitingIdOfThatName) {
  using namespace std::string_literals;
  const struct {
    std::vector<std::uint8_t> area;
    bool holds;
  } cases[] = {
      {Area(2, "A\0JOB\0"s), true},
      {Area(1, "A\0JOB\0"s), false},         // behind the count
      {Area(0x80, "JOB\0"s), false},          // a negative count: none
      {Area(2, "JO\0JOBS\0"s), false},
      {Area(1, "JOB"s + std::string(57, 'x')), false},  // unterminated to the block's end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kvt::frontend::HoldsJobId(c.area, "JOB"), c.holds)
        << std::string(c.area.begin() + 4, c.area.begin() + 12);
  }
}

}  // namespace
