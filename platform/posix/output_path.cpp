// Resolving an output's path in user space (see output_path.h).
//
// How it works: the path is walked one component at a time from the root (or the working
// folder), each folder held open with O_PATH and the next name looked up relative to it without
// following links. A link is judged by the folder that holds it and by its owner, and its text
// is put in front of the components still to walk. So no name is resolved twice, and what is
// judged is what is used: a folder swapped for a link between the look and the open makes the
// open fail (O_NOFOLLOW), never follow it.
//
// What it does not support: a link inside /proc's magic links (followed as text, like any
// link); paths longer than the host allows are refused by the host on the way.
#include "output_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <string_view>

#include "errno_map.h"

namespace plat::detail {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own limit

// Each component of `path` that names something ("" and "." name nothing), in order.
std::deque<std::string> Components(std::string_view path) {
  std::deque<std::string> parts;
  std::size_t at = 0;
  while (at < path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    at = end + 1;
  }
  return parts;
}

// The protected-symlinks rule: in a folder that others may change, a link is someone's claim
// on where the name leads, and only this user's or root's claim is taken.
bool MayFollow(const struct stat& folder, const struct stat& link) {
  const bool othersMayWrite = (folder.st_mode & (S_ISVTX | S_IWGRP | S_IWOTH)) != 0;
  return !othersMayWrite || link.st_uid == ::geteuid() || link.st_uid == 0;
}

bool ReadLinkAt(int folder, const std::string& name, std::string* text) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t length = ::readlinkat(folder, name.c_str(), buffer.data(), buffer.size());
    if (length < 0) return FailWithErrno(errno);
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      *text = std::move(buffer);
      return true;
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string ParentOf(const std::string& folderPath) {
  const std::size_t slash = folderPath.rfind('/');
  return slash == std::string::npos ? std::string() : folderPath.substr(0, slash);
}

bool StartAt(bool fromRoot, OutputPlace* place) {
  place->folder = UniqueFd(::open(fromRoot ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!place->folder) return FailWithErrno(errno);
  place->folderPath.clear();
  if (fromRoot) return true;
  const std::unique_ptr<char, decltype(&std::free)> here(::getcwd(nullptr, 0), &std::free);
  if (!here) return FailWithErrno(errno);
  place->folderPath = here.get();
  if (place->folderPath == "/") place->folderPath.clear();
  return true;
}

// A folder on the way that is missing or no folder: the output has no folder to go to.
bool NoFolder(int error) {
  return FailWithErrno(error == ENOENT || error == ENOTDIR || error == ELOOP ? ENOTDIR : error);
}

}  // namespace

std::string OutputPlace::Path() const {
  if (leaf.empty()) return folderPath.empty() ? "/" : folderPath;
  return folderPath + "/" + leaf;
}

bool ResolveOutputPlace(const std::string& hostPath, OutputPlace* place) {
  if (hostPath.empty()) return Fail(Error::InvalidArgument);
  std::deque<std::string> rest = Components(hostPath);
  if (!StartAt(hostPath.front() == '/', place)) return false;
  place->leaf.clear();
  int links = 0;
  while (!rest.empty()) {
    const std::string name = std::move(rest.front());
    rest.pop_front();
    if (name == "..") {
      UniqueFd parent(::openat(place->folder.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!parent) return FailWithErrno(errno);
      place->folder = std::move(parent);
      place->folderPath = ParentOf(place->folderPath);
      continue;
    }
    struct stat entry {};
    if (::fstatat(place->folder.Get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      const int error = errno;
      if (error == ENOENT && rest.empty()) {  // a new file
        place->leaf = name;
        return true;
      }
      return NoFolder(error);
    }
    if (S_ISLNK(entry.st_mode)) {
      struct stat folder {};
      if (::fstat(place->folder.Get(), &folder) != 0) return FailWithErrno(errno);
      if (!MayFollow(folder, entry)) return Fail(Error::UntrustedLink);
      if (++links > kMaxLinks) return NoFolder(ELOOP);
      std::string target;
      if (!ReadLinkAt(place->folder.Get(), name, &target)) return false;
      if (target.empty()) return NoFolder(ENOENT);
      std::deque<std::string> more = Components(target);
      rest.insert(rest.begin(), more.begin(), more.end());
      if (target.front() == '/' && !StartAt(true, place)) return false;
      continue;
    }
    if (rest.empty()) {
      place->leaf = name;
      return true;
    }
    if (!S_ISDIR(entry.st_mode)) return NoFolder(ENOTDIR);
    UniqueFd next(::openat(place->folder.Get(), name.c_str(),
                           O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return NoFolder(errno);
    place->folder = std::move(next);
    place->folderPath += "/" + name;
  }
  return true;  // the path names a folder
}

}  // namespace plat::detail
