// The replay scaffolding: pieces, indexes, the driver folder and the readers of the results.
#include "replay_fixture.h"

#include <cstring>
#include <filesystem>

#include "common/byte_order.h"
#include "despool/driver_folder.h"
#include "despool/job_modules.h"
#include "despool/replay_worker.h"
#include "despool/settings_body.h"
#include "despool/settings_piece.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace kvt::test {
namespace {

// Long enough for a loaded machine under a sanitizer; only a broken worker reaches it.
constexpr std::uint32_t kSafetyNetMs = 20000;

// Copies byte for byte, so zero bytes and bytes above 127 in a body survive into the written
// piece.
std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

// A page record is the record byte, the raw name and a zero terminator. Blank() gives just the
// record byte and the zero, and the name is not escaped, so names holding terminator values stay
// as they are.
IndexBytes& IndexBytes::Page(const std::string& name) {
  bytes_.push_back(kPageRecord);
  bytes_.insert(bytes_.end(), name.begin(), name.end());
  bytes_.push_back(0);
  return *this;
}

// The count goes out as four little-endian bytes, and an end-of-sheet byte closes the record. The
// tests pair Copies(2) with job copies of 3 and expect three passes.
IndexBytes& IndexBytes::Copies(std::uint32_t further) {
  bytes_.push_back(kCollatedCopiesRecord);
  unsigned char count[4];
  StoreLe32(count, further);
  bytes_.insert(bytes_.end(), count, count + 4);
  bytes_.push_back(kEndOfSheet);
  return *this;
}

// Writes a raw byte, such as a terminator or a damaged record byte like 3.
IndexBytes& IndexBytes::Byte(unsigned char byte) {
  bytes_.push_back(byte);
  return *this;
}

void ReplayFixture::SetUp() {
  namespace fs = std::filesystem;
  spool_ = root_.Path() + "/spool";
  const std::string driver = root_.Path() + "/driver";
  fs::create_directories(spool_);
  fs::create_directories(driver);
  // The INI names the modules by these leaf names, so the links have to sit in the driver folder
  // next to it.
  fs::create_symlink(KVT_JOB_CONTROL_MODULE, driver + "/JOBCON.SO");
  fs::create_symlink(KVT_OUTPUT_MODULE, driver + "/KVTOUT.SO");
  fs::create_symlink(KVT_MESSAGE_PROGRAM, driver + "/KVTMSG");
  // This sets iniPath_, so it has to come before the notice report is built and before the path is
  // copied into the job.
  WriteDriverIni("JobConModule=JOBCON.SO\nOutputModule95=KVTOUT.SO\n");
  logPath_ = root_.Path() + "/jobcon.log";
  logVariable_.emplace("KVT_JC_LOG", logPath_.c_str());
  objectFolder_.emplace("KVT_OBJECT_DIR", (root_.Path() + "/objects").c_str());
  notices_.emplace(root_.Path(), iniPath_);

  // WithoutTheSpoolMutexNothingStarts closes this mutex to show that no channel starts without it.
  spoolMutex_ = plat::CreateMutex(OUTPUT_SPOOL_MUTEX_NAME, false);
  ASSERT_NE(spoolMutex_, plat::kNoHandle);
  outputPath_ = root_.Path() + "/job.prn";
  // CreateAlways starts each test with an empty output, and read sharing lets Output() read it
  // while it is still open.
  job_->outputHandle = plat::OpenFile(outputPath_.c_str(), plat::kGenericWrite, plat::kShareRead,
                                      plat::Disposition::CreateAlways);
  ASSERT_NE(job_->outputHandle, plat::kInvalidHandle);
  job_->outputMode = OUTPUT_REQUEST_FILE;
  job_->copies = 1;
  std::strcpy(job_->spoolFolder, spool_.c_str());
  std::strcpy(job_->iniPath, iniPath_.c_str());
  // AppendIndex and TearDown signal this event to wake a worker that is waiting for records.
  job_->indexAppended = plat::CreateEvent(nullptr, false, false);
  ASSERT_NE(job_->indexAppended, plat::kNoHandle);
}

// The worker is stopped and joined first, since it uses the channel, the handles and the modules
// released below. The channel is closed through its table before the modules are unloaded.
void ReplayFixture::TearDown() {
  if (job_->workerThread != plat::kNoHandle) {
    job_->stopRequested.store(true);
    plat::SetEvent(job_->indexAppended);
    plat::Wait(job_->workerThread, kSafetyNetMs);
    plat::CloseHandle(job_->workerThread);
  }
  CloseChannel();
  // Either handle may be unopened or may have failed to open. The worker may also have closed the
  // output handle, which form output leaves as kNoHandle.
  for (plat::Handle handle : {job_->indexFile, job_->outputHandle}) {
    if (handle != plat::kNoHandle && handle != plat::kInvalidHandle) plat::CloseHandle(handle);
  }
  plat::CloseHandle(job_->indexAppended);
  if (job_->jobControlLibrary != nullptr) plat::UnloadModule(job_->jobControlLibrary);
  if (job_->outputLibrary != nullptr) plat::UnloadModule(job_->outputLibrary);
  // DropSpoolMutex may already have closed it and reset it to kNoHandle.
  if (spoolMutex_ != plat::kNoHandle) plat::CloseHandle(spoolMutex_);
}

// The lines are joined as given, so moduleLines must end with a newline.
void ReplayFixture::WriteDriverIni(const std::string& moduleLines) {
  iniPath_ = root_.Write("driver/DRIVER.INI", "[User Mode Printer Driver Information]\n" +
                                                  moduleLines + "DispMsgModule=KVTMSG\n");
}

// The piece is the signature followed by the body, and word700 goes into the duplex word.
void ReplayFixture::WriteSettingsPiece(const std::string& name, SettingsFields fields) {
  BodyOptions options;
  options.copies = fields.copies;
  options.marker = fields.marker;
  options.iniPath = iniPath_;
  options.duplexWord = fields.word700;
  const Bytes body = MakeBody(options);
  root_.Write("spool/" + name, std::string(kPieceSignature, kSignatureSize) + Text(body));
}

// The settings name is copied with its terminator (size + 1), and the bytes after the header are
// only filler.
void ReplayFixture::WritePagePiece(const std::string& name, const std::string& settingsName,
                                   std::uint32_t linkFlag) {
  Bytes header(kPageHeaderSize, 0);
  std::memcpy(header.data(), kPieceSignature, kSignatureSize);
  StoreLe32(&header[header::kLinkFlag], linkFlag);
  std::memcpy(&header[header::kSettingsName], settingsName.c_str(), settingsName.size() + 1);
  root_.Write("spool/" + name, Text(header) + "page data of " + name);
}

void ReplayFixture::WriteSpoolFile(const std::string& name, const std::string& content) {
  root_.Write("spool/" + name, content);
}

// A file that is already gone is not an error here.
void ReplayFixture::RemoveSpoolFile(const std::string& name) {
  std::filesystem::remove(SpoolPath(name));
}

bool ReplayFixture::SpoolHas(const std::string& name) const {
  return std::filesystem::exists(SpoolPath(name));
}

std::string ReplayFixture::SpoolPath(const std::string& name) const { return spool_ + "/" + name; }

// A failed ASSERT leaves only this helper, and the test itself keeps running.
void ReplayFixture::Bind() { ASSERT_TRUE(BindJobModules(*job_)); }

// Resetting the handle keeps TearDown from closing it a second time.
void ReplayFixture::DropSpoolMutex() {
  plat::CloseHandle(spoolMutex_);
  spoolMutex_ = plat::kNoHandle;
}

void ReplayFixture::OpenChannel() {
  ASSERT_NE(job_->startOutput, nullptr);
  OutputRequest request{};
  request.requestFlags = job_->outputMode;
  request.targetHandle = job_->outputHandle;
  // The request is zeroed apart from the mode and the target, and a result of 1 means the channel
  // started.
  ASSERT_EQ(static_cast<std::int16_t>(job_->startOutput(&request, &job_->outputChannel)), 1);
}

// Clearing the pointer makes a second call, such as the one in TearDown, do nothing.
void ReplayFixture::CloseChannel() {
  if (job_->outputChannel == nullptr) return;
  job_->outputChannel->table.outClose(job_->outputChannel);
  job_->outputChannel = nullptr;
}

// The index is opened without sharing, and indexSize later counts only the record bytes, not the
// signature.
void ReplayFixture::CreateIndex(const Bytes& records) {
  const std::string path = SpoolPath("DSP0001.TMP");
  job_->indexFile = plat::OpenFile(path.c_str(), plat::kGenericRead | plat::kGenericWrite,
                                   plat::kShareNone, plat::Disposition::CreateAlways,
                                   plat::kAttributeTemporary);
  ASSERT_NE(job_->indexFile, plat::kInvalidHandle);
  std::strcpy(job_->indexPath, path.c_str());
  std::uint32_t written = 0;
  ASSERT_TRUE(plat::WriteFile(job_->indexFile, kPieceSignature, kSignatureSize, &written));
  AppendIndex(records);
}

// The lock covers only the seek and the write, so the worker never reads half an append. The
// asserts come after Leave so a failure cannot return with the lock held. indexSize is raised only
// after the bytes are written, and then the worker is woken.
void ReplayFixture::AppendIndex(const Bytes& records) {
  job_->indexLock.Enter();
  std::uint32_t written = 0;
  const bool wrote =
      plat::SeekFile(job_->indexFile, 0, plat::SeekFrom::End, nullptr) &&
      plat::WriteFile(job_->indexFile, records.data(), static_cast<std::uint32_t>(records.size()),
                      &written);
  job_->indexLock.Leave();
  ASSERT_TRUE(wrote);
  ASSERT_EQ(written, records.size());
  job_->indexSize.fetch_add(written);
  plat::SetEvent(job_->indexAppended);
}

// This must run before StartWorker, because the module reads KVT_JC_LOG when it opens its log.
void ReplayFixture::UseLogFifo() {
  logFifo_.emplace(root_.Path() + "/jobcon.fifo");
  logVariable_.reset();
  logVariable_.emplace("KVT_JC_LOG", logFifo_->Path().c_str());
}

std::vector<std::string> ReplayFixture::Log() const {
  return LogLines(logPath_);
}

// Drops the second word of each line. "page H P1 link=0" becomes "page P1 link=0", while "close H"
// and "close" both become "close".
std::vector<std::string> ReplayFixture::CallsOf(const std::vector<std::string>& log) {
  std::vector<std::string> calls;
  for (const std::string& line : log) {
    const auto first = line.find(' ');
    const auto second = first == std::string::npos ? first : line.find(' ', first + 1);
    calls.push_back(line.substr(0, first) +
                    (second == std::string::npos ? "" : line.substr(second)));
  }
  return calls;
}

// Returns empty when there is no FIFO or when the lines do not arrive within the safety net.
std::vector<std::string> ReplayFixture::NextLogLines(std::size_t count) {
  if (!logFifo_) return {};
  return logFifo_->NextLines(count, kSafetyNetMs).value_or(std::vector<std::string>{});
}

std::string ReplayFixture::Output() const { return ReadHostFile(outputPath_).value_or(""); }

// The worker gets the raw job pointer, and TearDown joins it before job_ is destroyed.
void ReplayFixture::StartWorker() {
  job_->workerThread = plat::StartThread(&IndexReplayWorker, job_.get());
  ASSERT_NE(job_->workerThread, plat::kNoHandle);
}

bool ReplayFixture::WorkerEnded() {
  // On a time-out the handle is kept, so TearDown can request a stop and wait again.
  if (plat::Wait(job_->workerThread, kSafetyNetMs) != plat::WaitResult::Signalled) return false;
  plat::CloseHandle(job_->workerThread);
  job_->workerThread = plat::kNoHandle;
  return true;
}

std::optional<std::string> ReplayFixture::NextNoticeCode() { return notices_->NextCodeItem(); }

bool ReplayFixture::NoNoticeRaised() { return notices_->Notices().empty(); }

}  // namespace kvt::test
