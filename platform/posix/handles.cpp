// Handle table: a vector of slots with a free list under one lock. A handle is (slot + 1) * 4,
// so values are never 0 or 0xFFFFFFFF and look like the original system's. A closed slot is
// reused by later opens, as there; a stale value then names the new object.
#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "errno_map.h"
#include "handle_table.h"

namespace plat {
namespace detail {
namespace {

constexpr std::size_t kMaxHandles = (1u << 24);

struct Table {
  std::mutex lock;
  std::vector<std::shared_ptr<KernelObject>> slots;
  std::vector<std::uint32_t> freeSlots;
  std::uint32_t open = 0;
};

Table& TheTable() {
  static Table* table = new Table;  // never destroyed: handles may be closed during exit
  return *table;
}

bool SlotOf(Handle handle, std::size_t* slot) {
  if (handle == kNoHandle || handle == kInvalidHandle || handle % 4 != 0) return false;
  *slot = handle / 4 - 1;
  return true;
}

}  // namespace

WaitResult KernelObject::Wait(std::uint32_t) {
  SetLastError(Error::InvalidHandle);
  return WaitResult::Failed;
}

bool KernelObject::HeldElsewhere(bool*) const {
  SetLastError(Error::InvalidHandle);
  return false;
}

Handle Register(std::shared_ptr<KernelObject> object) {
  if (!object) {
    SetLastError(Error::InvalidArgument);
    return kNoHandle;
  }
  Table& table = TheTable();
  std::lock_guard guard(table.lock);
  std::uint32_t slot;
  if (!table.freeSlots.empty()) {
    slot = table.freeSlots.back();
    table.freeSlots.pop_back();
  } else if (table.slots.size() < kMaxHandles) {
    // The free list gets room for every slot now, so that closing a handle never allocates.
    try {
      const std::size_t slots = table.slots.size() + 1;
      if (table.freeSlots.capacity() < slots) {
        table.freeSlots.reserve(std::max(slots, 2 * table.freeSlots.capacity()));
      }
      table.slots.emplace_back();
    } catch (const std::bad_alloc&) {
      SetLastError(Error::NoMemory);
      return kNoHandle;
    }
    slot = static_cast<std::uint32_t>(table.slots.size() - 1);
  } else {
    SetLastError(Error::TooManyOpen);
    return kNoHandle;
  }
  table.slots[slot] = std::move(object);
  ++table.open;
  return (slot + 1) * 4;
}

std::shared_ptr<KernelObject> Lookup(Handle handle) {
  std::size_t slot;
  if (SlotOf(handle, &slot)) {
    Table& table = TheTable();
    std::lock_guard guard(table.lock);
    if (slot < table.slots.size() && table.slots[slot]) return table.slots[slot];
  }
  SetLastError(Error::InvalidHandle);
  return nullptr;
}

bool Unregister(Handle handle) {
  std::shared_ptr<KernelObject> doomed;  // released outside the lock: its end may take time
  std::size_t slot;
  if (SlotOf(handle, &slot)) {
    Table& table = TheTable();
    std::lock_guard guard(table.lock);
    if (slot < table.slots.size() && table.slots[slot]) {
      doomed = std::move(table.slots[slot]);
      table.freeSlots.push_back(static_cast<std::uint32_t>(slot));
      --table.open;
    }
  }
  if (!doomed) {
    SetLastError(Error::InvalidHandle);
    return false;
  }
  return true;
}

}  // namespace detail

bool CloseHandle(Handle handle) { return detail::Unregister(handle); }

WaitResult Wait(Handle handle, std::uint32_t timeoutMs) {
  auto object = detail::Lookup(handle);
  if (!object) return WaitResult::Failed;
  return object->Wait(timeoutMs);
}

bool IsHeldElsewhere(Handle handle, bool* elsewhere) {
  auto object = detail::Lookup(handle);
  return object && object->HeldElsewhere(elsewhere);
}

std::uint32_t OpenHandleCount() {
  auto& table = detail::TheTable();
  std::lock_guard guard(table.lock);
  return table.open;
}

}  // namespace plat
