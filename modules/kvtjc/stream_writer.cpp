// Writes the job stream's records through a session's output channel.
#include "modules/kvtjc/stream_writer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "common/byte_order.h"
#include "kvt/job_details.h"
#include "modules/kvtjc/records.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/log.h"
#include "platform/mapping.h"
#include "platform/paths.h"

namespace kvt::jobcontrol {
namespace {

using namespace jobstream;

// Where the page header keeps what the module reports of it.
constexpr std::size_t kHeaderLinkFlag = 20;
// The settings name is a NUL-terminated string inside a field of kHeaderSettingsNameField bytes
// that starts here.
constexpr std::size_t kHeaderSettingsName = 312;
constexpr std::size_t kHeaderSettingsNameField = 40;

// The block buffer: room for the record's start, the data, and the end mark after it.
constexpr std::size_t kBlockBufferSize = kMaxRecordStart + kBlockSize + kEndSize;

bool Write(const Session& session, const unsigned char* bytes, std::size_t count) {
  OutputChannel* channel = session.channel;
  // A write counts as done only when the channel's entry returns exactly 1. The count is narrowed
  // to 32 bits, which is why larger mapped data is not sent in one call.
  return channel->table.outWrite(channel, bytes, static_cast<std::uint32_t>(count)) == 1;
}

// The line always ends with the platform's last error text, so callers set the last error first
// when the failure did not come from a platform call.
void Refuse(std::string_view what, const char* path) {
  std::string line = "kvtjc: page refused: ";
  line += what;
  if (path != nullptr) {
    line += ": ";
    line += path;
  }
  line += " (";
  line += plat::ErrorText(plat::LastError());
  line += ")";
  plat::SystemLog(plat::LogLevel::Error, line);
}

// A small record: frame, fields, end mark.
template <std::size_t FieldsSize>
bool WriteSmallRecord(const Session& session, std::uint8_t type,
                      const std::array<unsigned char, FieldsSize>& fields) {
  // Sized at compile time for frame, fields and end mark, so the record goes out in a single
  // write.
  std::array<unsigned char, kFrameSize + FieldsSize + kEndSize> record;
  const std::size_t start = PutRecordStart(record.data(), type, fields, 0);
  // With a data size of 0, the end mark follows the fields directly.
  std::memcpy(record.data() + start, kEndWhole, kEndSize);
  return Write(session, record.data(), record.size());
}

class PieceFile {
 public:
  // Opens read-only but shares read, write and delete so others can keep using the piece. A failed
  // open leaves an invalid handle, which IsOpen reports.
  explicit PieceFile(const char* path)
      : handle_(plat::OpenFile(path, plat::kGenericRead,
                               plat::kShareRead | plat::kShareWrite | plat::kShareDelete,
                               plat::Disposition::OpenExisting)) {}
  ~PieceFile() {
    if (handle_ != plat::kInvalidHandle) plat::CloseHandle(handle_);
  }
  PieceFile(const PieceFile&) = delete;
  PieceFile& operator=(const PieceFile&) = delete;

  bool IsOpen() const { return handle_ != plat::kInvalidHandle; }
  bool Size(std::uint64_t* size) const { return plat::FileSize(handle_, size); }
  plat::Handle handle() const { return handle_; }

  // Reads until `count` bytes are in or the file ends or fails; returns the count read.
  std::uint32_t Read(unsigned char* into, std::uint32_t count) const {
    std::uint32_t total = 0;
    while (total < count) {
      std::uint32_t done = 0;
      // A failed read or a read of 0 bytes ends the loop, so a short file gives a short count
      // rather than an endless loop.
      if (!plat::ReadFile(handle_, into + total, count - total, &done) || done == 0) break;
      total += done;
    }
    return total;
  }

