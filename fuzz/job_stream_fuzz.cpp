// Fuzz target for the decoder's reader of the job stream, over the input as a whole stream
// (small reads of the input's first byte + 1 bytes, so that every frame and field straddles a
// read). It checks what a listing relies on: the events come in the stream's order (settings
// opened, pages, closed), each at a later offset than the one before; a page hands over exactly
// its size in data before it ends; a close counts the pages of its settings; an error lies
// inside the input or at its end, and a sound stream leaves no settings open. Every name and
// line also goes through the JSON escaper, whose output must hold no raw control byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "modules/kvtdecode/json_text.h"
#include "modules/kvtdecode/stream_reader.h"

namespace kvt::fuzz {
namespace {

using namespace kvt::decode;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

void CheckJson(const std::string& text) {
  const std::string json = JsonString(text);
  Check(json.size() >= 2 && json.front() == '"' && json.back() == '"');
  for (const char c : json) Check(static_cast<unsigned char>(c) >= 0x20);
}

class SmallReads final : public ByteSource {
 public:
  SmallReads(std::span<const std::uint8_t> bytes, std::size_t step) : bytes_(bytes), step_(step) {}
  bool Read(unsigned char* into, std::size_t count, std::size_t* done) override {
    *done = std::min({count, step_, bytes_.size() - at_});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), *done, into);
    at_ += *done;
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t step_;
  std::size_t at_ = 0;
};

class CheckingSink final : public EventSink {
 public:
  void Open(const OpenEvent& event) override {
    Check(!open_ && !inPage_);
    Advance(event.offset);
    open_ = event.handle;
    pages_ = 0;
  }
  void PageStart(const PageEvent& event) override {
    Check(open_ && *open_ == event.handle && !inPage_);
    Advance(event.offset);
    Check(!event.Blank() || (event.name.empty() && event.size == 0));
    Check(event.Blank() || !event.name.empty());
    CheckJson(event.name);
    CheckJson(event.settingsName);
    inPage_ = true;
    size_ = event.size;
    received_ = 0;
  }
  void PageData(std::span<const unsigned char> bytes) override {
    Check(inPage_ && !bytes.empty());
    received_ += bytes.size();
    Check(received_ <= size_);
  }
  void PageEnd() override {
    Check(inPage_ && received_ == size_);
    inPage_ = false;
    ++pages_;
  }
  void Close(const CloseEvent& event) override {
    Check(open_ && *open_ == event.handle && !inPage_ && event.pages == pages_);
    Advance(event.offset);
    open_.reset();
  }
  void Line(const LineEvent& event) override {
    Check(!inPage_);
    Advance(event.offset);
    Check(event.text.find('\n') == std::string::npos);
    CheckJson(event.text);
  }

  bool SettingsOpen() const { return open_.has_value(); }
  std::uint64_t LastOffset() const { return last_.value_or(0); }

 private:
  void Advance(std::uint64_t offset) {
    Check(!last_ || offset > *last_);
    last_ = offset;
  }

  std::optional<std::uint32_t> open_;
  std::optional<std::uint64_t> last_;
  std::uint32_t pages_ = 0;
  bool inPage_ = false;
  std::uint64_t size_ = 0;
  std::uint64_t received_ = 0;
};

}  // namespace
}  // namespace kvt::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kvt::fuzz;
  if (size == 0) return 0;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  SmallReads source(stream, std::size_t{data[0]} + 1);
  CheckingSink sink;
  const std::optional<kvt::decode::ReadError> error = kvt::decode::ReadJobStream(source, sink);
  if (error) {
    Check(error->offset <= stream.size() && !error->reason.empty());
    Check(error->offset >= sink.LastOffset());
  } else {
    Check(!sink.SettingsOpen());
  }
  return 0;
}
