// kvtreg run as a technician runs it: the capture switch set, read back through the platform's
// registry as the despooler reads it, listed and deleted; exit codes and one-line errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/handle.h"
#include "platform/object_test_support.h"
#include "platform/registry.h"
#include "platform/scratch_folder.h"

extern char** environ;

namespace {

// The key the capture switch values go under. A later get reaches it in lower case.
constexpr const char* kClueKey = "SOFTWARE\\ORVEL\\PRINTER\\KVCLUE";

// exitCode stays -1 when kvtreg could not be spawned or waited for, or ended by a signal, so no
// test expecting 0, 1 or 2 passes by accident.
struct ToolRun {
  int exitCode = -1;
  std::string output;
  std::string errors;
};

class KvtregTest : public ::testing::Test {
 protected:
  // Runs kvtreg with the test's environment; its output and error output go through files.
  ToolRun Kvtreg(const std::vector<std::string>& arguments) {
    // KVT_BIN_DIR is a build macro. posix_spawn uses this exact path, without a PATH search.
    const std::string program = std::string(KVT_BIN_DIR) + "/kvtreg";
    // Both files are truncated on each run, so no output carries over from an earlier call.
    const std::string out = scratch_.File("out"), err = scratch_.File("err");
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ToolRun run;
    pid_t pid = -1;
    int status = 0;
    // environ carries the fixture's KVT_REGISTRY and KVT_SYSTEM_FOLDER into kvtreg.
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0 &&
        waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
      run.exitCode = WEXITSTATUS(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    // Read after waitpid, when kvtreg has exited and its output is complete.
    run.output = kvt_test::FileText(out);
    run.errors = kvt_test::FileText(err);
    return run;
  }

  kvt_test::ScratchFolder scratch_;
  // Members are initialised in declaration order, so scratch_ already exists when File is called
  // here.
  const std::string file_ = scratch_.File("registry.db");
  kvt_test::ScopedEnv registry_{"KVT_REGISTRY", file_.c_str()};
  // No system layer under it but the test's own.
  kvt_test::ScopedEnv systemFolder_{"KVT_SYSTEM_FOLDER", scratch_.File("system").c_str()};
};

TEST_F(KvtregTest, TechnicianSetsTheCaptureSwitchAndTheDespoolerReadsIt) {
  EXPECT_EQ(Kvtreg({"set", kClueKey, "KVCLUE", "dword", "1"}).exitCode, 0);
  EXPECT_EQ(Kvtreg({"set", kClueKey, "KVCLUEFILE", "sz", "/var/tmp/one job.cap"}).exitCode, 0);
  EXPECT_EQ(Kvtreg({"set", "SOFTWARE\\ORVEL\\PRINTER\\Vantra", "LastEraseTime", "binary",
                    "e8070c0000001f00"})
                .exitCode,
            0);

  // Read as the despooler reads it: the key opened with the rights its steps use.
  const plat::Handle key = plat::OpenKey(
      kClueKey, plat::kKeyRead | plat::kKeySetValue | plat::kKeyCreateSubKey);
  ASSERT_NE(key, plat::kNoHandle);
  std::uint32_t clue = 0;
  char file[260];
  EXPECT_TRUE(plat::ReadNumber(key, "KVCLUE", &clue));
  EXPECT_EQ(clue, 1u);
  EXPECT_TRUE(plat::ReadText(key, "KVCLUEFILE", file, sizeof file));
  EXPECT_STREQ(file, "/var/tmp/one job.cap");
  plat::CloseKey(key);

  // Key and value names match regardless of case. A dword prints as a decimal number and a
  // newline.
  ToolRun get = Kvtreg({"get", "software\\orvel\\printer\\kvclue", "kvclue"});
  EXPECT_EQ(get.exitCode, 0);
  EXPECT_EQ(get.output, "1\n");
  ToolRun list = Kvtreg({"list", kClueKey});
  // Each value is listed as name, type name and shown value, separated by tabs.
  EXPECT_EQ(list.output, "KVCLUE\tdword\t1\nKVCLUEFILE\tsz\t/var/tmp/one job.cap\n");
  list = Kvtreg({"list", "SOFTWARE\\ORVEL\\PRINTER"});
  // Subkeys are listed with a trailing backslash.
  EXPECT_EQ(list.output, "KVCLUE\\\nVantra\\\n");
  // Without a key, every key path is listed, including the intermediate ones that set made.
  list = Kvtreg({"list"});
  EXPECT_EQ(list.output,
            "SOFTWARE\nSOFTWARE\\ORVEL\nSOFTWARE\\ORVEL\\PRINTER\n"
            "SOFTWARE\\ORVEL\\PRINTER\\KVCLUE\nSOFTWARE\\ORVEL\\PRINTER\\Vantra\n");
  get = Kvtreg({"get", "SOFTWARE\\ORVEL\\PRINTER\\Vantra", "LastEraseTime"});
  // A binary value comes back as the lower-case hex it was set with.
  EXPECT_EQ(get.output, "e8070c0000001f00\n");

  EXPECT_EQ(Kvtreg({"delete", kClueKey, "KVCLUE"}).exitCode, 0);
  get = Kvtreg({"get", kClueKey, "KVCLUE"});
  // After delete, get exits 1 with a single error line naming the value and key.
  EXPECT_EQ(get.exitCode, 1);
  EXPECT_EQ(get.errors, "kvtreg: no value 'KVCLUE' under '" + std::string(kClueKey) + "'\n");
}

TEST_F(KvtregTest, ExitCodesAndOneLineErrors) {
  // Makes `plain/registry.db` a path whose folder is a plain file, for the case marked unusable.
  kvt_test::PutFile(scratch_.File("plain"), "not a folder");
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
    std::string said;  // a part of the output (exit 0) or of the first error line
    bool unusable = false;  // the registry's folder is a plain file
  } cases[] = {
      {{"--help"}, 0, "usage: kvtreg [--system] list [KEY]"},
      {{"--version"}, 0, "kvtreg "},
      {{"list"}, 0, ""},  // a registry not made yet has no keys
      {{}, 2, "no command"},
      {{"frob"}, 2, "unknown command 'frob'"},
      {{"get", kClueKey}, 2, "wrong number of operands for get"},
      {{"set", kClueKey, "KVCLUE", "dword", "-1"}, 2, "a dword is a number"},
      {{"set", kClueKey, "KVCLUE", "word", "1"}, 2, "unknown type 'word'"},
      {{"set", "SOFTWARE\\\\ORVEL", "x", "dword", "1"}, 2, "is no key path"},
      {{"get", "SOFTWARE\\NONE", "x"}, 1, "kvtreg: no key 'SOFTWARE\\NONE'"},
      {{"set", "SOFTWAREORVEL", "x", "dword", "1"}, 2, "has no backslash (quote the key"},
      {{"get", "SOFTWAREORVEL", "x"}, 1, "(quote the key"},
      {{"--allow-flat-key", "set", "TOP", "x", "dword", "1"}, 0, ""},
      {{"-x", "list"}, 2, "unknown option -x"},
      {{"delete", "SOFTWARE\\NONE", "x"}, 1, "kvtreg: no key 'SOFTWARE\\NONE'"},
      {{"set", kClueKey, "KVCLUE", "dword", "1"}, 1, "cannot use the registry", true},
  };
  for (const Case& c : cases) {
    // Traced by the first argument only, so several "set" cases share a label.
    const std::string shown = c.arguments.empty() ? "(none)" : c.arguments[0];
    SCOPED_TRACE(shown);
    const std::string elsewhere = scratch_.File("plain") + "/registry.db";
    // Each case gets its own override. The others share the fixture's registry file, so a value
    // one case sets stays for the later ones.
    kvt_test::ScopedEnv registry("KVT_REGISTRY", c.unusable ? elsewhere.c_str() : file_.c_str());
    const ToolRun run = Kvtreg(c.arguments);
    EXPECT_EQ(run.exitCode, c.exitCode);
    if (c.exitCode == 0) {
      EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
      EXPECT_EQ(run.errors, "");
      continue;
    }
    // With no newline, find gives npos and the whole text is taken; the next check then fails,
    // because it expects a trailing newline.
    const std::string firstLine = run.errors.substr(0, run.errors.find('\n'));
    EXPECT_NE(firstLine.find(c.said), std::string::npos) << run.errors;
    EXPECT_EQ(run.errors, firstLine + "\n");  // one line
    // Exit 2 marks a usage error, which must point to --help; exit 1 errors are not checked for
    // it.
    if (c.exitCode == 2) {
      EXPECT_NE(firstLine.find("; try 'kvtreg --help'"), std::string::npos);
    }
  }
}

}  // namespace
