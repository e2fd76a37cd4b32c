// A reader of the ELF dynamic symbol table for both classes (ELF32 for ARM and 32-bit x86, ELF64 for
// x86-64).
// Small enough to keep here: the ARM build of varnhost reads the same tables under emulation.
#include "varnhost/core/elf.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace varnhost {
namespace {

// Notes: a name size, a descriptor size and a type, then the name and the descriptor, each padded
// to four bytes. The flavour mark is the note of owner "VARN" and type 1.
void ReadNotes(const char* notes, uint64_t size, ElfInfo& info) {
  uint64_t at = 0;
  auto aligned = [](uint64_t n) { return (n + 3) & ~uint64_t(3); };
  // The end check below keeps at within size, so size - at cannot wrap; fewer than 12 bytes left
  // ends the loop.
  while (size - at >= 12) {
    uint32_t header[3];
    std::memcpy(header, notes + at, sizeof header);
    // Offsets within the section: a name size of 5 pads to 8, so the descriptor starts 20 bytes
    // after the note.
    const uint64_t name = at + 12, descriptor = name + aligned(header[0]), end = descriptor + aligned(header[1]);
    if (end > size || descriptor > size) throw ElfError("damaged ELF note");
    // A size of 5 and a 5-byte compare include the terminating NUL of "VARN", so longer owners
    // such as "VARNX" do not match.
    if (header[0] == 5 && header[2] == 1 && std::memcmp(notes + name, "VARN", 5) == 0)
      info.flavourMark = std::string(notes + descriptor, strnlen(notes + descriptor, header[1]));
    at = end;
  }
}

template <class Ehdr, class Shdr, class Sym>
ElfInfo ReadTables(const std::string& bytes, unsigned char (*bindOf)(unsigned char)) {
  auto at = [&](uint64_t offset, uint64_t size) {
    // Written as a subtraction so offset plus size cannot overflow; every read of the file goes
    // through this check.
    if (offset > bytes.size() || size > bytes.size() - offset) throw ElfError("truncated ELF file");
    return bytes.data() + offset;
  };
  Ehdr eh;
  std::memcpy(&eh, at(0, sizeof eh), sizeof eh);
  ElfInfo info;
  switch (eh.e_machine) {
    case EM_X86_64: info.machine = Machine::X86_64; break;
    case EM_386: info.machine = Machine::X86; break;
    case EM_ARM: info.machine = Machine::Arm; break;
    default: info.machine = Machine::Other; break;
  }
  // Section headers are copied as an array of Shdr, so another entry size would misplace every
  // field.
  if (eh.e_shentsize != sizeof(Shdr)) throw ElfError("unexpected ELF section header size");
  std::vector<Shdr> sections(eh.e_shnum);
  if (!sections.empty())
    std::memcpy(sections.data(), at(eh.e_shoff, sizeof(Shdr) * eh.e_shnum), sizeof(Shdr) * eh.e_shnum);
  for (const Shdr& s : sections) {
    if (s.sh_type == SHT_NOTE) ReadNotes(at(s.sh_offset, s.sh_size), s.sh_size, info);
    if (s.sh_type != SHT_DYNSYM) continue;
    if (s.sh_link >= sections.size()) throw ElfError("bad ELF string table link");
    const Shdr& strtab = sections[s.sh_link];
    const char* names = at(strtab.sh_offset, strtab.sh_size);
    // An entry size of 0 gives no symbols instead of a division by zero.
    const size_t count = s.sh_entsize ? s.sh_size / s.sh_entsize : 0;
    // Entry 0 of a symbol table is the reserved null symbol.
    for (size_t i = 1; i < count; ++i) {
      Sym sym;
      std::memcpy(&sym, at(s.sh_offset + i * s.sh_entsize, sizeof sym), sizeof sym);
      const unsigned bind = bindOf(sym.st_info);
      // Undefined symbols are imports and local ones are not exported; a name offset outside the
      // string table is skipped.
      if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK) || sym.st_name >= strtab.sh_size)
        continue;
      // strnlen stops at the string table's end when a name has no NUL.
      info.exports.emplace_back(names + sym.st_name, strnlen(names + sym.st_name, strtab.sh_size - sym.st_name));
    }
  }
  // Sorted and without duplicates, so a name exported by two symbols appears once.
  std::sort(info.exports.begin(), info.exports.end());
  info.exports.erase(std::unique(info.exports.begin(), info.exports.end()), info.exports.end());
  return info;
}

// Passed as function pointers so one template serves both classes.
unsigned char Bind32(unsigned char i) { return ELF32_ST_BIND(i); }
unsigned char Bind64(unsigned char i) { return ELF64_ST_BIND(i); }

}  // namespace

ElfInfo ReadElf(const std::string& path) {
  std::error_code error;
  // The error_code overload does not throw; a directory would otherwise open as a stream on Linux.
  if (std::filesystem::is_directory(path, error)) throw ElfError("not a driver file but a directory: " + path);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ElfError("no such file: " + path);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0)
    throw ElfError("not a driver (no ELF shared object): " + path);
  // Headers are copied byte for byte into native structs, so only little-endian files are read.
  if (bytes[EI_DATA] != ELFDATA2LSB) throw ElfError("not a little-endian ELF file: " + path);
  ElfInfo info;
  if (bytes[EI_CLASS] == ELFCLASS32) {
    info = ReadTables<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(bytes, Bind32);
    // Set after the call because ReadTables returns a fresh ElfInfo.
    info.bits = 32;
    return info;
  }
  if (bytes[EI_CLASS] == ELFCLASS64) {
    info = ReadTables<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(bytes, Bind64);
    info.bits = 64;
    return info;
  }
  throw ElfError("unknown ELF class: " + path);
}

}  // namespace varnhost
