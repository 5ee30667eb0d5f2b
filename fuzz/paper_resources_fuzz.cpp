// Fuzz target for the despooler's readers of the resource module's records (ModelData and
// PaperTable) and the paper-area arithmetic over what they accept. Input layout:
//   bytes 0-1  paper code (little-endian)     byte 2     unit flag
//   bytes 3-6  width and height (u16 each)    byte 7     length of the ModelData record
//   then the ModelData record (as many bytes as byte 7 says, or what is left), then the
//   PaperTable record (the rest).
// Each record is copied into a block of exactly its size, so that a read past it traps.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/byte_order.h"
#include "despool/paper_resources.h"

namespace kvt::fuzz {
namespace {

constexpr std::size_t kHeader = 8;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

void CheckArea(const PaperArea& area, std::uint16_t code) {
  Check(area.paperCode == code && area.reserved0 == 0 && area.reserved1 == 0);
}

}  // namespace
}  // namespace kvt::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kvt;
  using namespace kvt::fuzz;
  if (size < kHeader) return 0;
  const std::uint16_t code = LoadLe16(data);
  const std::uint8_t unitFlag = data[2];
  const std::uint16_t width = LoadLe16(data + 3);
  const std::uint16_t height = LoadLe16(data + 5);
  const std::size_t modelLength = std::min<std::size_t>(data[7], size - kHeader);
  const std::vector<unsigned char> modelBytes(data + kHeader, data + kHeader + modelLength);
  const std::vector<unsigned char> tableBytes(data + kHeader + modelLength, data + size);

  const auto model = ReadModelMetrics(modelBytes);
  const bool modelUsable = modelBytes.size() >= MODEL_DATA_MIN_SIZE &&
                           LoadLe16(modelBytes.data() + MODEL_DATA_HORIZONTAL_RESOLUTION) != 0 &&
                           LoadLe16(modelBytes.data() + MODEL_DATA_VERTICAL_RESOLUTION) != 0;
  Check(model.has_value() == modelUsable);

  const auto table = PaperTable::Open(tableBytes);
  if (table) {
    const std::uint64_t count = LoadLe32(tableBytes.data() + PAPER_TABLE_COUNT);
    Check(PAPER_TABLE_ENTRIES + count * PAPER_TABLE_ENTRY_SIZE <= tableBytes.size());
    Check(table->Divisor() != 0);
  }
  const auto entry = table ? table->Find(code) : std::nullopt;
  if (entry) Check(entry->code == code);

  if (model) {
    CheckArea(UserDefinedPaperArea(code, *model, unitFlag, width, height), code);
    if (table) {
      const PaperArea area = StandardPaperArea(code, *model, table->Divisor(), entry);
      CheckArea(area, code);
      if (!entry) Check(area.paperWidth == 0 && area.printableHeight == 0);
    }
  }
  return 0;
}
