// Settings pieces and records in memory. A settings record is applied to the job in full (the
// first settings, or a replacement before any page) or not in full (a change in mid-document,
// which closes the current sheet with blank pages and begins a new settings segment).
#include "despool/settings.h"

#include <algorithm>
#include <cstring>

#include "common/error_notice.h"
#include "common/spool_name.h"
#include "despool/capture.h"
#include "despool/end_of_document.h"
#include "despool/job_lifecycle.h"
#include "despool/layout.h"
#include "despool/outcome.h"
#include "despool/page_index.h"
#include "despool/page_index_records.h"
#include "despool/settings_body.h"
#include "despool/spool_files.h"
#include "platform/files.h"
#include "platform/mapping.h"
#include "platform/paths.h"

namespace kvt {
namespace {

constexpr std::uint64_t kLargestPiece = 0xFFFFFFFFull;  // a piece is shorter than 4 GiB

bool CopyText(char* out, std::size_t outSize, const char* text) {
  const std::size_t length = std::strlen(text);
  if (length >= outSize) return false;
  std::memcpy(out, text, length + 1);
  return true;
}

// The drive and folder of a piece path, without the trailing separator.
void SetSpoolFolderFrom(DespoolJob& job, const char* path) {
  const plat::PathParts parts = plat::SplitPath(path);
  std::string folder = parts.drive + parts.folder;
  if (!parts.folder.empty()) folder.pop_back();
  CopyText(job.spoolFolder, sizeof job.spoolFolder, folder.c_str());
}

void DeleteSettingsPiece(DespoolJob& job) {
  if (job.settingsPath[0] == '\0') return;
  DeleteSpoolFile(job, job.settingsPath);
  job.settingsPath[0] = '\0';
}

// A replacement given after pages whose settings differ: the current sheet is completed, a
// settings piece no page has used yet is deleted, and the new settings begin a segment. False
// when the sheet could not be completed. `path` is the new piece, or null for a record in memory.
bool ChangeInMidDocument(DespoolJob& job, const unsigned char* body, const char* path) {
  if (!FillSheet(job)) return false;
  if (job.HasFlag(JobFlag::SettingsPending)) DeleteSettingsPiece(job);
  if (path != nullptr) CopyText(job.settingsPath, sizeof job.settingsPath, path);
  ApplySettings(job, body, false);
  job.SetFlags(JobFlag::SettingsPending);
  return true;
}

// Once a page is indexed the replay worker runs and reads copies, the order and linked-file
// flags and the document settings without a lock: first settings given then count as a
// replacement, which changes none of them and completes the open sheet first.
std::uint8_t EffectiveType(const DespoolJob& job, std::uint8_t type) {
  return type == body::kFirstSettingsType && !job.NoPageIndexed()
             ? body::kReplacementSettingsType
             : type;
}

// A piece's settings by type. False when a mid-document change could not complete its sheet;
// *unused is set for a replacement that changes nothing.
bool ApplyPiece(DespoolJob& job, const char* path, std::uint8_t type, const unsigned char* body,
                bool* unused) {
  switch (EffectiveType(job, type)) {
    case body::kFirstSettingsType:
      CopyText(job.settingsPath, sizeof job.settingsPath, path);
      ApplySettings(job, body, true);
      std::memcpy(job.documentSettings, body, kSettingsBodySize);
      return true;
    case body::kReplacementSettingsType:
      if (job.NoPageIndexed()) {
        DeleteSettingsPiece(job);
        CopyText(job.settingsPath, sizeof job.settingsPath, path);
        ApplySettings(job, body, !job.HasFlag(JobFlag::FormOutput));
        return true;
      }
      if (!SettingsChanged(job, body)) {
        *unused = true;
        return true;
      }
      return ChangeInMidDocument(job, body, path);
    default:
      return true;  // accepted; nothing changes
  }
}

// Copies the body's INI path, cut to its field when it has no terminator there. The worker
// reads iniPath for its notices and hooks without a lock, so once a page is indexed (and the
// worker may run) the path stays, and an unchanged path is not written again.
void TakeIniPath(DespoolJob& job, const unsigned char* body) {
  if (!job.NoPageIndexed()) return;
  const auto* text = reinterpret_cast<const char*>(body + body::kIniPath);
  const std::size_t length = strnlen(text, std::min(body::kIniPathSize, sizeof job.iniPath) - 1);
  if (std::memcmp(job.iniPath, text, length) == 0 && job.iniPath[length] == '\0') return;
  std::memcpy(job.iniPath, text, length);
  job.iniPath[length] = '\0';
}

// Opens, signs and maps a settings piece, applies it and releases it. Returns 1 applied,
// 0 refused without a notice (cannot be opened, empty or too large), -1 failed (notice due),
// -2 failed with its notice raised (a mid-document change whose sheet could not be filled).
int ApplyPieceFile(DespoolJob& job, const char* path, std::uint8_t type, bool* unused) {
  const plat::Handle file = plat::OpenFile(path, plat::kGenericRead | plat::kGenericWrite,
                                           plat::kShareNone, plat::Disposition::OpenExisting,
                                           plat::kAttributeTemporary);
  if (file == plat::kInvalidHandle) return 0;
  std::uint64_t size = 0;
  if (!plat::FileSize(file, &size) || size <= kSignatureSize || size > kLargestPiece) {
    plat::CloseHandle(file);
    return 0;
  }
  int result = -1;
  // A piece too short for its body is refused: nothing is read past its end. A captured piece
  // is only copied, whatever its length.
  const bool capture = job.HasFlag(JobFlag::Capture);
  const plat::Handle mapping = size < kSettingsPieceSize && !capture
                                   ? plat::kNoHandle
                                   : MapSignedFile(file, plat::kPageReadWrite);
  if (mapping != plat::kNoHandle) {
    if (void* view = MapSignedView(mapping, plat::kMapWrite)) {
      auto* payload = static_cast<unsigned char*>(view);
      std::memcpy(payload - kSignatureSize, kPieceSignature, kSignatureSize);
      // A captured piece goes into the capture file instead, and is deleted afterwards. Its INI
      // path is still taken, so that the capture's own failures reach the message program.
      bool done = false;
      if (capture) {
        if (size >= kSignatureSize + body::kIniPath + body::kIniPathSize) TakeIniPath(job, payload);
        done = CaptureSettings(job, type, {payload, size - kSignatureSize});
      } else {
        done = ApplyPiece(job, path, type, payload, unused);
      }
      result = done ? 1 : capture ? -1 : -2;
      UnmapSignedView(view);
    }
    plat::CloseHandle(mapping);
  }
  plat::CloseHandle(file);
  return result;
}

}  // namespace

bool SetDevmode(DespoolJob& job, const char* path, std::uint32_t type) {
  if (job.HasFlag(JobFlag::Stopped) || job.HasFlag(JobFlag::InputClosed)) {
    NoteUntouchedPiece(job, path);
    return true;
  }
  if (path == nullptr || std::strlen(path) >= plat::kMaxPath) return false;
  if (job.spoolFolder[0] == '\0') SetSpoolFolderFrom(job, path);
  if (job.HasFlag(JobFlag::PageOpen)) return true;

  const auto pieceType = static_cast<std::uint8_t>(type & 0xFF);
  // Pages name their settings piece in a 40-byte header field; a longer name could never be
  // found again, so such a piece is refused before it changes anything. So is a name that the
  // readers of the page header would refuse, as the page path refuses its pieces.
  char leaf[header::kSettingsNameSize];
  // A captured piece is never named by a page.
  const bool named = !job.HasFlag(JobFlag::Capture) &&
                     (pieceType == body::kFirstSettingsType ||
                      pieceType == body::kReplacementSettingsType);
  if (named && !BuildLeafName(leaf, sizeof leaf, path)) {
    RaiseJobNotice(job, kNoticeSpoolFile);
    return false;
  }
  if (named && !IsSafeSpoolName(leaf)) return false;

  bool unused = false;
  const int applied = ApplyPieceFile(job, path, pieceType, &unused);
  if (applied == 0 || applied == -2) return false;
  if (applied < 0) {
    RaiseJobNotice(job, kNoticeSpoolFile);
    return false;
  }
  if (unused || job.HasFlag(JobFlag::Capture)) DeleteSpoolFile(job, path);
  return true;
}

bool WriteSettingsRecord(DespoolJob& job, const unsigned char* record, std::uint32_t count,
                         std::uint32_t* taken) {
  if (record == nullptr || count == 0) return false;
  const std::uint8_t type = EffectiveType(job, record[body::kRecordTypeOffset]);
  if (type != body::kFirstSettingsType && type != body::kReplacementSettingsType) return false;
  // The record must hold its body and the trailing block it announces, so that the count it
  // reports never reaches past the caller's bytes.
  std::uint32_t size = 0;
  if (count >= body::kRecordMinSize) {
    const std::uint32_t trailer = LoadLe16(record + body::kRecordTrailerLengthOffset);
    size = static_cast<std::uint32_t>(body::kRecordMinSize) + ((trailer + 3u) & ~3u);
  }
  if (size == 0 || size > count) {
    RaiseJobNotice(job, kNoticeSpoolFile);
    return false;
  }

  const unsigned char* body = record + body::kRecordBodyOffset;
  if (type == body::kFirstSettingsType) {
    ApplySettings(job, body, true);
    std::memcpy(job.documentSettings, body, kSettingsBodySize);
  } else if (job.NoPageIndexed()) {
    DeleteSettingsPiece(job);
    ApplySettings(job, body, !job.HasFlag(JobFlag::FormOutput));
  } else if (SettingsChanged(job, body) && !ChangeInMidDocument(job, body, nullptr)) {
    return false;
  }
  if (taken != nullptr) *taken = size;
  return true;
}

void ApplySettings(DespoolJob& job, const unsigned char* body, bool inFull) {
  if (job.pagesInSegment != 0) {
    job.sheetsBefore += (job.blankPagesAdded + job.pagesInSegment) / job.SheetSize();
  }
  job.blankPagesAdded = 0;
  job.pagesInSegment = 0;
  TakeIniPath(job, body);
  std::memcpy(job.currentSettings, body, kSettingsBodySize);

  if (inFull) {
    const auto copies = static_cast<std::int16_t>(body::U16(body, body::kCopies));
    job.copies = static_cast<std::uint32_t>(std::clamp<std::int32_t>(copies, 1, kMaxCopies));
    const unsigned options = body[body::kOptionBits];
    std::uint32_t set = 0;
    if (options & body::kReverseOrderBit) set |= JobFlag::ReverseOrder;
    if (options & body::kLinkEnabledBit) set |= JobFlag::LinkEnabled;
    if (options & body::kLinkFirstPageOnlyBit) set |= JobFlag::LinkFirstPageOnly;
    job.ChangeFlags(JobFlag::ReverseOrder | JobFlag::LinkEnabled | JobFlag::LinkFirstPageOnly,
                    set);
  }

  unsigned char* header = job.pageHeaderImage;
  const std::size_t words[] = {body::kHeaderWord776, body::kHeaderWord782, body::kHeaderWord784};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::uint16_t word = body::U16(body, words[i]);
    StoreLe16(header + header::kBodyWords + 2 * i, word);
    StoreLe16(header + header::kBodyWords + 6 + 2 * i, word);
  }

  ApplySettingsLayout(job, body, inFull);

  std::memcpy(header + header::kLinkBlock, body + body::kLinkBlock, kLinkBlockSize);
  char* name = reinterpret_cast<char*>(header + header::kSettingsName);
  std::memset(name, 0, header::kSettingsNameSize);
  if (job.settingsPath[0] != '\0' &&
      !BuildLeafName(name, header::kSettingsNameSize, job.settingsPath)) {
    name[0] = '\0';
  }
}

bool SettingsChanged(const DespoolJob& job, const unsigned char* body) {
  const unsigned char* current = job.currentSettings;
  for (std::size_t offset : {body::kCompared12, body::kCompared16}) {
    if (body::U32(body, offset) != body::U32(current, offset)) return true;
  }
  for (std::size_t offset : {body::kOrientation, body::kFirstPaperCode, body::kSides,
                             body::kCompared652, body::kCompared654}) {
    if (body::U16(body, offset) != body::U16(current, offset)) return true;
  }
  return body::LayoutValue(body) != body::LayoutValue(current);
}

}  // namespace kvt
