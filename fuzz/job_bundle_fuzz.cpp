// Fuzz target for the job bundle's reader that kvtsubmit --from-bundle and the CUPS filter run
// over a bundle from anywhere: any bytes are read without a fault, in reads of any size; a
// refusal always says why; the entries handed on keep their promises (settings first, each
// entry's data as long as its head says); and a bundle it accepts is given back byte for byte
// when its entries are written again.
//
// Input: byte 0 picks the size of the source's reads (1 to 255, 0 for as much as asked); the
// rest is the bundle.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/job_bundle.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

class MemorySource final : public kvt::BundleSource {
 public:
  MemorySource(const std::uint8_t* data, std::size_t size, std::size_t step)
      : data_(data), size_(size), step_(step) {}
  std::optional<std::size_t> Read(std::span<unsigned char> buffer) override {
    std::size_t count = std::min(buffer.size(), size_ - at_);
    if (step_ != 0) count = std::min(count, step_);
    std::memcpy(buffer.data(), data_ + at_, count);
    at_ += count;
    return count;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t step_;
  std::size_t at_ = 0;
};

// Writes the entries again as it takes them, and checks the order of the calls.
class RewritingSink final : public kvt::BundleSink {
 public:
  bool BeginEntry(const kvt::BundleEntry& entry) override {
    Check(!open_);
    if (entries_ == 0) {
      Check(entry.kind == kvt::kBundleSettingsKind &&
            entry.settingsType == kvt::kBundleFirstSettingsType);
    }
    open_ = true;
    left_ = entry.length;
    ++entries_;
    std::array<unsigned char, kvt::kBundleEntryHeadSize> head{};
    kvt::FormatBundleEntryHead(entry, head);
    body_.insert(body_.end(), head.begin(), head.end());
    return true;
  }
  bool Data(std::span<const unsigned char> bytes) override {
    Check(open_ && !bytes.empty() && bytes.size() <= left_);
    left_ -= bytes.size();
    body_.insert(body_.end(), bytes.begin(), bytes.end());
    return true;
  }
  bool EndEntry() override {
    Check(open_ && left_ == 0);
    open_ = false;
    return true;
  }
  std::vector<unsigned char> Bundle() const {
    std::vector<unsigned char> bytes(kvt::kBundleHeaderSize);
    kvt::FormatBundleHeader(entries_, std::span<unsigned char, kvt::kBundleHeaderSize>(bytes));
    bytes.insert(bytes.end(), body_.begin(), body_.end());
    return bytes;
  }

 private:
  bool open_ = false;
  std::uint64_t left_ = 0;
  std::uint32_t entries_ = 0;
  std::vector<unsigned char> body_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  MemorySource source(data + 1, size - 1, data[0]);
  RewritingSink sink;
  std::string error;
  const kvt::BundleReadResult result = kvt::ReadBundle(source, sink, &error);
  Check(result == kvt::BundleReadResult::Read || result == kvt::BundleReadResult::Damaged);
  if (result == kvt::BundleReadResult::Damaged) {
    Check(error.starts_with("byte "));
    return 0;
  }
  const std::vector<unsigned char> again = sink.Bundle();
  Check(again.size() == size - 1 && std::memcmp(again.data(), data + 1, size - 1) == 0);
  return 0;
}
