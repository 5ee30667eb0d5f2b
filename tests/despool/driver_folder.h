// Scaffolding for the despooler tests that call outside modules: a driver folder on drive D
// whose INI file names the built substitute modules (and, for notices, the message program),
// the notices raised meanwhile, and a settings body to fill field by field.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/test_helpers.h"
#include "despool/job.h"
#include "despool/notice_report.h"

namespace kvt::test {

// The INI keys of the substitute modules, each with the built file it names.
inline const std::map<std::string, std::string> kSubstituteModules = {
    {"SplResourceModule", "kvtres"},
    {"Form3Module", "kvtform"},
    {"QjbGenModule", "kvtjoblang"},
};

class DriverFolder {
 public:
  // `modules` maps INI keys to built modules (file names without suffix, found in the build's
  // bin folder); the message program is always named. The folder is mapped to drive D, the INI
  // file is D:\DRV\PRN.INI, notices are reported to this object, and named objects and the
  // registry (registry.db) live in the folder. One driver folder at a time.
  explicit DriverFolder(const std::map<std::string, std::string>& modules = kSubstituteModules);
  ~DriverFolder();
  DriverFolder(const DriverFolder&) = delete;
  DriverFolder& operator=(const DriverFolder&) = delete;

  static constexpr const char* kIniPath = "D:\\DRV\\PRN.INI";

  // Names other modules in the INI file from now on (it is read anew on every lookup).
  void NameModules(const std::map<std::string, std::string>& modules);
  const std::string& Root() const { return folder_.Path(); }  // host path of drive D
  // Writes a file on drive D (its folders made) and returns its host path.
  std::string Write(const std::string& relative, const std::string& content) const {
    return folder_.Write(relative, content);
  }

  // A job whose INI path and spool folder (D:\SPOOL) are set, on the heap (it is large).
  std::unique_ptr<DespoolJob> NewJob() const;

  // The notices raised by the driver's message program (notice_report.h).
  std::vector<int> Notices(std::size_t expected = 0) { return notices_->Notices(expected); }
  std::vector<int> NextNotices(std::size_t count) { return notices_->NextNotices(count); }

 private:
  TempFolder folder_;
  std::unique_ptr<NoticeReport> notices_;
  std::unique_ptr<ScopedEnvironment> objectFolder_;
  std::unique_ptr<ScopedEnvironment> registry_;
  std::unique_ptr<ScopedEnvironment> systemFolder_;
};

// A settings body with little-endian setters.
class SettingsBody {
 public:
  SettingsBody& U8(std::size_t offset, std::uint8_t value);
  SettingsBody& U16(std::size_t offset, std::uint16_t value);
  SettingsBody& U32(std::size_t offset, std::uint32_t value);
  const unsigned char* data() const { return bytes_.data(); }

 private:
  std::array<unsigned char, kSettingsBodySize> bytes_{};
};

// Reads a log file of a substitute module, one entry per line; empty when there is none.
std::vector<std::string> LogLines(const std::string& hostPath);

}  // namespace kvt::test
