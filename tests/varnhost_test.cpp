// varnhost itself: the trap of every access form, the clocks, scripted reads, crash containment,
// and clear errors for bad input. Driven through a test-only probe driver.
#include <elf.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/varnhost_runner.h"

using namespace varntest;

namespace {

// Builds a script object with the driver path, the call list and any extra top-level keys. The
// extras are copied last, so a key such as "calls" given in extra would replace the one built
// here. The default empty object adds nothing.
Json ProbeScript(const std::string& file, const std::vector<Json>& calls, const Json& extra = Json::object()) {
  Json s = {{"driver", TestDriver(file)}, {"calls", calls}};
  for (const auto& item : extra.items()) s[item.key()] = item.value();
  return s;
}

// An SvrDevIOCtrl call whose command text picks what the probe does ("registers", "segv", "hang",
// "sleep" and so on). kCollect is a bare SvrCollectDevData call with no other fields.
Json Command(const std::string& text) { return {{"call", "SvrDevIOCtrl"}, {"command", text}}; }
const Json kCollect = {{"call", "SvrCollectDevData"}};

// The probe on each machine: x86-64 (as a configuration build), 32-bit x86, ARM.
class ProbeBuilds : public ::testing::TestWithParam<const char*> {};
// Each TEST_P on ProbeBuilds runs once per file name, so three times: once per machine build of
// the probe.
INSTANTIATE_TEST_SUITE_P(EveryMachine, ProbeBuilds, ::testing::Values("Probe.dll", "ProbeE.drv", "ProbeE_ARMV4.drv"));
class X86ProbeBuilds : public ::testing::TestWithParam<const char*> {};
// Only the two x86 builds. The ARM build has no port instructions and gets its own memory-access
// test below.
INSTANTIATE_TEST_SUITE_P(BothX86Machines, X86ProbeBuilds, ::testing::Values("Probe.dll", "ProbeE.drv"));

}  // namespace

TEST_P(X86ProbeBuilds, TrapDecodesEveryPortInstructionForm) {
  // Scripted reads per port. A port's values are returned in order and the last one repeats.
  // Without "width" the entry is a byte port: 0x61 shows up as In(8, ...). Ports that are not
  // listed read as all ones at the access width, as 0x62 and 0x64 show below.
  const Json reads = {{{"port", 0x61}, {"values", {0x42, 0x43}}},
                      {{"port", 0x300}, {"values", {0x12}}},
                      {{"port", 0x302}, {"width", 16}, {"values", {0x3456}}},
                      {{"port", 0x304}, {"width", 32}, {"values", {0x789ABCDE}}}};
  // Two collect passes, so the second pass can show that the scripted lists continue across calls
  // instead of restarting.
  const HostRun run =
      RunScript(ProbeScript(GetParam(), {kCollect, kCollect}, {{"bus", {{"reads", reads}}}, {"values", 12}}));
  ASSERT_EQ(run.status, 0) << run.err;
  const Json& pass = run.Call(0);
  EXPECT_EQ(pass["result"], 7);
  // The events must match in this exact order: six reads, then six writes, one of each width at
  // low and at higher port numbers.
  EXPECT_EQ(PortEvents(pass),
            Json({In(8, 0x61, 0x42), In(16, 0x62, 0xFFFF), In(32, 0x64, 0xFFFFFFFFu), In(8, 0x300, 0x12),
                  In(16, 0x302, 0x3456), In(32, 0x304, 0x789ABCDE), Out(8, 0x80, 0x11), Out(16, 0x82, 0x2222),
                  Out(32, 0x84, 0x44444444), Out(8, 0x310, 0x55), Out(16, 0x312, 0x6666), Out(32, 0x314, 0x77777777)}));
  // Every x86 event is reported as trapped through the port path. The ARM test expects "memory"
  // instead.
  for (const Json& e : pass["io"]) EXPECT_EQ(e["via"], "io");
  // A byte read replaces AL only, a word read AX only; the registers resume as the CPU leaves them.
  EXPECT_EQ(pass["values"][0], double(0xABCD1242u));
  EXPECT_EQ(pass["values"][1], double(0xABCDFFFFu));
  // A 32-bit read replaces the whole register, so nothing of the old value survives.
  EXPECT_EQ(pass["values"][2], double(0xFFFFFFFFu));
  EXPECT_EQ(pass["values"][5], double(0x789ABCDE));
  // In the second pass, port 0x61 yields its second scripted value, 0x43, under the same preserved
  // upper bits.
  EXPECT_EQ(run.Call(1)["values"][0], double(0xABCD1243u)) << "the scripted list goes on";
  // io[3] is the second pass's read of 0x300. Its list held only 0x12, so that value is returned
  // again.
  EXPECT_EQ(run.Call(1)["io"][3]["value"], 0x12) << "and its last value repeats";
}

