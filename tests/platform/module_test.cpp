// Modules: loading by host and system path, entries by table name, exported name and ordinal,
// resources, and the refusal of damaged export tables and files that are no modules.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/error.h"
#include "platform/module.h"
#include "platform/paths.h"

namespace {

// Builds the full path of a built module, as KVT_BIN_DIR, a slash, KVT_MODULE_PREFIX, the name and
// KVT_MODULE_SUFFIX; loads need such a path, since a bare or "./" name is refused below.
std::string ModulePath(const char* name) {
  return std::string(KVT_BIN_DIR) + "/" + KVT_MODULE_PREFIX + name + KVT_MODULE_SUFFIX;
}

using IntFn = int (*)();

// Each test gets its own load of the sample module; TearDown unloads it and expects that to
// succeed, so a test body must not unload module_ itself.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = plat::LoadModule(ModulePath("kvt_sample_module").c_str());
    ASSERT_NE(module_, nullptr) << plat::ErrorText(plat::LastError());
  }
  void TearDown() override {
    if (module_ != nullptr) {
      EXPECT_TRUE(plat::UnloadModule(module_));
    }
  }
  plat::Module module_ = nullptr;
};

TEST_F(ModuleTest, EntriesByNameAndOrdinal) {
  auto add = reinterpret_cast<int (*)(int, int)>(plat::FindEntry(module_, "SampleAdd"));
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add(2, 3), 5);
  // Ordinal 1 and the name SampleAdd must give the same address.
  EXPECT_EQ(plat::FindEntryByOrdinal(module_, 1), reinterpret_cast<void*>(add));

  auto answer = reinterpret_cast<IntFn>(plat::FindEntryByOrdinal(module_, 5));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  // Ordinals 1, 5 and 100 are assigned and 2 and 99 are not, so the table has gaps; ordinal 100
  // and the name SampleLast must be the same entry.
  auto last = reinterpret_cast<IntFn>(plat::FindEntryByOrdinal(module_, 100));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last(), 100);
  EXPECT_EQ(plat::FindEntry(module_, "SampleLast"), reinterpret_cast<void*>(last));

  // Exported by name outside the table.
  auto version = reinterpret_cast<IntFn>(plat::FindEntry(module_, "SampleVersion"));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version(), 7);
}

TEST_F(ModuleTest, MissingEntries) {
  // Hidden symbols, names that differ in case, symbols of libraries the module depends on, and
  // ordinals unassigned or out of the range are all missing.
  for (const char* name : {"NotExported", "sampleadd", "malloc", ""}) {
    // The error is reset before each lookup so that NotFound must come from this call and not an
    // earlier one.
    plat::SetLastError(plat::Error::None);
    EXPECT_EQ(plat::FindEntry(module_, name), nullptr) << name;
    EXPECT_EQ(plat::LastError(), plat::Error::NotFound) << name;
  }
  // Ordinals 0, 2 and 99 lie inside the 1 to 100 span but are unassigned; 101 and 65535 lie past
  // it.
  for (std::uint16_t ordinal : {0, 2, 99, 101, 65535}) {
    plat::SetLastError(plat::Error::None);
    EXPECT_EQ(plat::FindEntryByOrdinal(module_, ordinal), nullptr) << ordinal;
    EXPECT_EQ(plat::LastError(), plat::Error::NotFound) << ordinal;
  }
  // A null name is InvalidArgument, while the empty string above counts as a plain NotFound.
  EXPECT_EQ(plat::FindEntry(module_, nullptr), nullptr);
  EXPECT_EQ(plat::LastError(), plat::Error::InvalidArgument);
}

TEST_F(ModuleTest, ResourcesByTypeAndId) {
  const void* data = nullptr;
  std::uint32_t size = 0;
  // Arguments are the type and then the id: type 10 with id 513 is found, while type 513 with id
  // 10 is not.
  ASSERT_TRUE(plat::FindResource(module_, 10, 513, &data, &size));
  EXPECT_EQ(std::string(static_cast<const char*>(data), size), "banner bytes");
  ASSERT_TRUE(plat::FindResource(module_, 10, 514, &data, &size));
  ASSERT_EQ(size, 4u);
  EXPECT_EQ(std::memcmp(data, "\x01\x00\x02\x00", 4), 0);
  // A resource can exist with size 0; it is still found and returns true.
  ASSERT_TRUE(plat::FindResource(module_, 11, 513, &data, &size));
  EXPECT_EQ(size, 0u);

  EXPECT_FALSE(plat::FindResource(module_, 10, 515, &data, &size));
  EXPECT_EQ(plat::LastError(), plat::Error::NotFound);
  EXPECT_FALSE(plat::FindResource(module_, 513, 10, &data, &size));
  EXPECT_EQ(plat::LastError(), plat::Error::NotFound);
  // A null data out-pointer is refused with InvalidArgument rather than looked up.
  EXPECT_FALSE(plat::FindResource(module_, 10, 513, nullptr, &size));
  EXPECT_EQ(plat::LastError(), plat::Error::InvalidArgument);
}

