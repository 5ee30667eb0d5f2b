// The named options of `kvtsubmit --make-settings` that fill a settings body, one per body
// field the despooler reads, and their usage text.
#pragma once

#include <string>
#include <vector>

#include "common/command_line.h"
#include "frontend/settings_piece.h"

namespace kvt::frontend {

// Adds the settings options to `specs`: each fills its field of *body and is kept in *given
// as "--NAME=VALUE" (a flag as "--NAME"), in the order given, for ApplySettingsOptions.
void AddSettingsOptions(SettingsBody* body, std::vector<std::string>* given,
                        std::vector<cli::OptionSpec>* specs);

// Applies options kept by AddSettingsOptions to *body (a body read from a settings piece, say).
void ApplySettingsOptions(const std::vector<std::string>& given, SettingsBody* body);

// The options as the usage text lists them.
extern const char* const kSettingsOptionsUsage;

}  // namespace kvt::frontend
