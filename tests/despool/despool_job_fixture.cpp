/*
 * Sets up despool jobs for tests and reads back what they leave behind. SetUp makes a fresh driver
 * folder and starts a job on it, and TearDown closes that job before the folder is dropped. The
 * writers put settings and page pieces into the spool folder in the layout the despooler reads.
 * GiveSettings and GivePages then hand those pieces to the job through SetDevmode, StartPage and
 * EndPage. IndexText reads the job's page index file back as space-separated tokens, so a test can
 * check a whole index against one string.
 */
#include "despool/despool_job_fixture.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>

#include "common/byte_order.h"
#include "despool/end_of_document.h"
#include "despool/job_lifecycle.h"
#include "despool/page_index.h"
#include "despool/settings.h"
#include "despool/settings_body.h"
#include "platform/paths.h"
#include "platform/thread.h"

namespace kvt::test {

// Walks the records one byte at a time. Byte 1 opens a page name that runs to the next NUL, 255
// ends a sheet and 254 ends the document. Byte 5 followed by four little-endian bytes and a 255 is
// a copies record. Any other byte is shown as "?" with its value, so damage shows up in the text
// and the walk goes on.
std::string IndexText(const std::string& records) {
  std::string text;
  // Separates tokens with single spaces, with none before the first token.
  auto add = [&text](const std::string& token) {
    if (!text.empty()) text += ' ';
    text += token;
  };
  for (std::size_t i = 0; i < records.size();) {
    const auto byte = static_cast<unsigned char>(records[i]);
    if (byte == 1) {
      const std::size_t end = records.find('\0', i + 1);
      // A name with no NUL before the end of the records gives the text so far plus a marker,
      // rather than reading past the string.
      if (end == std::string::npos) return text + " <unterminated>";
      // A NUL right after the 1 is an empty name, which is a blank page and is shown as "-".
      add(end == i + 1 ? "-" : records.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (byte == 255) {
      add("|");
      ++i;
    } else if (byte == 254) {
      add("$");
      ++i;
    } else if (byte == 5 && i + 6 <= records.size() &&
               static_cast<unsigned char>(records[i + 5]) == 255) {
      // Bytes 5, 2, 0, 0, 0, 255 give "C2". The 255 is part of the record and is consumed with it,
      // so no "|" follows. A 5 without room for all six bytes, or without the 255 at i + 5, falls
      // through to "?5".
      add("C" + std::to_string(LoadLe32(reinterpret_cast<const unsigned char*>(&records[i + 1]))));
      i += 6;
    } else {
      add("?" + std::to_string(byte));
      ++i;
    }
  }
  return text;
}

void DespoolJobTest::SetUp() {
  driver_ = std::make_unique<DriverFolder>();
  // Every helper dereferences job_, so a null job stops the test here rather than crashing later.
  job_ = StartDoc(plat::kNoHandle, 7, 1);
  ASSERT_NE(job_, nullptr);
}

void DespoolJobTest::TearDown() {
  // The job is closed while the driver folder still maps drive D, since the folder's destructor
  // unmaps it.
  CloseJob(job_);
  job_ = nullptr;
  driver_.reset();
}

void DespoolJobTest::Write(const std::string& relative, const std::string& content) const {
  driver_->Write(relative, content);
}

std::string DespoolJobTest::HostPath(const std::string& name) const {
  return Root() + "/SPOOL/" + name;
}

bool DespoolJobTest::Exists(const std::string& name) const {
  return std::filesystem::exists(HostPath(name));
}

std::set<std::string> DespoolJobTest::Files() const {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(Root() + "/SPOOL")) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

void DespoolJobTest::WriteSettings(const std::string& name, const BodyOptions& options) {
  const std::vector<unsigned char> body = MakeBody(options);
  // The 16 filler bytes stand where the despooler writes its signature. The trailing "tail" makes
  // the piece longer than the signature plus the body.
  Write("SPOOL/" + name,
                std::string(16, 'x') + std::string(body.begin(), body.end()) + "tail");
}

void DespoolJobTest::WritePage(const std::string& name, const std::string& data) {
  // Leaves a zeroed header's worth of room ahead of the page data.
  Write("SPOOL/" + name, std::string(kPageHeaderSize, '\0') + data);
}

bool DespoolJobTest::GiveSettings(const std::string& name, const BodyOptions& options,
                                  std::uint32_t type) {
  WriteSettings(name, options);
  return SetDevmode(*job_, SpoolPath(name).c_str(), type);
}

bool DespoolJobTest::GivePages(std::initializer_list<std::string> names) {
  for (const std::string& name : names) {
    WritePage(name);
    // Thanks to the short circuit, a page that fails to start is never ended, and later names are
    // neither written nor given.
    if (!StartPage(*job_, SpoolPath(name).c_str()) || !EndPage(*job_)) return false;
  }
  return true;
}

void DespoolJobTest::WithoutPrinting() {
  // The worker returns at once, so no page is printed, but the handle is still real for EndDoc to
  // wait on.
  job_->workerThread = plat::StartThread([](void*) -> std::uint32_t { return 1; }, nullptr);
  ASSERT_NE(job_->workerThread, plat::kNoHandle);
}

namespace {
std::string RecordsOf(const std::string& hostPath) {
  const std::optional<std::string> bytes = ReadHostFile(hostPath);
  // A file that cannot be read, or one shorter than the signature, reads as "<no index>", the same
  // text as a job with no index path.
  if (!bytes || bytes->size() < kSignatureSize) return "<no index>";
  return bytes->substr(kSignatureSize);
}
std::string HostOf(const char* systemPath) {
  std::string host;
  // A path that cannot be translated gives an empty host path.
  return plat::ToHostPath(systemPath, &host) ? host : std::string();
}
}  // namespace

std::string DespoolJobTest::IndexText() const {
  if (job_->indexPath[0] == '\0') return "<no index>";
  const std::string records = RecordsOf(HostOf(job_->indexPath));
  // The sentinel is passed through as it is, instead of being parsed as records.
  return records == "<no index>" ? records : test::IndexText(records);
}

std::string DespoolJobTest::ReverseIndexText() const {
  if (job_->reverseIndexPath[0] == '\0') return "<no index>";
  const std::string records = RecordsOf(HostOf(job_->reverseIndexPath));
  return records == "<no index>" ? records : test::IndexText(records);
}

std::string DespoolJobTest::PageHeader(const std::string& name) const {
  const std::optional<std::string> bytes = ReadHostFile(HostPath(name));
  // A missing piece gives an empty string. substr keeps whatever bytes exist when the file is
  // shorter than the header.
  return bytes ? bytes->substr(0, kPageHeaderSize) : std::string();
}

}  // namespace kvt::test
