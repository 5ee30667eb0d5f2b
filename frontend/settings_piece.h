// The settings-body writer: makes settings piece files as the driver front end renders them,
// with the fields the replay server and the despooler read and every other byte zero.
// The model id defaults to 1, a model whose data the sample driver's resource module holds.
//
// The piece's frame is in common/settings_piece_layout.h, the body's fields in
// despool/settings_body.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/settings_piece_layout.h"

namespace kvt::frontend {

// A body word without a named field of its own, written after the named ones.
struct BodyValue {
  std::size_t offset = 0;  // from the start of the body
  std::size_t width = 2;   // 2 or 4 bytes, little-endian
  std::uint32_t value = 0;
};

struct SettingsBody {                        // body offset
  std::string iniPath;                       //  56  at most 259 characters
  std::uint16_t modelId = 1;                 //   0  1: a model the sample driver knows
  std::uint16_t paperCode = 0;               //  38
  std::int16_t copies = 1;                   //  40
  bool collate = false;                      //  46  = 1: the despooler may collate copies
  std::uint16_t pagesPerSheet = 1;           // 658 bit 3 and selector 682: 1, 2 (1) or 4 (3)
  std::optional<std::uint16_t> arrangement;  // two pages per sheet arranged: selector 682 = 2,
                                             // arrangement 686 = 0 to 3
  bool doubleSheet = false;                  // 658 bit 2
  bool linkEnabled = false;                  // 659 bit 0
  bool linkFirstPageOnly = false;            // 659 bit 1
  bool reverseOrder = false;                 // 659 bit 3
  bool noCollate = false;                    // 659 bit 6: copies are left to the printer
  std::uint16_t secondPaperCode = 0;         // 680
  std::uint16_t duplexWord = 0;              // 700
  std::uint16_t formOutput = 0;              // 702  2: form output
  std::uint32_t formValue = 0;               // 704  handed to the form module
  std::string linkPath;                      // 808  (linked-file block 800, its offset 8),
                                             //      at most 259 characters
  std::vector<BodyValue> values;             // any other words, written last
};

// Why `body` cannot be written (a text too long for its field, a layout the body cannot
// express, a word outside the body), or nullopt when it can.
std::optional<std::string> SettingsBodyProblem(const SettingsBody& body);

// The 1216 bytes of a settings piece; empty when SettingsBodyProblem names a problem.
std::vector<std::uint8_t> BuildSettingsPiece(const SettingsBody& body);

// The named fields of the settings piece `piece` (kSettingsPieceSize bytes); nullopt when it is
// not one.
std::optional<SettingsBody> ReadSettingsBody(const std::vector<std::uint8_t>& piece);

// `piece` with the named fields that `edited` changes from `original` (both read from `piece`
// and changed by options) rewritten, and its other bytes and bits kept; empty when either body
// cannot be written (SettingsBodyProblem names why).
std::vector<std::uint8_t> EditSettingsPiece(const std::vector<std::uint8_t>& piece,
                                            const SettingsBody& original,
                                            const SettingsBody& edited);

// Writes a settings piece file (created or replaced). False, with the platform's last error,
// when the body cannot be written (InvalidArgument) or the file cannot be written.
bool WriteSettingsPiece(const std::string& path, const SettingsBody& body);

// Writes the bytes of a settings piece to `path` (created or replaced); false, with the
// platform's last error, when they cannot be written (no file is left then).
bool WriteSettingsPieceBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace kvt::frontend
