// Profile (INI) files, read with the original system's rules.
//
// How it works: every call reads the whole file anew (no cache, so a changed file is seen at
// once) and walks its lines once. Lines end in LF or CRLF; a UTF-8 byte-order mark at the start
// is skipped. Lines before the first section belong to none; a section header without its `]`
// names the section with the rest of the line. Only the first section of a name is searched,
// and in it the first line of the key.
//
// What it does not support: writing, listing keys (a null section or key is a miss),
// case folding beyond ASCII, single quotes, comments after a value, lines without `=` as keys.
#include "platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "errno_map.h"
#include "platform/error.h"
#include "platform/paths.h"
#include "profile_text.h"

namespace plat {
namespace detail {
namespace {

std::string_view Trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

char FoldCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return FoldCase(x) == FoldCase(y);
         });
}

}  // namespace

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string_view WithoutByteOrderMark(std::string_view text) {
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    text.remove_prefix(kByteOrderMark.size());
  }
  return text;
}

// The next line of *text that is neither blank nor a comment, trimmed; nullopt at the end.
std::optional<std::string_view> NextLine(std::string_view* text) {
  while (!text->empty()) {
    const std::size_t end = text->find('\n');
    std::string_view line = text->substr(0, end);
    text->remove_prefix(end == std::string_view::npos ? text->size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = Trim(line);
    if (!line.empty() && line.front() != ';') return line;
  }
  return std::nullopt;
}

std::string_view SectionName(std::string_view header) {
  return Trim(header.substr(1, header.find(']', 1) - 1));
}

// The value of `key` in the first section named `section`, or, with `head`, on the lines
// before the first section.
std::optional<std::string_view> FindValue(std::string_view text, std::string_view section,
                                          std::string_view key, bool head) {
  bool inSection = head;
  text = WithoutByteOrderMark(text);
  while (const std::optional<std::string_view> next = NextLine(&text)) {
    const std::string_view line = *next;
    if (line.front() == '[') {
      if (inSection) return std::nullopt;  // the first section of the name ended without the key
      inSection = SameName(SectionName(line), section);
      continue;
    }
    if (!inSection) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || !SameName(Trim(line.substr(0, equals)), key)) {
      continue;
    }
    std::string_view value = Trim(line.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> FindProfileValue(std::string_view text, std::string_view section,
                                                 std::string_view key) {
  return FindValue(text, section, key, false);
}

std::optional<std::string_view> FindProfileHeadValue(std::string_view text, std::string_view key) {
  return FindValue(text, {}, key, true);
}

std::vector<std::string_view> ProfileSectionNames(std::string_view text) {
  std::vector<std::string_view> names;
  text = WithoutByteOrderMark(text);
  while (const std::optional<std::string_view> line = NextLine(&text)) {
    if (line->front() != '[') continue;
    const std::string_view name = SectionName(*line);
    // Only the first section of a name is read; a later one adds nothing. Sections are few.
    if (std::none_of(names.begin(), names.end(),
                     [name](std::string_view seen) { return SameName(seen, name); })) {
      names.push_back(name);
    }
  }
  return names;
}

}  // namespace detail

namespace {

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  ~FileCloser() { close(fd_); }

 private:
  int fd_;
};

// The whole file; false with LastError() set when it cannot be read.
bool ReadWholeFile(const char* file, std::string* contents) {
  std::string hostPath;
  if (!ToHostPath(file, &hostPath)) return false;
  // Not blocking: a FIFO or device put in place of the file must not hang the reader.
  const int fd = open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return detail::FailWithErrno(errno);
  FileCloser closer(fd);
  struct stat status {};
  if (fstat(fd, &status) != 0) return detail::FailWithErrno(errno);
  if (!S_ISREG(status.st_mode)) return detail::Fail(Error::NotFound);
  contents->reserve(static_cast<std::size_t>(status.st_size));
  char chunk[16384];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return detail::FailWithErrno(errno);
    if (got == 0) return true;
    contents->append(chunk, static_cast<std::size_t>(got));
  }
}

std::uint32_t CopyCut(std::string_view text, char* out, std::uint32_t size) {
  text = text.substr(0, text.find('\0'));  // the caller sees a C text; its length is the result
  const std::size_t count = std::min<std::size_t>(text.size(), size - 1);
  if (count > 0) std::memcpy(out, text.data(), count);  // an empty view may hold no pointer
  out[count] = '\0';
  return static_cast<std::uint32_t>(count);
}

}  // namespace

std::uint32_t GetProfileString(const char* section, const char* key, const char* defaultValue,
                               char* out, std::uint32_t size, const char* file) {
  if (size == 0) return 0;
  if (out == nullptr) {
    detail::Fail(Error::InvalidArgument);
    return 0;
  }
  const std::string_view fallback = defaultValue != nullptr ? defaultValue : "";
  if (section == nullptr || key == nullptr || file == nullptr) {
    detail::Fail(Error::InvalidArgument);
    return CopyCut(fallback, out, size);
  }
  try {
    std::string contents;
    if (!ReadWholeFile(file, &contents)) return CopyCut(fallback, out, size);
    if (const auto value = detail::FindProfileValue(contents, section, key)) {
      return CopyCut(*value, out, size);
    }
    detail::Fail(Error::NotFound);
  } catch (const std::bad_alloc&) {
    detail::Fail(Error::NoMemory);
  }
  return CopyCut(fallback, out, size);
}

bool GetProfileOutline(const char* file, const char* headKey, std::vector<std::string>* sections,
                       std::string* headValue) {
  if (file == nullptr || headKey == nullptr || sections == nullptr || headValue == nullptr) {
    return detail::Fail(Error::InvalidArgument);
  }
  try {
    std::string contents;
    if (!ReadWholeFile(file, &contents)) return false;
    sections->clear();
    for (const std::string_view name : detail::ProfileSectionNames(contents)) {
      sections->emplace_back(name);
    }
    const auto value = detail::FindProfileHeadValue(contents, headKey);
    headValue->assign(value ? value->substr(0, value->find('\0')) : std::string_view());
    return true;
  } catch (const std::bad_alloc&) {
    return detail::Fail(Error::NoMemory);
  }
}

}  // namespace plat
