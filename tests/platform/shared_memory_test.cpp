// Named shared memory: the creator's size holds for everyone, views stay inside it, and the
// access of a handle limits its views.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "object_test_support.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/mapping.h"

namespace {

using plat::Error;
using plat::Handle;
using plat::kNoHandle;

class SharedMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs kvt_test::PrivateObjectFolder before the handle count is taken, so anything it opens
    // belongs to the baseline rather than counting as a leak.
    kvt_test::PrivateObjectFolder();
    handlesBefore_ = plat::OpenHandleCount();
  }
  // Each test must unmap its views and close every handle it opened, or this count check fails.
  void TearDown() override { EXPECT_EQ(plat::OpenHandleCount(), handlesBefore_); }

  // An empty name is passed on as a null name, which the unnamed-memory test uses; `existed`
  // reports whether the name was already taken, and the memory is backed by no file.
  static Handle Create(const std::string& name, std::uint64_t size, bool* existed = nullptr,
                       std::uint32_t protect = plat::kPageReadWrite) {
    return plat::CreateFileMapping(plat::kInvalidHandle, protect, size,
                                   name.empty() ? nullptr : name.c_str(), existed);
  }

 private:
  std::uint32_t handlesBefore_ = 0;
};

TEST_F(SharedMemoryTest, LaterCreatorsGetTheFirstSizeAndTheSameBytes) {
  const std::string name = kvt_test::ObjectName("memory");
  bool existed = true;
  // The first creator asks for 100 bytes and sees existed false; the second asks for 65535 under
  // the same name, gets the existing object and sees existed true.
  const Handle first = Create(name, 100, &existed);
  ASSERT_NE(first, kNoHandle);
  EXPECT_FALSE(existed);
  const Handle second = Create(name, 65535, &existed);
  ASSERT_NE(second, kNoHandle);
  EXPECT_TRUE(existed);

  // A size of 0 maps the whole object; the loops check it starts zero-filled, then store i+1 at
  // byte i so later views can tell positions apart.
  auto* written = static_cast<unsigned char*>(plat::MapViewOfFile(first, plat::kMapWrite, 0, 0));
  ASSERT_NE(written, nullptr);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(written[i], 0) << "zero-filled at " << i;
  for (int i = 0; i < 100; ++i) written[i] = static_cast<unsigned char>(i + 1);

  // The second handle's whole view is the creator's 100 bytes; an unaligned view sees them too.
  auto* whole = static_cast<unsigned char*>(plat::MapViewOfFile(second, plat::kMapRead, 0, 0));
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole[99], 100);
  // Offset 37 with 63 bytes ends exactly at byte 100: middle[0] is byte 37, which holds 38, and
  // middle[62] is byte 99, which holds 100.
  auto* middle = static_cast<unsigned char*>(plat::MapViewOfFile(second, plat::kMapRead, 37, 63));
  ASSERT_NE(middle, nullptr);
  EXPECT_EQ(middle[0], 38);
  EXPECT_EQ(middle[62], 100);

  struct Refused {
    std::uint64_t offset;
    std::size_t bytes;
  };
  // Each case reaches past the creator's 100 bytes or is empty: 0+101 and 99+2 end at byte 101, a
  // size of 0 at offset 100 leaves nothing to map, and offset 1000 starts beyond the end.
  for (const auto& view : {Refused{0, 101}, Refused{100, 0}, Refused{99, 2}, Refused{1000, 1}}) {
    // Cleared first so the check below proves the refused call set InvalidArgument itself.
    plat::SetLastError(Error::None);
    EXPECT_EQ(plat::MapViewOfFile(second, plat::kMapRead, view.offset, view.bytes), nullptr)
        << view.offset << "+" << view.bytes;
    EXPECT_EQ(plat::LastError(), Error::InvalidArgument);
  }
  EXPECT_TRUE(plat::UnmapViewOfFile(written));
  EXPECT_TRUE(plat::UnmapViewOfFile(whole));
  EXPECT_TRUE(plat::UnmapViewOfFile(middle));
  plat::CloseHandle(first);
  plat::CloseHandle(second);
}

TEST_F(SharedMemoryTest, ReadOnlyHandlesGiveReadOnlyViews) {
  const std::string name = kvt_test::ObjectName("memory");
  const Handle created = Create(name, 4096);
  // Two ways to a read-only handle: opening an existing name with read access, and creating memory
  // with read-only page protection; both must refuse a write view with AccessDenied yet allow a
  // read view.
  const Handle reader = plat::OpenFileMapping(plat::kMapRead, name.c_str());
  const Handle readOnly =
      Create(kvt_test::ObjectName("read-only"), 4096, nullptr, plat::kPageReadOnly);
  ASSERT_NE(reader, kNoHandle);
  ASSERT_NE(readOnly, kNoHandle);
  for (Handle handle : {reader, readOnly}) {
    plat::SetLastError(Error::None);
    EXPECT_EQ(plat::MapViewOfFile(handle, plat::kMapWrite, 0, 0), nullptr);
    EXPECT_EQ(plat::LastError(), Error::AccessDenied);
    void* view = plat::MapViewOfFile(handle, plat::kMapRead, 0, 0);
    EXPECT_NE(view, nullptr);
    plat::UnmapViewOfFile(view);
  }
  for (Handle handle : {created, reader, readOnly}) plat::CloseHandle(handle);
}

TEST_F(SharedMemoryTest, UnnamedMemorySharesItsBytesBetweenViews) {
  // The first view covers all 8192 bytes; the second starts at offset 4096 with size 0, so its
  // byte 0 is the first view's byte 4096.
  const Handle memory = Create("", 8192);
  ASSERT_NE(memory, kNoHandle);
  auto* first = static_cast<char*>(plat::MapViewOfFile(memory, plat::kMapAllAccess, 0, 0));
  auto* second = static_cast<char*>(plat::MapViewOfFile(memory, plat::kMapRead, 4096, 0));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  std::strcpy(first + 4096, "shared");
  EXPECT_STREQ(second, "shared");
  plat::UnmapViewOfFile(first);
  plat::UnmapViewOfFile(second);
  plat::CloseHandle(memory);
}

TEST_F(SharedMemoryTest, RefusesImpossibleRequests) {
  const std::string name = kvt_test::ObjectName("memory");
  struct Case {
    std::uint64_t size;
    std::uint32_t protect;
  };
  // A size of zero, the largest 64-bit size and an unaccepted protection value must each fail with
  // InvalidArgument.
  for (const auto& c :
       {Case{0, plat::kPageReadWrite}, Case{~0ull, plat::kPageReadWrite}, Case{4096, 0x40}}) {
    plat::SetLastError(Error::None);
    EXPECT_EQ(Create(name, c.size, nullptr, c.protect), kNoHandle) << c.size;
    EXPECT_EQ(plat::LastError(), Error::InvalidArgument) << c.size;
  }
  // Every create above failed, so the name was never made and opening it must report NotFound.
  plat::SetLastError(Error::None);
  EXPECT_EQ(plat::OpenFileMapping(plat::kMapRead, name.c_str()), kNoHandle);
  EXPECT_EQ(plat::LastError(), Error::NotFound);
}

}  // namespace
