// Writes the job stream's records through a session's output channel. Each call writes one
// whole record or, when the channel fails, stops where the channel stopped.
#pragma once

#include <cstdint>

#include "modules/kvtjc/sessions.h"

namespace kvt::jobcontrol {

// Bytes of page data read and handed to the channel at a time.
inline constexpr std::uint32_t kBlockSize = 1u << 20;

// The settings-opened record for the 1200-byte `body`. False when the channel fails.
bool WriteOpenRecord(Session& session, std::uint32_t handle, const unsigned char* body);

// The page record of the page piece at `path`, or of a blank page when `path` is null. The
// piece is read through the platform's file calls, its data in blocks of kBlockSize that go to
// the channel whole (the record's start in the same write as the first block). False when the
// page is refused: the piece cannot be opened or its header read (nothing is written), or the
// piece ends early (the record is ended with zero bytes and the incomplete mark), or the
// channel fails. Each refusal is logged.
bool WritePageRecord(Session& session, std::uint32_t handle, const char* path, bool disposable);

// The settings-closed record. False when the channel fails.
bool WriteCloseRecord(Session& session, std::uint32_t handle);

}  // namespace kvt::jobcontrol
