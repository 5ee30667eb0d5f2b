// The job record the bridge writes for the replay server, and the server start.
//
// BridgeRecordJob (bridge_operations.h):
//  - a port whose first five characters, in any case, read "FILE" or "FILE:" is the
//    print-to-file port: the save-file dialog asks for the output file ("*.prn" or all files,
//    default extension "prn"); a cancel, a failed dialog or a choice of 260 bytes or more
//    returns 0 and writes nothing. When no server runs then, the launch word gets bit 0.
//  - the record (layout below) is written over the first 1048 bytes of the record file, which
//    is created when missing and never shortened; a failed or short write returns 0.
//  - with bit 0 of the launch word, the server is started by the name "kvcreplay.exe", found
//    on PATH, and the call waits for its protect mutex "KVmtxSSSMemProtect": it probes every
//    400 ms and gives up after ServerWaitLimitMs() (10 s unless set otherwise), returning 0.
//    A failed start returns 0 too; the record file stays written in both cases.
// There is no foreground window on this platform to remember and bring back.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvt::bridge {

// The job record, 1048 bytes, little-endian, every text NUL-terminated and zero-padded:
//   /*   0*/ printer name   [260]
//   /* 260*/ document name  [260]
//   /* 520*/ output         [260]  a file path (second character ':' or first '/') or a port
//   /* 780*/ fourth text    [260]  passed through; the server does not read it
//   /*1040*/ option word    u32    bit 0x10000: spooler document in mode 2, banner event
//   /*1044*/ launch word    u32    bit 0x1: start the server; bit 0x2: banner hand-off
inline constexpr std::size_t kRecordSize = 1048;
inline constexpr std::size_t kTextFieldSize = 260;
inline constexpr std::size_t kPrinterNameOffset = 0;
inline constexpr std::size_t kDocumentNameOffset = 260;
inline constexpr std::size_t kOutputOffset = 520;
inline constexpr std::size_t kFourthTextOffset = 780;
inline constexpr std::size_t kOptionWordOffset = 1040;
inline constexpr std::size_t kLaunchWordOffset = 1044;

inline constexpr std::uint32_t kLaunchStartServer = 0x1;

inline constexpr const char* kServerProgram = "kvcreplay.exe";
inline constexpr const char* kServerProtectMutex = "KVmtxSSSMemProtect";
inline constexpr std::uint32_t kServerPollMs = 400;
inline constexpr std::uint32_t kDefaultServerWaitLimitMs = 10000;

// True when `port` names the print-to-file port.
bool IsPrintToFilePort(const char* port);

// True when a replay server runs (its protect mutex exists); the probe holds nothing.
bool ServerRuns();

// Starts the server as BridgeRecordJob does and waits (bounded) for its protect mutex. For a
// front end that finds the server gone between recording and announcing a job (it ended after
// being idle).
bool StartServerAndWait();

// How long BridgeRecordJob waits for a started server (tests shorten it).
std::uint32_t ServerWaitLimitMs();
void SetServerWaitLimitMs(std::uint32_t milliseconds);

}  // namespace kvt::bridge
