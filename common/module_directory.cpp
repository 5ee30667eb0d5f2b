// The module directory: the code-to-key table and the lookup through the driver's INI file.
#include "common/module_directory.h"

#include <array>
#include <cstring>

#include "platform/paths.h"
#include "platform/profile.h"

namespace kvt {
namespace {

// ModuleKey compares every code against this count before indexing the table, so a code of 90 or
// more yields null instead of a read past the array.
constexpr std::size_t kCodeCount = 90;  // codes 0 to 89; every code above has no key
// Used both as the size of the local buffer and as the limit handed to the profile reader, so the
// read stays within the buffer.
constexpr std::uint32_t kValueSize = 260;
// Asked of the reader as the default and compared with its answer: a key that is absent.
constexpr const char* kMissingValue = "Error";

// Keys are spelt exactly as the family's INI files spell them, "OutPutResouceNum" included.
constexpr std::array<const char*, kCodeCount> MakeKeyTable() {
  // The array is value-initialised, so every code not assigned below stays null (0, 3 to 5, 8, 9,
  // 15, 18, 23, 63, 64, 78, 83 and 84) and ModuleKey reports it as having no key.
  std::array<const char*, kCodeCount> keys{};
  keys[1] = "SplResourceModule";
  keys[2] = "UserIFModule";
  keys[6] = "CompressModule";
  keys[7] = "OutputModule";
  keys[10] = "OutputModule95";
  keys[11] = "QjbGenModule";
  keys[12] = "PtnGenModule";
  keys[13] = "NameDBModuleP";
  keys[14] = "NameDBModuleI";
  keys[16] = "DrvPageModule";
  keys[17] = "PrnPageModule";
  keys[19] = "CMTableData";
  keys[20] = "ColorTransModule";
  keys[21] = "PrnMonoModule";
  keys[22] = "DrvMonoModule";
  keys[24] = "Form3Module";
  keys[25] = "HelpFile";
  keys[26] = "HelpFileS";
  keys[27] = "IMMDModule";
  keys[28] = "JobConModule";
  keys[29] = "CfgFileI";
  keys[30] = "DatFileI";
  keys[31] = "UcfFileI";
  keys[32] = "WatFileI";
  keys[33] = "ReplayModuleI";
  keys[34] = "OutputModuleI";
  keys[35] = "UIModuleI";
  keys[36] = "UIRESModuleI";
  keys[37] = "UIRES2ModuleI";
  keys[38] = "UtilModuleI";
  keys[39] = "DispMsgModule";
  keys[40] = "PrnInfoModuleI";
  keys[41] = "PrnInfo2ModuleI";
  keys[42] = "PrnModelIDI";
  keys[43] = "UMDModule";
  keys[44] = "LangIDI";
  keys[45] = "STMModuleI";
  keys[46] = "STM2ModuleI";
  keys[47] = "ModelNameI";
  keys[48] = "ICMCheckSumI";
  keys[49] = "ProgressMeterI";
  keys[50] = "ExeNameI";
  keys[51] = "ManualSetData";
  keys[52] = "StampMarkData";
  keys[53] = "MNLFile";
  keys[54] = "STMFile";
  keys[55] = "TagData";
  keys[56] = "RAWHandlerModule";
  keys[57] = "PrePrnI";
  keys[58] = "PreviewUII";
  keys[59] = "PrePrnJobConI";
  keys[60] = "PrePrnUMRI";
  keys[61] = "PrePrnIMMDI";
  keys[62] = "PrePrnOutputI";
  keys[65] = "MWModule";
  keys[66] = "HalftoneEngineModule";
  keys[67] = "OutPutResource";
  keys[68] = "WaterMarkDialog";
  keys[69] = "InkDispControl";
  keys[70] = "OutPutResouceNum";
  keys[71] = "PreviewUI2I";
  keys[72] = "InfFileNameI";
  keys[73] = "STM3ModuleI";
  keys[74] = "KVWSRUN";
  keys[75] = "KVWSENV";
  keys[76] = "KVWSTMS";
  keys[77] = "KVWSRCV";
  keys[79] = "UMDModule95";
  keys[80] = "FreePaperData";
  keys[81] = "FRPFile";
  keys[82] = "UserIFModuleHighEnd";
  keys[85] = "StampResourceModule";
  keys[86] = "StampMarkDll";
  keys[87] = "IMMDMonoModule";
  keys[88] = "NameDBModuleMonoP";
  keys[89] = "OutputModuleI_QTRX3";
  return keys;
}

// Built at compile time, so lookups need no set-up at run time and the table never changes.
constexpr std::array<const char*, kCodeCount> kKeys = MakeKeyTable();

}  // namespace

const char* ModuleKey(std::uint16_t code) { return code < kCodeCount ? kKeys[code] : nullptr; }

// Example: "C:\drv\kv.ini" starts at 2 for the drive, then takes the backslash at index 2 (length
// 3) and the one at index 6 (length 7), so it returns 7 for "C:\drv\". "D:kv.ini" gives 2, and
// "kv.ini" gives 0.
std::size_t IniFolderLength(std::string_view iniPath) {
  std::size_t folderLength = 0;
  // The drive prefix counts only when the first byte is no lead byte; otherwise the ':' would be
  // the trail byte of a double-byte character.
  if (iniPath.size() >= 2 && iniPath[1] == ':' &&
      !plat::IsLeadByte(static_cast<unsigned char>(iniPath[0]))) {
    folderLength = 2;
  }
  // The scan runs forward from the start because a lead byte can only be recognised from the
  // start; a backward scan could not tell a trail byte from a separator. A lead byte in the last
  // position simply ends the loop.
  for (std::size_t i = 0; i < iniPath.size(); ++i) {
    const auto byte = static_cast<unsigned char>(iniPath[i]);
    if (plat::IsLeadByte(byte)) {
      ++i;  // its trail byte may look like a backslash but is part of the character
    } else if (byte == '\\' || byte == '/') {
      folderLength = i + 1;
    }
  }
  return folderLength;
}

bool GetModulePath(std::uint32_t /*reserved*/, std::uint16_t code, char* out, std::size_t outSize,
                   const char* iniPath) {
  // Every check comes before the first write to `out`, which is why a failure leaves it unchanged.
  if (out == nullptr || iniPath == nullptr) return false;
  const char* key = ModuleKey(code);
  if (key == nullptr) return false;

  char value[kValueSize] = {};
  // When the key is absent, the reader returns kMissingValue, so an absent key and a value that is
  // literally "Error" look the same and both fail.
  plat::GetProfileString(kModuleSection, key, kMissingValue, value, kValueSize, iniPath);
  if (std::strcmp(value, kMissingValue) == 0) return false;

  const std::size_t folderLength = IniFolderLength(iniPath);
  const std::size_t valueLength = std::strlen(value);
  // Uses `>=` so the terminator fits: a folder of 7 and a value of 12 need 20 bytes, so an
  // `outSize` of 19 fails.
  if (folderLength + valueLength >= outSize) return false;
  std::memcpy(out, iniPath, folderLength);
  // Copies the value together with its NUL, so `out` ends terminated right after the value.
  std::memcpy(out + folderLength, value, valueLength + 1);
  return true;
}

}  // namespace kvt
