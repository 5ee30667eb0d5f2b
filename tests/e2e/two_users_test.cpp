// Two users of one machine, a victim and an attacker who share a group: each way in which one
// user's kvt once ran, read, wrote or waited for the other's is tried, and shown refused or
// harmless. The users are dropped-privilege children (setpriv) of the test, which needs root for
// them; without root the test says so in one line and is skipped. Each case has a world of its
// own: a system folder, a folder every user may write to (as /tmp), a printer's port folder and
// a home folder per user.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "frontend/processes.h"

namespace {

namespace fs = std::filesystem;
using kvt::test::Child;

const std::string kBin = KVT_BIN_DIR;
// Both users are put in this group by As, and some cases hand files to it (with chown) to show
// that group-writable files are refused.
constexpr gid_t kSharedGroup = 64100;

struct User {
  uid_t uid;
  gid_t gid;
};
// The id 64001 appears as it stands in expected messages and in folder names such as objects-64001
// and kvtspool-64001.
constexpr User kVictim{64001, 64001};
constexpr User kAttacker{65534, 65534};

// The attacker's name in lines that say whose a file is (the victim's id has no name).
std::string AttackerName() {
  // getpwuid returns null when the user database has no entry; the bare number is then expected
  // instead, so the expected text follows whatever the machine holds.
  const passwd* entry = ::getpwuid(kAttacker.uid);
  return entry ? entry->pw_name : "65534";
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const std::string& text) {
  // The file is truncated first, so it holds exactly `text` afterwards.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct Run {
  // Stays -1 when Wait gives no status, which no child's real exit status can equal.
  int exit = -1;
  std::string errors;
};

// A temporary tree per case, holding the system folder, the shared folder, the printer's port
// folder and one home per user; the destructor stops the users' servers before it deletes the
// tree.
class World {
 public:
  World() {
    root_ = fs::temp_directory_path() / ("kvt-two-users-" + std::to_string(std::random_device{}()));
    // root_ must be set before this line, since System, Shared and Office are all built from it.
    for (const fs::path& folder : {root_, System(), Shared(), Office()}) fs::create_directories(folder);
    // Mode 01777 (sticky, writable by all) lets either user create entries, as in /tmp, but lets
    // each remove only their own.
    fs::permissions(Shared(), fs::perms(01777));
    fs::permissions(Office(), fs::perms(01777));
    for (const User& user : {kVictim, kAttacker}) {
      const fs::path home = Home(user);
      // The empty name makes the home itself; run and tmp become the user's XDG_RUNTIME_DIR and
      // TMPDIR in As.
      for (const char* folder : {"", "run", "tmp"}) {
        fs::create_directories(home / folder);
        ::chown((home / folder).c_str(), user.uid, user.gid);
        // replace sets exactly 0700, so each user's own folders pass kvt's checks that a folder is
        // theirs alone.
        fs::permissions(home / folder, fs::perms::owner_all, fs::perm_options::replace);
      }
    }
    // Jobs for the printer Office land as files in the port folder, which the cases count with
    // EntriesOf to show nothing was printed.
    WriteFile(System() / "printers.ini", "[Office]\nPort=" + Office().string() + "/\n");
    // The victim's file that an attack would reach for.
    WriteFile(Thesis(), "my thesis");
    ::chown(Thesis().c_str(), kVictim.uid, kVictim.gid);
    for (const User& user : {kVictim, kAttacker}) {
      for (const char* page : {"page1", "page2"}) {
        WriteFile(Home(user) / page, std::string("data of ") + page + "\n");
        ::chown((Home(user) / page).c_str(), user.uid, user.gid);
      }
      // Each user makes their own settings file as themselves, so it is theirs to use in Prints.
      const Run made = As(user, {kBin + "/kvtsubmit", "--make-settings",
                                 (Home(user) / "settings").string(), "--ini", kBin + "/driver.ini"});
      EXPECT_EQ(made.exit, 0) << made.errors;
    }
  }
  ~World() {
    kvt::test::KillServerChildren();
    // The error_code overload keeps the destructor from throwing when something in the tree cannot
    // be removed.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path Root() const { return root_; }
  fs::path System() const { return root_ / "system"; }
  fs::path Shared() const { return root_ / "shared"; }
  fs::path Office() const { return root_ / "office"; }
  // Named by uid, for example root_/64001.
  fs::path Home(const User& user) const { return root_ / std::to_string(user.uid); }
  fs::path Thesis() const { return Home(kVictim) / "thesis.txt"; }

  // Runs `command` as `user`, in a member of the shared group, with an environment of the
  // user's own (`environment` adds to it or overrides it).
  Run As(const User& user, const std::vector<std::string>& command,
         const std::vector<std::string>& environment = {}) const {
    const fs::path home = Home(user);
    // setpriv sets the real and effective ids and the single extra group; env -i starts from an
    // empty environment, so only the variables listed here, and any in `environment`, reach the
    // command.
    std::vector<std::string> arguments = {
        "--reuid=" + std::to_string(user.uid), "--regid=" + std::to_string(user.gid),
        "--groups=" + std::to_string(kSharedGroup), "--", "/usr/bin/env", "-i",
        "PATH=" + kBin + ":/usr/bin:/bin", "HOME=" + home.string(),
        "XDG_RUNTIME_DIR=" + (home / "run").string(), "TMPDIR=" + (home / "tmp").string(),
        "KVT_OBJECT_DIR=" + (home / "objects").string(), "KVT_SYSTEM_FOLDER=" + System().string()};
    // These entries come after the defaults, and env applies assignments in order, so
    // "XDG_RUNTIME_DIR=" here replaces the value above with an empty one.
    arguments.insert(arguments.end(), environment.begin(), environment.end());
    arguments.insert(arguments.end(), command.begin(), command.end());
    Child child("/usr/bin/setpriv", arguments);
    Run run;
    // An empty optional from Wait becomes -1.
    run.exit = child.Wait().value_or(-1);
    run.errors = child.ErrorOutput();
    return run;
  }
  // Set-up steps run through this so that the files they make belong to the user who ran them.
  Run Shell(const User& user, const std::string& script) const {
    return As(user, {"/bin/sh", "-c", script});
  }

  // A job of the user's: two pages into the printer `printer`, or into out.prn in the user's
  // home folder when `printer` is empty.
  Run Prints(const User& user, const std::string& printer,
             const std::vector<std::string>& environment = {}) const {
    const fs::path home = Home(user);
    std::vector<std::string> command = {kBin + "/kvtsubmit", "-q", "--raw-pages"};
    if (printer.empty()) {
      command.insert(command.end(), {"-o", (home / "out.prn").string()});
    } else {
      command.insert(command.end(), {"-p", printer});
    }
    // The settings and both pages come from the user's own home.
    command.insert(command.end(), {(home / "settings").string(), (home / "page1").string(),
                                   (home / "page2").string()});
    return As(user, command, environment);
  }
  // Passing "" sends the victim's job to out.prn in their home instead of a printer.
  Run VictimPrints(const std::string& printer = "Office",
                   const std::vector<std::string>& environment = {}) const {
    return Prints(kVictim, printer, environment);
  }

 private:
  fs::path root_;
};

std::size_t EntriesOf(const fs::path& folder) {
  std::error_code error;
  // A missing or unreadable folder ends the iterator at once, so it counts as 0 rather than
  // throwing.
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder, error), {}));
}

