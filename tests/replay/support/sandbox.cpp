// The replay test sandbox and the job file writers (see sandbox.h). Test scaffolding: it uses
// the host's calls directly to make folders, FIFOs and links.
#include "tests/replay/support/sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kvt::replay::test {
namespace {

namespace fs = std::filesystem;

// mkdtemp replaces the trailing XXXXXX in place and creates the folder, so the edited pattern is
// itself the new folder's path.
std::string MakeScratchFolder() {
  std::string pattern = (fs::temp_directory_path() / "kvt-replay-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// If the folder already exists, mkdir fails and this throws. HoldCall makes the hold folder
// through here, so it can succeed only once per sandbox.
void MakeFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0) throw std::runtime_error("mkdir failed: " + path);
}

void Link(const std::string& target, const std::string& link) {
  if (symlink(target.c_str(), link.c_str()) != 0) throw std::runtime_error("symlink: " + link);
}

// Writes the low width bytes of value, least significant first. For example, 0x1234 with width 2
// at offset 718 puts 0x34 at 718 and 0x12 at 719. The offset is not checked against the vector's
// size.
void PutLittleEndian(std::vector<unsigned char>& bytes, std::size_t offset, std::uint32_t value,
                     int width) {
  for (int i = 0; i < width; ++i) bytes[offset + i] = static_cast<unsigned char>(value >> (8 * i));
}

// Copies the bytes without a terminator. The caller must make sure that offset plus text size fits
// inside bytes.
void PutText(std::vector<unsigned char>& bytes, std::size_t offset, const std::string& text) {
  std::memcpy(bytes.data() + offset, text.data(), text.size());
}

// The file is truncated first. A failed open or write shows only in the stream state, which is
// checked after the write.
void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

// Builds a fresh scratch tree with the object, driver, system, spool and port folders, a notice
// FIFO, the driver INI and a printers list. It then points the process environment at them. Any
// failing host call throws.
Sandbox::Sandbox(DespoolerChoice despooler) : root_(MakeScratchFolder()) {
  const std::string objects = root_ + "/objects";
  const std::string driver = root_ + "/driver";
  const std::string system = root_ + "/system";
  // The trailing slash is kept because PiecePath appends the base name directly.
  spool_ = root_ + "/spool/";
  printerPort_ = root_ + "/port";
  logPath_ = root_ + "/recording.log";
  noticeFifo_ = root_ + "/notices";
  iniPath_ = driver + "/DRIVER.INI";
  for (const std::string& folder : {objects, driver, system, spool_, printerPort_}) {
    MakeFolder(folder);
  }
  if (mkfifo(noticeFifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  // Opening read-write with O_NONBLOCK returns at once even before any writer exists. It also
  // keeps a writer end open, so a reader does not see end-of-file when another writer closes.
  noticeFd_ = open(noticeFifo_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (noticeFd_ < 0) throw std::runtime_error("cannot open the notice FIFO");

  const std::string bin = KVT_BIN_DIR;
  const std::string module = std::string(KVT_MODULE_PREFIX) +
                             (despooler == DespoolerChoice::RecordingWithoutAbort
                                  ? "kvt_recording_despooler_no_abort"
                                  : "kvt_recording_despooler") +
                             KVT_MODULE_SUFFIX;
  Link(bin + "/" + module, driver + "/" + module);
  Link(bin + "/kvtmsg", driver + "/kvtmsg");
  std::string ini = "[User Mode Printer Driver Information]\nDispMsgModule=kvtmsg\n";
  // With NotNamed, the INI names no UMDModule95 entry, though the module link is still made.
  if (despooler != DespoolerChoice::NotNamed) ini += "UMDModule95=" + module + "\n";
  WriteText(iniPath_, ini);
  WriteText(root_ + "/printers.ini", std::string("[") + kPrinterName + "]\nPort=" +
                                         printerPort_ + "\nDriver=Test Driver\n");

  setenv("KVT_OBJECT_DIR", objects.c_str(), 1);
  setenv("KVT_RECORDING_LOG", logPath_.c_str(), 1);
  setenv("KVT_MESSAGE_REPORT", noticeFifo_.c_str(), 1);
  setenv("KVT_PRINTERS", (root_ + "/printers.ini").c_str(), 1);
  setenv("KVT_SYSTEM_FOLDER", system.c_str(), 1);
  setenv("XDG_STATE_HOME", (root_ + "/state").c_str(), 1);
  // Cleared so that hold or failure settings from an earlier sandbox in the same process do not
  // carry over.
  unsetenv("KVT_RECORDING_FAIL");
  unsetenv("KVT_RECORDING_HOLD");
  unsetenv("KVT_RECORDING_HOLD_DIR");
}

Sandbox::~Sandbox() {
  // A call still held is let go, so that no server thread waits for good.
  if (goFd_ >= 0) {
    const char byte = 'g';
    static_cast<void>(write(goFd_, &byte, 1));
  }
  for (int fd : {noticeFd_, enteredFd_, goFd_}) {
    if (fd >= 0) close(fd);
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

// Notices arrive as lines in groups of six. Buffered text is scanned for six complete lines; when
// found, those are removed from noticeText_ and returned, and any partial text is kept. Otherwise
// poll waits for more bytes. The timeout restarts on every round, so the total wait can exceed
// timeoutMs. A timeout or poll error gives nullopt.
std::optional<std::vector<std::string>> Sandbox::NextNotice(int timeoutMs) {
  constexpr std::size_t kItems = 6;
  for (;;) {
    std::vector<std::string> items;
    std::size_t start = 0;
    for (std::size_t end; items.size() < kItems &&
                          (end = noticeText_.find('\n', start)) != std::string::npos;
         start = end + 1) {
      items.push_back(noticeText_.substr(start, end - start));
    }
    if (items.size() == kItems) {
      noticeText_.erase(0, start);
      return items;
    }
    pollfd ready{noticeFd_, POLLIN, 0};
    if (poll(&ready, 1, timeoutMs) <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t got = read(noticeFd_, buffer, sizeof buffer);
    // A read that returns zero or fails appends nothing, and the loop goes back to poll.
    if (got > 0) noticeText_.append(buffer, static_cast<std::size_t>(got));
  }
}

// Two FIFOs are made under root/hold, and the environment tells the recording module which entry
// to hold and where the FIFOs are. The go FIFO opens read-write, so open does not block, but later
// reads of it block.
void Sandbox::HoldCall(const char* entry) {
  const std::string folder = root_ + "/hold";
  MakeFolder(folder);
  if (mkfifo((folder + "/entered").c_str(), 0600) != 0 || mkfifo((folder + "/go").c_str(), 0600) != 0) {
    throw std::runtime_error("mkfifo failed");
  }
  enteredFd_ = open((folder + "/entered").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  goFd_ = open((folder + "/go").c_str(), O_RDWR | O_CLOEXEC);
  if (enteredFd_ < 0 || goFd_ < 0) throw std::runtime_error("cannot open the hold FIFOs");
  setenv("KVT_RECORDING_HOLD", entry, 1);
  setenv("KVT_RECORDING_HOLD_DIR", folder.c_str(), 1);
}

// Waits for one byte on the entered FIFO. It returns false on timeout, poll error or a short read.
bool Sandbox::WaitForHeldCall(int timeoutMs) {
  pollfd ready{enteredFd_, POLLIN, 0};
  if (poll(&ready, 1, timeoutMs) <= 0) return false;
  char byte;
  return read(enteredFd_, &byte, 1) == 1;
}

// Writes one byte to go. The destructor writes another byte if go is still open, so an unreleased
// hold is freed.
void Sandbox::ReleaseHeldCall() {
  const char byte = 'g';
  if (write(goFd_, &byte, 1) != 1) throw std::runtime_error("cannot release the held call");
}

std::vector<std::string> Sandbox::LogLines() const {
  std::vector<std::string> lines;
  std::ifstream log(logPath_);
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  return lines;
}

// Drops everything up to and including the first space of each log line, so "12 DrvSplClose"
// becomes "DrvSplClose". A line with no space is kept whole.
std::vector<std::string> Sandbox::Calls() const {
  std::vector<std::string> calls;
  for (const std::string& line : LogLines()) {
    const std::size_t space = line.find(' ');
    calls.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return calls;
}

std::string PiecePath(const std::string& spool, const std::string& baseName) {
  return spool + baseName + ".TMP";
}

// The piece is zero-filled, and each field is written only when size can hold it. For example,
// size 100 with a 40-character INI path gets only the signature, since 72 + 40 exceeds 100. The
// mode word goes at offset 718 only when size is at least 720.
void WriteSettingsPiece(const std::string& path, const std::string& iniPath,
                        std::uint16_t modeWord, std::size_t size) {
  std::vector<unsigned char> bytes(size, 0);
  const std::string signature = "ORVELPrintDriver";
  if (size >= signature.size()) PutText(bytes, 0, signature);
  if (size >= 72 + iniPath.size()) PutText(bytes, 72, iniPath);
  if (size >= 720) PutLittleEndian(bytes, 718, modeWord, 2);
  WriteBytes(path, bytes);
}

// 436 bytes, all 0x5A.
void WritePagePiece(const std::string& path) {
  std::vector<unsigned char> bytes(372 + 64, 0x5A);
  WriteBytes(path, bytes);
}

RecordFields FileOutput(const std::string& output) {
  RecordFields fields;
  fields.output = output;
  return fields;
}

RecordFields PrinterOutput(const std::string& printerName, const std::string& output,
                           std::uint32_t optionWord, std::uint32_t launchWord) {
  RecordFields fields;
  fields.printerName = printerName;
  fields.output = output;
  fields.optionWord = optionWord;
  fields.launchWord = launchWord;
  return fields;
}

// The buffer is at least 1048 bytes so every field fits while writing, then it is resized to size.
// A smaller size cuts off the trailing fields: 1044 drops launchWord.
void WriteJobRecord(const std::string& path, const RecordFields& fields, std::size_t size) {
  std::vector<unsigned char> bytes(std::max<std::size_t>(size, 1048), 0);
  PutText(bytes, 0, fields.printerName);
  PutText(bytes, 260, fields.documentName);
  PutText(bytes, 520, fields.output);
  PutLittleEndian(bytes, 1040, fields.optionWord, 4);
  PutLittleEndian(bytes, 1044, fields.launchWord, 4);
  bytes.resize(size);
  WriteBytes(path, bytes);
}

// lstat does not follow links, so a dangling symlink still counts as existing.
bool Exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A missing file yields an empty string, not an error.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace kvt::replay::test
