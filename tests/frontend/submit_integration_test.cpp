// End to end: the real kvtsubmit drives the real replay server, which kvtsubmit starts through
// the bridge by the name kvcreplay.exe on PATH, against the recording despooler.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "common/object_names.h"
#include "common/server_settings.h"
#include "frontend/processes.h"
#include "platform/mapping.h"
#include "platform/sync.h"
#include "platform/spooler.h"
#include "replay/server.h"
#include "support/private_scheduler.h"
#include "support/tcp_sink.h"
#include "tests/replay/replay_test_helpers.h"
#include "tests/replay/support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using kvt::replay::test::Sandbox;
using kvt::replay::test::SpooledJob;
using kvt::test::Child;

const std::string kSubmit = KVT_BIN_DIR "/kvtsubmit";

class Submit : public ::testing::Test {
 protected:
  void SetUp() override {
    kvt::test::BecomeSubreaper();
    for (const char* name :
         {"PATH", "DISPLAY", "WAYLAND_DISPLAY", "KVT_SAVE_DIALOG_ANSWER", "XDG_RUNTIME_DIR"}) {
      const char* value = std::getenv(name);
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (std::string(KVT_BIN_DIR) + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("KVT_SAVE_DIALOG_ANSWER");

    Child make(kSubmit, {"--make-settings", Settings(), "--ini", sandbox_.IniPath()});
    ASSERT_EQ(make.Wait(), 0) << make.ErrorOutput();
    for (const char* page : {"page1", "page2"}) kvt::replay::test::WritePagePiece(File(page));
  }

  void TearDown() override {
    kvt::test::KillServerChildren();
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  std::string File(const std::string& name) const { return sandbox_.Root() + "/" + name; }
  std::string Settings() const { return File("settings"); }

  std::vector<std::string> JobArguments(const std::vector<std::string>& target,
                                        const std::vector<std::string>& pieces) const {
    std::vector<std::string> arguments = {"--ini", sandbox_.IniPath(), "--spool", sandbox_.Spool()};
    arguments.insert(arguments.end(), target.begin(), target.end());
    arguments.insert(arguments.end(), pieces.begin(), pieces.end());
    return arguments;
  }
  std::vector<std::string> ToFile(const std::string& output) const {
    return JobArguments({"--output", output}, {Settings(), File("page1"), File("page2")});
  }

  // Every server left as a child of the test must end by itself: the one that served after its
  // idle shutdown (0), others at once because one was running already (1).
  void ExpectServersEndByThemselves() {
    bool idleShutdown = false;
    for (int server : kvt::test::ServerChildren()) {
      std::optional<int> status = kvt::test::WaitForExit(server);
      ASSERT_TRUE(status.has_value()) << "server " << server << " keeps running";
      EXPECT_TRUE(*status == 0 || *status == 1) << "server " << server << " ended with " << *status;
      idleShutdown = idleShutdown || *status == 0;
    }
    EXPECT_TRUE(idleShutdown) << "no server ended after an idle shutdown";
  }

  // The recorded calls by their entry name, arguments dropped but for the settings type.
  std::vector<std::string> CallNames() const {
    std::vector<std::string> names;
    for (const std::string& call : sandbox_.Calls()) {
      std::string name = call.substr(0, call.find(' '));
      if (name == "DrvSplSetDevmode") name += " " + call.substr(call.rfind(' ') + 1);
      names.push_back(name);
    }
    return names;
  }

  std::size_t CountOf(const std::string& name) const {
    std::vector<std::string> names = CallNames();
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
  }

  Sandbox sandbox_;
  std::map<std::string, std::optional<std::string>> saved_;
};

const std::vector<std::string> kOneJob = {
    "DrvSplStartDoc", "DrvSplSetDevmode 17", "DrvSplStartPage", "DrvSplEndPage",
    "DrvSplStartPage", "DrvSplEndPage",      "DrvSplEndDoc",    "DrvSplClose",
};

TEST_F(Submit, NormalJobStartsTheServerThatThenGoesIdle) {
  Child submit(kSubmit, ToFile(File("out.prn")));
  ASSERT_EQ(submit.Wait(), 0) << submit.ErrorOutput();
  // No terminal, no progress lines: only the job's id, once the server has been told of it,
  // and the job's name, without --document its first page file's.
  EXPECT_TRUE(std::regex_match(submit.ErrorOutput(),
                               std::regex("kvtsubmit: job J[0-9A-Z]{10} \\(page1\\)\n")))
      << submit.ErrorOutput();

  EXPECT_EQ(CallNames(), kOneJob);
  EXPECT_EQ(sandbox_.Calls().front(), "DrvSplStartDoc handle 0 0x00000001");
  EXPECT_TRUE(fs::exists(File("out.prn")));
  EXPECT_TRUE(fs::is_empty(sandbox_.Spool())) << "record and piece copies are gone";
  ASSERT_FALSE(kvt::test::ServerChildren().empty()) << "kvtsubmit started a server";
  ExpectServersEndByThemselves();
}

TEST_F(Submit, PrinterOutputAndThePrintToFilePort) {
  Child printer(kSubmit, JobArguments({"--printer", Sandbox::kPrinterName},
                                      {Settings(), File("page1"), File("page2")}));
  ASSERT_EQ(printer.Wait(), 0) << printer.ErrorOutput();
  ASSERT_FALSE(sandbox_.Calls().empty());
  EXPECT_EQ(sandbox_.Calls().front().substr(0, 22), "DrvSplStartDoc handle ");
  EXPECT_NE(sandbox_.Calls().front().find("0x00000002"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(sandbox_.PrinterPort()), {}), 1)
      << "the spooler delivered the document to the printer's port";

  // The print-to-file port: headless, the dialog's answer comes from the configuration.
  const std::string chosen = File("chosen.prn");
  ::setenv("KVT_SAVE_DIALOG_ANSWER", chosen.c_str(), 1);
  Child toFile(kSubmit, JobArguments({"--printer", Sandbox::kPrinterName, "--port", "file:"},
                                     {Settings(), File("page1")}));
  ASSERT_EQ(toFile.Wait(), 0) << toFile.ErrorOutput();
  EXPECT_TRUE(fs::exists(chosen));
  EXPECT_EQ(sandbox_.Calls().back(), "DrvSplClose");
  EXPECT_NE(std::find(sandbox_.Calls().begin(), sandbox_.Calls().end(),
                      "DrvSplStartDoc handle 0 0x00000001"),
            sandbox_.Calls().end());

  ::setenv("KVT_SAVE_DIALOG_ANSWER", "", 1);  // cancel
  Child cancelled(kSubmit, JobArguments({"--printer", Sandbox::kPrinterName, "--port", "FILE:"},
                                        {Settings(), File("page1")}));
  EXPECT_EQ(cancelled.Wait(), 1);
  // Without a desktop, the line says how to name the file.
  for (const char* says : {"no output file was chosen", "KVT_SAVE_DIALOG_ANSWER", "--output"}) {
    EXPECT_NE(cancelled.ErrorOutput().find(says), std::string::npos) << cancelled.ErrorOutput();
  }
  ExpectServersEndByThemselves();
}

TEST_F(Submit, JobThatFailsInTheServerExitsNonZeroWithAReason) {
  ::setenv("KVT_RECORDING_FAIL", "DrvSplStartPage:2", 1);
  Child submit(kSubmit, ToFile(File("out.prn")));
  EXPECT_EQ(submit.Wait(), 1);
  ::unsetenv("KVT_RECORDING_FAIL");
  // The job's id, then one line of kvtsubmit's own (the message program started by the server
  // may add its own).
  const std::string& error = submit.ErrorOutput();
  EXPECT_EQ(error.rfind("kvtsubmit: job J", 0), 0u) << error;
  std::size_t ownLines = 0;
  for (std::size_t at = error.find("kvtsubmit:"); at != std::string::npos;
       at = error.find("kvtsubmit:", at + 1)) {
    ++ownLines;
  }
  EXPECT_EQ(ownLines, 2u) << error;  // the job id, then the reason
  // The reason itself, from the server's outcome, with the notice it raised.
  EXPECT_NE(error.find("kvtsubmit: job failed: page 2: the despooler refused it [notice 507"),
            std::string::npos)
      << error;
  // A worker that gives a job up writes "ERROR" before its release closes the despool job, so
  // the calls are counted once the server has ended.
  ExpectServersEndByThemselves();
  EXPECT_EQ(CountOf("DrvSplEndDoc"), 0u);
  EXPECT_EQ(CountOf("DrvSplClose"), 1u);
  std::optional<std::vector<std::string>> notice = sandbox_.NextNotice();
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ((*notice)[3], "507");
}

TEST_F(Submit, TaggedPiecesReachTheDespoolerInOrder) {
  struct Case {
    std::vector<std::string> pieces;
    int exitStatus;
    std::vector<std::string> calls;
  } cases[] = {
      {{"SD:" + Settings(), "EP:" + File("page1"), "RD:" + Settings(), "EP:" + File("page2")},
       0,
       {"DrvSplStartDoc", "DrvSplSetDevmode 17", "DrvSplStartPage", "DrvSplEndPage",
        "DrvSplSetDevmode 18", "DrvSplStartPage", "DrvSplEndPage", "DrvSplEndDoc", "DrvSplClose"}},
      // An abort: the page after it is never passed on and the document is not ended.
      {{Settings(), File("page1"), "AD:", File("page2")},
       1,
       {"DrvSplStartDoc", "DrvSplSetDevmode 17", "DrvSplStartPage", "DrvSplEndPage",
        "DrvSplClose"}},
  };
  for (const Case& c : cases) {
    const std::size_t before = CallNames().size();
    Child submit(kSubmit, JobArguments({"--output", File("out.prn")}, c.pieces));
    EXPECT_EQ(submit.Wait(), c.exitStatus) << submit.ErrorOutput();
    // An abort's release closes the despool job after "ERROR" has told kvtsubmit the end.
    ExpectServersEndByThemselves();
    std::vector<std::string> names = CallNames();
    EXPECT_EQ(std::vector<std::string>(names.begin() + static_cast<long>(before), names.end()),
              c.calls);
  }
}

// The job record and pieces wait in a folder that only their user may write to.
TEST_F(Submit, SpoolFolderIsTheUsersOwn) {
  const std::string runtime = File("run");
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  Child byDefault(kSubmit, {"--ini", sandbox_.IniPath(), "--output", File("out.prn"), Settings(),
                            File("page1")});
  ASSERT_EQ(byDefault.Wait(), 0) << byDefault.ErrorOutput();
  EXPECT_EQ(fs::status(runtime + "/kvtspool").permissions(), fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(runtime + "/kvtspool"));

  const std::string shared = File("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0770), 0);
  fs::create_directory_symlink(sandbox_.Spool(), File("linked"));
  const struct {
    std::string spool;
    const char* says;
  } refused[] = {
      {shared, "may be written by other users"},
      {File("linked"), "is a symbolic link"},
      {Settings(), "is not a folder"},
  };
  for (const auto& c : refused) {
    Child submit(kSubmit, {"--ini", sandbox_.IniPath(), "--spool", c.spool, "--output",
                           File("out.prn"), Settings(), File("page1")});
    EXPECT_EQ(submit.Wait(), 1) << c.spool;
    EXPECT_NE(submit.ErrorOutput().find(c.says), std::string::npos) << submit.ErrorOutput();
  }
  EXPECT_TRUE(fs::is_empty(shared));
  EXPECT_TRUE(fs::is_empty(sandbox_.Spool()));
  ExpectServersEndByThemselves();
}

// A server keeps the settings it was started with. Here the test is the running server, one
// started with another printer file than the client's: the client is refused at once, with one
// line that names the setting and what to do, and announces nothing.
TEST_F(Submit, AClientWithAnotherPrinterFileThanTheServersIsRefused) {
  const plat::OwnedHandle protect(plat::CreateMutex(kvt::kProtectMutexName, false));
  ASSERT_TRUE(protect.Valid());
  const std::string own = std::getenv("KVT_PRINTERS");
  ::setenv("KVT_PRINTERS", File("other-printers.ini").c_str(), 1);
  const plat::OwnedHandle settings(kvt::PublishServerSettings());
  ::setenv("KVT_PRINTERS", own.c_str(), 1);
  ASSERT_TRUE(settings.Valid());
  const plat::OwnedHandle area(plat::CreateFileMapping(plat::kInvalidHandle, plat::kPageReadWrite,
                                                       0xFFFF, kvt::kAnnouncementAreaName));
  ASSERT_TRUE(area.Valid());

  Child submit(kSubmit, JobArguments({"--no-start", "--output", File("out.prn")},
                                     {Settings(), File("page1"), File("page2")}));
  ASSERT_EQ(submit.Wait(), 1);
  const std::string said = submit.ErrorOutput();
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  for (const char* names : {"printer file (KVT_PRINTERS)", "other-printers.ini", "wait until it",
                            "use the same setting"}) {
    EXPECT_NE(said.find(names), std::string::npos) << said;
  }
  const auto* view = static_cast<const unsigned char*>(
      plat::MapViewOfFile(area.get(), plat::kMapRead, 0, 0xFFFF));
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(std::all_of(view, view + 0xFFFF, [](unsigned char b) { return b == 0; }))
      << "nothing announced";
  plat::UnmapViewOfFile(view);
  EXPECT_FALSE(fs::exists(File("out.prn")));
}

TEST_F(Submit, SevenJobsAtOnceAllFinish) {
  constexpr int kJobs = 7;
  std::vector<std::unique_ptr<Child>> submits;
  for (int job = 0; job < kJobs; ++job) {
    submits.push_back(
        std::make_unique<Child>(kSubmit, ToFile(File("out" + std::to_string(job) + ".prn"))));
  }
  for (int job = 0; job < kJobs; ++job) {
    EXPECT_EQ(submits[job]->Wait(), 0) << "job " << job << ": " << submits[job]->ErrorOutput();
    EXPECT_TRUE(fs::exists(File("out" + std::to_string(job) + ".prn")));
  }
  for (const std::string& call : kOneJob) {
    std::size_t perJob = static_cast<std::size_t>(std::count(kOneJob.begin(), kOneJob.end(), call));
    EXPECT_EQ(CountOf(call), perJob * kJobs) << call;
  }
  EXPECT_TRUE(fs::is_empty(sandbox_.Spool()));
  ExpectServersEndByThemselves();
}

// Opens the write end of `fifo` once a reader has opened it: the sign that kvtsubmit, which
// blocks there, has come to that piece. -1 after the safety time-out.
int OpenWhenReaderArrives(const std::string& fifo) {
  std::promise<int> writerOpened;
  std::thread writer([&] { writerOpened.set_value(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC)); });
  std::future<int> opened = writerOpened.get_future();
  if (opened.wait_for(std::chrono::milliseconds(kvt::test::kSafetyMs)) != std::future_status::ready) {
    int unblock = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // frees the writer
    writer.join();
    ::close(unblock);
    ::close(opened.get());
    return -1;
  }
  writer.join();
  return opened.get();
}

// Consumed pieces stay the user's until the job has printed: a job that fails, or a file named
// twice, leaves every one where it was. A job that prints removes them (a link, not its
// target), and names in one line one that could not be removed, the job printed all the same.
TEST_F(Submit, ConsumedPiecesAreRemovedOnlyOnceTheJobPrinted) {
  auto consuming = [this](const std::string& output, const std::vector<std::string>& pieces) {
    std::vector<std::string> arguments = JobArguments({"--output", output}, pieces);
    arguments.insert(arguments.begin(), "--consume");
    return arguments;
  };
  const std::vector<std::string> pieces = {Settings(), File("page1"), File("page2")};
  auto expectAllThere = [this, &pieces](const std::string& after) {
    for (const std::string& piece : pieces) {
      EXPECT_TRUE(fs::exists(piece)) << piece << " is gone after " << after;
    }
    EXPECT_EQ(fs::file_size(Settings()), 1216u) << after;
  };

  Child twice(kSubmit, consuming(File("twice.prn"), {Settings(), File("page1"), File("./page1")}));
  EXPECT_EQ(twice.Wait(), 2) << twice.ErrorOutput();
  EXPECT_NE(twice.ErrorOutput().find(File("./page1") + " is named twice"), std::string::npos)
      << twice.ErrorOutput();
  expectAllThere("a file named twice");
  ::setenv("KVT_RECORDING_FAIL", "DrvSplStartPage:2", 1);
  Child failed(kSubmit, consuming(File("failed.prn"), pieces));
  EXPECT_EQ(failed.Wait(), 1) << failed.ErrorOutput();
  expectAllThere("a failed job");
  ExpectServersEndByThemselves();  // the server that fails every job
  ::unsetenv("KVT_RECORDING_FAIL");

  fs::rename(File("page2"), File("page2 target"));
  fs::create_symlink(File("page2 target"), File("page2"));
  Child printed(kSubmit, consuming(File("printed.prn"), pieces));
  ASSERT_EQ(printed.Wait(), 0) << printed.ErrorOutput();
  for (const std::string& piece : pieces) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(piece))) << piece << " was not consumed";
  }
  EXPECT_TRUE(fs::exists(File("page2 target"))) << "a link's target is not the piece";
  EXPECT_TRUE(fs::is_empty(sandbox_.Spool()));

