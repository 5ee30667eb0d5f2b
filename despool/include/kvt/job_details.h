/* The despooler's records as outside driver modules see them: the job details handed to the
 * job-language module, the form layout and paper areas handed to the form module, and the
 * entries of the job-control, job-language and form modules as the despooler calls them.
 * Plain C, fixed-width types, so that a module in C or C++ can include it.
 *
 * Layout. With 32-bit pointers the offsets are the documented ones (column "32"); with 64-bit
 * pointers the pointer fields are 8 bytes wide and the fields after them keep their order with
 * natural alignment (column "64"). Every offset is checked below for both widths.
 *
 *   JobDetails (2004 bytes with 32-bit pointers, 2024 with 64-bit)
 *      32    64  field             meaning
 *       0     0  channel           the job's OutputChannel                       (hook header)
 *       4     8  settings          the document's 1200-byte settings body        (hook header)
 *       8    16  printfEntry       the channel's OutPrintf                       (hook header)
 *      12    24  writeStringEntry  the channel's OutWriteString                  (hook header)
 *      16    32  modelData         a private copy of the model's ModelData resource, or null
 *      20    40  reserved0         0
 *      24    44  reserved1         0
 *      26    46  reserved2         0, never written
 *      28    48  jobId             the spooler job id
 *      32    52  printerName[260]  texts: NUL-terminated, cut to 259 characters, empty when
 *     292   312  machineName[260]        the spooler does not supply them
 *     552   572  userName[260]
 *     812   832  documentName[260]
 *    1072  1092  driverName[260]
 *    1332  1352  portName[260]
 *    1592  1612  systemName[128]   "Windows 95/98"
 *    1720  1740  comment[260]
 *    1980  2000  priority
 *    1984  2004  submittedLocal[16]  the submission time in local time: eight little-endian
 *                                    16-bit words year, month, day of week, day, hour,
 *                                    minute, second, milliseconds
 *    2000  2020  totalPages        the spooler's page total; at the job's end the sheets
 *                                  emitted (twice that with double sheets)
 *
 *   PaperArea (16 bytes; lengths in tenths of a millimetre)
 *       0  paperWidth   2  paperHeight   4  printableWidth   6  printableHeight
 *       8  paperCode   10  reserved0 (0)  12  reserved1 (0, 32-bit)
 *
 *   FormLayout (56 bytes; every field not listed is 0)
 *       0  orientation code: 1 or 2          4  first paper (PaperArea)
 *      20  pages-per-sheet code: 0, 2 or 4  24  scale
 *      28  second paper (PaperArea)         44  body word 652
 *      46  the constant 2                   48  1 or 2 (from body word 44)
 *      50  body word 710                    52  model id
 *      54  finishing code
 */
#ifndef KVT_JOB_DETAILS_H
#define KVT_JOB_DETAILS_H

#include <stddef.h>
#include <stdint.h>

#include "kvt/output_channel.h"

