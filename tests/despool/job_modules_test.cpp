// Binding the job-control module and the output channel library through the module directory:
// all entries or notice 505.
#include <gtest/gtest.h>

#include <string>

#include "despool/job_modules.h"
#include "replay_fixture.h"

namespace kvt::test {
namespace {

TEST_F(ReplayFixture, BindsTheFourJobControlEntriesAndTheChannelStart) {
  ASSERT_TRUE(BindJobModules(*job_));
  EXPECT_NE(job_->jcOpenSettings, nullptr);
  EXPECT_NE(job_->jcCloseSettings, nullptr);
  EXPECT_NE(job_->jcOrdinal3, nullptr);
  EXPECT_NE(job_->jcPage, nullptr);
  EXPECT_NE(job_->startOutput, nullptr);

  // A second binding keeps what the first loaded.
  const plat::Module jobControl = job_->jobControlLibrary;
  const plat::Module output = job_->outputLibrary;
  ASSERT_TRUE(BindJobModules(*job_));
  EXPECT_EQ(job_->jobControlLibrary, jobControl);
  EXPECT_EQ(job_->outputLibrary, output);
}

struct BindingCase {
  const char* name;
  const char* modules;  // the INI lines that name the two modules
  bool jobControlLoaded;
  bool jobControlBound;
};
// Shown by its name in test listings, not as a dump of its bytes.
void PrintTo(const BindingCase& tested, std::ostream* out) { *out << tested.name; }

class BindingFailureTest : public ReplayFixture,
                           public ::testing::WithParamInterface<BindingCase> {};

TEST_P(BindingFailureTest, RaisesNotice505AndKeepsWhatWasLoaded) {
  WriteDriverIni(GetParam().modules);
  EXPECT_FALSE(BindJobModules(*job_));
  EXPECT_EQ(NextNoticeCode(), "505");
  EXPECT_EQ(job_->jobControlLibrary != nullptr, GetParam().jobControlLoaded);
  EXPECT_EQ(job_->jcPage != nullptr, GetParam().jobControlBound);
  EXPECT_EQ(job_->startOutput, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Modules, BindingFailureTest,
    ::testing::Values(
        BindingCase{"NoJobControlModule", "OutputModule95=KVTOUT.SO\n", false, false},
        BindingCase{"JobControlModuleMissing", "JobConModule=NONE.SO\nOutputModule95=KVTOUT.SO\n",
                    false, false},
        // kvtout has ordinal 1 only: the other three entries are missing.
        BindingCase{"JobControlEntriesMissing",
                    "JobConModule=KVTOUT.SO\nOutputModule95=KVTOUT.SO\n", true, false},
        BindingCase{"NoOutputModule", "JobConModule=JOBCON.SO\n", true, true},
        BindingCase{"OutputModuleNotLoadable",
                    "JobConModule=JOBCON.SO\nOutputModule95=DRIVER.INI\n", true, true}),
    CaseName());

}  // namespace
}  // namespace kvt::test
