// The settings kvtjc has open: one session per settings handle, bound to the channel the
// settings were opened on. Several jobs may print at once through one loaded module, each from
// its own thread; the table is shared, a session is used by the thread of its job only.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "kvt/output_channel.h"

namespace kvt::jobcontrol {

struct Session {
  OutputChannel* channel = nullptr;
  std::uint32_t pages = 0;                  // page records written
  std::unique_ptr<unsigned char[]> block;   // page data buffer, made at the first page
};

class Sessions {
 public:
  // A new session on `channel`; its handle is never 0. 0 when memory is short.
  std::uint32_t Open(OutputChannel* channel) noexcept;
  // The session of `handle`, or null.
  Session* Find(std::uint32_t handle) noexcept;
  // Takes the session of `handle` out of the table; null when there is none.
  std::unique_ptr<Session> Close(std::uint32_t handle) noexcept;

 private:
  std::mutex lock_;
  std::unordered_map<std::uint32_t, std::unique_ptr<Session>> open_;
  std::uint32_t next_ = 1;
};

// The module's one table.
Sessions& OpenSessions();

}  // namespace kvt::jobcontrol