#ifdef __cplusplus
extern "C" {
#endif

#define JOB_DETAILS_TEXT_SIZE 260
#define JOB_DETAILS_SYSTEM_NAME_SIZE 128
#define JOB_DETAILS_SYSTEM_NAME "Windows 95/98"
#define SETTINGS_BODY_SIZE 1200
#define PAGE_HEADER_SIZE 372

typedef struct JobDetails {
  OutputChannel* channel;
  const uint8_t* settings;
  OutputPrintfEntry printfEntry;
  OutputWriteStringEntry writeStringEntry;
  const uint8_t* modelData;
  uint32_t reserved0;
  uint16_t reserved1;
  uint16_t reserved2;
  uint32_t jobId;
  char printerName[JOB_DETAILS_TEXT_SIZE];
  char machineName[JOB_DETAILS_TEXT_SIZE];
  char userName[JOB_DETAILS_TEXT_SIZE];
  char documentName[JOB_DETAILS_TEXT_SIZE];
  char driverName[JOB_DETAILS_TEXT_SIZE];
  char portName[JOB_DETAILS_TEXT_SIZE];
  char systemName[JOB_DETAILS_SYSTEM_NAME_SIZE];
  char comment[JOB_DETAILS_TEXT_SIZE];
  uint32_t priority;
  uint16_t submittedLocal[8];
  uint32_t totalPages;
} JobDetails;

typedef struct PaperArea {
  uint16_t paperWidth;
  uint16_t paperHeight;
  uint16_t printableWidth;
  uint16_t printableHeight;
  uint16_t paperCode;
  uint16_t reserved0;
  uint32_t reserved1;
} PaperArea;

typedef struct FormLayout {
  uint16_t orientation;
  uint16_t reserved0;
  PaperArea firstPaper;
  uint16_t pagesPerSheetCode;
  uint16_t reserved1;
  uint16_t scale;
  uint16_t reserved2;
  PaperArea secondPaper;
  uint16_t bodyWord652;
  uint16_t constantTwo;
  uint16_t sidesCode;
  uint16_t bodyWord710;
  uint16_t modelId;
  uint16_t finishingCode;
} FormLayout;

/* Job-control module, by ordinal. */
#define JOB_CONTROL_OPEN_SETTINGS_ORDINAL 1
#define JOB_CONTROL_CLOSE_SETTINGS_ORDINAL 2
#define JOB_CONTROL_ORDINAL_3 3
#define JOB_CONTROL_PAGE_ORDINAL 4
/* (settings body, 0, channel, 0, 0) -> settings handle */
typedef uint32_t (*JobControlOpenSettingsEntry)(uint8_t* settingsBody, uint32_t reserved0,
                                                OutputChannel* channel, uint32_t reserved1,
                                                uint32_t reserved2);
/* (settings handle) -> not looked at */
typedef uint32_t (*JobControlCloseSettingsEntry)(uint32_t settingsHandle);
/* never called; only its presence is required */
typedef uint32_t (*JobControlOrdinal3Entry)(void);
/* (settings handle, page piece path or null for a blank page, disposable 1/0, 0)
 * -> non-zero: go on; 0: the page is refused and the job stops */
typedef uint32_t (*JobControlPageEntry)(uint32_t settingsHandle, const char* piecePath,
                                        uint32_t disposable, uint32_t reserved);

/* Job-language module, by ordinal: (job details) -> not looked at. */
#define JOB_LANGUAGE_START_ORDINAL 11
#define JOB_LANGUAGE_END_ORDINAL 12
typedef uint32_t (*JobLanguageEntry)(JobDetails* details);

/* Form module, by ordinal. */
#define FORM_ABORT_ORDINAL 9
#define FORM_PREPARE_ORDINAL 10
/* (abort value, form file path) -> not looked at */
typedef uint32_t (*FormAbortEntry)(uint32_t abortValue, const char* formFilePath);
/* (layout, document name, body value 704, out form file path [260]) -> 0 refused, else done.
 * The module writes the path of the file it prepared, NUL-terminated within the 260 bytes;
 * the file exists when the call returns, and its first four bytes hold, little-endian, the
 * offset at which the job's output is written. */
typedef uint32_t (*FormPrepareEntry)(const FormLayout* layout, const char* documentName,
                                     uint32_t formValue, char* formFilePath);

/* Resources of the resource module, found by integer type and id (never by name); all
 * numbers little-endian.
 *
 *   ModelData (type 514, id = the model id at settings body offset 0)
 *      44  u16  horizontal resolution, dots per inch (never 0)
 *      46  u16  vertical resolution, dots per inch (never 0)
 *      48  u16  first horizontal margin, dots     50  u16  first vertical margin, dots
 *      52  u16  second horizontal margin, dots    54  u16  second vertical margin, dots
 *      the other bytes are the module's own; the record is at least 56 bytes long
 *
 *   PaperTable (type 513, id 1025)
 *       0  u32  entry count
 *       4  u16  unit divisor of the printable sizes (never 0)
 *       6       the entries, 34 bytes each; the first entry of a paper code counts:
 *                 0  u16  paper code
 *                 6  u16  paper width, tenths of a millimetre
 *                 8  u16  paper height, tenths of a millimetre
 *                10  u16  printable width, 1/divisor inch
 *                12  u16  printable height, 1/divisor inch
 *                the other bytes are the module's own
 *
 * Paper code 256 and the codes from 1000 up name a size given in the settings (user-defined
 * paper); they are not looked up in the table. */
#define RESOURCE_TYPE_PAPER_TABLE 513
#define RESOURCE_TYPE_MODEL_DATA 514
#define RESOURCE_ID_PAPER_TABLE 1025

#define MODEL_DATA_HORIZONTAL_RESOLUTION 44
#define MODEL_DATA_VERTICAL_RESOLUTION 46
#define MODEL_DATA_HORIZONTAL_MARGIN_1 48
#define MODEL_DATA_VERTICAL_MARGIN_1 50
#define MODEL_DATA_HORIZONTAL_MARGIN_2 52
#define MODEL_DATA_VERTICAL_MARGIN_2 54
#define MODEL_DATA_MIN_SIZE 56

#define PAPER_TABLE_COUNT 0
#define PAPER_TABLE_DIVISOR 4
#define PAPER_TABLE_ENTRIES 6
#define PAPER_TABLE_ENTRY_SIZE 34
#define PAPER_ENTRY_CODE 0
#define PAPER_ENTRY_WIDTH 6
#define PAPER_ENTRY_HEIGHT 8
#define PAPER_ENTRY_PRINTABLE_WIDTH 10
#define PAPER_ENTRY_PRINTABLE_HEIGHT 12

#define PAPER_CODE_USER_DEFINED 256
#define PAPER_CODE_USER_DEFINED_FROM 1000

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#define JOB_DETAILS_ASSERT(condition, text) static_assert(condition, text)
#else
#define JOB_DETAILS_ASSERT(condition, text) _Static_assert(condition, text)
#endif
#define JOB_DETAILS_AT(at32, at64) (sizeof(void*) == 4 ? (size_t)(at32) : (size_t)(at64))

JOB_DETAILS_ASSERT(sizeof(JobDetails) == JOB_DETAILS_AT(2004, 2024), "JobDetails size");
JOB_DETAILS_ASSERT(offsetof(JobDetails, channel) == 0, "channel");
JOB_DETAILS_ASSERT(offsetof(JobDetails, settings) == JOB_DETAILS_AT(4, 8), "settings");
JOB_DETAILS_ASSERT(offsetof(JobDetails, printfEntry) == JOB_DETAILS_AT(8, 16), "printfEntry");
JOB_DETAILS_ASSERT(offsetof(JobDetails, writeStringEntry) == JOB_DETAILS_AT(12, 24),
                   "writeStringEntry");
JOB_DETAILS_ASSERT(offsetof(JobDetails, modelData) == JOB_DETAILS_AT(16, 32), "modelData");
JOB_DETAILS_ASSERT(offsetof(JobDetails, reserved0) == JOB_DETAILS_AT(20, 40), "reserved0");
JOB_DETAILS_ASSERT(offsetof(JobDetails, reserved1) == JOB_DETAILS_AT(24, 44), "reserved1");
JOB_DETAILS_ASSERT(offsetof(JobDetails, reserved2) == JOB_DETAILS_AT(26, 46), "reserved2");
JOB_DETAILS_ASSERT(offsetof(JobDetails, jobId) == JOB_DETAILS_AT(28, 48), "jobId");
JOB_DETAILS_ASSERT(offsetof(JobDetails, printerName) == JOB_DETAILS_AT(32, 52), "printerName");
JOB_DETAILS_ASSERT(offsetof(JobDetails, machineName) == JOB_DETAILS_AT(292, 312), "machineName");
JOB_DETAILS_ASSERT(offsetof(JobDetails, userName) == JOB_DETAILS_AT(552, 572), "userName");
JOB_DETAILS_ASSERT(offsetof(JobDetails, documentName) == JOB_DETAILS_AT(812, 832),
                   "documentName");
JOB_DETAILS_ASSERT(offsetof(JobDetails, driverName) == JOB_DETAILS_AT(1072, 1092), "driverName");
JOB_DETAILS_ASSERT(offsetof(JobDetails, portName) == JOB_DETAILS_AT(1332, 1352), "portName");
JOB_DETAILS_ASSERT(offsetof(JobDetails, systemName) == JOB_DETAILS_AT(1592, 1612), "systemName");
JOB_DETAILS_ASSERT(offsetof(JobDetails, comment) == JOB_DETAILS_AT(1720, 1740), "comment");
JOB_DETAILS_ASSERT(offsetof(JobDetails, priority) == JOB_DETAILS_AT(1980, 2000), "priority");
JOB_DETAILS_ASSERT(offsetof(JobDetails, submittedLocal) == JOB_DETAILS_AT(1984, 2004),
                   "submittedLocal");
JOB_DETAILS_ASSERT(offsetof(JobDetails, totalPages) == JOB_DETAILS_AT(2000, 2020), "totalPages");

JOB_DETAILS_ASSERT(sizeof(PaperArea) == 16, "PaperArea size");
JOB_DETAILS_ASSERT(offsetof(PaperArea, paperWidth) == 0, "paperWidth");
JOB_DETAILS_ASSERT(offsetof(PaperArea, paperHeight) == 2, "paperHeight");
JOB_DETAILS_ASSERT(offsetof(PaperArea, printableWidth) == 4, "printableWidth");
JOB_DETAILS_ASSERT(offsetof(PaperArea, printableHeight) == 6, "printableHeight");
JOB_DETAILS_ASSERT(offsetof(PaperArea, paperCode) == 8, "paperCode");
JOB_DETAILS_ASSERT(offsetof(PaperArea, reserved0) == 10, "PaperArea reserved0");
JOB_DETAILS_ASSERT(offsetof(PaperArea, reserved1) == 12, "PaperArea reserved1");

JOB_DETAILS_ASSERT(sizeof(FormLayout) == 56, "FormLayout size");
JOB_DETAILS_ASSERT(offsetof(FormLayout, orientation) == 0, "orientation");
JOB_DETAILS_ASSERT(offsetof(FormLayout, firstPaper) == 4, "firstPaper");
JOB_DETAILS_ASSERT(offsetof(FormLayout, pagesPerSheetCode) == 20, "pagesPerSheetCode");
JOB_DETAILS_ASSERT(offsetof(FormLayout, scale) == 24, "scale");
JOB_DETAILS_ASSERT(offsetof(FormLayout, secondPaper) == 28, "secondPaper");
JOB_DETAILS_ASSERT(offsetof(FormLayout, bodyWord652) == 44, "bodyWord652");
JOB_DETAILS_ASSERT(offsetof(FormLayout, constantTwo) == 46, "constantTwo");
JOB_DETAILS_ASSERT(offsetof(FormLayout, sidesCode) == 48, "sidesCode");
JOB_DETAILS_ASSERT(offsetof(FormLayout, bodyWord710) == 50, "bodyWord710");
JOB_DETAILS_ASSERT(offsetof(FormLayout, modelId) == 52, "modelId");
JOB_DETAILS_ASSERT(offsetof(FormLayout, finishingCode) == 54, "finishingCode");

#endif
