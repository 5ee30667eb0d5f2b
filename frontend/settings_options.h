// The named options of `kvtsubmit --make-settings` that fill a settings body, one per body
// field the despooler reads, and their usage text.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "frontend/settings_piece.h"

namespace kvt::frontend {

enum class OptionTaken {
  No,   // not a settings option
  Yes,  // taken into the body, with its value
  Bad,  // a settings option with a missing or wrong value
};

// Takes arguments[*index], and its value if it has one (advancing *index past it), into *body
// when it is a settings option. Bad comes with a one-line reason in *error.
OptionTaken TakeSettingsOption(const std::vector<std::string>& arguments, std::size_t* index,
                               SettingsBody* body, std::string* error);

// The options as the usage text lists them.
extern const char* const kSettingsOptionsUsage;

}  // namespace kvt::frontend
