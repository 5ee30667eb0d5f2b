// The user interface: a message box with an OK button, shown on a desktop and answered by
// configuration on a headless machine.
//
// Every box goes through a hook. The default hook shows a desktop dialog when a display is
// there (DISPLAY or WAYLAND_DISPLAY set) and a dialog program (zenity, kdialog or xmessage) is
// found on PATH, and waits until the user closes it. Otherwise it writes the box to the system
// log and answers as KVT_UI_ANSWER says ("OK" or "CANCEL", regardless of case; "OK" when unset).
#pragma once

#include <functional>
#include <string_view>

namespace plat {

enum class Answer { Ok, Cancel };

// Shows a message box and waits for its answer.
Answer MessageBox(std::string_view title, std::string_view text);

// True when a desktop dialog can be shown (a display and a dialog program are there).
bool DesktopAvailable();

// Replaces the default hook (tests, embedding programs); an empty hook restores the default.
using MessageBoxHook = std::function<Answer(std::string_view title, std::string_view text)>;
void SetMessageBoxHook(MessageBoxHook hook);

}  // namespace plat