  // While the job waits for its FIFO piece, its first page is replaced by a folder.
  Child make(kSubmit, {"--make-settings", Settings(), "--ini", sandbox_.IniPath()});
  ASSERT_EQ(make.Wait(), 0) << make.ErrorOutput();
  kvt::replay::test::WritePagePiece(File("page1"));
  const std::string fifo = File("slow");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Child kept(kSubmit, consuming(File("kept.prn"), {Settings(), File("page1"), fifo}));
  const int writeEnd = OpenWhenReaderArrives(fifo);
  ASSERT_GE(writeEnd, 0) << kept.ErrorOutput();
  fs::remove(File("page1"));
  fs::create_directory(File("page1"));
  const std::string page(400, 'p');
  ASSERT_EQ(::write(writeEnd, page.data(), page.size()), static_cast<ssize_t>(page.size()));
  ::close(writeEnd);
  EXPECT_EQ(kept.Wait(), 0) << kept.ErrorOutput();
  EXPECT_NE(kept.ErrorOutput().find("kvtsubmit: warning: the job printed, but the consumed piece " +
                                    File("page1") + " could not be removed ("),
            std::string::npos)
      << kept.ErrorOutput();
  EXPECT_FALSE(fs::exists(Settings()));
  EXPECT_FALSE(fs::exists(fifo));
  ExpectServersEndByThemselves();
}

