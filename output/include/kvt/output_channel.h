/* The output channel's records as outside modules see them: the request that opens a channel
 * and the channel object, whose table of entry points job-control and job-language modules
 * call by offset. Plain C, fixed-width types, so that a module in C or C++ can include it.
 *
 * Layout. The offsets below are a contract with modules built elsewhere. With 32-bit pointers
 * they are the documented ones (the column "32"); with 64-bit pointers the same fields keep
 * their order and natural alignment and only the pointer fields are 8 bytes wide, which moves
 * the fields after `buffer` (the column "64"). Every offset is checked below for both widths.
 *
 *   OutputRequest (16 bytes; only requestFlags and targetHandle are read, the rest is zero)
 *     off  field          meaning
 *       0  requestFlags   bit 0: the output is a file (file-write call);
 *                         bit 1: the output is a spooler document (sets mode bit 30)
 *       4  reserved[2]    zero
 *      12  targetHandle   printer handle with a started document, or a file open for writing;
 *                         zero is refused
 *
 *   OutputChannel (allocated zero-filled by the channel; never build one yourself)
 *      32    64  field         meaning
 *       0     0  targetHandle  output handle from the request; the channel never closes it
 *       4     4  bufferSize    4096, the capacity of `buffer`
 *       8     8  fill          bytes waiting in `buffer`, 0 to 4096
 *      12    12  reserved0     zero
 *      16    16  buffer        the channel's 4096-byte buffer
 *      20    24  mode          mode word, OUTPUT_MODE_* below
 *       -    28  (4 bytes of alignment padding, zero)
 *      24    32  table         350 entry slots, OutputChannelTable below
 *    1424  2832  modeCounter   set to 0 by both mode switches; the channel never reads it
 *    1428  2836  spoolMutex    the channel's handle to the system-wide spool mutex
 *    1432  2840  reserved1     zero
 *    1436  2848  (end; 4 bytes of tail padding with 64-bit pointers)
 *
 * Results: KVOUTStartPrinter and the two closes return a signed 16-bit code in the low half
 * of their 32-bit result (test it as (int16_t)result); every other entry returns 1 or 0.
 * A channel is used by one thread at a time; it has no lock of its own.
 */
#ifndef KVT_OUTPUT_CHANNEL_H
#define KVT_OUTPUT_CHANNEL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* OutputRequest.requestFlags */
#define OUTPUT_REQUEST_FILE 0x00000001u
#define OUTPUT_REQUEST_SPOOLER 0x00000002u

/* OutputChannel.mode */
#define OUTPUT_MODE_OPEN 0x00000001u      /* cleared by the first failed write; never set again */
#define OUTPUT_MODE_STARTED 0x00000002u   /* set at creation, not interpreted by the channel */
#define OUTPUT_MODE_SPOOLER 0x40000000u   /* request bit 1, not interpreted by the channel */
#define OUTPUT_MODE_FILE 0x80000000u      /* write with the file-write call */

/* KVOUTStartPrinter results */
#define OUTPUT_START_OK 1
#define OUTPUT_START_NO_TARGET (-1)  /* targetHandle zero (or a null argument) */
#define OUTPUT_START_NO_MEMORY (-5)  /* the channel or its buffer could not be allocated */
#define OUTPUT_START_NO_MUTEX 0      /* the spool mutex does not exist: the server is not running */

#define OUTPUT_BUFFER_SIZE 4096u
#define OUTPUT_TABLE_SLOTS 350
#define OUTPUT_SPOOL_MUTEX_NAME "hORVELSpoolMutex"

typedef struct OutputRequest {
  uint32_t requestFlags;
  uint32_t reserved[2];
  uint32_t targetHandle;
} OutputRequest;

typedef struct OutputChannel OutputChannel;