TEST_P(X86ProbeBuilds, EveryRegisterSurvivesATrappedAccess) {
  // 32-bit varnhost returns from its trap by its own path into the kernel: the same registers must come back.
  const HostRun run = RunScript(ProbeScript(GetParam(), {Command("registers")}));
  ASSERT_EQ(run.status, 0) << run.err;
  // The probe checks its registers and returns one result. The streamed message names which group
  // each failure result stands for.
  EXPECT_EQ(run.Call(0)["result"], 9) << "101: general registers, 102: x87 stack, 104: carry flag";
  // The check runs around exactly one trapped read and one trapped write of port 0x300. The read
  // is unscripted, so it returns 0xFF.
  EXPECT_EQ(PortEvents(run.Call(0)), Json({In(8, 0x300, 0xFF), Out(8, 0x300, 0xFF)}));
}

// ARM has no port instructions, so the driver's loads and stores to the port range are trapped as
// memory accesses and reported in the same event form.
TEST(Trap, EveryLoadAndStoreFormOfArm) {
  const Json reads = {{{"port", 0x308}, {"values", {0x80}}},
                      {{"port", 0x30A}, {"width", 16}, {"values", {0x8001}}},
                      {{"port", 0x304}, {"width", 32}, {"values", {0x89ABCDEF}}}};
  const HostRun run =
      RunScript(ProbeScript("ProbeE_ARMV4.drv", {kCollect}, {{"bus", {{"reads", reads}}}, {"values", 12}}));
  ASSERT_EQ(run.status, 0) << run.err;
  const Json& pass = run.Call(0);
  // Unscripted ARM reads also come back as all ones at their width. The last write goes to 0x2F0,
  // below the read addresses.
  EXPECT_EQ(PortEvents(pass),
            Json({In(8, 0x301, 0xFF), In(16, 0x302, 0xFFFF), In(32, 0x304, 0x89ABCDEF), In(8, 0x308, 0x80),
                  In(16, 0x30A, 0x8001), In(8, 0x30C, 0xFF), In(8, 0x310, 0xFF), In(8, 0x320, 0xFF),
                  Out(8, 0x340, 0x55), Out(16, 0x342, 0x6666), Out(32, 0x344, 0x77777777), Out(8, 0x2F0, 0x88)}));
  for (const Json& e : pass["io"]) EXPECT_EQ(e["via"], "memory");
  // 0x80 read as a signed byte is sign-extended into the 32-bit register, giving 0xFFFFFF80. The
  // halfword case works the same way: 0x8001 becomes 0xFFFF8001.
  EXPECT_EQ(pass["values"][3], double(0xFFFFFF80u)) << "signed byte load";
  EXPECT_EQ(pass["values"][4], double(0xFFFF8001u)) << "signed halfword load";
  // The post-indexed load read 0x310, but the base register afterwards holds 0x312: the offset is
  // added after the access. The pre-indexed load read 0x320 and left 0x320 in the base.
  EXPECT_EQ(pass["values"][8], double(0x312)) << "post-indexed write-back";
  EXPECT_EQ(pass["values"][9], double(0x320)) << "pre-indexed write-back";
}

TEST_P(ProbeBuilds, CrashesAreReportedWithTheCallAndWhatRanBefore) {
  // Three ways to die: a segmentation fault, an illegal instruction and an abort. Each gets a
  // fresh varnhost. In every script, the help call runs before the crash and the collect call
  // after it never runs.
  for (const char* crash : {"segv", "ill", "abort"}) {
    const HostRun run = RunScript(ProbeScript(GetParam(), {{{"call", "SvrDoHelp"}}, Command(crash), kCollect}));
    EXPECT_NE(run.status, 0) << crash;
    // The error must name the call that crashed, in a single line, with a non-zero exit.
    EXPECT_NE(run.err.find("driver crashed during SvrDevIOCtrl"), std::string::npos) << crash << ": " << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    // The answer printed to standard output keeps what finished before the crash: just the help
    // call, plus an error field naming the call.
    ASSERT_TRUE(run.answer.is_object()) << run.out;
    EXPECT_EQ(run.answer["calls"].size(), 1u);
    EXPECT_EQ(run.answer["calls"][0]["topic"], "Probe");
    EXPECT_NE(run.answer["error"].get<std::string>().find("SvrDevIOCtrl"), std::string::npos);
  }
}

