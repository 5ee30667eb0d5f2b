/* The driver's status-monitor library as the despooler calls it when a job asks for the
 * banner hand-off: the library's file name in the driver's folder, its one entry and the
 * record that entry fills at information level 1. Plain C, fixed-width types, so that a
 * status monitor in C or C++ can include it.
 *
 * The despooler loads the library by full path (the driver's folder followed directly by
 * STATUS_MONITOR_LIBRARY; the file is named exactly so, case included), finds the entry by
 * name, calls it once with a null buffer and size 0 to learn the size it needs, then again
 * with a zero-filled buffer of that size. Only a result of exactly 1 is success.
 *
 * Layout. With 32-bit pointers the offsets are the documented ones (column "32"); with 64-bit
 * pointers the pointer is 8 bytes wide and naturally aligned (column "64"). Both widths are
 * checked below.
 *
 *   StatusMonitorProgramInfo (level 1; 16 bytes with 32-bit pointers, 24 with 64-bit)
 *      32    64  field        meaning
 *       0     0  reserved[12] the monitor's own; never read
 *      12    16  programName  a NUL-terminated file name, relative to the driver's folder:
 *                             the banner program. It must stay valid until the library is
 *                             unloaded; a name that does not fit a 260-byte path with the
 *                             folder before it is refused.
 *
 * A size needed smaller than the record is refused: the name's address would lie past it.
 */
#ifndef KVT_STATUS_MONITOR_H
#define KVT_STATUS_MONITOR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define STATUS_MONITOR_LIBRARY "K_STAT32.DLL"
#define STATUS_MONITOR_GET_INFO "Smon_GetInfo"
#define STATUS_MONITOR_LEVEL_PROGRAM 1
#define STATUS_MONITOR_SUCCESS 1u

typedef struct StatusMonitorProgramInfo {
  uint8_t reserved[12];
  const char* programName;
} StatusMonitorProgramInfo;

/* (printer name, driver name, level, buffer or null, buffer size in bytes, out size needed)
 * -> exactly STATUS_MONITOR_SUCCESS when the buffer was filled; anything else is failure. */
typedef uint32_t (*StatusMonitorGetInfoEntry)(const char* printerName, const char* driverName,
                                              uint32_t level, void* buffer, uint32_t bufferSize,
                                              uint32_t* sizeNeeded);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#define STATUS_MONITOR_ASSERT(condition, text) static_assert(condition, text)
#else
#define STATUS_MONITOR_ASSERT(condition, text) _Static_assert(condition, text)
#endif
#define STATUS_MONITOR_AT(at32, at64) (sizeof(void*) == 4 ? (size_t)(at32) : (size_t)(at64))

STATUS_MONITOR_ASSERT(sizeof(StatusMonitorProgramInfo) == STATUS_MONITOR_AT(16, 24),
                      "StatusMonitorProgramInfo size");
STATUS_MONITOR_ASSERT(offsetof(StatusMonitorProgramInfo, reserved) == 0, "reserved");
STATUS_MONITOR_ASSERT(offsetof(StatusMonitorProgramInfo, programName) == STATUS_MONITOR_AT(12, 16),
                      "programName");

#endif
