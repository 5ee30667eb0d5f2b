// The registry between processes: writers that start at once on a registry not yet made lose
// no update, a one-shot switch is never taken by two processes, and a registry that the
// process cannot write refuses keys opened for writing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "object_test_support.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "scratch_folder.h"

namespace {

using kvt_test::Child;

constexpr const char* kKey = "SOFTWARE\\ORVEL\\PRINTER\\Shared";
constexpr int kProcesses = 4;
constexpr std::uint32_t kPartsAccess = plat::kKeyRead | plat::kKeySetValue | plat::kKeyCreateSubKey;

class RegistryProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override { kvt_test::PrivateObjectFolder(); }

  // Starts the children with START as their first argument and lets them go together.
  std::vector<std::unique_ptr<Child>> StartTogether(
      const std::vector<std::vector<std::string>>& commands) {
    const std::string name = kvt_test::ObjectName("start");
    const plat::Handle start = plat::CreateEvent(name.c_str(), true, false);
    EXPECT_NE(start, plat::kNoHandle);
    std::vector<std::unique_ptr<Child>> children;
    for (std::vector<std::string> command : commands) {
      command.insert(command.begin() + 1, name);
      children.push_back(std::make_unique<Child>(command, "kvt_registry_child"));
    }
    for (auto& child : children) EXPECT_EQ(child->ReadLine(), "ready");
    plat::SetEvent(start);
    plat::CloseHandle(start);
    return children;
  }

  static void SetNumber(const char* name, std::uint32_t value) {
    const plat::Handle key = plat::CreateKey(kKey, "", plat::kKeyNonVolatile, kPartsAccess);
    ASSERT_NE(key, plat::kNoHandle);
    EXPECT_TRUE(plat::WriteNumber(key, name, value));
    plat::CloseKey(key);
  }

  kvt_test::ScratchFolder scratch_;
  const std::string file_ = scratch_.File("registry.db");
  kvt_test::ScopedEnv registry_{"KVT_REGISTRY", file_.c_str()};
  // No system layer under it but the test's own.
  kvt_test::ScopedEnv systemFolder_{"KVT_SYSTEM_FOLDER", scratch_.File("system").c_str()};
};

TEST_F(RegistryProcessesTest, WritersStartingTogetherLoseNoUpdate) {
  constexpr int kWrites = 20;
  std::vector<std::vector<std::string>> commands;
  for (int p = 0; p < kProcesses; ++p) {
    commands.push_back({"write", kKey, "p" + std::to_string(p) + "-", std::to_string(kWrites)});
  }
  auto children = StartTogether(commands);
  for (auto& child : children) EXPECT_EQ(child->ExitCode(), 0);

  const plat::Handle key = plat::OpenKey(kKey, plat::kKeyRead);
  ASSERT_NE(key, plat::kNoHandle);
  std::vector<plat::RegistryValue> values;
  ASSERT_TRUE(plat::EnumerateValues(key, &values));
  EXPECT_EQ(values.size(), std::size_t{kProcesses * kWrites});
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kWrites; ++i) {
      const std::string name = "p" + std::to_string(p) + "-" + std::to_string(i);
      std::uint32_t number = 0;
      ASSERT_TRUE(plat::ReadNumber(key, name.c_str(), &number)) << name;
      EXPECT_EQ(number, static_cast<std::uint32_t>(i));
    }
  }
  plat::CloseKey(key);
}

TEST_F(RegistryProcessesTest, OneShotSwitchIsNeverTakenByTwo) {
  ASSERT_NO_FATAL_FAILURE(SetNumber("KVCLUE", 1));
  std::vector<std::vector<std::string>> commands(kProcesses, {"token", kKey, "KVCLUE", "30"});
  auto children = StartTogether(commands);
  int takes = 0;
  for (auto& child : children) {
    takes += std::atoi(child->ReadLine().c_str());
    EXPECT_EQ(child->ExitCode(), 0) << "3: a token taken twice";
  }
  EXPECT_GT(takes, 0);
  const plat::Handle key = plat::OpenKey(kKey, plat::kKeyRead);
  std::uint32_t number = 0;
  EXPECT_TRUE(plat::ReadNumber(key, "KVCLUE", &number));
  EXPECT_EQ(number, 1u) << "every take was put back";
  plat::CloseKey(key);
}

TEST_F(RegistryProcessesTest, RegistryThatCannotBeWrittenRefusesWriteAccess) {
  ASSERT_NO_FATAL_FAILURE(SetNumber("KVCLUE", 2));
  // Read-only to its owner; root cannot be kept out that way, so then the child is nobody.
  ASSERT_EQ(chmod(file_.c_str(), 0444), 0);
  std::vector<std::string> command = {"probe", kKey, "KVCLUE"};
  if (geteuid() == 0) command.insert(command.begin(), {"--user", "65534", "65534", "-"});
  struct Case {
    mode_t folderMode;
    const char* read;
  } cases[] = {
      // Reading needs the database's shared-memory file beside it, or a folder to make it in.
      {0755, "read access denied"},
      {01777, "read 2"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(chmod(scratch_.path().c_str(), c.folderMode), 0);
    Child child(command, "kvt_registry_child");
    EXPECT_EQ(child.ReadLine(), "create access denied");
    EXPECT_EQ(child.ReadLine(), c.read);
    EXPECT_EQ(child.ExitCode(), 0);
  }
}

}  // namespace