// The third piece of these jobs is a FIFO that kvtsubmit copies when its turn comes: it
// blocks there after the job has been announced and its first pieces listed.
TEST_F(Submit, AFrontEndKilledInMidJobIsLetGo) {
  const std::string fifo = File("endless");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Child submit(kSubmit, JobArguments({"--output", File("out.prn")},
                                     {Settings(), File("page1"), fifo, File("page2")}));
  int writeEnd = OpenWhenReaderArrives(fifo);
  ASSERT_GE(writeEnd, 0) << "kvtsubmit never reached its third piece: " << submit.ErrorOutput();

  ASSERT_FALSE(kvt::test::ServerChildren().empty());
  submit.Kill();
  EXPECT_EQ(submit.Wait(), 128 + SIGKILL);
  ::close(writeEnd);

  // Only a server that lets the job go can reach its idle shutdown.
  for (int server : kvt::test::ServerChildren()) {
    ASSERT_TRUE(kvt::test::WaitForExit(server).has_value()) << "the server holds the dead front end's job";
  }
  EXPECT_EQ(CountOf("DrvSplEndDoc"), 0u);
  EXPECT_EQ(CountOf("DrvSplStartDoc"), CountOf("DrvSplClose"));
}

// The server that a kvtsubmit starts keeps nothing of it: not its error output (a pipe reaches
// its end when kvtsubmit exits, while the server serves on), not its session or process group.
TEST_F(Submit, TheServerItStartsKeepsNothingOfIt) {
  const std::string fifo = File("slow");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Child starter(kSubmit, JobArguments({"--output", File("out.prn")},
                                      {Settings(), File("page1"), fifo}));
  int writeEnd = OpenWhenReaderArrives(fifo);
  ASSERT_GE(writeEnd, 0) << "kvtsubmit never reached its third piece: " << starter.ErrorOutput();
  const std::vector<int> servers = kvt::test::ServerChildren();
  ASSERT_EQ(servers.size(), 1u);
  const std::optional<kvt::test::Standing> server = kvt::test::StandingOf(servers[0]);
  ASSERT_TRUE(server.has_value());
  EXPECT_NE(server->session, static_cast<int>(::getsid(0)));
  EXPECT_NE(server->group, static_cast<int>(::getpgrp()));

  // A job of the test's own keeps the server busy once the starter has gone.
  SpooledJob held(sandbox_, "JHELD", kvt::replay::test::FileOutput(File("held.prn")));
  held.FrontEnd().Deliver({held.Piece("S", "SD")});
  ASSERT_TRUE(kvt::replay::test::Announce({"JHELD"}));
  ASSERT_TRUE(held.FrontEnd().WaitFinishedOpening());

  const std::string page(400, 'p');
  ASSERT_EQ(::write(writeEnd, page.data(), page.size()), static_cast<ssize_t>(page.size()));
  ::close(writeEnd);
  ASSERT_EQ(starter.Wait(), 0) << starter.ErrorOutput();
  EXPECT_TRUE(starter.ErrorOutputEnded()) << "the server holds kvtsubmit's error output";
  EXPECT_FALSE(kvt::test::WaitForExit(servers[0], 0).has_value()) << "the server serves on";

  held.FrontEnd().Deliver({held.Piece("P1", "EP"), "END"});
  ASSERT_TRUE(held.FrontEnd().WaitLetGo());
  ExpectServersEndByThemselves();
  EXPECT_EQ(CountOf("DrvSplEndDoc"), 2u);
}

