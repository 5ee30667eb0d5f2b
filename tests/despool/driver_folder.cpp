// The driver folder of the despooler tests.
#include "despool/driver_folder.h"

#include <cstring>
#include <filesystem>
#include <sstream>

#include "common/byte_order.h"
#include "platform/paths.h"

namespace kvt::test {

namespace fs = std::filesystem;

// The steps run in this order: make the folders, link the message program, write the INI, point
// the environment at the folder, and finally map drive D to it.
DriverFolder::DriverFolder(const std::map<std::string, std::string>& modules) {
  fs::create_directories(Root() + "/DRV");
  fs::create_directories(Root() + "/SPOOL");
  // The link must be named kvtmsg, because the INI written by NameModules names its message module
  // kvtmsg.
  fs::create_symlink(std::string(KVT_BIN_DIR) + "/kvtmsg", Root() + "/DRV/kvtmsg");
  NameModules(modules);
  notices_ = std::make_unique<NoticeReport>(Root(), kIniPath);
  objectFolder_ = std::make_unique<ScopedEnvironment>("KVT_OBJECT_DIR", (Root() + "/objects").c_str());
  registry_ = std::make_unique<ScopedEnvironment>("KVT_REGISTRY", (Root() + "/registry.db").c_str());
  systemFolder_ =
      std::make_unique<ScopedEnvironment>("KVT_SYSTEM_FOLDER", (Root() + "/system").c_str());
  plat::SetDriveFolder('D', Root());
}

// Only the drive mapping is undone here. The environment members restore their variables when they
// are destroyed after this body.
DriverFolder::~DriverFolder() { plat::SetDriveFolder('D', ""); }

void DriverFolder::NameModules(const std::map<std::string, std::string>& modules) {
  std::string ini = "[User Mode Printer Driver Information]\nDispMsgModule=kvtmsg\n";
  for (const auto& [key, module] : modules) {
    const std::string file = module + KVT_MODULE_SUFFIX;
    // The check lets NameModules run again with modules that are already linked, since
    // create_symlink throws when the link exists.
    if (!fs::exists(Root() + "/DRV/" + file)) {
      fs::create_symlink(std::string(KVT_BIN_DIR) + "/" + file, Root() + "/DRV/" + file);
    }
    // Each key names the module's file with its suffix, which is the name the link was given.
    ini += key + "=" + file + "\n";
  }
  Write("DRV/PRN.INI", ini);
}

std::unique_ptr<DespoolJob> DriverFolder::NewJob() const {
  auto job = std::make_unique<DespoolJob>();
  std::strcpy(job->iniPath, kIniPath);
  std::strcpy(job->spoolFolder, "D:\\SPOOL");
  return job;
}

SettingsBody& SettingsBody::U8(std::size_t offset, std::uint8_t value) {
  bytes_.at(offset) = value;
  return *this;
}

SettingsBody& SettingsBody::U16(std::size_t offset, std::uint16_t value) {
  // at() checks that the field's last byte lies inside the body, so a field that runs past the end
  // throws before anything is stored. For example, U16 at kSettingsBodySize - 1 throws.
  StoreLe16(&bytes_.at(offset + 1) - 1, value);
  return *this;
}

SettingsBody& SettingsBody::U32(std::size_t offset, std::uint32_t value) {
  // The same check for four bytes: the byte at offset + 3 must exist.
  StoreLe32(&bytes_.at(offset + 3) - 3, value);
  return *this;
}

std::vector<std::string> LogLines(const std::string& hostPath) {
  std::vector<std::string> lines;
  const auto text = ReadHostFile(hostPath);
  if (!text) return lines;
  std::istringstream in(*text);
  // getline drops each newline, and a last line with no newline is still kept.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace kvt::test