TEST_P(ProbeBuilds, AHungCallAndARunawayCallAreEndedWithAReason) {
  // The one-second watchdog stops the hung call. The message must not call it a crash, because
  // nothing faulted.
  HostRun run = RunScript(ProbeScript(GetParam(), {Command("hang")}), {"--watchdog", "1"});
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.err.find("SvrDevIOCtrl: the call did not return within 1 s and was stopped"), std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("crashed"), std::string::npos) << "nothing faulted: " << run.err;
  // No watchdog here: how long two million trapped accesses take depends on the machine and its load.
  run = RunScript(ProbeScript(GetParam(), {Command("flood")}), {"--watchdog", "0"});
  EXPECT_NE(run.status, 0);
  // The runaway call is ended by counting bus events instead of by time: at 2,000,000 accesses and
  // waits in one call.
  EXPECT_NE(run.err.find("SvrDevIOCtrl: stopped after 2000000 bus events (accesses and waits) in one call"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("crashed"), std::string::npos) << "nothing faulted: " << run.err;
}

// A call held up outside the driver's code (in the C library: a jump from there could leave it half
// way through its work) is not jumped out of: once it is past its time, the process ends in one line.
TEST_P(ProbeBuilds, ACallStuckOutsideTheDriverEndsTheProcessInOneLine) {
  const HostRun run = RunScript(ProbeScript(GetParam(), {Command("stuck")}), {"--watchdog", "1"});
  // Exit status 3 sets this case apart from the crash and stop statuses. Standard error must match
  // this exact line, and no answer is printed at all.
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_EQ(run.err,
            "varnhost: SvrDevIOCtrl: the call did not return within 1 s and cannot be stopped where it is (outside "
            "the driver's code): varnhost ends\n");
  EXPECT_EQ(run.out, "");
}

// A call that is ended leaves what it was building where it was, and a driver that crashed is not
// trusted to release its settings: neither may add a leak report to the one-line error (the tests
// also run through the sanitized varnhost).
TEST_P(ProbeBuilds, AnEndedCallAddsNothingToItsOneLineError) {
  // Each "held" variant is ended in its own way (fault, abort, watchdog, event cap). Every one
  // follows SvrInitDevSet, so the driver holds settings when the call is ended.
  for (const char* command : {"held segv", "held abort", "held hang", "held flood"}) {
    const HostRun run =
        RunScript(ProbeScript(GetParam(), {{{"call", "SvrInitDevSet"}}, Command(command)}), {"--watchdog", "1"});
    // Status 1 and one line. rfind with position 0 tests that the error starts with this prefix.
    // The index is calls[1] because SvrInitDevSet is calls[0].
    EXPECT_EQ(run.status, 1) << command << ": " << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << command << ": " << run.err;
    EXPECT_EQ(run.err.rfind("varnhost: calls[1] SvrDevIOCtrl: ", 0), 0u) << command << ": " << run.err;
  }
}

