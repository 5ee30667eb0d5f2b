/* Compiled on its own by the test command, as C and as C++, with 32-bit and with 64-bit
 * pointers: the job status table's header is plain C and its asserted layout holds for both
 * (the header's own assertions run on inclusion). */
#include "kvt/job_status_table.h"

#ifdef __cplusplus
#define CHECK(condition) static_assert(condition, #condition)
#else
#define CHECK(condition) _Static_assert(condition, #condition)
#endif

CHECK(sizeof(void*) == POINTER_BYTES);
CHECK(JOB_STATUS_TABLE_SIZE == 16 + 128 * 656);
CHECK(offsetof(JobStatusTable, entries) % 8 == 0);
CHECK(sizeof(JobStatusEntry) % 8 == 0);