// Ctrl-C in one kvtsubmit (SIGINT to its process group, as a terminal sends it) aborts its job
// through the protocol and removes its files; the server it started and another client's job
// run on.
TEST_F(Submit, CtrlCAbortsItsOwnJobOnly) {
  const std::string ownSpool = File("own-spool");
  ASSERT_EQ(::mkdir(ownSpool.c_str(), 0700), 0);
  const std::string slowA = File("slowA");
  const std::string slowB = File("slowB");
  ASSERT_EQ(::mkfifo(slowA.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(slowB.c_str(), 0600), 0);
  const Child::Options asAShellJob{.ownProcessGroup = true};
  Child interrupted(kSubmit,
                    {"--ini", sandbox_.IniPath(), "--spool", ownSpool, "--output", File("a.prn"),
                     Settings(), File("page1"), slowA},
                    asAShellJob);
  int writeA = OpenWhenReaderArrives(slowA);
  ASSERT_GE(writeA, 0) << interrupted.ErrorOutput();
  Child other(kSubmit, JobArguments({"--output", File("b.prn")}, {Settings(), File("page1"), slowB}),
              asAShellJob);
  int writeB = OpenWhenReaderArrives(slowB);
  ASSERT_GE(writeB, 0) << other.ErrorOutput();
  const std::vector<int> servers = kvt::test::ServerChildren();
  ASSERT_EQ(servers.size(), 1u);

  ASSERT_EQ(::kill(-interrupted.Pid(), SIGINT), 0);
  const std::string page(400, 'p');
  // The copy under way finishes; then the job is aborted.
  ASSERT_EQ(::write(writeA, page.data(), page.size()), static_cast<ssize_t>(page.size()));
  ::close(writeA);
  EXPECT_EQ(interrupted.Wait(), 130) << interrupted.ErrorOutput();
  EXPECT_NE(interrupted.ErrorOutput().find("interrupted; the job was aborted"), std::string::npos)
      << interrupted.ErrorOutput();
  EXPECT_TRUE(fs::is_empty(ownSpool)) << "the interrupted job's files are gone";
  EXPECT_FALSE(fs::exists(File("a.prn")) && !fs::is_empty(File("a.prn")));
  EXPECT_FALSE(kvt::test::WaitForExit(servers[0], 0).has_value()) << "the server runs on";

  ASSERT_EQ(::write(writeB, page.data(), page.size()), static_cast<ssize_t>(page.size()));
  ::close(writeB);
  EXPECT_EQ(other.Wait(), 0) << other.ErrorOutput();
  ExpectServersEndByThemselves();
  // Whether the interrupted job was opened depends on how far its worker had come.
  EXPECT_EQ(CountOf("DrvSplEndDoc"), 1u) << "the interrupted job ends without an end of document";
  EXPECT_EQ(CountOf("DrvSplStartDoc"), CountOf("DrvSplClose"));
  EXPECT_FALSE(sandbox_.NextNotice(0)) << "an aborted job raises no notice";
}

// A killed client leaves its job's files in the spool folder. Other jobs leave them alone while
// a live job of another client uses that folder (nothing tells whose they are), also a job that
// names the folder another way and meets the live job in no object namespace; the first job
// once no live job uses it removes them.
TEST_F(Submit, LeftoversOfKilledJobsAreSweptOnceNoLiveJobUsesTheFolder) {
  auto spoolFiles = [this] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(sandbox_.Spool())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  };
  const std::set<std::string> before = spoolFiles();
  const std::string liveFifo = File("live-slow");
  ASSERT_EQ(::mkfifo(liveFifo.c_str(), 0600), 0);
  Child live(kSubmit, JobArguments({"--output", File("live.prn")},
                                   {Settings(), File("page1"), liveFifo}));
  const int liveWrite = OpenWhenReaderArrives(liveFifo);
  ASSERT_GE(liveWrite, 0) << live.ErrorOutput();
  const std::set<std::string> liveFiles = spoolFiles();

  const std::string killedFifo = File("killed-slow");
  ASSERT_EQ(::mkfifo(killedFifo.c_str(), 0600), 0);
  Child killed(kSubmit, JobArguments({"--output", File("killed.prn")},
                                     {Settings(), File("page1"), killedFifo}));
  const int killedWrite = OpenWhenReaderArrives(killedFifo);
  ASSERT_GE(killedWrite, 0) << killed.ErrorOutput();
  killed.Kill();
  ::close(killedWrite);
  // Old enough for any sweep: only the live job's hold keeps them.
  auto age = [this](const std::set<std::string>& names) {
    for (const std::string& name : names) {
      std::error_code ignored;
      fs::last_write_time(sandbox_.Spool() + name,
                          fs::file_time_type::clock::now() - std::chrono::minutes(1), ignored);
    }
  };
  age(spoolFiles());
  fs::create_directory_symlink(sandbox_.Root(), File("alias"));
  const std::string otherObjects = File("other-objects");
  ASSERT_EQ(::mkdir(otherObjects.c_str(), 0700), 0);
  const std::string objects = ::getenv("KVT_OBJECT_DIR");
  ::setenv("KVT_OBJECT_DIR", otherObjects.c_str(), 1);
  const std::string alias =
      File("alias/") + fs::path(sandbox_.Spool()).parent_path().filename().string();
  Child meanwhile(kSubmit, {"--ini", sandbox_.IniPath(), "--spool", alias, "--output",
                            File("meanwhile.prn"), Settings(), File("page1"), File("page2")});
  ASSERT_EQ(meanwhile.Wait(), 0) << meanwhile.ErrorOutput();
  ::setenv("KVT_OBJECT_DIR", objects.c_str(), 1);
  std::set<std::string> leftovers = spoolFiles();
  for (const std::string& name : liveFiles) leftovers.erase(name);
  EXPECT_FALSE(leftovers.empty()) << "the killed client's files were removed under a live job";

  const std::string page(400, 'p');
  ASSERT_EQ(::write(liveWrite, page.data(), page.size()), static_cast<ssize_t>(page.size()));
  ::close(liveWrite);
  EXPECT_EQ(live.Wait(), 0) << live.ErrorOutput() << " (the live job lost its files?)";
  ExpectServersEndByThemselves();  // the server has let the killed client's job go, too

  age(leftovers);
  Child next(kSubmit, ToFile(File("next.prn")));
  ASSERT_EQ(next.Wait(), 0) << next.ErrorOutput();
  EXPECT_EQ(spoolFiles(), before);
}

