// The local spooler: printers from the configuration file, documents delivered whole to a
// folder, a file or a device, nothing delivered when a document fails or is abandoned, and the
// printer, job and driver information that the despooler asks for.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/fault_injection.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/paths.h"
#include "platform/spooler.h"
#include "printer_handle.h"
#include "support/fifo.h"

namespace {

using kvt_test::Printer;
using kvt_test::WriteWhole;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, which the tests use to show that nothing
// arrived.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Replaces the whole contents, creating the file if needed; failures are not reported.
void WriteAll(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Every entry of a folder, hidden ones included, sorted.
std::vector<std::string> Entries(const fs::path& folder) {
  std::vector<std::string> names;
  // The throwing directory_iterator raises filesystem_error on a missing folder, which is why
  // SpoolLeftovers checks for existence first.
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string Pattern(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  // `%` binds tighter than `+`, so byte i is seed + (i*7 % 251): for seed 'a', byte 40 is 'a' +
  // 29.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7 % 251);
  return bytes;
}


// The effective user's name as the account database gives it, or the number without an entry.
std::string ExpectedUserName() {
  // In the Uid line the first number is the real id and the second the effective one, which is the
  // one kept.
  std::ifstream status("/proc/self/status");
  std::string uid;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Uid:")) {
      std::istringstream fields(line.substr(4));
      std::string real;
      fields >> real >> uid;
    }
  }
  std::ifstream passwd("/etc/passwd");
  // Lines of /etc/passwd are name:password:uid:..., so field 2 is matched against the uid and
  // field 0 returned.
  for (std::string line; std::getline(passwd, line);) {
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, ':');) fields.push_back(field);
    if (fields.size() > 2 && fields[2] == uid) return fields[0];
  }
  return uid;
}

// Tuples compare field by field from the year down, so EXPECT_LE can order two SystemTime values.
auto TimeKey(const plat::SystemTime& t) {
  return std::tuple(t.year, t.month, t.day, t.hour, t.minute, t.second, t.milliseconds);
}

class LocalSpooler : public ::testing::Test {
 protected:
  // Each test gets its own random root; the environment points the system folder, state folder and
  // printer configuration into it, and drive Q maps to root/drive so Q:\OUT means root/drive/OUT.
  void SetUp() override {
    std::random_device random;
    root_ = fs::temp_directory_path() /
            ("kvt-spooler-" + std::to_string(random()) + "-" + std::to_string(random()));
    fs::create_directories(root_ / "out");
    fs::create_directories(root_ / "system");
    fs::create_directories(root_ / "drive" / "OUT");
    setenv("KVT_SYSTEM_FOLDER", (root_ / "system").c_str(), 1);
    setenv("XDG_STATE_HOME", (root_ / "system" / "state").c_str(), 1);
    setenv("KVT_PRINTERS", (root_ / "printers.ini").c_str(), 1);
    plat::SetDriveFolder('Q', (root_ / "drive").string());
    // The standard printers must be in place before any test opens one, and the handle baseline is
    // taken only after all setup.
    WriteConfig("");
    baselineHandles_ = plat::OpenHandleCount();
  }

