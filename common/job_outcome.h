// Reading and writing a job's outcome record (kvt/job_outcome.h) in a piece channel, and
// building one: the server, the despooler and the front end share these.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kvt/job_outcome.h"

namespace kvt {

// A zeroed record of `kind` with its magic and version set and `reason` cut to fit.
JobOutcomeRecord MakeOutcome(std::uint16_t kind, std::string_view reason);

// Adds a notice code to the record's count and, while there is room, to its list.
void AddOutcomeNotice(JobOutcomeRecord& record, std::uint16_t code);

// Replaces the record's reason, cut to fit on one line (line breaks become blanks).
void SetOutcomeReason(JobOutcomeRecord& record, std::string_view reason);

// The reason as text (never past its field, even without a terminator).
std::string_view OutcomeReason(const JobOutcomeRecord& record);

// Clears the magic at the record's place in `channel` (a whole piece channel), so that a
// record left from before cannot be taken for this job's.
void ClearOutcome(std::span<unsigned char> channel);

// Writes `record` at its place in `channel`, its magic last (release order).
void WriteOutcome(std::span<unsigned char> channel, const JobOutcomeRecord& record);

// The record at its place in `channel` when its magic is there (acquire order); nullopt when
// the server left none or the channel is too small. A kind out of range reads as failed.
std::optional<JobOutcomeRecord> ReadOutcome(std::span<const unsigned char> channel);

}  // namespace kvt
