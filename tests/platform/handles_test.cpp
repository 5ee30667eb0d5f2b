// The handle table: values, close, the wait's refusal of kinds that cannot be waited for.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/handle.h"
#include "platform/files.h"

namespace {

TEST(Handles, CloseRefusesValuesThatAreNoHandles) {
  for (plat::Handle h : {plat::kNoHandle, plat::kInvalidHandle, plat::Handle{3}, plat::Handle{4096}}) {
    plat::SetLastError(plat::Error::None);
    EXPECT_FALSE(plat::CloseHandle(h)) << h;
    EXPECT_EQ(plat::LastError(), plat::Error::InvalidHandle) << h;
  }
}

TEST(Handles, WaitOnNoHandleFails) {
  EXPECT_EQ(plat::Wait(plat::kNoHandle, 0), plat::WaitResult::Failed);
  EXPECT_EQ(plat::LastError(), plat::Error::InvalidHandle);
}

}  // namespace
