// Named kernel objects shared between processes: one file per name in a namespace folder,
// holding a small header and the object's bytes, and file locks that tell whether any live
// process still holds the object. Internal to platform/posix; named events, mutexes and
// shared memory are built on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace plat::detail {

enum class ObjectKind : std::uint32_t { Event = 1, Mutex = 2, SharedMemory = 3 };

// What the creator of a new object gives it.
struct ObjectRecipe {
  ObjectKind kind = ObjectKind::Event;
  std::uint32_t flags = 0;  // kept for everyone who opens the object (an event's reset mode)
  std::uint64_t payloadSize = 0;
  // Sets up the mapped payload of a new event or mutex before any other process can reach it;
  // false, with LastError() set, gives up. `undo` reverses it when another creator wins the
  // race for the name (this creator then joins the winner's object).
  bool (*prepare)(void* payload, void* context) = nullptr;
  void (*undo)(void* payload, void* context) = nullptr;
  void* context = nullptr;
};

// One object as this process holds it; every handle of the process to the object shares it.
// The last reference going closes the object for this process (see named_objects.cpp).
class NamedObject {
 public:
  struct Parts;
  explicit NamedObject(Parts&& parts);
  ~NamedObject();
  NamedObject(const NamedObject&) = delete;
  NamedObject& operator=(const NamedObject&) = delete;

  ObjectKind Kind() const { return kind_; }
  bool HasName() const { return folder_ >= 0; }
  std::uint32_t Flags() const { return flags_; }
  std::uint64_t PayloadSize() const { return payloadSize_; }
  // The payload, mapped read-write, of events and mutexes; null for shared memory, whose
  // callers map views of Descriptor() from PayloadOffset().
  void* Payload() const { return payload_; }
  int Descriptor() const { return file_; }
  std::uint64_t PayloadOffset() const;

  // For robust mutexes: the thread of this process that owns the mutex in this object, 0 when
  // none. While that thread lives, the mapping outlives the last handle, because the thread's
  // list of owned robust mutexes points into it.
  std::atomic<std::uint32_t>& OwnerHere() { return ownerHere_; }

  // Whether a process other than this one holds the object; false with LastError() set when
  // that cannot be told.
  bool HeldByAnotherProcess(bool* held) const;

 private:
  ObjectKind kind_;
  std::uint32_t flags_;
  std::uint64_t payloadSize_;
  int file_;
  int folder_;  // -1 for unnamed objects
  std::string fileName_;
  void* mapping_;
  std::size_t mappingLength_;
  void* payload_;
  std::uint64_t device_;
  std::uint64_t inode_;
  std::atomic<std::uint32_t> ownerHere_{0};
};

// The longest object name, in bytes.
inline constexpr std::size_t kMaxObjectName = 259;

// Creates the object, or joins the existing live one of the name (then *existed is true and
// the creator's flags and size hold). Null, with LastError() set, on failure; InvalidHandle when
// the name belongs to an object of another kind.
std::shared_ptr<NamedObject> CreateNamedObject(const char* name, const ObjectRecipe& recipe,
                                               bool* existed);
// Joins the existing live object; null with NotFound when there is none.
std::shared_ptr<NamedObject> OpenNamedObject(const char* name, ObjectKind kind);
// An object without a name, for this process and the children it shares memory with.
std::shared_ptr<NamedObject> CreateUnnamedObject(const ObjectRecipe& recipe);

// Whether anyone but the one reference `object` holds the named object: another reference of
// this process (every handle here keeps one) or another process. For IsHeldElsewhere.
bool IsHeldElsewhere(const std::shared_ptr<NamedObject>& object, bool* elsewhere);

// The full names, beginning with `prefix`, of the caller's objects that a live process (this
// one included) holds. For plat::ListHeldObjects.
bool ListHeldObjects(std::string_view prefix, std::vector<std::string>* names);
// Unlinks the files of objects that no live process holds; their count, -1 when the namespace
// cannot be read. For plat::RemoveStaleObjects.
int RemoveStaleObjectFiles();
// For plat::ObjectNamespaceProblem.
std::string ObjectNamespaceProblem();

// Whether `threadId` is a thread of this process that has not ended.
bool IsLiveThreadHere(std::uint32_t threadId);

// Frees memory by `release(memory, length)` at once, or, while `owner` is a live thread here
// (whose list of owned robust mutexes may point into it), only once that thread has ended.
void ReleaseWhenUnowned(std::uint32_t owner, void (*release)(void*, std::size_t), void* memory,
                        std::size_t length);

}  // namespace plat::detail