TEST_P(ProbeBuilds, VirtualWaitsAreRecordedAndInstantRealOnesTakeTheirTime) {
  // Runs three sleep commands under the given clock and returns the wall time in seconds,
  // including process start. Each call must record exactly one 25 ms wait, on either clock.
  auto timed = [&](const char* clock) {
    const auto start = std::chrono::steady_clock::now();
    const HostRun run =
        RunScript(ProbeScript(GetParam(), {Command("sleep"), Command("sleep"), Command("sleep")}, {{"clock", clock}}));
    EXPECT_EQ(run.status, 0) << run.err;
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(PortEvents(run.Call(i)), Json({Sleep(25)}));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // A real wait is never shorter than asked; how fast a virtual run is decides nothing here.
  EXPECT_GE(timed("real"), 0.075);
  // The virtual run's time is thrown away. Only the event checks inside the lambda apply to it.
  timed("virtual");
}

// JSON has no NaN or infinities, so they travel as the strings "nan", "inf" and "-inf" and must
// come back spelled the same.
TEST(Script, ValuesPassThroughWithTheirNonFiniteSpellings) {
  const HostRun run =
      RunScript(ProbeScript("ProbeE.drv", {Command("nothing")}, {{"values", {1.5, "nan", "inf", "-inf"}}}));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.Call(0)["result"], 5);
  EXPECT_EQ(run.Call(0)["values"], Json({1.5, "nan", "inf", "-inf"}));
  // The "nothing" command leaves no settings and an empty archive: its size is 0 and its text is
  // empty.
  EXPECT_FALSE(run.Call(0)["settings"]);
  EXPECT_EQ(run.Call(0)["archive_size"], 0);
  EXPECT_EQ(run.Call(0)["archive"], "");
}

TEST(Script, ArmDriversRunTheArmBuildFromAFileOrStandardInput) {
  const Json script = ProbeScript("ProbeE_ARMV4.drv", {{{"call", "SvrDoHelp"}}});
  const std::string path = std::string(VARN_TEST_TMP) + "/arm-script.json";
  std::ofstream(path) << script.dump();
  // Both runs finish before either is checked: one reads the script from a file, the other from
  // standard input. Each must pick the ARM flavour from the file name.
  for (const HostRun& run : {RunVarnhost({"script", path}), RunScript(script)}) {
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.answer["flavour"], "arm");
    EXPECT_EQ(run.Call(0)["topic"], "Probe");
  }
}

TEST(Script, BadInputIsRefusedWithOneClearLine) {
  // Named like a runtime driver, but its content is plain text, so it must be refused as "not a
  // driver".
  const std::string notADriver = std::string(VARN_TEST_TMP) + "/NotADriverE.drv";
  std::ofstream(notADriver) << "hello";
  // A directory whose name ends in ".drv", for the "a directory" case.
  std::filesystem::create_directories(std::string(VARN_TEST_TMP) + "/.drv");
  struct Case {
    std::string script;
    std::string message;
  };
  // Paths are spliced into the JSON text unescaped. The test therefore relies on them holding no
  // quote or backslash.
  const std::string probe = "\"" + TestDriver("ProbeE.drv") + "\"";
  // Each script pairs with a fragment the one-line error must contain. The fragment covers syntax,
  // required fields, file checks, call fields and value ranges.
  const Case cases[] = {
      {"{\"driver\": ", "malformed JSON"},
      {"[]", "must be an object"},
      {"{\"calls\": []}", "\"driver\" is required"},
      {"{\"driver\": " + probe + "}", "\"calls\" is required"},
      {"{\"driver\": \"nowhere/XE.drv\", \"calls\": []}", "no such file: nowhere/XE.drv"},
      {"{\"driver\": \"" + std::string(VARN_TEST_TMP) + "\", \"calls\": []}", "not a driver file name"},
      {"{\"driver\": \"" + std::string(VARN_TEST_TMP) + "/.drv\", \"calls\": []}", "not a driver file but a directory"},
      {"{\"driver\": \"two\\nlines\\u0001\\u00e9.drv\", \"calls\": []}", "no such file: two\\nlines\\x01é.drv"},
      {"{\"driver\": \"" + notADriver + "\", \"calls\": []}", "not a driver"},
      {"{\"driver\": \"" + TestDriver("ProbeE.so") + "\", \"calls\": []}", "not a driver file name"},
      {"{\"driver\": \"" + TestDriver("Missing.dll") + "\", \"calls\": []}", "entry point SvrGetDevInfo missing"},
      {"{\"driver\": " + probe + ", \"calls\": [{\"call\": \"SvrFrobnicate\"}]}",
       "calls[0]: unknown call \"SvrFrobnicate\""},
      {"{\"driver\": " + probe + ", \"calls\": [{\"call\": \"SvrDevIOCtrl\"}]}", "SvrDevIOCtrl needs \"command\""},
      {"{\"driver\": " + probe + ", \"calls\": [{\"call\": \"SvrDoHelp\", \"index\": 1}]}",
       "unknown field \"index\" for SvrDoHelp"},
      {"{\"driver\": " + probe + ", \"calls\": [], \"clock\": \"fast\"}", "clock: must be \"virtual\" or \"real\""},
      {"{\"driver\": " + probe + ", \"calls\": [], \"archive\": \"0g\"}", "not a hex digit"},
      {"{\"driver\": " + probe + ", \"calls\": [], \"archive\": \"012\"}", "odd length"},
      {"{\"driver\": " + probe + ", \"calls\": [], \"values\": [1, \"x\"]}", "values[1]: must be a number"},
      {"{\"driver\": " + probe + ", \"calls\": [], \"values\": -1}", "values: must lie between"},
      {"{\"driver\": " + probe + ", \"calls\": [], \"bus\": {\"board\": \"nope\"}}", "no simulated board \"nope\""},
      {"{\"driver\": " + probe + ", \"calls\": [], \"bus\": {\"board\": \"tavrel\", \"inputs\": {\"ad99\": 1}}}",
       "has no input \"ad99\""},
      {"{\"driver\": " + probe +
           ", \"calls\": [], \"bus\": {\"reads\": [{\"port\": 1, \"width\": 12, \"values\": [1]}]}}",
       "must be 8, 16 or 32"},
      {"{\"driver\": " + probe + ", \"calls\": [], \"bus\": {\"reads\": [{\"port\": 1, \"values\": [256]}]}}",
       "must lie between 0 and 255"},
      {"{\"driver\": " + probe + ", \"calls\": [{\"call\": \"SvrCollectDevData\", \"enabled\": [1, 0.5]}]}",
       "enabled[1]: must be an integer"},
      {"{\"driver\": " + probe + ", \"calls\": [], \"extra\": 1}", "unknown field \"extra\""},
  };
  // Every script is fed through "-" (standard input). Refusals exit with status 2, one line on
  // standard error and nothing on standard output.
  for (const Case& c : cases) {
    const HostRun run = RunVarnhost({"script", "-"}, c.script);
    EXPECT_EQ(run.status, 2) << c.script;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.script << "\n" << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.out, "") << c.script;
  }
  // A script path that does not exist only has to fail. No status or message is fixed.
  EXPECT_NE(RunVarnhost({"script", "/no/such/script.json"}).status, 0);
}

