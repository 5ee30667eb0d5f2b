// Readers of the ModelData and PaperTable copies and the paper-area arithmetic.
#include "despool/paper_resources.h"

#include "common/byte_order.h"

namespace kvt {
namespace {

constexpr std::uint32_t kTenthsOfMillimetrePerInch = 254;

}  // namespace

std::optional<ModelMetrics> ReadModelMetrics(std::span<const unsigned char> record) {
  // The size check comes before any load, so every fixed offset read below lies inside the copy.
  if (record.size() < MODEL_DATA_MIN_SIZE) return std::nullopt;
  const unsigned char* bytes = record.data();
  ModelMetrics model;
  model.horizontalResolution = LoadLe16(bytes + MODEL_DATA_HORIZONTAL_RESOLUTION);
  model.verticalResolution = LoadLe16(bytes + MODEL_DATA_VERTICAL_RESOLUTION);
  // Dividing by a zero resolution has no meaning: such a record counts as missing.
  if (model.horizontalResolution == 0 || model.verticalResolution == 0) return std::nullopt;
  // Each 16-bit margin is widened before the sum, so even two margins of 65535 add to 131070
  // without wrapping.
  model.horizontalMargins = std::uint32_t{LoadLe16(bytes + MODEL_DATA_HORIZONTAL_MARGIN_1)} +
                            LoadLe16(bytes + MODEL_DATA_HORIZONTAL_MARGIN_2);
  model.verticalMargins = std::uint32_t{LoadLe16(bytes + MODEL_DATA_VERTICAL_MARGIN_1)} +
                          LoadLe16(bytes + MODEL_DATA_VERTICAL_MARGIN_2);
  return model;
}

std::optional<PaperTable> PaperTable::Open(std::span<const unsigned char> bytes) {
  // This check keeps `bytes.size() - PAPER_TABLE_ENTRIES` below from underflowing.
  if (bytes.size() < PAPER_TABLE_ENTRIES) return std::nullopt;
  const std::uint64_t count = LoadLe32(bytes.data() + PAPER_TABLE_COUNT);
  // The count is widened to 64 bits, so a huge stored count cannot wrap the product into a small
  // value that would pass the length check.
  const std::uint64_t entryBytes = count * PAPER_TABLE_ENTRY_SIZE;
  if (entryBytes > bytes.size() - PAPER_TABLE_ENTRIES) return std::nullopt;
  PaperTable table;
  table.divisor_ = LoadLe16(bytes.data() + PAPER_TABLE_DIVISOR);
  if (table.divisor_ == 0) return std::nullopt;
  // Bytes after the last counted entry are ignored. The span does not own them, so the caller's
  // buffer must outlive the table.
  table.entries_ = bytes.subspan(PAPER_TABLE_ENTRIES, static_cast<std::size_t>(entryBytes));
  return table;
}

std::optional<PaperEntry> PaperTable::Find(std::uint16_t code) const {
  // Entries are scanned in table order, so a code that appears twice resolves to its first entry.
  for (std::size_t at = 0; at < entries_.size(); at += PAPER_TABLE_ENTRY_SIZE) {
    const unsigned char* entry = entries_.data() + at;
    if (LoadLe16(entry + PAPER_ENTRY_CODE) != code) continue;
    return PaperEntry{code, LoadLe16(entry + PAPER_ENTRY_WIDTH),
                      LoadLe16(entry + PAPER_ENTRY_HEIGHT),
                      LoadLe16(entry + PAPER_ENTRY_PRINTABLE_WIDTH),
                      LoadLe16(entry + PAPER_ENTRY_PRINTABLE_HEIGHT)};
  }
  return std::nullopt;
}

bool IsUserDefinedPaper(std::uint16_t code) {
  // One exact code and every code from PAPER_CODE_USER_DEFINED_FROM upward count as user-defined.
  return code == PAPER_CODE_USER_DEFINED || code >= PAPER_CODE_USER_DEFINED_FROM;
}

PaperArea UserDefinedPaperArea(std::uint16_t code, const ModelMetrics& model,
                               std::uint16_t unitFlag, std::uint16_t width,
                               std::uint16_t height) {
  // Hundredths of an inch become tenths of a millimetre, rounded to the nearest.
  const auto toTenths = [](std::uint16_t hundredths) {
    // Adding 50 before dividing by 100 rounds to the nearest tenth. For example, 850 hundredths
    // (8.5 in) gives (215900 + 50) / 100 = 2159.
    return static_cast<std::uint16_t>((hundredths * kTenthsOfMillimetrePerInch + 50) / 100);
  };
  PaperArea area{};
  area.paperWidth = unitFlag == 1 ? width : toTenths(width);
  area.paperHeight = unitFlag == 1 ? height : toTenths(height);
  // The margins in dots become tenths of a millimetre through the resolution, truncating. For
  // example, 100 dots at 600 dpi gives 25400 / 600 = 42, so a 2159-wide paper has 2117 printable.
  area.printableWidth = static_cast<std::uint16_t>(
      area.paperWidth -
      model.horizontalMargins * kTenthsOfMillimetrePerInch / model.horizontalResolution);
  area.printableHeight = static_cast<std::uint16_t>(
      area.paperHeight -
      model.verticalMargins * kTenthsOfMillimetrePerInch / model.verticalResolution);
  area.paperCode = code;
  return area;
}

PaperArea StandardPaperArea(std::uint16_t code, const ModelMetrics& model, std::uint16_t divisor,
                            const std::optional<PaperEntry>& entry) {
  PaperArea area{};
  area.paperCode = code;
  // Without a table entry the caller gets zero lengths, which makes a missing paper easy to
  // detect.
  if (!entry) return area;
  // Both printable lengths pass through device dots at the horizontal resolution, as the
  // driver family has always computed them; the arithmetic is unsigned 32-bit.
  const std::uint32_t horizontalDots =
      std::uint32_t{entry->printableWidth} * model.horizontalResolution / divisor;
  const std::uint32_t verticalDots =
      std::uint32_t{entry->printableHeight} * model.horizontalResolution / divisor;
  area.paperWidth = entry->width;
  area.paperHeight = entry->height;
  // For example, printableWidth 800 with divisor 100 at 600 dpi gives 800 * 600 / 100 = 4800 dots,
  // then 4800 * 254 / 600 = 2032 tenths of a millimetre.
  area.printableWidth = static_cast<std::uint16_t>(horizontalDots * kTenthsOfMillimetrePerInch /
                                                   model.horizontalResolution);
  area.printableHeight = static_cast<std::uint16_t>(verticalDots * kTenthsOfMillimetrePerInch /
                                                    model.verticalResolution);
  return area;
}

}  // namespace kvt
