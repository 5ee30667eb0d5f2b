// Reading the page index's records and the names in page headers, against the grammar.
#include "despool/page_index_records.h"

#include <cstring>

#include "common/byte_order.h"
#include "common/spool_name.h"

namespace kvt {

// The record starts out Damaged with a size of 1, so every path that returns without setting its
// kind, including an unknown type byte and a name that fails IsSafeSpoolName, gives Damaged.
IndexRecord ReadIndexRecord(std::span<const unsigned char> records, std::size_t offset) {
  IndexRecord record;
  if (offset >= records.size()) {
    record.kind = IndexRecord::Kind::Truncated;
    return record;
  }
  switch (records[offset]) {
    case kEndOfSheet:
      record.kind = IndexRecord::Kind::EndOfSheet;
      return record;
    case kEndOfDocument:
      record.kind = IndexRecord::Kind::EndOfDocument;
      return record;
    case kCollatedCopiesRecord:
      // The record takes six bytes: the type byte, a four-byte count and a closing 255. At offset
      // 10 of 14 bytes only 4 remain, so it is Truncated rather than Damaged.
      if (records.size() - offset < kCollatedCopiesSize) {
        record.kind = IndexRecord::Kind::Truncated;
      } else if (records[offset + kCollatedCopiesSize - 1] != kEndOfSheet) {
        record.kind = IndexRecord::Kind::Damaged;
      } else {
        record.kind = IndexRecord::Kind::CollatedCopies;
        record.count = LoadLe32(records.data() + offset + 1);
        record.size = kCollatedCopiesSize;
      }
      return record;
    case kPageRecord: {
      const auto* start = records.data() + offset + 1;
      const std::size_t room = records.size() - offset - 1;
      // The search for the name's NUL starts after the type byte and stops at the end of
      // `records`, so it never reads past the span.
      const auto* end = static_cast<const unsigned char*>(std::memchr(start, 0, room));
      if (end == nullptr) {
        record.kind = IndexRecord::Kind::Truncated;
        return record;
      }
      const std::string_view name(reinterpret_cast<const char*>(start),
                                  static_cast<std::size_t>(end - start));
      if (!name.empty() && !IsSafeSpoolName(name)) return record;  // Damaged
      record.kind = IndexRecord::Kind::Page;
      record.name = name;
      // The size counts the type byte, the name and its NUL. A name of "ab" gives 4, and a blank
      // page's empty name gives 2.
      record.size = name.size() + 2;
      return record;
    }
    default:
      return record;  // Damaged
  }
}

bool ReadHeaderName(std::span<const unsigned char> field, std::string_view* name) {
  // The search is limited to the field's width, so a full field with no NUL in it (for example,
  // all 40 settings-name bytes) is refused.
  const auto* end = static_cast<const unsigned char*>(std::memchr(field.data(), 0, field.size()));
  if (end == nullptr) return false;
  const std::string_view text(reinterpret_cast<const char*>(field.data()),
                              static_cast<std::size_t>(end - field.data()));
  if (!text.empty() && !IsSafeSpoolName(text)) return false;
  *name = text;
  return true;
}

}  // namespace kvt
