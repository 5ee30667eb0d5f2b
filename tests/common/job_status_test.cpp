// The job status table's reader: what it takes from a table and what it leaves out.
#include "common/job_status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace {

// A table as the server leaves it: header, one stable entry in slot 2, the rest free.
struct Table {
  alignas(JobStatusTable) unsigned char bytes[JOB_STATUS_TABLE_SIZE] = {};
  JobStatusTable& Header() { return *reinterpret_cast<JobStatusTable*>(bytes); }
  JobStatusEntry& Entry() { return Header().entries[2]; }

  Table() {
    Header().magic = JOB_STATUS_MAGIC;
    Header().version = JOB_STATUS_VERSION;
    Header().slotCount = JOB_STATUS_SLOTS;
    Header().entrySize = sizeof(JobStatusEntry);
    Entry().sequence = 4;
    Entry().state = JOB_STATE_PRINTING;
    std::strcpy(Entry().jobId, "J0ABCDEFGHI");
    Entry().started = 1700000000;
    std::strcpy(Entry().user, "ann");
    std::strcpy(Entry().document, "report");
    std::strcpy(Entry().destination, "/tmp/out.prn");
    Entry().progress = {5, 3, 2, 1, 2, 0, {0, 0}};
  }
  std::optional<std::vector<kvt::JobStatus>> Read(std::size_t size = JOB_STATUS_TABLE_SIZE) {
    return kvt::ReadJobStatusTable({bytes, size});
  }
};

TEST(JobStatusTable, AStableEntryIsReadWhole) {
  Table table;
  const auto jobs = table.Read();
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 1u);
  const kvt::JobStatus& job = jobs->front();
  EXPECT_EQ(job.id, "J0ABCDEFGHI");
  EXPECT_STREQ(kvt::JobStateName(job.state), "printing");
  EXPECT_EQ(job.user, "ann");
  EXPECT_EQ(job.document, "report");
  EXPECT_EQ(job.destination, "/tmp/out.prn");
  EXPECT_EQ(job.started, 1700000000);
  EXPECT_EQ(job.pagesIndexed, 5u);
  EXPECT_EQ(job.pagesPrinted, 3u);
  EXPECT_EQ(job.sheetsPrinted, 2u);
  EXPECT_EQ(job.copiesDone, 1u);
  EXPECT_EQ(job.copies, 2u);
}

struct Spoiled {
  const char* name;
  std::function<void(Table&)> spoil;
};

// Each spoils one thing of the good table; the entry is left out, or the table refused.
class LeftOut : public ::testing::TestWithParam<Spoiled> {};

TEST_P(LeftOut, TheEntryIsNotShown) {
  Table table;
  GetParam().spoil(table);
  const auto jobs = table.Read();
  ASSERT_TRUE(jobs);
  EXPECT_TRUE(jobs->empty());
}

// The server is between the two increments of its sequence in the first: a torn view.
const Spoiled kSpoiled[] = {
    {"TornWhileRewritten", [](Table& t) { t.Entry().sequence = 5; }},
    {"FreeSlot", [](Table& t) { t.Entry().state = JOB_STATE_FREE; }},
    {"UnknownState", [](Table& t) { t.Entry().state = JOB_STATE_LAST + 1; }},
    {"EmptyId", [](Table& t) { t.Entry().jobId[0] = '\0'; }},
    {"IdWithoutNul", [](Table& t) { std::memset(t.Entry().jobId, 'J', JOB_STATUS_ID_SIZE); }},
    {"UserWithoutNul", [](Table& t) { std::memset(t.Entry().user, 'u', JOB_STATUS_USER_SIZE); }},
    {"DocumentWithoutNul",
     [](Table& t) { std::memset(t.Entry().document, 'd', JOB_STATUS_TEXT_SIZE); }},
    {"DestinationWithoutNul",
     [](Table& t) { std::memset(t.Entry().destination, 'x', JOB_STATUS_TEXT_SIZE); }},
};

std::string CaseName(const ::testing::TestParamInfo<Spoiled>& spoiled) {
  return spoiled.param.name;
}

INSTANTIATE_TEST_SUITE_P(JobStatusTable, LeftOut, ::testing::ValuesIn(kSpoiled), CaseName);

TEST(JobStatusTable, AHeaderOfAnotherLayoutOrAShortTableIsRefused) {
  const std::function<void(Table&)> spoils[] = {
      [](Table& t) { t.Header().magic = 0; },
      [](Table& t) { t.Header().version = JOB_STATUS_VERSION + 1; },
      [](Table& t) { t.Header().slotCount = JOB_STATUS_SLOTS + 1; },
      [](Table& t) { t.Header().entrySize = sizeof(JobStatusEntry) + 4; },
  };
  for (const auto& spoil : spoils) {
    Table table;
    spoil(table);
    EXPECT_FALSE(table.Read());
  }
  Table table;
  EXPECT_FALSE(table.Read(JOB_STATUS_TABLE_SIZE - 1));
}

// Texts go in whole words, as the server stores them.
template <std::size_t N>
void StoreText(char (&field)[N], char fill) {
  std::uint32_t word = 0;
  std::memset(&word, fill, sizeof word);
  auto* words = reinterpret_cast<std::uint32_t*>(field);
  for (std::size_t i = 0; i + 1 < N / sizeof word; ++i) kvt::StoreWord(words[i], word);
  kvt::StoreWord(words[N / sizeof word - 1], 0);  // the terminator's word
}

// The server rewrites an entry while a reader copies it: every entry read is one that the
// server wrote whole (a document and destination of one pair), never a mix of two.
TEST(JobStatusTable, AnEntryReadWhileItChangesIsNeverAMixOfTwo) {
  Table table;
  table.Entry().state = JOB_STATE_FREE;
  JobStatusEntry& entry = table.Header().entries[0];  // the first the reader copies
  entry.state = JOB_STATE_PRINTING;
  std::strcpy(entry.jobId, "J0ABCDEFGHI");
  StoreText(entry.document, 'a');
  StoreText(entry.destination, 'A');
  std::atomic<int> looks{0};
  std::atomic<bool> reading{true};
  // One change in each look, at a moment that moves through the look from one to the next.
  std::thread server([&] {
    for (int changed = 0; reading.load();) {
      const int look = looks.load();
      if (look == changed) continue;
      changed = look;
      for (int wait = 0; wait < look % 32 && reading.load(); ++wait) {
      }
      const char fill = look % 2 == 0 ? 'a' : 'b';
      kvt::StoreWord(entry.sequence, kvt::LoadWord(entry.sequence) + 1);
      StoreText(entry.document, fill);
      StoreText(entry.destination, static_cast<char>(fill - 'a' + 'A'));
      kvt::StoreWord(entry.sequence, kvt::LoadWord(entry.sequence) + 1);
    }
  });
  int seen = 0;
  std::string torn;
  for (int look = 1; look <= 20000; ++look) {
    looks.store(look);
    const auto jobs = table.Read();
    for (const kvt::JobStatus& job : jobs.value_or(std::vector<kvt::JobStatus>{})) {
      ++seen;
      const char fill = job.document.empty() ? '?' : job.document[0];
      if (torn.empty() && (job.document != std::string(job.document.size(), fill) ||
                           job.destination != std::string(job.document.size(),
                                                          static_cast<char>(fill - 'a' + 'A')))) {
        torn = job.document.substr(0, 8) + "... / " + job.destination.substr(0, 8) + "...";
      }
    }
  }
  reading.store(false);
  server.join();
  EXPECT_EQ(torn, "") << "a torn entry was read";
  EXPECT_GT(seen, 0) << "no stable copy was ever read";
}

}  // namespace
