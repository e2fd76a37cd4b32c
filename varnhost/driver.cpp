/*
 * Sorts driver files by name and loads them. DriverLibrary reads the file's ELF header and
 * compares its machine with this varnhost's before the system loader runs the file. It then loads
 * the file with dlopen and looks up each of the thirteen entry points at once, so a DriverLibrary
 * that was built has them all. Every failure becomes a LoadError that names the cause.
 */
#include "varnhost/driver.h"

#include <dlfcn.h>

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

// The ARM suffix is tested before the plain one, because "x_ARMV4.drv" also ends in ".drv".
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

DriverLibrary::DriverLibrary(const std::string& path) : path_(path), flavour_(FlavourOfFileName(path)) {
  try {
    elf_ = ReadElf(path);
  } catch (const ElfError& e) {
    throw LoadError(e.what());
  }
  if (elf_.machine != kSelfMachine) throw LoadError("driver built for another machine than this varnhost: " + path);
  // A name without a slash would be looked up on the library path, not in the current directory.
  const std::string where = path.find('/') == std::string::npos ? "./" + path : path;
  // RTLD_NOW resolves every symbol at load, so an unresolved import fails here and not during a
  // later driver call.
  handle_ = dlopen(where.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw LoadError(std::string("cannot load driver: ") + dlerror());
  for (const char* name : kEntryPointNames) EntryPoint(name);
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
