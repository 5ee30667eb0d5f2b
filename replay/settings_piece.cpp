// Decoding the fields the server reads from a settings piece (see settings_piece.h).
#include "replay/settings_piece.h"

#include "replay/shared_block.h"

namespace kvt::replay {

std::optional<SettingsFields> ReadSettingsFields(std::span<const unsigned char> piece) {
  if (piece.size() < kSettingsPieceMinSize) return std::nullopt;
  std::optional<std::string> iniPath =
      TerminatedTextAt(piece.subspan(kSettingsIniPathOffset, kSettingsIniPathSize), 0);
  if (!iniPath) return std::nullopt;
  SettingsFields fields;
  fields.iniPath = std::move(*iniPath);
  fields.modeWord = static_cast<std::uint16_t>(piece[kSettingsModeWordOffset] |
                                               piece[kSettingsModeWordOffset + 1] << 8);
  return fields;
}

}  // namespace kvt::replay
