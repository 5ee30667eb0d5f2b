// Names of the kernel objects through which front ends, the bridge and the replay server meet. Per-job objects are a fixed base followed
// directly by the job id.
#pragma once

namespace kvt {

// The server's own objects: the protect mutex (its existence means a server runs), the
// announcement area and the start event, and the spool mutex that serialises spooler calls
// with the despooler and the output channel.
inline constexpr const char* kProtectMutexName = "KVmtxSSSMemProtect";
inline constexpr const char* kAnnouncementAreaName = "KVmapSSSJobMem";
inline constexpr const char* kStartEventName = "KVevntSSSStartDoc";
inline constexpr const char* kSpoolMutexName = "hORVELSpoolMutex";

// Per-job objects.
inline constexpr const char* kFinishedOpeningBase = "KVevntFinishedOpening";
inline constexpr const char* kPieceChannelBase = "ORVEL ReplayC";
inline constexpr const char* kPieceEventBase = "evtORVEL";
inline constexpr const char* kChannelMutexBase = "mtxORVEL";
inline constexpr const char* kBannerEventBase = "KVevntBanner";

}  // namespace kvt
