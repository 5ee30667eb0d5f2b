// The child process of the registry tests. The racing commands open the named event START,
// report "ready" and wait for it, so that every child begins at once. Exit code 0 means
// success, 10 + the layer's error code a failure of the layer, 3 a broken promise.
//
//   --user UID GID GROUP        (first, optional) run as that user; see child_user.h
//   write START KEY PREFIX N    N times: create KEY, write the number PREFIX<i> = i, close it
//   token START KEY NAME N      N times: take the number NAME from 1 to 0; when taken, put it
//                               back from 0 to 1, which must find the 0 left (else exit 3).
//                               Prints the number of takes.
//   set KEY NAME N              create KEY with write access and write the number NAME = N
//   probe KEY NAME              prints "create <error>" for a create with write access, then
//                               "read <number or error>" for NAME read with read access alone
#include <cstdio>
#include <cstdlib>
#include <string>

#include "child_user.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/registry.h"
#include "platform/sync.h"

namespace {

constexpr std::uint32_t kPartsAccess = plat::kKeyRead | plat::kKeySetValue | plat::kKeyCreateSubKey;

int Failure() { return 10 + static_cast<int>(plat::LastError()); }

bool AwaitStart(const char* name) {
  const plat::Handle start = plat::OpenEvent(name);
  if (!start) return false;
  std::puts("ready");
  std::fflush(stdout);
  const bool started = plat::Wait(start, plat::kInfinite) == plat::WaitResult::Signalled;
  plat::CloseHandle(start);
  return started;
}

int Write(const char* key, const std::string& prefix, int count) {
  for (int i = 0; i < count; ++i) {
    const plat::Handle handle = plat::CreateKey(key, "", plat::kKeyNonVolatile, kPartsAccess);
    if (!handle) return Failure();
    const bool written =
        plat::WriteNumber(handle, (prefix + std::to_string(i)).c_str(), static_cast<unsigned>(i));
    plat::CloseKey(handle);
    if (!written) return Failure();
  }
  return 0;
}

int Token(const char* key, const char* name, int count) {
  const plat::Handle handle = plat::OpenKey(key, kPartsAccess);
  if (!handle) return Failure();
  int takes = 0;
  for (int i = 0; i < count; ++i) {
    std::uint32_t found = 0;
    if (!plat::CompareExchangeNumber(handle, name, 1, 0, &found)) return Failure();
    if (found != 1) continue;
    ++takes;
    if (!plat::CompareExchangeNumber(handle, name, 0, 1, &found)) return Failure();
    if (found != 0) return 3;  // someone else took the same token
  }
  plat::CloseKey(handle);
  std::printf("%d\n", takes);
  return 0;
}

int Set(const char* key, const char* name, std::uint32_t number) {
  const plat::Handle handle = plat::CreateKey(key, "", plat::kKeyNonVolatile, kPartsAccess);
  if (!handle) return Failure();
  const bool written = plat::WriteNumber(handle, name, number);
  plat::CloseKey(handle);
  return written ? 0 : Failure();
}

int Probe(const char* key, const char* name) {
  const plat::Handle writable = plat::CreateKey(key, "", plat::kKeyNonVolatile, kPartsAccess);
  std::printf("create %s\n", writable ? "ok" : plat::ErrorText(plat::LastError()));
  plat::CloseKey(writable);
  const plat::Handle readable = plat::OpenKey(key, plat::kKeyRead);
  std::uint32_t number = 0;
  if (readable && plat::ReadNumber(readable, name, &number)) {
    std::printf("read %u\n", number);
  } else {
    std::printf("read %s\n", plat::ErrorText(plat::LastError()));
  }
  plat::CloseKey(readable);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!kvt_test::DropPrivileges(argv, argc)) return 2;
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "write" && argc == 6) {
    if (!AwaitStart(argv[2])) return Failure();
    return Write(argv[3], argv[4], std::atoi(argv[5]));
  }
  if (command == "token" && argc == 6) {
    if (!AwaitStart(argv[2])) return Failure();
    return Token(argv[3], argv[4], std::atoi(argv[5]));
  }
  if (command == "set" && argc == 5) {
    return Set(argv[2], argv[3], static_cast<std::uint32_t>(std::atoi(argv[4])));
  }
  if (command == "probe" && argc == 4) return Probe(argv[2], argv[3]);
  return 2;
}
