// A signed file (a page index) mapped past its signature for one walk over its records, and
// released on every path out of the walk.
#pragma once

#include <cstdint>
#include <span>

#include "despool/spool_files.h"
#include "platform/files.h"
#include "platform/mapping.h"

namespace kvt {

class SignedMapping {
 public:
  SignedMapping(plat::Handle file, bool writable) {
    mapping_ = MapSignedFile(file, writable ? plat::kPageReadWrite : plat::kPageReadOnly);
    if (mapping_ == plat::kNoHandle) return;
    payload_ = static_cast<unsigned char*>(
        MapSignedView(mapping_, writable ? plat::kMapWrite : plat::kMapRead));
    std::uint64_t fileSize = 0;
    if (payload_ != nullptr && plat::FileSize(file, &fileSize)) size_ = fileSize - kSignatureSize;
  }
  ~SignedMapping() {
    UnmapSignedView(payload_);
    if (mapping_ != plat::kNoHandle) plat::CloseHandle(mapping_);
  }
  SignedMapping(const SignedMapping&) = delete;
  SignedMapping& operator=(const SignedMapping&) = delete;

  bool Mapped() const { return payload_ != nullptr; }
  // The first `counted` payload bytes, as far as the file holds them; empty when unmapped.
  std::span<unsigned char> Records(std::uint64_t counted) const {
    return {payload_, static_cast<std::size_t>(counted < size_ ? counted : size_)};
  }
  // Every payload byte the file holds.
  std::span<unsigned char> All() const { return Records(size_); }

 private:
  plat::Handle mapping_ = plat::kNoHandle;
  unsigned char* payload_ = nullptr;
  std::uint64_t size_ = 0;
};

}  // namespace kvt
