// Settings bodies and records as the front end writes them, built from named options.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "despool/driver_folder.h"

namespace kvt::test {

struct BodyOptions {
  std::int16_t copies = 1;
  bool collate = false;
  std::uint16_t layoutSelector = 0;  // 0 none; 1 two per sheet; 2 two, arranged; 3 four
  std::uint16_t arrangement = 0;
  bool doubleSheet = false;
  bool reverse = false;
  bool linkEnabled = false;
  bool linkFirstPageOnly = false;
  std::string linkPath;
  std::uint32_t marker = 0;  // the compared word at body offset 12: a change when it differs
  std::string iniPath = DriverFolder::kIniPath;
  std::uint16_t duplexWord = 0;  // the word at body offset 700
};

std::vector<unsigned char> MakeBody(const BodyOptions& options);
// A settings record in memory: type, one unread byte, the trailing block's length, the body,
// then `trailer` bytes padded to a multiple of 4.
std::vector<unsigned char> MakeRecord(std::uint8_t type, const BodyOptions& options,
                                      std::uint16_t trailer);

}  // namespace kvt::test