  void TearDown() override {
    // Clearing faults keeps an injected failure that no call consumed from reaching the next test;
    // the other variables are overwritten by the next SetUp.
    unsetenv("XDG_STATE_HOME");
    plat::testing::ClearFaults();
    plat::SetDriveFolder('Q', "");
    EXPECT_EQ(plat::OpenHandleCount(), baselineHandles_) << "a handle was left open";
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // What documents left in the user's spool folder (the state folder's spool/, for devices).
  std::vector<std::string> SpoolLeftovers() const {
    // XDG_STATE_HOME is root/system/state, so the spooler's state lives under state/kvt.
    const fs::path spool = root_ / "system" / "state" / "kvt" / "spool";
    return fs::exists(spool) ? Entries(spool) : std::vector<std::string>{};
  }

  // The standard printers, then `extra` sections.
  void WriteConfig(const std::string& extra) {
    // The text mixes CRLF and LF line ends and starts with a ';' line, so the reader must accept
    // both. The sections give one printer per kind of port: folder, file, drive path, FILE:, a
    // named port, a missing folder (trailing '/'), a file in a missing folder, two devices, and a
    // section with no Port.
    WriteAll(root_ / "printers.ini",
             "; printers of the tests\r\n"
             "[Folder Printer]\r\n"
             "Port=" + (root_ / "out").string() + "\r\n"
             "Driver=Vantra 1200\r\n"
             "DriverFolder=" + (root_ / "drivers" / "vantra").string() + "\r\n"
             "Comment=second floor\r\n"
             "[File Printer]\n"
             "Port=" + (root_ / "printer.prn").string() + "\n"
             "[Drive Printer]\n"
             "Port=Q:\\OUT\n"
             "DriverFolder=Q:\\DRIVERS\\VANTRA\n"
             "[To File]\nPort=FILE:\n"
             "[Named Port]\nPort=LPT1:\n"
             "[Missing Folder]\nPort=" + (root_ / "nowhere").string() + "/\n"
             "[In Missing Folder]\nPort=" + (root_ / "nowhere" / "out.prn").string() + "\n"
             "[Null Device]\nPort=/dev/null\n"
             "[Full Device]\nPort=/dev/full\n"
             "[No Port]\nDriver=Vantra 1200\n" +
                 extra);
  }

  fs::path root_;
  std::uint32_t baselineHandles_ = 0;
};

// Opens a printer and closes it at the end of the scope.

TEST_F(LocalSpooler, OpenFindsConfiguredPrintersOnly) {
  struct Case {
    const char* name;
    plat::Error error;  // None: opens
  } const cases[] = {
      {"Folder Printer", plat::Error::None},
      {"fOLDER pRINTER", plat::Error::None},  // names match regardless of case
      {"Nobody", plat::Error::NotFound},
      {"No Port", plat::Error::NotFound},
      {"Folder Printer]", plat::Error::NotFound},
      {"", plat::Error::InvalidArgument},
      {nullptr, plat::Error::InvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    plat::SetLastError(plat::Error::None);
    // Each case opens by name; only an empty or null name is InvalidArgument, while a section
    // without a Port or a stray bracket is NotFound.
    Printer printer(c.name);
    EXPECT_EQ(printer.get() != plat::kNoHandle, c.error == plat::Error::None);
    EXPECT_EQ(plat::LastError(), c.error);
  }
  // A 300-character name must not open; only the handle is checked here, not the error.
  const std::string overlong(300, 'x');
  EXPECT_EQ(plat::OpenPrinter(overlong.c_str()), plat::kNoHandle);

  // The file is read anew at each open.
  fs::remove(root_ / "printers.ini");
  // With the file gone even a configured name is unknown, and a section added afterwards opens at
  // once.
  EXPECT_EQ(plat::OpenPrinter("Folder Printer"), plat::kNoHandle);
  EXPECT_EQ(plat::LastError(), plat::Error::NotFound);
  WriteConfig("[Late Printer]\nPort=" + (root_ / "out").string() + "\n");
  Printer late("Late Printer");
  EXPECT_NE(late.get(), plat::kNoHandle);
}

TEST_F(LocalSpooler, FolderPortReceivesEachDocumentWholeUnderASafeName) {
  std::string accented;
  for (int i = 0; i < 150; ++i) accented += "\xC3\xA9";  // 300 bytes of two-byte characters
  // Null and empty names give the job id alone with no dash; slashes, backslashes, ':*?"<>|' and
  // control bytes including 0x7F each become '_', dots stay, and the 300-byte name is cut to 200
  // bytes, which is 100 whole characters.
  struct Case {
    const char* documentName;
    std::string expectedAfterId;  // the delivered file's name after the job id
  } const cases[] = {
      {"report.txt", "-report.txt"},
      {nullptr, ""},
      {"", ""},
      {"../../escape", "-.._.._escape"},
      {"/etc/passwd", "-_etc_passwd"},
      {"a\\b:c*d?\"<>|", "-a_b_c_d_____"},
      {"line\nbreak\x7F", "-line_break_"},
      {accented.c_str(), "-" + accented.substr(0, 200)},  // cut between characters
  };
  // The 100000 bytes go out as pieces of 1, 70000 and 29999 bytes, and must arrive as one file in
  // order.
  const std::string bytes = Pattern(100000, 'a');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.documentName ? c.documentName : "(null)");
    // The folder is emptied per case so exactly one delivered name is expected.
    fs::remove_all(root_ / "out");
    fs::create_directory(root_ / "out");
    Printer printer("Folder Printer");
    const std::uint32_t job = plat::StartDocPrinter(printer.get(), {.documentName = c.documentName});
    ASSERT_NE(job, 0u);
    ASSERT_TRUE(WriteWhole(printer.get(), bytes.substr(0, 1)));
    ASSERT_TRUE(WriteWhole(printer.get(), bytes.substr(1, 70000)));
    ASSERT_TRUE(WriteWhole(printer.get(), bytes.substr(70001)));
    // Until EndDocPrinter only dot-prefixed names may exist in the port folder, so no reader sees
    // a partial document.
    for (const std::string& name : Entries(root_ / "out")) {
      EXPECT_EQ(name[0], '.') << "visible before the document ended: " << name;
    }
    ASSERT_TRUE(plat::EndDocPrinter(printer.get()));

    const std::string expected = std::to_string(job) + c.expectedAfterId;
    EXPECT_EQ(Entries(root_ / "out"), std::vector<std::string>{expected});
    EXPECT_TRUE(ReadAll(root_ / "out" / expected) == bytes);
    // The root still holds only what SetUp made: nothing was spilled beside the port folder.
    EXPECT_EQ(Entries(root_),
              (std::vector<std::string>{"drive", "out", "printers.ini", "system"}));
  }
}

