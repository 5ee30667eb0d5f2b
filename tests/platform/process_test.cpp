// Processes: command-line splitting, and starting real programs without a shell, found on the
// search path or by a system path, inheriting no descriptors and leaving no zombie.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/fifo.h"

namespace {

namespace fs = std::filesystem;
using Arguments = std::vector<std::string>;

TEST(SplitCommandLine, FollowsTheQuotingRules) {
  struct Case {
    const char* line;
    Arguments expected;
  };
  const Case cases[] = {
      {"", {}},
      {" \t ", {}},
      {"prog", {"prog"}},
      {"  prog  a\tb  ", {"prog", "a", "b"}},
      // The program: quotes removed, blanks inside them kept, backslashes literal.
      {R"("C:\Program Files\x.exe" a)", {R"(C:\Program Files\x.exe)", "a"}},
      {R"(C:\a"b c"\d.exe)", {R"(C:\ab c\d.exe)"}},
      {R"(C:\dir\ a)", {R"(C:\dir\)", "a"}},
      {R"(prog\" a)", {R"(prog\ a)"}},  // the backslash does not stop the quote
      // Arguments: quoted parts, empty quotes, quotes in the middle.
      {R"(p "a b" "" c"d e"f)", {"p", "a b", "", "cd ef"}},
      {R"(p "unterminated arg)", {"p", "unterminated arg"}},
      // Backslashes: literal unless before a quote; 2n -> n and the quote acts; 2n+1 -> n and
      // a literal quote.
      {R"(p a\b a\\b a\\\b)", {"p", R"(a\b)", R"(a\\b)", R"(a\\\b)"}},
      {R"(p \"a\" \\"a b" \\\"x)", {"p", R"("a")", R"(\a b)", R"(\"x)"}},
      {R"(p "D:\dir\\" next)", {"p", R"(D:\dir\)", "next"}},
      {R"(p a\\)", {"p", R"(a\\)"}},
      // "" inside a quoted part is one quote, and the part goes on.
      {R"(p "a""b c" d)", {"p", R"(a"b c)", "d"}},
      {R"(p """")", {"p", R"(")"}},
      // The banner program's line: program, switch, quoted path.
      {R"(D:\DRV\BANNER.EXE /F "D:\SPOOL\job 1.prm")",
       {R"(D:\DRV\BANNER.EXE)", "/F", R"(D:\SPOOL\job 1.prm)"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plat::SplitCommandLine(c.line), c.expected) << c.line;
  }
}

const std::string kBinDir = KVT_BIN_DIR;

// Points the report of argv_report at a FIFO for the life of the object.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(setenv("KVT_ARGV_REPORT", fifo_.Path().c_str(), 1), 0);
    savedPath_ = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  }
  void TearDown() override { setenv("PATH", savedPath_.c_str(), 1); }

  // The report of one started child: folder, descriptors, standing, then argv.
  std::vector<std::string> Report() {
    auto report = fifo_.NextReport();
    EXPECT_TRUE(report.has_value()) << "no report from the child";
    if (!report || report->size() < 4) return {};
    return *report;
  }
  static Arguments ArgumentsOf(const std::vector<std::string>& report) {
    return report.size() < 4 ? Arguments{} : Arguments(report.begin() + 4, report.end());
  }

  kvt::test::ReportFifo fifo_;
  std::string savedPath_;
};

TEST_F(ProcessTest, ShellCharactersArriveAsText) {
  const std::string marker = fifo_.Folder() + "/touched";
  const std::string line = kBinDir + "/argv_report a;b \"$(touch " + marker + ")\" | `touch " +
                           marker + "` \"say \\\"hi\\\"\" 'single' > out *";
  ASSERT_TRUE(plat::StartProcess(line)) << plat::ErrorText(plat::LastError());
  EXPECT_TRUE(kvt::test::HasNoChildren()) << "the caller holds a child after the start";
  const auto report = Report();
  EXPECT_EQ(ArgumentsOf(report),
            (Arguments{"a;b", "$(touch " + marker + ")", "|", "`touch", marker + "`",
                       "say \"hi\"", "'single'", ">", "out", "*"}));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(kvt::test::HasNoChildren());
}

TEST_F(ProcessTest, ChildInheritsFolderAndEnvironmentButNoDescriptors) {
  const kvt::test::InheritableDescriptor leaky;  // lacks close-on-exec on purpose
  ASSERT_TRUE(plat::StartProcess(kBinDir + "/argv_report"));
  const auto report = Report();
  ASSERT_FALSE(report.empty());  // the report arrived: KVT_ARGV_REPORT was inherited
  EXPECT_EQ(fs::path(report[0]), fs::current_path());
  // The child lists its descriptors before it opens its report: there must be none.
  EXPECT_EQ(report[1], "") << "inherited descriptors; the test's own was " << leaky.Number();
}

// A server started on a client's behalf: none of the client's terminal, streams or descriptors
// reach it. A plain start keeps the caller's session and streams.
TEST_F(ProcessTest, DetachedStartGetsASessionOfItsOwnAndTheNullDevice) {
  const kvt::test::InheritableDescriptor leaky;
  const std::string ownSession = std::to_string(getsid(0)) + " " + std::to_string(getpgrp());
  ASSERT_TRUE(plat::StartProcess(kBinDir + "/argv_report plain"));
  const auto plain = Report();
  ASSERT_EQ(plain.size(), 5u);
  EXPECT_EQ(plain[2].rfind(ownSession + " ", 0), 0u) << plain[2];

  ASSERT_TRUE(plat::StartDetachedProcess(kBinDir + "/argv_report detached"))
      << plat::ErrorText(plat::LastError());
  const auto detached = Report();
  ASSERT_EQ(detached.size(), 5u);
  EXPECT_EQ(detached[4], "detached");
  EXPECT_EQ(detached[1], "") << "inherited descriptors; the test's own was " << leaky.Number();
  std::istringstream standing(detached[2]);
  long session = 0, group = 0;
  std::string in, out, error;
  standing >> session >> group >> in >> out >> error;
  EXPECT_NE(session, static_cast<long>(getsid(0)));
  EXPECT_EQ(group, session) << "leads a session and a process group of its own";
  EXPECT_NE(group, static_cast<long>(getpgrp()));
  EXPECT_EQ(in, "/dev/null");
  EXPECT_EQ(out, "/dev/null");
  EXPECT_EQ(error, "/dev/null");
  EXPECT_TRUE(kvt::test::HasNoChildren());
}

// A server the caller owns: detached like the server above, but the caller's child until it
// ends it; an id is ended once, and a program that cannot start gives no id.
TEST_F(ProcessTest, OwnedStartIsDetachedAndEndedByItsCaller) {
  const kvt::test::InheritableDescriptor leaky;
  const std::uint32_t owned = plat::StartOwnedProcess(kBinDir + "/argv_report owned");
  ASSERT_NE(owned, 0u) << plat::ErrorText(plat::LastError());
  const auto report = Report();
  ASSERT_EQ(report.size(), 5u);
  EXPECT_EQ(report[1], "") << "inherited descriptors; the test's own was " << leaky.Number();
  EXPECT_TRUE(report[2].ends_with(" /dev/null /dev/null /dev/null")) << report[2];
  EXPECT_TRUE(plat::EndOwnedProcess(owned)) << "the owned process is the caller's child";
  EXPECT_TRUE(kvt::test::HasNoChildren());
  EXPECT_FALSE(plat::EndOwnedProcess(owned)) << "ended twice";
  EXPECT_EQ(plat::StartOwnedProcess(fifo_.Folder() + "/no such program"), 0u);
  EXPECT_EQ(plat::LastError(), plat::Error::NotFound);
}

TEST_F(ProcessTest, BareProgramIsFoundOnThePath) {
  // A file of the name that is not executable comes first; the search goes past it.
  const fs::path decoy = fs::path(fifo_.Folder()) / "argv_report";
  std::ofstream(decoy) << "not a program\n";
  fs::permissions(decoy, fs::perms::owner_read | fs::perms::owner_write);
  const std::string searchPath = "/nonexistent-kvt::" + fifo_.Folder() + ":" + kBinDir;
  ASSERT_EQ(setenv("PATH", searchPath.c_str(), 1), 0);
  ASSERT_TRUE(plat::StartProcess("argv_report \"two words\" x"))
      << plat::ErrorText(plat::LastError());
  const auto report = Report();
  EXPECT_EQ(ArgumentsOf(report), (Arguments{"two words", "x"}));
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(report[3], "argv_report");  // argv[0] as given on the command line
  fs::remove(decoy);
}

TEST_F(ProcessTest, SystemPathIsTurnedIntoAHostPath) {
  plat::SetDriveFolder('Q', kBinDir);
  ASSERT_TRUE(plat::StartProcess(R"(Q:\argv_report "Q:\not\a path")"))
      << plat::ErrorText(plat::LastError());
  // Only the program is a path; the arguments stay as text.
  EXPECT_EQ(ArgumentsOf(Report()), (Arguments{R"(Q:\not\a path)"}));
  plat::SetDriveFolder('Q', "");
}

TEST_F(ProcessTest, ProgramsThatCannotStart) {
  const fs::path folder = fifo_.Folder();
  std::ofstream(folder / "plain.txt") << "text\n";
  std::ofstream(folder / "garbage") << "\x7f" "ELX not really a program";
  fs::permissions(folder / "garbage", fs::perms::owner_all);
  ASSERT_EQ(setenv("PATH", kBinDir.c_str(), 1), 0);
  struct Case {
    std::string line;
    std::uint32_t legacyResult;
  };
  const Case cases[] = {
      {"", 2},
      {"kvt-no-such-program a b", 2},
      {(folder / "missing" / "prog").string(), 2},
      {R"(Y:\unmapped\prog)", 2},
      {(folder / "plain.txt").string(), 5},
      {folder.string(), 5},  // a folder
      {(folder / "garbage").string(), 11},
  };
  for (const Case& c : cases) {
    plat::SetLastError(plat::Error::None);
    EXPECT_FALSE(plat::StartProcess(c.line)) << c.line;
    EXPECT_EQ(plat::LastError(), plat::Error::NotFound) << c.line;
    EXPECT_EQ(plat::LaunchProgram(c.line), c.legacyResult) << c.line;
  }
  EXPECT_TRUE(kvt::test::HasNoChildren());
}

TEST_F(ProcessTest, LegacyLaunchStartsTheProgram) {
  EXPECT_GT(plat::LaunchProgram(kBinDir + "/argv_report legacy"), 31u);
  EXPECT_EQ(ArgumentsOf(Report()), (Arguments{"legacy"}));
}

TEST_F(ProcessTest, StartsFromManyThreadsAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kStartsEach = 5;
  std::vector<std::thread> threads;
  std::vector<int> started(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &started] {
      for (int i = 0; i < kStartsEach; ++i) {
        const std::string line =
            kBinDir + "/argv_report " + std::to_string(t) + "." + std::to_string(i);
        if (plat::StartProcess(line)) ++started[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  int total = 0;
  for (int count : started) total += count;
  ASSERT_EQ(total, kThreads * kStartsEach);
  std::vector<std::string> seen;
  for (int i = 0; i < total; ++i) {
    const auto report = Report();
    ASSERT_EQ(report.size(), 5u);
    EXPECT_EQ(report[1], "") << "inherited descriptors";
    seen.push_back(report[4]);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
  EXPECT_TRUE(kvt::test::HasNoChildren());
}

}  // namespace
