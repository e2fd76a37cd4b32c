// varnhost's command line as a new user meets it: every mistake ends with one line on standard
// error and exit code 2, help and --version with 0, and options that repeat take one value each.
#include <gtest/gtest.h>

#include "support/varnhost_runner.h"

using namespace varntest;

namespace {

// One command line that varnhost must refuse, with a fragment that its single error line has to
// contain; both the CommandLine and the PropertyTexts tables are built from it.
struct BadLine {
  std::vector<std::string> args;
  const char* says;  // a fragment of the one line on standard error
};

// Splits text at each '\n' without keeping the separators, and a final newline adds no empty line:
// "a\nb\n" and "a\nb" both give {"a", "b"}, while an empty text gives no lines, so a refusal that
// prints nothing fails the one-line check.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    // With no newline left, the rest of the text up to its end is the last line.
    lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

}  // namespace

// For each case: exit code 2, exactly one line on standard error, the "varnhost: " prefix, and the
// case's fragment somewhere in that line.
TEST(CommandLine, AMistakeIsOneLineAndExitTwo) {
  const std::string tavrel = Dist("TavrelE.drv");
  const std::vector<BadLine> cases = {
      {{}, "subcommand"},
      {{"frobnicate"}, "no command \"frobnicate\" (the commands: script, show, run, bench, serve, up, project)"},
      {{"run"}, "FILE is required"},
      {{"run", tavrel}, "--board"},
      {{"run", tavrel, "--board", "tavrel", "--cycles", "x"}, "--cycles"},
      {{"run", tavrel, "--board", "tavrel", "--cycles", "-1"}, "--cycles"},
      {{"run", tavrel, "--board", "tavrel", "--bogus"}, "--bogus"},
      {{"run", tavrel, "--board", "tavrel", "--clock", "sometimes"}, "--clock"},
      {{"run", tavrel, "--board", "tavrel", "--set", "novalue"}, "NAME=VALUE"},
      {{"run", tavrel, "--board", "tavrel", "--input", "pa"}, "NAME=VALUE"},
      {{"show", tavrel, "--set", "no such property=1"}, "no property"},
      {{"serve", tavrel, "--unit", "300", "--print-map"}, "--unit"},
      {{"script", "/nonexistent/script.json"}, "no such script file"},
      {{"show", tavrel, "--json", "--markdown", "-"}, "standard output"},
      {{"run", tavrel, "--board", "tavrel", "--vcd", "/nonexistent/dir/x.vcd"},
       "cannot write the waveform file /nonexistent/dir/x.vcd"},
      {{"show", tavrel, "--markdown", "/nonexistent/dir/sheet.md"},
       "cannot write the board sheet /nonexistent/dir/sheet.md"},
      {{"run", tavrel, "--board", "tavrel", "--input", "pa=300"}, "\"pa\" stands for eight pins"},
      {{"run", tavrel, "--board", "tavrel", "--input", "pb=1.5"}, "\"pb\" stands for eight pins"},
      {{"run", tavrel, "--board", "tavrel", "--input", "pc=-1"}, "\"pc\" stands for eight pins"},
      {{"run", Dist("WexlorE.drv"), "--board", "wexlor", "--input", "pa=256"}, "\"pa\" stands for eight pins"},
      {{"run", tavrel, "--board", "tavrel", "--input", "ad0=nan"}, "\"ad0\" is a finite number"},
      {{"run", tavrel, "--board", "tavrel", "--input", "counter0_hz=inf"}, "is a finite number"},
      {{"run", tavrel, "--board", "tavrel", "--write", "VARN_WRITE 5=1"}, "not of the form VARN_WRITE(index=value)"},
      {{"run", tavrel, "--board", "tavrel", "--write", "VARN_WRITE(5=1"}, "not of the form"},
      {{"run", tavrel, "--board", "tavrel", "--write", "VARN_WRITE(-1=1)"}, "not of the form"},
      {{"run", tavrel, "--board", "tavrel", "--write", "VARN_WRITE(5=abc)"}, "\"abc\" is not a finite number"},
      {{"run", tavrel, "--board", "tavrel", "--write", "VARN_WRITE(5=inf)"}, "not a finite number"},
      {{"run", tavrel, "--board", "tavrel", "--write", "VARN_WRITE(999=1)"}, "the driver has no channel 999"},
  };
  for (const BadLine& c : cases) {
    std::string shown;
    // The arguments are joined only for the failure messages.
    for (const auto& a : c.args) shown += " " + a;
    const HostRun run = RunVarnhost(c.args);
    EXPECT_EQ(run.status, 2) << "varnhost" << shown << "\n" << run.err;
    const auto lines = Lines(run.err);
    ASSERT_EQ(lines.size(), 1u) << "varnhost" << shown << "\n" << run.err;
    // rfind(prefix, 0) == 0 tests that the line begins with the prefix.
    EXPECT_EQ(lines[0].rfind("varnhost: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.says), std::string::npos) << "varnhost" << shown << "\n" << lines[0];
  }
}

// --version is accepted alone and after each subcommand, where it needs no FILE or --board, and it
// prints a single line beginning "varnhost ".
TEST(CommandLine, VersionOnEveryCommand) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--version"},
                                                                                    {"run", "--version"},
                                                                                    {"show", "--version"},
                                                                                    {"bench", "--version"},
                                                                                    {"script", "--version"},
                                                                                    {"serve", "--version"}}) {
    const HostRun run = RunVarnhost(args);
    EXPECT_EQ(run.status, 0) << args[0] << "\n" << run.err;
    EXPECT_EQ(run.out.rfind("varnhost ", 0), 0u) << run.out;
    EXPECT_EQ(Lines(run.out).size(), 1u) << run.out;
  }
}

