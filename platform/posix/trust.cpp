// Whether configuration that several users read may be trusted (see trust.h).
//
// How it works: the path is resolved (realpath), then the file and each folder above it, up to
// the root, are examined with stat: owner root or the caller's effective user; the file and its
// own folder writable by nobody else; folders further up writable by others only with the
// sticky bit. A group that is the owner's own (the owner's primary group, of the owner's name,
// with no other member listed) counts as the owner, so that a user-private group with a umask of
// 002 is no refusal.
//
// What it does not support: access control lists (only the mode bits are judged), and a change
// of the path between this check and the caller's open (the caller opens right after, and only
// root or the user could make that change).
#include "platform/trust.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/paths.h"
#include "platform/user.h"

namespace plat {
namespace {

// Where in the path a thing lies: the named file or folder itself, the folder it is in, or a
// folder further up.
enum class Place { Itself, Folder, Above };

bool OwnersOwnGroup(const struct stat& status) {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> userBuffer(static_cast<std::size_t>(std::max(suggested, 16384L)));
  passwd user{};
  passwd* owner = nullptr;
  if (::getpwuid_r(status.st_uid, &user, userBuffer.data(), userBuffer.size(), &owner) != 0 ||
      owner == nullptr || owner->pw_gid != status.st_gid) {
    return false;
  }
  std::vector<char> groupBuffer(65536);
  group entry{};
  group* found = nullptr;
  if (::getgrgid_r(status.st_gid, &entry, groupBuffer.data(), groupBuffer.size(), &found) != 0 ||
      found == nullptr || std::strcmp(found->gr_name, owner->pw_name) != 0) {
    return false;
  }
  for (char** member = found->gr_mem; member && *member; ++member) {
    if (std::strcmp(*member, owner->pw_name) != 0) return false;
  }
  return true;
}

bool WritableByOthers(const struct stat& status) {
  if (status.st_mode & S_IWOTH) return true;
  return (status.st_mode & S_IWGRP) != 0 && !OwnersOwnGroup(status);
}

std::string ModeText(const struct stat& status) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
  return mode;
}

// What is wrong with one thing on the path, or "".
std::string Judge(const std::string& named, const std::string& path, const struct stat& status,
                  Place place) {
  const bool trustedOwner = status.st_uid == 0 || status.st_uid == ::geteuid();
  const bool writable =
      WritableByOthers(status) && !(place == Place::Above && (status.st_mode & S_ISVTX) != 0);
  if (trustedOwner && !writable) return {};
  const std::string sudo = status.st_uid == 0 ? "sudo " : "";
  const std::string refused = ", so kvt does not read it";
  if (place == Place::Itself) {
    if (!trustedOwner) {
      return named + " belongs to user " + UserNameOf(status.st_uid) + refused +
             " (only what root or you own is read); have root own it: sudo chown root:root " +
             path;
    }
    return named + " may be written by other users (mode " + ModeText(status) + ")" + refused +
           "; " + sudo + "chmod go-w " + path;
  }
  const std::string where =
      named + (place == Place::Folder ? " is in the folder " : " lies under the folder ") + path;
  if (!trustedOwner) {
    return where + ", which belongs to user " + UserNameOf(status.st_uid) + refused +
           "; keep it in folders of root or of yours";
  }
  // A shared folder such as /tmp stays shared: the file moves instead.
  const std::string mend = (status.st_mode & S_ISVTX) != 0
                               ? "keep it in a folder that only root or you may write to"
                               : sudo + "chmod go-w " + path;
  return where + ", which other users may write to (mode " + ModeText(status) + ")" + refused +
         "; " + mend;
}

std::string ParentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string Examine(std::string_view what, std::string_view path) {
  std::string host;
  if (!ToHostPath(path, &host) || host.empty()) return {};
  const std::string named = std::string(what) + " " + host;
  if (host.front() != '/') {
    const std::unique_ptr<char, decltype(&std::free)> here(::getcwd(nullptr, 0), &std::free);
    if (!here) return named + " cannot be examined (" + std::strerror(errno) + ")";
    host = std::string(here.get()) + "/" + host;
  }
  // What is missing is no one's configuration yet; the folder it would be made in must be
  // trusted all the same, or someone else could put it there after this check.
  Place place = Place::Itself;
  std::string current = host;
  std::unique_ptr<char, decltype(&std::free)> resolved(nullptr, &std::free);
  for (;;) {
    resolved.reset(::realpath(current.c_str(), nullptr));
    if (resolved) break;
    const int saved = errno;
    // A name longer than a file system takes can never be made either.
    if ((saved != ENOENT && saved != ENOTDIR && saved != ENAMETOOLONG) || current == "/") {
      return named + " cannot be examined (" + std::strerror(saved) + ")";
    }
    current = ParentOf(current);
    place = place == Place::Itself ? Place::Folder : Place::Above;
  }
  current = resolved.get();
  for (;; place = place == Place::Itself ? Place::Folder : Place::Above) {
    struct stat status {};
    if (::stat(current.c_str(), &status) != 0) {
      return named + " cannot be examined (" + current + ": " + std::strerror(errno) + ")";
    }
    std::string problem = Judge(named, current, status, place);
    if (!problem.empty()) return problem;
    if (current == "/") return {};
    current = ParentOf(current);
  }
}

}  // namespace

std::string ConfigurationProblem(std::string_view what, std::string_view path) {
  try {
    return Examine(what, path);
  } catch (const std::bad_alloc&) {
    return std::string(what) + " cannot be examined (out of memory)";
  }
}

}  // namespace plat
