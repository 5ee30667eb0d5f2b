/* The bridge's eleven operations: the front end's way to the replay server's named kernel
 * objects, and the recording of a job. Plain C functions with 32-bit arguments and results;
 * they never throw and show no message. The front end chooses every object name; the bridge
 * adds nothing to it.
 *
 * Handles are the platform's 32-bit handle values. (The original 16-bit front end saw only
 * their low 16 bits; see thunk_adaptation.h for that adaptation and what it costs here.) */
#ifndef KVT_BRIDGE_OPERATIONS_H
#define KVT_BRIDGE_OPERATIONS_H

#include <stdint.h>

#include "platform/module_exports.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Size of every mapping the bridge creates. */
enum { kBridgeMappingSize = 0xFFFF };

/* Closes any handle: 1 when closed, 0 otherwise. */
KVT_MODULE_EXPORT uint32_t BridgeCloseHandle(uint32_t handle);
/* Releases a mutex; always 1, even when the caller does not own it. */
KVT_MODULE_EXPORT uint32_t BridgeReleaseMutex(uint32_t mutex);
/* 1 when the object was signalled within timeoutMs (0 polls, 0xFFFFFFFF waits for good);
 * 0 on a time-out, a failure and an abandoned mutex (which the caller then owns). */
KVT_MODULE_EXPORT uint32_t BridgeWait(uint32_t handle, uint32_t timeoutMs);
/* Creates (or opens, when the name exists) a mutex that is not owned; 0 on failure. */
KVT_MODULE_EXPORT uint32_t BridgeCreateMutex(const char* name);
/* Opens named shared memory with all access; 0 when the name does not exist. */
KVT_MODULE_EXPORT uint32_t BridgeOpenMapping(const char* name);
/* Creates read-write named shared memory of kBridgeMappingSize bytes; when the name exists,
 * the existing memory is returned with the size its creator gave it. 0 on failure. */
KVT_MODULE_EXPORT uint32_t BridgeCreateMapping(const char* name);
/* Sets an event: 1 or 0. */
KVT_MODULE_EXPORT uint32_t BridgeSetEvent(uint32_t event);
/* Creates (or opens) an automatic-reset event, initially not set; 0 on failure. When the name
 * exists, the event keeps the reset mode its creator gave it. */
KVT_MODULE_EXPORT uint32_t BridgeCreateEvent(const char* name);
/* Unmaps the view that BridgeMapView returned and closes the mapping handle; the result is the
 * close's (1 or 0). */
KVT_MODULE_EXPORT uint32_t BridgeUnmapView(void* view, uint32_t mapping);
/* Records a job and, when asked, starts the replay server; see record_job.h. 1 or 0. */
KVT_MODULE_EXPORT uint32_t BridgeRecordJob(const char* printerName, const char* documentName,
                                           const char* outputPort, const char* fourthText,
                                           const char* recordPath, uint32_t optionWord,
                                           uint32_t launchWord);
/* Maps the whole mapping for writing; the view's address, or null. */
KVT_MODULE_EXPORT void* BridgeMapView(uint32_t mapping);

#ifdef __cplusplus
}
#endif

#endif
