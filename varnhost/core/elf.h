// What the dynamic symbol table of a driver file exports, and which machine it was built for.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace varnhost {

struct ElfError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class Machine { X86_64, X86, Arm, Other };

// The machine this build of varnhost runs drivers of.
#if defined(__arm__)
constexpr Machine kSelfMachine = Machine::Arm;
#elif defined(__i386__)
constexpr Machine kSelfMachine = Machine::X86;
#else
constexpr Machine kSelfMachine = Machine::X86_64;
#endif

struct ElfInfo {
  Machine machine = Machine::Other;
  int bits = 0;  // 32 or 64: the ELF class
  // The flavour the build wrote into the file (a note of owner "VARN", type 1), if any.
  std::optional<std::string> flavourMark;
  std::vector<std::string> exports;  // defined global and weak symbols of the dynamic table, sorted
};

ElfInfo ReadElf(const std::string& path);  // ElfError when the file is missing or not an ELF object

}  // namespace varnhost
