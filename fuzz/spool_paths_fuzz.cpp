// Fuzz target for the platform's path split and the despooler's path routines built on it:
// any text splits into parts of at most 255 bytes that give the text back when none was cut,
// under both system code pages; the leaf name and the joined path either fit their buffer or
// leave it untouched. Buffers are heap blocks of the exact size, so a write past one is seen.
//
// Input: a flag byte (bit 0: code page 932, else 65001), a byte for the small buffer's size,
// then the text. The leaf name is built from the text up to its first NUL; the join takes that
// as the folder and the text after the NUL (up to the next one) as the name.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "despool/spool_files.h"
#include "platform/paths.h"

namespace kvt::fuzz {
namespace {

constexpr std::size_t kMaxPartLength = 255;
constexpr unsigned char kUntouched = 0xA5;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

void CheckSplit(std::string_view path, bool utf8) {
  const plat::PathParts parts = plat::SplitPath(path);
  for (const std::string* part : {&parts.drive, &parts.folder, &parts.name, &parts.extension}) {
    Check(part->size() <= kMaxPartLength);
  }
  Check(parts.drive.empty() || (parts.drive.size() == 2 && parts.drive[1] == ':'));
  Check(path.starts_with(parts.drive));
  Check(path.substr(parts.drive.size()).starts_with(parts.folder));
  // A folder ends in its separator unless it was cut (to 254 bytes when a double-byte
  // character would straddle the limit).
  Check(parts.folder.empty() || parts.folder.size() >= kMaxPartLength - 1 ||
        IsSeparator(parts.folder.back()));
  Check(parts.extension.empty() || parts.extension.front() == '.');
  if (parts.drive.size() + parts.folder.size() + parts.name.size() + parts.extension.size() ==
      path.size()) {
    Check(parts.drive + parts.folder + parts.name + parts.extension == path);
  }
  if (utf8) {
    // No byte is part of a double-byte character: the name and extension hold no separator,
    // and the extension's dot is its only one.
    Check(parts.name.find_first_of("\\/") == std::string::npos);
    Check(parts.extension.find_first_of("\\/") == std::string::npos);
    Check(parts.extension.empty() || parts.extension.find('.', 1) == std::string::npos);
  }
}

// A buffer of exactly `size` bytes, every byte kUntouched.
std::unique_ptr<char[]> Buffer(std::size_t size) {
  std::unique_ptr<char[]> buffer(new char[size]);
  std::memset(buffer.get(), kUntouched, size);
  return buffer;
}

bool Untouched(const char* buffer, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (static_cast<unsigned char>(buffer[i]) != kUntouched) return false;
  }
  return true;
}

// On success `out` holds `expected` and its terminator; on failure it is untouched.
void CheckResult(bool ok, const char* out, std::size_t size, const std::string& expected) {
  if (!ok) {
    Check(Untouched(out, size));
    return;
  }
  Check(expected.size() < size);
  Check(std::memcmp(out, expected.c_str(), expected.size() + 1) == 0);
}

void CheckLeafName(const std::string& path, std::size_t size) {
  const std::unique_ptr<char[]> out = Buffer(size);
  const bool ok = kvt::BuildLeafName(out.get(), size, path.c_str());
  const plat::PathParts parts = plat::SplitPath(path);
  const std::string leaf = parts.name + parts.extension;
  Check(ok == (leaf.size() < size));
  CheckResult(ok, out.get(), size, leaf);
}

void CheckJoin(const std::string& folder, const std::string& name, std::size_t size) {
  const std::unique_ptr<char[]> out = Buffer(size);
  const bool ok = kvt::JoinPath(out.get(), size, folder.c_str(), name.c_str());
  const std::string joined = folder + '\\' + name;
  Check(ok == (joined.size() < size && joined.size() < plat::kMaxPath));
  CheckResult(ok, out.get(), size, joined);
}

}  // namespace
}  // namespace kvt::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kvt::fuzz;
  if (size < 2) return 0;
  const bool utf8 = (data[0] & 1) == 0;
  plat::SetSystemCodePage(utf8 ? 65001 : 932);
  const std::size_t smallSize = data[1] % 64;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

  CheckSplit(text, utf8);

  const std::size_t firstNul = text.find('\0');
  const std::string first(text.substr(0, firstNul));
  std::string second;
  if (firstNul != std::string_view::npos) {
    const std::string_view after = text.substr(firstNul + 1);
    second = std::string(after.substr(0, after.find('\0')));
  }
  for (const std::size_t bufferSize : {smallSize, std::size_t{plat::kMaxPath}}) {
    CheckLeafName(first, bufferSize);
    CheckJoin(first, second, bufferSize);
  }
  return 0;
}
