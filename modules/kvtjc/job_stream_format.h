// The job stream: the small printer stream that the substitute job-control module kvtjc writes
// through the output channel and that kvtdecode lists. This header is the one description of
// the format, shared by the writer and the reader. All integers are little-endian.
//
// The stream is a sequence of records. A job's records follow the pattern the despooler calls
// the module in: settings opened, its pages, settings closed; then the next settings, and so on.
//
// Record frame (every type):
//   off  size  field
//     0     4  mark        "KVJR"
//     4     1  type        'O' settings opened, 'P' page, 'C' settings closed
//     5     1  version     1
//     6     2  fieldsSize  F: bytes of the type's fields that follow, at most 1024. A reader
//                          takes the fields it knows from the front and skips the rest, so that
//                          later writers may add fields at the end.
//     8     8  dataSize    D: bytes of data after the fields (the page data; 0 for 'O' and 'C')
//    16     F  fields      below
//  16+F     D  data
//  16+F+D   4  end         "KVJE": the record is whole.
//                          "KVJX": the module could not read the whole page piece; the data was
//                          made up to D with zero bytes and the module refused the page.
//
// Fields of 'O', settings opened (32 bytes; from the settings body the module was handed):
//    0  u32  handle          the settings handle the module returned for this body
//    4  u16  modelId         body word 0
//    6  s16  copies          body word 40 (1 when the despooler makes the copies itself)
//    8  u16  collate         body word 46 (1: collated copies asked for)
//   10  u16  paperCode       body word 38
//   12  u16  secondPaper     body word 680
//   14  u8   layoutBits      body byte 658 (bit 2 double sheet, bit 3 selector valid)
//   15  u8   optionBits      body byte 659 (bits 0, 1 linked file; bit 3 reverse order;
//                            bit 6 no collation by the despooler)
//   16  u16  selector        the layout value: body word 682 when bit 3 of body byte 658 is set,
//                            else body word 1124 when bit 0 of body byte 1120 is set, else 0
//   18  u16  arrangement     body word 686
//   20  u16  duplexWord      body word 700
//   22  u16  formOutput      body word 702 (2: form output)
//   24  u32  formValue       body word 704
//   28  u16  pagesPerSheet   the module's reading of the layout: 1; 2 for selector 1 or 2 and
//                            4 for selector 3 when bit 3 of byte 658 is set; doubled on a
//                            double sheet. A sheet is that many pages of this opening.
//   30  u16  reserved        0
// The settings body carries no name of its own; every page names the settings piece it was
// rendered with instead (its page header's settings name).
//
// Fields of 'P', page (8 + N + S bytes):
//    0  u32  handle          the settings handle the page was printed with
//    4  u8   flags           bit 0 blank page (no piece: N, S and D are 0); bit 1 disposable (the
//                            despooler let the module dispose of the piece); bit 2 the page uses
//                            the linked file (page header word 20 not 0)
//    5  u8   S               length of the settings name, 0 to 39
//    6  u16  N               length of the page name, 0 to 259
//    8  N    pageName        the page piece's file name without its folder; no terminator
//  8+N  S    settingsName    the settings piece name of the page header (header offset 312)
//   data: the page piece from byte 372 (after the page header) to its end, byte for byte.
//
// Fields of 'C', settings closed (8 bytes):
//    0  u32  handle          the handle of the settings opened last
//    4  u32  pages           pages written under this handle, blank pages included
//
// Order: 'O', any number of 'P', 'C'; then again. A page and a close carry the handle of the
// open settings; no 'O' comes while settings are open; a stream ends with no settings open.
//
// Job-language lines: between records the stream may carry lines of text that other modules
// (the job-language module) write through the same channel, such as "@JOB START\r\n": at most
// 4096 bytes ending in LF, holding no NUL and no control byte but TAB, CR and ESC, and not
// beginning with the record mark.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvt::jobstream {

inline constexpr unsigned char kRecordMark[4] = {'K', 'V', 'J', 'R'};
inline constexpr unsigned char kEndWhole[4] = {'K', 'V', 'J', 'E'};
inline constexpr unsigned char kEndIncomplete[4] = {'K', 'V', 'J', 'X'};
inline constexpr std::size_t kMarkSize = 4;

inline constexpr std::uint8_t kVersion = 1;

inline constexpr std::uint8_t kTypeOpen = 'O';
inline constexpr std::uint8_t kTypePage = 'P';
inline constexpr std::uint8_t kTypeClose = 'C';

// The frame.
inline constexpr std::size_t kFrameMark = 0;
inline constexpr std::size_t kFrameType = 4;
inline constexpr std::size_t kFrameVersion = 5;
inline constexpr std::size_t kFrameFieldsSize = 6;
inline constexpr std::size_t kFrameDataSize = 8;
inline constexpr std::size_t kFrameSize = 16;
inline constexpr std::size_t kEndSize = 4;
inline constexpr std::size_t kMaxFieldsSize = 1024;

// Fields of 'O'.
inline constexpr std::size_t kOpenHandle = 0;
inline constexpr std::size_t kOpenModelId = 4;
inline constexpr std::size_t kOpenCopies = 6;
inline constexpr std::size_t kOpenCollate = 8;
inline constexpr std::size_t kOpenPaperCode = 10;
inline constexpr std::size_t kOpenSecondPaper = 12;
inline constexpr std::size_t kOpenLayoutBits = 14;
inline constexpr std::size_t kOpenOptionBits = 15;
inline constexpr std::size_t kOpenSelector = 16;
inline constexpr std::size_t kOpenArrangement = 18;
inline constexpr std::size_t kOpenDuplexWord = 20;
inline constexpr std::size_t kOpenFormOutput = 22;
inline constexpr std::size_t kOpenFormValue = 24;
inline constexpr std::size_t kOpenPagesPerSheet = 28;
inline constexpr std::size_t kOpenFieldsSize = 32;

// Fields of 'P'.
inline constexpr std::size_t kPageHandle = 0;
inline constexpr std::size_t kPageFlags = 4;
inline constexpr std::size_t kPageSettingsNameSize = 5;
inline constexpr std::size_t kPageNameSize = 6;
inline constexpr std::size_t kPageNames = 8;  // the page name, then the settings name
inline constexpr std::size_t kMaxPageName = 259;
inline constexpr std::size_t kMaxSettingsName = 39;
inline constexpr std::uint8_t kPageBlank = 0x01;
inline constexpr std::uint8_t kPageDisposable = 0x02;
inline constexpr std::uint8_t kPageLinked = 0x04;

// Fields of 'C'.
inline constexpr std::size_t kCloseHandle = 0;
inline constexpr std::size_t kClosePages = 4;
inline constexpr std::size_t kCloseFieldsSize = 8;

// Job-language lines.
inline constexpr std::size_t kMaxLineSize = 4096;

}  // namespace kvt::jobstream