// Two loads of one path return distinct handles, each good for exactly one unload; the spent
// handle then gives InvalidHandle both on unload and on lookup, while the other handle stays
// usable.
TEST(Module, EachLoadIsUnloadedOnce) {
  const std::string path = ModulePath("kvt_sample_module");
  plat::Module first = plat::LoadModule(path.c_str());
  plat::Module second = plat::LoadModule(path.c_str());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_TRUE(plat::UnloadModule(first));
  // The other reference still works.
  EXPECT_NE(plat::FindEntryByOrdinal(second, 1), nullptr);
  EXPECT_FALSE(plat::UnloadModule(first));
  EXPECT_EQ(plat::LastError(), plat::Error::InvalidHandle);
  EXPECT_EQ(plat::FindEntry(first, "SampleAdd"), nullptr);
  EXPECT_EQ(plat::LastError(), plat::Error::InvalidHandle);
  EXPECT_TRUE(plat::UnloadModule(second));
  // Unloading a null handle fails as well.
  EXPECT_FALSE(plat::UnloadModule(nullptr));
}

TEST(Module, LoadsBySystemPath) {
  // Drive letter Q is mapped to the binary folder so that "Q:\" plus the file name resolves there;
  // the mapping is cleared with an empty folder at the end so later tests do not see it.
  plat::SetDriveFolder('Q', KVT_BIN_DIR);
  const std::string name = std::string(KVT_MODULE_PREFIX) + "kvt_sample_module" + KVT_MODULE_SUFFIX;
  plat::Module module = plat::LoadModule(("Q:\\" + name).c_str());
  ASSERT_NE(module, nullptr) << plat::ErrorText(plat::LastError());
  EXPECT_NE(plat::FindEntryByOrdinal(module, 5), nullptr);
  EXPECT_TRUE(plat::UnloadModule(module));
  plat::SetDriveFolder('Q', "");
}

TEST(Module, RefusesWhatCannotBeLoaded) {
  namespace fs = std::filesystem;
  // A text file with the module suffix, to show that a file that parses as no module is refused
  // rather than missing.
  const fs::path notAModule = fs::temp_directory_path() / "kvt-module-test-not-a-module.so";
  std::ofstream(notAModule) << "text, not a module\n";
  struct Case {
    std::string path;
    plat::Error error;
  };
  const Case cases[] = {
      {"", plat::Error::InvalidArgument},
      {ModulePath("kvt_no_such_module"), plat::Error::NotFound},
      // Never searched for, nor taken from the current folder, though the file exists.
      {std::string(KVT_MODULE_PREFIX) + "kvt_sample_module" + KVT_MODULE_SUFFIX,
       plat::Error::InvalidArgument},
      {std::string("./") + KVT_MODULE_PREFIX + "kvt_sample_module" + KVT_MODULE_SUFFIX,
       plat::Error::InvalidArgument},
      {notAModule.string(), plat::Error::InvalidArgument},
      // Damaged export tables refuse the whole module.
      {ModulePath("kvt_sample_bad_magic"), plat::Error::InvalidArgument},
      {ModulePath("kvt_sample_bad_ordinal"), plat::Error::InvalidArgument},
      {ModulePath("kvt_sample_ordinal_twice"), plat::Error::InvalidArgument},
      {ModulePath("kvt_sample_null_list"), plat::Error::InvalidArgument},
  };
  for (const Case& c : cases) {
    // The error is reset per case so that each expected code is the one this load set.
    plat::SetLastError(plat::Error::None);
    EXPECT_EQ(plat::LoadModule(c.path.c_str()), nullptr) << c.path;
    EXPECT_EQ(plat::LastError(), c.error) << c.path;
  }
  // A null path is also refused; only the null handle is checked here.
  EXPECT_EQ(plat::LoadModule(nullptr), nullptr);
  fs::remove(notAModule);
}

}  // namespace
