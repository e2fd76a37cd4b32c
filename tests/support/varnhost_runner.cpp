/*
 * Runs varnhost and other programs as child processes for the tests, builds the JSON scripts
 * varnhost reads, and turns its answers back into values tests can compare. RunProgram is the one
 * place a child is spawned; RunVarnhost and RunScript narrow it to varnhost's "script -" mode,
 * where the script arrives on standard input, and Drive adds the check that varnhost exited with
 * 0. The small builders shape the calls and bus events a script holds, while PortEvents,
 * ArchiveWords and WordsHex decode an answer's bus events and archive.
 * ExpectInformationAndLifecycle runs one fixed call sequence and checks each answer against a
 * board's information.
 */
#include "support/varnhost_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace varntest {
namespace {

// The pid keeps names apart between test processes sharing VARN_TEST_TMP, and the counter keeps
// them apart between runs within one process.
std::string TempPath(const char* tag) {
  static int counter = 0;
  return std::string(VARN_TEST_TMP) + "/" + tag + "." + std::to_string(getpid()) + "." + std::to_string(++counter);
}

// A file that cannot be opened yields an empty string rather than an error.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::string Dist(const std::string& file) { return std::string(VARN_DIST_DIR) + "/" + file; }
std::string TestDriver(const std::string& file) { return std::string(VARN_TEST_DRIVERS_DIR) + "/" + file; }

// An empty VARNHOST counts as unset, so the shipped bin/varnhost is used.
std::string VarnhostProgram() {
  // VARNHOST points the tests at another build of varnhost (a sanitizer build, say).
  const char* host = std::getenv("VARNHOST");
  return host != nullptr && *host != 0 ? std::string(host) : Dist("bin/varnhost");
}

HostRun RunVarnhost(const std::vector<std::string>& args, const std::string& standardInput) {
  std::vector<std::string> argv = {VarnhostProgram()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, standardInput);
}

// The child's three standard streams go through files, so the parent simply waits for it and reads
// everything afterwards.
HostRun RunProgram(const std::vector<std::string>& argv, const std::string& standardInput) {
  const std::string inPath = TempPath("in"), outPath = TempPath("out"), errPath = TempPath("err");
  std::ofstream(inPath, std::ios::binary) << standardInput;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // posix_spawnp takes non-const char pointers, so a local copy of the strings lends its buffers,
  // and the list ends in the nullptr the call requires.
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp searches PATH when argv[0] has no slash, so a bare program name also works.
  if (posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), environ) != 0)
    throw std::runtime_error("cannot start " + argv[0]);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  HostRun run;
  // A child killed by a signal reports 128 plus the signal number, so SIGKILL (9) shows as 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = Slurp(outPath);
  run.err = Slurp(errPath);
  // Parsing without exceptions yields a discarded value on text that is not JSON; it becomes null
  // so tests can still index the answer.
  run.answer = Json::parse(run.out, nullptr, false);
  if (run.answer.is_discarded()) run.answer = nullptr;
  std::remove(inPath.c_str());
  std::remove(outPath.c_str());
  std::remove(errPath.c_str());
  return run;
}

