// The CUPS backend: a printer whose section in the printer file names a CUPS destination prints
// through the CUPS scheduler that libcups is configured for (CUPS_SERVER, client.conf).
// Built as a module of its own (libkvtplatform_cups.so), which the platform library loads when
// the first such printer is opened, so that a program that never prints through CUPS never
// loads libcups and the libraries it brings (cups_loader.cpp).
//
// How it works. Each printer handle has its own connections to the scheduler, never shared with
// another handle or thread: another request between the parts of a document would spoil it.
// One carries documents; the other the information requests, which the despooler makes while a
// document is open. OpenPrinter asks for the destination's attributes, so a destination that the
// scheduler does not know fails there. A document is one job: Create-Job, then Send-Document in
// the raw format, whose body the writes stream to the scheduler; ending the document finishes
// the request. An empty document, which the scheduler would refuse, has its job cancelled and
// ends well: there was nothing to print. A document that fails (a write or the finish refused, or the handle closed
// before the end) has its connection dropped, so the scheduler discards what it received, and
// its job cancelled: no half document prints. Job information comes from Get-Job-Attributes
// with the requesting user, without which the scheduler hides the job's names.
//
// What it does not support: output files (jobs go to the destination's own device); requests
// that need a password (they fail with AccessDenied; nothing ever prompts); page totals of raw
// jobs (the scheduler counts none); document names that are not UTF-8 (bytes that are not
// become '?'). libcups ignores SIGPIPE for the whole process once it connects.
#include <cups/cups.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "errno_map.h"
#include "platform/log.h"
#include "spooler_backend.h"

namespace plat {
namespace {

using detail::CopyText;
using detail::Fail;
using detail::PrinterConfig;

constexpr int kConnectTimeoutMs = 30000;
// A scheduler that takes no byte and sends none for this long fails the call: the output
// channel writes under the system-wide spool mutex, which a hung scheduler must not hold forever.
constexpr double kStallTimeoutSeconds = 60.0;
// IPP's limit for a name value, in bytes.
constexpr std::size_t kMaxNameBytes = 255;
// The scheduler's rule for destination names.
constexpr std::size_t kMaxDestinationBytes = 127;

struct HttpClose {
  void operator()(http_t* http) const { httpClose(http); }
};
using Connection = std::unique_ptr<http_t, HttpClose>;

struct IppDelete {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using Response = std::unique_ptr<ipp_t, IppDelete>;

// A password prompt would block a server that has no one to answer it.
const char* NoPassword(const char*, http_t*, const char*, const char*, void*) { return nullptr; }

// libcups keeps its callbacks per thread: every entry sets it before any request.
void NeverPrompt() { cupsSetPasswordCB2(NoPassword, nullptr); }

bool IsDestinationName(std::string_view name) {
  if (name.empty() || name.size() > kMaxDestinationBytes) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F || std::string_view("/\\?'\"#").find(c) != std::string_view::npos;
  });
}

Error ErrorOfStatus(ipp_status_t status) {
  switch (status) {
    case IPP_STATUS_ERROR_NOT_FOUND:
    case IPP_STATUS_ERROR_GONE:
      return Error::NotFound;
    case IPP_STATUS_ERROR_FORBIDDEN:
    case IPP_STATUS_ERROR_NOT_AUTHENTICATED:
    case IPP_STATUS_ERROR_NOT_AUTHORIZED:
    case IPP_STATUS_ERROR_CUPS_AUTHENTICATION_CANCELED:
    case IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS:
    case IPP_STATUS_ERROR_NOT_POSSIBLE:
    case IPP_STATUS_ERROR_TOO_MANY_JOBS:
    case IPP_STATUS_ERROR_TOO_MANY_DOCUMENTS:
    case IPP_STATUS_ERROR_BUSY:
      return Error::AccessDenied;
    case IPP_STATUS_ERROR_REQUEST_ENTITY:
      return Error::DiskFull;
    case IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED:
    case IPP_STATUS_ERROR_OPERATION_NOT_SUPPORTED:
    case IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES:
      return Error::NotSupported;
    case IPP_STATUS_ERROR_TIMEOUT:
      return Error::TimedOut;
    default:
      return Error::Io;
  }
}

Error ErrorOfHttp(http_status_t status) {
  switch (status) {
    case HTTP_STATUS_UNAUTHORIZED:
    case HTTP_STATUS_FORBIDDEN:
      return Error::AccessDenied;
    case HTTP_STATUS_NOT_FOUND:
      return Error::NotFound;
    case HTTP_STATUS_REQUEST_TOO_LARGE:
      return Error::DiskFull;
    default:
      return Error::Io;
  }
}

bool Failed(ipp_status_t status) { return status > IPP_STATUS_OK_CONFLICTING; }

// A line for the administrator with the scheduler's own words, then the layer's error.
bool FailLogged(Error error, const std::string& destination, std::string_view what) {
  SystemLog(LogLevel::Warning, "CUPS destination " + destination + ": " + std::string(what) +
                                   " failed: " + cupsLastErrorString());
  return Fail(error);
}

Connection Connect(const std::string& destination) {
  Connection http(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                               kConnectTimeoutMs, nullptr));
  if (!http) {
    SystemLog(LogLevel::Warning, "CUPS destination " + destination +
                                     ": cannot reach the scheduler at " + cupsServer());
    Fail(Error::Io);
    return http;
  }
  httpSetTimeout(http.get(), kStallTimeoutSeconds, nullptr, nullptr);
  return http;
}

