// The front-end client's own decisions: requests it refuses, job ids, a job with no server to
// take it, and what it makes of the way a stand-in server lets its job go.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <set>
#include <thread>

#include "bridge/scratch_space.h"
#include "common/job_outcome.h"
#include "common/let_go_mark.h"
#include "common/object_names.h"
#include "frontend/client.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/mapping.h"
#include "platform/sync.h"

namespace {

using kvt::frontend::JobOutcome;
using kvt::frontend::PieceTag;

TEST(JobIds, AreShortPlainAndFresh) {
  kvt::test::ScratchSpace scratch;
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = kvt::frontend::NewJobId();
    EXPECT_LE(id.size(), 11u);
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

TEST(PieceTags, RoundTrip) {
  for (PieceTag tag : {PieceTag::StartSettings, PieceTag::ReplaceSettings, PieceTag::Page, PieceTag::Abort}) {
    EXPECT_EQ(kvt::frontend::TagFromText(kvt::frontend::TagText(tag)), tag);
  }
  EXPECT_FALSE(kvt::frontend::TagFromText("XX").has_value());
  EXPECT_FALSE(kvt::frontend::TagFromText("ep").has_value());
}

class ClientWithoutServer : public ::testing::Test {
 protected:
  kvt::frontend::JobRequest Request() {
    kvt::frontend::JobRequest request;
    request.documentName = "doc";
    request.output = scratch_.Path("out.prn");
    request.spoolFolder = scratch_.Path("spool");
    request.startServer = false;
    kvt::test::WriteBytes(scratch_.Path("page"), std::vector<unsigned char>(400, 1));
    request.pieces = {{PieceTag::StartSettings, scratch_.Path("page")},
                      {PieceTag::Page, scratch_.Path("page")}};
    return request;
  }
  kvt::test::ScratchSpace scratch_;
  std::uint32_t handlesBefore_ = plat::OpenHandleCount();
};

TEST_F(ClientWithoutServer, RefusesBadRequestsBeforeTouchingAnything) {
  struct Case {
    const char* what;
    void (*spoil)(kvt::frontend::JobRequest&);
  } cases[] = {
      {"missing piece", [](kvt::frontend::JobRequest& r) { r.pieces[1].path += ".missing"; }},
      {"page without file", [](kvt::frontend::JobRequest& r) { r.pieces[1].path.clear(); }},
      {"long document", [](kvt::frontend::JobRequest& r) { r.documentName.assign(260, 'd'); }},
      {"long INI path", [](kvt::frontend::JobRequest& r) { r.iniPath.assign(260, 'i'); }},
      {"no spool folder", [](kvt::frontend::JobRequest& r) { r.spoolFolder.clear(); }},
  };
  for (const Case& c : cases) {
    kvt::frontend::JobRequest request = Request();
    c.spoil(request);
    kvt::frontend::JobResult result = kvt::frontend::SubmitJob(request);
    EXPECT_EQ(result.outcome, JobOutcome::BadRequest) << c.what;
    EXPECT_FALSE(result.reason.empty()) << c.what;
  }
  EXPECT_FALSE(std::filesystem::exists(scratch_.Path("spool")));
}

TEST_F(ClientWithoutServer, NoServerAndNoStartLeavesNothingBehind) {
  kvt::frontend::JobResult result = kvt::frontend::SubmitJob(Request());
  EXPECT_EQ(result.outcome, JobOutcome::NoServer);
  EXPECT_TRUE(std::filesystem::is_empty(scratch_.Path("spool")));
  EXPECT_EQ(plat::OpenHandleCount(), handlesBefore_);
}

// A stand-in replay server on a thread of this process: it takes one announced job, takes the
// batches its front end lists (removing their pieces, as a server does), and lets the job go
// once it has taken END (or, with `beforeEnd`, its first batch), with the outcome record given
// or none.
class StandInServer {
 public:
  StandInServer(std::optional<JobOutcomeRecord> outcome, bool beforeEnd)
      : outcome_(outcome), beforeEnd_(beforeEnd) {
    protect_ = plat::CreateMutex(kvt::kProtectMutexName, false);
    area_ = plat::CreateFileMapping(plat::kInvalidHandle, plat::kPageReadWrite, kBlockSize,
                                    kvt::kAnnouncementAreaName);
    start_ = plat::CreateEvent(kvt::kStartEventName, false, false);
    thread_ = std::thread([this] { Serve(); });
  }
  ~StandInServer() {
    thread_.join();
    for (plat::Handle handle : {start_, area_, protect_}) plat::CloseHandle(handle);
  }

 private:
  static constexpr std::size_t kBlockSize = 0xFFFF;
  static constexpr std::uint32_t kSafetyMs = 30000;

  // Takes the first id waiting in the area and holds the job's finished-opening event, both
  // under the protect mutex, as a server does: the front end never finds its job in neither
  // place.
  std::string TakeJob() {
    if (plat::Wait(start_, kSafetyMs) != plat::WaitResult::Signalled) return {};
    auto* area = static_cast<unsigned char*>(
        plat::MapViewOfFile(area_, plat::kMapAllAccess, 0, kBlockSize));
    if (area == nullptr || plat::Wait(protect_, kSafetyMs) != plat::WaitResult::Signalled) return {};
    const std::string id = area[0] >= 1 ? reinterpret_cast<const char*>(area + 4) : "";
    area[0] = 0;
    finished_ = plat::OpenEvent((kvt::kFinishedOpeningBase + id).c_str());
    plat::ReleaseMutex(protect_);
    plat::UnmapViewOfFile(area);
    return id;
  }

  void Serve() {
    const std::string id = TakeJob();
    const plat::OwnedHandle finished(finished_);
    ASSERT_TRUE(finished.Valid()) << "no job was announced";
    const plat::OwnedHandle channelMapping(
        plat::OpenFileMapping(plat::kMapAllAccess, (kvt::kPieceChannelBase + id).c_str()));
    const plat::OwnedHandle pieceEvent(plat::OpenEvent((kvt::kPieceEventBase + id).c_str()));
    const plat::OwnedHandle channelMutex(plat::OpenMutex((kvt::kChannelMutexBase + id).c_str()));
    auto* channel = static_cast<unsigned char*>(
        plat::MapViewOfFile(channelMapping.get(), plat::kMapAllAccess, 0, kBlockSize));
    ASSERT_NE(channel, nullptr);
    const std::string recordPath = reinterpret_cast<const char*>(channel);
    const std::string folder = recordPath.substr(0, recordPath.find_last_of('/') + 1);
    const std::size_t countAt = recordPath.size() + 1;
    bool letGo = false;
    while (!letGo && plat::Wait(pieceEvent.get(), kSafetyMs) == plat::WaitResult::Signalled) {
      ASSERT_EQ(plat::Wait(channelMutex.get(), kSafetyMs), plat::WaitResult::Signalled);
      const int count = static_cast<std::int8_t>(channel[countAt]);
      const char* name = reinterpret_cast<const char*>(channel + countAt + 4);
      for (int taken = 0; taken < count; ++taken, name += std::strlen(name) + 1) {
        if (std::strcmp(name, "END") == 0) {
          letGo = true;
        } else {
          plat::DeleteFile((folder + std::string(name, std::strlen(name) - 2) + ".TMP").c_str());
        }
      }
      channel[countAt] = 0;
      plat::ReleaseMutex(channelMutex.get());
      letGo = letGo || beforeEnd_;
      if (letGo) {
        if (outcome_) kvt::WriteOutcome({channel, kBlockSize}, *outcome_);
        kvt::WriteLetGoMark({channel, kBlockSize}, kBlockSize);
      }
      plat::SetEvent(finished.get());
    }
    EXPECT_TRUE(letGo) << "the front end never listed END";
    plat::UnmapViewOfFile(channel);
  }

  std::optional<JobOutcomeRecord> outcome_;
  bool beforeEnd_;
  plat::Handle protect_ = plat::kNoHandle;
  plat::Handle area_ = plat::kNoHandle;
  plat::Handle start_ = plat::kNoHandle;
  plat::Handle finished_ = plat::kNoHandle;
  std::thread thread_;
};

// Only a record that says printed makes a job printed: "ERROR" without a record after END is a
// failure (nothing tells that every page got out), and before END a job given up.
TEST_F(ClientWithoutServer, OnlyTheServersRecordMakesAJobPrinted) {
  const struct {
    const char* what;
    std::optional<JobOutcomeRecord> outcome;
    bool beforeEnd;
    JobOutcome expected;
  } cases[] = {
      {"printed after END", kvt::MakeOutcome(JOB_OUTCOME_PRINTED, ""), false, JobOutcome::Finished},
      {"no record after END", std::nullopt, false, JobOutcome::Failed},
      {"failed after END", kvt::MakeOutcome(JOB_OUTCOME_FAILED, "page 2: no paper"), false,
       JobOutcome::Failed},
      {"no record before END", std::nullopt, true, JobOutcome::LetGoEarly},
  };
  for (const auto& c : cases) {
    StandInServer server(c.outcome, c.beforeEnd);
    const kvt::frontend::JobResult result = kvt::frontend::SubmitJob(Request());
    EXPECT_EQ(result.outcome, c.expected) << c.what << ": " << result.reason;
    if (c.expected == JobOutcome::Failed) {
      EXPECT_FALSE(result.reason.empty()) << c.what;
    }
    EXPECT_TRUE(std::filesystem::is_empty(scratch_.Path("spool"))) << c.what;
  }
}

}  // namespace
