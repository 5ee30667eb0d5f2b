// The registry in one process: keys created with the keys above them and found regardless of
// case, values of the three types read back only as their own type and never past the caller's
// buffer, access rights, the atomic exchange, listings, and a registry that is missing, not a
// registry, or cannot be created.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "object_test_support.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/registry.h"
#include "scratch_folder.h"

namespace {

using plat::Error;
using plat::Handle;
using plat::kNoHandle;
using plat::ValueType;

// A key four levels deep. Creating it must make every key above it.
constexpr const char* kClueKey = "SOFTWARE\\ORVEL\\PRINTER\\KVCLUE";
constexpr std::uint32_t kPartsAccess = plat::kKeyRead | plat::kKeySetValue | plat::kKeyCreateSubKey;

// An open key, closed at the end of the scope.
class Key {
 public:
  // Takes ownership of a handle from CreateKey or OpenKey. kNoHandle stands for a failed open.
  explicit Key(Handle handle) : handle_(handle) {}
  // Closes only a real handle. A key left open shows up in RegistryTest::TearDown as a changed
  // handle count.
  ~Key() {
    if (handle_ != kNoHandle) plat::CloseKey(handle_);
  }
  // Copies are deleted so each handle is closed exactly once.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  Handle get() const { return handle_; }
  explicit operator bool() const { return handle_ != kNoHandle; }

 private:
  Handle handle_;
};

// Creates or opens a non-volatile key with the given access. When disposition is given, it reports
// whether the key was new.
Handle Create(const char* path, std::uint32_t access = kPartsAccess,
              plat::KeyDisposition* disposition = nullptr) {
  return plat::CreateKey(path, "", plat::kKeyNonVolatile, access, disposition);
}

// Each test runs against its own registry file in a scratch folder, named by KVT_REGISTRY, with
// the system folder also inside the scratch folder. The open handle count must be the same at the
// end as at the start.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { handlesBefore_ = plat::OpenHandleCount(); }
  void TearDown() override {
    EXPECT_EQ(plat::OpenHandleCount(), handlesBefore_) << "a key was left open";
  }

  // Members are initialised in declaration order, so scratch_ must come before file_ and the
  // environment guards that use it.
  kvt_test::ScratchFolder scratch_;
  const std::string file_ = scratch_.File("registry.db");
  kvt_test::ScopedEnv registry_{"KVT_REGISTRY", file_.c_str()};
  // No system layer under it but the test's own.
  kvt_test::ScopedEnv systemFolder_{"KVT_SYSTEM_FOLDER", scratch_.File("system").c_str()};
  std::uint32_t handlesBefore_ = 0;
};

