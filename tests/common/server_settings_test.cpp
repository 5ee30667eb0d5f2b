// The server's settings record: what a client makes of it against its own settings.
#include "common/server_settings.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "platform/output_target.h"

namespace kvt {
namespace {

std::vector<ServerSetting> Settings(const std::string& printers, const std::string& drives) {
  return {{"KVT_PRINTERS", "printer file", printers},
          {"KVT_DRIVES", "drive table", drives},
          {"KVT_SYSTEM_FOLDER", "system folder", "/var/lib/kvt"},
          {"KVT_REGISTRY", "registry", "/var/lib/kvt/registry.db"}};
}

TEST(ServerSettings, AClientLearnsWhichSettingDiffers) {
  std::vector<unsigned char> block(kServerSettingsBlockSize);
  ASSERT_TRUE(WriteServerSettings(block, Settings("/srv/printers.ini", "D=/srv/drv")));
  struct Case {
    const char* label;
    std::vector<ServerSetting> own;
    const char* says;  // nullptr: accepted
  };
  const Case cases[] = {
      {"the same", Settings("/srv/printers.ini", "D=/srv/drv"), nullptr},
      {"another printer file", Settings("/home/me/printers.ini", "D=/srv/drv"),
       "the running replay server uses another printer file (KVT_PRINTERS): /srv/printers.ini, "
       "not /home/me/printers.ini; wait until it ends (1.2 s after its last job) or use the "
       "same setting"},
      {"no drive table", Settings("/srv/printers.ini", ""),
       "another drive table (KVT_DRIVES): D=/srv/drv, not none;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::optional<std::string> refusal = DifferingServerSetting(block, c.own);
    if (c.says == nullptr) {
      EXPECT_FALSE(refusal.has_value()) << *refusal;
    } else {
      ASSERT_TRUE(refusal.has_value());
      EXPECT_NE(refusal->find(c.says), std::string::npos) << *refusal;
    }
  }
}

// A client's own stall limit is compared too, as the limit in milliseconds that each side uses:
// a job is never silently given the server's.
TEST(ServerSettings, TheStallLimitIsOneOfThem) {
  const std::vector<ServerSetting> own = CurrentServerSettings();
  const auto limit = std::find_if(own.begin(), own.end(), [](const ServerSetting& setting) {
    return std::string(setting.variable) == "KVT_STALL_LIMIT_SECONDS";
  });
  ASSERT_NE(limit, own.end());
  EXPECT_EQ(limit->value, std::to_string(plat::OutputStallLimitMs()) + " ms");
}

TEST(ServerSettings, NothingIsCheckedWithoutAWholeRecord) {
  const std::vector<ServerSetting> own = Settings("/a", "");
  std::vector<unsigned char> block(kServerSettingsBlockSize);
  EXPECT_FALSE(DifferingServerSetting(block, own).has_value()) << "not yet written";
  // A value that would add a line of its own, or one too long for the block, is not published.
  EXPECT_FALSE(WriteServerSettings(block, Settings("/a\nKVT_DRIVES=", "")));
  EXPECT_FALSE(WriteServerSettings(block, Settings(std::string(kServerSettingsBlockSize, 'x'), "")));
  EXPECT_FALSE(DifferingServerSetting(block, own).has_value());
  ASSERT_TRUE(WriteServerSettings(block, Settings("/b", "")));
  block[8] = 0xFF;  // a length beyond the block
  block[9] = 0xFF;
  EXPECT_FALSE(DifferingServerSetting(block, own).has_value());
}

}  // namespace
}  // namespace kvt
