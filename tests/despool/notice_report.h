// The notices the message program raises while a test runs: it reports each to a FIFO in the
// test's folder instead of showing it, as six lines whose fourth is the code.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/test_helpers.h"

namespace kvt::test {

class NoticeReport {
 public:
  // The FIFO is `folder`/notices; `iniPath` names the driver whose message program raises the
  // marker notice.
  NoticeReport(const std::string& folder, std::string iniPath);

  // The code item of the next notice as the message program received it; nullopt when none
  // comes.
  std::optional<std::string> NextCodeItem();
  // The code of the next notice; -1 when none comes.
  int NextCode();
  // The codes of the next `count` notices, awaited without a marker (fewer when they do not
  // come); cheaper where a later Notices() checks that no others came.
  std::vector<int> NextNotices(std::size_t count);
  // The codes of the notices raised since the last call: the `expected` ones are awaited
  // first (the message program runs on its own, so notices may come in any order), then a
  // marker notice is raised and awaited, so that any others that came before it are listed too.
  std::vector<int> Notices(std::size_t expected = 0);

 private:
  std::string iniPath_;
  LineFifo fifo_;
  ScopedEnvironment reportPath_;
  ScopedEnvironment noDisplay_{"DISPLAY", nullptr};
  ScopedEnvironment noWayland_{"WAYLAND_DISPLAY", nullptr};
};

}  // namespace kvt::test
