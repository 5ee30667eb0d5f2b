// Mappings of files, and the registry of views through which UnmapViewOfFile finds every
// view, of files and of named shared memory alike.
//
// How it works: a file mapping holds the file's open (the file object), so the file's handle
// may be closed first; like an open file in the original system, the mapping then keeps
// the open's share mode in force until it is closed. Sizes are checked against the file when
// the mapping is made and again for each view, so no view reaches past the file's end. A view
// is mapped shared from the page boundary below its offset; the caller gets the address of the
// byte at the offset, and the registry remembers the whole mapped range under that address.
//
// Not supported: names for file-backed mappings (refused with NotSupported); copy-on-write
// views; a file cut shorter by another process while a view is mapped (the layer checks sizes
// when views are made, not on every access).
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "errno_map.h"
#include "file_object.h"
#include "mapping_object.h"
#include "platform/mapping.h"
#include "syscalls.h"

namespace plat {
namespace detail {
namespace {

struct View {
  void* base;
  std::size_t length;
};

struct ViewRegistry {
  std::mutex lock;
  std::unordered_map<const void*, View> views;
};

ViewRegistry& TheViews() {
  static ViewRegistry* registry = new ViewRegistry;  // never destroyed: views may outlive statics
  return *registry;
}

constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

class FileMapping : public MappingObject {
 public:
  FileMapping(std::shared_ptr<FileObject> file, std::uint64_t size, bool writable)
      : file_(std::move(file)), size_(size), writable_(writable) {}

  void* MapView(std::uint32_t access, std::uint64_t offset, std::size_t bytes) override {
    const bool wantsWrite = (access & kMapWrite) != 0;
    if ((access & (kMapRead | kMapWrite)) == 0) return FailNull(Error::InvalidArgument);
    if (wantsWrite && !writable_) return FailNull(Error::AccessDenied);
    if (offset >= size_) return FailNull(Error::InvalidArgument);
    const std::uint64_t length = bytes == 0 ? size_ - offset : bytes;
    if (length > size_ - offset) return FailNull(Error::InvalidArgument);

    // The file may have been cut since the mapping was made: touching a page past its end
    // would kill the process, so such a view is refused.
    struct stat info;
    if (::fstat(file_->fd(), &info) != 0) {
      FailWithErrno(errno);
      return nullptr;
    }
    if (static_cast<std::uint64_t>(info.st_size) < offset + length) {
      return FailNull(Error::InvalidArgument);
    }

    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t lead = offset % page;
    const std::uint64_t mapLength = length + lead;
    if (mapLength > std::numeric_limits<std::size_t>::max()) return FailNull(Error::NoMemory);
    const int protection = PROT_READ | (wantsWrite ? PROT_WRITE : 0);
    void* base = sys::Mmap(nullptr, static_cast<std::size_t>(mapLength), protection, MAP_SHARED,
                           file_->fd(), static_cast<off_t>(offset - lead));
    if (base == MAP_FAILED) {
      FailWithErrno(errno);
      return nullptr;
    }
    void* address = static_cast<unsigned char*>(base) + lead;
    try {
      RegisterView(address, base, static_cast<std::size_t>(mapLength));
    } catch (const std::bad_alloc&) {
      ::munmap(base, static_cast<std::size_t>(mapLength));
      return FailNull(Error::NoMemory);
    }
    return address;
  }

 private:
  static void* FailNull(Error error) {
    Fail(error);
    return nullptr;
  }

  std::shared_ptr<FileObject> file_;
  std::uint64_t size_;
  bool writable_;
};

// Grows the file behind `fd` from `size` to `newSize`; on failure it is put back to `size`.
bool GrowFile(int fd, std::uint64_t size, std::uint64_t newSize) {
  for (;;) {
    if (sys::Grow(fd, static_cast<off_t>(newSize)) == 0) return true;
    int saved = errno;
    if (saved == EINTR) continue;
    // A failed reservation may have moved the end already; the error reported is the growth's.
    int restored = ::ftruncate(fd, static_cast<off_t>(size));
    static_cast<void>(restored);
    return FailWithErrno(saved);
  }
}

}  // namespace

void RegisterView(void* address, void* base, std::size_t length) {
  ViewRegistry& registry = TheViews();
  std::lock_guard guard(registry.lock);
  registry.views[address] = View{base, length};
}

}  // namespace detail

Handle CreateFileMapping(Handle file, std::uint32_t protect, std::uint64_t maxSize,
                         const char* name, bool* existed) {
  if (file == kInvalidHandle) {
    return detail::CreateSharedMemoryMapping(protect, maxSize, name, existed);
  }
  if (existed) *existed = false;
  if (name && *name) {
    detail::Fail(Error::NotSupported);
    return kNoHandle;
  }
  auto source = detail::LookupAs<detail::FileObject>(file);
  if (!source) return kNoHandle;
  // The high bits carry section flags of the original system, which have no meaning here.
  const std::uint32_t pageProtection = protect & 0xFF;
  if (pageProtection != kPageReadOnly && pageProtection != kPageReadWrite) {
    detail::Fail(Error::InvalidArgument);
    return kNoHandle;
  }
  const bool writable = pageProtection == kPageReadWrite;
  if (!source->canRead() || (writable && !source->canWrite())) {
    detail::Fail(Error::AccessDenied);
    return kNoHandle;
  }
  struct stat info;
  if (::fstat(source->fd(), &info) != 0) {
    detail::FailWithErrno(errno);
    return kNoHandle;
  }
  if (!S_ISREG(info.st_mode)) {
    detail::Fail(Error::NotSupported);
    return kNoHandle;
  }
  const auto fileSize = static_cast<std::uint64_t>(info.st_size);
  const std::uint64_t size = maxSize == 0 ? fileSize : maxSize;
  if (size == 0 || size > detail::kMaxOffset || (size > fileSize && !writable)) {
    detail::Fail(Error::InvalidArgument);
    return kNoHandle;
  }

  // The mapping object is made before the file grows, and a failed entry puts the size back,
  // so that a want of memory leaves the file as it was.
  std::shared_ptr<detail::FileMapping> mapping;
  try {
    mapping = std::make_shared<detail::FileMapping>(source, size, writable);
  } catch (const std::bad_alloc&) {
    detail::Fail(Error::NoMemory);
    return kNoHandle;
  }
  const bool grows = size > fileSize;
  if (grows && !detail::GrowFile(source->fd(), fileSize, size)) return kNoHandle;
  const Handle handle = detail::Register(std::move(mapping));
  if (handle == kNoHandle && grows) {
    const Error error = LastError();
    int restored = ::ftruncate(source->fd(), static_cast<off_t>(fileSize));
    static_cast<void>(restored);
    SetLastError(error);
  }
  return handle;
}

Handle OpenFileMapping(std::uint32_t access, const char* name) {
  return detail::OpenSharedMemoryMapping(access, name);
}

void* MapViewOfFile(Handle mapping, std::uint32_t access, std::uint64_t offset,
                    std::size_t bytes) {
  auto object = detail::LookupAs<detail::MappingObject>(mapping);
  if (!object) return nullptr;
  return object->MapView(access, offset, bytes);
}

bool UnmapViewOfFile(const void* address) {
  detail::View view{};
  {
    detail::ViewRegistry& registry = detail::TheViews();
    std::lock_guard guard(registry.lock);
    auto found = registry.views.find(address);
    if (found == registry.views.end()) return detail::Fail(Error::InvalidArgument);
    view = found->second;
    registry.views.erase(found);
  }
  if (::munmap(view.base, view.length) != 0) return detail::FailWithErrno(errno);
  return true;
}

}  // namespace plat
