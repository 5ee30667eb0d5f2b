// The message box through a replaceable hook.
//
// How it works: the default hook looks for a display (DISPLAY or WAYLAND_DISPLAY) and for
// zenity, kdialog or xmessage on PATH, in that order. It starts the first one found directly
// with posix_spawn (never through a shell; title and text are single arguments, and xmessage
// reads the text from a temporary file so that it is never taken for an option) and waits for
// it: exit status 0 answers OK, anything else Cancel. Without a display or a dialog program,
// or when the program cannot be started, the box goes to the system log and the answer comes
// from KVT_UI_ANSWER.
// Not supported: an owner window, icons, buttons other than OK, and a time-out.
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "host_programs.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/ui.h"

extern char** environ;

namespace plat {
namespace {

std::mutex hookLock;
MessageBoxHook& Hook() {
  static MessageBoxHook* hook = new MessageBoxHook;  // never destroyed: boxes may come at exit
  return *hook;
}

// The first dialog program on PATH, or an empty text.
std::string FindDialogProgram(std::string* kind) {
  for (const char* name : {"zenity", "kdialog", "xmessage"}) {
    std::string program = detail::FindProgramOnPath(name);
    if (!program.empty()) {
      *kind = name;
      return program;
    }
  }
  return {};
}

// Starts the program and waits for it; false when it could not be started.
bool RunAndWait(const std::string& program, const std::vector<std::string>& args, int* status) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
  while (waitpid(pid, status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Shows the box with a desktop dialog; false when none could be shown.
bool ShowDialog(std::string_view title, std::string_view text, Answer* answer) {
  if (!detail::DisplayAvailable()) return false;
  std::string kind;
  const std::string program = FindDialogProgram(&kind);
  if (program.empty()) return false;

  std::vector<std::string> args{kind};
  std::string textFile;
  if (kind == "zenity") {
    args.insert(args.end(), {"--info", "--no-markup", "--title=" + std::string(title),
                             "--text=" + std::string(text)});
  } else if (kind == "kdialog") {
    args.insert(args.end(), {"--title", std::string(title), "--msgbox", std::string(text)});
  } else {
    textFile = TempFolder() + "kvtmsgbox.XXXXXX";
    const int fd = mkstemp(textFile.data());
    if (fd < 0) return false;
    const std::string body = std::string(text) + "\n";
    const bool written = write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
    close(fd);
    if (!written) {
      unlink(textFile.c_str());
      return false;
    }
    args.insert(args.end(), {"-center", "-title", std::string(title), "-buttons", "OK:0",
                             "-file", textFile});
  }
  int status = 0;
  const bool ran = RunAndWait(program, args, &status);
  if (!textFile.empty()) unlink(textFile.c_str());
  if (!ran) return false;
  *answer = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Answer::Ok : Answer::Cancel;
  return true;
}

Answer ConfiguredAnswer() {
  const char* value = std::getenv("KVT_UI_ANSWER");
  return value != nullptr && strcasecmp(value, "CANCEL") == 0 ? Answer::Cancel : Answer::Ok;
}

Answer DefaultMessageBox(std::string_view title, std::string_view text) {
  Answer answer = Answer::Ok;
  if (ShowDialog(title, text, &answer)) return answer;
  answer = ConfiguredAnswer();
  SystemLog(LogLevel::Warning, "message box \"" + std::string(title) + "\": " + std::string(text) +
                                   " (no desktop; answered " +
                                   (answer == Answer::Ok ? "OK" : "Cancel") + ")");
  return answer;
}

}  // namespace

bool DesktopAvailable() {
  if (!detail::DisplayAvailable()) return false;
  std::string kind;
  return !FindDialogProgram(&kind).empty();
}

Answer MessageBox(std::string_view title, std::string_view text) {
  try {
    MessageBoxHook hook;
    {
      std::lock_guard<std::mutex> guard(hookLock);
      hook = Hook();
    }
    return hook ? hook(title, text) : DefaultMessageBox(title, text);
  } catch (const std::exception&) {  // no memory to show the box: take the configured answer
    return ConfiguredAnswer();
  }
}

void SetMessageBoxHook(MessageBoxHook hook) {
  std::lock_guard<std::mutex> guard(hookLock);
  Hook() = std::move(hook);
}

}  // namespace plat
