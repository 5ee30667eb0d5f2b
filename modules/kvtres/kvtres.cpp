// kvtres: the driver family's resource module (module code 1, SplResourceModule) as this
// system ships it. It holds no code, only resources, found by integer type and id through its
// export table (layouts in kvt/job_details.h):
//
//   ModelData (type 514), 64 bytes each:
//      0  32 bytes  model name, NUL-padded          32  u16  model id
//     44  u16  horizontal resolution (dpi)          46  u16  vertical resolution (dpi)
//     48  u16  left margin (dots)                   50  u16  top margin (dots)
//     52  u16  right margin (dots)                  54  u16  bottom margin (dots)
//     the other bytes are 0
//
//     id  model        resolution    margins left/top/right/bottom
//      1  KVT 600      600 x 600     100/100/100/100   (4.2 mm all round)
//      2  KVT 1200     1200 x 600    200/100/200/100   (4.2 mm all round)
//
//   PaperTable (type 513, id 1025): unit divisor 100 (printable sizes in hundredths of an
//   inch), one 34-byte entry per paper: code, 0, 0, width, height (tenths of a millimetre),
//   printable width, printable height, then the paper's name in 20 bytes, NUL-padded. The
//   printable area is the paper less 4.2 mm on every side, rounded down.
//
//      code  paper        size (mm)        code  paper          size (mm)
//         1  Letter       215.9 x 279.4       9  A4             210 x 297
//         5  Legal        215.9 x 355.6      11  A5             148 x 210
//         7  Executive    184.2 x 266.7      12  B4 (JIS)       257 x 364
//         8  A3           297 x 420          13  B5 (JIS)       182 x 257
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kvt/job_details.h"
#include "modules/module_support.h"
#include "platform/module_exports.h"

namespace {

using kvt::modules::Put16;

template <std::size_t N>
constexpr void PutText(std::array<std::uint8_t, N>& bytes, std::size_t at, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) bytes[at + i] = static_cast<std::uint8_t>(text[i]);
}

// ---- Model data ----

constexpr std::size_t kModelDataSize = 64;
constexpr std::size_t kModelNameSize = 32;
constexpr std::size_t kModelIdAt = 32;

struct Model {
  std::uint16_t id;
  std::string_view name;
  std::uint16_t horizontalDpi, verticalDpi;
  std::uint16_t left, top, right, bottom;
};

constexpr std::array<std::uint8_t, kModelDataSize> ModelData(const Model& model) {
  std::array<std::uint8_t, kModelDataSize> bytes{};
  static_assert(kModelIdAt >= kModelNameSize && kModelIdAt + 2 <= MODEL_DATA_HORIZONTAL_RESOLUTION);
  PutText(bytes, 0, model.name.substr(0, kModelNameSize - 1));
  Put16(bytes, kModelIdAt, model.id);
  Put16(bytes, MODEL_DATA_HORIZONTAL_RESOLUTION, model.horizontalDpi);
  Put16(bytes, MODEL_DATA_VERTICAL_RESOLUTION, model.verticalDpi);
  Put16(bytes, MODEL_DATA_HORIZONTAL_MARGIN_1, model.left);
  Put16(bytes, MODEL_DATA_VERTICAL_MARGIN_1, model.top);
  Put16(bytes, MODEL_DATA_HORIZONTAL_MARGIN_2, model.right);
  Put16(bytes, MODEL_DATA_VERTICAL_MARGIN_2, model.bottom);
  return bytes;
}

constexpr auto kModel600 = ModelData({1, "KVT 600", 600, 600, 100, 100, 100, 100});
constexpr auto kModel1200 = ModelData({2, "KVT 1200", 1200, 600, 200, 100, 200, 100});

// ---- Paper table ----

constexpr std::uint16_t kUnitDivisor = 100;  // hundredths of an inch
constexpr std::uint16_t kMarginTenths = 42;  // 4.2 mm on every side
constexpr std::size_t kPaperNameAt = 14;
constexpr std::size_t kPaperNameSize = PAPER_TABLE_ENTRY_SIZE - kPaperNameAt;

struct Paper {
  std::uint16_t code;
  std::string_view name;
  std::uint16_t width, height;  // tenths of a millimetre
};

constexpr Paper kPapers[] = {
    {1, "Letter", 2159, 2794}, {5, "Legal", 2159, 3556}, {7, "Executive", 1842, 2667},
    {8, "A3", 2970, 4200},     {9, "A4", 2100, 2970},    {11, "A5", 1480, 2100},
    {12, "B4 (JIS)", 2570, 3640}, {13, "B5 (JIS)", 1820, 2570},
};
constexpr std::size_t kPaperCount = sizeof kPapers / sizeof kPapers[0];
constexpr std::size_t kPaperTableSize = PAPER_TABLE_ENTRIES + kPaperCount * PAPER_TABLE_ENTRY_SIZE;

// Tenths of a millimetre, less both margins, in hundredths of an inch (254 tenths an inch).
constexpr std::uint16_t PrintableHundredths(std::uint16_t tenths) {
  return static_cast<std::uint16_t>((tenths - 2 * kMarginTenths) * kUnitDivisor / 254);
}

constexpr std::array<std::uint8_t, kPaperTableSize> PaperTable() {
  std::array<std::uint8_t, kPaperTableSize> bytes{};
  Put16(bytes, PAPER_TABLE_COUNT, static_cast<std::uint16_t>(kPaperCount));  // u32, high half 0
  Put16(bytes, PAPER_TABLE_DIVISOR, kUnitDivisor);
  for (std::size_t i = 0; i < kPaperCount; ++i) {
    const Paper& paper = kPapers[i];
    const std::size_t at = PAPER_TABLE_ENTRIES + i * PAPER_TABLE_ENTRY_SIZE;
    Put16(bytes, at + PAPER_ENTRY_CODE, paper.code);
    Put16(bytes, at + PAPER_ENTRY_WIDTH, paper.width);
    Put16(bytes, at + PAPER_ENTRY_HEIGHT, paper.height);
    Put16(bytes, at + PAPER_ENTRY_PRINTABLE_WIDTH, PrintableHundredths(paper.width));
    Put16(bytes, at + PAPER_ENTRY_PRINTABLE_HEIGHT, PrintableHundredths(paper.height));
    PutText(bytes, at + kPaperNameAt, paper.name.substr(0, kPaperNameSize - 1));
  }
  return bytes;
}

constexpr auto kPaperTable = PaperTable();

const KvtResource kResources[] = {
    {RESOURCE_TYPE_MODEL_DATA, 1, kModel600.data(), kModel600.size()},
    {RESOURCE_TYPE_MODEL_DATA, 2, kModel1200.data(), kModel1200.size()},
    {RESOURCE_TYPE_PAPER_TABLE, RESOURCE_ID_PAPER_TABLE, kPaperTable.data(), kPaperTable.size()},
};

}  // namespace

extern "C" KVT_MODULE_EXPORT const KvtExportTable kvt_export_table = {
    kKvtExportMagic, 1, 1, 1, 0, nullptr, sizeof kResources / sizeof kResources[0], kResources,
};
