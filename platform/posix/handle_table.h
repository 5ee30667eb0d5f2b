// The process-wide handle table shared by every kind of object of this implementation.
// Internal to platform/posix.
#pragma once

#include <memory>

#include "platform/error.h"
#include "platform/handle.h"

namespace plat::detail {

class KernelObject {
 public:
  KernelObject() = default;
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;
  virtual ~KernelObject() = default;

  // Waitable kinds override this; the others refuse the wait.
  virtual WaitResult Wait(std::uint32_t timeoutMs);
  // Kinds built on named objects override this (see IsHeldElsewhere); the others refuse it.
  virtual bool HeldElsewhere(bool* elsewhere) const;
};

// Enters an object; kNoHandle with Error::TooManyOpen when the table is full, or NoMemory.
// Never throws; neither does Unregister.
Handle Register(std::shared_ptr<KernelObject> object);
// The object behind a handle, or null with Error::InvalidHandle.
std::shared_ptr<KernelObject> Lookup(Handle handle);
// Removes the handle; the object ends when the last reference to it goes.
bool Unregister(Handle handle);

template <class T>
std::shared_ptr<T> LookupAs(Handle handle) {
  auto object = std::dynamic_pointer_cast<T>(Lookup(handle));
  if (!object) SetLastError(Error::InvalidHandle);
  return object;
}

}  // namespace plat::detail
