// A printer handle closed at the end of its scope, and whole writes to it, for the spooler tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/handle.h"
#include "platform/spooler.h"

namespace kvt_test {

class Printer {
 public:
  explicit Printer(const char* name) : handle_(plat::OpenPrinter(name)) {}
  ~Printer() {
    if (handle_ != plat::kNoHandle) plat::ClosePrinter(handle_);
  }
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;
  plat::Handle get() const { return handle_; }
  // Hands the handle over, for a test that closes it itself.
  plat::Handle release() { return std::exchange(handle_, plat::kNoHandle); }

 private:
  plat::Handle handle_;
};

// Writes all of `bytes`, offering at most `piece` bytes a call and the rest again after a
// partial acceptance.
inline bool WriteWhole(plat::Handle printer, const std::string& bytes,
                       std::size_t piece = UINT32_MAX) {
  for (std::size_t done = 0; done < bytes.size();) {
    const auto offered = static_cast<std::uint32_t>(std::min(piece, bytes.size() - done));
    std::uint32_t accepted = 0;
    if (!plat::WritePrinter(printer, bytes.data() + done, offered, &accepted)) return false;
    done += accepted;
  }
  return true;
}

}  // namespace kvt_test
