// The kvtdecode program: its listings of a stream file and of standard input, a damaged file
// named with its offset, and its exit codes.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bridge/scratch_space.h"
#include "job_stream_samples.h"

namespace kvt::decode::testing {
namespace {

struct DecodeRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

class KvtdecodeProgramTest : public ::testing::Test {
 protected:
  // Runs kvtdecode with `arguments` (shell words; the test's paths need no quoting).
  DecodeRun Decode(const std::string& arguments) const {
    const std::string errPath = scratch_.Path("stderr");
    const std::string command =
        std::string(KVT_BIN_DIR) + "/kvtdecode " + arguments + " 2>" + errPath;
    DecodeRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) != 0;) {
      run.out.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream err(errPath);
    std::ostringstream text;
    text << err.rdbuf();
    run.err = text.str();
    return run;
  }

  std::string StreamFile(const Bytes& bytes) const {
    const std::string path = scratch_.Path("job.prn");
    test::WriteBytes(path, bytes);
    return path;
  }

  test::ScratchSpace scratch_;
};

TEST_F(KvtdecodeProgramTest, ListsAStreamAsJsonLinesOrReadably) {
  const std::string file = StreamFile(ReferenceStream());
  const DecodeRun json = Decode("--json " + file);
  EXPECT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(json.out.substr(0, json.out.find('\n')), R"({"event":"command","text":"@JOB","offset":0})");
  EXPECT_NE(json.out.find(R"({"event":"page","name":"P1.TMP","size":3,"sha256":"ba7816bf)"),
            std::string::npos);
  // command, open, sheet, two pages, close and the end summary.
  EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 7);

  const DecodeRun piped = Decode("--json - < " + file);
  EXPECT_EQ(piped.exitCode, 0) << piped.err;
  EXPECT_EQ(piped.out, json.out);

  const DecodeRun readable = Decode(file);
  EXPECT_EQ(readable.exitCode, 0) << readable.err;
  EXPECT_NE(readable.out.find("settings openings 1, sheets 1, pages 2, blank pages 1"),
            std::string::npos)
      << readable.out;
}

TEST_F(KvtdecodeProgramTest, NamesTheOffsetOfADamagedStream) {
  Bytes stream = ReferenceStream();
  stream.resize(kRefClose);
  const std::string file = StreamFile(stream);
  const DecodeRun run = Decode("--json " + file);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("damaged at byte 129: the stream ends while settings 7 are open"),
            std::string::npos)
      << run.err;
  // What came before the break is listed (command, open, sheet, two pages), with no summary.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 5);
  EXPECT_EQ(run.out.find(R"("event":"end")"), std::string::npos) << run.out;
}

TEST_F(KvtdecodeProgramTest, ExitCodes) {
  const std::string empty = StreamFile({});
  const std::string text = StreamFile({'a', ' ', 'l', 'e', 't', 't', 'e', 'r', '\n'});
  const std::string locked = scratch_.Path("locked.prn");
  test::WriteBytes(locked, ReferenceStream());
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  // A user who may read anything (root) opens it all the same; that row is then left out.
  const bool lockedIsUnreadable = !std::ifstream(locked);
  const struct {
    std::string arguments;
    int exitCode;
    const char* output;  // a part of the standard or error output
  } cases[] = {
      {"--help", 0, "usage: kvtdecode"},
      {"--version", 0, "kvtdecode "},
      {"", 2, "give exactly one FILE"},
      {"a b", 2, "give exactly one FILE"},
      {"--yaml x", 2, "unknown option --yaml"},
      {scratch_.Path("missing"), 1, "missing: no such file; check the name"},
      {scratch_.Folder(), 1, "is a folder; name a job stream file in it"},
      {locked, 1, "locked.prn: permission denied"},
      {empty, 1, "no job stream"},
      {"- < " + empty, 1, "-: no job stream"},
      {text, 1, "no job stream (text lines alone"},
  };
  for (const auto& c : cases) {
    if (c.arguments == locked && !lockedIsUnreadable) continue;
    SCOPED_TRACE(c.arguments);
    const DecodeRun run = Decode(c.arguments);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_NE((run.out + run.err).find(c.output), std::string::npos) << run.out << run.err;
  }
}

}  // namespace
}  // namespace kvt::decode::testing
