#include "varnhost/driver.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstdint>

#include "varnhost/trap.h"

namespace varnhost {
namespace {
const char* const kEntryPointNames[] = {
    "SvrGetProperty",    "SvrEnumPropertyValue",  "SvrSetProperty", "SvrDoHelp",     "SvrGetChannel",
    "SvrEditProperty",   "SvrEditCustomProperty", "SvrInitDevSet",  "SvrInitDevRun", "SvrExitDevRun",
    "SvrCollectDevData", "SvrDevIOCtrl",          "SvrGetDevInfo"};

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
}  // namespace

Flavour FlavourOfFileName(const std::string& path) {
  if (EndsWith(path, ".dll")) return Flavour::Configuration;
  if (EndsWith(path, "_ARMV4.drv")) return Flavour::Arm;
  if (EndsWith(path, ".drv")) return Flavour::X86;
  throw LoadError("not a driver file name (expected *.dll or *.drv): " + path);
}

const char* FlavourName(Flavour flavour) {
  switch (flavour) {
    case Flavour::Configuration: return "configuration";
    case Flavour::X86: return "x86";
    default: return "arm";
  }
}

namespace {

// What the file is, in words: "a configuration build (x86-64)".
std::string Content(const ElfInfo& elf) {
  const std::string machine = elf.machine == Machine::X86_64 ? "x86-64"
                              : elf.machine == Machine::X86  ? "32-bit x86"
                              : elf.machine == Machine::Arm  ? "ARM"
                                                             : "an unknown machine";
  const std::string mark = elf.flavourMark ? *elf.flavourMark : "";
  const std::string build = mark == "configuration" ? "a configuration build"
                            : mark == "x86"         ? "an x86 runtime build"
                            : mark == "arm"         ? "an ARM runtime build"
                                                    : "a file without a build mark";
  return build + " (" + machine + ")";
}

// The name says the flavour; the file itself must be that flavour's build, for that flavour's
// machine: configuration builds for x86-64, x86 runtime builds for 32-bit x86, ARM runtime builds
// for ARM. A file whose name and content disagree is refused before anything of it runs.
void CheckFlavour(const std::string& path, Flavour flavour, const ElfInfo& elf) {
  const char* word = flavour == Flavour::Configuration ? "configuration" : flavour == Flavour::X86 ? "x86" : "arm";
  const Machine machine = flavour == Flavour::Configuration ? Machine::X86_64
                          : flavour == Flavour::X86         ? Machine::X86
                                                            : Machine::Arm;
  if (elf.flavourMark == std::string(word) && elf.machine == machine) return;
  const std::string named = flavour == Flavour::Configuration ? "a configuration build (x86-64)"
                            : flavour == Flavour::X86         ? "an x86 runtime build (32-bit x86)"
                                                              : "an ARM runtime build (ARM)";
  throw LoadError("the file name says " + named + ", the file is " + Content(elf) + ": " + path);
}

// The addresses of a loaded object's executable segments.
struct CodeRange {
  uintptr_t base = 0, begin = UINTPTR_MAX, end = 0;
};
int FindCode(dl_phdr_info* info, size_t, void* data) {
  auto* range = static_cast<CodeRange*>(data);
  if (info->dlpi_addr != range->base) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_X)) continue;
    range->begin = std::min<uintptr_t>(range->begin, info->dlpi_addr + segment.p_vaddr);
    range->end = std::max<uintptr_t>(range->end, info->dlpi_addr + segment.p_vaddr + segment.p_memsz);
  }
  return 1;
}

}  // namespace

DriverLibrary::DriverLibrary(const std::string& path) : path_(path), flavour_(FlavourOfFileName(path)) {
  try {
    elf_ = ReadElf(path);
  } catch (const ElfError& e) {
    throw LoadError(e.what());
  }
  CheckFlavour(path, flavour_, elf_);
  if (elf_.machine != kSelfMachine) throw LoadError("driver built for another machine than this varnhost: " + path);
  // A name without a slash would be looked up on the library path, not in the current directory.
  const std::string where = path.find('/') == std::string::npos ? "./" + path : path;
  handle_ = dlopen(where.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw LoadError(std::string("cannot load driver: ") + dlerror());
  for (const char* name : kEntryPointNames) EntryPoint(name);
  // Where the driver's code lies, for the watchdog.
  Dl_info self{};
  if (dladdr(EntryPoint("SvrGetProperty"), &self) != 0) {
    CodeRange range;
    range.base = reinterpret_cast<uintptr_t>(self.dli_fbase);
    dl_iterate_phdr(FindCode, &range);
    if (range.begin < range.end) SetDriverCode(range.begin, range.end);
  }
}

DriverLibrary::~DriverLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

void* DriverLibrary::EntryPoint(const char* name) const {
  void* symbol = dlsym(handle_, name);
  if (symbol == nullptr) throw LoadError(std::string("entry point ") + name + " missing in " + path_);
  return symbol;
}

}  // namespace varnhost
