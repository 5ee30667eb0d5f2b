// The despooler library's entries: the signatures the replay server binds by name and the
// despooler exports. The library is loaded per job; all entries use the C calling convention.
#pragma once

#include <cstdint>

namespace kvt {

// An open despool job, opaque to the server.
using DespoolJobHandle = void*;

// (output handle, spooler job id, output kind) -> job, or null on failure. The output kind is
// 1 (file or none) or 2 (printer); its top bit asks for the banner and job-information hand-off.
using DrvSplStartDocEntry = DespoolJobHandle (*)(std::uint32_t outputHandle,
                                                 std::uint32_t spoolerJobId,
                                                 std::uint32_t outputKind);
// (job, settings piece path, piece type: 17 first settings, 18 replacement) -> 1, or 0.
using DrvSplSetDevmodeEntry = std::uint32_t (*)(DespoolJobHandle job, const char* piecePath,
                                                std::uint32_t pieceType);
// (job, data, byte count, bytes taken) -> 1, or 0. Not bound by the server.
using DrvSplWritePrinterEntry = std::uint32_t (*)(DespoolJobHandle job, const void* data,
                                                  std::uint32_t count, std::uint32_t* taken);
// (job, page piece path) -> 1, or 0.
using DrvSplStartPageEntry = std::uint32_t (*)(DespoolJobHandle job, const char* piecePath);
using DrvSplEndPageEntry = std::uint32_t (*)(DespoolJobHandle job);
using DrvSplEndDocEntry = void (*)(DespoolJobHandle job);
using DrvSplCloseEntry = void (*)(DespoolJobHandle job);
using DrvSplAbortEntry = void (*)(DespoolJobHandle job);

// Optional, bound by name: (job, document name) names a job that no spooler job describes (file
// output) with the document name of its job record, right after DrvSplStartDoc, so that its
// job-language lines carry it as a printer job's do.
using DrvSplDocumentNameEntry = void (*)(DespoolJobHandle job, const char* documentName);
inline constexpr const char* kDocumentNameEntryName = "DrvSplDocumentName";

inline constexpr std::uint32_t kFirstSettings = 17;
inline constexpr std::uint32_t kReplacementSettings = 18;

// The seven entries the server binds, in the order it keeps them.
struct DespoolerEntries {
  DrvSplStartDocEntry startDoc = nullptr;
  DrvSplSetDevmodeEntry setDevmode = nullptr;
  DrvSplEndDocEntry endDoc = nullptr;
  DrvSplCloseEntry close = nullptr;
  DrvSplStartPageEntry startPage = nullptr;
  DrvSplEndPageEntry endPage = nullptr;
  DrvSplAbortEntry abort = nullptr;
};

}  // namespace kvt
