// The error notice: the message program's command line and its start.
#include "common/error_notice.h"

#include <charconv>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "common/module_directory.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace kvt {
namespace {

// Appends to a fixed buffer and remembers when something did not fit, so that an overlong
// line is refused as a whole rather than cut into a different command.
class LineBuilder {
 public:
  void Append(std::string_view text) {
    if (text.size() >= sizeof(line_) - length_) {
      overflow_ = true;
      return;
    }
    std::memcpy(line_ + length_, text.data(), text.size());
    length_ += text.size();
  }
  void Append(char c) { Append(std::string_view(&c, 1)); }

  // One item after a space; quoted when it holds a blank. Inside quotes, backslashes right
  // before the closing quote are doubled so that the quote still ends the item.
  void AppendItem(std::string_view item, bool first) {
    if (!first) Append(' ');
    if (item.find_first_of(" \t") == std::string_view::npos) {
      Append(item);
      return;
    }
    Append('"');
    Append(item);
    for (auto it = item.rbegin(); it != item.rend() && *it == '\\'; ++it) Append('\\');
    Append('"');
  }

  bool Overflowed() const { return overflow_; }
  std::string_view Text() const { return {line_, length_}; }

 private:
  char line_[kNoticeLineSize] = {};
  std::size_t length_ = 0;
  bool overflow_ = false;
};

// A double quote cannot be passed through the command line as plain text, and a control
// character has no business in a path; an item with either is refused.
bool IsPlainItem(std::string_view item) {
  for (char c : item) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '"' || byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

std::string IniFileName(NoticeForm form, std::string_view iniPath) {
  if (form == NoticeForm::ReplayServer) return std::string(iniPath.substr(IniFolderLength(iniPath)));
  plat::PathParts parts = plat::SplitPath(iniPath);
  return parts.name + parts.extension;
}

bool BuildLine(NoticeForm form, const char* iniPath, std::uint16_t code, char* out,
               std::size_t outSize) {
  if (iniPath == nullptr || out == nullptr) return false;
  char programPath[kNoticeLineSize];
  if (!GetModulePath(0, kMessageProgramCode, programPath, sizeof(programPath), iniPath)) {
    return false;
  }
  const std::string iniName = IniFileName(form, iniPath);
  if (programPath[0] == '\0' || iniName.empty()) return false;
  if (!IsPlainItem(programPath) || !IsPlainItem(iniName)) return false;

  char codeText[8];
  const auto converted = std::to_chars(codeText, codeText + sizeof(codeText), code);

  LineBuilder line;
  line.AppendItem(programPath, true);
  line.AppendItem(kNoticeCallerToken, false);
  line.AppendItem(kNoticeProduct, false);
  line.AppendItem(std::string_view(codeText, converted.ptr - codeText), false);
  line.AppendItem("0", false);
  line.AppendItem(iniName, false);
  if (line.Overflowed() || line.Text().size() >= outSize) return false;
  std::memcpy(out, line.Text().data(), line.Text().size());
  out[line.Text().size()] = '\0';
  return true;
}

}  // namespace

bool BuildNoticeCommandLine(NoticeForm form, const char* iniPath, std::uint16_t code, char* out,
                            std::size_t outSize) {
  try {
    return BuildLine(form, iniPath, code, out, outSize);
  } catch (const std::exception&) {  // no memory for the name: the notice is dropped
    return false;
  }
}

void ErrorNotice(const char* iniPath, std::uint16_t code) {
  char line[kNoticeLineSize];
  if (!BuildNoticeCommandLine(NoticeForm::ReplayServer, iniPath, code, line, sizeof(line))) return;
  try {
    plat::StartProcess(line);
  } catch (const std::exception&) {  // a start that fails is as silent as a missing program
  }
}

std::uint32_t DespoolerErrorNotice(const char* iniPath, std::uint16_t code) {
  char line[kNoticeLineSize];
  if (!BuildNoticeCommandLine(NoticeForm::Despooler, iniPath, code, line, sizeof(line))) return 0;
  try {
    return plat::LaunchProgram(line);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace kvt
