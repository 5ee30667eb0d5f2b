// What kvtdecode prints for a job stream: a readable listing (settings openings, sheets,
// pages, blank pages, job-language lines, each with its byte offset, and a summary), or one
// JSON object per line.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>

#include "modules/kvtdecode/stream_reader.h"

namespace kvt::decode {

enum class ListingKind { Readable, Json };

class Listing : public EventSink {
 public:
  // Prints the summary (after a sound stream of `streamSize` bytes).
  virtual void Finish(std::uint64_t streamSize) = 0;
  // Settings openings so far: a stream the job-control module wrote has at least one.
  virtual std::uint64_t Openings() const = 0;
};

// A listing printed to `out` as the events come.
std::unique_ptr<Listing> MakeListing(ListingKind kind, std::ostream& out);

}  // namespace kvt::decode
