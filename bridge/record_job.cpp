// BridgeRecordJob: the print-to-file question, the job record file and the server start.
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <string>

#include "bridge/bridge_operations.h"
#include "bridge/record_job.h"
#include "platform/file_dialog.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace kvt::bridge {
namespace {

// Read once per wait by WaitForServer and changed by SetServerWaitLimitMs; being atomic, the two
// may run on different threads.
std::atomic<std::uint32_t> serverWaitLimitMs{kDefaultServerWaitLimitMs};

using Record = std::array<unsigned char, kJobRecordSize>;

// Copies at most 259 characters and leaves the rest of the field zero.
void PutText(Record& record, std::size_t offset, const char* text) {
  // The record starts zeroed and the count stops one short of the field size, so the field always
  // keeps a zero terminator; a 300-character name keeps its first 259 characters.
  std::size_t length = 0;
  while (length < kJobRecordTextSize - 1 && text[length] != '\0') ++length;
  std::memcpy(record.data() + offset, text, length);
}

void PutWord(Record& record, std::size_t offset, std::uint32_t value) {
  // Little-endian: the value 0x00000102 becomes the bytes 02 01 00 00.
  for (std::size_t i = 0; i < 4; ++i) record[offset + i] = static_cast<unsigned char>(value >> (8 * i));
}

bool AskOutputFile(std::string* path) {
  plat::SaveFileRequest request;
  request.filters = {{"Printer Files(*.prn)", "*.prn"}, {"All Files(*.*)", "*.*"}};
  request.defaultExtension = "prn";
  request.confirmOverwrite = true;
  // Caps the chosen path at the size of a record text field, the field the chosen path is written
  // into.
  request.maxPathBytes = kJobRecordTextSize;
  return plat::AskSaveFileName(request, path);
}

bool WriteRecord(const char* recordPath, const Record& record) {
  // OpenAlways creates a missing file and keeps an existing one at its length, so only the first
  // kJobRecordSize bytes are overwritten.
  plat::Handle file = plat::OpenFile(recordPath, plat::kGenericWrite, plat::kShareNone,
                                     plat::Disposition::OpenAlways, plat::kAttributeNormal);
  if (file == plat::kInvalidHandle) return false;
  std::uint32_t written = 0;
  // A short write counts as a failure even when the call itself reports success.
  bool whole = plat::WriteFile(file, record.data(), kJobRecordSize, &written) && written == kJobRecordSize;
  // The handle is closed even after a failed write, and a failed close also fails the record.
  bool closed = plat::CloseHandle(file);
  return whole && closed;
}

bool WaitForServer() {
  const std::uint32_t limit = serverWaitLimitMs.load();
  // Each probe comes after a sleep; with the default limit of 10000 ms, waited takes 0, 400, …,
  // 9600, so there are 25 probes over about 10 s. A limit of 0 gives no probe and returns false at
  // once.
  for (std::uint32_t waited = 0; waited < limit; waited += kServerPollMs) {
    plat::SleepMs(kServerPollMs);  // the server needs a moment; the fixed poll is the contract
    if (ServerRuns()) return true;
  }
  return false;
}

bool StartServerAndWait() { return StartServer() && WaitForServer(); }

std::uint32_t RecordJob(const char* printerName, const char* documentName, const char* outputPort,
                        const char* fourthText, const char* recordPath, std::uint32_t optionWord,
                        std::uint32_t launchWord) {
  // Every text argument but the printer name must be present; a null among them writes nothing.
  if (documentName == nullptr || outputPort == nullptr || fourthText == nullptr ||
      recordPath == nullptr) {
    return 0;
  }
  if (printerName == nullptr) printerName = "";

  std::string output = outputPort;
  // The dialog's choice replaces the port text in the record, and a print-to-file job with no
  // running server asks for a start even when the caller did not.
  if (IsPrintToFilePort(outputPort)) {
    if (!AskOutputFile(&output)) return 0;
    if (!ServerRuns()) launchWord |= kLaunchStartServer;
  }

  // Zero-initialised, so text fields past their terminators and any bytes not set below stay zero.
  Record record{};
  PutText(record, kPrinterNameOffset, printerName);
  PutText(record, kDocumentNameOffset, documentName);
  PutText(record, kOutputOffset, output.c_str());
  PutText(record, kFourthTextOffset, fourthText);
  PutWord(record, kOptionWordOffset, optionWord);
  PutWord(record, kLaunchWordOffset, launchWord);
  if (!WriteRecord(recordPath, record)) return 0;

  // Without the start bit the job is done once the record is written; with it, the start and the
  // wait decide the result, and the written file stays either way.
  if ((launchWord & kLaunchStartServer) == 0) return 1;
  return StartServerAndWait() ? 1 : 0;
}

}  // namespace

bool IsPrintToFilePort(const char* port) {
  char head[6] = {};
  // Uppercases at most five characters into a zeroed six-byte buffer, so head always ends in NUL:
  // "file" and "File:lpt" match, while "FILES" and "FIL" do not.
  for (std::size_t i = 0; i < 5 && port[i] != '\0'; ++i) {
    head[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(port[i])));
  }
  return std::strcmp(head, "FILE") == 0 || std::strcmp(head, "FILE:") == 0;
}

bool StartServer() { return plat::StartDetachedProcess(kServerProgram); }


bool ServerRuns() {
  // The mutex is opened and closed at once, only to learn whether the server's named mutex exists.
  plat::Handle probe = plat::OpenMutex(kProtectMutexName);
  if (probe == plat::kNoHandle) return false;
  plat::CloseHandle(probe);
  return true;
}

std::uint32_t ServerWaitLimitMs() { return serverWaitLimitMs.load(); }
void SetServerWaitLimitMs(std::uint32_t milliseconds) { serverWaitLimitMs.store(milliseconds); }

}  // namespace kvt::bridge

extern "C" uint32_t BridgeRecordJob(const char* printerName, const char* documentName,
                                    const char* outputPort, const char* fourthText,
                                    const char* recordPath, uint32_t optionWord,
                                    uint32_t launchWord) {
  // No exception crosses the C boundary; any exception becomes the failure value 0.
  try {
    return kvt::bridge::RecordJob(printerName, documentName, outputPort, fourthText, recordPath,
                                  optionWord, launchWord);
  } catch (...) {
    return 0;
  }
}