TEST_F(RegistryTest, CreatedKeyKeepsValuesOfEachTypeAndIsFoundRegardlessOfCase) {
  // Sixteen arbitrary bytes, compared whole after being read back.
  const std::array<std::uint8_t, 16> record{0xE8, 0x07, 12, 0, 0, 0, 31, 0,
                                            23, 0, 30, 0, 0, 0, 0, 0};
  plat::KeyDisposition disposition{};
  {
    Key key(Create(kClueKey, kPartsAccess, &disposition));
    ASSERT_TRUE(key) << plat::ErrorText(plat::LastError());
    EXPECT_EQ(disposition, plat::KeyDisposition::CreatedNew);
    // RegistryPath reports the file named by KVT_REGISTRY.
    EXPECT_EQ(plat::RegistryPath(), file_);
    ASSERT_TRUE(plat::WriteNumber(key.get(), "KVCLUE", 0xA1B2C3D4));
    ASSERT_TRUE(plat::WriteText(key.get(), "KVCLUEFILE", "/var/tmp/capture.bin"));
    ASSERT_TRUE(plat::WriteBinary(key.get(), "LastEraseTime", record.data(), 16));
  }
  // Created again (a trailing separator, other case): the same key, with its values.
  Key again(Create("software\\orvel\\printer\\kvclue\\", kPartsAccess, &disposition));
  ASSERT_TRUE(again);
  EXPECT_EQ(disposition, plat::KeyDisposition::OpenedExisting);
  std::uint32_t number = 0;
  // Value names match regardless of case too: "kvclue" finds KVCLUE.
  EXPECT_TRUE(plat::ReadNumber(again.get(), "kvclue", &number));
  EXPECT_EQ(number, 0xA1B2C3D4u);
  char text[260];
  EXPECT_TRUE(plat::ReadText(again.get(), "KvClueFile", text, sizeof text));
  EXPECT_STREQ(text, "/var/tmp/capture.bin");
  std::array<std::uint8_t, 16> read{};
  std::uint32_t size = 0;
  // size receives the number of bytes stored, here all 16.
  EXPECT_TRUE(plat::ReadBinary(again.get(), "LASTERASETIME", read.data(), 16, &size));
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(read, record);

  // The raw query: type and size, a text counting its terminator; a number little-endian.
  ValueType type{};
  size = 0;
  // With no data pointer, only the type and the needed size are reported. "/var/tmp/capture.bin"
  // is 20 characters, so size is 21.
  EXPECT_TRUE(plat::QueryValue(again.get(), "KVCLUEFILE", &type, nullptr, &size));
  EXPECT_EQ(type, ValueType::Text);
  EXPECT_EQ(size, std::strlen("/var/tmp/capture.bin") + 1);
  std::uint8_t bytes[4] = {};
  size = 4;
  // 0xA1B2C3D4 is stored low byte first, so byte 0 is 0xD4 and byte 3 is 0xA1.
  EXPECT_TRUE(plat::QueryValue(again.get(), "KVCLUE", &type, bytes, &size));
  EXPECT_EQ(type, ValueType::Number);
  EXPECT_EQ(bytes[0], 0xD4);
  EXPECT_EQ(bytes[3], 0xA1);

  // Every key above it exists, for reading alone too.
  Key parent(plat::OpenKey("SOFTWARE\\ORVEL", plat::kKeyRead));
  EXPECT_TRUE(parent);
}

TEST_F(RegistryTest, KeyPathsAreChecked) {
  const std::string longName(plat::kMaxKeyNameLength + 1, 'n');
  // Appends segments of a separator plus 200 characters until the path is longer than
  // kMaxKeyPathLength.
  const std::string longPath = [] {
    std::string path = "A";
    while (path.size() <= plat::kMaxKeyPathLength) path += "\\" + std::string(200, 'p');
    return path;
  }();
  struct Case {
    std::string path;
    bool valid;
  } cases[] = {
      {"", true},  // the root
      {"SOFTWARE", true},
      {"SOFTWARE\\ORVEL\\", true},
      {std::string(plat::kMaxKeyNameLength, 'n'), true},
      {"\\SOFTWARE", false},
      {"SOFTWARE\\\\ORVEL", false},
      {"SOFTWARE\\\\", false},
      {longName, false},
      {longPath, false},
      {"SOFT\nWARE", false},
  };
  for (const Case& c : cases) {
    // The error is cleared first, so an InvalidArgument seen afterwards comes from this Create.
    plat::SetLastError(Error::None);
    Key key(Create(c.path.c_str()));
    EXPECT_EQ(static_cast<bool>(key), c.valid) << c.path.substr(0, 40);
    if (!c.valid) {
      EXPECT_EQ(plat::LastError(), Error::InvalidArgument);
    }
  }
}