/* Entry types of the table. The channel is the first argument of every entry but slot 0. */
typedef int32_t (*OutputStartPrinterEntry)(const OutputRequest* request, OutputChannel** channel);
typedef int32_t (*OutputCloseEntry)(OutputChannel* channel);
typedef int32_t (*OutputWriteEntry)(OutputChannel* channel, const void* bytes, uint32_t count);
typedef int32_t (*OutputWriteStringEntry)(OutputChannel* channel, const char* text);
typedef int32_t (*OutputWriteByteEntry)(OutputChannel* channel, uint32_t value);
/* The formatter. Its directives read their argument fields in order:
 *   %d  2 bytes, signed      %u  2 bytes, unsigned    %l  4 bytes, signed
 *   %ul 4 bytes, unsigned    %T  4 bytes, signed thousandths, printed with at most 2 decimals
 *   %c  4 bytes, lowest byte written                  %s  a pointer to a zero-terminated text
 *   %%  no field, writes "%"
 * The variable arguments are read as one packed little-endian sequence made of 32-bit
 * argument slots: pass every integer as a 32-bit value (int32_t or uint32_t, never a 64-bit
 * one) and every text as a pointer. A 2-byte field takes the low half of the next slot and
 * the following field starts at its high half, so two %d or %u share one slot: the slot
 * 0x0002FFFF read by "%d%d" prints -1 and then 2. A %s field always takes the next whole
 * argument as a pointer; half a slot left over by an odd number of 2-byte fields before it
 * is skipped. A null %s pointer writes nothing. */
typedef int32_t (*OutputPrintfEntry)(OutputChannel* channel, const char* format, ...);
typedef int32_t (*OutputFlushEntry)(OutputChannel* channel);
typedef int32_t (*OutputSwitchEntry)(OutputChannel* channel);
typedef void (*OutputUnassignedEntry)(void);

/* The 350 slots; slots 8 to 347 are zero. Slot numbers are in the margin. */
typedef struct OutputChannelTable {
  /*   0 */ OutputStartPrinterEntry startPrinter;
  /*   1 */ OutputCloseEntry outClose;         /* flush, then release: 1, or -1 */
  /*   2 */ OutputCloseEntry outCloseDup;      /* the same as outClose */
  /*   3 */ OutputWriteEntry outWrite;
  /*   4 */ OutputWriteStringEntry outWriteString;
  /*   5 */ OutputWriteByteEntry outWriteByte;
  /*   6 */ OutputPrintfEntry outPrintf;
  /*   7 */ OutputFlushEntry outFlush;
  /*   8 */ OutputUnassignedEntry unassigned[340];
  /* 348 */ OutputSwitchEntry outUseFile;      /* later writes use the file-write call */
  /* 349 */ OutputSwitchEntry outUseSpooler;   /* later writes use the spooler's write call */
} OutputChannelTable;

struct OutputChannel {
  uint32_t targetHandle;
  uint32_t bufferSize;
  uint32_t fill;
  uint32_t reserved0;
  uint8_t* buffer;
  uint32_t mode;
  OutputChannelTable table;
  uint32_t modeCounter;
  uint32_t spoolMutex;
  uint32_t reserved1;
};

/* Opens a channel on request->targetHandle and stores it in *channel.
 * Results: 1; -1 when targetHandle is zero; -5 when memory is short; 0 when the spool mutex
 * does not exist. On every result but 1, *channel is left as it was and nothing stays open. */
int32_t KVOUTStartPrinter(const OutputRequest* request, OutputChannel** channel);

#ifdef __cplusplus
}
#endif

/* The layout checks. */
#ifdef __cplusplus
#define OUTPUT_LAYOUT_ASSERT(condition, text) static_assert(condition, text)
#else
#define OUTPUT_LAYOUT_ASSERT(condition, text) _Static_assert(condition, text)
#endif
#define OUTPUT_BY_WIDTH(at32, at64) (sizeof(void*) == 4 ? (size_t)(at32) : (size_t)(at64))

OUTPUT_LAYOUT_ASSERT(sizeof(void*) == 4 || sizeof(void*) == 8, "pointers are 4 or 8 bytes");
OUTPUT_LAYOUT_ASSERT(sizeof(void (*)(void)) == sizeof(void*), "entry slots are pointer-wide");

