// End to end: every job goes through the real kvtsubmit, the replay server it starts, the
// despooler, the output channel and the substitute modules named in the build's sample driver
// INI. The job stream in the output file is read back with kvtdecode's reader: the test checks
// which pages reach the printer, in which order, under which settings, with their data intact.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/test_helpers.h"
#include "frontend/processes.h"
#include "modules/kvtdecode/sha256.h"
#include "modules/kvtdecode/stream_reader.h"
#include "platform/handle.h"
#include "platform/registry.h"
#include "tests/replay/support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using kvt::replay::test::Sandbox;
using kvt::test::Child;

const std::string kSubmit = KVT_BIN_DIR "/kvtsubmit";
const std::string kDriverIni = KVT_BIN_DIR "/driver.ini";
const std::string kKvtreg = KVT_BIN_DIR "/kvtreg";
constexpr std::size_t kPageHeaderSize = 372;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Digest(std::string_view bytes) {
  kvt::decode::Sha256 sha;
  sha.Update({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
  return sha.HexDigest();
}

// Writes the decoded stream as one token per event: "{C:N" settings opened with copies word C
// and N pages per sheet, the page's number (by its data's digest), "_" a blank page, "}"
// settings closed. Job-language lines are left out; a page with unknown data is "?".
class Summary final : public kvt::decode::EventSink {
 public:
  explicit Summary(const std::map<std::string, int>& pageByDigest) : pageByDigest_(pageByDigest) {}

  void Open(const kvt::decode::OpenEvent& event) override {
    Add("{" + std::to_string(event.copies) + ":" + std::to_string(event.pagesPerSheet));
  }
  void PageStart(const kvt::decode::PageEvent& event) override {
    blank_ = event.Blank();
    named_ = !event.name.empty();
  }
  void PageData(std::span<const unsigned char> bytes) override { sha_.Update(bytes); }
  void PageEnd() override {
    const std::string digest = sha_.HexDigest();
    if (blank_) {
      Add(named_ ? "_named" : "_");
      return;
    }
    const auto page = pageByDigest_.find(digest);
    Add(page == pageByDigest_.end() || !named_ ? "?" : std::to_string(page->second));
  }
  void Close(const kvt::decode::CloseEvent&) override { Add("}"); }
  void Line(const kvt::decode::LineEvent&) override {}

  const std::string& Text() const { return text_; }

 private:
  void Add(const std::string& token) { text_ += (text_.empty() ? "" : " ") + token; }

  const std::map<std::string, int>& pageByDigest_;
  kvt::decode::Sha256 sha_;
  bool blank_ = false;
  bool named_ = false;
  std::string text_;
};

// One job of the table. `pieces` names them in order: "S0" the settings made from settings[0]
// as the job's first settings, "R1" settings[1] as a replacement, "3" page 3.
struct JobCase {
  const char* name;
  std::vector<std::vector<std::string>> settings;
  std::vector<std::string> pieces;
  const char* expected;  // the Summary of the printed stream
  bool form = false;     // the output goes into the form module's file
  bool rawPages = false;  // page files of data alone, submitted with --raw-pages
  bool consume = false;  // submitted with --consume: the pieces are moved, not copied
};

std::vector<std::string> Pages(int count) {
  std::vector<std::string> pieces = {"S0"};
  for (int page = 1; page <= count; ++page) pieces.push_back(std::to_string(page));
  return pieces;
}

std::string SearchPathWithBin() {
  const char* path = std::getenv("PATH");
  return std::string(KVT_BIN_DIR) + ":" + (path ? path : "/usr/bin:/bin");
}

class PrintJob : public ::testing::Test {
 protected:
  void SetUp() override {
    kvt::test::BecomeSubreaper();
    fs::create_directory(Forms());
  }
  void TearDown() override { kvt::test::KillServerChildren(); }

  std::string Forms() const { return sandbox_.Root() + "/forms"; }

  Sandbox sandbox_;
  // kvtsubmit starts the server as kvcreplay.exe from the search path.
  kvt::test::ScopedEnvironment path_{"PATH", SearchPathWithBin().c_str()};
  kvt::test::ScopedEnvironment forms_{"KVT_FORM_FOLDER", Forms().c_str()};
  kvt::test::ScopedEnvironment noDisplay_{"DISPLAY", nullptr};
  kvt::test::ScopedEnvironment noWayland_{"WAYLAND_DISPLAY", nullptr};
};

// A job's files: its settings pieces, pages with data of their own, a spool folder, an output.
class JobFiles {
 public:
  JobFiles(const std::string& root, const JobCase& job)
      : folder_(root + "/" + job.name), rawPages_(job.rawPages), consume_(job.consume) {
    fs::create_directories(folder_ + "/spool");
    for (std::size_t i = 0; i < job.settings.size(); ++i) {
      // Model 1 is one the sample driver's resource module describes (the job-language hook
      // needs its model data).
      std::vector<std::string> arguments = {"--make-settings", Settings(i), "--ini", kDriverIni,
                                            "--model", "1"};
      arguments.insert(arguments.end(), job.settings[i].begin(), job.settings[i].end());
      Child make(kSubmit, arguments);
      makeStatus_ = std::max(makeStatus_, make.Wait().value_or(-1));
      makeErrors_ += make.ErrorOutput();
    }
    for (const std::string& piece : job.pieces) {
      if (piece[0] == 'S' || piece[0] == 'R') {
        arguments_.push_back((piece[0] == 'S' ? "SD:" : "RD:") + Settings(std::stoul(piece.substr(1))));
        continue;
      }
      const int page = std::stoi(piece);
      // Room for the page header, then data that differs from page to page and job to job.
      std::string data;
      for (int line = 0; data.size() < 3000u + 97u * page; ++line) {
        data += std::string(job.name) + " page " + std::to_string(page) + " line " +
                std::to_string(line) + "\n";
      }
      const std::string path = folder_ + "/page" + piece;
      std::ofstream(path, std::ios::binary)
          << std::string(job.rawPages ? 0 : kPageHeaderSize, '\0') << data;
      pageByDigest_[Digest(data)] = page;
      arguments_.push_back("EP:" + path);
    }
  }

  // To the output file, or through the spooler's `printer`.
  std::vector<std::string> SubmitArguments(const std::string& printer = "") const {
    std::vector<std::string> arguments = {"--ini", kDriverIni, "--spool", Spool(),
                                          printer.empty() ? "--output" : "--printer",
                                          printer.empty() ? Output() : printer,
                                          "--document", folder_};
    if (rawPages_) arguments.push_back("--raw-pages");
    if (consume_) arguments.push_back("--consume");
    arguments.insert(arguments.end(), arguments_.begin(), arguments_.end());
    return arguments;
  }

  std::string Settings(std::size_t i) const { return folder_ + "/settings" + std::to_string(i); }
  std::string Spool() const { return folder_ + "/spool"; }
  std::string Output() const { return folder_ + "/out.prn"; }
  int MakeStatus() const { return makeStatus_; }
  const std::string& MakeErrors() const { return makeErrors_; }

  // The Summary of a job stream; "damaged at N: why" when the reader refuses it.
  std::string Decode(const std::string& stream) const {
    Summary summary(pageByDigest_);
    kvt::decode::MemorySource source(
        {reinterpret_cast<const unsigned char*>(stream.data()), stream.size()});
    if (auto error = kvt::decode::ReadJobStream(source, summary)) {
      return summary.Text() + " damaged at " + std::to_string(error->offset) + ": " + error->reason;
    }
    return summary.Text();
  }

 private:
  std::string folder_;
  bool rawPages_;
  bool consume_;
  std::vector<std::string> arguments_;
  std::map<std::string, int> pageByDigest_;
  int makeStatus_ = 0;
  std::string makeErrors_;
};

const std::vector<std::string> kTwoUp = {"--pages-per-sheet", "2"};

// All jobs are submitted at once, so one replay server takes them all (at most six replay at a
// time), and each is checked once every kvtsubmit has ended.
TEST_F(PrintJob, TheDecodedOutputListsThePagesOfEachLayoutInOrder) {
  const std::vector<JobCase> jobs = {
      {"one-up", {{}}, Pages(3), "{1:1 1 2 3 }"},
      {"two-up", {kTwoUp}, Pages(3), "{1:2 1 2 3 _ }"},
      {"four-up", {{"--pages-per-sheet", "4"}}, Pages(5), "{1:4 1 2 3 4 5 _ _ _ }"},
      {"one-up-double", {{"--double-sheet"}}, Pages(3), "{1:2 1 2 3 _ }"},
      {"two-up-double", {{"--pages-per-sheet", "2", "--double-sheet"}}, Pages(5),
       "{1:4 1 2 3 4 5 _ _ _ }"},
      {"four-up-double", {{"--pages-per-sheet", "4", "--double-sheet"}}, Pages(3),
       "{1:8 1 2 3 _ _ _ _ _ }"},
      // Arranged sheets, reordered before they close: 2, 1 on two pages; 3, 2, 1, 4 or
      // 2, 3, 4, 1 on four; the last sheet filled with blank pages first.
      {"arranged-two", {{"--arranged", "0"}}, Pages(3), "{1:2 2 1 _ 3 }"},
      {"arranged-four-0", {{"--arranged", "0", "--double-sheet"}}, Pages(6),
       "{1:4 3 2 1 4 _ 6 5 _ }"},
      {"arranged-four-3", {{"--arranged", "3", "--double-sheet"}}, Pages(5),
       "{1:4 2 3 4 1 _ _ _ 5 }"},
      {"reverse-one-up", {{"--reverse"}}, Pages(3), "{1:1 3 2 1 }"},
      {"reverse-two-up", {{"--pages-per-sheet", "2", "--reverse"}}, Pages(3), "{1:2 3 _ 1 2 }"},
      // Collated copies are made by the despooler (the module is told 1 copy); without
      // collation the copies word reaches the module unchanged.
      {"collated", {{"--pages-per-sheet", "2", "--copies", "2", "--collate"}}, Pages(3),
       "{1:2 1 2 3 _ } {1:2 1 2 3 _ }"},
      {"uncollated", {{"--copies", "2"}}, Pages(2), "{2:1 1 2 }"},
      {"reverse-collated", {{"--reverse", "--copies", "2", "--collate"}}, Pages(3),
       "{1:1 3 2 1 } {1:1 3 2 1 }"},
      // Pieces handed over whole: each page is read for both copies before it goes.
      {"reverse-collated-consumed", {{"--reverse", "--copies", "2", "--collate"}}, Pages(3),
       "{1:1 3 2 1 } {1:1 3 2 1 }", false, true},
      // A change in mid-document completes the sheet and starts a segment under the new
      // settings; a replacement that changes nothing the despooler compares is dropped.
      {"settings-change", {kTwoUp, {}}, {"S0", "1", "2", "3", "R1", "4", "5"},
       "{1:2 1 2 3 _ } {1:1 4 5 }"},
      {"unchanged-replacement", {kTwoUp, {"--pages-per-sheet", "2", "--model", "2"}},
       {"S0", "1", "R1", "2", "3"}, "{1:2 1 2 3 _ }"},
      {"two-changes-in-a-row", {kTwoUp, {}, {"--pages-per-sheet", "4"}},
       {"S0", "1", "R1", "R2", "2"}, "{1:2 1 _ } {1:4 2 _ _ _ }"},
      // Form output: the first page only, one copy, written from the offset the form module
      // put into the form file's first four bytes.
      {"form", {{"--form-output", "2", "--form-value", "300", "--copies", "3", "--collate"}},
       Pages(3), "{1:1 1 }", true},
  };

  std::vector<std::unique_ptr<JobFiles>> files;
  std::vector<std::unique_ptr<Child>> submits;
  for (const JobCase& job : jobs) {
    files.push_back(std::make_unique<JobFiles>(sandbox_.Root(), job));
    ASSERT_EQ(files.back()->MakeStatus(), 0) << job.name << ": " << files.back()->MakeErrors();
  }
  for (const auto& job : files) submits.push_back(std::make_unique<Child>(kSubmit, job->SubmitArguments()));

  for (std::size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(jobs[i].name);
    const JobFiles& job = *files[i];
    ASSERT_EQ(submits[i]->Wait(), 0) << submits[i]->ErrorOutput();
    std::string stream = ReadFile(job.Output());
    if (jobs[i].form) {
      EXPECT_EQ(stream, "") << "the output went into the form file instead";
      std::vector<fs::path> forms(fs::directory_iterator(Forms()), {});
      ASSERT_EQ(forms.size(), 1u);
      const std::string form = ReadFile(forms[0].string());
      ASSERT_GE(form.size(), 300u);
      EXPECT_EQ(form.substr(0, 9), std::string("\x2c\x01\0\0FORM ", 9)) << "offset 300, preamble";
      // The preamble's zero fill ends at the offset, where the job's output begins.
      EXPECT_EQ(form[299], '\0');
      stream = form.substr(300);
    }
    EXPECT_EQ(job.Decode(stream), jobs[i].expected);
    EXPECT_TRUE(fs::is_empty(job.Spool())) << "no piece, index or settings file is left";
    if (jobs[i].consume) {
      EXPECT_FALSE(fs::exists(job.Settings(0))) << "a piece was not consumed";
    }
  }
}

// A printer job has a driver and so a registry key: its start runs the daily erase, which
// removes an old signed temporary file of the despooler from the temp folder and leaves an
// unsigned one.
TEST_F(PrintJob, TheFirstPrinterJobOfADayErasesStaleSignedFiles) {
  const std::string temp = sandbox_.Root() + "/temp";
  fs::create_directory(temp);
  kvt::test::ScopedEnvironment tmpdir("TMPDIR", temp.c_str());
  const auto twoDaysAgo = fs::file_time_type::clock::now() - std::chrono::hours(48);
  for (const auto& [name, content] : {std::pair{"DSP1A2B.tmp", "ORVELPrintDriver index"},
                                      std::pair{"DSP3C4D.tmp", "not signed at all here"}}) {
    std::ofstream(temp + "/" + name, std::ios::binary) << content;
    fs::last_write_time(temp + "/" + name, twoDaysAgo);
  }
  // The last erase on 1 January 2001 (little-endian words: year, month, day of week, day, ...).
  Child setDate(kKvtreg, {"set", "SOFTWARE\\ORVEL\\PRINTER\\Test Driver",
                                        "LastEraseTime", "binary",
                                        "D1070100010001000000000000000000"});
  ASSERT_EQ(setDate.Wait(), 0) << setDate.ErrorOutput();

  const JobCase job = {"printed", {{}}, Pages(1), "{1:1 1 }"};
  const JobFiles files(sandbox_.Root(), job);
  ASSERT_EQ(files.MakeStatus(), 0) << files.MakeErrors();
  Child submit(kSubmit, files.SubmitArguments(Sandbox::kPrinterName));
  ASSERT_EQ(submit.Wait(), 0) << submit.ErrorOutput();

  EXPECT_FALSE(fs::exists(temp + "/DSP1A2B.tmp"));
  EXPECT_TRUE(fs::exists(temp + "/DSP3C4D.tmp"));
  std::vector<fs::path> printed(fs::directory_iterator(sandbox_.PrinterPort()), {});
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(files.Decode(ReadFile(printed[0].string())), job.expected);
}

// Plain page files: kvtsubmit adds the header room, and every byte of each file is printed.
TEST_F(PrintJob, RawPagesPrintByteForByte) {
  JobCase job = {"raw pages", {kTwoUp}, Pages(3), "{1:2 1 2 3 _ }"};
  job.rawPages = true;
  const JobFiles files(sandbox_.Root(), job);
  ASSERT_EQ(files.MakeStatus(), 0) << files.MakeErrors();
  Child submit(kSubmit, files.SubmitArguments());
  ASSERT_EQ(submit.Wait(), 0) << submit.ErrorOutput();
  EXPECT_EQ(files.Decode(ReadFile(files.Output())), job.expected);
}

// The job-language lines of a sound stream; "damaged" when the reader refuses it.
std::vector<std::string> JobLanguageLines(const std::string& stream) {
  struct Lines final : kvt::decode::EventSink {
    void Open(const kvt::decode::OpenEvent&) override {}
    void PageStart(const kvt::decode::PageEvent&) override {}
    void PageData(std::span<const unsigned char>) override {}
    void PageEnd() override {}
    void Close(const kvt::decode::CloseEvent&) override {}
    void Line(const kvt::decode::LineEvent& event) override { lines.push_back(event.text); }
    std::vector<std::string> lines;
  } sink;
  kvt::decode::MemorySource source(
      {reinterpret_cast<const unsigned char*>(stream.data()), stream.size()});
  if (kvt::decode::ReadJobStream(source, sink)) return {"damaged"};
  return sink.lines;
}

// A job printed to a file carries its document name in the job stream as a printer job does:
// the name given, or else its first page file's name; a name that could end the line or forge a
// command stays inside its quotes on one line.
TEST_F(PrintJob, AFileJobNamesItsDocumentInTheJobStream) {
  const struct {
    const char* name;
    std::optional<std::string> document;  // nullopt: no --document
    std::string shown;
  } cases[] = {
      {"named", "Quarterly report", "DOCUMENT=\"Quarterly report\""},
      {"awkward", "say \"hi\"\n@KVT JOB END Gr\xC3\xBC\xC3\x9F""e",
       "DOCUMENT=\"say ?hi??@KVT JOB END Gr\xC3\xBC\xC3\x9F""e\""},
      {"unnamed", std::nullopt, "DOCUMENT=\"page1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const JobCase job = {c.name, {{}}, Pages(1), ""};
    const JobFiles files(sandbox_.Root(), job);
    ASSERT_EQ(files.MakeStatus(), 0) << files.MakeErrors();
    std::vector<std::string> arguments = files.SubmitArguments();
    const auto document = std::find(arguments.begin(), arguments.end(), "--document");
    if (c.document) {
      document[1] = *c.document;
    } else {
      arguments.erase(document, document + 2);
    }
    Child submit(kSubmit, arguments);
    ASSERT_EQ(submit.Wait(), 0) << submit.ErrorOutput();
    const std::vector<std::string> lines = JobLanguageLines(ReadFile(files.Output()));
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines[1].starts_with("@KVT JOB START ID=0 " + c.shown + " USER=\"")) << lines[1];
    EXPECT_EQ(lines[1].find("USER=\"\""), std::string::npos) << "the user is named too";
    EXPECT_TRUE(lines[2].starts_with("@KVT JOB END ID=0 PAGES=")) << lines[2];
  }
}

// A technician captures a job with the registry switch set by kvtreg; the real server and
// despooler put its pieces into the capture file instead of printing them. kvtsubmit then
// replays the capture, and the job prints exactly as it does when submitted directly.
TEST_F(PrintJob, ACapturedJobReplaysToTheSamePagesAsWhenPrintedDirectly) {
  const JobCase job = {"captured", {kTwoUp, {}}, {"S0", "1", "2", "R1", "3"},
                       "{1:2 1 2 } {1:1 3 }"};
  const JobFiles files(sandbox_.Root(), job);
  ASSERT_EQ(files.MakeStatus(), 0) << files.MakeErrors();
  const std::string key = "SOFTWARE\\ORVEL\\PRINTER\\KVCLUE";
  const std::string capture = sandbox_.Root() + "/customer job.cap";
  for (const std::vector<std::string>& set : {std::vector<std::string>{"set", key, "KVCLUE", "dword", "1"},
                                              {"set", key, "KVCLUEFILE", "sz", capture}}) {
    Child kvtreg(kKvtreg, set);
    ASSERT_EQ(kvtreg.Wait(), 0) << kvtreg.ErrorOutput();
  }

  // Nothing printed: not exit 0, and the line says where the job went.
  Child captured(kSubmit, files.SubmitArguments());
  ASSERT_EQ(captured.Wait(), 1) << captured.ErrorOutput();
  EXPECT_NE(captured.ErrorOutput().find("diverted the job into " + capture), std::string::npos)
      << captured.ErrorOutput();
  EXPECT_FALSE(fs::exists(files.Output())) << "a captured job prints nothing";
  EXPECT_TRUE(fs::is_empty(files.Spool())) << "every piece went into the capture";
  const plat::Handle clue = plat::OpenKey(key.c_str(), plat::kKeyRead);
  std::uint32_t value = 1;
  EXPECT_TRUE(clue != plat::kNoHandle && plat::ReadNumber(clue, "KVCLUE", &value));
  if (clue != plat::kNoHandle) plat::CloseKey(clue);
  EXPECT_EQ(value, 0u) << "only one job is captured";
  ASSERT_TRUE(fs::exists(capture + ".index"));

  Child direct(kSubmit, files.SubmitArguments());
  ASSERT_EQ(direct.Wait(), 0) << direct.ErrorOutput();
  const std::string printed = ReadFile(files.Output());
  EXPECT_EQ(files.Decode(printed), job.expected);

  const std::string replayOutput = sandbox_.Root() + "/replayed.prn";
  Child replay(kSubmit, {"--ini", kDriverIni, "--spool", files.Spool(), "--output", replayOutput,
                         "--from-capture", capture});
  ASSERT_EQ(replay.Wait(), 0) << replay.ErrorOutput();
  EXPECT_EQ(files.Decode(ReadFile(replayOutput)), files.Decode(printed));
  EXPECT_TRUE(fs::is_empty(files.Spool())) << "the rebuilt pieces are gone with the job";
}

// A job written into a bundle on one machine and printed from it on another (another driver
// INI path, another spool folder) prints the same pages as its pieces do; a bundle cut short
// prints nothing and leaves nothing in the spool folder.
TEST_F(PrintJob, ABundlePrintsTheSamePagesAsItsPieces) {
  const JobCase job = {"bundled", {kTwoUp, {}}, {"S0", "1", "2", "R1", "3"},
                       "{1:2 1 2 } {1:1 3 }"};
  const JobFiles files(sandbox_.Root(), job);
  ASSERT_EQ(files.MakeStatus(), 0) << files.MakeErrors();
  std::vector<std::string> arguments = files.SubmitArguments();
  const std::string bundle = sandbox_.Root() + "/job.kvtjob";
  std::vector<std::string> bundling = {"--bundle", bundle};
  bundling.insert(bundling.end(), arguments.end() - static_cast<long>(job.pieces.size()),
                  arguments.end());
  Child made(kSubmit, bundling);
  ASSERT_EQ(made.Wait(), 0) << made.ErrorOutput();

  const std::string output = sandbox_.Root() + "/from-bundle.prn";
  Child printed(kSubmit, {"--ini", kDriverIni, "--spool", files.Spool(), "--output", output,
                          "--from-bundle", bundle});
  ASSERT_EQ(printed.Wait(), 0) << printed.ErrorOutput();
  EXPECT_EQ(files.Decode(ReadFile(output)), job.expected);
  EXPECT_TRUE(fs::is_empty(files.Spool())) << "the unpacked pieces are gone with the job";

  fs::resize_file(bundle, fs::file_size(bundle) - 1);
  fs::remove(output);
  Child damaged(kSubmit, {"--ini", kDriverIni, "--spool", files.Spool(), "--output", output,
                          "--from-bundle", bundle});
  ASSERT_EQ(damaged.Wait(), 1);
  EXPECT_NE(damaged.ErrorOutput().find("kvtsubmit: the bundle " + bundle + " is damaged at byte "),
            std::string::npos)
      << damaged.ErrorOutput();
  EXPECT_FALSE(fs::exists(output));
  EXPECT_TRUE(fs::is_empty(files.Spool()));
}

// A printer job whose launch word asks for the banner hand-off: the server passes the top bit
// of the output kind, and the despooler starts the banner that the sample driver's status
// monitor names, with a complete parameter file.
TEST_F(PrintJob, BannerHandOffReachesTheBannerProgram) {
  const std::string record = sandbox_.Root() + "/banner";
  fs::create_directory(record);
  kvt::test::LineFifo done(record + "/done");
  const kvt::test::ScopedEnvironment recordFolder("KVT_BANNER_RECORD", record.c_str());
  const std::string printers = sandbox_.Root() + "/banner-printers.ini";
  std::ofstream(printers) << "[Banner Printer]\nPort=" << sandbox_.PrinterPort()
                          << "\nDriver=Vantra LX 1200\nDriverFolder=" << KVT_BIN_DIR << "/\n";
  const kvt::test::ScopedEnvironment printerFile("KVT_PRINTERS", printers.c_str());

  const JobCase job = {"banner", {{}}, Pages(1), "{1:1 1 }"};
  JobFiles files(sandbox_.Root(), job);
  ASSERT_EQ(files.MakeStatus(), 0) << files.MakeErrors();
  std::vector<std::string> arguments = files.SubmitArguments();
  const auto output = std::find(arguments.begin(), arguments.end(), "--output");
  ASSERT_NE(output, arguments.end());
  *output = "--printer";
  *(output + 1) = "Banner Printer";
  arguments.insert(arguments.begin(), {"--launch-word", "2"});
  Child submit(kSubmit, arguments);
  ASSERT_EQ(submit.Wait(), 0) << submit.ErrorOutput();

  ASSERT_TRUE(done.NextLines(1).has_value()) << "the banner program never ran";
  const std::string received = ReadFile(record + "/arguments");
  EXPECT_EQ(received.substr(received.find('\n') + 1, 3), "/F\n") << received;  // one per line
  const std::string parameters = ReadFile(record + "/parameters");
  EXPECT_EQ(parameters.substr(0, 4), "/P \"") << parameters;
  EXPECT_NE(parameters.find("\"\n/BE\n/BH \""), std::string::npos) << parameters;
  EXPECT_EQ(parameters.substr(parameters.size() - 3), std::string("\"\n\0", 3)) << parameters;
  std::vector<fs::path> delivered(fs::directory_iterator(sandbox_.PrinterPort()), {});
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(files.Decode(ReadFile(delivered[0].string())), job.expected);
}

}  // namespace