std::string PrinterUri(const std::string& destination) {
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                   "/printers/%s", destination.c_str());
  return uri;
}

// The length of the valid UTF-8 character at `at`, or 0 for a byte that starts none (overlong
// forms, surrogates and values past U+10FFFF included).
std::size_t Utf8Length(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;  // bounds of the second byte
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[at + i]);
    if (byte < (i == 1 ? low : 0x80) || byte > (i == 1 ? high : 0xBF)) return 0;
  }
  return length;
}

// Valid UTF-8 without control characters, at most IPP's 255 bytes, cut between characters:
// the scheduler mangles a job name that is not.
std::string JobName(std::string_view name) {
  std::string valid;
  for (std::size_t at = 0; at < name.size();) {
    const std::size_t length = Utf8Length(name, at);
    const auto lead = static_cast<unsigned char>(name[at]);
    const bool replaced = length == 0 || (length == 1 && (lead < 0x20 || lead == 0x7F));
    if (valid.size() + (replaced ? 1 : length) > kMaxNameBytes) break;
    if (replaced) {
      valid += '?';
    } else {
      valid.append(name.substr(at, length));
    }
    at += std::max<std::size_t>(length, 1);
  }
  return valid;
}

// CUPS priorities run from 1 to 100 (50 by default); the system's from 1 to 99.
std::uint32_t SystemPriority(int cupsPriority) {
  const int clamped = std::clamp(cupsPriority, 1, 100);
  return static_cast<std::uint32_t>(1 + ((clamped - 1) * 98 + 49) / 99);
}

// "socket://user:secret@host:9100" loses "user:secret@": a port name is shown and handed on.
std::string WithoutUserInfo(const std::string& uri) {
  const std::size_t scheme = uri.find("://");
  if (scheme == std::string::npos) return uri;
  const std::size_t host = scheme + 3;
  const std::size_t at = uri.find('@', host);
  if (at == std::string::npos || at > uri.find('/', host)) return uri;
  return uri.substr(0, host) + uri.substr(at + 1);
}

std::string TextOf(ipp_t* response, const char* name) {
  ipp_attribute_t* attribute = ippFindAttribute(response, name, IPP_TAG_ZERO);
  const char* text = attribute != nullptr ? ippGetString(attribute, 0, nullptr) : nullptr;
  return text != nullptr ? text : "";
}

std::optional<int> IntegerOf(ipp_t* response, const char* name) {
  ipp_attribute_t* attribute = ippFindAttribute(response, name, IPP_TAG_INTEGER);
  if (attribute == nullptr) return std::nullopt;
  return ippGetInteger(attribute, 0);
}