// Stores one value of each type. The table then reads each in a matching or mismatched way with
// various buffer sizes.
TEST_F(RegistryTest, ValuesAreReadOnlyAsTheirOwnTypeAndNeverPastTheBuffer) {
  Key key(Create(kClueKey));
  ASSERT_TRUE(key);
  ASSERT_TRUE(plat::WriteText(key.get(), "text", "abcd"));
  const std::uint8_t four[4] = {1, 2, 3, 4};
  ASSERT_TRUE(plat::WriteBinary(key.get(), "binary", four, 4));
  ASSERT_TRUE(plat::WriteNumber(key.get(), "number", 7));

  struct Case {
    const char* read;  // how it is read
    const char* name;
    std::uint32_t buffer;
    Error error;  // None: read
  } cases[] = {
      {"number", "text", 4, Error::InvalidData},
      {"number", "binary", 4, Error::InvalidData},  // 4 bytes, but not a number
      {"number", "missing", 4, Error::NotFound},
      {"text", "text", 5, Error::None},
      {"text", "text", 4, Error::BufferTooSmall},  // no room for the terminator
      {"text", "number", 260, Error::InvalidData},
      {"binary", "binary", 4, Error::None},
      {"binary", "binary", 3, Error::BufferTooSmall},
      {"binary", "text", 260, Error::InvalidData},
      {"query", "text", 4, Error::BufferTooSmall},
      {"query", "binary", 4, Error::None},
      {"query", "missing", 4, Error::NotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.read) + " " + c.name + " into " + std::to_string(c.buffer));
    // 8 guard bytes of 0xEE follow the c.buffer bytes given to the call.
    std::vector<std::uint8_t> buffer(c.buffer + 8, 0xEE);  // guard bytes after the buffer
    // size carries the buffer capacity in and the stored size out for binary and raw reads.
    std::uint32_t size = c.buffer;
    plat::SetLastError(Error::None);
    bool done = false;
    if (std::string(c.read) == "number") {
      // Preset so that a failed ReadNumber is seen to leave the output unchanged.
      std::uint32_t value = 0xEEEEEEEE;
      done = plat::ReadNumber(key.get(), c.name, &value);
      if (!done) {
        EXPECT_EQ(value, 0xEEEEEEEEu);
      }
    } else if (std::string(c.read) == "text") {
      done = plat::ReadText(key.get(), c.name, reinterpret_cast<char*>(buffer.data()), c.buffer);
    } else if (std::string(c.read) == "binary") {
      done = plat::ReadBinary(key.get(), c.name, buffer.data(), c.buffer, &size);
    } else {
      done = plat::QueryValue(key.get(), c.name, nullptr, buffer.data(), &size);
    }
    // A case succeeds exactly when its expected error is None.
    EXPECT_EQ(done, c.error == Error::None);
    if (!done) {
      EXPECT_EQ(plat::LastError(), c.error);
      // A failed read must leave the whole buffer untouched, including the part the call was
      // allowed to write.
      for (std::uint8_t b : buffer) ASSERT_EQ(b, 0xEE) << "written on a failed read";
    } else {
      // A successful read may fill its c.buffer bytes but nothing after them. For example, "abcd"
      // fills 5 bytes including its terminator.
      for (std::size_t i = c.buffer; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE);
    }
  }
  // A refused binary read tells the size it would need.
  std::uint8_t small[2];
  std::uint32_t size = 0;
  EXPECT_FALSE(plat::ReadBinary(key.get(), "binary", small, 2, &size));
  EXPECT_EQ(size, 4u);
}