TEST_F(Submit, AServerKilledWithSigkillFailsItsJobAndTheNextJobStartsANewOne) {
  // The worker holds inside the first page's end: it has taken pieces (a job it had not taken
  // would be announced again).
  sandbox_.HoldCall("DrvSplEndPage");
  Child submit(kSubmit, ToFile(File("out.prn")));
  ASSERT_TRUE(sandbox_.WaitForHeldCall()) << submit.ErrorOutput();
  ::unsetenv("KVT_RECORDING_HOLD");  // the next job's server holds nothing

  // The server has a job in hand, so it cannot have ended by itself.
  std::vector<int> killed = kvt::test::ServerChildren();
  ASSERT_FALSE(killed.empty());
  for (int server : killed) {
    ASSERT_EQ(::kill(server, SIGKILL), 0);
    EXPECT_EQ(kvt::test::WaitForExit(server), 128 + SIGKILL);
  }
  EXPECT_EQ(submit.Wait(), 1) << "the front end does not wait for good";
  EXPECT_NE(submit.ErrorOutput().find("went away"), std::string::npos) << submit.ErrorOutput();

  // Nothing of the killed server makes the next job believe that a server runs.
  Child next(kSubmit, ToFile(File("next.prn")));
  ASSERT_EQ(next.Wait(), 0) << next.ErrorOutput();
  EXPECT_TRUE(fs::exists(File("next.prn")));
  EXPECT_EQ(CountOf("DrvSplEndDoc"), 1u);
  std::vector<int> replacement = kvt::test::ServerChildren();
  EXPECT_FALSE(replacement.empty()) << "the next job started a server of its own";
  for (int server : replacement) {
    EXPECT_EQ(std::count(killed.begin(), killed.end(), server), 0) << "a killed server is back";
  }
  ExpectServersEndByThemselves();
}

