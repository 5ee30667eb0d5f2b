// The outcome record in a piece channel: what the server writes is what a front end reads, and
// a channel without a complete record reads as none.
#include "common/job_outcome.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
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
  const struct {
    std::uint16_t written;
    std::uint16_t read;
  } kinds[] = {
      {0, JOB_OUTCOME_FAILED},
      {JOB_OUTCOME_PRINTED, JOB_OUTCOME_PRINTED},
      {JOB_OUTCOME_FAILED, JOB_OUTCOME_FAILED},
      {JOB_OUTCOME_CANCELLED, JOB_OUTCOME_CANCELLED},
      {JOB_OUTCOME_CAPTURED, JOB_OUTCOME_CAPTURED},
      {JOB_OUTCOME_CAPTURED + 1, JOB_OUTCOME_FAILED},
      {9, JOB_OUTCOME_FAILED},
  };
  std::vector<unsigned char> channel(kChannelSize, 0);
  for (const auto& kind : kinds) {
    WriteOutcome(channel, MakeOutcome(kind.written, ""));
    const auto read = ReadOutcome(channel);
    ASSERT_TRUE(read.has_value()) << kind.written;
    EXPECT_EQ(read->kind, kind.read) << kind.written;
  }
  std::vector<unsigned char> small(JOB_OUTCOME_OFFSET, 0);
  WriteOutcome(small, MakeOutcome(JOB_OUTCOME_PRINTED, ""));
  EXPECT_FALSE(ReadOutcome(small).has_value());
}

// The server writes records while its front end looks (here, round after round in one channel):
// whenever the front end takes a record, it is one whole record, its reason and failed page
// from the same write.
TEST(JobOutcome, ARecordReadWhileItIsWrittenIsWhole) {
  constexpr int kRounds = 3000;
  std::vector<unsigned char> channel(kChannelSize, 0);
  std::atomic<int> writing{0};  // the round the server is writing
  std::atomic<int> taken{0};    // the round whose record the front end has taken
  std::thread server([&] {
    for (int round = 1; round <= kRounds; ++round) {
      while (taken.load() != round - 1) std::this_thread::yield();
      ClearOutcome(channel);
      writing.store(round);
      JobOutcomeRecord record =
          MakeOutcome(JOB_OUTCOME_FAILED, "page " + std::to_string(round) + ": refused");
      record.failedPage = static_cast<std::uint32_t>(round);
      WriteOutcome(channel, record);
    }
  });
  std::string torn;
  for (int round = 1; round <= kRounds; ++round) {
    while (writing.load() != round) std::this_thread::yield();
    std::optional<JobOutcomeRecord> read;
    while (!(read = ReadOutcome(channel))) {
    }
    const std::string expected = "page " + std::to_string(read->failedPage) + ": refused";
    if (torn.empty() && (OutcomeReason(*read) != expected ||
                         read->failedPage != static_cast<std::uint32_t>(round))) {
      torn = std::string(OutcomeReason(*read)) + " at page " + std::to_string(read->failedPage) +
             " in round " + std::to_string(round);
    }
    taken.store(round);
  }
  server.join();
  EXPECT_EQ(torn, "");
}

}  // namespace
}  // namespace kvt
