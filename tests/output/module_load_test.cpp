// kvtout as the despooler binds it: found through the module directory under OutputModule95,
// KVOUTStartPrinter by name and as ordinal 1, DllEntryPoint as ordinal 100, nothing else; and
// a channel started through the loaded module writes to a file opened by its caller.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/module_directory.h"
#include "kvt/output_channel.h"
#include "platform/files.h"
#include "platform/module.h"
#include "platform/sync.h"
#include "scratch.h"

namespace kvt::output::testing {
namespace {

constexpr std::uint16_t kOutputModuleCode = 10;

class OutputModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UsePrivateObjectFolder();
    const std::string relative =
        std::filesystem::relative(std::filesystem::path(KVT_BIN_DIR) / "kvtout.so", scratch_.path())
            .string();
    WriteTextFile(scratch_ / "driver.ini",
                  "[User Mode Printer Driver Information]\r\nOutputModule95=" + relative + "\r\n");
    char path[1024] = {};
    ASSERT_TRUE(kvt::GetModulePath(0, kOutputModuleCode, path, sizeof path,
                                   (scratch_ / "driver.ini").c_str()));
    module_ = plat::LoadModule(path);
    ASSERT_NE(module_, nullptr) << path;
  }

  void TearDown() override {
    if (module_ != nullptr) {
      EXPECT_TRUE(plat::UnloadModule(module_));
    }
  }

  ScratchFolder scratch_;
  plat::Module module_ = nullptr;
};

TEST_F(OutputModuleTest, ExportsOnlyTheTwoOrdinals) {
  void* const start = plat::FindEntryByOrdinal(module_, 1);
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(plat::FindEntry(module_, "KVOUTStartPrinter"), start);

  void* const entryPoint = plat::FindEntryByOrdinal(module_, 100);
  ASSERT_NE(entryPoint, nullptr);
  using EntryPoint = std::int32_t (*)(void*, std::uint32_t, void*);
  EXPECT_EQ(reinterpret_cast<EntryPoint>(entryPoint)(nullptr, 1, nullptr), 1);

  for (std::uint16_t ordinal = 0; ordinal <= 101; ++ordinal) {
    if (ordinal == 1 || ordinal == 100) continue;
    EXPECT_EQ(plat::FindEntryByOrdinal(module_, ordinal), nullptr) << ordinal;
  }
  for (const char* hidden : {"OutClose", "OutWrite", "OutPrintf", "OutFlush"}) {
    EXPECT_EQ(plat::FindEntry(module_, hidden), nullptr) << hidden;
  }
}

TEST_F(OutputModuleTest, ChannelOfTheLoadedModuleWritesToTheCallersFile) {
  const plat::Handle mutex = plat::CreateMutex(OUTPUT_SPOOL_MUTEX_NAME, false);
  ASSERT_NE(mutex, plat::kNoHandle);
  const plat::Handle file =
      plat::OpenFile((scratch_ / "job.prn").c_str(), plat::kGenericWrite, plat::kShareRead,
                     plat::Disposition::CreateAlways);
  ASSERT_NE(file, plat::kInvalidHandle);

  const auto start = reinterpret_cast<OutputStartPrinterEntry>(plat::FindEntryByOrdinal(module_, 1));
  ASSERT_NE(start, nullptr);
  OutputRequest request{};
  request.requestFlags = OUTPUT_REQUEST_FILE;
  request.targetHandle = file;
  OutputChannel* channel = nullptr;
  ASSERT_EQ(static_cast<std::int16_t>(start(&request, &channel)), 1);
  EXPECT_EQ(channel->table.startPrinter, start);
  EXPECT_EQ(channel->table.outPrintf(channel, "%s %ul%c", "page", 12u, '\n'), 1);
  EXPECT_EQ(static_cast<std::int16_t>(channel->table.outClose(channel)), 1);

  EXPECT_TRUE(plat::CloseHandle(file));
  EXPECT_TRUE(plat::CloseHandle(mutex));
  EXPECT_EQ(ReadFile(scratch_ / "job.prn"), "page 12\n");
}

}  // namespace
}  // namespace kvt::output::testing