// Every option comes before FILE, and several of them take a value; the file named last must still
// be the one that is run, and the write must be echoed in the output.
TEST(CommandLine, RepeatedOptionsLeaveTheFileAlone) {
  const HostRun run =
      RunVarnhost({"run", "--board", "tavrel", "--cycles", "1", "--write", "VARN_WRITE(5=1)", "--set",
                   "重复采集次数=4", "--input", "ad0=1.5", Dist("TavrelE.drv")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("write VARN_WRITE(5=1)"), std::string::npos) << run.out;
}

TEST(CommandLine, AReaderThatStopsEarlyEndsTheRunQuietly) {
  // pipefail makes the pipeline's status include varnhost's own, and head stops reading after the
  // first of many lines from 3000 cycles, so the run has to end with status 0 and nothing on
  // standard error.
  const HostRun run = RunProgram({"bash", "-c",
                                  "set -o pipefail; '" + VarnhostProgram() + "' run '" + Dist("TavrelE.drv") +
                                      "' --board tavrel --cycles 3000 | head -1"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(Lines(run.out).size(), 1u);
}

// A text the driver would skip or half-take is refused before SvrSetProperty, by run, show and
// bench alike, and a refused choice names the choices.
TEST(PropertyTexts, CheckedAgainstWhatTheDriverLists) {
  // Tavrel's base address is hexadecimal and Jostra's decimal, so between them both number checks
  // are covered.
  const std::string tavrel = Dist("TavrelE.drv"), jostra = Dist("JostraE.drv");
  const std::vector<BadLine> cases = {
      {{"run", tavrel, "--board", "tavrel", "--set", "8255端口PA=1"},
       "\"1\" is no choice of 8255端口PA (its choices: \"0 - 数字量输入\", \"1 - 数字量输出\")"},
      {{"show", tavrel, "--set", "输入放大增益=7"}, "no choice of 输入放大增益"},
      {{"bench", tavrel, "--cycles", "1", "--set", "输入类型=banana"}, "\"banana\" is no choice of 输入类型"},
      {{"run", tavrel, "--board", "tavrel", "--set", "设备IO基地址(16进制)=zz"}, "not a hexadecimal number"},
      {{"run", tavrel, "--board", "tavrel", "--set", "设备IO基地址(16进制)=300zz"}, "not a hexadecimal number"},
      {{"run", tavrel, "--board", "tavrel", "--set", "设备IO基地址(16进制)="}, "not a hexadecimal number"},
      {{"run", tavrel, "--board", "tavrel", "--set", "重复采集次数=-"}, "not a number"},
      {{"run", jostra, "--board", "jostra", "--set", "设备IO基地址(十进制)=0x300"}, "not a decimal number"},
      {{"run", jostra, "--board", "jostra", "--set", "设备IO基地址(十进制)=99999999999"}, "not a decimal number"},
  };
  for (const BadLine& c : cases) {
    const HostRun run = RunVarnhost(c.args);
    EXPECT_EQ(run.status, 2) << c.args.back() << "\n" << run.err;
    EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    // An empty standard output shows that the refusal came before any run.
    EXPECT_EQ(run.out, "") << "nothing was run";
  }
  // What the driver takes passes: a choice in other letter case, hexadecimal with or without 0x.
  const HostRun good = RunVarnhost({"run", tavrel, "--board", "tavrel", "--cycles", "1", "--json", "--set",
                                    "AD前处理方式=1 - 最大最小值处理", "--set", "设备IO基地址(16进制)=0x2a0", "--set",
                                    "DA输出范围=1 - ±5v"});
  ASSERT_EQ(good.status, 0) << good.err;
  // The hexadecimal text is reported exactly as it was given, including its 0x.
  EXPECT_EQ(good.answer["properties"]["设备IO基地址(16进制)"], "0x2a0");
  EXPECT_EQ(good.answer["properties"]["DA输出范围"], "1 - ±5v");
}

TEST(CommandLine, ShowWritesTheSheetToStandardOutput) {
  // "-" as the sheet's path sends the Markdown to standard output, which then has to begin with a
  // heading.
  const HostRun run = RunVarnhost({"show", Dist("TavrelE.drv"), "--markdown", "-"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.rfind("#", 0), 0u) << run.out.substr(0, 200);
  EXPECT_NE(run.out.find("重复采集次数"), std::string::npos);
}

TEST(CommandLine, AFullDiskIsNoSuccess) {
  // Every write to /dev/full fails, so the JSON cannot be written; that is an exit of 1, not the
  // usage code 2, with this exact message.
  const HostRun run =
      RunProgram({"bash", "-c",
                  "'" + VarnhostProgram() + "' run '" + Dist("TavrelE.drv") + "' --board tavrel --json > /dev/full"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "varnhost: cannot write standard output\n");
}