TEST_F(RegistryTest, WritesFollowTheTypeRules) {
  Key key(Create(kClueKey));
  ASSERT_TRUE(key);
  const char textWithNul[] = "cut\0here";
  // sizeof gives 9 bytes, both NULs included. The text reads back only up to the first NUL, as
  // "cut".
  EXPECT_TRUE(plat::SetValue(key.get(), "cut", ValueType::Text, textWithNul, sizeof textWithNul));
  char text[16];
  EXPECT_TRUE(plat::ReadText(key.get(), "cut", text, sizeof text));
  EXPECT_STREQ(text, "cut");

  const std::uint8_t three[3] = {1, 2, 3};
  plat::SetLastError(Error::None);
  // A number needs exactly 4 bytes, so 3 are refused with InvalidArgument. The next two calls
  // refuse type None and the raw type value 2.
  EXPECT_FALSE(plat::SetValue(key.get(), "n", ValueType::Number, three, 3));
  EXPECT_EQ(plat::LastError(), Error::InvalidArgument);
  EXPECT_FALSE(plat::SetValue(key.get(), "n", ValueType::None, three, 3));
  EXPECT_FALSE(plat::SetValue(key.get(), "n", static_cast<ValueType>(2), three, 3));
  // One byte more than kMaxValueSize is refused.
  const std::vector<std::uint8_t> tooLarge(plat::kMaxValueSize + 1);
  EXPECT_FALSE(plat::WriteBinary(key.get(), "n", tooLarge.data(),
                                 static_cast<std::uint32_t>(tooLarge.size())));

  // A value of another type is replaced whole; an empty binary value is a value.
  EXPECT_TRUE(plat::WriteText(key.get(), "KVCLUE", "1"));
  // Writing a number over the text value replaces it, and it then reads back as a number.
  EXPECT_TRUE(plat::WriteNumber(key.get(), "KVCLUE", 1));
  std::uint32_t number = 0;
  EXPECT_TRUE(plat::ReadNumber(key.get(), "KVCLUE", &number));
  EXPECT_EQ(number, 1u);
  // A zero-length binary value with a null pointer is stored, and its size reads back as 0 rather
  // than the preset 99.
  EXPECT_TRUE(plat::WriteBinary(key.get(), "empty", nullptr, 0));
  std::uint32_t size = 99;
  EXPECT_TRUE(plat::QueryValue(key.get(), "empty", nullptr, nullptr, &size));
  EXPECT_EQ(size, 0u);

  // Deleting: the value goes; deleting it again finds nothing.
  EXPECT_TRUE(plat::DeleteValue(key.get(), "kvclue"));
  EXPECT_FALSE(plat::ReadNumber(key.get(), "KVCLUE", &number));
  EXPECT_EQ(plat::LastError(), Error::NotFound);
  EXPECT_FALSE(plat::DeleteValue(key.get(), "KVCLUE"));
  EXPECT_EQ(plat::LastError(), Error::NotFound);
}

TEST_F(RegistryTest, EachCallNeedsItsAccessRight) {
  { Key made(Create(kClueKey)); }
  // reader holds only kKeyQueryValue and writer only kKeySetValue.
  Key reader(plat::OpenKey(kClueKey, plat::kKeyQueryValue));
  Key writer(plat::OpenKey(kClueKey, plat::kKeySetValue));
  ASSERT_TRUE(reader);
  ASSERT_TRUE(writer);
  std::uint32_t found = 0;
  std::vector<std::string> names;
  std::vector<plat::RegistryValue> values;

  EXPECT_TRUE(plat::WriteNumber(writer.get(), "KVCLUE", 1));
  EXPECT_TRUE(plat::ReadNumber(reader.get(), "KVCLUE", &found));
  EXPECT_TRUE(plat::EnumerateValues(reader.get(), &values));
  // A braced list is evaluated left to right, so LastError below comes from the last call. That
  // call is an exchange on writer, which fails for lack of the query right. Listing subkeys is
  // refused even with the query right.
  const bool refused[] = {
      plat::WriteNumber(reader.get(), "KVCLUE", 0),
      plat::DeleteValue(reader.get(), "KVCLUE"),
      plat::ReadNumber(writer.get(), "KVCLUE", &found),
      plat::EnumerateValues(writer.get(), &values),
      plat::EnumerateSubKeys(reader.get(), &names),
      plat::CompareExchangeNumber(reader.get(), "KVCLUE", 1, 0, &found),
      plat::CompareExchangeNumber(writer.get(), "KVCLUE", 1, 0, &found),
  };
  for (bool done : refused) EXPECT_FALSE(done);
  EXPECT_EQ(plat::LastError(), Error::AccessDenied);

  // A key handle is a handle of the table: any close works, other kinds are refused.
  EXPECT_FALSE(plat::CloseKey(plat::kNoHandle));
  EXPECT_FALSE(plat::CloseKey(0x7FFFFFF0u));
}

