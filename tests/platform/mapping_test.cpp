// Mappings of files: sizes checked against the file, views at offsets that are not page
// aligned, writing through, unmapping, and the mapping's independence of the file's handle.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "platform/error.h"
#include "platform/fault_injection.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/mapping.h"
#include "scratch_folder.h"

namespace {

using plat::Error;
using plat::Handle;

// Used by Open and by the reopen in WritesGoThroughAndOutliveTheHandles.
constexpr std::uint32_t kReadWrite = plat::kGenericRead | plat::kGenericWrite;

// Whether any mapping of this process covers `address` (read from the kernel's own list).
bool IsMapped(const void* address) {
  // Each line starts "start-end" in hex; the first stoull stops at '-', the second parses from
  // just after it.
  std::ifstream maps("/proc/self/maps");
  const auto where = reinterpret_cast<std::uintptr_t>(address);
  std::string line;
  while (std::getline(maps, line)) {
    std::uintptr_t start = std::stoull(line, nullptr, 16);
    std::uintptr_t end = std::stoull(line.substr(line.find('-') + 1), nullptr, 16);
    // Ranges are half-open: `end` is the first address past the mapping.
    if (where >= start && where < end) return true;
  }
  return false;
}

// SetUp records the open-handle count and TearDown demands it be the same again, so each test must
// close every handle and unmap every view it makes.
class MappingTest : public ::testing::Test {
 protected:
  void SetUp() override { handlesBefore_ = plat::OpenHandleCount(); }
  void TearDown() override {
    // A fault armed but not consumed by a test must not fire in the next one.
    plat::testing::ClearFaults();
    EXPECT_EQ(plat::OpenHandleCount(), handlesBefore_) << "a handle was left open";
  }

  // Each call rewrites m.bin with `bytes` and opens it with share mode 0, so no second open of the
  // file can succeed while this handle or a mapping holds it.
  Handle Open(const std::string& bytes, std::uint32_t access = kReadWrite) {
    path_ = scratch_.File("m.bin");
    kvt_test::PutFile(path_, bytes);
    Handle file = plat::OpenFile(path_.c_str(), access, 0, plat::Disposition::OpenExisting);
    EXPECT_NE(file, plat::kInvalidHandle);
    return file;
  }

  kvt_test::ScratchFolder scratch_;
  std::string path_;

