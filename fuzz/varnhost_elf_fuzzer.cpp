// varnhost's reader of driver files under the fuzzer: the input is a driver file (the corpus holds
// real ones from dist/, the fuzzer damages them). Reading its machine, flavour mark and exports
// must end in an answer or a one-line error, never a read outside the file. Loading the file with
// the system loader is not fuzzed here: varnhost does that in a child process first.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "varnhost/core/elf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/varnhost_elf_fuzzer." + std::to_string(getpid()) + ".dll";
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size != 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
  try {
    const varnhost::ElfInfo info = varnhost::ReadElf(path);
    if (info.bits != 32 && info.bits != 64) std::abort();
  } catch (const varnhost::ElfError& e) {
    const std::string what = e.what();
    if (what.empty() || what.find('\n') != std::string::npos) std::abort();
  }
  std::remove(path.c_str());
  return 0;
}