struct PrinterAttributes {
  std::string deviceUri;
  std::string info;
  std::string makeAndModel;
};

class CupsPrinter final : public detail::SpoolerPrinter {
 public:
  CupsPrinter(PrinterConfig printerConfig, Connection queries)
      : SpoolerPrinter(std::move(printerConfig)),
        destination_(config.cupsDestination),
        printerUri_(PrinterUri(destination_)),
        queries_(std::move(queries)) {}
  ~CupsPrinter() override { Discard(); }

  // Asks for the printer's attributes; false when the scheduler does not answer for it.
  bool Query(PrinterAttributes* attributes);

  std::uint32_t StartDoc(const DocumentInfo& document) override;
  bool Write(const void* bytes, std::uint32_t count, std::uint32_t* written) override;
  bool EndDoc() override;
  void Discard() override;
  bool Describe(PrinterInfo* info) override;
  bool DescribeJob(std::uint32_t jobId, JobInfo* info) override;

  std::string makeAndModel;  // the driver name when none is configured; set once at the open

 private:
  struct OpenJob {
    int id;
    Error failure = Error::None;  // set by a failed write: the document is spoiled
    bool empty = true;
  };

  // A request about this destination from this process's user; null when out of memory.
  ipp_t* NewRequest(ipp_op_t operation) const;
  // Sends a request; null, with the error set, on failure.
  Response Ask(http_t* connection, ipp_t* request, std::string_view what);
  // Drops the document's connection, and what the scheduler received with it, and cancels the job.
  void Cancel(int jobId);
  // Whether the scheduler holds the job as cancelled or aborted (someone cancelled it while it
  // was sent, or the scheduler gave it up); false when it cannot tell.
  bool EndedAtScheduler(int jobId);

  const std::string destination_;
  const std::string printerUri_;
  std::mutex lock_;  // guards both connections and the open job
  Connection queries_;
  Connection documents_;  // opened by the first document
  std::optional<OpenJob> job_;
};

ipp_t* CupsPrinter::NewRequest(ipp_op_t operation) const {
  ipp_t* request = ippNewRequest(operation);
  if (request == nullptr) return nullptr;
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printerUri_.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  return request;
}

Response CupsPrinter::Ask(http_t* connection, ipp_t* request, std::string_view what) {
  if (request == nullptr) {
    Fail(Error::NoMemory);
    return nullptr;
  }
  Response response(cupsDoRequest(connection, request, "/"));
  const ipp_status_t status = cupsLastError();
  if (response == nullptr || Failed(status)) {
    FailLogged(ErrorOfStatus(status), destination_, what);
    return nullptr;
  }
  return response;
}

bool CupsPrinter::Query(PrinterAttributes* attributes) {
  static const char* const kWanted[] = {"device-uri", "printer-info", "printer-make-and-model"};
  ipp_t* request = NewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  if (request != nullptr) {
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(kWanted)), nullptr, kWanted);
  }
  Response response = Ask(queries_.get(), request, "asking for the printer's attributes");
  if (!response) return false;
  attributes->deviceUri = WithoutUserInfo(TextOf(response.get(), "device-uri"));
  attributes->info = TextOf(response.get(), "printer-info");
  attributes->makeAndModel = TextOf(response.get(), "printer-make-and-model");
  return true;
}

