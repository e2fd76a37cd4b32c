#include "varnhost/core/driver.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iostream>

#include "varnhost/core/trap.h"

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

// The system loader trusts the file it loads: a damaged hash table or relocation makes it fault, or
// stop the whole process with its own message. So the file is first loaded and resolved in a child
// process; what befell the child names the damage. Empty when the child loaded it, or when the
// loader refused it with an ordinary error (which the real load reports).
std::string DamageFoundByLoading(const std::string& where) {
  int out[2];
  if (pipe(out) != 0) return "";
  std::cout.flush();
  const pid_t child = fork();
  if (child < 0) {
    close(out[0]);
    close(out[1]);
    return "";
  }
  if (child == 0) {
    close(out[0]);
    dup2(out[1], 2);
    void* handle = dlopen(where.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) _exit(3);
    for (const char* name : kEntryPointNames) dlsym(handle, name);
    _exit(0);
  }
  close(out[1]);
  std::string said;
  char buffer[512];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) said.append(buffer, size_t(n));
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3)) return "";
  const std::string first = said.substr(0, said.find('\n'));
  if (WIFSIGNALED(status))
    return "the system loader died of signal " + std::to_string(WTERMSIG(status)) + " while loading it";
  return first.empty() ? "the system loader stopped with status " + std::to_string(WEXITSTATUS(status)) : first;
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
  // A damaged file can fault inside the loader, or make it end the process: that is reported, not a
  // silent death.
  const std::string damage = DamageFoundByLoading(where);
  if (!damage.empty()) throw LoadError("the driver file is damaged: " + damage + ": " + path);
  std::string missing;
  LoadGuarded(path, [&] {
    handle_ = dlopen(where.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) return;
    for (const char* name : kEntryPointNames)
      if (missing.empty() && dlsym(handle_, name) == nullptr) missing = name;
  });
  if (handle_ == nullptr) throw LoadError(std::string("cannot load driver: ") + dlerror());
  if (!missing.empty()) throw LoadError("entry point " + missing + " missing in " + path_);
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
