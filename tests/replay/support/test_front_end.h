// The front end's side of the replay protocol, done with the platform calls directly, for the
// replay server's tests: a job's objects and piece deliveries, and announcements of job ids.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/handle.h"

namespace kvt::replay::test {

// Safety time-out of every wait in the tests; the waits end on events long before.
inline constexpr std::uint32_t kSafetyMs = 30000;

class TestJob {
 public:
  // Creates the job's objects as a front end does before it announces the job: the
  // finished-opening event (automatic reset), the piece channel with `recordPath` at offset 0,
  // the piece event and the channel mutex.
  TestJob(std::string id, const std::string& recordPath);
  ~TestJob();
  TestJob(const TestJob&) = delete;
  TestJob& operator=(const TestJob&) = delete;

  const std::string& Id() const { return id_; }

  // Lists `names` behind any names still unread, under the channel mutex, and sets the piece
  // event.
  void Deliver(const std::vector<std::string>& names);
  // Writes a raw batch: the count byte and then `names` bytes as given (NULs included).
  void DeliverRaw(std::uint8_t count, const std::string& nameBytes);

  // Waits for the finished-opening event once; false when it stays unset for `timeoutMs`.
  bool WaitFinishedOpening(std::uint32_t timeoutMs = kSafetyMs);
  // Waits until the server has let the job go: "ERROR" at offset 0, seen after a
  // finished-opening signal (the release sets it last).
  bool WaitLetGo();
  bool LetGo() const;
  std::span<unsigned char> Channel() const;
  std::size_t PathLength() const { return pathLength_; }

  // Unmaps and closes the channel, then creates and maps it again by name, as a front end that
  // maps its channel once per delivery does.
  void MapChannelAgain();

  // Closes every object of the job as a front end that dies does.
  void Abandon();

 private:
  std::string id_;
  std::size_t pathLength_ = 0;
  plat::Handle finishedOpening_ = plat::kNoHandle;
  plat::Handle channel_ = plat::kNoHandle;
  unsigned char* view_ = nullptr;
  plat::Handle pieceEvent_ = plat::kNoHandle;
  plat::Handle channelMutex_ = plat::kNoHandle;
};

// The announcement area and start event, created ahead of the server (whose creates then
// return them), holding `ids` (or raw bytes) with the start event set: the server takes them as
// soon as it serves. Held until destroyed.
class EarlyAnnouncement {
 public:
  explicit EarlyAnnouncement(const std::vector<std::string>& ids);
  explicit EarlyAnnouncement(const std::vector<unsigned char>& rawArea);
  ~EarlyAnnouncement();
  EarlyAnnouncement(const EarlyAnnouncement&) = delete;
  EarlyAnnouncement& operator=(const EarlyAnnouncement&) = delete;

  std::span<unsigned char> Area() const;

 private:
  void Create();
  plat::Handle area_ = plat::kNoHandle;
  unsigned char* view_ = nullptr;
  plat::Handle startEvent_ = plat::kNoHandle;
};

// Announces ids to a running server: under the protect mutex, behind any ids not yet taken,
// then sets the start event. False when no server runs.
bool Announce(const std::vector<std::string>& ids);

// The announcement area's bytes for `ids` with `count` as its count byte.
std::vector<unsigned char> AreaBytes(std::int8_t count, const std::vector<std::string>& ids);

}  // namespace kvt::replay::test
