// The reader of the job stream (modules/kvtjc/job_stream_format.h): walks a stream from its
// first byte, checks every frame, field, length, end mark and the order of the records, and
// hands each record to a sink as soon as it is whole. Page data is handed over in blocks and
// never held whole, so a stream of any size is read in bounded memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kvt::decode {

// Where the reader takes the stream's bytes from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `count` bytes into `into`; the count read, 0 at the end. False on a read error.
  virtual bool Read(unsigned char* into, std::size_t count, std::size_t* done) = 0;
};

// A stream held in memory.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const unsigned char> bytes) : bytes_(bytes) {}
  bool Read(unsigned char* into, std::size_t count, std::size_t* done) override;

 private:
  std::span<const unsigned char> bytes_;
  std::size_t at_ = 0;
};

// Each event carries the byte offset at which its record (or line) starts.
struct OpenEvent {
  std::uint64_t offset = 0;
  std::uint32_t handle = 0;
  std::uint16_t modelId = 0;
  std::int16_t copies = 0;
  std::uint16_t collate = 0;
  std::uint16_t paperCode = 0;
  std::uint16_t secondPaper = 0;
  std::uint8_t layoutBits = 0;
  std::uint8_t optionBits = 0;
  std::uint16_t selector = 0;
  std::uint16_t arrangement = 0;
  std::uint16_t duplexWord = 0;
  std::uint16_t formOutput = 0;
  std::uint32_t formValue = 0;
  std::uint16_t pagesPerSheet = 0;
  bool DoubleSheet() const;
  bool ReverseOrder() const;
};

struct PageEvent {
  std::uint64_t offset = 0;
  std::uint32_t handle = 0;
  std::uint8_t flags = 0;
  std::string name;          // empty for a blank page
  std::string settingsName;  // the settings piece the page was rendered with
  std::uint64_t size = 0;    // bytes of page data
  bool Blank() const;
  bool Disposable() const;
  bool Linked() const;
};

struct CloseEvent {
  std::uint64_t offset = 0;
  std::uint32_t handle = 0;
  std::uint32_t pages = 0;
};

// A job-language line, without its line end (LF or CR LF).
struct LineEvent {
  std::uint64_t offset = 0;
  std::string text;
};

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Open(const OpenEvent& event) = 0;
  // A page comes as PageStart, its data in blocks, then PageEnd once its end mark is checked;
  // a stream that breaks inside the page never reaches PageEnd.
  virtual void PageStart(const PageEvent& event) = 0;
  virtual void PageData(std::span<const unsigned char> bytes) = 0;
  virtual void PageEnd() = 0;
  virtual void Close(const CloseEvent& event) = 0;
  virtual void Line(const LineEvent& event) = 0;
};

struct ReadError {
  std::uint64_t offset = 0;  // the first byte that could not be accepted, or the stream's end
  std::string reason;
};

// Reads the whole stream into `sink`. nullopt when it is sound; otherwise where and why it broke
// (the events before that point have been handed over).
std::optional<ReadError> ReadJobStream(ByteSource& source, EventSink& sink);

}  // namespace kvt::decode
