// Named shared memory: the payload of a named object file (named_objects.h), mapped shared in
// views that UnmapViewOfFile finds through the view registry of mapping.cpp.
//
// How it works. The creator gives the size; the bytes are reserved at once, so a view can
// never fault for want of memory, and start zero-filled. Later creators and openers get the
// creator's size, and a view is refused when it would reach past it. Without a name the memory
// is an anonymous file of this process.
//
// Not supported: a view keeps its bytes but not the name (once the last handle closes, the
// name is gone, and a view does not count as a holder for IsHeldElsewhere); copy-on-write views; protections other than read-only and read-write.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "errno_map.h"
#include "mapping_object.h"
#include "named_objects.h"
#include "platform/mapping.h"

namespace plat::detail {
namespace {

class SharedMemoryObject : public MappingObject {
 public:
  SharedMemoryObject(std::shared_ptr<NamedObject> object, bool writable)
      : object_(std::move(object)), writable_(writable) {}

  void* MapView(std::uint32_t access, std::uint64_t offset, std::size_t bytes) override {
    const bool write = (access & kMapWrite) != 0;
    if (!write && (access & kMapRead) == 0) return FailNull(Error::InvalidArgument);
    if (write && !writable_) return FailNull(Error::AccessDenied);
    const std::uint64_t size = object_->PayloadSize();
    if (offset >= size) return FailNull(Error::InvalidArgument);
    if (bytes == 0) bytes = static_cast<std::size_t>(size - offset);
    if (bytes > size - offset) return FailNull(Error::InvalidArgument);

    const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const std::uint64_t fileOffset = object_->PayloadOffset() + offset;
    const std::uint64_t base = fileOffset - fileOffset % page;
    const std::size_t lead = static_cast<std::size_t>(fileOffset - base);
    const std::size_t length = lead + bytes;
    void* mapped = mmap(nullptr, length, write ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED,
                        object_->Descriptor(), static_cast<off_t>(base));
    if (mapped == MAP_FAILED) {
      FailWithErrno(errno);
      return nullptr;
    }
    void* address = static_cast<unsigned char*>(mapped) + lead;
    try {
      RegisterView(address, mapped, length);
    } catch (const std::bad_alloc&) {
      munmap(mapped, length);
      return FailNull(Error::NoMemory);
    }
    return address;
  }

  bool HeldElsewhere(bool* elsewhere) const override {
    return IsHeldElsewhere(object_, elsewhere);
  }

 private:
  static void* FailNull(Error error) {
    SetLastError(error);
    return nullptr;
  }

  std::shared_ptr<NamedObject> object_;
  bool writable_;
};

Handle Wrap(std::shared_ptr<NamedObject> object, bool writable) {
  if (!object) return kNoHandle;
  return Register(std::make_shared<SharedMemoryObject>(std::move(object), writable));
}

}  // namespace

Handle CreateSharedMemoryMapping(std::uint32_t protect, std::uint64_t size, const char* name,
                                 bool* existed) {
  if (existed) *existed = false;
  if (protect != kPageReadOnly && protect != kPageReadWrite) {
    Fail(Error::InvalidArgument);
    return kNoHandle;
  }
  try {
    ObjectRecipe recipe;
    recipe.kind = ObjectKind::SharedMemory;
    recipe.payloadSize = size;
    const bool writable = protect == kPageReadWrite;
    if (!name || !*name) return Wrap(CreateUnnamedObject(recipe), writable);
    return Wrap(CreateNamedObject(name, recipe, existed), writable);
  } catch (const std::bad_alloc&) {
    Fail(Error::NoMemory);
    return kNoHandle;
  }
}

Handle OpenSharedMemoryMapping(std::uint32_t access, const char* name) {
  if ((access & (kMapRead | kMapWrite)) == 0) {
    Fail(Error::InvalidArgument);
    return kNoHandle;
  }
  try {
    return Wrap(OpenNamedObject(name, ObjectKind::SharedMemory), (access & kMapWrite) != 0);
  } catch (const std::bad_alloc&) {
    Fail(Error::NoMemory);
    return kNoHandle;
  }
}

}  // namespace plat::detail
