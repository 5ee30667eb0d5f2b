// The registry: keys under the local-machine root that hold named values (32-bit numbers,
// texts and binary blocks), shared by every process of the system on this machine.
//
// A key is a path of names joined with `\` ("SOFTWARE\ORVEL\PRINTER\KVCLUE"); one trailing
// `\` is ignored, and the empty path is the root itself. Key names and value names match
// regardless of case (ASCII letters); a key keeps the spelling it was created with. The empty
// value name (or null) is the key's unnamed value.
//
// An open key is a handle of the platform's table, closed with CloseKey or plat::CloseHandle.
// A handle may be used from any thread; each call is atomic with respect to every other call
// of any process.
//
// Where it lives: two layers, each a database file. The user's own layer, KVT_REGISTRY when set
// and non-empty, else registry.db in the user's state folder (StateFolder in paths.h), lies over
// the system layer, <system folder>/registry.db (system paths go through the drive table),
// which is read only when no one but root or the user can change it (trust.h; otherwise it is
// left out, said once in the system log). A value is read from the user's layer, else from the
// system layer; writes and deletions go to the user's layer alone (a value of the system layer
// alone cannot be deleted there: AccessDenied). Opening a key of the system layer alone with
// write access makes it in the user's layer. The user's file and its folder (one level; the
// state folder with its parents) are created, private to the user, by the first open with write
// access. A registry that this process cannot write is a registry failure for keys opened with
// write access (AccessDenied, or the error that kept the file from being opened); keys opened
// for reading only still work where the file can be read and its folder written (the
// database's shared-memory file lives beside it), or where that file is already there.
// UseSystemRegistry makes the system layer the only one, read and written directly (by its
// administrator: kvtreg --system).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/handle.h"

namespace plat {

// Access rights of an open key (the values of the original system). Reading values and listing
// them needs kKeyQueryValue, listing sub-keys kKeyEnumerateSubKeys, writing and deleting values
// kKeySetValue. kKeyCreateSubKey is accepted and kept; keys are always created from the root.
inline constexpr std::uint32_t kKeyQueryValue = 0x0001;
inline constexpr std::uint32_t kKeySetValue = 0x0002;
inline constexpr std::uint32_t kKeyCreateSubKey = 0x0004;
inline constexpr std::uint32_t kKeyEnumerateSubKeys = 0x0008;
inline constexpr std::uint32_t kKeyRead = 0x00020019;
inline constexpr std::uint32_t kKeyWrite = 0x00020006;
inline constexpr std::uint32_t kKeyAllAccess = 0x000F003F;

// Options of a created key: only non-volatile keys (kept on disk) exist here.
inline constexpr std::uint32_t kKeyNonVolatile = 0;

// Value types (the original system's numbers). Texts are stored without their terminator and
// given back with it; a number is exactly 4 bytes, little-endian.
enum class ValueType : std::uint32_t {
  None = 0,
  Text = 1,
  Binary = 3,
  Number = 4,
};

// Limits; a longer name or a larger value is refused with InvalidArgument.
inline constexpr std::uint32_t kMaxKeyNameLength = 255;    // one name of a key path, in bytes
inline constexpr std::uint32_t kMaxKeyPathLength = 1024;   // a whole key path, in bytes
inline constexpr std::uint32_t kMaxValueNameLength = 16383;
inline constexpr std::uint32_t kMaxValueSize = 1u << 20;

enum class KeyDisposition : std::uint32_t { CreatedNew = 1, OpenedExisting = 2 };

// Creates the key `path` with every missing key above it, or opens it when it exists. The
// class text (null: empty) is stored with a key that is created. Options other than
// kKeyNonVolatile are NotSupported. kNoHandle on failure: InvalidArgument for a bad path,
// AccessDenied when the registry cannot be written, a file or database error otherwise.
Handle CreateKey(const char* path, const char* className, std::uint32_t options,
                 std::uint32_t access, KeyDisposition* disposition = nullptr);
// Opens an existing key; NotFound when it (or the whole registry) does not exist.
Handle OpenKey(const char* path, std::uint32_t access);
// Closes a key handle (false with InvalidHandle for any other kind of handle).
bool CloseKey(Handle key);

// The type and size in bytes of a value (a text counts its terminator); NotFound when there is
// no such value. With `data`, *size is the buffer's size on entry, and the value is copied
// only when it fits (BufferTooSmall otherwise, nothing written, *size set to the size needed).
// `type` may be null.
bool QueryValue(Handle key, const char* name, ValueType* type, void* data, std::uint32_t* size);

// Typed reads: NotFound when the value is missing, InvalidData when it has another type or a
// size that does not suit the type; nothing is written then.
bool ReadNumber(Handle key, const char* name, std::uint32_t* value);
// The whole text with its terminator must fit `outSize` bytes, else BufferTooSmall.
bool ReadText(Handle key, const char* name, char* out, std::uint32_t outSize);
// At most `outSize` bytes; a larger value is BufferTooSmall with *size set to its size.
bool ReadBinary(Handle key, const char* name, void* out, std::uint32_t outSize,
                std::uint32_t* size);

// Writes a value, replacing one of the same name of any type. A number must be 4 bytes; a text
// ends at its first NUL within `size`. Types other than the three above are InvalidArgument.
bool SetValue(Handle key, const char* name, ValueType type, const void* data, std::uint32_t size);
bool WriteNumber(Handle key, const char* name, std::uint32_t value);
bool WriteText(Handle key, const char* name, const char* text);
bool WriteBinary(Handle key, const char* name, const void* data, std::uint32_t size);

// Reads a number and, when it equals `expected`, replaces it with `desired`, in one step that
// no other caller of any process can come between (a one-shot switch is taken by one reader
// only). *found gets the number read. NotFound or InvalidData as ReadNumber, nothing written.
// Needs kKeyQueryValue and kKeySetValue.
bool CompareExchangeNumber(Handle key, const char* name, std::uint32_t expected,
                           std::uint32_t desired, std::uint32_t* found);

// Deletes a value; NotFound when there is none.
bool DeleteValue(Handle key, const char* name);

struct RegistryValue {
  std::string name;
  ValueType type = ValueType::None;
  std::vector<std::uint8_t> data;  // as QueryValue gives it (a text with its terminator)
};
// The key's values, ordered by name regardless of case.
bool EnumerateValues(Handle key, std::vector<RegistryValue>* values);
// The names (last path element) of the key's direct sub-keys, ordered regardless of case.
bool EnumerateSubKeys(Handle key, std::vector<std::string>* names);

// The host path of the database file that is written: the user's layer (empty when no home
// folder is known and KVT_REGISTRY is not set), or the system layer after UseSystemRegistry.
std::string RegistryPath();
// The host path of the system layer's file.
std::string SystemRegistryPath();
// Why the system layer is left out (trust.h), as one line that says what to do; "" when it is
// read (or missing).
std::string SystemRegistryProblem();
// From here on this process reads and writes the system layer alone (false: both layers again).
void UseSystemRegistry(bool systemOnly);

}  // namespace plat
