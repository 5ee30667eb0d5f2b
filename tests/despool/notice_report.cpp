// The notices report of the despooler tests.
#include "despool/notice_report.h"

#include <stdexcept>
#include <utility>

#include "common/error_notice.h"

namespace kvt::test {
namespace {

// Each notice arrives as six FIFO lines whose fourth holds the code. A notice with code 1 is
// raised as the marker that ends a Notices() call.
constexpr std::uint16_t kMarkerNotice = 1;
constexpr std::size_t kItemsPerNotice = 6;
constexpr std::size_t kCodeItem = 3;

}  // namespace

// Members initialise in declaration order (iniPath_, fifo_, reportPath_), so fifo_ exists before
// its path is put in the environment variable.
NoticeReport::NoticeReport(const std::string& folder, std::string iniPath)
    : iniPath_(std::move(iniPath)),
      fifo_(folder + "/notices"),
      reportPath_("KVT_MESSAGE_REPORT", fifo_.Path().c_str()) {}

std::optional<std::string> NoticeReport::NextCodeItem() {
  const auto items = fifo_.NextLines(kItemsPerNotice);
  if (!items) return std::nullopt;
  return (*items)[kCodeItem];
}

int NoticeReport::NextCode() {
  const auto item = NextCodeItem();
  // std::stoi throws if the item is not a number.
  return item ? std::stoi(*item) : -1;
}

std::vector<int> NoticeReport::NextNotices(std::size_t count) {
  std::vector<int> codes;
  while (codes.size() < count) {
    const int code = NextCode();
    // A missing notice ends the wait; the caller sees the shortfall in the vector's size.
    if (code < 0) break;  // too few came
    codes.push_back(code);
  }
  return codes;
}

std::vector<int> NoticeReport::Notices(std::size_t expected) {
  std::vector<int> codes = NextNotices(expected);
  // When the expected notices did not all come, the short list is returned at once and no marker
  // is raised.
  if (codes.size() < expected) return codes;
  DespoolerErrorNotice(iniPath_.c_str(), kMarkerNotice);
  // Everything read before the marker is appended, so notices beyond `expected` are listed too.
  // Running out of input before the marker throws.
  for (int code = NextCode(); code != kMarkerNotice; code = NextCode()) {
    if (code < 0) throw std::runtime_error("the marker notice never came");
    codes.push_back(code);
  }
  return codes;
}

}  // namespace kvt::test
