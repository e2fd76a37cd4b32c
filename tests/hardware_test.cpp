// varnhost run --hardware on this machine: every way it ends before a driver reaches a real port.
// No case here may get port permission: each runs varnhost in a user namespace of its own, where
// the kernel grants none, as nobody (no privilege at all) or as the namespace's root (past the
// privilege check, up to the system's refusal of the permission itself).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/varnhost_runner.h"

namespace {

using namespace varntest;

constexpr const char* kHexBase = "设备IO基地址(16进制)";

HostRun InUserNamespace(bool asRoot, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"unshare", "--user"};
  if (asRoot) argv.push_back("--map-root-user");
  argv.push_back(VarnhostProgram());
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv);
}

bool NamespacesAvailable() {
  const HostRun probe = RunProgram({"unshare", "--user", "--map-root-user", "true"});
  return probe.status == 0;
}

#define REQUIRE_USER_NAMESPACES()                                         \
  if (!NamespacesAvailable())                                             \
  GTEST_SKIP() << "unshare --user is not available here: no safe way to " \
                  "run --hardware up to the kernel's refusal"

struct Refusal {
  std::vector<std::string> args;
  std::string message;  // the whole of standard error
};

void ExpectRefusals(bool asRoot, const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += " " + a;
    const HostRun run = InUserNamespace(asRoot, c.args);
    EXPECT_NE(run.status, 0) << line;
    EXPECT_EQ(run.err, c.message) << line;
    EXPECT_EQ(run.out, "") << line << ": nothing of the driver is shown";
  }
}

TEST(Hardware, OptionsOfTheSimulatedBusAreRefused) {
  REQUIRE_USER_NAMESPACES();
  const std::string file = Dist("WexlorE.drv");
  const auto refused = [&](std::vector<std::string> args, const std::string& option, const std::string& why) {
    args.insert(args.begin(), {"run", file});
    return Refusal{args, "varnhost: " + option + ": " + why + "\n"};
  };
  ExpectRefusals(
      true,
      {
          refused({"--hardware", "--input", "ad0=1"}, "--input",
                  "sets a simulated board's input; --hardware reads the real board"),
          refused({"--hardware", "--base", "0x300"}, "--base",
                  "places a simulated board; under --hardware the base is the driver's base address property (--set "
                  "it)"),
          refused({"--hardware", "--clock", "virtual"}, "--clock", "under --hardware the waits take their real time"),
          refused({"--board", "wexlor", "--ports", "0x300-0x30F"}, "--ports", "is for --hardware only"),
          refused({"--board", "wexlor", "--allow-system-ports"}, "--allow-system-ports", "is for --hardware only"),
      });
  for (const char* ports : {"0x30F-0x300", "0x300", "0x300-", "0x300-0x10000", "-5-7", "0x-0x3", "3OO-310"})
    ExpectRefusals(true, {{{"run", file, "--hardware", "--ports", ports},
                           std::string("varnhost: --ports expects FIRST-LAST, two port numbers from 0 to 0xFFFF, the "
                                       "first not above the last (e.g. 0x300-0x30F), got \"") +
                               ports + "\"\n"}});
}

TEST(Hardware, WithoutPrivilegeNothingOfTheDriverRuns) {
  REQUIRE_USER_NAMESPACES();
  const std::string message =
      "varnhost: no permission for the real ports: --hardware needs root (CAP_SYS_RAWIO) on the target\n";
  std::vector<Refusal> cases;
  for (const char* file : {"WexlorE.drv", "Wexlor.dll", "Nolvare.drv"})
    cases.push_back({{"run", Dist(file), "--hardware"}, message});
  cases.push_back({{"run", Dist("TavrelE.drv"), "--hardware", "--ports", "0x300-0x30F", "--clock", "real"}, message});
  cases.push_back(
      {{"run", Dist("GurnishE.drv"), "--hardware", "--ports", "0x40-0x4B", "--allow-system-ports"}, message});
  ExpectRefusals(false, cases);
}

