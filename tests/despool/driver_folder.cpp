// The driver folder of the despooler tests.
#include "despool/driver_folder.h"

#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "common/byte_order.h"
#include "common/error_notice.h"
#include "platform/paths.h"

namespace kvt::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t kMarkerNotice = 1;
constexpr std::size_t kItemsPerNotice = 6;
constexpr std::size_t kCodeItem = 3;

}  // namespace

DriverFolder::DriverFolder(const std::map<std::string, std::string>& modules) {
  fs::create_directories(Root() + "/DRV");
  fs::create_directories(Root() + "/SPOOL");
  fs::create_symlink(std::string(KVT_BIN_DIR) + "/kvtmsg", Root() + "/DRV/kvtmsg");
  NameModules(modules);
  report_ = std::make_unique<LineFifo>(Root() + "/notices");
  reportPath_ = std::make_unique<ScopedEnvironment>("KVT_MESSAGE_REPORT", report_->Path().c_str());
  objectFolder_ = std::make_unique<ScopedEnvironment>("KVT_OBJECT_DIR", (Root() + "/objects").c_str());
  registry_ = std::make_unique<ScopedEnvironment>("KVT_REGISTRY", (Root() + "/registry.db").c_str());
  plat::SetDriveFolder('D', Root());
}

DriverFolder::~DriverFolder() { plat::SetDriveFolder('D', ""); }

void DriverFolder::NameModules(const std::map<std::string, std::string>& modules) {
  std::string ini = "[User Mode Printer Driver Information]\nDispMsgModule=kvtmsg\n";
  for (const auto& [key, module] : modules) {
    const std::string file = module + KVT_MODULE_SUFFIX;
    if (!fs::exists(Root() + "/DRV/" + file)) {
      fs::create_symlink(std::string(KVT_BIN_DIR) + "/" + file, Root() + "/DRV/" + file);
    }
    ini += key + "=" + file + "\n";
  }
  folder_.Write("DRV/PRN.INI", ini);
}

std::unique_ptr<DespoolJob> DriverFolder::NewJob() const {
  auto job = std::make_unique<DespoolJob>();
  std::strcpy(job->iniPath, kIniPath);
  std::strcpy(job->spoolFolder, "D:\\SPOOL");
  return job;
}

int DriverFolder::NextCode() {
  const auto items = report_->NextLines(kItemsPerNotice);
  return items ? std::stoi((*items)[kCodeItem]) : -1;
}

std::vector<int> DriverFolder::NextNotices(std::size_t count) {
  std::vector<int> codes;
  while (codes.size() < count) {
    const int code = NextCode();
    if (code < 0) break;  // too few came
    codes.push_back(code);
  }
  return codes;
}

std::vector<int> DriverFolder::Notices(std::size_t expected) {
  std::vector<int> codes = NextNotices(expected);
  if (codes.size() < expected) return codes;
  DespoolerErrorNotice(kIniPath, kMarkerNotice);
  for (int code = NextCode(); code != kMarkerNotice; code = NextCode()) {
    if (code < 0) throw std::runtime_error("the marker notice never came");
    codes.push_back(code);
  }
  return codes;
}

SettingsBody& SettingsBody::U8(std::size_t offset, std::uint8_t value) {
  bytes_.at(offset) = value;
  return *this;
}

SettingsBody& SettingsBody::U16(std::size_t offset, std::uint16_t value) {
  StoreLe16(&bytes_.at(offset + 1) - 1, value);
  return *this;
}

SettingsBody& SettingsBody::U32(std::size_t offset, std::uint32_t value) {
  StoreLe32(&bytes_.at(offset + 3) - 3, value);
  return *this;
}

std::vector<std::string> LogLines(const std::string& hostPath) {
  std::vector<std::string> lines;
  const auto text = ReadHostFile(hostPath);
  if (!text) return lines;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace kvt::test