// The CUPS backend is a module of its own, loaded only for a CUPS destination: a process that
// prints locally never maps libcups.
TEST_F(LocalSpooler, LocalPrintingLoadsNoCupsLibrary) {
  Printer printer("File Printer");
  ASSERT_NE(plat::StartDocPrinter(printer.get(), {}), 0u);
  ASSERT_TRUE(WriteWhole(printer.get(), "a local document"));
  ASSERT_TRUE(plat::EndDocPrinter(printer.get()));
  // /proc/self/maps lists every file mapped into the process, so neither library's name may appear
  // after a local print.
  const std::string maps = ReadAll("/proc/self/maps");
  EXPECT_EQ(maps.find("libcups"), std::string::npos);
  EXPECT_EQ(maps.find("libkvtplatform_cups"), std::string::npos);
}

TEST_F(LocalSpooler, OutputFileOverridesThePort) {
  // An output file replaces a folder port or FILE:; an empty one keeps the printer's port; a drive
  // path goes through the drive table; a port name such as LPT1: is not taken as a file, so the
  // printer's own port is used.
  struct Case {
    const char* printer;
    std::string outputFile;
    fs::path arrives;
  } const cases[] = {
      {"Folder Printer", (root_ / "override.prn").string(), root_ / "override.prn"},
      {"To File", (root_ / "override.prn").string(), root_ / "override.prn"},
      {"File Printer", "", root_ / "printer.prn"},
      {"File Printer", "Q:\\OUT\\JOB.PRN", root_ / "drive" / "OUT" / "JOB.PRN"},
      {"File Printer", "LPT1:", root_ / "printer.prn"},  // a port name: the printer's own port
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.printer) + " to '" + c.outputFile + "'");
    // Old contents are written first so the test can show the target is replaced only when the
    // document ends.
    WriteAll(c.arrives, "the old contents");
    Printer printer(c.printer);
    ASSERT_NE(plat::StartDocPrinter(printer.get(), {.outputFile = c.outputFile.c_str()}), 0u);
    ASSERT_TRUE(WriteWhole(printer.get(), "the new document"));
    EXPECT_EQ(ReadAll(c.arrives), "the old contents") << "replaced before the document ended";
    ASSERT_TRUE(plat::EndDocPrinter(printer.get()));
    EXPECT_EQ(ReadAll(c.arrives), "the new document");
    // The port folder stays empty: an output file takes the place of the port.
    EXPECT_TRUE(Entries(root_ / "out").empty());
    fs::remove(c.arrives);
  }
}

// A port, or a job's output file, that is a link in a folder that others may write to: the
// user's own link is followed (the file it names is replaced), another user's is refused and the
// file it names stays as it was.
TEST_F(LocalSpooler, AnotherUsersLinkInASharedFolderIsNoPort) {
  const fs::path shared = root_ / "shared";
  fs::create_directory(shared);
  // All permissions plus the sticky bit give a folder that anyone may write to.
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  WriteAll(root_ / "notes.txt", "notes");
  const fs::path link = shared / "proof.prn";
  fs::create_symlink(root_ / "notes.txt", link);
  WriteConfig("[Proof]\nPort=" + link.string() + "\n");
  {
    Printer own("Proof");
    ASSERT_NE(plat::StartDocPrinter(own.get(), {}), 0u) << plat::ErrorText(plat::LastError());
    ASSERT_TRUE(WriteWhole(own.get(), "proof"));
    ASSERT_TRUE(plat::EndDocPrinter(own.get()));
    EXPECT_EQ(ReadAll(root_ / "notes.txt"), "proof");
    // The target was replaced and the link itself left standing.
    EXPECT_TRUE(fs::is_symlink(link));
  }
  if (::geteuid() != 0) GTEST_SKIP() << "a link of another user needs root to make (lchown)";
  // lchown changes the owner of the link itself, not of notes.txt, making it another user's link.
  ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
  Printer port("Proof");
  EXPECT_EQ(plat::StartDocPrinter(port.get(), {}), 0u);
  EXPECT_EQ(plat::LastError(), plat::Error::UntrustedLink);
  Printer folder("Folder Printer");
  // The same refusal holds when the link comes as an output file rather than a port.
  EXPECT_EQ(plat::StartDocPrinter(folder.get(), {.outputFile = link.c_str()}), 0u);
  EXPECT_EQ(plat::LastError(), plat::Error::UntrustedLink);
  // notes.txt still holds what the test user's own print wrote earlier.
  EXPECT_EQ(ReadAll(root_ / "notes.txt"), "proof");
}

