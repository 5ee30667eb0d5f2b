// The outcome record in a piece channel: what the server writes is what a front end reads, and
// a channel without a complete record reads as none.
#include "common/job_outcome.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kvt {
namespace {

constexpr std::size_t kChannelSize = 65535;

TEST(JobOutcome, WrittenRecordReadsBackWithItsNoticesAndReason) {
  std::vector<unsigned char> channel(kChannelSize, 0);
  EXPECT_FALSE(ReadOutcome(channel).has_value());

  JobOutcomeRecord record = MakeOutcome(JOB_OUTCOME_FAILED, "page 3: the job-control module refused it");
  for (int i = 0; i < 10; ++i) AddOutcomeNotice(record, static_cast<std::uint16_t>(500 + i));
  record.failedPage = 3;
  WriteOutcome(channel, record);

  const auto read = ReadOutcome(channel);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->kind, JOB_OUTCOME_FAILED);
  EXPECT_EQ(read->noticeCount, 10);
  EXPECT_EQ(read->notices[0], 500);
  EXPECT_EQ(read->notices[7], 507);
  EXPECT_EQ(read->failedPage, 3u);
  EXPECT_EQ(OutcomeReason(*read), "page 3: the job-control module refused it");
  // The record's bytes sit at the documented place, little-endian.
  EXPECT_EQ(channel[JOB_OUTCOME_OFFSET + 6], JOB_OUTCOME_FAILED);
  EXPECT_EQ(channel[JOB_OUTCOME_OFFSET + 28], 3);

  ClearOutcome(channel);
  EXPECT_FALSE(ReadOutcome(channel).has_value());
}

TEST(JobOutcome, ReasonIsOneLineCutToItsField) {
  JobOutcomeRecord record = MakeOutcome(JOB_OUTCOME_FAILED, "two\nlines");
  EXPECT_EQ(OutcomeReason(record), "two lines");
  SetOutcomeReason(record, std::string(1000, 'x'));
  EXPECT_EQ(OutcomeReason(record).size(), JOB_OUTCOME_REASON_SIZE - 1);
  // A record from outside without a terminator is still read within its field.
  std::memset(record.reason, 'y', sizeof record.reason);
  EXPECT_EQ(OutcomeReason(record).size(), JOB_OUTCOME_REASON_SIZE);
}

TEST(JobOutcome, KindOutOfRangeReadsAsFailedAndShortChannelAsNone) {
  std::vector<unsigned char> channel(kChannelSize, 0);
  JobOutcomeRecord record = MakeOutcome(9, "");
  WriteOutcome(channel, record);
  EXPECT_EQ(ReadOutcome(channel)->kind, JOB_OUTCOME_FAILED);
  std::vector<unsigned char> small(JOB_OUTCOME_OFFSET, 0);
  WriteOutcome(small, record);
  EXPECT_FALSE(ReadOutcome(small).has_value());
}

}  // namespace
}  // namespace kvt
