// The run paths of every program and library the build makes: their own folder alone. An empty
// or relative entry would make the loader look in whatever folder a process happens to run in,
// and one beside the file's folder (../lib/kvt) in a folder near a copy of the program; anyone
// may have put a library of the same name there.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

template <typename T>
bool Read(const std::string& bytes, std::uint64_t offset, T* out) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
  std::memcpy(out, bytes.data() + offset, sizeof(T));
  return true;
}

// The run path entries (DT_RUNPATH and DT_RPATH) of a 64-bit ELF file; false when it is none.
bool RunPaths(const fs::path& file, std::vector<std::string>* texts) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  Elf64_Ehdr header;
  if (!Read(bytes, 0, &header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64) {
    return false;
  }
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (!Read(bytes, header.e_phoff + i * sizeof(Elf64_Phdr), &segments[i])) return false;
  }
  auto fileOffset = [&](std::uint64_t address, std::uint64_t* offset) {
    for (const Elf64_Phdr& s : segments) {
      if (s.p_type == PT_LOAD && address >= s.p_vaddr && address < s.p_vaddr + s.p_filesz) {
        *offset = address - s.p_vaddr + s.p_offset;
        return true;
      }
    }
    return false;
  };
  for (const Elf64_Phdr& s : segments) {
    if (s.p_type != PT_DYNAMIC) continue;
    std::uint64_t strings = 0;
    std::vector<std::uint64_t> pathOffsets;
    for (std::uint64_t at = s.p_offset; at + sizeof(Elf64_Dyn) <= s.p_offset + s.p_filesz;
         at += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry;
      if (!Read(bytes, at, &entry) || entry.d_tag == DT_NULL) break;
      if (entry.d_tag == DT_STRTAB && !fileOffset(entry.d_un.d_ptr, &strings)) return false;
      if (entry.d_tag == DT_RUNPATH || entry.d_tag == DT_RPATH) {
        pathOffsets.push_back(entry.d_un.d_val);
      }
    }
    for (std::uint64_t offset : pathOffsets) {
      if (strings + offset >= bytes.size()) return false;
      texts->emplace_back(bytes.c_str() + strings + offset);
    }
  }
  return true;
}

TEST(RunPaths, BuiltProgramsAndLibrariesSearchTheirOwnFolderAlone) {
  int examined = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(KVT_BIN_DIR)) {
    if (!entry.is_regular_file()) continue;
    std::vector<std::string> texts;
    if (!RunPaths(entry.path(), &texts)) continue;
    ++examined;
    for (const std::string& text : texts) {
      std::size_t start = 0;
      for (;;) {
        const std::size_t end = text.find(':', start);
        const std::string item = text.substr(start, end - start);
        // Slashes after $ORIGIN (the same folder) keep room for the installed run path.
        EXPECT_TRUE(item.starts_with("$ORIGIN") &&
                    item.find_first_not_of('/', sizeof "$ORIGIN" - 1) == std::string::npos)
            << entry.path().filename() << " has the run path \"" << text << "\"";
        if (end == std::string::npos) break;
        start = end + 1;
      }
    }
  }
  EXPECT_GT(examined, 0) << "no program or library in " << KVT_BIN_DIR;
}

}  // namespace
