// Every shipped driver file: exactly the thirteen entry points and nothing else, built for the
// machine its flavour runs on, and the 32-bit x86 runtime files within what a Pentium-class
// processor executes, with their port accesses inlined.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "support/varnhost_runner.h"

using namespace varntest;

namespace {

const std::set<std::string> kEntryPoints = {
    "SvrCollectDevData",    "SvrDevIOCtrl",  "SvrDoHelp",     "SvrEditCustomProperty", "SvrEditProperty",
    "SvrEnumPropertyValue", "SvrExitDevRun", "SvrGetChannel", "SvrGetDevInfo",         "SvrGetProperty",
    "SvrInitDevRun",        "SvrInitDevSet", "SvrSetProperty"};

// Lists the bare names (not paths) in Dist("") that end in ".dll" or ".drv", in readdir order; the
// size check skips a name that is only the suffix. An unreadable directory gives an empty list,
// which the tests that assert a non-empty list turn into a failure instead of a pass over nothing.
std::vector<std::string> ShippedFiles() {
  std::vector<std::string> files;
  // closedir is the deleter, so the directory is closed on every return; unique_ptr does not call
  // it when opendir returned null.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(Dist("").c_str()), closedir);
  if (!dir) return files;
  while (dirent* e = readdir(dir.get())) {
    const std::string name = e->d_name;
    if (name.size() > 4 &&
        (name.compare(name.size() - 4, 4, ".dll") == 0 || name.compare(name.size() - 4, 4, ".drv") == 0))
      files.push_back(name);
  }
  return files;
}

// The dynamic symbol table as binutils reads it: defined names only.
std::set<std::string> NmDefined(const std::string& path) {
  std::set<std::string> names;
  // When popen fails, nm holds null, the loop condition stops at once and an empty set is
  // returned; pclose runs only for a stream that was opened.
  std::unique_ptr<FILE, int (*)(FILE*)> nm(popen(("nm -D --defined-only '" + path + "'").c_str(), "r"), pclose);
  char line[512];
  while (nm && fgets(line, sizeof line, nm.get())) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    // An nm line reads "address type name", so the text after the last space is the symbol name; a
    // line with no space makes rfind return npos, npos + 1 wraps to 0 and the whole line is kept.
    names.insert(l.substr(l.rfind(' ') + 1));
  }
  return names;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Every .drv except the _ARMV4 flavour is a 32-bit x86 runtime build; .dll files are the 64-bit
// configuration builds, as the header test requires.
bool IsX86Runtime(const std::string& file) { return EndsWith(file, ".drv") && !EndsWith(file, "_ARMV4.drv"); }

// A command's standard output.
std::string Output(const std::string& command) {
  // Reads until fread returns 0; the command's exit status goes to pclose and is dropped, so a
  // failing command yields whatever it printed, possibly nothing.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  char buffer[65536];
  size_t n;
  while (pipe && (n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
  return out;
}

// Each function of a file's code, as objdump disassembles it: its instructions, mnemonic first.
std::map<std::string, std::vector<std::string>> Functions(const std::string& path) {
  // A line that does not start with a space and has " <" before ">:" is a symbol header whose name
  // opens a new list; instruction lines start with a space and carry "address:\t" before the text.
  // Lines before the first header are skipped, and a name seen twice appends to the same list.
  std::map<std::string, std::vector<std::string>> functions;
  std::istringstream lines(Output("objdump -d --no-show-raw-insn '" + path + "'"));
  std::vector<std::string>* current = nullptr;
  for (std::string line; std::getline(lines, line);) {
    const size_t open = line.find(" <"), close = line.rfind(">:");
    if (open != std::string::npos && close != std::string::npos && close > open && line[0] != ' ') {
      // For "1000 <f>:", open is 4 and close is 7, so the name starts at 6 and is 7 - 4 - 2 = 1
      // character long: "f".
      current = &functions[line.substr(open + 2, close - open - 2)];
      continue;
    }
    const size_t tab = line.find(":\t");
    if (current == nullptr || tab == std::string::npos || line[0] != ' ') continue;
    std::string instruction = line.substr(tab + 2);
    // Empty texts and "(bad)" decodings are dropped so that data bytes objdump could not decode
    // are neither checked nor counted.
    if (!instruction.empty() && instruction.find("(bad)") == std::string::npos) current->push_back(instruction);
  }
  return functions;
}

// Everything up to the first space; with no space, find gives npos and the whole instruction is
// returned.
std::string Mnemonic(const std::string& instruction) { return instruction.substr(0, instruction.find(' ')); }

// Instructions beyond the i586 set that a compiler or its libraries could slip in: conditional moves
// and the P6 compares, long NOPs, SSE and MMX registers, fences and fast system calls.
bool BeyondPentium(const std::string& instruction) {
  const std::string m = Mnemonic(instruction);
  // rfind(prefix, 0) == 0 is a starts-with test, so "cmov" covers cmovne and cmovbe, and
  // "prefetch" covers every prefetch variant.
  for (const char* prefix : {"cmov", "fcmov", "fcomi", "fucomi", "nopw", "nopl", "sysenter", "sysexit", "lfence",
                             "mfence", "sfence", "prefetch", "movnti", "clflush", "pause", "ud1"})
    if (m.rfind(prefix, 0) == 0) return true;
  // Registers are searched for in the whole instruction text, so an SSE or MMX operand is caught
  // whatever the mnemonic is.
  for (const char* reg : {"%xmm", "%ymm", "%zmm", "%mm"})
    if (instruction.find(reg) != std::string::npos) return true;
  return false;
}

bool IsPortInstruction(const std::string& instruction) {
  const std::string m = Mnemonic(instruction);
  // Only the plain IN and OUT forms count: the string forms such as insb or outsl have other
  // mnemonics and fail every comparison.
  return m == "in" || m == "out" || m == "inb" || m == "inw" || m == "inl" || m == "outb" || m == "outw" || m == "outl";
}

// The two header fields the machine test compares; operator== and operator<< let EXPECT_EQ compare
// them and print them on failure.
struct ElfHeader {
  int elfClass = 0, machine = 0;
  bool operator==(const ElfHeader& o) const { return elfClass == o.elfClass && machine == o.machine; }
};
std::ostream& operator<<(std::ostream& out, const ElfHeader& h) {
  return out << "class " << h.elfClass << ", machine " << h.machine;
}
ElfHeader ReadHeader(const std::string& path) {
  unsigned char bytes[20] = {};
  std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(bytes), sizeof bytes);
  // Byte 4 is the ELF class (1 for 32-bit, 2 for 64-bit) and bytes 18-19 are the little-endian
  // machine field, so bytes 0x28 0x00 give 40. A missing or short file leaves zeros, and class 0
  // matches no expected header.
  return {bytes[4], bytes[18] | bytes[19] << 8};
}

}  // namespace

TEST(Exports, EveryShippedFileIsBuiltForTheMachineItsFlavourRunsOn) {
  const ElfHeader desktop = {2, 62}, x86 = {1, 3}, arm = {1, 40};  // ELF64 x86-64; ELF32 80386; ELF32 ARM
  const auto files = ShippedFiles();
  // An empty list would let the loop pass without checking anything.
  ASSERT_FALSE(files.empty());
  for (const std::string& file : files)
    EXPECT_EQ(ReadHeader(Dist(file)), EndsWith(file, ".dll")         ? desktop
                                      : EndsWith(file, "_ARMV4.drv") ? arm
                                                                     : x86)
        << file;
}

TEST(Exports, ThirtyTwoBitRuntimeFilesStayWithinThePentiumSetAndInlineEveryPortAccess) {
  int checked = 0;
  for (const std::string& file : ShippedFiles()) {
    if (!IsX86Runtime(file)) continue;
    ++checked;
    int portInstructions = 0;
    for (const auto& [function, instructions] : Functions(Dist(file))) {
      int ports = 0;
      for (const std::string& instruction : instructions) {
        EXPECT_FALSE(BeyondPentium(instruction)) << file << " <" << function << ">: " << instruction;
        // The bool adds 0 or 1.
        ports += IsPortInstruction(instruction);
      }
      portInstructions += ports;
      // A port access wrapped in a function of its own would be a call around every access.
      if (ports > 0) {
        // A function of eight or fewer instructions that holds a port access is taken to be a
        // wrapper called around every access.
        EXPECT_GT(instructions.size(), 8u) << file << " <" << function << "> wraps a port access";
      }
    }
    // The file must reach its board through port instructions rather than only through calls to a
    // library.
    EXPECT_GT(portInstructions, 0) << file << ": the x86 runtime build reaches its board through the port instructions";
  }
  // Ensures at least one x86 runtime file was present and checked.
  EXPECT_GT(checked, 0);
}

TEST(Exports, EveryShippedFileExportsTheThirteenEntryPointsOnly) {
  const auto files = ShippedFiles();
  ASSERT_FALSE(files.empty());
  for (const std::string& file : files) {
    // Checked twice: by nm's static view of the file and by the host after it loads the file with
    // no calls.
    EXPECT_EQ(NmDefined(Dist(file)), kEntryPoints) << file;
    const HostRun run = RunScript({{"driver", Dist(file)}, {"calls", Json::array()}});
    // ASSERT stops the test at the first file the host cannot load, since its answer would be
    // meaningless.
    ASSERT_EQ(run.status, 0) << file << ": " << run.err;
    // The vector built from the sorted set is in name order, which is the order the host's
    // "exports" answer must have.
    EXPECT_EQ(run.answer["exports"], Json(std::vector<std::string>(kEntryPoints.begin(), kEntryPoints.end()))) << file;
  }
}

TEST(Exports, TheFlavourFollowsTheFileName) {
  for (const auto& [file, flavour] : std::vector<std::pair<std::string, std::string>>{{"Tavrel.dll", "configuration"},
                                                                                      {"TavrelE.drv", "x86"},
                                                                                      {"TavrelE_ARMV4.drv", "arm"},
                                                                                      {"Orbisk.drv", "x86"}}) {
    // Status is not asserted here, so a file that fails to load shows up as a flavour mismatch for
    // that file.
    const HostRun run = RunScript({{"driver", Dist(file)}, {"calls", Json::array()}});
    EXPECT_EQ(run.answer["flavour"], flavour) << file;
  }
}
