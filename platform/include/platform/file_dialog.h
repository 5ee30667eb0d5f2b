// The save-file dialog, through a user-interface hook: a desktop dialog where a desktop is
// available, otherwise the configured answer of a headless machine. Tests inject the answer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace plat {

struct FileFilter {
  std::string label;    // "Printer Files(*.prn)"
  std::string pattern;  // "*.prn"
};

struct SaveFileRequest {
  std::vector<FileFilter> filters;  // the first one is selected
  std::string defaultExtension;     // without its dot; added when the chosen name has none
  bool confirmOverwrite = true;     // ask before an existing file is replaced
  std::size_t maxPathBytes = 260;   // a longer choice fails, as with too small a buffer
};

// Asks the user for a file to save to. True with *path set when a file was chosen; false when
// the user cancelled or no answer could be had.
//
// The answer comes from, in this order: the test answer (SetSaveDialogAnswerForTesting); a
// desktop dialog (zenity or kdialog on PATH, when DISPLAY or WAYLAND_DISPLAY is set), started
// directly with plain-text arguments; the environment variable KVT_SAVE_DIALOG_ANSWER (a path;
// empty or unset cancels). A configured answer is written to the system log.
bool AskSaveFileName(const SaveFileRequest& request, std::string* path);

// True when AskSaveFileName would ask through a desktop dialog (not counting a test answer);
// false when the answer would come from KVT_SAVE_DIALOG_ANSWER.
bool SaveDialogOnDesktop();

// Makes every later AskSaveFileName answer `answer` (nullopt: cancel) without asking anyone.
void SetSaveDialogAnswerForTesting(std::optional<std::string> answer);
// Returns to the normal sources of the answer.
void ClearSaveDialogAnswerForTesting();

}  // namespace plat