std::uint32_t CupsPrinter::StartDoc(const DocumentInfo& document) {
  std::lock_guard guard(lock_);
  if (job_) {
    Fail(Error::InvalidArgument);
    return 0;
  }
  // A port name stands for the printer itself; the scheduler writes no file of the caller's.
  if (document.outputFile != nullptr && *document.outputFile != '\0') {
    if (detail::EqualsIgnoringCase(document.outputFile, "FILE:")) {
      Fail(Error::InvalidArgument);
      return 0;
    }
    if (!detail::IsPortName(document.outputFile)) {
      Fail(Error::NotSupported);
      return 0;
    }
  }
  NeverPrompt();
  if (!documents_) {
    documents_ = Connect(destination_);
    if (!documents_) return 0;
  }
  const std::string name = JobName(document.documentName ? document.documentName : "");
  const char* title = name.empty() ? nullptr : name.c_str();
  // Made here rather than by libcups's job call, which asks about the destination on a
  // connection of its own that no stall time-out bounds.
  ipp_t* request = NewRequest(IPP_OP_CREATE_JOB);
  if (request != nullptr && title != nullptr) {
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, title);
  }
  Response created = Ask(documents_.get(), request, "creating a job");
  if (!created) return 0;
  const int id = IntegerOf(created.get(), "job-id").value_or(0);
  if (id <= 0) {
    FailLogged(Error::Io, destination_, "creating a job (no job id)");
    return 0;
  }
  const http_status_t status = cupsStartDocument(documents_.get(), destination_.c_str(), id,
                                                 title, CUPS_FORMAT_RAW, 1);
  if (status != HTTP_STATUS_CONTINUE) {
    const Error error = ErrorOfHttp(status);
    Cancel(id);
    FailLogged(error, destination_, "starting the document of job " + std::to_string(id));
    return 0;
  }
  job_ = OpenJob{id};
  return static_cast<std::uint32_t>(id);
}

bool CupsPrinter::Write(const void* bytes, std::uint32_t count, std::uint32_t* written) {
  std::lock_guard guard(lock_);
  if (!job_) return Fail(Error::InvalidArgument);
  if (job_->failure != Error::None) return Fail(job_->failure);
  if (count == 0) return true;
  const http_status_t status =
      cupsWriteRequestData(documents_.get(), static_cast<const char*>(bytes), count);
  if (status != HTTP_STATUS_CONTINUE) {
    job_->failure = ErrorOfHttp(status);
    return FailLogged(job_->failure, destination_,
                      "sending the document of job " + std::to_string(job_->id));
  }
  job_->empty = false;
  *written = count;
  return true;
}

bool CupsPrinter::EndDoc() {
  std::lock_guard guard(lock_);
  if (!job_) return Fail(Error::InvalidArgument);
  const OpenJob job = *job_;
  job_.reset();
  if (job.failure != Error::None) {
    const bool cancelled = EndedAtScheduler(job.id);
    Cancel(job.id);
    return Fail(cancelled ? Error::Cancelled : job.failure);
  }
  // The scheduler refuses an empty document; there is nothing to print, as with the local
  // spooler's empty file, so its job goes and the document has ended well.
  if (job.empty) {
    const Error before = LastError();
    Cancel(job.id);
    SetLastError(before);
    return true;
  }
  NeverPrompt();
  const ipp_status_t status = cupsFinishDocument(documents_.get(), destination_.c_str());
  if (Failed(status)) {
    const Error error = EndedAtScheduler(job.id) ? Error::Cancelled : ErrorOfStatus(status);
    FailLogged(error, destination_, "finishing the document of job " + std::to_string(job.id));
    Cancel(job.id);
    return Fail(error);
  }
  // A job cancelled while it was sent may still take the rest of its document.
  if (EndedAtScheduler(job.id)) return Fail(Error::Cancelled);
  return true;
}

bool CupsPrinter::EndedAtScheduler(int jobId) {
  static const char* const kWanted[] = {"job-state"};
  const Error before = LastError();
  ipp_t* request = NewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  if (request != nullptr) {
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", jobId);
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(kWanted)), nullptr, kWanted);
  }
  Response response = Ask(queries_.get(), request, "asking for job " + std::to_string(jobId));
  SetLastError(before);
  if (!response) return false;
  ipp_attribute_t* attribute = ippFindAttribute(response.get(), "job-state", IPP_TAG_ENUM);
  const int state = attribute != nullptr ? ippGetInteger(attribute, 0) : 0;
  return state == IPP_JSTATE_CANCELED || state == IPP_JSTATE_ABORTED;
}

void CupsPrinter::Discard() {
  std::lock_guard guard(lock_);
  if (!job_) return;
  const Error before = LastError();
  Cancel(job_->id);
  job_.reset();
  SetLastError(before);
}