TEST(Script, AFileWhoseNameAndContentDisagreeIsRefusedBeforeItRuns) {
  struct Case {
    // shipped is the real build copied, renamed is the name it gets. The message tells what the
    // name says against what the content is.
    std::string shipped, renamed, message;
  };
  const Case cases[] = {
      {"Tavrel.dll", "TavrelE.drv",
       "says an x86 runtime build (32-bit x86), the file is a configuration build (x86-64)"},
      {"Tavrel.dll", "Tavrel_ARMV4.drv", "the file is a configuration build (x86-64)"},
      {"TavrelE.drv", "Tavrel.dll",
       "says a configuration build (x86-64), the file is an x86 runtime build (32-bit x86)"},
      {"TavrelE.drv", "TavrelE_ARMV4.drv", "says an ARM runtime build (ARM), the file is an x86 runtime build"},
      {"TavrelE_ARMV4.drv", "Tavrel.dll", "the file is an ARM runtime build (ARM)"},
      {"TavrelE_ARMV4.drv", "TavrelE.drv", "the file is an ARM runtime build (ARM)"},
      {"", "NoMark.dll", "the file is a file without a build mark (x86-64)"},
  };
  for (const Case& c : cases) {
    const std::string copy = std::string(VARN_TEST_TMP) + "/" + c.renamed;
    {
      std::ifstream in(c.shipped.empty() ? TestDriver("Probe.dll") : Dist(c.shipped), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (c.shipped.empty()) {  // the probe with its mark's owner changed: no mark at all
        // The 21-byte pattern holds four NUL bytes, so it is built with an explicit length. A
        // C-string constructor would stop at the first NUL.
        const size_t at = bytes.find(std::string("VARN\0\0\0\0configuration", 21));
        ASSERT_NE(at, std::string::npos);
        // Changing the first byte of the mark's owner stops the file from being recognized as
        // marked.
        bytes[at] = 'X';
      }
      // The temporary stream is destroyed at the end of this statement, so the copy is complete on
      // disk before varnhost opens it.
      std::ofstream(copy, std::ios::binary) << bytes;
    }
    // The property call never runs: the mismatch is refused at load, with status 2.
    const HostRun run = RunScript({{"driver", copy}, {"calls", {{{"call", "SvrGetProperty"}}}}});
    EXPECT_EQ(run.status, 2) << c.renamed;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.renamed << ": " << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.out, "") << c.renamed;
  }
}