// As root of its namespace varnhost takes the board's range from the base address it is set to and
// the ports its register map spans, then asks the kernel for it, which refuses.
TEST(Hardware, TheBoardsOwnPortsAreAskedForAndNothingBeyond) {
  REQUIRE_USER_NAMESPACES();
  struct Case {
    const char* file;
    std::vector<std::string> extra;
    const char* range;
  };
  const Case cases[] = {
      {"TavrelE.drv", {}, "0x100-0x10F"},  // sixteen ports from its shown base 100
      {"Tavrel.dll", {"--set", std::string(kHexBase) + "=0x2A0"}, "0x2A0-0x2AF"},
      {"WexlorE.drv", {"--set", std::string(kHexBase) + "=300"}, "0x300-0x30C"},
      {"Orbisk.drv", {}, "0x160-0x16E"},
      {"Brevotta.dll", {}, "0x300-0x303"},  // Tulmar's configuration build
      {"Nolvare.drv", {}, "0x160-0x163"},   // 352, a decimal base
      {"StavikE.drv", {}, "0x200-0x219"},   // 16-bit writes reach the port after the last register
      {"JostraE.drv", {"--set", "设备IO基地址(十进制)=768"}, "0x300-0x307"},
      {"Virdan.dll", {"--ports", "0x280-0x28F"}, "0x280-0x28F"},
      {"Wexlor.dll", {"--set", std::string(kHexBase) + "=38", "--allow-system-ports"}, "0x38-0x44"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"run", Dist(c.file), "--hardware"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const HostRun run = InUserNamespace(true, args);
    EXPECT_EQ(run.status, 2) << c.file << "\n" << run.err;
    EXPECT_EQ(run.err.rfind(std::string("varnhost: no permission for the ports ") + c.range + " (", 0), 0u)
        << c.file << "\n"
        << run.err;
    EXPECT_EQ(run.out, "") << c.file;
  }
}

TEST(Hardware, RangesOverThePcsOwnDevicesAreRefusedUnlessAllowed) {
  REQUIRE_USER_NAMESPACES();
  const std::string advice = "; check the base address, or give --allow-system-ports if that is meant\n";
  ExpectRefusals(
      true,
      {
          {{"run", Dist("WexlorE.drv"), "--hardware", "--set", std::string(kHexBase) + "=38"},
           "varnhost: the ports 0x38-0x44 reach the system timer (8254) (0x40-0x43)" + advice},
          {{"run", Dist("GurnishE.drv"), "--hardware", "--set", std::string(kHexBase) + "=40"},
           "varnhost: the ports 0x40-0x4B reach the system timer (8254) (0x40-0x43), the second system timer "
           "(0x48-0x4B)" +
               advice},
          {{"run", Dist("DastroE.drv"), "--hardware"},  // 100 as delivered, a decimal base
           "varnhost: the ports 0x64-0x6B reach the keyboard controller (0x60-0x64)" + advice},
          {{"run", Dist("Wexlor.dll"), "--hardware", "--ports", "0xCFC-0xD00"},
           "varnhost: the ports 0xCFC-0xD00 reach the PCI configuration ports (0xCF8-0xCFF)" + advice},
          {{"run", Dist("Wexlor.dll"), "--hardware", "--ports", "0-0xFFFF"},
           "varnhost: the ports 0x0-0xFFFF reach the DMA controller (0x0-0x1F), the interrupt controller "
           "(0x20-0x21), the system timer (8254) (0x40-0x43), the second system timer (0x48-0x4B), the keyboard "
           "controller (0x60-0x64), the real-time clock (0x70-0x71), the DMA page registers (0x80-0x9F), the second "
           "interrupt controller (0xA0-0xA1), the second DMA controller (0xC0-0xDF), the PCI configuration ports "
           "(0xCF8-0xCFF)" +
               advice},
      });
  // A given range is refused before the privilege is looked at.
  ExpectRefusals(false, {{{"run", Dist("TavrelE.drv"), "--hardware", "--ports", "0x70-0x71"},
                          "varnhost: the ports 0x70-0x71 reach the real-time clock (0x70-0x71)" + advice}});
}

TEST(Hardware, WhatCannotBeMappedToPortsIsRefused) {
  REQUIRE_USER_NAMESPACES();
  ExpectRefusals(
      true,
      {
          {{"run", TestDriver("Probe.dll"), "--hardware"},
           "varnhost: Probe.dll is no board's file that varnhost knows, so the ports it may reach are unknown: give "
           "them with --ports FIRST-LAST\n"},
          {{"run", Dist("WexlorE.drv"), "--hardware", "--set", std::string(kHexBase) + "=FFFA"},
           "varnhost: the base address \"FFFA\" (设备IO基地址(16进制)) is no port from which the Wexlor board's 13 "
           "ports fit below 0x10000; set it with --set or give --ports FIRST-LAST\n"},
          // A base its driver cannot read is refused by the property check, before any port is asked for.
          {{"run", Dist("WexlorE.drv"), "--hardware", "--set", std::string(kHexBase) + "=none"},
           "varnhost: \"none\" is not a hexadecimal number for 设备IO基地址(16进制)\n"},
      });
#ifdef VARN_HAVE_ARM
  ExpectRefusals(true, {{{"run", Dist("JostraE_ARMV4.drv"), "--hardware"},
                         "varnhost: --hardware is available for x86 drivers on an x86 target only\n"}});
#endif
}

}  // namespace