void CupsPrinter::Cancel(int jobId) {
  documents_.reset();  // the next document connects afresh
  NeverPrompt();
  if (Failed(cupsCancelJob2(queries_.get(), destination_.c_str(), jobId, 0))) {
    SystemLog(LogLevel::Error, "CUPS destination " + destination_ + ": job " +
                                   std::to_string(jobId) + " failed and could not be cancelled: " +
                                   cupsLastErrorString());
  }
}

bool CupsPrinter::Describe(PrinterInfo* info) {
  std::lock_guard guard(lock_);
  NeverPrompt();
  PrinterAttributes attributes;
  if (!Query(&attributes)) return false;
  CopyText(info->portName, attributes.deviceUri);
  CopyText(info->driverName, config.driver.empty() ? attributes.makeAndModel : config.driver);
  CopyText(info->comment, attributes.info);
  return true;
}

bool CupsPrinter::DescribeJob(std::uint32_t jobId, JobInfo* info) {
  static const char* const kWanted[] = {"job-printer-uri",
                                        "job-name",
                                        "job-originating-user-name",
                                        "job-originating-host-name",
                                        "job-priority",
                                        "time-at-creation",
                                        "job-impressions",
                                        "job-impressions-completed"};
  if (jobId > INT_MAX) return Fail(Error::NotFound);
  std::lock_guard guard(lock_);
  NeverPrompt();
  ipp_t* request = NewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  if (request != nullptr) {
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", static_cast<int>(jobId));
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(kWanted)), nullptr, kWanted);
  }
  Response response = Ask(queries_.get(), request, "asking for job " + std::to_string(jobId));
  if (!response) return false;
  // The scheduler finds a job by its id alone; a job of another destination is not this one's.
  const std::string printer = TextOf(response.get(), "job-printer-uri");
  const std::size_t slash = printer.rfind('/');
  if (slash == std::string::npos ||
      !detail::EqualsIgnoringCase(std::string_view(printer).substr(slash + 1), destination_)) {
    return Fail(Error::NotFound);
  }

  JobInfo answer{};
  answer.jobId = jobId;
  CopyText(answer.printerName, config.name);
  CopyText(answer.userName, TextOf(response.get(), "job-originating-user-name"));
  CopyText(answer.machineName, TextOf(response.get(), "job-originating-host-name"));
  CopyText(answer.documentName, TextOf(response.get(), "job-name"));
  CopyText(answer.driverName, config.driver.empty() ? makeAndModel : config.driver);
  answer.priority = SystemPriority(IntegerOf(response.get(), "job-priority").value_or(50));
  if (const std::optional<int> created = IntegerOf(response.get(), "time-at-creation")) {
    answer.submitted = ToSystemTime(*created, false);
  }
  const int pages = IntegerOf(response.get(), "job-impressions")
                        .value_or(IntegerOf(response.get(), "job-impressions-completed").value_or(0));
  answer.totalPages = static_cast<std::uint32_t>(std::max(pages, 0));
  *info = answer;
  return true;
}

std::shared_ptr<detail::SpoolerPrinter> OpenCupsPrinter(PrinterConfig config) {
  if (!IsDestinationName(config.cupsDestination)) {
    Fail(Error::NotFound);
    return nullptr;
  }
  NeverPrompt();
  Connection queries = Connect(config.cupsDestination);
  if (!queries) return nullptr;
  auto printer = std::make_shared<CupsPrinter>(std::move(config), std::move(queries));
  PrinterAttributes attributes;
  if (!printer->Query(&attributes)) return nullptr;
  printer->makeAndModel = std::move(attributes.makeAndModel);
  return printer;
}

}  // namespace
}  // namespace plat

// The backend's one entry, found by the platform library when it loads this module
// (cups_loader.cpp).
extern "C" __attribute__((visibility("default"))) void KvtCupsOpenPrinter(
    plat::detail::PrinterConfig* config, std::shared_ptr<plat::detail::SpoolerPrinter>* printer) {
  try {
    *printer = plat::OpenCupsPrinter(std::move(*config));
  } catch (const std::bad_alloc&) {
    plat::SetLastError(plat::Error::NoMemory);
    printer->reset();
  }
}
