// The job record the bridge writes for the replay server, and the server start.
//
// BridgeRecordJob (bridge_operations.h):
//  - a port whose first five characters, in any case, read "FILE" or "FILE:" is the
//    print-to-file port: the save-file dialog asks for the output file ("*.prn" or all files,
//    default extension "prn"); a cancel, a failed dialog or a choice of 260 bytes or more
//    returns 0 and writes nothing. When no server runs then, the launch word gets bit 0.
//  - the record (common/job_record_layout.h) is written over the first 1048 bytes of the record file, which
//    is created when missing and never shortened; a failed or short write returns 0.
//  - with bit 0 of the launch word, the server is started by the name "kvcreplay.exe", found
//    on PATH, detached from the caller (a session of its own, standard streams on the null
//    device, no inherited descriptor: the caller's Ctrl-C or pipe never reaches a server that
//    other jobs share), and the call waits for its protect mutex "KVmtxSSSMemProtect": it
//    probes every 400 ms and gives up after ServerWaitLimitMs() (10 s unless set otherwise),
//    returning 0.
//    A failed start returns 0 too; the record file stays written in both cases.
// There is no foreground window on this platform to remember and bring back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/job_record_layout.h"
#include "common/object_names.h"

namespace kvt::bridge {

inline constexpr const char* kServerProgram = "kvcreplay.exe";
inline constexpr std::uint32_t kServerPollMs = 400;
inline constexpr std::uint32_t kDefaultServerWaitLimitMs = 10000;

// True when `port` names the print-to-file port.
bool IsPrintToFilePort(const char* port);

// True when a replay server runs (its protect mutex exists); the probe holds nothing.
bool ServerRuns();

// Starts the server program as BridgeRecordJob does, without waiting for it.
bool StartServer();

// How long a started server is waited for, by BridgeRecordJob and by the front-end client
// (tests shorten it).
std::uint32_t ServerWaitLimitMs();
void SetServerWaitLimitMs(std::uint32_t milliseconds);

}  // namespace kvt::bridge
