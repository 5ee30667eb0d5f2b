/* Compiled on its own by the test command, as C and as C++, with 32-bit and with 64-bit
 * pointers (POINTER_BYTES tells which): the shared records have the offsets that modules
 * built elsewhere rely on, and the header stays plain C. */
#include "kvt/output_channel.h"

#ifdef __cplusplus
#define CHECK(condition) static_assert(condition, #condition)
#else
#define CHECK(condition) _Static_assert(condition, #condition)
#endif

CHECK(sizeof(void*) == POINTER_BYTES);
CHECK(sizeof(OutputRequest) == 16);
CHECK(offsetof(OutputRequest, requestFlags) == 0);
CHECK(offsetof(OutputRequest, targetHandle) == 12);

#if POINTER_BYTES == 4
CHECK(sizeof(OutputChannel) == 1436);
CHECK(offsetof(OutputChannel, buffer) == 16);
CHECK(offsetof(OutputChannel, mode) == 20);
CHECK(offsetof(OutputChannel, table) == 24);
CHECK(offsetof(OutputChannel, table.outClose) == 28);
CHECK(offsetof(OutputChannel, table.outWrite) == 36);
CHECK(offsetof(OutputChannel, table.outWriteString) == 40);
CHECK(offsetof(OutputChannel, table.outWriteByte) == 44);
CHECK(offsetof(OutputChannel, table.outPrintf) == 48);
CHECK(offsetof(OutputChannel, table.outFlush) == 52);
CHECK(offsetof(OutputChannel, table.unassigned) == 56);
CHECK(offsetof(OutputChannel, table.outUseFile) == 1416);
CHECK(offsetof(OutputChannel, table.outUseSpooler) == 1420);
CHECK(offsetof(OutputChannel, modeCounter) == 1424);
CHECK(offsetof(OutputChannel, spoolMutex) == 1428);
CHECK(offsetof(OutputChannel, reserved1) == 1432);
#else
CHECK(sizeof(OutputChannel) == 2848);
CHECK(offsetof(OutputChannel, buffer) == 16);
CHECK(offsetof(OutputChannel, mode) == 24);
CHECK(offsetof(OutputChannel, table) == 32);
CHECK(offsetof(OutputChannel, table.outUseSpooler) == 32 + 349 * 8);
CHECK(offsetof(OutputChannel, modeCounter) == 2832);
CHECK(offsetof(OutputChannel, spoolMutex) == 2836);
CHECK(offsetof(OutputChannel, reserved1) == 2840);
#endif

/* A C module calls the slots through the table. */
int32_t WriteGreeting(OutputChannel* channel);
int32_t WriteGreeting(OutputChannel* channel) {
  return channel->table.outPrintf(channel, "%s %d\r\n", "hello", 1) &&
         channel->table.outFlush(channel);
}
