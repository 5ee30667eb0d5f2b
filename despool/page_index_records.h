// The page header written at the start of every page piece, and the records of the page index.
//
// Page header (372 bytes, little-endian):
//   /*  0*/ signature [16]        /* 16*/ 0 [4]            /* 20*/ linked-file flag, u32
//   /* 24*/ linked-file block [288]; its path (NUL-terminated, 260 bytes) at header offset 32
//   /*312*/ leaf name of the settings piece in force [40], NUL-terminated
//   /*352*/ six u16: body words 776, 782, 784, twice      /*364*/ 0 [8]
//
// Page index: the signature, then byte-coded records. Grammar of the index the worker replays:
// sheets (one or more page records, then 255), optionally one collated-copies record, then 254.
//   1, name, NUL   page record; an empty name is a blank page; a name is a leaf in the spool folder
//   255            end of sheet
//   5, u32, 255    collated copies: the count of further copies, then the closing byte
//   254            end of document
// Only the grammar tells where records begin: a name or a count may hold any of these bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "despool/job.h"

namespace kvt {

namespace header {
inline constexpr std::size_t kLinkFlag = 20;
inline constexpr std::size_t kLinkBlock = 24;
inline constexpr std::size_t kLinkPath = 32;  // block offset 8
inline constexpr std::size_t kLinkPathSize = 260;
inline constexpr std::size_t kSettingsName = 312;
inline constexpr std::size_t kSettingsNameSize = 40;
inline constexpr std::size_t kBodyWords = 352;
}  // namespace header

inline constexpr unsigned char kPageRecord = 1;
inline constexpr unsigned char kCollatedCopiesRecord = 5;
inline constexpr unsigned char kEndOfDocument = 254;
inline constexpr unsigned char kEndOfSheet = 255;
inline constexpr std::size_t kCollatedCopiesSize = 6;

// One record read from index bytes.
struct IndexRecord {
  enum class Kind { Page, EndOfSheet, CollatedCopies, EndOfDocument, Damaged, Truncated };
  Kind kind = Kind::Damaged;
  std::string_view name;   // Page: the leaf name, empty for a blank page
  std::uint32_t count = 0;  // CollatedCopies: further copies
  std::size_t size = 1;     // bytes the record takes; Damaged and Truncated: 1
};

// Reads the record that starts at `offset` of `records` (offset < records.size()). A page
// record whose name has no NUL inside `records` is Truncated (it may still be being written,
// or the index is cut short); a name that is not a safe spool-folder name (IsSafeSpoolName)
// is Damaged, as is an unknown type byte. A collated-copies record must end in 255.
IndexRecord ReadIndexRecord(std::span<const unsigned char> records, std::size_t offset);

// Reads a name field of fixed width (a page header's settings name): the text before its NUL,
// false when the field has no NUL or a non-empty name fails IsSafeSpoolName.
bool ReadHeaderName(std::span<const unsigned char> field, std::string_view* name);

}  // namespace kvt