// The "-" makes varnhost read the script from standard input; extra arguments follow it.
HostRun RunScript(const Json& script, const std::vector<std::string>& extraArgs) {
  std::vector<std::string> args = {"script", "-"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  return RunVarnhost(args, script.dump());
}

Json In(int width, int port, int64_t value) {
  return {{"op", "in"}, {"width", width}, {"port", port}, {"value", value}};
}
Json Out(int width, int port, int64_t value) {
  return {{"op", "out"}, {"width", width}, {"port", port}, {"value", value}};
}
Json Sleep(int ms) { return {{"op", "sleep"}, {"ms", ms}}; }

// Keeps only op, width, port and value of each event (op and ms for a sleep), dropping keys such
// as "via", so the result compares equal to lists built with In, Out and Sleep.
Json PortEvents(const Json& call) {
  Json events = Json::array();
  for (const Json& e : call.at("io")) {
    if (e.at("op") == "sleep")
      events.push_back(Sleep(e.at("ms").get<int>()));
    else
      events.push_back(
          {{"op", e.at("op")}, {"width", e.at("width")}, {"port", e.at("port")}, {"value", e.at("value")}});
  }
  return events;
}

// Every 8 hex digits form one little-endian 32-bit word; a trailing group shorter than 8 digits is
// ignored.
std::vector<int32_t> ArchiveWords(const Json& call) {
  const std::string hex = call.at("archive").get<std::string>();
  std::vector<int32_t> words;
  for (size_t i = 0; i + 8 <= hex.size(); i += 8) {
    uint32_t w = 0;
    // Bytes are taken last to first, so the last ends up least significant: "78563412" gives
    // 0x12345678.
    for (int b = 3; b >= 0; --b) w = w << 8 | uint32_t(std::stoul(hex.substr(i + size_t(b) * 2, 2), nullptr, 16));
    words.push_back(int32_t(w));
  }
  return words;
}

// The inverse of ArchiveWords: least significant byte first, two lowercase digits each, so 1
// becomes "01000000".
std::string WordsHex(const std::vector<int32_t>& words) {
  std::string hex;
  char byte[3];
  for (int32_t w : words)
    for (int b = 0; b < 4; ++b) {
      std::snprintf(byte, sizeof byte, "%02x", (uint32_t(w) >> (8 * b)) & 0xFF);
      hex += byte;
    }
  return hex;
}

// Each key of extra adds or replaces a top-level entry of the script, such as "values".
Json Script(const std::string& file, const std::vector<Json>& calls, const Json& extra) {
  Json s = {{"driver", Dist(file)}, {"calls", calls}};
  for (const auto& item : extra.items()) s[item.key()] = item.value();
  return s;
}

// EXPECT rather than ASSERT lets the caller go on checking the answer; the failure shows
// varnhost's standard error.
HostRun Drive(const Json& script) {
  HostRun run = RunScript(script);
  EXPECT_EQ(run.status, 0) << run.err;
  return run;
}

Json Set(const Json& texts) { return {{"call", "SvrSetProperty"}, {"set", texts}}; }
const Json kGetProperty = {{"call", "SvrGetProperty"}};
Json HostCall(const std::string& name) { return {{"call", name}}; }

// Enabled({1, 3}, 4) gives [0, 1, 0, 1].
Json Enabled(std::initializer_list<int> indexes, int size) {
  Json e = Json::array();
  for (int i = 0; i < size; ++i) e.push_back(0);
  for (int i : indexes) e[size_t(i)] = 1;
  return e;
}

Json Values(double fill, int size) {
  Json v = Json::array();
  for (int i = 0; i < size; ++i) v.push_back(fill);
  return v;
}

Json DevIOCtrl(const std::string& command) { return {{"call", "SvrDevIOCtrl"}, {"command", command}}; }
Json CollectDevData(const Json& enabled) { return {{"call", "SvrCollectDevData"}, {"enabled", enabled}}; }

// "X.drv" counts as x86, while "X_ARMV4.drv" and "X.dll" do not.
bool ShippedBuilds::X86() const {
  const std::string file = File();
  auto endsWith = [&](const std::string& tail) {
    return file.size() >= tail.size() && file.compare(file.size() - tail.size(), tail.size(), tail) == 0;
  };
  return endsWith(".drv") && !endsWith("_ARMV4.drv");
}

HostRun ExpectInformationAndLifecycle(const std::string& file, const BoardInformation& board) {
  const HostRun run = Drive(Script(
      file,
      {{{"call", "SvrDoHelp"}},
       {{"call", "SvrEditProperty"}},
       {{"call", "SvrEditCustomProperty"}},
       {{"call", "SvrGetDevInfo"}, {"index", 0}},
       {{"call", "SvrGetDevInfo"}, {"index", 1}},
       {{"call", "SvrGetDevInfo"}, {"index", 2}, {"name_in", "n"}, {"file_in", "f"}, {"first_in", 7}, {"second_in", 8}},
       {{"call", "SvrExitDevRun"}},
       {{"call", "SvrInitDevSet"}},
       {{"call", "SvrExitDevRun"}},
       {{"call", "SvrExitDevRun"}},
       {{"call", "SvrInitDevRun"}}}));
  EXPECT_EQ(run.Call(0)["topic"], board.topic);
  EXPECT_EQ(run.Call(0)["context"], board.context);
  EXPECT_EQ(run.Call(1)["flag"], 1);
  EXPECT_EQ(run.Call(2)["result"], 1);
  // A .dll is the configuration build: it answers SvrGetDevInfo from the board's information,
  // while a runtime build only echoes the inputs given to index 2.
  const bool configuration = file.size() > 4 && file.compare(file.size() - 4, 4, ".dll") == 0;
  for (size_t i = 3; i < 6; ++i) {
    const Json& info = run.Call(i);
    EXPECT_EQ(info["result"], configuration ? 1 : 0);
    EXPECT_EQ(info["name"], configuration ? board.device : i == 5 ? "n" : "");
    EXPECT_EQ(info["first"], configuration ? 0 : i == 5 ? 7 : 0);
    EXPECT_EQ(info["second"], configuration ? 2 : i == 5 ? 8 : 0);
  }
  EXPECT_EQ(run.Call(3)["file"], configuration ? board.fileU : "");
  EXPECT_EQ(run.Call(4)["file"], configuration ? board.fileE : "");
  EXPECT_EQ(run.Call(5)["file"], "f");
  // None of the calls before SvrInitDevSet creates settings; the set creates them and the
  // following SvrExitDevRun drops them.
  for (size_t i = 0; i < 7; ++i) EXPECT_FALSE(run.Call(i)["settings"]) << i;
  EXPECT_TRUE(run.Call(7)["settings"]);
  EXPECT_EQ(run.Call(7)["archive_size"], board.newArchiveSize);
  EXPECT_FALSE(run.Call(8)["settings"]);
  EXPECT_EQ(run.Call(9)["result"], 1);
  EXPECT_TRUE(run.Call(kInitDevRunCall)["settings"]) << "a run started without settings gets them first";
  EXPECT_EQ(run.Call(kInitDevRunCall)["result"], 1);
  return run;
}

// The count numbers replace "%d", starting at first: "AI%d" with first 1 and count 3 gives AI1,
// AI2, AI3.
void AddChannels(Json& names, Json& kinds, int count, const std::string& format, int first, int kind) {
  const size_t at = format.find("%d");
  for (int k = 0; k < count; ++k) {
    names.push_back(format.substr(0, at) + std::to_string(first + k) + format.substr(at + 2));
    kinds.push_back(kind);
  }
}

}  // namespace varntest
