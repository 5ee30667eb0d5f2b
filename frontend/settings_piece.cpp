// The settings-body writer.
#include "frontend/settings_piece.h"

#include <cstring>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/handle.h"

namespace kvt::frontend {
namespace {

void PutU16(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint16_t value) {
  bytes[offset] = static_cast<std::uint8_t>(value);
  bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

}  // namespace

std::vector<std::uint8_t> BuildSettingsPiece(const SettingsBody& body) {
  if (body.iniPath.size() >= kSettingsIniPathSize || body.iniPath.find('\0') != std::string::npos) {
    return {};
  }
  std::vector<std::uint8_t> bytes(kSettingsPieceSize, 0);
  std::memcpy(bytes.data(), kPieceSignature, kSignatureSize);
  PutU16(bytes, kSignatureSize + kBodyCopiesOffset, static_cast<std::uint16_t>(body.copies));
  std::memcpy(bytes.data() + kSettingsIniPathOffset, body.iniPath.data(), body.iniPath.size());
  PutU16(bytes, kSettingsModeWordOffset, body.formOutput);
  return bytes;
}

bool WriteSettingsPiece(const std::string& path, const SettingsBody& body) {
  std::vector<std::uint8_t> bytes = BuildSettingsPiece(body);
  if (bytes.empty()) {
    plat::SetLastError(plat::Error::InvalidArgument);
    return false;
  }
  plat::Handle file = plat::OpenFile(path.c_str(), plat::kGenericWrite, plat::kShareNone,
                                     plat::Disposition::CreateAlways);
  if (file == plat::kInvalidHandle) return false;
  std::uint32_t written = 0;
  bool whole = plat::WriteFile(file, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &written) &&
               written == bytes.size();
  plat::Error writeError = plat::LastError();
  bool closed = plat::CloseHandle(file);
  if (!whole) {
    plat::DeleteFile(path.c_str());
    plat::SetLastError(writeError == plat::Error::None ? plat::Error::DiskFull : writeError);
    return false;
  }
  return closed;
}

}  // namespace kvt::frontend