// A damaged hash table, symbol table or relocation makes the system loader fault or refuse: either
// way one line and a non-zero exit, never a silent death.
TEST(Script, ADamagedDriverFileIsReportedInOneLine) {
  std::ifstream in(Dist("Tavrel.dll"), std::ios::binary);
  const std::string original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The ELF header and section headers are copied out with memcpy. The file bytes in the string
  // carry no alignment for these structs.
  Elf64_Ehdr eh;
  std::memcpy(&eh, original.data(), sizeof eh);
  auto section = [&](int i) {
    Elf64_Shdr sh;
    std::memcpy(&sh, original.data() + eh.e_shoff + size_t(i) * sizeof sh, sizeof sh);
    return sh;
  };
  // The section-name string table, where each section's sh_name offset points.
  const Elf64_Shdr names = section(eh.e_shstrndx);
  int damaged = 0;
  for (int i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr sh = section(i);
    const std::string name = original.c_str() + names.sh_offset + sh.sh_name;
    // Only the dynamic-linking tables are damaged, each in a fresh copy of the file, one at a
    // time.
    if (name != ".gnu.hash" && name != ".dynsym" && name != ".rela.plt" && name != ".rela.dyn") continue;
    std::string bytes = original;
    // Overwrites every third byte of the section with 0xA5. That damages the table without just
    // zeroing it.
    for (size_t b = 0; b < sh.sh_size; b += 3) bytes[sh.sh_offset + b] = char(0xA5);
    const std::string copy = std::string(VARN_TEST_TMP) + "/Damaged.dll";
    // The same path is truncated and rewritten for each damaged section.
    std::ofstream(copy, std::ios::binary | std::ios::trunc) << bytes;
    const HostRun run = RunScript({{"driver", copy}, {"calls", {{{"call", "SvrGetProperty"}}}}});
    ++damaged;
    EXPECT_EQ(run.status, 2) << name << ": " << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << name << ": " << run.err;
    EXPECT_EQ(run.err.rfind("varnhost: ", 0), 0u) << name << ": " << run.err;
  }
  // All four sections must have been found. Otherwise the loop could pass while testing nothing.
  EXPECT_EQ(damaged, 4);
}

TEST(Script, ErrorsWhileCallsRunLeaveTheAnswersSoFar) {
  struct Case {
    Json script;
    std::string message;
  };
  // Each script fails on its second call. The first call's answer must survive in the printed
  // answer, next to the error.
  const Case cases[] = {
      {ProbeScript("ProbeE.drv", {{{"call", "SvrDoHelp"}}, {{"call", "SvrSetProperty"}, {"set", {{"probe", "1"}}}}}),
       "calls[1] SvrSetProperty: SvrSetProperty with \"set\" needs an SvrGetProperty call before it"},
      {ProbeScript("ProbeE.drv",
                   {{{"call", "SvrGetProperty"}}, {{"call", "SvrSetProperty"}, {"set", {{"nope", "1"}}}}}),
       "no property \"nope\" in the last SvrGetProperty answer"},
      {{{"driver", Dist("Tavrel.dll")}, {"calls", {Command("VARN_WRITE(1=1)"), Command("VARN_WRITE(1=😀)")}}},
       "text cannot be written in GBK"},
  };
  for (const Case& c : cases) {
    const HostRun run = RunScript(c.script);
    // Status 1 marks a failure while calls run, unlike the status 2 used when input is refused
    // before running.
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    ASSERT_TRUE(run.answer.is_object()) << run.out;
    EXPECT_EQ(run.answer["calls"].size(), 1u);
    EXPECT_NE(run.answer["error"].get<std::string>().find(c.message), std::string::npos);
  }
}

