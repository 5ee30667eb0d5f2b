// The reader of the job stream.
#include "modules/kvtdecode/stream_reader.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/byte_order.h"
#include "modules/kvtjc/job_stream_format.h"

namespace kvt::decode {

using namespace jobstream;

// Gives out min(count, remaining) bytes and advances; once all are given out it reports 0 bytes
// and true, which the cursor takes as the end.
bool MemorySource::Read(unsigned char* into, std::size_t count, std::size_t* done) {
  *done = std::min(count, bytes_.size() - at_);
  if (*done != 0) std::memcpy(into, bytes_.data() + at_, *done);
  at_ += *done;
  return true;
}

bool OpenEvent::DoubleSheet() const { return (layoutBits & 0x04) != 0; }
bool OpenEvent::ReverseOrder() const { return (optionBits & 0x08) != 0; }
bool PageEvent::Blank() const { return (flags & kPageBlank) != 0; }
bool PageEvent::Disposable() const { return (flags & kPageDisposable) != 0; }
bool PageEvent::Linked() const { return (flags & kPageLinked) != 0; }

namespace {

// The read-ahead buffer starts small enough for any frame, fields or line, and grows while a
// page's data fills it, up to the largest block handed to the sink.
constexpr std::size_t kFirstBufferSize = 8192;
// Caps the doubling of page-data blocks in ReadPage, and with it the buffer's growth.
constexpr std::size_t kLargestBlock = std::size_t{1} << 20;
// A frame with the largest fields, 16 + 1024 = 1040 bytes, and a whole line both fit the first
// buffer, so only page data grows it.
static_assert(kFirstBufferSize >= kFrameSize + kMaxFieldsSize && kFirstBufferSize >= kMaxLineSize);

// A window over the source: the bytes at Data() start at stream offset Offset().
class Cursor {
 public:
  explicit Cursor(ByteSource& source) : source_(source), buffer_(kFirstBufferSize) {}

  std::uint64_t Offset() const { return offset_; }
  const unsigned char* Data() const { return buffer_.data() + begin_; }
  // Makes up to `count` bytes available at Data(); the count that is.
  std::size_t Fill(std::size_t count) {
    // Reads only when too few bytes are buffered and the source has not ended: unread bytes move
    // to the front, the buffer grows to count if smaller, and each read asks for all free space.
    // Example: begin 8000, end 8192, count 1040 moves 192 bytes down, then reads up to 8000. A
    // failed or empty read ends the source for good; any Data() pointer may dangle after this.
    if (end_ - begin_ < count && !ended_) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      if (buffer_.size() < count) buffer_.resize(count);
      while (end_ < count && !ended_) {
        std::size_t done = 0;
        if (!source_.Read(buffer_.data() + end_, buffer_.size() - end_, &done)) failed_ = true;
        if (failed_ || done == 0) ended_ = true;
        end_ += done;
      }
    }
    return std::min(end_ - begin_, count);
  }
  void Skip(std::size_t count) {
    begin_ += count;
    offset_ += count;
  }
  // Where the stream ends, once Fill has come short.
  std::uint64_t EndOffset() const { return offset_ + (end_ - begin_); }
  bool ReadFailed() const { return failed_; }

 private:
  ByteSource& source_;
  std::vector<unsigned char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t offset_ = 0;
  bool ended_ = false;
  bool failed_ = false;
};

// ReadLine tests LF before this. Bytes from 0x20 up pass, 0x80 and above included, except DEL; of
// the control bytes only TAB, CR and ESC pass.
bool IsLineByte(unsigned char byte) {
  return (byte >= 0x20 && byte != 0x7F) || byte == '\t' || byte == '\r' || byte == 0x1B;
}

// A name of a page record: a file name without a folder.
bool IsLeafName(std::string_view name) {
  // The explicit length keeps the NUL in the set; an empty name passes.
  return name.find_first_of(std::string_view("\0\\/", 3)) == std::string_view::npos;
}

class Reader {
 public:
  Reader(ByteSource& source, EventSink& sink) : cursor_(source), sink_(sink) {}