TEST_F(RegistryTest, CompareExchangeReplacesOnlyTheExpectedNumber) {
  Key key(Create(kClueKey));
  ASSERT_TRUE(key);
  ASSERT_TRUE(plat::WriteNumber(key.get(), "KVCLUE", 1));
  ASSERT_TRUE(plat::WriteText(key.get(), "KVCLUEFILE", "x"));
  // Cases run in order on the one KVCLUE value, each starting from the number the case before left
  // there: 1 becomes 0, a second take finds 0 and changes nothing, and 0 becomes 2. The last two
  // fail and leave 2.
  struct Case {
    const char* name;
    std::uint32_t expected, desired;
    bool done;
    std::uint32_t found, after;  // after: the number stored afterwards
    Error error;
  } cases[] = {
      {"KVCLUE", 1, 0, true, 1, 0, Error::None},  // taken
      {"KVCLUE", 1, 0, true, 0, 0, Error::None},  // already taken: unchanged
      {"KVCLUE", 0, 2, true, 0, 2, Error::None},
      {"missing", 1, 0, false, 0, 2, Error::NotFound},
      {"KVCLUEFILE", 1, 0, false, 0, 2, Error::InvalidData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.expected));
    // found is only checked on success, so its preset is not tested.
    std::uint32_t found = 0xFFFF;
    plat::SetLastError(Error::None);
    // Success only means the value was compared. Whether it was swapped is told by found matching
    // expected, as in the second case, which succeeds but finds 0.
    EXPECT_EQ(plat::CompareExchangeNumber(key.get(), c.name, c.expected, c.desired, &found),
              c.done);
    if (c.done) {
      EXPECT_EQ(found, c.found);
    }
    EXPECT_EQ(plat::LastError(), c.error);
    std::uint32_t stored = 0;
    EXPECT_TRUE(plat::ReadNumber(key.get(), "KVCLUE", &stored));
    EXPECT_EQ(stored, c.after);
  }
}

TEST_F(RegistryTest, ListingsAreOrderedRegardlessOfCase) {
  // Alpha\deeper is a grandchild and must not be listed under PRINTER. ORVELX shares ORVEL as a
  // prefix but is a sibling of it.
  for (const char* path : {"SOFTWARE\\ORVEL\\PRINTER\\beta", "SOFTWARE\\ORVEL\\PRINTER\\Alpha",
                           "SOFTWARE\\ORVEL\\PRINTER\\Alpha\\deeper", "SOFTWARE\\ORVELX",
                           "HARDWARE"}) {
    Key made(Create(path));
    ASSERT_TRUE(made) << path;
  }
  Key printer(plat::OpenKey("software\\orvel\\printer", plat::kKeyRead | plat::kKeySetValue));
  ASSERT_TRUE(printer);
  ASSERT_TRUE(plat::WriteText(printer.get(), "zeta", "z"));
  ASSERT_TRUE(plat::WriteNumber(printer.get(), "Alpha", 5));
  // The empty name is the unnamed value. It holds one byte of the literal "b".
  ASSERT_TRUE(plat::WriteBinary(printer.get(), "", "b", 1));  // the unnamed value

  std::vector<std::string> names;
  ASSERT_TRUE(plat::EnumerateSubKeys(printer.get(), &names));
  // Subkeys are sorted regardless of case, so "Alpha" comes before "beta". The value named Alpha
  // does not appear among them.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta"}));
  Key root(plat::OpenKey("", plat::kKeyRead));
  ASSERT_TRUE(root);
  ASSERT_TRUE(plat::EnumerateSubKeys(root.get(), &names));
  EXPECT_EQ(names, (std::vector<std::string>{"HARDWARE", "SOFTWARE"}));
  Key orvel(plat::OpenKey("SOFTWARE\\ORVEL", plat::kKeyRead));
  ASSERT_TRUE(plat::EnumerateSubKeys(orvel.get(), &names));
  EXPECT_EQ(names, (std::vector<std::string>{"PRINTER"})) << "ORVELX is no child of ORVEL";

  std::vector<plat::RegistryValue> values;
  ASSERT_TRUE(plat::EnumerateValues(printer.get(), &values));
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].name, "");
  EXPECT_EQ(values[0].type, ValueType::Binary);
  EXPECT_EQ(values[1].name, "Alpha");
  // A number is listed as its 4 little-endian bytes, and a text with its terminator.
  EXPECT_EQ(values[1].data, (std::vector<std::uint8_t>{5, 0, 0, 0}));
  EXPECT_EQ(values[2].name, "zeta");
  EXPECT_EQ(values[2].data, (std::vector<std::uint8_t>{'z', 0}));
}

