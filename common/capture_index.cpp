// The capture index's lines, written by the despooler and read back by kvtsubmit.
#include "common/capture_index.h"

#include <charconv>
#include <cstdio>

namespace kvt {
namespace {

constexpr std::string_view kSettingsWord = "settings";
constexpr std::string_view kPageWord = "page";
constexpr std::string_view kWriteWord = "write";

// Takes the next word (up to a blank or the end) off the front of `line`.
std::string_view NextWord(std::string_view* line) {
  const std::size_t end = line->find(' ');
  const std::string_view word = line->substr(0, end);
  line->remove_prefix(end == std::string_view::npos ? line->size() : end + 1);
  return word;
}

// A plain decimal number (digits only, no sign, blank or leading zero) of at most `maximum`.
bool ParseNumber(std::string_view word, std::uint64_t maximum, std::uint64_t* value) {
  if (word.empty() || word.size() > 20 || (word.size() > 1 && word[0] == '0')) return false;
  const auto [end, problem] = std::from_chars(word.data(), word.data() + word.size(), *value);
  return problem == std::errc() && end == word.data() + word.size() && *value <= maximum;
}

// One entry line without its "\n"; an empty text when it is good, else why not.
std::string ParseEntry(std::string_view line, CaptureEntry* entry) {
  // Words are parted by one blank each; a blank at the end would part off nothing.
  if (!line.empty() && line.back() == ' ') return "no blank at the end of the line";
  const std::string_view kind = NextWord(&line);
  if (kind == kSettingsWord) {
    entry->kind = CaptureEntry::Kind::Settings;
    std::uint64_t type = 0;
    if (!ParseNumber(NextWord(&line), 255, &type)) return "a settings type from 0 to 255";
    entry->settingsType = static_cast<std::uint8_t>(type);
  } else if (kind == kPageWord) {
    entry->kind = CaptureEntry::Kind::Page;
  } else if (kind == kWriteWord) {
    entry->kind = CaptureEntry::Kind::Write;
  } else {
    return "an unknown kind of entry";
  }
  if (!ParseNumber(NextWord(&line), kMaxCaptureEntryLength, &entry->length) ||
      entry->length == 0 || !line.empty()) {
    return "a length from 1 to " + std::to_string(kMaxCaptureEntryLength) + " and nothing after it";
  }
  if (entry->kind == CaptureEntry::Kind::Settings && entry->length <= kCaptureTypeEntrySize) {
    return "a settings entry no longer than its type entry";
  }
  return {};
}

}  // namespace

std::size_t FormatCaptureEntry(const CaptureEntry& entry, char* out) {
  int length = 0;
  const auto bytes = static_cast<unsigned long long>(entry.length);
  switch (entry.kind) {
    case CaptureEntry::Kind::Settings:
      length = std::snprintf(out, kCaptureEntryLineSize, "settings %u %llu\n",
                             static_cast<unsigned>(entry.settingsType), bytes);
      break;
    case CaptureEntry::Kind::Page:
      length = std::snprintf(out, kCaptureEntryLineSize, "page %llu\n", bytes);
      break;
    case CaptureEntry::Kind::Write:
      length = std::snprintf(out, kCaptureEntryLineSize, "write %llu\n", bytes);
      break;
  }
  return length > 0 ? static_cast<std::size_t>(length) : 0;
}

bool ParseCaptureIndex(std::string_view text, std::vector<CaptureEntry>* entries,
                       std::string* error) {
  entries->clear();
  const std::string_view header = kCaptureIndexHeader;
  if (text.substr(0, header.size()) != header) {
    *error = "line 1: not a capture index (no header \"kvt capture index 1\")";
    return false;
  }
  text.remove_prefix(header.size());
  for (std::size_t number = 2; !text.empty(); ++number) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      *error = "line " + std::to_string(number) + ": cut short (no line end)";
      return false;
    }
    CaptureEntry entry;
    const std::string problem = ParseEntry(text.substr(0, end), &entry);
    if (!problem.empty()) {
      *error = "line " + std::to_string(number) + ": expected " + problem;
      return false;
    }
    entries->push_back(entry);
    text.remove_prefix(end + 1);
  }
  return true;
}

}  // namespace kvt