// Expects the run to fail with one line that holds `says`.
void ExpectRefused(const Run& run, const std::string& says) {
  // Refusal means exit status 1 exactly.
  EXPECT_EQ(run.exit, 1) << run.errors;
  EXPECT_NE(run.errors.find(says), std::string::npos) << run.errors;
  // The first newline must be the last character, so "x\n" passes while "x\ny\n" and "x" both
  // fail.
  EXPECT_EQ(run.errors.find('\n'), run.errors.size() - 1) << "one line: " << run.errors;
}

struct Case {
  const char* name;
  // Gets a fresh World, so no case sees files another left.
  std::function<void(World&)> body;
};
// Used by googletest to show the case by its name in failure messages.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const Case kCases[] = {
    {"no namespace is shared with a group",
     [](World& world) {
       ExpectRefused(world.VictimPrints("", {"KVT_OBJECT_GROUP=nogroup"}),
                     "share a printer between users through a CUPS queue");
     }},
    {"the attacker cannot join the victim's server",
     [](World& world) {
       // A job of the attacker's in the victim's namespace could name the victim's files in its
       // record, or run its own modules in the victim's server.
       const std::string objects = "KVT_OBJECT_DIR=" + (world.Shared() / "objects-64001").string();
       // The victim first makes the namespace folder in the shared folder; if this fails, the
       // refusal below would prove nothing, hence ASSERT.
       ASSERT_EQ(world.VictimPrints("", {objects}).exit, 0);
       ExpectRefused(world.Prints(kAttacker, "", {objects}),
                     "belongs to user 64001; point KVT_OBJECT_DIR at a folder of your own");
       // The victim's file is unchanged.
       EXPECT_EQ(ReadFile(world.Thesis()), "my thesis");
     }},
    {"an object folder the attacker made in a shared folder",
     [](World& world) {
       const fs::path squatted = world.Shared() / "objects";
       // kAttacker's folder with mode 700, at a name the victim then offers as KVT_OBJECT_DIR.
       ASSERT_EQ(world.Shell(kAttacker, "mkdir -m 700 " + squatted.string()).exit, 0);
       ExpectRefused(world.VictimPrints("", {"KVT_OBJECT_DIR=" + squatted.string()}),
                     "belongs to user " + AttackerName() + "; point KVT_OBJECT_DIR at a folder of your own");
       const fs::path linked = world.Shared() / "linked-objects";
       // The link lies in the sticky shared folder and is owned by kAttacker, though it points at
       // the victim's home.
       ASSERT_EQ(world.Shell(kAttacker, "ln -s " + world.Home(kVictim).string() + " " +
                                            linked.string()).exit, 0);
       ExpectRefused(world.VictimPrints("", {"KVT_OBJECT_DIR=" + linked.string()}),
                     "is a symbolic link of user " + AttackerName() + ", which kvt never follows");
     }},
    {"a spool folder the attacker made where the victim's default is",
     [](World& world) {
       const std::string spool = (world.Shared() / "kvtspool-64001").string();
       ASSERT_EQ(world.Shell(kAttacker, "mkdir -m 777 " + spool).exit, 0);
       // With XDG_RUNTIME_DIR emptied and TMPDIR set to the shared folder, the victim's default
       // spool is the kvtspool-64001 that kAttacker already made with mode 777.
       ExpectRefused(world.VictimPrints("", {"XDG_RUNTIME_DIR=", "TMPDIR=" + world.Shared().string()}),
                     "belongs to user " + AttackerName() +
                         "; set XDG_RUNTIME_DIR to a folder of your own, or give --spool a folder "
                         "of your own");
     }},
    {"a printer file the attacker put in a folder the group may write to",
     [](World& world) {
       ::chown(world.System().c_str(), 0, kSharedGroup);
       // Mode 02775 lets members of the shared group, kAttacker among them, rename and create
       // files in the system folder.
       fs::permissions(world.System(), fs::perms(02775));
       const fs::path loot = world.Home(kAttacker) / "loot";
       // kAttacker moves root's printer file aside and writes one whose Port is a folder of
       // kAttacker's with mode 777.
       ASSERT_EQ(world.Shell(kAttacker, "mkdir -m 777 " + loot.string() + " && cd " +
                                            world.System().string() +
                                            " && mv printers.ini old.ini && printf '[Office]\\nPort=" +
                                            loot.string() + "/\\n' > printers.ini")
                     .exit,
                 0);
       ExpectRefused(world.VictimPrints(), "the printer file " +
                                               (world.System() / "printers.ini").string() +
                                               " belongs to user " + AttackerName());
       // Nothing of the victim's job reached that folder.
       EXPECT_EQ(EntriesOf(loot), 0u);
       // Root's own file there is refused all the same: anyone in the group could change it.
       ASSERT_EQ(::rename((world.System() / "old.ini").c_str(),
                          (world.System() / "printers.ini").c_str()),
                 0);
       ExpectRefused(world.VictimPrints(), "which other users may write to (mode 2775)");
       // The job was not printed to Office either.
       EXPECT_EQ(EntriesOf(world.Office()), 0u);
     }},
    {"a driver folder of the attacker's that root's printer file names",
     [](World& world) {
       const fs::path drivers = world.Home(kAttacker) / "drv";
       ASSERT_EQ(world.Shell(kAttacker, "mkdir -m 755 " + drivers.string() + " && cp " + kBin +
                                            "/K_STAT32.DLL " + drivers.string())
                     .exit,
                 0);
       ::chmod(world.Home(kAttacker).c_str(), 0755);
       // Written by the test as root, so the printer file itself is root's and passes; only the
       // driver folder it names is kAttacker's.
       WriteFile(world.System() / "printers.ini", "[Office]\nPort=" + world.Office().string() +
                                                      "/\nDriverFolder=" + drivers.string() + "\n");
       ExpectRefused(world.VictimPrints(), "the driver folder " + drivers.string() +
                                               "/ belongs to user " + AttackerName());
       EXPECT_EQ(EntriesOf(world.Office()), 0u);
     }},
    {"two users print to one printer, each with a job counter of their own",
     [](World& world) {
       // Where the counter once was, nobody but root may write.
       EXPECT_NE(world.Shell(kAttacker, "mkdir " + (world.System() / "spool").string()).exit, 0);
       const Run first = world.Prints(kAttacker, "Office");
       EXPECT_EQ(first.exit, 0) << first.errors;
       const Run second = world.VictimPrints();
       EXPECT_EQ(second.exit, 0) << second.errors;
       // One file per job: both users' jobs reached the printer.
       EXPECT_EQ(EntriesOf(world.Office()), 2u);
       // XDG_STATE_HOME is not among As's variables, so the state folder defaults to
       // .local/state/kvt under the home.
       const fs::path state = world.Home(kVictim) / ".local/state/kvt";
       EXPECT_EQ(fs::status(state).permissions(), fs::perms::owner_all);
       EXPECT_EQ(fs::status(state / "jobid").permissions(),
                 fs::perms::owner_read | fs::perms::owner_write);
       // The one entry is printers.ini.
       EXPECT_EQ(EntriesOf(world.System()), 1u) << "nothing is made in the system folder";
     }},
    {"a state folder the attacker made in a shared folder",
     [](World& world) {
       ASSERT_EQ(world.Shell(kAttacker, "mkdir -m 700 " + (world.Shared() / "kvt").string()).exit,
                 0);
       // XDG_STATE_HOME set to the shared folder makes the state folder shared/kvt, which
       // kAttacker already owns.
       ExpectRefused(world.VictimPrints("Office", {"XDG_STATE_HOME=" + world.Shared().string()}),
                     "the state folder " + (world.Shared() / "kvt").string() +
                         " belongs to user " + AttackerName() +
                         "; set XDG_STATE_HOME to a folder of your own");
     }},
    {"a capture switch in a system registry the group may write to",
     [](World& world) {
       // Made as root, then left open to the group, as an earlier package made it.
       const std::string key = "SOFTWARE\\ORVEL\\PRINTER\\KVCLUE";
       const char* before = std::getenv("KVT_SYSTEM_FOLDER");
       // The value is copied before setenv, which may overwrite the storage getenv returned.
       const std::string saved = before ? before : "";
       ::setenv("KVT_SYSTEM_FOLDER", world.System().c_str(), 1);
       // kvtreg runs as the test (root) with the world's system folder, writing the capture switch
       // and a capture file that names the victim's thesis.
       for (const std::vector<std::string>& set :
            {std::vector<std::string>{"KVCLUE", "dword", "1"},
             std::vector<std::string>{"KVCLUEFILE", "sz", world.Thesis().string()}}) {
         Child kvtreg(kBin + "/kvtreg", {"--system", "set", key, set[0], set[1], set[2]});
         EXPECT_EQ(kvtreg.Wait(), 0) << kvtreg.ErrorOutput();
       }
       // Restores the test's environment as it was, unset or set, for the cases and tests that
       // follow.
       if (before) {
         ::setenv("KVT_SYSTEM_FOLDER", saved.c_str(), 1);
       } else {
         ::unsetenv("KVT_SYSTEM_FOLDER");
       }
       ::chown((world.System() / "registry.db").c_str(), 0, kSharedGroup);
       ::chmod((world.System() / "registry.db").c_str(), 0664);
       // The victim's job succeeds, and the thesis stays whole below, so the group-writable system
       // registry was ignored.
       const Run run = world.VictimPrints("");
       EXPECT_EQ(run.exit, 0) << run.errors;
       EXPECT_EQ(ReadFile(world.Thesis()), "my thesis");
       // kvtreg says why the switch is not there.
       const Run listed = world.As(kVictim, {kBin + "/kvtreg", "get", key, "KVCLUE"});
       EXPECT_EQ(listed.exit, 1);
       // rfind from position 0 requires the error output to begin with this text.
       EXPECT_EQ(listed.errors.rfind("kvtreg: the system registry " +
                                         (world.System() / "registry.db").string() +
                                         " may be written by other users (mode 0664)",
                                     0),
                 0u)
           << listed.errors;
     }},
    {"the attacker's own capture switch",
     [](World& world) {
       const std::string key = "SOFTWARE\\ORVEL\\PRINTER\\KVCLUE";
       // kAttacker sets both values as themselves, without --system.
       ASSERT_EQ(world.As(kAttacker, {kBin + "/kvtreg", "set", key, "KVCLUEFILE", "sz",
                                      world.Thesis().string()}).exit,
                 0);
       ASSERT_EQ(world.As(kAttacker, {kBin + "/kvtreg", "set", key, "KVCLUE", "dword", "1"}).exit, 0);
       const Run run = world.VictimPrints("");
       EXPECT_EQ(run.exit, 0) << run.errors;
       EXPECT_EQ(ReadFile(world.Thesis()), "my thesis");
       // kAttacker's kvtreg made no system registry.
       EXPECT_FALSE(fs::exists(world.System() / "registry.db"));
     }},
    {"a zone file the attacker turned into a FIFO",
     [](World& world) {
       const fs::path zone = world.Shared() / "zone";
       ASSERT_EQ(world.Shell(kAttacker, "mkfifo -m 666 " + zone.string()).exit, 0);
       // TZ names a FIFO that kAttacker made and may write to in the shared folder.
       const Run run = world.VictimPrints("", {"TZ=" + zone.string()});
       // Only a warning: the job still succeeds, and out.prn is written below.
       EXPECT_EQ(run.exit, 0) << run.errors;
       EXPECT_NE(run.errors.find("names a FIFO, not a zone file; times are in UTC"),
                 std::string::npos)
           << run.errors;
       EXPECT_TRUE(fs::exists(world.Home(kVictim) / "out.prn"));
     }},
    {"a library planted near a copy of a program",
     [](World& world) {
       // The victim's copy of the build's programs in a folder everyone may write to, and the
       // attacker's library where $ORIGIN/../lib/kvt would lead.
       const fs::path shared = world.Shared();
       // Run as the victim, so the copies belong to the victim and sit under the shared folder.
       ASSERT_EQ(world.Shell(kVictim, "mkdir " + shared.string() + "/bin && cp " + kBin +
                                          "/kvtsubmit " + kBin + "/libkvtplatform.so " +
                                          shared.string() + "/bin")
                     .exit,
                 0);
       // The planted file lies where $ORIGIN/../lib/kvt would lead from shared/bin.
       ASSERT_EQ(world.Shell(kAttacker, "mkdir -p " + shared.string() + "/lib/kvt && echo planted > " +
                                            shared.string() + "/lib/kvt/libkvtplatform.so")
                     .exit,
                 0);
       const Run run = world.As(kVictim, {(shared / "bin/kvtsubmit").string(), "--version"});
       EXPECT_EQ(run.exit, 0) << run.errors;
       // An error naming lib/kvt would mean the loader reached the planted file.
       EXPECT_EQ(run.errors.find("lib/kvt"), std::string::npos) << run.errors;
     }},
};

class TwoUsers : public ::testing::TestWithParam<Case> {};

TEST_P(TwoUsers, NeitherReachesTheOther) {
  // setpriv and chown need root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run children as two other users";
  kvt::test::BecomeSubreaper();  // the servers the users' kvtsubmit start become the test's
  World world;
  GetParam().body(world);
}

// Turns a case's name into a test name in CamelCase, dropping spaces, apostrophes and commas and
// capitalising the letter after each: "the attacker cannot join the victim's server" becomes
// "TheAttackerCannotJoinTheVictimSServer".
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  bool upper = true;
  for (const char* c = info.param.name; *c; ++c) {
    if (*c == ' ' || *c == '\'' || *c == ',') {
      upper = true;
      continue;
    }
    // The cast to unsigned char keeps toupper defined for bytes above 127.
    name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
    upper = false;
  }
  return name;
}

// One test per entry of kCases, named by CaseName.
INSTANTIATE_TEST_SUITE_P(Attacks, TwoUsers, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
