// The message box: the hook, the configured answer of a headless machine, and a desktop dialog
// program that gets the title and text as plain arguments.
#include "platform/ui.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace plat {
namespace {

// Sets an environment variable (null removes it) for the scope.
class Env {
 public:
  Env(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) {
      saved_ = old;
      hadValue_ = true;
    }
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~Env() {
    if (hadValue_) {
      setenv(name_.c_str(), saved_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::string saved_;
  bool hadValue_ = false;
};

class MessageBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kvt-ui-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    SetMessageBoxHook({});
    std::filesystem::remove_all(folder_);
  }

  // A dialog program that writes its arguments, one per line, and exits with `status`.
  void FakeDialog(const char* name, int status) {
    const std::string path = folder_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                        << folder_ << "/args'\nexit " << status << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  std::string Args() {
    std::ifstream in(folder_ + "/args");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string folder_;
};

TEST_F(MessageBoxTest, HookSeesTheBoxAndGivesTheAnswer) {
  std::string seen;
  SetMessageBoxHook([&](std::string_view title, std::string_view text) {
    seen = std::string(title) + "|" + std::string(text);
    return Answer::Cancel;
  });
  EXPECT_EQ(MessageBox("ORVEL", "Fatal Error"), Answer::Cancel);
  EXPECT_EQ(seen, "ORVEL|Fatal Error");
}

TEST_F(MessageBoxTest, HeadlessMachineAnswersAsConfigured) {
  Env noDisplay("DISPLAY", nullptr);
  Env noWayland("WAYLAND_DISPLAY", nullptr);
  EXPECT_FALSE(DesktopAvailable());
  struct Case {
    const char* configured;
    Answer expected;
  };
  const Case cases[] = {{nullptr, Answer::Ok}, {"OK", Answer::Ok}, {"cancel", Answer::Cancel},
                        {"CANCEL", Answer::Cancel}, {"maybe", Answer::Ok}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured ? c.configured : "(unset)");
    Env answer("KVT_UI_ANSWER", c.configured);
    EXPECT_EQ(MessageBox("ORVEL", "Fatal Error"), c.expected);
  }
}

TEST_F(MessageBoxTest, DesktopDialogGetsTitleAndTextAsPlainArguments) {
  Env display("DISPLAY", ":99");
  Env path("PATH", folder_.c_str());
  Env answer("KVT_UI_ANSWER", "CANCEL");  // must not be used: the dialog answers
  const std::string text = "a 'quoted' $(echo x) `y` \"z\"; text";

  FakeDialog("kdialog", 0);
  EXPECT_TRUE(DesktopAvailable());
  EXPECT_EQ(MessageBox("-title", text), Answer::Ok);
  EXPECT_EQ(Args(), "--title\n-title\n--msgbox\n" + text + "\n");

  FakeDialog("zenity", 1);  // found before kdialog; closing it without OK cancels
  EXPECT_EQ(MessageBox("ORVEL", text), Answer::Cancel);
  EXPECT_EQ(Args(), "--info\n--no-markup\n--title=ORVEL\n--text=" + text + "\n");
}

TEST_F(MessageBoxTest, DisplayWithoutDialogProgramFallsBackToTheConfiguredAnswer) {
  Env display("DISPLAY", ":99");
  Env path("PATH", folder_.c_str());
  Env answer("KVT_UI_ANSWER", "CANCEL");
  EXPECT_FALSE(DesktopAvailable());
  EXPECT_EQ(MessageBox("ORVEL", "Fatal Error"), Answer::Cancel);
}

}  // namespace
}  // namespace plat