TEST_F(LocalSpooler, DrivePortsGoThroughTheDriveTable) {
  Printer printer("Drive Printer");
  const std::uint32_t job = plat::StartDocPrinter(printer.get(), {.documentName = "memo"});
  ASSERT_NE(job, 0u);
  ASSERT_TRUE(WriteWhole(printer.get(), "on drive Q"));
  ASSERT_TRUE(plat::EndDocPrinter(printer.get()));
  // The delivered name is the job id, a dash and the document name.
  EXPECT_EQ(ReadAll(root_ / "drive" / "OUT" / (std::to_string(job) + "-memo")), "on drive Q");
}

TEST_F(LocalSpooler, AbandonedDocumentLeavesNothing) {
  WriteAll(root_ / "printer.prn", "kept");
  // Both ClosePrinter and the generic CloseHandle must drop an open document, for a folder, a file
  // and a device printer alike.
  for (bool genericClose : {false, true}) {
    for (const char* name : {"Folder Printer", "File Printer", "Null Device"}) {
      SCOPED_TRACE(std::string(name) + (genericClose ? " closed by CloseHandle" : ""));
      const plat::Handle printer = plat::OpenPrinter(name);
      ASSERT_NE(plat::StartDocPrinter(printer, {.documentName = "dropped"}), 0u);
      ASSERT_TRUE(WriteWhole(printer, Pattern(5000, 'x')));
      EXPECT_TRUE(genericClose ? plat::CloseHandle(printer) : plat::ClosePrinter(printer));
      EXPECT_TRUE(Entries(root_ / "out").empty());
      // The file port keeps its old contents: nothing is truncated before a document ends.
      EXPECT_EQ(ReadAll(root_ / "printer.prn"), "kept");
      // Device documents wait in the spool folder; dropping one must remove its spool file too.
      EXPECT_TRUE(SpoolLeftovers().empty());
    }
  }
}

TEST_F(LocalSpooler, FailedWriteSpoilsTheDocument) {
  WriteAll(root_ / "printer.prn", "kept");
  for (const char* name : {"Folder Printer", "File Printer"}) {
    SCOPED_TRACE(name);
    Printer printer(name);
    ASSERT_NE(plat::StartDocPrinter(printer.get(), {.documentName = "spoiled"}), 0u);
    ASSERT_TRUE(WriteWhole(printer.get(), "first part;"));
    plat::testing::FailNextCall(plat::testing::Call::Write, plat::Error::DiskFull);
    // Preset to 99 so the test proves the failed write reports 0 accepted.
    std::uint32_t accepted = 99;
    EXPECT_FALSE(plat::WritePrinter(printer.get(), "lost", 4, &accepted));
    EXPECT_EQ(plat::LastError(), plat::Error::DiskFull);
    EXPECT_EQ(accepted, 0u);
    // Later bytes would leave a hole: they are refused, and the end delivers nothing.
    EXPECT_FALSE(plat::WritePrinter(printer.get(), "more", 4, &accepted));
    plat::SetLastError(plat::Error::None);
    // The error was cleared, yet EndDocPrinter fails with DiskFull again, so the document holds on
    // to its first failure.
    EXPECT_FALSE(plat::EndDocPrinter(printer.get()));
    EXPECT_EQ(plat::LastError(), plat::Error::DiskFull);
    EXPECT_TRUE(Entries(root_ / "out").empty());
    EXPECT_EQ(ReadAll(root_ / "printer.prn"), "kept");
    // No partial file remains anywhere under the root.
    EXPECT_EQ(Entries(root_), (std::vector<std::string>{"drive", "out", "printer.prn",
                                                        "printers.ini", "system"}));

    // The handle goes on with the next document.
    ASSERT_NE(plat::StartDocPrinter(printer.get(), {.documentName = "next"}), 0u);
    ASSERT_TRUE(WriteWhole(printer.get(), "whole"));
    EXPECT_TRUE(plat::EndDocPrinter(printer.get()));
    // Resets the port folder and the file port before the next printer in the loop.
    fs::remove_all(root_ / "out");
    fs::create_directory(root_ / "out");
    WriteAll(root_ / "printer.prn", "kept");
  }
}

