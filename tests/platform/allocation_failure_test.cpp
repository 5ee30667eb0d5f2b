// Calls of the file and mapping layer when memory runs out. This program replaces the global
// allocation so that exactly the nth allocation of the calling thread fails; each call is run
// with n = 1, 2, ... until it makes fewer allocations than n. Whenever an allocation failed,
// the call must either succeed anyway or fail with NoMemory, and leave no handle, descriptor,
// file or file growth behind. Kept in a program of its own because of the replacement.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/mapping.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "scratch_folder.h"

namespace {

// Allocations still to go before the one that fails; negative: none fails.
thread_local long allocationsBeforeFailure = -1;
thread_local bool allocationFailed = false;

void* Allocate(std::size_t size) {
  if (allocationsBeforeFailure == 0) {
    allocationsBeforeFailure = -1;
    allocationFailed = true;
    throw std::bad_alloc();
  }
  if (allocationsBeforeFailure > 0) --allocationsBeforeFailure;
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace {

namespace fs = std::filesystem;
using plat::Error;

constexpr std::uint32_t kReadWrite = plat::kGenericRead | plat::kGenericWrite;

// Whether a library of that file name is mapped into this process.
bool LibraryMapped(const std::string& fileName) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.size() >= fileName.size() &&
        line.compare(line.size() - fileName.size(), fileName.size(), fileName) == 0) {
      return true;
    }
  }
  return false;
}

struct Snapshot {
  std::uint32_t handles = 0;
  std::size_t descriptors = 0;
  std::set<std::string> files;
  std::uintmax_t dataSize = 0;
  bool operator==(const Snapshot&) const = default;
};

class AllocationFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::SetDriveFolder('D', scratch_.path());
    kvt_test::PutFile(scratch_.File("DATA.BIN"), std::string(64, 'x'));
    kvt_test::PutFile(scratch_.File("A1.TMP"), "a");
    kvt_test::PutFile(scratch_.File("A2.TMP"), "b");
  }
  void TearDown() override { plat::SetDriveFolder('D', ""); }

  Snapshot Take() const {
    Snapshot shot;
    shot.handles = plat::OpenHandleCount();
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      ++shot.descriptors;
    }
    for (const auto& entry : fs::directory_iterator(scratch_.path())) {
      shot.files.insert(entry.path().filename().string());
    }
    shot.dataSize = fs::file_size(scratch_.File("DATA.BIN"));
    return shot;
  }

  // Runs `call` with each of its allocations failing in turn. `undo` takes back what a
  // successful call made.
  void FailEachAllocation(const std::function<bool()>& call, const std::function<void()>& undo) {
    for (long n = 0;; ++n) {
      SCOPED_TRACE(testing::Message() << "allocation " << n + 1 << " fails");
      const Snapshot before = Take();
      plat::SetLastError(Error::None);
      allocationFailed = false;
      allocationsBeforeFailure = n;
      const bool succeeded = call();
      allocationsBeforeFailure = -1;
      const Error error = plat::LastError();
      if (succeeded) undo();
      EXPECT_EQ(Take(), before) << "something was left behind";
      if (!allocationFailed) {
        EXPECT_TRUE(succeeded);
        EXPECT_GT(n, 0) << "the call allocates nothing; the test shows nothing";
        return;
      }
      if (!succeeded) {
        EXPECT_EQ(error, Error::NoMemory);
      }
      if (HasFailure()) return;
    }
  }

  kvt_test::ScratchFolder scratch_;
};

TEST_F(AllocationFailureTest, FileCallsReleaseWhatTheyOpened) {
  plat::Handle file = plat::kInvalidHandle;
  const auto closeFile = [&] { plat::CloseHandle(file); };
  const auto closeAndDelete = [&] {
    plat::CloseHandle(file);
    fs::remove(scratch_.File("NEW.TMP"));
  };
  std::string hostPath;
  char name[plat::kMaxPath];
  plat::FindData found;

  struct Case {
    const char* what;
    std::function<bool()> call;
    std::function<void()> undo;
  };
  const Case cases[] = {
      {"host path", [&] { return plat::ToHostPath("D:\\SUB\\LONG NAME OF A FILE.TMP", &hostPath); },
       [] {}},
      {"open a new file",
       [&] {
         file = plat::OpenFile("D:\\NEW.TMP", kReadWrite, plat::kShareNone,
                               plat::Disposition::CreateNew);
         return file != plat::kInvalidHandle;
       },
       closeAndDelete},
      {"open an existing file",
       [&] {
         file = plat::OpenFile("D:\\DATA.BIN", plat::kGenericRead, plat::kShareRead,
                               plat::Disposition::OpenExisting);
         return file != plat::kInvalidHandle;
       },
       closeFile},
      {"temporary name",
       [&] { return plat::GetTempFileName("D:\\", "TST", 0, name, sizeof name) != 0; },
       [&] { plat::DeleteFile(name); }},
      {"directory search",
       [&] {
         file = plat::FindFirstFile("D:\\A*.TMP", &found);
         if (file == plat::kInvalidHandle) return false;
         if (plat::FindNextFile(file, &found)) return true;
         const Error error = plat::LastError();
         plat::CloseHandle(file);
         plat::SetLastError(error);
         return false;
       },
       closeFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FailEachAllocation(c.call, c.undo);
  }
}

TEST_F(AllocationFailureTest, MappingCallsReleaseWhatTheyTook) {
  const plat::Handle file = plat::OpenFile(scratch_.File("DATA.BIN").c_str(), kReadWrite,
                                           plat::kShareNone, plat::Disposition::OpenExisting);
  ASSERT_NE(file, plat::kInvalidHandle);
  plat::Handle mapping = plat::kNoHandle;
  {
    SCOPED_TRACE("a mapping that grows its file");
    FailEachAllocation(
        [&] {
          mapping = plat::CreateFileMapping(file, plat::kPageReadWrite, 128, nullptr);
          return mapping != plat::kNoHandle;
        },
        [&] {
          plat::CloseHandle(mapping);
          fs::resize_file(scratch_.File("DATA.BIN"), 64);
        });
  }
  mapping = plat::CreateFileMapping(file, plat::kPageReadOnly, 0, nullptr);
  ASSERT_NE(mapping, plat::kNoHandle);
  void* view = nullptr;
  {
    SCOPED_TRACE("a view");
    FailEachAllocation(
        [&] {
          view = plat::MapViewOfFile(mapping, plat::kMapRead, 10, 20);
          return view != nullptr;
        },
        [&] { EXPECT_TRUE(plat::UnmapViewOfFile(view)); });
  }
  plat::CloseHandle(mapping);
  plat::CloseHandle(file);
}

TEST_F(AllocationFailureTest, ModuleLoadLeavesNothingLoaded) {
  const std::string fileName =
      std::string(KVT_MODULE_PREFIX) + "kvt_sample_module" + KVT_MODULE_SUFFIX;
  const std::string path = std::string(KVT_BIN_DIR) + "/" + fileName;
  ASSERT_FALSE(LibraryMapped(fileName));
  plat::Module module = nullptr;
  FailEachAllocation(
      [&] {
        module = plat::LoadModule(path.c_str());
        if (module == nullptr) {
          EXPECT_FALSE(LibraryMapped(fileName)) << "the library stayed";
        }
        return module != nullptr;
      },
      [&] { plat::UnloadModule(module); });
}

}  // namespace
