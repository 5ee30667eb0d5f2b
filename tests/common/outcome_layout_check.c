/* Compiled on its own by the test command, as C and as C++, with 32-bit and with 64-bit
 * pointers: the outcome record's header is plain C and its asserted layout holds for both. */
#include "kvt/job_outcome.h"

#ifdef __cplusplus
#define CHECK(condition) static_assert(condition, #condition)
#else
#define CHECK(condition) _Static_assert(condition, #condition)
#endif

CHECK(sizeof(void*) == POINTER_BYTES);
CHECK(sizeof(JobOutcomeRecord) == 448);
CHECK(JOB_OUTCOME_OFFSET % 4 == 0);