  std::optional<ReadError> Run() {
    // Loops while any byte is left. A tail shorter than the mark goes to ReadLine: two letters and
    // an LF make a line, two letters alone fail as ended mid-line.
    while (cursor_.Fill(kMarkSize) != 0) {
      const bool record = cursor_.Fill(kMarkSize) == kMarkSize &&
                          std::memcmp(cursor_.Data(), kRecordMark, kMarkSize) == 0;
      // Each read either consumes a whole record or line and hands it on, or sets error_ and stops
      // the run.
      if (!(record ? ReadRecord() : ReadLine())) return error_;
    }
    // A failed read ends the cursor like the stream's end, so it must be told apart here.
    if (cursor_.ReadFailed()) return Ended("");
    if (openHandle_) {
      return ReadError{cursor_.EndOffset(), "the stream ends while settings " +
                                                std::to_string(*openHandle_) + " are open"};
    }
    return std::nullopt;
  }

 private:
  bool Fail(std::uint64_t offset, std::string reason) {
    error_ = ReadError{offset, std::move(reason)};
    return false;
  }
  ReadError Ended(const std::string& where) const {
    if (cursor_.ReadFailed()) return ReadError{cursor_.EndOffset(), "the stream cannot be read"};
    return ReadError{cursor_.EndOffset(), "the stream ends " + where};
  }
  bool FailEnded(const std::string& where) {
    error_ = Ended(where);
    return false;
  }

  bool ReadLine() {
    const std::uint64_t start = cursor_.Offset();
    // A line, LF included, must lie within the first 4096 bytes, so one Fill of that size serves
    // the scan.
    const std::size_t available = cursor_.Fill(kMaxLineSize);
    const unsigned char* bytes = cursor_.Data();
    for (std::size_t i = 0; i < available; ++i) {
      if (bytes[i] == '\n') {
        std::size_t length = i;
        // A CR just before the LF goes with it; any other CR stays.
        if (length != 0 && bytes[length - 1] == '\r') --length;
        sink_.Line(LineEvent{start, std::string(reinterpret_cast<const char*>(bytes), length)});
        cursor_.Skip(i + 1);
        return true;
      }
      if (!IsLineByte(bytes[i])) {
        return Fail(start + i, "neither a record nor a job-language line");
      }
    }
    // 4096 bytes with no LF: too long, reported at the first byte past the window.
    if (available == kMaxLineSize) {
      return Fail(start + kMaxLineSize, "a job-language line longer than 4096 bytes");
    }
    return FailEnded("inside a job-language line");
  }