TEST_F(LocalSpooler, DeviceReceivesTheDocumentAtTheEnd) {
  kvt::test::ReportFifo device;  // a pipe stands in for a printer device
  WriteConfig("[Pipe]\nPort=" + device.Path() + "\n");
  Printer printer("Pipe");
  ASSERT_NE(plat::StartDocPrinter(printer.get(), {.documentName = "to the device"}), 0u);
  // Constructing with an explicit length keeps each terminating NUL, so the fields are 6 + 7 = 13
  // bytes, sent after a four-byte header whose first byte is 13 and whose other bytes are zero;
  // the device must get both as one report only after the end.
  const std::string fields = std::string("first", 6) + std::string("second", 7);
  ASSERT_TRUE(WriteWhole(printer.get(), std::string{static_cast<char>(fields.size()), 0, 0, 0}));
  ASSERT_TRUE(WriteWhole(printer.get(), fields));
  ASSERT_TRUE(plat::EndDocPrinter(printer.get()));
  EXPECT_EQ(device.NextReport(), (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(SpoolLeftovers().empty());

  // Writes to /dev/full fail with no space; because a device document is sent at the end, the
  // failure shows in EndDocPrinter, and its spool file is still removed.
  Printer full("Full Device");
  ASSERT_NE(plat::StartDocPrinter(full.get(), {}), 0u);
  ASSERT_TRUE(WriteWhole(full.get(), "no room"));
  EXPECT_FALSE(plat::EndDocPrinter(full.get()));
  EXPECT_EQ(plat::LastError(), plat::Error::DiskFull);
  EXPECT_TRUE(SpoolLeftovers().empty());
}

// The job counter and the documents on their way to a device are the user's own state: a
// folder of mode 0700, files of mode 0600, and a link where the counter belongs is refused,
// never followed.
TEST_F(LocalSpooler, TheJobCounterAndDeviceDocumentsArePrivateStateAndNoLinkIsFollowed) {
  const fs::path state = root_ / "system" / "state" / "kvt";
  const fs::perms privateFile = fs::perms::owner_read | fs::perms::owner_write;
  {
    Printer device("Null Device");
    ASSERT_NE(plat::StartDocPrinter(device.get(), {.documentName = "on its way"}), 0u);
    // While a device document is open, exactly one spool file exists and it is readable and
    // writable by its owner only.
    const std::vector<std::string> waiting = SpoolLeftovers();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(fs::status(state / "spool" / waiting[0]).permissions(), privateFile);
    ASSERT_TRUE(plat::EndDocPrinter(device.get()));
  }
  // The state folder, the spool folder and the jobid counter file are checked after the first job
  // made them.
  EXPECT_EQ(fs::status(state).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(state / "spool").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(state / "jobid").permissions(), privateFile);

  WriteAll(root_ / "victim", "kept");
  fs::remove(state / "jobid");
  // The counter is replaced by a link to another file; starting a document must fail with
  // AccessDenied and leave that file unchanged.
  fs::create_symlink(root_ / "victim", state / "jobid");
  Printer printer("Folder Printer");
  plat::SetLastError(plat::Error::None);
  EXPECT_EQ(plat::StartDocPrinter(printer.get(), {.documentName = "refused"}), 0u);
  EXPECT_EQ(plat::LastError(), plat::Error::AccessDenied);
  EXPECT_EQ(ReadAll(root_ / "victim"), "kept");
}

TEST_F(LocalSpooler, WritesReportTheCountAccepted) {
  Printer printer("Folder Printer");
  const std::uint32_t job = plat::StartDocPrinter(printer.get(), {.documentName = "partial"});
  ASSERT_NE(job, 0u);
  std::uint32_t accepted = 99;
  // Zero bytes with a null pointer succeed and report 0 accepted.
  EXPECT_TRUE(plat::WritePrinter(printer.get(), nullptr, 0, &accepted));
  EXPECT_EQ(accepted, 0u);

  // The disk fills after three bytes: they stand, and the rest is offered again.
  plat::testing::ShortenNextWrite(3);
  plat::testing::FailNextCall(plat::testing::Call::Write, plat::Error::DiskFull, 2);
  // Ten bytes are offered and three taken; the call succeeds and reports 3, and the failure
  // injected with it is not reported.
  ASSERT_TRUE(plat::WritePrinter(printer.get(), "0123456789", 10, &accepted));
  EXPECT_EQ(accepted, 3u);
  // The caller offers the unwritten rest again, and the file ends as all ten digits in order.
  ASSERT_TRUE(plat::WritePrinter(printer.get(), "3456789", 7, &accepted));
  EXPECT_EQ(accepted, 7u);
  ASSERT_TRUE(plat::EndDocPrinter(printer.get()));
  EXPECT_EQ(ReadAll(root_ / "out" / (std::to_string(job) + "-partial")), "0123456789");
}

TEST_F(LocalSpooler, CallsOutOfOrderOrWithBadArgumentsAreRefused) {
  Printer printer("Folder Printer");
  std::uint32_t accepted = 0;
  // Writing and ending before any start both fail with InvalidArgument.
  EXPECT_FALSE(plat::WritePrinter(printer.get(), "x", 1, &accepted));
  EXPECT_EQ(plat::LastError(), plat::Error::InvalidArgument);
  EXPECT_FALSE(plat::EndDocPrinter(printer.get()));
  EXPECT_EQ(plat::LastError(), plat::Error::InvalidArgument);

  // Every printer here opens; the refusal comes from StartDocPrinter: an unsupported data type,
  // FILE: with no output file or given as one, a named port, a missing folder, and a missing
  // device path.
  struct Case {
    const char* printer;
    plat::DocumentInfo document;
    plat::Error error;
  } const cases[] = {
      {"Folder Printer", {.dataType = "EMF"}, plat::Error::NotSupported},
      {"To File", {}, plat::Error::InvalidArgument},  // FILE: needs an output file
      {"Folder Printer", {.outputFile = "FILE:"}, plat::Error::InvalidArgument},
      {"Named Port", {}, plat::Error::NotSupported},
      {"Missing Folder", {}, plat::Error::PathNotFound},
      {"In Missing Folder", {}, plat::Error::PathNotFound},
      {"Folder Printer", {.outputFile = "/dev/kvt-no-such-device"}, plat::Error::NotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printer);
    Printer refused(c.printer);
    ASSERT_NE(refused.get(), plat::kNoHandle);
    EXPECT_EQ(plat::StartDocPrinter(refused.get(), c.document), 0u);
    EXPECT_EQ(plat::LastError(), c.error);
  }

  // A second start while a document is open leaves the first one alone.
  const std::uint32_t job = plat::StartDocPrinter(printer.get(), {.documentName = "a", .dataType = "raw"});
  ASSERT_NE(job, 0u);
  ASSERT_TRUE(WriteWhole(printer.get(), "first"));
  EXPECT_EQ(plat::StartDocPrinter(printer.get(), {.documentName = "b"}), 0u);
  EXPECT_EQ(plat::LastError(), plat::Error::InvalidArgument);
  ASSERT_TRUE(plat::EndDocPrinter(printer.get()));
  EXPECT_EQ(ReadAll(root_ / "out" / (std::to_string(job) + "-a")), "first");

  // ClosePrinter takes printer handles only.
  const std::string other = (root_ / "other").string();
  const plat::Handle file = plat::OpenFile(other.c_str(), plat::kGenericWrite, plat::kShareNone,
                                           plat::Disposition::CreateAlways);
  ASSERT_NE(file, plat::kInvalidHandle);
  // A file handle is InvalidHandle to ClosePrinter and is refused by StartDocPrinter, but must
  // still be closed with CloseHandle for the handle count.
  EXPECT_FALSE(plat::ClosePrinter(file));
  EXPECT_EQ(plat::LastError(), plat::Error::InvalidHandle);
  EXPECT_EQ(plat::StartDocPrinter(file, {}), 0u);
  EXPECT_TRUE(plat::CloseHandle(file));
}

TEST_F(LocalSpooler, JobInfoDescribesTheDocument) {
  Printer printer("Folder Printer");
  // The times taken just before and after the start bound the job's submitted time.
  const plat::SystemTime before = plat::SystemTimeUtc();
  const std::uint32_t job =
      plat::StartDocPrinter(printer.get(), {.documentName = "Quarterly report", .mode = 2});
  const plat::SystemTime after = plat::SystemTimeUtc();
  ASSERT_NE(job, 0u);

  plat::JobInfo info{};
  ASSERT_TRUE(plat::GetJobInfo(printer.get(), job, &info));
  EXPECT_EQ(info.jobId, job);
  EXPECT_STREQ(info.printerName, "Folder Printer");
  EXPECT_EQ(info.userName, ExpectedUserName());
  std::string host;
  std::getline(std::ifstream("/proc/sys/kernel/hostname"), host);
  EXPECT_EQ(info.machineName, host);
  EXPECT_STREQ(info.documentName, "Quarterly report");
  EXPECT_STREQ(info.driverName, "Vantra 1200");
  // A new job reports priority 1, no pages, and the mode passed to StartDocPrinter.
  EXPECT_EQ(info.priority, 1u);
  EXPECT_EQ(info.totalPages, 0u);
  EXPECT_EQ(info.documentMode, 2u);
  EXPECT_LE(TimeKey(before), TimeKey(info.submitted));
  EXPECT_LE(TimeKey(info.submitted), TimeKey(after));

  EXPECT_FALSE(plat::GetJobInfo(printer.get(), job + 1, &info));
  EXPECT_EQ(plat::LastError(), plat::Error::NotFound);
  // Id 0 is the failure value of StartDocPrinter, so it is an invalid argument rather than an
  // unknown job.
  EXPECT_FALSE(plat::GetJobInfo(printer.get(), 0, &info));
  EXPECT_EQ(plat::LastError(), plat::Error::InvalidArgument);

  // Still known once ended; the next document gets a new id and its own (empty, cut) name.
  ASSERT_TRUE(plat::EndDocPrinter(printer.get()));
  ASSERT_TRUE(plat::GetJobInfo(printer.get(), job, &info));
  EXPECT_STREQ(info.documentName, "Quarterly report");
  const std::string longName(400, 'n');
  // A null name reads back empty and a 400-character name is cut to 259; the mode falls back to 0
  // when none is given.
  for (const char* name : {static_cast<const char*>(nullptr), longName.c_str()}) {
    const std::uint32_t next = plat::StartDocPrinter(printer.get(), {.documentName = name});
    ASSERT_NE(next, 0u);
    EXPECT_NE(next, job);
    ASSERT_TRUE(plat::GetJobInfo(printer.get(), next, &info));
    EXPECT_EQ(info.documentName, name ? longName.substr(0, 259) : "");
    EXPECT_EQ(info.documentMode, 0u);
    ASSERT_TRUE(plat::EndDocPrinter(printer.get()));
  }
}

TEST_F(LocalSpooler, PrinterInfo) {
  Printer printer("folder printer");
  plat::PrinterInfo info{};
  ASSERT_TRUE(plat::GetPrinterInfo(printer.get(), &info));
  // The printer name is returned as the caller spelled it, not as the section spells it.
  EXPECT_STREQ(info.printerName, "folder printer");
  EXPECT_EQ(info.portName, (root_ / "out").string());
  EXPECT_STREQ(info.driverName, "Vantra 1200");
  EXPECT_STREQ(info.comment, "second floor");
}

TEST_F(LocalSpooler, DriverPathAndFolderGiveEachOther) {
  // Sections with only a driver path, a host path, both values, a bare file name, and a folder
  // ending in a separator.
  WriteConfig(
      "[Path Only]\nPort=/dev/null\nDriverPath=D:\\DRV\\VANTRA\\VANTRA.DRV\n"
      "[Host Path]\nPort=/dev/null\nDriverPath=/opt/kvt/drv/vantra.so\n"
      "[Both]\nPort=/dev/null\nDriverPath=D:\\A\\X.DRV\nDriverFolder=D:\\B\n"
      "[Bare File]\nPort=/dev/null\nDriverPath=VANTRA.DRV\n"
      "[Ends In Separator]\nPort=/dev/null\nDriverFolder=D:\\X\\\n");
  // The configured driver folder has no trailing separator; the reported one gains a '/'.
  const std::string hostFolder = (root_ / "drivers" / "vantra").string() + "/";
  // The folder is the path up to and including its last separator, so a bare file name has none;
  // when both are given each is reported, the folder with a separator added; the Null Device has
  // neither.
  struct Case {
    const char* printer;
    std::string path;    // empty: NotFound
    std::string folder;  // empty: NotFound
  } const cases[] = {
      {"Path Only", "D:\\DRV\\VANTRA\\VANTRA.DRV", "D:\\DRV\\VANTRA\\"},
      {"Host Path", "/opt/kvt/drv/vantra.so", "/opt/kvt/drv/"},
      {"Both", "D:\\A\\X.DRV", "D:\\B\\"},
      {"Bare File", "VANTRA.DRV", ""},
      // A folder alone stands for its own driver path, so cutting the path keeps the folder.
      {"Folder Printer", hostFolder, hostFolder},
      {"Drive Printer", "Q:\\DRIVERS\\VANTRA\\", "Q:\\DRIVERS\\VANTRA\\"},
      {"Ends In Separator", "D:\\X\\", "D:\\X\\"},
      {"Null Device", "", ""},
  };
  using Query = bool (*)(plat::Handle, char*, std::uint32_t, std::uint32_t*);
  for (const Case& c : cases) {
    Printer printer(c.printer);
    for (auto [query, expected] : {std::pair<Query, std::string>{plat::GetPrinterDriverPath, c.path},
                                   std::pair<Query, std::string>{plat::GetPrinterDriverFolder, c.folder}}) {
      SCOPED_TRACE(std::string(c.printer) + (query == plat::GetPrinterDriverPath ? " path" : " folder"));
      // Filled with '#' so a refused call can be seen to have left the buffer untouched.
      char text[260];
      std::fill(std::begin(text), std::end(text), '#');
      std::uint32_t needed = 0;
      if (expected.empty()) {
        EXPECT_FALSE(query(printer.get(), text, sizeof text, &needed));
        EXPECT_EQ(plat::LastError(), plat::Error::NotFound);
        continue;
      }
      // Room for the text and its terminating NUL: "D:\B\" is 5 characters, so exact is 6.
      const auto exact = static_cast<std::uint32_t>(expected.size() + 1);
      // A null buffer of size 0 asks only for the size needed.
      EXPECT_FALSE(query(printer.get(), nullptr, 0, &needed));  // the size alone
      EXPECT_EQ(plat::LastError(), plat::Error::BufferTooSmall);
      EXPECT_EQ(needed, exact);
      // One byte short fails without writing, and a null `needed` is accepted.
      EXPECT_FALSE(query(printer.get(), text, exact - 1, nullptr));
      EXPECT_EQ(plat::LastError(), plat::Error::BufferTooSmall);
      EXPECT_EQ(text[0], '#');
      ASSERT_TRUE(query(printer.get(), text, exact, nullptr));
      EXPECT_EQ(text, expected);
    }
  }
  Printer printer("Folder Printer");
  char text[8];
  // A null buffer with a nonzero size is an invalid argument.
  EXPECT_FALSE(plat::GetPrinterDriverPath(printer.get(), nullptr, sizeof text));
  EXPECT_EQ(plat::LastError(), plat::Error::InvalidArgument);
}

TEST_F(LocalSpooler, TwoDocumentsAtOnceOnTwoHandles) {
  constexpr int kChunks = 50;
  // The barrier makes both documents open before either writes, so their 50 chunks of 1000 bytes
  // interleave on two handles.
  std::barrier bothStarted(2);
  std::uint32_t jobs[2] = {};
  std::string bytes[2] = {Pattern(kChunks * 1000, 'A'), Pattern(kChunks * 1000, 'a')};
  auto print = [&](int which) {
    Printer printer("Folder Printer");
    jobs[which] = plat::StartDocPrinter(printer.get(), {.documentName = which ? "two" : "one"});
    bothStarted.arrive_and_wait();
    for (int i = 0; i < kChunks; ++i) {
      // On a failed write the document is left unended, and the content checks below then fail.
      if (!WriteWhole(printer.get(), bytes[which].substr(i * 1000, 1000))) return;
    }
    EXPECT_TRUE(plat::EndDocPrinter(printer.get()));
  };
  std::thread first(print, 0);
  std::thread second(print, 1);
  first.join();
  second.join();
  ASSERT_NE(jobs[0], 0u);
  ASSERT_NE(jobs[1], 0u);
  EXPECT_NE(jobs[0], jobs[1]);
  EXPECT_TRUE(ReadAll(root_ / "out" / (std::to_string(jobs[0]) + "-one")) == bytes[0]);
  EXPECT_TRUE(ReadAll(root_ / "out" / (std::to_string(jobs[1]) + "-two")) == bytes[1]);
}

TEST_F(LocalSpooler, JobIdsStayDistinctAcrossProcesses) {
  auto printOne = [](const char* name) {
    Printer printer("Folder Printer");
    const std::uint32_t job = plat::StartDocPrinter(printer.get(), {.documentName = name});
    return job != 0 && plat::EndDocPrinter(printer.get()) ? job : 0;
  };
  ASSERT_NE(printOne("parent"), 0u);
  // EXPECT_EXIT runs the child in its own process with a copy of the parent's memory; a job
  // counter kept only in memory would give the child and the parent's next document the same id.
  EXPECT_EXIT(std::exit(printOne("child") != 0 ? 0 : 1), ::testing::ExitedWithCode(0), "");
  ASSERT_NE(printOne("parent"), 0u);
  std::set<std::string> ids;
  // Each delivered name starts with its job id before the first '-', so three distinct prefixes
  // mean three distinct ids.
  for (const std::string& name : Entries(root_ / "out")) ids.insert(name.substr(0, name.find('-')));
  EXPECT_EQ(ids.size(), 3u);
}

}  // namespace
