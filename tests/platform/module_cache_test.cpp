// Modules kept loaded between uses: a module unloaded and loaded again is the same loaded copy
// (its state lives on), and a file replaced on disk is loaded afresh, at once when nobody holds
// the old copy and otherwise once its last user has let it go; a link pointed elsewhere loads
// what it names now, and a file that is gone loads no more.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/error.h"
#include "platform/module.h"
#include "scratch_folder.h"

namespace {

namespace fs = std::filesystem;

std::string SampleModule() {
  return std::string(KVT_BIN_DIR) + "/" + KVT_MODULE_PREFIX + "kvt_sample_module" +
         KVT_MODULE_SUFFIX;
}

// Calls the sample's counter through a fresh load, then unloads: the count tells whether the
// loaded copy is the one of the calls before.
int CountThroughNewLoad(const std::string& path) {
  const plat::Module module = plat::LoadModule(path.c_str());
  if (module == nullptr) {
    ADD_FAILURE() << plat::ErrorText(plat::LastError());
    return -1;
  }
  const auto count = reinterpret_cast<int (*)()>(plat::FindEntry(module, "SampleCount"));
  const int value = count != nullptr ? count() : -1;
  EXPECT_TRUE(plat::UnloadModule(module));
  return value;
}

// A new file (a new inode) with the sample's bytes, moved over `path`.
void Replace(const kvt_test::ScratchFolder& folder, const std::string& path) {
  const std::string fresh = folder.File("fresh.so");
  fs::copy_file(SampleModule(), fresh, fs::copy_options::overwrite_existing);
  fs::rename(fresh, path);
}

TEST(ResidentModules, StayLoadedUntilTheirFileIsReplaced) {
  plat::KeepModulesLoaded();
  const kvt_test::ScratchFolder folder;
  const std::string path = folder.File("module.so");
  Replace(folder, path);

  EXPECT_EQ(CountThroughNewLoad(path), 1);
  EXPECT_EQ(CountThroughNewLoad(path), 2) << "unloaded although kept";
  // Another way to name the same file finds the same copy.
  EXPECT_EQ(CountThroughNewLoad(folder.path() + "/./module.so"), 3);

  Replace(folder, path);
  EXPECT_EQ(CountThroughNewLoad(path), 1) << "the replaced file was not loaded afresh";
  EXPECT_EQ(CountThroughNewLoad(path), 2);

  // While a user holds the old copy, a load shares it; once it lets go, the new file loads.
  const plat::Module held = plat::LoadModule(path.c_str());
  ASSERT_NE(held, nullptr);
  Replace(folder, path);
  EXPECT_EQ(CountThroughNewLoad(path), 3) << "the old copy, shared";
  EXPECT_EQ(CountThroughNewLoad(path), 4) << "the old copy, shared";
  EXPECT_TRUE(plat::UnloadModule(held));
  EXPECT_EQ(CountThroughNewLoad(path), 1) << "the replaced file was not loaded afresh";
  EXPECT_EQ(CountThroughNewLoad(path), 2) << "unloaded although kept";
}

// The loader hands out a library it loaded under the same name without looking at the file.
TEST(ResidentModules, FollowTheirLinkAndGoWithTheirFile) {
  plat::KeepModulesLoaded();
  const kvt_test::ScratchFolder folder;
  const std::string first = folder.File("first.so");
  const std::string second = folder.File("second.so");
  const std::string link = folder.File("jc.so");
  fs::copy_file(SampleModule(), first);
  fs::copy_file(SampleModule(), second);
  fs::create_symlink("first.so", link);
  EXPECT_EQ(CountThroughNewLoad(link), 1);
  EXPECT_EQ(CountThroughNewLoad(link), 2);

  // As `ln -sfn second.so jc.so` does it: a new link moved over the old one.
  fs::create_symlink("second.so", folder.File("new-link"));
  fs::rename(folder.File("new-link"), link);
  EXPECT_EQ(CountThroughNewLoad(link), 1) << "the link's old target was served";
  EXPECT_EQ(CountThroughNewLoad(first), 3) << "the first stays resident under its own path";

  fs::remove(second);
  fs::remove(first);
  for (const std::string& gone : {link, first}) {
    EXPECT_EQ(plat::LoadModule(gone.c_str()), nullptr) << gone << ": a file that is gone was served";
    EXPECT_EQ(plat::LastError(), plat::Error::NotFound);
  }
}

}  // namespace