// The user's layer lies over the system layer: a value is read from the user's, else from the
// system's; writes and the one-shot exchange stay in the user's; a value of the system layer
// alone cannot be deleted there; listings show both, the user's first. Only UseSystemRegistry
// writes the system layer, readable by all and with nothing beside it that a reader would need
// to write; a system layer that others could change is left out.
TEST_F(RegistryTest, TheUsersLayerLiesOverTheSystemLayer) {
  // The system layer's file lies in the folder named by KVT_SYSTEM_FOLDER.
  const std::string system = scratch_.File("system/registry.db");
  // While this is on, keys are created and written in the system layer, as RegistryPath shows.
  plat::UseSystemRegistry(true);
  {
    Key key(Create(kClueKey));
    ASSERT_TRUE(key) << plat::ErrorText(plat::LastError());
    EXPECT_EQ(plat::RegistryPath(), system);
    ASSERT_TRUE(plat::WriteNumber(key.get(), "KVCLUE", 1));
    ASSERT_TRUE(plat::WriteText(key.get(), "KVCLUEFILE", "/srv/system.cap"));
    ASSERT_TRUE(plat::WriteNumber(key.get(), "Shared", 7));
  }
  plat::UseSystemRegistry(false);
  // The system file must be 0644: writable by its owner and readable by everyone.
  EXPECT_EQ(std::filesystem::status(system).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  EXPECT_FALSE(kvt_test::Exists(system + "-wal")) << "readers would need to write beside it";
  // An empty problem text means the system layer is accepted.
  EXPECT_EQ(plat::SystemRegistryProblem(), "");

  std::uint32_t number = 0;
  {
    Key read(plat::OpenKey(kClueKey, plat::kKeyRead));
    ASSERT_TRUE(read) << plat::ErrorText(plat::LastError());
    EXPECT_TRUE(plat::ReadNumber(read.get(), "KVCLUE", &number));
    EXPECT_EQ(number, 1u);
    EXPECT_FALSE(kvt_test::Exists(file_)) << "reading made the user's layer";
  }
  {
    Key parts(plat::OpenKey(kClueKey, kPartsAccess));
    ASSERT_TRUE(parts) << plat::ErrorText(plat::LastError());
    // The exchange finds 1 from the system layer and stores 0 in the user's layer only.
    EXPECT_TRUE(plat::CompareExchangeNumber(parts.get(), "KVCLUE", 1, 0, &number));
    EXPECT_EQ(number, 1u);
    EXPECT_TRUE(plat::ReadNumber(parts.get(), "KVCLUE", &number));
    EXPECT_EQ(number, 0u) << "taken in the user's layer";
    EXPECT_TRUE(plat::WriteText(parts.get(), "KVCLUEFILE", "/home/me.cap"));
    plat::SetLastError(Error::None);
    // Shared exists only in the system layer, so deleting it through the user's layer is refused.
    EXPECT_FALSE(plat::DeleteValue(parts.get(), "Shared"));
    EXPECT_EQ(plat::LastError(), Error::AccessDenied);
    std::vector<plat::RegistryValue> values;
    ASSERT_TRUE(plat::EnumerateValues(parts.get(), &values));
    // The list has three values: KVCLUE and KVCLUEFILE with the user's data, and Shared from the
    // system layer.
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0].name, "KVCLUE");
    EXPECT_EQ(values[0].data, (std::vector<std::uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(values[1].data, (std::vector<std::uint8_t>{'/', 'h', 'o', 'm', 'e', '/', 'm', 'e',
                                                         '.', 'c', 'a', 'p', 0}));
    EXPECT_EQ(values[2].name, "Shared");
  }
  plat::UseSystemRegistry(true);
  {
    Key key(plat::OpenKey(kClueKey, plat::kKeyRead));
    EXPECT_TRUE(plat::ReadNumber(key.get(), "KVCLUE", &number));
    EXPECT_EQ(number, 1u) << "the system layer is as its administrator left it";
  }
  plat::UseSystemRegistry(false);

  // Once others may write the system file, SystemRegistryProblem names its path and the layer is
  // no longer read.
  ASSERT_EQ(chmod(system.c_str(), 0666), 0);
  const std::string problem = plat::SystemRegistryProblem();
  EXPECT_NE(problem.find("the system registry " + system + " may be written by other users"),
            std::string::npos)
      << problem;
  Key left(plat::OpenKey(kClueKey, plat::kKeyRead));
  plat::SetLastError(Error::None);
  EXPECT_FALSE(plat::ReadNumber(left.get(), "Shared", &number));
  EXPECT_EQ(plat::LastError(), Error::NotFound) << "a layer others could change is left out";
}

TEST_F(RegistryTest, ThreadsWithTheirOwnKeysAndOneSharedKeyLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kWrites = 8;
  // One handle used by every thread, while each thread also opens its own handle to the same key.
  Key shared(Create(kClueKey));
  ASSERT_TRUE(shared);
  std::vector<std::thread> threads;
  // Each thread counts only in its own slot, so the counts need no lock.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Key own(Create(kClueKey));
      for (int i = 0; i < kWrites; ++i) {
        const std::string name = std::to_string(t) + "-" + std::to_string(i);
        if (!plat::WriteNumber(own.get(), ("own" + name).c_str(), 1) ||
            !plat::WriteNumber(shared.get(), ("shared" + name).c_str(), 2)) {
          ++failures[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  std::vector<plat::RegistryValue> values;
  ASSERT_TRUE(plat::EnumerateValues(shared.get(), &values));
  // 4 threads times 8 writes times 2 handles give 64 distinct values.
  EXPECT_EQ(values.size(), std::size_t{2 * kThreads * kWrites});
}

TEST_F(RegistryTest, MissingRegistryHasNoKeysAndReadingCreatesNothing) {
  plat::SetLastError(Error::None);
  // Opening for reading from a registry that does not exist fails with NotFound and creates no
  // file.
  EXPECT_EQ(plat::OpenKey(kClueKey, plat::kKeyRead), kNoHandle);
  EXPECT_EQ(plat::LastError(), Error::NotFound);
  EXPECT_FALSE(kvt_test::Exists(file_));
  // With write access the registry is made (as the first job would), but not the key.
  EXPECT_EQ(plat::OpenKey(kClueKey, kPartsAccess), kNoHandle);
  EXPECT_EQ(plat::LastError(), Error::NotFound);
  EXPECT_TRUE(kvt_test::Exists(file_));
}

TEST_F(RegistryTest, UnusableRegistryFileIsARegistryFailure) {
  // The registry's parent "folder" is a plain file, so the path cannot be made.
  const std::string underAFile = scratch_.File("plain") + "/sub/registry.db";
  kvt_test::PutFile(scratch_.File("plain"), "not a folder");
  // 4096 'x' bytes form a file that exists but is not a registry, which gives InvalidData.
  kvt_test::PutFile(scratch_.File("garbage.db"), std::string(4096, 'x'));
  struct Case {
    std::string file;
    Error error;
  } cases[] = {
      {underAFile, Error::PathNotFound},
      {scratch_.File("garbage.db"), Error::InvalidData},
      {scratch_.File("missing/deeper/registry.db"), Error::PathNotFound},
  };
  for (const Case& c : cases) {
    // Points KVT_REGISTRY at the case's file before creating the key.
    kvt_test::ScopedEnv elsewhere("KVT_REGISTRY", c.file.c_str());
    plat::SetLastError(Error::None);
    EXPECT_EQ(Create(kClueKey), kNoHandle) << c.file;
    EXPECT_EQ(plat::LastError(), c.error) << c.file << ": " << plat::ErrorText(plat::LastError());
  }
  // The folder of the registry itself is made when missing (one level).
  kvt_test::ScopedEnv newFolder("KVT_REGISTRY", scratch_.File("kvt/registry.db").c_str());
  Key key(Create(kClueKey));
  EXPECT_TRUE(key);
}

}  // namespace