TEST(People, ShowAndRunPrintReadableTables) {
  HostRun run = RunVarnhost({"show", Dist("Tavrel.dll")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("device \"Tavrel\", runtime files \"TavrelU.drv\" and \"TavrelE.drv\""), std::string::npos);
  EXPECT_NE(run.out.find("0 - ±5V | 1 - ±10V | 2 - 0 ～ 10V"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("channels (47)"), std::string::npos);
  // What one pass waits: on a floating bus every Tavrel conversion reads busy and waits twice.
  EXPECT_NE(run.out.find("floating bus, virtual clock): 1600 ms of waits (160 of 10 ms)"), std::string::npos)
      << run.out;
  run = RunVarnhost({"show", Dist("TavrelE.drv"), "--board", "tavrel", "--set", "重复采集次数=2"});
  ASSERT_EQ(run.status, 0) << run.err;
  // With the simulated board and the property set to 2, a pass makes 32 waits of 10 ms, which is
  // 320 ms.
  EXPECT_NE(run.out.find("tavrel board, virtual clock): 320 ms of waits (32 of 10 ms)"), std::string::npos) << run.out;
  run = RunVarnhost({"show", Dist("UlvestE_ARMV4.drv"), "--set", "nope=1"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("the driver has no property \"nope\""), std::string::npos) << run.err;
  // Two cycles with input ad3 at -1.5 V and one write. The checks below look for the second
  // cycle's header, the write's port event and the converted AD3 value.
  run = RunVarnhost({"run", Dist("TavrelE.drv"), "--board", "tavrel", "--cycles", "2", "--input", "ad3=-1.5", "--set",
                     "重复采集次数=3", "--write", "VARN_WRITE(5=2.5)"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("cycle 2"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("out16 port 0x106 <- 0xC00"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("-1.4990234375"), std::string::npos) << "the input voltage of AD3, as converted:\n" << run.out;
  run = RunVarnhost({"run", Dist("TavrelE_ARMV4.drv"), "--board", "tavrel", "--cycles", "1"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("4.99755859375 V"), std::string::npos) << "the ARM build reads its stub\n" << run.out;
  // Real ports only when asked for, and never together with a simulated board.
  EXPECT_NE(RunVarnhost({"run", Dist("TavrelE.drv")}).status, 0);
  EXPECT_NE(RunVarnhost({"run", Dist("TavrelE.drv"), "--board", "tavrel", "--hardware"}).status, 0);
  run = RunVarnhost({"run", Dist("TavrelE.drv"), "--board", "tavrel", "--set", "nope=1"});
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.err.find("no property \"nope\""), std::string::npos) << run.err;
}

// A bench measures on the real clock; its figures are the machine's, so only what cannot vary is
// checked: the waits asked for, and that a real wait is never shorter than asked.
TEST(People, BenchReportsEachPassAgainstItsWaitsAndTheFloor) {
  // JSON output for one cycle, so the figures can be compared as numbers.
  const HostRun run = RunVarnhost({"bench", Dist("Ulvest.dll"), "--set", "重复采集次数=1", "--cycles", "1", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json doc = Json::parse(run.out);
  EXPECT_EQ(doc["cycles"], 1);
  EXPECT_EQ(doc["accesses_per_pass"], 0) << "the stub never reaches the bus";
  // 16 inputs times two 10 ms waits is 32 waits per pass, and 32 × 10 ms gives the 320 ms median.
  EXPECT_EQ(doc["waits_asked_ms"]["median"], 320.0) << "16 inputs, one conversion, two 10 ms waits";
  EXPECT_EQ(doc["waits_per_pass"], 32);
  EXPECT_EQ(doc["shortest_wait_ms"], 10);
  // Measured times may only be bounded from below. The waits, the bare-sleep floor and the wall
  // time can never be shorter than the 320 ms asked for.
  EXPECT_GE(doc["waits_took_ms"]["min"].get<double>(), 320.0);
  EXPECT_GE(doc["floor_ms"]["min"].get<double>(), 320.0);
  EXPECT_GE(doc["wall_ms"]["min"].get<double>(), doc["waits_took_ms"]["min"].get<double>());
  // Table form without --json. With the property at 0, the summary must report five real-clock
  // passes on the simulated board.
  const HostRun table = RunVarnhost({"bench", Dist("TavrelE.drv"), "--board", "tavrel", "--set", "重复采集次数=0"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("on a simulated tavrel board, 5 passes on the real clock"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("floor (bare sleeps)"), std::string::npos) << table.out;
  // The x86 file's accesses are trapped; bench times the trap apart from the driver.
  EXPECT_NE(table.out.find("trapping an access costs varnhost"), std::string::npos) << table.out;
}