// Holds the in-process server at the first step of its idle shutdown, its announcement area
// still there, until Release().
class IdleShutdownHold {
 public:
  IdleShutdownHold() { kvt::replay::SetIdleShutdownHookForTesting(&Hold, this); }
  ~IdleShutdownHold() {
    Release();
    kvt::replay::SetIdleShutdownHookForTesting(nullptr, nullptr);
  }
  IdleShutdownHold(const IdleShutdownHold&) = delete;
  IdleShutdownHold& operator=(const IdleShutdownHold&) = delete;

  bool WaitUntilHeld() {
    return held_.get_future().wait_for(std::chrono::milliseconds(kvt::test::kSafetyMs)) ==
           std::future_status::ready;
  }
  void Release() {
    if (!released_.exchange(true)) go_.set_value();
  }

 private:
  static void Hold(void* self) {
    auto* hold = static_cast<IdleShutdownHold*>(self);
    hold->held_.set_value();
    hold->goFuture_.wait();
  }

  std::promise<void> held_;
  std::promise<void> go_;
  std::shared_future<void> goFuture_ = go_.get_future().share();
  std::atomic<bool> released_{false};
};

// The piece event of the only job whose objects are in the namespace folder, found by its
// object file's name ("e-evtORVEL" + id); kNoHandle when there is none.
plat::Handle OpenTheJobsPieceEvent() {
  const std::string prefix = "e-" + std::string(kvt::kPieceEventBase);
  for (const auto& entry : std::filesystem::directory_iterator(std::getenv("KVT_OBJECT_DIR"))) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) {
      return plat::OpenEvent((kvt::kPieceEventBase + name.substr(prefix.size())).c_str());
    }
  }
  return plat::kNoHandle;
}

void WritePageAndClose(int writeEnd) {
  const std::string page(400, 'p');
  EXPECT_EQ(::write(writeEnd, page.data(), page.size()), static_cast<ssize_t>(page.size()));
  ::close(writeEnd);
}

// A job announced while the server is at the first step of its idle shutdown is lost with that
// server. The client announces it again, to the server that another client has started
// meanwhile and keeps busy, and prints without waiting for that other job.
TEST_F(Submit, AJobAnnouncedIntoAnEndingServerIsAnnouncedAgainToTheNextOne) {
  IdleShutdownHold hold;
  kvt::replay::test::ServerThread ending;
  ASSERT_TRUE(hold.WaitUntilHeld());
  const std::string lastA = File("lastA");
  ASSERT_EQ(::mkfifo(lastA.c_str(), 0600), 0);
  Child lost(kSubmit, JobArguments({"--output", File("a.prn")}, {Settings(), File("page1"), lastA}));
  // Announced, its first pieces listed; it copies its last piece, and does not look further.
  const int writeA = OpenWhenReaderArrives(lastA);
  ASSERT_GE(writeA, 0) << lost.ErrorOutput();
  hold.Release();
  ASSERT_EQ(ending.Join(), 1) << "the held server ends idle, the job untaken";
  // The signal of the listed batch went with the server that ended: the client must give it
  // again to the next server's worker, which waits for it before it looks at the channel.
  const plat::OwnedHandle pieceEvent(OpenTheJobsPieceEvent());
  ASSERT_TRUE(pieceEvent.Valid());
  plat::ResetEvent(pieceEvent.get());

  const std::string lastB = File("lastB");
  ASSERT_EQ(::mkfifo(lastB.c_str(), 0600), 0);
  Child busy(kSubmit, JobArguments({"--output", File("b.prn")}, {Settings(), File("page1"), lastB}));
  const int writeB = OpenWhenReaderArrives(lastB);
  ASSERT_GE(writeB, 0) << busy.ErrorOutput();
  ASSERT_EQ(kvt::test::ServerChildren().size(), 1u) << "the other client started a server";

  WritePageAndClose(writeA);
  EXPECT_EQ(lost.Wait(kvt::test::kSafetyMs / 3), 0)
      << "the job waits behind the other client's: " << lost.ErrorOutput();
  WritePageAndClose(writeB);
  EXPECT_EQ(busy.Wait(), 0) << busy.ErrorOutput();
  ExpectServersEndByThemselves();
  // Each job printed once: the lost one was not announced twice to a live server.
  EXPECT_EQ(CountOf("DrvSplStartDoc"), 2u);
  EXPECT_EQ(CountOf("DrvSplEndDoc"), 2u);
  EXPECT_EQ(CountOf("DrvSplEndPage"), 4u);
}

// Once the server that took a job's pieces is gone, its client fails at once with that reason,
// also while another server runs for another client's job.
TEST_F(Submit, AClientWhoseServerDiedDoesNotWaitForAnotherServer) {
  sandbox_.HoldCall("DrvSplEndPage");
  Child orphaned(kSubmit, ToFile(File("out.prn")));
  ASSERT_TRUE(sandbox_.WaitForHeldCall()) << orphaned.ErrorOutput();
  ::unsetenv("KVT_RECORDING_HOLD");
  // Stopped, the client cannot see its server die before the other server is up.
  ASSERT_EQ(::kill(orphaned.Pid(), SIGSTOP), 0);
  for (int server : kvt::test::ServerChildren()) {
    ASSERT_EQ(::kill(server, SIGKILL), 0);
    EXPECT_EQ(kvt::test::WaitForExit(server), 128 + SIGKILL);
  }
  const std::string last = File("last");
  ASSERT_EQ(::mkfifo(last.c_str(), 0600), 0);
  Child busy(kSubmit, JobArguments({"--output", File("b.prn")}, {Settings(), File("page1"), last}));
  const int writeEnd = OpenWhenReaderArrives(last);
  ASSERT_GE(writeEnd, 0) << busy.ErrorOutput();
  ASSERT_EQ(kvt::test::ServerChildren().size(), 1u) << "the other client started a server";

  ASSERT_EQ(::kill(orphaned.Pid(), SIGCONT), 0);
  EXPECT_EQ(orphaned.Wait(kvt::test::kSafetyMs / 3), 1)
      << "the client waits on another server: " << orphaned.ErrorOutput();
  EXPECT_NE(orphaned.ErrorOutput().find("went away"), std::string::npos) << orphaned.ErrorOutput();
  WritePageAndClose(writeEnd);
  EXPECT_EQ(busy.Wait(), 0) << busy.ErrorOutput();
  ExpectServersEndByThemselves();
}

