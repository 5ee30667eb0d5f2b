// The front-end client's own decisions, without a server: requests it refuses, job ids, and a
// job with no server to take it.
#include <gtest/gtest.h>

#include <set>

#include "bridge/scratch_space.h"
#include "frontend/client.h"
#include "platform/handle.h"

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

}  // namespace
