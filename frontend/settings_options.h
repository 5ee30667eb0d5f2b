// The named options of `kvtsubmit --make-settings` that fill a settings body, one per body
// field the despooler reads, and their usage text.
#pragma once

#include <string>
#include <vector>

#include "common/command_line.h"
#include "frontend/settings_piece.h"

namespace kvt::frontend {

// Adds the settings options to `specs`: each fills its field of *body and sets *given.
void AddSettingsOptions(SettingsBody* body, bool* given, std::vector<cli::OptionSpec>* specs);

// The options as the usage text lists them.
extern const char* const kSettingsOptionsUsage;

}  // namespace kvt::frontend