 private:
  std::uint32_t handlesBefore_ = 0;
};

TEST_F(MappingTest, SixteenByteFileAndViewsThatReachPastTheEnd) {
  Handle file = Open("0123456789ABCDEF");
  // Size 0 maps the whole file.
  Handle mapping = plat::CreateFileMapping(file, plat::kPageReadOnly, 0, nullptr);
  ASSERT_NE(mapping, plat::kNoHandle);
  struct Case {
    std::uint64_t offset;
    std::size_t bytes;
    const char* expected;  // null: refused
  };
  // A length of 0 means "to the end", so {15, 0} yields the single byte "F"; {8, 9} reaches byte
  // 17 of 16 and {16, 0} starts at the end, so both are refused; the last two would wrap around if
  // offset plus length were summed unchecked.
  const Case cases[] = {
      {0, 0, "0123456789ABCDEF"},
      {0, 16, "0123456789ABCDEF"},
      {8, 8, "89ABCDEF"},
      {15, 0, "F"},
      {8, 9, nullptr},
      {16, 0, nullptr},
      {16, 1, nullptr},
      {~std::uint64_t{0}, 2, nullptr},
      {1, ~std::size_t{0}, nullptr},
  };
  for (const Case& c : cases) {
    const char* view = static_cast<const char*>(plat::MapViewOfFile(mapping, plat::kMapRead, c.offset, c.bytes));
    if (!c.expected) {
      EXPECT_EQ(view, nullptr) << c.offset << "+" << c.bytes;
      EXPECT_EQ(plat::LastError(), Error::InvalidArgument);
      continue;
    }
    ASSERT_NE(view, nullptr) << c.offset << "+" << c.bytes;
    // Only strlen(expected) bytes are compared, since the view carries no terminating zero.
    EXPECT_EQ(std::string(view, std::strlen(c.expected)), c.expected);
    EXPECT_TRUE(plat::UnmapViewOfFile(view));
  }
  // A write view of a read-only mapping is refused for access, not as a bad argument.
  EXPECT_EQ(plat::MapViewOfFile(mapping, plat::kMapWrite, 0, 0), nullptr);
  EXPECT_EQ(plat::LastError(), Error::AccessDenied);
  EXPECT_TRUE(plat::CloseHandle(mapping));
  EXPECT_TRUE(plat::CloseHandle(file));
}

TEST_F(MappingTest, MappingSizesAgainstTheFile) {
  Handle file = Open(std::string(16, 'x'));
  // Read-only and larger than the file: refused, and the file stays as it was.
  EXPECT_EQ(plat::CreateFileMapping(file, plat::kPageReadOnly, 17, nullptr), plat::kNoHandle);
  EXPECT_EQ(plat::LastError(), Error::InvalidArgument);
  std::uint64_t size = 0;
  ASSERT_TRUE(plat::FileSize(file, &size));
  EXPECT_EQ(size, 16u);

  // Read-write and larger: the file grows first, with zeros.
  plat::testing::FailNextCall(plat::testing::Call::Truncate, Error::DiskFull);
  // Growing fails at the injected truncate, and the size check after it shows the file was left at
  // 16 bytes.
  EXPECT_EQ(plat::CreateFileMapping(file, plat::kPageReadWrite, 4096, nullptr), plat::kNoHandle);
  EXPECT_EQ(plat::LastError(), Error::DiskFull);
  ASSERT_TRUE(plat::FileSize(file, &size));
  EXPECT_EQ(size, 16u);
  // Without a fault the same call grows the file to 4096 bytes.
  Handle mapping = plat::CreateFileMapping(file, plat::kPageReadWrite, 4096, nullptr);
  ASSERT_NE(mapping, plat::kNoHandle);
  ASSERT_TRUE(plat::FileSize(file, &size));
  EXPECT_EQ(size, 4096u);
  // Offset 4000 with length 0 gives the last 96 bytes, all from the growth, so all zero.
  const char* view = static_cast<const char*>(plat::MapViewOfFile(mapping, plat::kMapRead, 4000, 0));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(std::string(view, 96), std::string(96, '\0'));
  EXPECT_TRUE(plat::UnmapViewOfFile(view));

  // Cut shorter behind the mapping's back: a view past the new end is refused, not a crash.
  ASSERT_TRUE(plat::SeekFile(file, 100, plat::SeekFrom::Begin, nullptr));
  // The file is now 100 bytes while the mapping still claims 4096, so a whole-mapping view would
  // reach past the end.
  ASSERT_TRUE(plat::SetEndOfFile(file));
  EXPECT_EQ(plat::MapViewOfFile(mapping, plat::kMapRead, 0, 0), nullptr);
  EXPECT_EQ(plat::LastError(), Error::InvalidArgument);
  EXPECT_TRUE(plat::CloseHandle(mapping));
  EXPECT_TRUE(plat::CloseHandle(file));

  // An empty file cannot be mapped.
  file = Open("");
  // Size 0 means the file's own size, which is zero here.
  EXPECT_EQ(plat::CreateFileMapping(file, plat::kPageReadOnly, 0, nullptr), plat::kNoHandle);
  EXPECT_EQ(plat::LastError(), Error::InvalidArgument);
  EXPECT_TRUE(plat::CloseHandle(file));
}

TEST_F(MappingTest, ViewsAtOffsetsThatAreNotPageAligned) {
  // That is 12411 bytes: three full pages plus 123. i*7 alone repeats every 256 bytes, so a view
  // off by whole pages would still compare equal; the i/251 term makes bytes a page apart differ.
  std::string bytes(3 * 4096 + 123, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  Handle file = Open(bytes);
  Handle mapping = plat::CreateFileMapping(file, plat::kPageReadOnly, 0, nullptr);
  ASSERT_NE(mapping, plat::kNoHandle);
  // Offsets just before, at and after page boundaries; the last, 12388, leaves 23 bytes.
  for (std::uint64_t offset : {1u, 16u, 4095u, 4096u, 4097u, 8191u, 3u * 4096u + 100u}) {
    // With length 0 each view runs to the end of the file, so it covers the rest of `bytes`.
    const std::size_t length = bytes.size() - offset;
    const char* view = static_cast<const char*>(plat::MapViewOfFile(mapping, plat::kMapRead, offset, 0));
    ASSERT_NE(view, nullptr) << offset;
    EXPECT_EQ(std::memcmp(view, bytes.data() + offset, length), 0) << offset;
    EXPECT_TRUE(plat::UnmapViewOfFile(view));
  }
  EXPECT_TRUE(plat::CloseHandle(mapping));
  EXPECT_TRUE(plat::CloseHandle(file));
}

TEST_F(MappingTest, WritesGoThroughAndOutliveTheHandles) {
  // "signature......." is 16 bytes, so the payload starts at offset 16.
  Handle file = Open("signature.......payload");
  Handle mapping = plat::CreateFileMapping(file, plat::kPageReadWrite, 0, nullptr);
  ASSERT_NE(mapping, plat::kNoHandle);
  // The mapping keeps the file and its share mode while it lives, the view even longer.
  EXPECT_TRUE(plat::CloseHandle(file));
  // Even asking to share reading and writing is refused, because the mapping still holds the file
  // under Open's share mode 0.
  EXPECT_EQ(plat::OpenFile(path_.c_str(), plat::kGenericRead, plat::kShareRead | plat::kShareWrite,
                           plat::Disposition::OpenExisting),
            plat::kInvalidHandle);
  EXPECT_EQ(plat::LastError(), Error::SharingViolation);
  char* view = static_cast<char*>(plat::MapViewOfFile(mapping, plat::kMapAllAccess, 16, 0));
  ASSERT_NE(view, nullptr);
  // The view must stay usable after the mapping handle is closed.
  EXPECT_TRUE(plat::CloseHandle(mapping));
  std::memcpy(view, "PAYLOAD", 7);
  EXPECT_TRUE(IsMapped(view));
  EXPECT_TRUE(plat::UnmapViewOfFile(view));
  // The kernel's list confirms the pages are really gone, not just forgotten by the table.
  EXPECT_FALSE(IsMapped(view));
  // A second unmap of the same address is refused rather than ignored.
  EXPECT_FALSE(plat::UnmapViewOfFile(view));
  EXPECT_EQ(plat::LastError(), Error::InvalidArgument);
  // Read after every handle is closed, so the write must have reached the file itself.
  EXPECT_EQ(kvt_test::FileText(path_), "signature.......PAYLOAD");
  // With the mapping gone the file is free again.
  file = plat::OpenFile(path_.c_str(), kReadWrite, 0, plat::Disposition::OpenExisting);
  EXPECT_NE(file, plat::kInvalidHandle);
  EXPECT_TRUE(plat::CloseHandle(file));
}

TEST_F(MappingTest, RefusedMappingsAndViews) {
  Handle reader = Open("0123456789", plat::kGenericRead);
  struct Case {
    Handle file;
    std::uint32_t protect;
    const char* name;
    Error error;
  };
  // A write mapping needs a handle opened for writing; named mappings are refused outright; 4000
  // is not an open handle.
  const Case cases[] = {
      {reader, plat::kPageReadWrite, nullptr, Error::AccessDenied},  // the handle cannot write
      {reader, 0x40, nullptr, Error::InvalidArgument},               // not a protection known here
      {reader, plat::kPageReadOnly, "named", Error::NotSupported},
      {Handle{4000}, plat::kPageReadOnly, nullptr, Error::InvalidHandle},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plat::CreateFileMapping(c.file, c.protect, 0, c.name), plat::kNoHandle);
    EXPECT_EQ(plat::LastError(), c.error);
  }
  EXPECT_TRUE(plat::CloseHandle(reader));

  Handle file = Open("0123456789");
  Handle mapping = plat::CreateFileMapping(file, plat::kPageReadWrite, 0, nullptr);
  ASSERT_NE(mapping, plat::kNoHandle);
  // Access 0 asks for no access and is refused.
  EXPECT_EQ(plat::MapViewOfFile(mapping, 0, 0, 0), nullptr);
  EXPECT_EQ(plat::LastError(), Error::InvalidArgument);
  // The injected failure of the underlying map call comes back as NoMemory with a null view.
  plat::testing::FailNextCall(plat::testing::Call::Map, Error::NoMemory);
  EXPECT_EQ(plat::MapViewOfFile(mapping, plat::kMapRead, 0, 0), nullptr);
  EXPECT_EQ(plat::LastError(), Error::NoMemory);
  EXPECT_EQ(plat::MapViewOfFile(file, plat::kMapRead, 0, 0), nullptr);  // a file is no mapping
  EXPECT_EQ(plat::LastError(), Error::InvalidHandle);
  EXPECT_TRUE(plat::CloseHandle(mapping));
  EXPECT_TRUE(plat::CloseHandle(file));
}

}  // namespace
