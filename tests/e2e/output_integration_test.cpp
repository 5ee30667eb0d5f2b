// End to end: how kvt writes and opens outputs, through the real kvtsubmit, replay server,
// despooler and sample modules. A job whose FIFO reader takes nothing holds up no other job;
// another user's link in a folder that others may write to is refused, as an output file and as
// a port, with one line that names it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/test_helpers.h"
#include "frontend/processes.h"
#include "tests/replay/support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using kvt::replay::test::Sandbox;
using kvt::test::Child;
using kvt::test::ScopedEnvironment;

const std::string kSubmit = KVT_BIN_DIR "/kvtsubmit";
const std::string kDriverIni = KVT_BIN_DIR "/driver.ini";
constexpr std::size_t kPageHeaderSize = 372;
// Larger than a FIFO holds, so that a job whose FIFO is not read stalls on its first page.
constexpr std::size_t kPageDataSize = 256 * 1024;

std::string SearchPathWithBin() {
  const char* path = std::getenv("PATH");
  return std::string(KVT_BIN_DIR) + ":" + (path ? path : "/usr/bin:/bin");
}

std::size_t Lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Looks at `holds` until it is true, pausing briefly between looks; false after the safety
// time-out. For states that come with no event of their own (a pipe filled, a job listed).
template <typename Condition>
bool Eventually(Condition holds) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kvt::test::kSafetyMs);
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::poll(nullptr, 0, 5);
  }
  return true;
}

class Outputs : public ::testing::Test {
 protected:
  void SetUp() override {
    kvt::test::BecomeSubreaper();
    Child make(kSubmit, {"--make-settings", Settings(), "--ini", kDriverIni, "--model", "1"});
    ASSERT_EQ(make.Wait(), 0) << make.ErrorOutput();
    for (int page = 1; page <= 3; ++page) {
      const std::string path = File("page" + std::to_string(page));
      std::string data(kPageHeaderSize, '\0');
      data.resize(kPageHeaderSize + kPageDataSize, static_cast<char>('a' + page));
      std::ofstream(path, std::ios::binary) << data;
      pages_.push_back("EP:" + path);
    }
    fs::create_directories(File("spool"));
    fs::permissions(File("spool"), fs::perms::owner_all);
  }
  void TearDown() override { kvt::test::KillServerChildren(); }

  std::string File(const std::string& name) const { return sandbox_.Root() + "/" + name; }
  std::string Settings() const { return File("settings"); }

  // kvtsubmit of the three pages to `output` (`-o`, or `-p PRINTER` when `printer` is set).
  std::unique_ptr<Child> Submit(const std::string& output, bool printer = false) {
    std::vector<std::string> arguments = {"--quiet", "--ini", kDriverIni, "--spool",
                                          File("spool"), printer ? "--printer" : "--output",
                                          output, "SD:" + Settings()};
    arguments.insert(arguments.end(), pages_.begin(), pages_.end());
    return std::make_unique<Child>(kSubmit, arguments);
  }

  Sandbox sandbox_;
  ScopedEnvironment path_{"PATH", SearchPathWithBin().c_str()};
  ScopedEnvironment noDisplay_{"DISPLAY", nullptr};
  ScopedEnvironment noWayland_{"WAYLAND_DISPLAY", nullptr};
  std::vector<std::string> pages_;
};

// A job whose FIFO reader opened and reads nothing waits for room within a long stall limit;
// a file job meanwhile goes through its start (the spooler's information) and its writes as if
// alone, instead of waiting for the stalled job's write under the spool mutex.
TEST_F(Outputs, AFileJobPrintsWhileAnotherJobsFifoIsStalled) {
  const ScopedEnvironment longLimit("KVT_STALL_LIMIT_SECONDS", "600");
  const std::string fifo = File("stalled.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const int capacity = ::fcntl(reader, F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  std::unique_ptr<Child> stalled = Submit(fifo);
  // Half full: the job has far more to write, so from here on it waits for room.
  ASSERT_TRUE(Eventually([&] {
    int waiting = 0;
    return ::ioctl(reader, FIONREAD, &waiting) == 0 && waiting >= capacity / 2;
  })) << "the stalled job never wrote into its FIFO";

  std::unique_ptr<Child> file = Submit(File("beside.prn"));
  EXPECT_EQ(file->Wait(), 0) << "the file job waited for the stalled one: "
                             << file->ErrorOutput();
  std::error_code missing;
  EXPECT_GT(fs::file_size(File("beside.prn"), missing), 3 * kPageDataSize) << missing.message();

  // The stalled job goes on once its reader reads.
  std::optional<int> status;
  std::vector<char> drain(1 << 20);
  ASSERT_TRUE(Eventually([&] {
    while (::read(reader, drain.data(), drain.size()) > 0) {
    }
    status = stalled->Wait(0);
    return status.has_value();
  }));
  EXPECT_EQ(status, 0) << stalled->ErrorOutput();
  ::close(reader);
}

// `-o /shared/out.prn` or a port `/shared/proof.prn`, where another user made the name a link
// to the user's file: nothing is written through it, and the user reads which file to remove.
TEST_F(Outputs, AnotherUsersLinkInASharedFolderIsRefusedWithOneLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "a link of another user needs root to make (lchown)";
  const std::string shared = File("shared");
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  const std::string notes = File("notes.txt");
  std::ofstream(notes) << "notes";
  for (const char* name : {"out.prn", "proof.prn"}) {
    const std::string link = shared + "/" + name;
    fs::create_symlink(notes, link);
    ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
  }
  const std::string printers = File("printers.ini");
  std::ofstream(printers) << "[Proof]\nPort=" << shared << "/proof.prn\n";
  const ScopedEnvironment printerFile("KVT_PRINTERS", printers.c_str());

  const struct {
    const char* name;
    std::string output;
    bool printer;
    std::string says;
  } cases[] = {
      {"output file", shared + "/out.prn", false, "the output " + shared + "/out.prn could not"},
      {"port", "Proof", true, "(port " + shared + "/proof.prn)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Child> job = Submit(c.output, c.printer);
    EXPECT_EQ(job->Wait(), 1);
    const std::string& line = job->ErrorOutput();
    EXPECT_EQ(Lines(line), 1u) << line;
    EXPECT_NE(line.find(c.says), std::string::npos) << line;
    EXPECT_NE(line.find("a link that another user made in a folder others may write to"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("remove the link"), std::string::npos) << line;
  }
  std::ifstream in(notes);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "notes");
}

}  // namespace
