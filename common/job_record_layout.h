// The job record: the 1048-byte file that the bridge writes into the spool folder for each job
// and the replay server reads once, when it opens the job's output target, and then deletes.
// Little-endian; every text NUL-terminated and zero-padded inside its field.
//
//   /*   0*/ printer name   [260]  the spooler printer for printer output
//   /* 260*/ document name  [260]  shown in the spooler queue
//   /* 520*/ output         [260]  a file path (second character ':' or first '/') or a port
//   /* 780*/ fourth text    [260]  passed through; the server does not read it
//   /*1040*/ option word    u32    bit 0x10000: spooler document in mode 2, banner event
//   /*1044*/ launch word    u32    bit 0x1: start the server; bit 0x2: banner hand-off
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvt {

inline constexpr std::size_t kJobRecordSize = 1048;
inline constexpr std::size_t kJobRecordTextSize = 260;
inline constexpr std::size_t kPrinterNameOffset = 0;
inline constexpr std::size_t kDocumentNameOffset = 260;
inline constexpr std::size_t kOutputOffset = 520;
inline constexpr std::size_t kFourthTextOffset = 780;
inline constexpr std::size_t kOptionWordOffset = 1040;
inline constexpr std::size_t kLaunchWordOffset = 1044;
static_assert(kLaunchWordOffset + 4 == kJobRecordSize);

inline constexpr std::uint32_t kOptionBanner = 0x10000;       // option word
inline constexpr std::uint32_t kLaunchStartServer = 0x1;      // launch word
inline constexpr std::uint32_t kLaunchBannerHandOff = 0x2;    // launch word

}  // namespace kvt