TEST_F(Submit, UsageErrorsExitWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"--output", "x", Settings(), "--ini"},                         // --ini without a file
      {"--ini", "i", "--output", "x", "--printer", "p", Settings()},  // two targets
      {"--ini", "i", "--output", "x"},                                // no pieces
      {"--ini", "i", "--output", "x", "--bogus", Settings()},
      {"--ini", "i", "--output", "x", "XX:", Settings(), "EP:"},      // a tag without its file
      {"--ini", "i", "--make-settings", "s", "--form-output", "70000"},
  };
  for (const std::vector<std::string>& arguments : cases) {
    Child usage(kSubmit, arguments);
    EXPECT_EQ(usage.Wait(), 2) << arguments.back() << ": " << usage.ErrorOutput();
    // One line that says what is wrong and where to look, not the whole help.
    const std::string& error = usage.ErrorOutput();
    EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
    EXPECT_NE(error.find("try 'kvtsubmit --help'"), std::string::npos) << error;
  }
  Child help(kSubmit, {"--help"});
  EXPECT_EQ(help.Wait(), 0);
  EXPECT_TRUE(kvt::test::ServerChildren().empty());
}

// A printer of the printer file that names a queue of a private CUPS scheduler: the server
// opens it through the spooler and hands the scheduler's job to the despooler. The recording
// despooler writes no printer data, so the document ends empty and its job is cancelled; with
// the real despooler the job's bytes reach the queue's network printer.
TEST_F(Submit, PrinterOutputThroughACupsQueue) {
  std::string whyNot;
  std::unique_ptr<kvt::test::PrivateScheduler> scheduler =
      kvt::test::PrivateScheduler::Start("", &whyNot);
  if (!scheduler) GTEST_SKIP() << "no private CUPS scheduler: " << whyNot;
  kvt::test::TcpSink sink;
  std::string output;
  ASSERT_EQ(kvt::test::PrivateScheduler::Run(
                {"lpadmin", "-p", "kvt", "-E", "-v",
                 "socket://127.0.0.1:" + std::to_string(sink.Port()), "-m", "raw"},
                &output),
            0)
      << output;
  std::ofstream(sandbox_.Root() + "/printers.ini", std::ios::app)
      << "[Cups Printer]\nCupsDestination=kvt\n";

  Child submit(kSubmit, JobArguments({"--printer", "Cups Printer", "--document", "through CUPS"},
                                     {Settings(), File("page1"), File("page2")}));
  ASSERT_EQ(submit.Wait(), 0) << submit.ErrorOutput();
  EXPECT_EQ(CallNames(), kOneJob);
  // "DrvSplStartDoc handle <job id> 0x00000002 mode 0"
  const std::string startDoc = sandbox_.Calls().front();
  ASSERT_EQ(startDoc.substr(0, 22), "DrvSplStartDoc handle ");
  EXPECT_NE(startDoc.find(" 0x00000002 "), std::string::npos) << startDoc;
  const unsigned long job = std::stoul(startDoc.substr(22));
  EXPECT_EQ(scheduler->JobState(static_cast<int>(job)), 7);

  const plat::Handle printer = plat::OpenPrinter("Cups Printer");
  ASSERT_NE(printer, plat::kNoHandle);
  plat::JobInfo info{};
  EXPECT_TRUE(plat::GetJobInfo(printer, static_cast<std::uint32_t>(job), &info));
  EXPECT_STREQ(info.documentName, "through CUPS");
  plat::ClosePrinter(printer);
  ExpectServersEndByThemselves();
}

