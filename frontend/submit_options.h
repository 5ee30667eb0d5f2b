// kvtsubmit's command line: the options, their usage text and the checks between them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/command_line.h"
#include "frontend/settings_piece.h"

namespace kvt::frontend {

struct SubmitOptions {
  cli::HelpAndVersion asked;
  std::string ini;
  std::string output;
  std::string printer;
  std::string port;
  bool portGiven = false;
  std::string document;  // without --document: the first page file's name
  bool documentGiven = false;
  std::string spool;
  std::string makeSettings;
  std::string fromCapture;
  std::string bundle;      // --bundle: write the pieces as this bundle, print nothing
  std::string fromBundle;
  SettingsBody settings;
  bool settingsGiven = false;
  std::uint32_t optionWord = 0;
  std::uint32_t launchWord = 0;
  bool noStart = false;
  bool rawPages = false;        // page pieces hold the page data alone
  bool settingsAnyway = false;  // settings pieces are sent whatever they hold
  bool consume = false;
  bool quiet = false;  // no job id line
  bool json = false;   // a JSON summary as the last line of the output
  std::vector<std::string> pieces;
};

// Reads kvtsubmit's arguments (without the program name) into *options; on a usage error, the
// one line that says what is wrong. With --help or --version the other checks are skipped.
std::optional<std::string> ParseSubmitOptions(const std::vector<std::string>& arguments,
                                              SubmitOptions* options);

// The text of kvtsubmit --help.
std::string SubmitUsage();

}  // namespace kvt::frontend
