// The save-file dialog on a POSIX machine, with or without a desktop.
//
// How it works: a test answer wins. With DISPLAY or WAYLAND_DISPLAY set and zenity (or else
// kdialog) found on PATH, that program is started with posix_spawn, never through a shell, its
// arguments plain text; its standard output is read through a pipe and its exit status taken:
// status 0 with a path is a choice, anything else a cancel. Without a desktop the answer is
// KVT_SAVE_DIALOG_ANSWER (a path; empty or unset cancels), written to the system log.
// Not supported: an owner window, a title or an initial folder (the bridge asks for none);
// kdialog confirms an overwrite on its own terms.
#include "platform/file_dialog.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "errno_map.h"
#include "host_programs.h"
#include "platform/log.h"

extern char** environ;

namespace plat {
namespace {

// The largest dialog output read; a path never comes near it.
constexpr std::size_t kMaxDialogOutput = 64 * 1024;

struct TestAnswer {
  std::mutex lock;
  bool active = false;
  std::optional<std::string> answer;
};

TestAnswer& TheTestAnswer() {
  static TestAnswer* state = new TestAnswer;  // never destroyed: may be used during exit
  return *state;
}

// On this platform "*.*" would ask for a dot in the name; every name is meant.
std::string HostPattern(const std::string& pattern) { return pattern == "*.*" ? "*" : pattern; }

std::vector<std::string> ZenityArguments(const SaveFileRequest& request) {
  std::vector<std::string> arguments = {"zenity", "--file-selection", "--save"};
  if (request.confirmOverwrite) arguments.push_back("--confirm-overwrite");
  for (const FileFilter& filter : request.filters) {
    arguments.push_back("--file-filter=" + filter.label + " | " + HostPattern(filter.pattern));
  }
  return arguments;
}

std::vector<std::string> KdialogArguments(const SaveFileRequest& request) {
  std::string filters;
  for (const FileFilter& filter : request.filters) {
    if (!filters.empty()) filters += '\n';
    filters += HostPattern(filter.pattern) + "|" + filter.label;
  }
  return {"kdialog", "--getsavefilename", ".", filters};
}

// Runs the dialog program and returns true with its first output line when it exits with 0.
bool RunDialog(const std::string& program, const std::vector<std::string>& arguments,
               std::string* output) {
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return detail::FailWithErrno(errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);

  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t child = 0;
  int spawnError = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[1]);
  if (spawnError != 0) {
    ::close(pipeEnds[0]);
    return detail::FailWithErrno(spawnError);
  }

  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t got = ::read(pipeEnds[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (text.size() < kMaxDialogOutput) text.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(pipeEnds[0]);

  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return detail::FailWithErrno(errno);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  std::size_t lineEnd = text.find('\n');
  if (lineEnd != std::string::npos) text.resize(lineEnd);
  *output = text;
  return true;
}

void AddDefaultExtension(const SaveFileRequest& request, std::string* path) {
  if (request.defaultExtension.empty()) return;
  std::size_t nameStart = path->find_last_of('/');
  nameStart = nameStart == std::string::npos ? 0 : nameStart + 1;
  if (path->find('.', nameStart) == std::string::npos) *path += "." + request.defaultExtension;
}

enum class DialogProgram { None, Zenity, Kdialog };

// The desktop's dialog program, found on PATH, when a desktop is there.
DialogProgram DesktopDialog(std::string* program) {
  if (!detail::DisplayAvailable()) return DialogProgram::None;
  *program = detail::FindProgramOnPath("zenity");
  if (!program->empty()) return DialogProgram::Zenity;
  *program = detail::FindProgramOnPath("kdialog");
  return program->empty() ? DialogProgram::None : DialogProgram::Kdialog;
}

bool AskDesktop(const SaveFileRequest& request, std::string* path, bool* asked) {
  *asked = false;
  std::string program;
  const DialogProgram dialog = DesktopDialog(&program);
  if (dialog == DialogProgram::None) return false;
  const std::vector<std::string> arguments =
      dialog == DialogProgram::Zenity ? ZenityArguments(request) : KdialogArguments(request);
  *asked = true;
  std::string chosen;
  if (!RunDialog(program, arguments, &chosen) || chosen.empty()) return false;
  AddDefaultExtension(request, &chosen);
  *path = chosen;
  return true;
}

bool AskConfigured(std::string* path) {
  const char* configured = std::getenv("KVT_SAVE_DIALOG_ANSWER");
  if (configured == nullptr || *configured == '\0') {
    SystemLog(LogLevel::Info, "save-file dialog: no desktop; cancelled (KVT_SAVE_DIALOG_ANSWER unset)");
    return false;
  }
  SystemLog(LogLevel::Info,
            std::string("save-file dialog: no desktop; answered from KVT_SAVE_DIALOG_ANSWER: ") +
                configured);
  *path = configured;
  return true;
}

}  // namespace

bool AskSaveFileName(const SaveFileRequest& request, std::string* path) {
  std::string chosen;
  bool answered = false;
  {
    TestAnswer& test = TheTestAnswer();
    std::lock_guard guard(test.lock);
    if (test.active) {
      if (!test.answer) return false;
      chosen = *test.answer;
      answered = true;
    }
  }
  if (!answered) {
    bool asked = false;
    answered = AskDesktop(request, &chosen, &asked);
    if (!asked) answered = AskConfigured(&chosen);
  }
  if (!answered || chosen.empty()) return false;
  if (chosen.size() >= request.maxPathBytes) return detail::Fail(Error::BufferTooSmall);
  *path = chosen;
  return true;
}

bool SaveDialogOnDesktop() {
  std::string program;
  return DesktopDialog(&program) != DialogProgram::None;
}

void SetSaveDialogAnswerForTesting(std::optional<std::string> answer) {
  TestAnswer& test = TheTestAnswer();
  std::lock_guard guard(test.lock);
  test.active = true;
  test.answer = std::move(answer);
}

void ClearSaveDialogAnswerForTesting() {
  TestAnswer& test = TheTestAnswer();
  std::lock_guard guard(test.lock);
  test.active = false;
  test.answer.reset();
}

}  // namespace plat