// What kvtsubmit can tell by itself about the INI file it is given, it tells before anything
// is submitted: one line, exit 1, no server started.
TEST_F(Submit, IniFileIsCheckedBeforeTheJobIsSubmitted) {
  const std::string section = "[User Mode Printer Driver Information]\n";
  kvt::replay::test::WriteText(File("no-message.ini"), section + "UMDModule95=despooler.so\n");
  kvt::replay::test::WriteText(File("no-despooler.ini"), section + "DispMsgModule=kvtmsg\n");
  const struct {
    std::string ini;
    const char* says;
  } cases[] = {
      {File("missing.ini"), "cannot read the INI file"},
      {File("no-message.ini"), "names no message program (DispMsgModule"},
      {File("no-despooler.ini"), "names no despooler (UMDModule95"},
  };
  for (const auto& c : cases) {
    Child submit(kSubmit, {"--ini", c.ini, "--spool", sandbox_.Spool(), "--output",
                           File("out.prn"), Settings(), File("page1")});
    EXPECT_EQ(submit.Wait(), 1) << c.ini;
    const std::string& error = submit.ErrorOutput();
    EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  EXPECT_TRUE(kvt::test::ServerChildren().empty());
  EXPECT_TRUE(fs::is_empty(sandbox_.Spool()));
}

// What kvtsubmit can tell by itself about the pieces, the output and the printer, it tells
// before anything is submitted: one line that says what to do, exit 1, no server started,
// nothing left in the spool folder.
TEST_F(Submit, RefusesWhatCannotPrintBeforeSubmitting) {
  kvt::replay::test::WriteText(File("random.set"), std::string(1216, 'r'));
  kvt::replay::test::WriteText(File("short.set"), std::string("ORVELPrintDriver") + "x");
  kvt::replay::test::WriteText(File("15 bytes"), "fifteen bytes!!");
  kvt::replay::test::WriteText(File("372 bytes"), std::string(372, 'p'));
  kvt::replay::test::WriteText(File("empty"), "");
  kvt::replay::test::WriteText(File("printers.ini"), "[Office]\nPort=" + File("office/") +
                                                         "\n[Proof]\nPort=" + File("gone/proof.prn") +
                                                         "\n");
  fs::create_directory(File("folder"));
  const std::string section = "[User Mode Printer Driver Information]\n";
  kvt::replay::test::WriteText(File("gone.ini"),
                               section + "UMDModule95=kvtdespool.so\nDispMsgModule=kvtmsg\n");
  // The INI file's last module key names a module that is not there (beside the sample INI,
  // whose modules it names too).
  const std::string lastKeyIni = fs::path(sandbox_.IniPath()).parent_path() / "LAST KEY.INI";
  kvt::replay::test::WriteText(
      lastKeyIni,
      std::string(std::istreambuf_iterator<char>(std::ifstream(sandbox_.IniPath()).rdbuf()), {}) +
          "OutputModuleI_QTRX3=no-such-module.so\n");
  const struct {
    std::vector<std::string> arguments;  // after --ini, --spool
    std::string says;
  } cases[] = {
      {{"-o", File("out.prn"), File("page1"), File("page2")}, "is no settings piece"},
      {{"-o", File("out.prn"), "EP:" + File("page1")}, "the first piece must be a settings piece"},
      {{"-o", File("out.prn"), "RD:" + Settings(), File("page1")}, "the first piece must be a settings piece"},
      {{"-o", File("out.prn"), File("random.set"), File("page1")}, "make one with kvtsubmit --make-settings"},
      {{"-o", File("out.prn"), File("short.set"), File("page1")}, "is no settings piece"},
      {{"-o", File("out.prn"), Settings(), File("15 bytes")}, "is 15 bytes: a page piece starts with 372"},
      {{"-o", File("out.prn"), Settings(), File("372 bytes")}, "give --raw-pages"},
      {{"-o", File("out.prn"), "--raw-pages", Settings(), File("empty")}, "is empty"},
      {{"-o", File("out.prn"), Settings(), File("missing")}, "cannot read piece " + File("missing") + ":"},
      {{"-o", File("out.prn"), Settings(), File("folder")}, "is a folder, not a file"},
      {{"-o", File("nowhere/out.prn"), Settings(), File("page1")}, "of the output file does not exist"},
      {{"-o", File("folder"), Settings(), File("page1")}, "is a folder; name a file in it"},
      {{"-p", "Nobody", Settings(), File("page1")}, "has no printer 'Nobody'"},
      {{"-p", "Office", Settings(), File("page1")}, "is in a folder that does not exist (" + File("office/") + "); make it first"},
      {{"-p", "Proof", Settings(), File("page1")}, "(" + File("gone") + "); make it first, or mend the printer file"},
      {{"--ini", File("folder"), "-o", File("out.prn"), Settings(), File("page1")}, "--ini names the folder"},
      {{"--ini", File("gone.ini"), "-o", File("out.prn"), Settings(), File("page1")}, "which does not exist"},
      {{"--ini", lastKeyIni, "-o", File("out.prn"), Settings(), File("page1")}, "names OutputModuleI_QTRX3=" + fs::path(lastKeyIni).parent_path().string() + "/no-such-module.so, which does not exist"},
  };
  ::setenv("KVT_PRINTERS", File("printers.ini").c_str(), 1);
  for (const auto& c : cases) {
    std::vector<std::string> arguments = {"--ini", sandbox_.IniPath(), "--spool", sandbox_.Spool()};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    Child submit(kSubmit, arguments);
    EXPECT_EQ(submit.Wait(), 1) << c.says;
    const std::string& error = submit.ErrorOutput();
    EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  ::unsetenv("KVT_PRINTERS");

  // An object folder that others may enter is told at once, not as a server that never comes up.
  const std::string objects = ::getenv("KVT_OBJECT_DIR");
  fs::create_directory(File("open objects"));
  fs::permissions(File("open objects"), fs::perms::owner_all | fs::perms::group_read |
                                            fs::perms::group_exec | fs::perms::others_read |
                                            fs::perms::others_exec);
  ::setenv("KVT_OBJECT_DIR", File("open objects").c_str(), 1);
  Child submit(kSubmit, JobArguments({"-o", File("out.prn")}, {Settings(), File("page1")}));
  EXPECT_EQ(submit.Wait(), 1);
  ::setenv("KVT_OBJECT_DIR", objects.c_str(), 1);
  EXPECT_EQ(std::count(submit.ErrorOutput().begin(), submit.ErrorOutput().end(), '\n'), 1)
      << submit.ErrorOutput();
  EXPECT_NE(submit.ErrorOutput().find("run chmod 700"), std::string::npos) << submit.ErrorOutput();

  EXPECT_TRUE(kvt::test::ServerChildren().empty());
  EXPECT_TRUE(fs::is_empty(sandbox_.Spool()));
  EXPECT_FALSE(fs::exists(File("out.prn")));
}

// On a terminal, the progress counts the pieces the server has taken, up to all of them.
TEST_F(Submit, ProgressOnATerminalCountsThePiecesDelivered) {
  std::vector<std::string> pieces = {Settings()};
  for (int page = 0; page < 10; ++page) pieces.push_back(File("page1"));
  Child submit(kSubmit, JobArguments({"--output", File("out.prn")}, pieces),
               Child::Options{.errorToTerminal = true});
  ASSERT_EQ(submit.Wait(), 0) << submit.ErrorOutput();
  std::vector<std::size_t> counts;
  const std::string prefix = "kvtsubmit: ";
  std::istringstream lines(submit.ErrorOutput());
  for (std::string line; std::getline(lines, line, '\r');) {
    std::size_t delivered = 0, total = 0;
    if (line.rfind(prefix, 0) != 0 ||
        std::sscanf(line.c_str() + prefix.size(), "%zu of %zu pieces delivered", &delivered,
                    &total) != 2) {
      continue;
    }
    EXPECT_EQ(total, pieces.size()) << line;
    counts.push_back(delivered);
  }
  ASSERT_FALSE(counts.empty()) << submit.ErrorOutput();
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end())) << submit.ErrorOutput();
  EXPECT_EQ(counts.back(), pieces.size()) << submit.ErrorOutput();
  ExpectServersEndByThemselves();
}

TEST_F(Submit, JobWithoutAPageWarnsThatNothingWasPrinted) {
  Child submit(kSubmit, JobArguments({"--output", File("out.prn")}, {Settings()}));
  EXPECT_EQ(submit.Wait(), 0) << submit.ErrorOutput();
  EXPECT_NE(submit.ErrorOutput().find("warning: the job had settings but no page; nothing was "
                                      "printed"),
            std::string::npos)
      << submit.ErrorOutput();
  EXPECT_TRUE(CallNames().empty());
  ExpectServersEndByThemselves();
}

}  // namespace