  bool ReadRecord() {
    const std::uint64_t start = cursor_.Offset();
    if (cursor_.Fill(kFrameSize) < kFrameSize) return FailEnded("inside a record frame");
    const unsigned char* frame = cursor_.Data();
    const std::uint8_t type = frame[kFrameType];
    const std::uint16_t fieldsSize = LoadLe16(frame + kFrameFieldsSize);
    const std::uint64_t dataSize = LoadLe32(frame + kFrameDataSize) |
                                   std::uint64_t{LoadLe32(frame + kFrameDataSize + 4)} << 32;
    // The least fields size per type: 32 for open, 8 for a page's fixed part before its names, 8
    // for close; more, up to 1024, is allowed so later fields can be skipped.
    std::size_t minimum = 0;
    switch (type) {
      case kTypeOpen: minimum = kOpenFieldsSize; break;
      case kTypePage: minimum = kPageNames; break;
      case kTypeClose: minimum = kCloseFieldsSize; break;
      default: return Fail(start + kFrameType, "unknown record type");
    }
    if (frame[kFrameVersion] != kVersion) {
      return Fail(start + kFrameVersion, "unknown record version");
    }
    if (fieldsSize < minimum || fieldsSize > kMaxFieldsSize) {
      return Fail(start + kFrameFieldsSize, "fields size out of range for the record type");
    }
    if (type != kTypePage && dataSize != 0) {
      return Fail(start + kFrameDataSize, "data in a record that has none");
    }
    // The order checks run before anything is consumed, so they point at the record's first byte.
    if (type == kTypeOpen && openHandle_) {
      return Fail(start, "settings opened while settings " + std::to_string(*openHandle_) +
                             " are open");
    }
    if (type != kTypeOpen && !openHandle_) {
      return Fail(start, type == kTypePage ? "a page outside settings"
                                           : "settings closed that are not open");
    }
    cursor_.Skip(kFrameSize);
    if (cursor_.Fill(fieldsSize) < fieldsSize) return FailEnded("inside a record's fields");
    // fields points into the cursor's buffer and stays valid only until the next Fill; ReadOpen,
    // ReadPage and ReadClose take all they need from it before their next Fill.
    const unsigned char* fields = cursor_.Data();
    const std::uint64_t fieldsAt = cursor_.Offset();
    // The handle is the first u32 in all three layouts, and each minimum is at least 8, so it is
    // read here.
    const std::uint32_t handle = LoadLe32(fields);
    if (type != kTypeOpen && handle != *openHandle_) {
      return Fail(fieldsAt, "handle " + std::to_string(handle) + " while settings " +
                                std::to_string(*openHandle_) + " are open");
    }
    switch (type) {
      case kTypeOpen: return ReadOpen(start, fields, fieldsSize);
      case kTypePage: return ReadPage(start, fields, fieldsSize, dataSize);
      default: return ReadClose(start, fields, fieldsSize);
    }
  }

  // Checks and steps over the end mark that closes a record.
  bool ReadEnd(const std::string& incompleteName) {
    const std::uint64_t at = cursor_.Offset();
    if (cursor_.Fill(kEndSize) < kEndSize) return FailEnded("before a record's end mark");
    // The incomplete mark is named as such only for a page, whose caller passes a name, "(blank)"
    // for a blank page; after an open or close it fails as a missing end mark.
    if (std::memcmp(cursor_.Data(), kEndIncomplete, kEndSize) == 0 && !incompleteName.empty()) {
      return Fail(at, "page " + incompleteName +
                          " is incomplete: the module could not read the whole page piece");
    }
    if (std::memcmp(cursor_.Data(), kEndWhole, kEndSize) != 0) {
      return Fail(at, "no end mark where the record should end");
    }
    cursor_.Skip(kEndSize);
    return true;
  }

  bool ReadOpen(std::uint64_t start, const unsigned char* fields, std::size_t fieldsSize) {
    OpenEvent event;
    event.offset = start;
    event.handle = LoadLe32(fields + kOpenHandle);
    event.modelId = LoadLe16(fields + kOpenModelId);
    event.copies = static_cast<std::int16_t>(LoadLe16(fields + kOpenCopies));
    event.collate = LoadLe16(fields + kOpenCollate);
    event.paperCode = LoadLe16(fields + kOpenPaperCode);
    event.secondPaper = LoadLe16(fields + kOpenSecondPaper);
    event.layoutBits = fields[kOpenLayoutBits];
    event.optionBits = fields[kOpenOptionBits];
    event.selector = LoadLe16(fields + kOpenSelector);
    event.arrangement = LoadLe16(fields + kOpenArrangement);
    event.duplexWord = LoadLe16(fields + kOpenDuplexWord);
    event.formOutput = LoadLe16(fields + kOpenFormOutput);
    event.formValue = LoadLe32(fields + kOpenFormValue);
    event.pagesPerSheet = LoadLe16(fields + kOpenPagesPerSheet);
    cursor_.Skip(fieldsSize);
    // The end mark is checked before openHandle_ and pages_ change or the sink sees the open.
    if (!ReadEnd({})) return false;
    openHandle_ = event.handle;
    pages_ = 0;
    sink_.Open(event);
    return true;
  }