 private:
  plat::Handle handle_;
};

// A page piece's first `size` bytes mapped read-only; empty when they cannot be (a file grown
// shorter, no address space), and the caller then reads the piece instead.
class MappedPiece {
 public:
  MappedPiece(const PieceFile& piece, std::uint64_t size) {
    mapping_ = plat::CreateFileMapping(piece.handle(), plat::kPageReadOnly, 0, nullptr);
    // If either step fails, view_ stays null and bytes() returns null.
    if (mapping_ == plat::kNoHandle) return;
    view_ = static_cast<const unsigned char*>(
        plat::MapViewOfFile(mapping_, plat::kMapRead, 0, static_cast<std::size_t>(size)));
  }
  ~MappedPiece() {
    // The view is unmapped before the mapping handle is closed, and each is released only if it
    // was obtained.
    if (view_ != nullptr) plat::UnmapViewOfFile(view_);
    if (mapping_ != plat::kNoHandle) plat::CloseHandle(mapping_);
  }
  MappedPiece(const MappedPiece&) = delete;
  MappedPiece& operator=(const MappedPiece&) = delete;

  const unsigned char* bytes() const { return view_; }

 private:
  plat::Handle mapping_ = plat::kNoHandle;
  const unsigned char* view_ = nullptr;
};

// The page piece's file name without its folder.
std::string LeafName(const char* path) {
  // For example, a path ending in folder/p0001.pag gives p0001.pag.
  plat::PathParts parts = plat::SplitPath(path);
  return parts.name + parts.extension;
}

}  // namespace

bool WriteOpenRecord(Session& session, std::uint32_t handle, const unsigned char* body) {
  std::array<unsigned char, kOpenFieldsSize> fields;
  PutOpenFields(fields, handle, body);
  return WriteSmallRecord(session, kTypeOpen, fields);
}

bool WriteCloseRecord(Session& session, std::uint32_t handle) {
  std::array<unsigned char, kCloseFieldsSize> fields;
  PutCloseFields(fields, handle, session.pages);
  return WriteSmallRecord(session, kTypeClose, fields);
}

bool WritePageRecord(Session& session, std::uint32_t handle, const char* path, bool disposable) {
  std::uint8_t flags = disposable ? kPageDisposable : 0;
  std::array<unsigned char, kMaxPageFieldsSize> fields;
  if (path == nullptr) {
    // Empty names leave the fields at kPageNames bytes, which matches the fixed record array
    // below.
    const std::size_t fieldsSize = PutPageFields(fields, handle, flags | kPageBlank, {}, {});
    std::array<unsigned char, kFrameSize + kPageNames + kEndSize> record;
    PutRecordStart(record.data(), kTypePage, std::span(fields).first(fieldsSize), 0);
    std::memcpy(record.data() + kFrameSize + fieldsSize, kEndWhole, kEndSize);
    if (!Write(session, record.data(), record.size())) {
      Refuse("the output channel failed", nullptr);
      return false;
    }
    // Blank pages count toward session.pages like pieces do, so the close record's count includes
    // them.
    ++session.pages;
    return true;
  }

  const std::string pageName = LeafName(path);
  // PutPageFields stores the name's length and copies it without checks, so the limit is enforced
  // here.
  if (pageName.empty() || pageName.size() > kMaxPageName) {
    plat::SetLastError(plat::Error::InvalidArgument);
    Refuse("no page name of at most 259 characters", path);
    return false;
  }
  const PieceFile piece(path);
  std::uint64_t size = 0;
  // Nothing has been written when these early checks fail, so the stream gets no partial record.
  if (!piece.IsOpen() || !piece.Size(&size)) {
    Refuse("cannot open the page piece", path);
    return false;
  }
  unsigned char header[PAGE_HEADER_SIZE];
  // The size check rejects a short file before reading. The read check catches a file that shrank
  // or failed between the size query and the read.
  if (size < PAGE_HEADER_SIZE || piece.Read(header, PAGE_HEADER_SIZE) != PAGE_HEADER_SIZE) {
    plat::SetLastError(plat::Error::Io);
    Refuse("the page piece is shorter than its header", path);
    return false;
  }
  const auto* nameField = reinterpret_cast<const char*>(header + kHeaderSettingsName);
  // Without a NUL inside its field the page is refused, rather than taking the field's whole
  // length as the name.
  const auto nameEnd = std::find(nameField, nameField + kHeaderSettingsNameField, '\0');
  if (nameEnd == nameField + kHeaderSettingsNameField) {
    plat::SetLastError(plat::Error::InvalidArgument);
    Refuse("the page header's settings name has no terminator", path);
    return false;
  }
  // Any nonzero 32-bit value at the link offset marks the page as linked.
  if (LoadLe32(header + kHeaderLinkFlag) != 0) flags |= kPageLinked;

  const std::size_t fieldsSize = PutPageFields(
      fields, handle, flags, pageName, std::string_view(nameField, nameEnd - nameField));
  // Here size is at least PAGE_HEADER_SIZE, so this cannot wrap. A header-only piece gives 0 and
  // takes the buffered path.
  const std::uint64_t dataSize = size - PAGE_HEADER_SIZE;

  // Mapped, the data goes to the channel in one write (whose count is 32 bits wide), between
  // its record's start and end.
  if (dataSize > 0 && dataSize <= UINT32_MAX) {
    // The view covers header and data, and the data write starts PAGE_HEADER_SIZE bytes in. If
    // mapping fails, the reads below go on from the file position already past the header.
    const MappedPiece mapped(piece, size);
    if (mapped.bytes() != nullptr) {
      std::array<unsigned char, kMaxRecordStart> start;
      const std::size_t startSize =
          PutRecordStart(start.data(), kTypePage, std::span(fields).first(fieldsSize), dataSize);
      // A failure in any of the three writes stops there, leaving only part of the record in the
      // channel.
      if (!Write(session, start.data(), startSize) ||
          !Write(session, mapped.bytes() + PAGE_HEADER_SIZE, static_cast<std::size_t>(dataSize)) ||
          !Write(session, kEndWhole, kEndSize)) {
        Refuse("the output channel failed", path);
        return false;
      }
      ++session.pages;
      return true;
    }
  }

  // The buffer is made at the first page that needs it and kept for later pages; it goes away with
  // the session.
  if (!session.block) {
    session.block.reset(new (std::nothrow) unsigned char[kBlockBufferSize]);
    if (!session.block) {
      plat::SetLastError(plat::Error::NoMemory);
      Refuse("no memory for the page data", path);
      return false;
    }
  }
  unsigned char* const data = session.block.get() + kMaxRecordStart;
  // The record's start is placed just before the data in the buffer, so the first write sends
  // start and first block together. With fieldsSize F, pending is data minus kFrameSize + F.
  unsigned char* pending = data - (kFrameSize + fieldsSize);
  PutRecordStart(pending, kTypePage, std::span(fields).first(fieldsSize), dataSize);

  // The record's length is promised up front; a piece that ends early is made up with zeros.
  std::uint64_t left = dataSize;
  bool whole = true;
  // A do-while makes one pass even for dataSize 0, so the start and the end mark still go out.
  do {
    // For example, 2.5 MiB of data takes three passes: 1 MiB, 1 MiB and 0.5 MiB.
    const auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, kBlockSize));
    // After the first short read no more reads are made, and the rest of the promised length is
    // sent as zeros.
    const std::uint32_t got = whole ? piece.Read(data, want) : 0;
    if (got < want) {
      // Only the first shortfall is logged.
      if (whole) Refuse("the page piece ended before its size", path);
      whole = false;
      std::memset(data + got, 0, want - got);
    }
    left -= want;
    // On the first pass the count includes the record's start before the data; later passes send
    // only the block.
    std::size_t count = static_cast<std::size_t>(data - pending) + want;
    if (left == 0) {
      // The buffer keeps kEndSize spare bytes after a full block for the end mark, which tells
      // whether the data came in whole.
      std::memcpy(data + want, whole ? kEndWhole : kEndIncomplete, kEndSize);
      count += kEndSize;
    }
    if (!Write(session, pending, count)) {
      Refuse("the output channel failed", path);
      return false;
    }
    pending = data;
  } while (left > 0);
  // An incomplete page is still counted, since its record was written at its promised length; the
  // return reports the shortfall.
  ++session.pages;
  return whole;
}

}  // namespace kvt::jobcontrol