OUTPUT_LAYOUT_ASSERT(sizeof(OutputRequest) == 16, "OutputRequest size");
OUTPUT_LAYOUT_ASSERT(offsetof(OutputRequest, requestFlags) == 0, "requestFlags");
OUTPUT_LAYOUT_ASSERT(offsetof(OutputRequest, targetHandle) == 12, "request targetHandle");

OUTPUT_LAYOUT_ASSERT(sizeof(OutputChannelTable) == OUTPUT_TABLE_SLOTS * sizeof(void*),
                     "table size");
OUTPUT_LAYOUT_ASSERT(offsetof(OutputChannelTable, startPrinter) == 0 * sizeof(void*), "slot 0");
OUTPUT_LAYOUT_ASSERT(offsetof(OutputChannelTable, outClose) == 1 * sizeof(void*), "slot 1");
OUTPUT_LAYOUT_ASSERT(offsetof(OutputChannelTable, outCloseDup) == 2 * sizeof(void*), "slot 2");
OUTPUT_LAYOUT_ASSERT(offsetof(OutputChannelTable, outWrite) == 3 * sizeof(void*), "slot 3");
OUTPUT_LAYOUT_ASSERT(offsetof(OutputChannelTable, outWriteString) == 4 * sizeof(void*),
                     "slot 4");
OUTPUT_LAYOUT_ASSERT(offsetof(OutputChannelTable, outWriteByte) == 5 * sizeof(void*), "slot 5");
OUTPUT_LAYOUT_ASSERT(offsetof(OutputChannelTable, outPrintf) == 6 * sizeof(void*), "slot 6");
OUTPUT_LAYOUT_ASSERT(offsetof(OutputChannelTable, outFlush) == 7 * sizeof(void*), "slot 7");
OUTPUT_LAYOUT_ASSERT(offsetof(OutputChannelTable, unassigned) == 8 * sizeof(void*), "slot 8");
OUTPUT_LAYOUT_ASSERT(offsetof(OutputChannelTable, outUseFile) == 348 * sizeof(void*),
                     "slot 348");
OUTPUT_LAYOUT_ASSERT(offsetof(OutputChannelTable, outUseSpooler) == 349 * sizeof(void*),
                     "slot 349");

OUTPUT_LAYOUT_ASSERT(sizeof(OutputChannel) == OUTPUT_BY_WIDTH(1436, 2848), "channel size");
OUTPUT_LAYOUT_ASSERT(offsetof(OutputChannel, targetHandle) == 0, "targetHandle");
OUTPUT_LAYOUT_ASSERT(offsetof(OutputChannel, bufferSize) == 4, "bufferSize");
OUTPUT_LAYOUT_ASSERT(offsetof(OutputChannel, fill) == 8, "fill");
OUTPUT_LAYOUT_ASSERT(offsetof(OutputChannel, reserved0) == 12, "reserved0");
OUTPUT_LAYOUT_ASSERT(offsetof(OutputChannel, buffer) == 16, "buffer");
OUTPUT_LAYOUT_ASSERT(offsetof(OutputChannel, mode) == OUTPUT_BY_WIDTH(20, 24), "mode");
OUTPUT_LAYOUT_ASSERT(offsetof(OutputChannel, table) == OUTPUT_BY_WIDTH(24, 32), "table");
OUTPUT_LAYOUT_ASSERT(offsetof(OutputChannel, modeCounter) == OUTPUT_BY_WIDTH(1424, 2832),
                     "modeCounter");
OUTPUT_LAYOUT_ASSERT(offsetof(OutputChannel, spoolMutex) == OUTPUT_BY_WIDTH(1428, 2836),
                     "spoolMutex");
OUTPUT_LAYOUT_ASSERT(offsetof(OutputChannel, reserved1) == OUTPUT_BY_WIDTH(1432, 2840),
                     "reserved1");

#endif