  bool ReadPage(std::uint64_t start, const unsigned char* fields, std::size_t fieldsSize,
                std::uint64_t dataSize) {
    const std::uint64_t fieldsAt = cursor_.Offset();
    PageEvent event;
    event.offset = start;
    event.handle = LoadLe32(fields + kPageHandle);
    event.flags = fields[kPageFlags];
    const std::size_t settingsNameSize = fields[kPageSettingsNameSize];
    const std::size_t nameSize = LoadLe16(fields + kPageNameSize);
    if (settingsNameSize > kMaxSettingsName) {
      return Fail(fieldsAt + kPageSettingsNameSize, "settings name longer than 39 bytes");
    }
    if (nameSize > kMaxPageName) {
      return Fail(fieldsAt + kPageNameSize, "page name longer than 259 bytes");
    }
    // Names must fit the fields; bytes after them are allowed. Example: F 20, N 10, S 3 gives 8 +
    // 10 + 3 = 21 > 20, a failure.
    if (kPageNames + nameSize + settingsNameSize > fieldsSize) {
      return Fail(fieldsAt + kPageNameSize, "names longer than the record's fields");
    }
    const auto* names = reinterpret_cast<const char*>(fields + kPageNames);
    // Copied out now, as the data Fills below may move the buffer under fields.
    event.name.assign(names, nameSize);
    event.settingsName.assign(names + nameSize, settingsNameSize);
    event.size = dataSize;
    if (event.Blank() && (nameSize != 0 || settingsNameSize != 0 || dataSize != 0)) {
      return Fail(fieldsAt + kPageFlags, "a blank page with a name or data");
    }
    if (!event.Blank() && (nameSize == 0 || !IsLeafName(event.name))) {
      return Fail(fieldsAt + kPageNames, "a page without a plain file name");
    }
    if (!IsLeafName(event.settingsName)) {
      return Fail(fieldsAt + kPageNames + nameSize, "a settings name that is not a file name");
    }
    cursor_.Skip(fieldsSize);
    sink_.PageStart(event);
    // Blocks start at 8192 bytes and double after each full one, up to 1 MiB after seven
    // doublings. A Fill larger than the buffer grows it, so memory stays near that cap however
    // large the page.
    std::size_t block = kFirstBufferSize;
    for (std::uint64_t left = dataSize; left != 0;) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, block));
      const std::size_t available = cursor_.Fill(want);
      // The sink already has the blocks read so far and gets no PageEnd.
      if (available == 0) return FailEnded("inside the data of page " + event.name);
      sink_.PageData(std::span(cursor_.Data(), available));
      cursor_.Skip(available);
      left -= available;
      // A block short of the current size, the last one or a short read, keeps the size.
      if (available == block && block < kLargestBlock) block *= 2;
    }
    if (!ReadEnd(event.Blank() ? std::string("(blank)") : event.name)) return false;
    // Counted only after the end mark, blank pages included.
    ++pages_;
    sink_.PageEnd();
    return true;
  }

  bool ReadClose(std::uint64_t start, const unsigned char* fields, std::size_t fieldsSize) {
    const std::uint64_t fieldsAt = cursor_.Offset();
    CloseEvent event;
    event.offset = start;
    event.handle = LoadLe32(fields + kCloseHandle);
    event.pages = LoadLe32(fields + kClosePages);
    // The close must count exactly the pages whose end marks were read under this handle.
    if (event.pages != pages_) {
      return Fail(fieldsAt + kClosePages, "the close counts " + std::to_string(event.pages) +
                                              " pages, the stream holds " +
                                              std::to_string(pages_));
    }
    cursor_.Skip(fieldsSize);
    if (!ReadEnd({})) return false;
    openHandle_.reset();
    sink_.Close(event);
    return true;
  }

  Cursor cursor_;
  EventSink& sink_;
  // Set from a checked open to its checked close; pages_ counts whole pages under it and restarts
  // at each open.
  std::optional<std::uint32_t> openHandle_;
  std::uint32_t pages_ = 0;
  ReadError error_;
};

}  // namespace

std::optional<ReadError> ReadJobStream(ByteSource& source, EventSink& sink) {
  return Reader(source, sink).Run();
}

}  // namespace kvt::decode
