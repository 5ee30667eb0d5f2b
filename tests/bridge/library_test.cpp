// The kvcbridge library as a module: its exports by name and ordinal, the thunk data block
// and the library entry.
#include <gtest/gtest.h>

#include <cstdint>

#include "bridge/thunk_adaptation.h"
#include "platform/module.h"

namespace {

// Each test loads the built kvcbridge.so from KVT_BIN_DIR and unloads it in TearDown, so no test
// sees module state left behind by another.
class BridgeLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = plat::LoadModule(KVT_BIN_DIR "/kvcbridge.so");
    ASSERT_NE(library_, nullptr);
  }
  void TearDown() override {
    if (library_ != nullptr) plat::UnloadModule(library_);
  }
  plat::Module library_ = nullptr;
};

TEST_F(BridgeLibrary, ExportsTheThunkBlockAtOrdinalOneAndTheOperationsByName) {
  void* block = plat::FindEntry(library_, "kvpthunk_ThunkData32");
  ASSERT_NE(block, nullptr);
  // The block must be the same address by name and by ordinal 1. Its header must match what the
  // bridge header computes, and every target's index must equal its slot and name an exported
  // operation.
  EXPECT_EQ(plat::FindEntryByOrdinal(library_, 1), block);
  const auto* data = static_cast<const kvt::bridge::ThunkDataBlock*>(block);
  EXPECT_EQ(std::string(data->signature, 4), "KVTH");
  EXPECT_EQ(data->checksum, kvt::bridge::ThunkTableChecksum());
  ASSERT_EQ(data->targetCount, kvt::bridge::kThunkTargetCount);
  for (std::uint32_t i = 0; i < data->targetCount; ++i) {
    EXPECT_EQ(data->targets[i].index, i);
    EXPECT_NE(plat::FindEntry(library_, data->targets[i].operation), nullptr)
        << data->targets[i].operation;
  }
  EXPECT_EQ(plat::FindEntry(library_, "_ZN4plat11CloseHandleEj"), nullptr)
      << "the platform layer inside stays private";
}

TEST_F(BridgeLibrary, EntryPointAgreesToEveryReason) {
  using Entry = std::uint32_t (*)(void*, std::uint32_t, void*);
  auto entry = reinterpret_cast<Entry>(plat::FindEntry(library_, "DllEntryPoint"));
  ASSERT_NE(entry, nullptr);
  // The entry is called with reasons 0 to 3 and null for both pointer arguments, and each call
  // must answer 1.
  for (std::uint32_t reason = 0; reason < 4; ++reason) EXPECT_EQ(entry(nullptr, reason, nullptr), 1u);
}

}  // namespace
