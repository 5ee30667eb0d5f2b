// The job bundle: one file that carries a whole job, its settings and page pieces in order, so
// that it can travel to another machine (sent with `lp` to a print server, say) and be printed
// there. kvtsubmit --bundle writes one; kvtsubmit --from-bundle and the CUPS filter read one.
//
// Little-endian, no alignment; every length is checked against the limits below on read:
//   /*  0*/ signature "KVTJOB" 0x1A 0x0A [8]   (0x1A and the line end show a file that a text
//                                              transfer mangled)
//   /*  8*/ version, u16 = 1
//   /* 10*/ reserved, u16 = 0
//   /* 12*/ entry count, u32, 1 to kMaxBundleEntries
//   /* 16*/ the entries, one after the other, each a 12-byte head and its data:
//             /* 0*/ kind, u8: 1 settings, 2 page
//             /* 1*/ settings type, u8: 17 (the job's settings) or 18 (replacement settings)
//                    for a settings entry, 0 for a page
//             /* 2*/ reserved, u16 = 0
//             /* 4*/ data length, u64
//             /*12*/ data: a settings piece from byte 16 (the settings body, then any further
//                    bytes of the front end), or a page's data (a page piece from byte 372)
// The first entry is settings of type 17. The file ends with the last entry's data: nothing
// may follow it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kvt {

inline constexpr unsigned char kBundleSignature[] = {'K', 'V', 'T', 'J', 'O', 'B', 0x1A, 0x0A};
inline constexpr std::size_t kBundleSignatureSize = sizeof kBundleSignature;
inline constexpr std::uint16_t kBundleVersion = 1;
inline constexpr std::size_t kBundleHeaderSize = 16;
inline constexpr std::size_t kBundleEntryHeadSize = 12;
// Limits a reader holds every bundle to.
inline constexpr std::uint32_t kMaxBundleEntries = 1u << 20;
inline constexpr std::uint64_t kMinBundleSettingsLength = 1200;  // the settings body
inline constexpr std::uint64_t kMaxBundleSettingsLength = 64 * 1024;
// A page piece, its 372 bytes of header room included, stays below 4 GiB.
inline constexpr std::uint64_t kMaxBundlePageLength = 0xFFFFFFFFull - 372;

inline constexpr std::uint8_t kBundleSettingsKind = 1;
inline constexpr std::uint8_t kBundlePageKind = 2;
inline constexpr std::uint8_t kBundleFirstSettingsType = 17;
inline constexpr std::uint8_t kBundleReplacementSettingsType = 18;

struct BundleEntry {
  std::uint8_t kind = kBundlePageKind;
  std::uint8_t settingsType = 0;  // 17 or 18 for settings, 0 for a page
  std::uint64_t length = 0;
};

// The 16 header bytes of a bundle of `entryCount` entries.
void FormatBundleHeader(std::uint32_t entryCount, std::span<unsigned char, kBundleHeaderSize> out);
// The 12 head bytes of an entry.
void FormatBundleEntryHead(const BundleEntry& entry,
                           std::span<unsigned char, kBundleEntryHeadSize> out);

// Where a bundle's bytes come from (a file, standard input, memory).
class BundleSource {
 public:
  virtual ~BundleSource() = default;
  // Up to `buffer.size()` bytes into `buffer`: the count read, 0 only at the end; nullopt when
  // reading failed.
  virtual std::optional<std::size_t> Read(std::span<unsigned char> buffer) = 0;
};

// What the reader hands on, in order: for each entry its head, its data in one or more parts,
// its end. Each call answers false to stop the reading (the sink keeps its own reason).
class BundleSink {
 public:
  virtual ~BundleSink() = default;
  virtual bool BeginEntry(const BundleEntry& entry) = 0;
  virtual bool Data(std::span<const unsigned char> bytes) = 0;
  virtual bool EndEntry() = 0;
};

enum class BundleReadResult {
  Read,          // the whole bundle, every entry handed on
  Damaged,       // not a bundle, or a damaged one: `error` says where and why
  SourceFailed,  // the source could not be read
  SinkFailed,    // the sink stopped the reading
};

// Reads a whole bundle from `source`, checking each field before it is used, and hands its
// entries to `sink` as they come; a bundle found damaged stops the reading where it breaks,
// after the entries before it were handed on. `error` gets one line for Damaged, naming the
// byte and what is wrong there.
BundleReadResult ReadBundle(BundleSource& source, BundleSink& sink, std::string* error);

}  // namespace kvt
