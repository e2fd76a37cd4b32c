// varnhost serve's device side, started as the network side starts it (the varnhost build for the
// driver's machine with --device-side) and spoken to in its frames: how it configures and starts
// the device, what it keeps on file, which writes it takes, and how it ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "support/varnhost_runner.h"

namespace varntest {
namespace {

namespace fs = std::filesystem;

std::string TempPath(const std::string& tag) {
  static int counter = 0;
  const std::string path =
      std::string(VARN_TEST_TMP) + "/device-" + tag + "." + std::to_string(getpid()) + "." + std::to_string(++counter);
  fs::remove_all(path);
  return path;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

ino_t Inode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

void Put(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string Setting(const char* variable, const std::string& otherwise) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != 0 ? value : otherwise;
}

// The device side of `varnhost serve FILE ARGS` for a file of dist/, as the network side runs it: the 32-bit build for
// a 32-bit x86 file (through the loader of the i686 cross libraries where they are installed), the
// ARM build under qemu-arm for an ARM file, this machine's for the rest.
std::vector<std::string> DeviceCommand(const std::string& file, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  const std::string name = fs::path(file).filename();
  if (name.ends_with("_ARMV4.drv")) {
    argv = {Setting("VARNHOST_QEMU", "qemu-arm"), "-L", Setting("VARNHOST_ARM_SYSROOT", "/usr/arm-linux-gnueabi"),
            Setting("VARNHOST_ARM", Dist("bin/varnhost_ARMV4"))};
  } else if (name.ends_with(".drv")) {
    const std::string sysroot = Setting("VARNHOST_I386_SYSROOT", "/usr/i686-linux-gnu");
    if (access((sysroot + "/lib/ld-linux.so.2").c_str(), X_OK) == 0)
      argv = {sysroot + "/lib/ld-linux.so.2", "--library-path", sysroot + "/lib"};
    argv.push_back(Setting("VARNHOST_I386", Dist("bin/varnhost_i386")));
  } else {
    argv = {VarnhostProgram()};
  }
  argv.insert(argv.end(), {"serve", Dist(file)});
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--device-side");
  return argv;
}

enum FrameKind : uint32_t { kReady = 1, kValues = 2, kAck = 3, kWrite = 4, kRanges = 5, kNames = 7 };
struct Frame {
  uint32_t kind = 0;
  std::vector<uint8_t> payload;
};

// A program with its standard input, output and error (and, if asked for, a trace on descriptor 3)
// on pipes; optionally with a limit on the size of the files it writes (a disk that is full there).
struct ProcessSetup {
  bool tracePipe = false;           // the program's descriptor 3: give it as --trace /dev/fd/3
  std::optional<rlim_t> fileLimit;  // RLIMIT_FSIZE, with SIGXFSZ ignored: writes beyond fail
};
class Process {
 public:
  explicit Process(const std::vector<std::string>& argv, ProcessSetup setup = {}) {
    int in[2], out[2], err[2], trace[2] = {-1, -1};
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0 || (setup.tracePipe && pipe(trace) != 0))
      throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      if (setup.tracePipe) dup2(trace[1], 3);
      for (int fd = 4; fd < 256; ++fd) close(fd);
      if (setup.fileLimit) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{*setup.fileLimit, *setup.fileLimit};
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      std::vector<char*> cargv;
      std::vector<std::string> args = argv;
      for (auto& a : args) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      execvp(cargv[0], cargv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (setup.tracePipe) close(trace[1]);
    in_ = in[1];
    fds_[0] = out[0];
    fds_[1] = err[0];
    fds_[2] = trace[0];
  }
  ~Process() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, fds_[0], fds_[1], fds_[2]})
      if (fd >= 0) close(fd);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The next frame on standard output; nothing once it ends (or after a minute without one, which
  // only a hung program takes).
  std::optional<Frame> NextFrame() {
    for (;;) {
      if (out_.size() >= 8) {
        Frame frame;
        uint32_t bytes;
        std::memcpy(&frame.kind, out_.data(), 4);
        std::memcpy(&bytes, out_.data() + 4, 4);
        if (out_.size() >= 8 + bytes) {
          frame.payload.assign(out_.begin() + 8, out_.begin() + 8 + bytes);
          out_.erase(0, 8 + bytes);
          return frame;
        }
      }
      if (!Pump(60000)) return std::nullopt;
    }
  }
  // The kinds the first frame announces, one per channel; the output ranges that follow it are
  // the network side's.
  std::vector<int32_t> Ready() {
    const auto frame = NextFrame();
    if (!frame || frame->kind != kReady) return {};
    std::vector<int32_t> kinds(frame->payload.size() / 4);
    if (!kinds.empty()) std::memcpy(kinds.data(), frame->payload.data(), frame->payload.size());
    const auto ranges = NextFrame();
    if (!ranges || ranges->kind != kRanges) return {};
    // Then each channel's name and unit, as JSON.
    const auto names = NextFrame();
    if (!names || names->kind != kNames) return {};
    const Json table = Json::parse(names->payload.begin(), names->payload.end());
    if (table.at("names").size() != kinds.size() || table.at("units").size() != kinds.size()) return {};
    return kinds;
  }
  // A write as the network side hands it on; the SvrDevIOCtrl result it was acknowledged with.
  std::optional<int32_t> Write(uint32_t channel, double value) {
    const uint32_t id = ++writes_;
    uint8_t frame[24];
    const uint32_t head[2] = {kWrite, 16};
    std::memcpy(frame, head, 8);
    std::memcpy(frame + 8, &id, 4);
    std::memcpy(frame + 12, &channel, 4);
    std::memcpy(frame + 16, &value, 8);
    if (write(in_, frame, sizeof frame) != ssize_t(sizeof frame)) return std::nullopt;
    while (const auto reply = NextFrame()) {
      if (reply->kind != kAck || reply->payload.size() != 8) continue;
      uint32_t ack[2];
      std::memcpy(ack, reply->payload.data(), 8);
      if (ack[0] == id) return int32_t(ack[1]);
    }
    return std::nullopt;
  }
  // Reads standard output until the pattern shows in it: its first group ("" if it never does).
  std::string OutputMatch(const std::regex& pattern) {
    std::smatch match;
    while (!std::regex_search(out_, match, pattern))
      if (!Pump(60000)) return "";
    return match[1];
  }
  void Signal(int sig) { kill(pid_, sig); }
  // Closes its input, reads everything it still says, and gives its exit status (128 + the signal
  // that ended it).
  int Finish() {
    if (in_ >= 0) close(in_);
    in_ = -1;
    while (Pump(60000)) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string& Err() const { return err_; }
  const std::string& Trace() const { return trace_; }
  const std::string& Out() const { return out_; }

 private:
  // Reads what one of the pipes has; false when all of them ended (or nothing came in time).
  bool Pump(int timeoutMs) {
    pollfd p[3];
    std::string* sinks[3] = {&out_, &err_, &trace_};
    int open = 0;
    for (int i = 0; i < 3; ++i) {
      p[i] = {fds_[i], POLLIN, 0};
      open += fds_[i] >= 0;
    }
    if (open == 0 || poll(p, 3, timeoutMs) <= 0) return false;
    for (int i = 0; i < 3; ++i) {
      if (fds_[i] < 0 || p[i].revents == 0) continue;
      char chunk[65536];
      const ssize_t n = read(fds_[i], chunk, sizeof chunk);
      if (n > 0) {
        sinks[i]->append(chunk, size_t(n));
      } else {
        close(fds_[i]);
        fds_[i] = -1;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int fds_[3] = {-1, -1, -1};
  std::string out_, err_, trace_;
  uint32_t writes_ = 0;
};

// The entry points a trace records, in order.
std::vector<std::string> TraceCalls(const std::string& trace) {
  std::vector<std::string> calls;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    const Json j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("call")) calls.push_back(j["call"]);
  }
  return calls;
}

std::vector<std::string> Args(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A device side that runs one pass and ends when its input closes; its status, and what it said.
struct Ended {
  int status;
  std::string err, trace;
};
Ended RunOnce(const std::string& file, const std::vector<std::string>& args) {
  Process device(DeviceCommand(file, args));
  device.Ready();
  Ended ended;
  ended.status = device.Finish();
  ended.err = device.Err();
  return ended;
}

constexpr int kDigitalOut = -1, kNumericIn = 2, kNumericOut = -2;
const std::string kSlowCycle = "600000";  // one pass, then only the writes until the input closes

// A board that programs a chip (or keeps its base address) in SvrSetProperty alone, configured
// once, then started again from its settings file without --set: the texts kept beside the archive
// go back through SvrSetProperty after SvrInitDevSet, so an output written then drives its pin.
struct RestartCase {
  const char* file;
  const char* board;
  std::vector<std::string> configure;  // --set and --base options of the first start
  uint32_t output;                     // a digital output channel once configured
  const char* driven;                  // what the board shows once 1 is written to it
};
void PrintTo(const RestartCase& c, std::ostream* out) { *out << c.file; }

class Restart : public ::testing::TestWithParam<RestartCase> {};

TEST_P(Restart, TheKeptTextsProgramTheBoardAgain) {
  const RestartCase& c = GetParam();
  const std::string settings = TempPath("settings"), trace = TempPath("trace");
  std::vector<std::string> base;
  for (size_t i = 0; i + 1 < c.configure.size(); i += 2)
    if (c.configure[i] == "--base") base = {"--base", c.configure[i + 1]};
  const std::vector<std::string> common = {"--board", c.board, "--settings", settings, "--cycle", kSlowCycle};

  const Ended first = RunOnce(c.file, Args({common, c.configure}));
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string archive = Slurp(settings);
  const Json texts = Json::parse(Slurp(settings + ".texts.json"), nullptr, false);
  ASSERT_TRUE(texts.is_object()) << "the texts kept beside " << settings;
  const ino_t files[2] = {Inode(settings), Inode(settings + ".texts.json")};

  Process device(DeviceCommand(c.file, Args({common, base, {"--trace", trace}})));
  const std::vector<int32_t> kinds = device.Ready();
  ASSERT_GT(kinds.size(), c.output) << device.Err();
  EXPECT_EQ(kinds[c.output], kDigitalOut);
  EXPECT_EQ(device.Write(c.output, 1.0), std::optional<int32_t>(0));
  ASSERT_EQ(device.Finish(), 0) << device.Err();
  EXPECT_NE(device.Err().find(c.driven), std::string::npos) << device.Err();
  EXPECT_EQ(TraceCalls(Slurp(trace)),
            (std::vector<std::string>{"SvrInitDevSet", "SvrSetProperty", "SvrGetChannel", "SvrInitDevRun",
                                      "SvrCollectDevData", "SvrDevIOCtrl", "SvrExitDevRun"}));
  EXPECT_EQ(Slurp(settings), archive) << "the texts handed back give the stored settings again";
  EXPECT_EQ(Json::parse(Slurp(settings + ".texts.json")), texts);
  EXPECT_EQ(Inode(settings), files[0]) << "not written again";
  EXPECT_EQ(Inode(settings + ".texts.json"), files[1]) << "not written again";
}

const std::string kOutput = "1 - 数字量输出";
INSTANTIATE_TEST_SUITE_P(
    ChipsProgrammedAtSetTime, Restart,
    ::testing::Values(
        RestartCase{
            "TavrelE.drv", "tavrel", {"--set", "8255端口PA=" + kOutput}, 10, "8255 control 0x8B, pins out A 0x08"},
        RestartCase{"WexlorE.drv",
                    "wexlor",
                    {"--set", "8255端口PB=" + kOutput},
                    11,
                    "8255 control 0x99, pins out A 0x00 B 0x01"},
        RestartCase{"GurnishE.drv",
                    "gurnish",
                    {"--set", "8255端口PA1=" + kOutput},
                    27,
                    "second 8255 control 0x8B, pins out A 0x01"},
        RestartCase{"VirdanE.drv",
                    "virdan",
                    {"--set", "8255端口PA0=" + kOutput},
                    2,
                    "first 8255 control 0x8B, pins out A 0x04"},
        RestartCase{"KelvothE.drv", "kelvoth", {"--set", "B2=" + kOutput}, 16, "B2 output, drives 0x01"},
        RestartCase{
            "TulmarE.drv", "tulmar", {"--set", "设备IO基地址(16进制)=310", "--base", "0x310"}, 16, "IDO 0x0001"}));

const std::string kTavrelPa = "8255端口PA=" + kOutput, kTavrelPb = "8255端口PB=" + kOutput;
constexpr uint32_t kTavrelPa0 = 7, kTavrelPb0 = 15;

// --set on a restart changes the kept texts, not the shown defaults: what was set before stays set.
// Texts kept for other archive bytes (the archive was replaced since), or none (an archive from an
// older serve), leave the device on its stored settings as they are, without SvrSetProperty.
TEST(KeptTexts, SetOnARestartAddsToThemAndTheyGoOnlyWithTheirArchive) {
  const std::string settings = TempPath("settings"), other = TempPath("other");
  const std::vector<std::string> common = {"--board", "tavrel", "--cycle", kSlowCycle};
  ASSERT_EQ(RunOnce("TavrelE.drv", Args({common, {"--settings", settings, "--set", kTavrelPa}})).status, 0);
  {
    Process device(DeviceCommand("TavrelE.drv", Args({common, {"--settings", settings, "--set", kTavrelPb}})));
    const std::vector<int32_t> kinds = device.Ready();
    ASSERT_GT(kinds.size(), kTavrelPb0) << device.Err();
    EXPECT_EQ(kinds[kTavrelPa0], kDigitalOut) << "PA stays an output";
    EXPECT_EQ(kinds[kTavrelPb0], kDigitalOut);
    ASSERT_EQ(device.Finish(), 0) << device.Err();
  }
  const Json texts = Json::parse(Slurp(settings + ".texts.json"));
  EXPECT_EQ(texts["texts"][7], kOutput);
  EXPECT_EQ(texts["texts"][8], kOutput);

  ASSERT_EQ(RunOnce("TavrelE.drv", Args({common, {"--settings", other, "--set", "输入类型=1 - 双端"}})).status, 0);
  const std::string replaced = Slurp(other);
  ASSERT_NE(replaced, Slurp(settings));
  Put(settings, replaced);
  for (const bool withTexts : {true, false}) {
    if (!withTexts) fs::remove(settings + ".texts.json");
    const std::string trace = TempPath("trace");
    const Ended run = RunOnce("TavrelE.drv", Args({common, {"--settings", settings, "--trace", trace}}));
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> calls = TraceCalls(Slurp(trace));
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "SvrSetProperty"), 0) << "with texts: " << withTexts;
    EXPECT_EQ(Slurp(settings), replaced);
    EXPECT_EQ(run.err.find("was kept for other settings than " + settings) != std::string::npos, withTexts) << run.err;
  }
}

// The archive is rewritten where it is kept and as it was kept: a link's target, with its mode.
// What is written is the driver's archive exactly, and nothing is left beside it.
TEST(KeptSettings, ALinkIsFollowedAndTheModeKept) {
  const std::string folder = TempPath("kept"), links = TempPath("links");
  fs::create_directories(folder);
  fs::create_directories(links);
  const std::string target = folder + "/tavrel.settings", link = links + "/tavrel.settings";
  fs::create_symlink(target, link);
  const std::vector<std::string> common = {"--board", "tavrel", "--cycle", kSlowCycle, "--settings", link};
  ASSERT_EQ(RunOnce("TavrelE.drv", Args({common, {"--set", kTavrelPa}})).status, 0);
  ASSERT_TRUE(fs::is_regular_file(target));
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(target + ".texts.json", fs::perms::owner_read | fs::perms::owner_write);

  const Ended changed = RunOnce("TavrelE.drv", Args({common, {"--set", kTavrelPb}}));
  ASSERT_EQ(changed.status, 0) << changed.err;
  EXPECT_TRUE(fs::is_symlink(link));
  for (const std::string& file : {target, target + ".texts.json"})
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << file;
  std::vector<std::string> names;
  for (const auto& dir : {folder, links})
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"tavrel.settings", "tavrel.settings", "tavrel.settings.texts.json"}));

  // The same texts through a host script give the same archive bytes.
  const Json texts = Json::parse(Slurp(target + ".texts.json"));
  const HostRun script = Drive(Script(
      "TavrelE.drv", {{{"call", "SvrSetProperty"}, {"names", texts["names"]}, {"values_text", texts["texts"]}}}));
  std::ostringstream hex;
  for (const unsigned char b : Slurp(target)) hex << "0123456789abcdef"[b >> 4] << "0123456789abcdef"[b & 15];
  EXPECT_EQ(hex.str(), script.Call(0)["archive"]);
  EXPECT_EQ(texts["archive"], hex.str());
}

// A settings file that is not one is refused in one line naming it, before any driver call, and
// left as it is; a missing one is a new device.
TEST(KeptSettings, WhatIsNoSettingsFileIsRefusedInOneLine) {
  const std::string folder = TempPath("damaged");
  fs::create_directories(folder + "/a directory");
  Put(folder + "/six bytes", "\x01\x02\x03\x04\x05\x06");
  Put(folder + "/noise", std::string("\x9f\x3c\xe1\x07\x55\xaa\x10\xfe\x81\x42\x00\x77\xd3", 13));
  mkfifo((folder + "/a pipe").c_str(), 0600);
  Put(folder + "/texts.settings", std::string(48, '\0'));
  Put(folder + "/texts.settings.texts.json", "{\"names\": [");
  struct Case {
    const char* file;
    const char* says;
  };
  const Case cases[] = {
      {"a directory", "cannot read the settings file FILE: it is a directory"},
      {"six bytes", "the settings file FILE: damaged: 6 bytes, not a whole number of 4-byte words"},
      {"noise", "the settings file FILE: damaged: 13 bytes, not a whole number of 4-byte words"},
      {"a pipe", "cannot read the settings file FILE: it is not a regular file"},
      {"texts.settings", "the settings texts FILE.texts.json: damaged: "},
  };
  for (const Case& c : cases) {
    const std::string file = folder + "/" + c.file;
    const std::string before = fs::is_regular_file(file) ? Slurp(file) : "";
    Process device(DeviceCommand("TavrelE.drv", {"--board", "tavrel", "--settings", file, "--trace", file + ".trace"}));
    EXPECT_EQ(device.Finish(), 2) << c.file;
    const std::string says = std::regex_replace(c.says, std::regex("FILE"), file);
    EXPECT_EQ(device.Err().rfind("varnhost: " + says, 0), 0u) << device.Err();
    EXPECT_EQ(std::count(device.Err().begin(), device.Err().end(), '\n'), 1) << device.Err();
    EXPECT_EQ(device.Out(), "") << "no channel table";
    EXPECT_EQ(Slurp(file + ".trace"), "") << "no driver call";
    if (fs::is_regular_file(file)) {
      EXPECT_EQ(Slurp(file), before) << c.file;
    }
  }
  const std::string fresh = folder + "/fresh";
  EXPECT_EQ(RunOnce("TavrelE.drv", {"--board", "tavrel", "--settings", fresh}).status, 0);
  EXPECT_EQ(fs::file_size(fresh), 48u) << "the new device's settings, kept";
}

// Fenraux's four and Dastro's two D/A outputs are listed as numeric inputs, yet their drivers take
// writes for them: they are served as outputs, and a write reaches the converter.
TEST(Writable, DaOutputsListedAsInputsTakeWrites) {
  struct Case {
    const char* file;
    const char* board;
    std::vector<uint32_t> outputs;  // the channels served as numeric outputs, all others inputs
    uint32_t channel;
    double value;
    const char* driven;
  };
  const Case cases[] = {
      {"FenrauxE.drv", "fenraux", {0, 1, 2, 3}, 2, 2.5, "D/A 3 code 2048"},
      {"DastroE.drv", "dastro", {16, 17}, 17, 3.3, "D/A 2 code 1351"},
  };
  for (const Case& c : cases) {
    Process device(DeviceCommand(c.file, {"--board", c.board, "--cycle", kSlowCycle}));
    const std::vector<int32_t> kinds = device.Ready();
    std::vector<int32_t> expected(kinds.size(), kNumericIn);
    for (uint32_t i : c.outputs) {
      if (i < expected.size()) expected[i] = kNumericOut;
    }
    EXPECT_EQ(kinds, expected) << c.file;
    EXPECT_EQ(device.Write(c.channel, c.value), std::optional<int32_t>(0));
    EXPECT_EQ(device.Finish(), 0) << device.Err();
    EXPECT_NE(device.Err().find(c.driven), std::string::npos) << device.Err();

    const HostRun map = RunVarnhost({"serve", Dist(c.file), "--print-map"});
    const std::regex line("\\n\\s+" + std::to_string(c.channel) + "\\s.*numeric in\\s+holding pair \\(10\\)\\s+.*DA0");
    EXPECT_TRUE(std::regex_search(map.out, line)) << map.out;
  }

  // And through the whole server, from a Modbus client: a holding write to D/A 3 of Fenraux.
  Process server({VarnhostProgram(), "serve", Dist("FenrauxE.drv"), "--board", "fenraux", "--listen", "127.0.0.1:0",
                  "--cycle", kSlowCycle});
  const std::string port = server.OutputMatch(std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"));
  ASSERT_NE(port, "") << server.Err();
  const HostRun write = RunProgram({"mbpoll", "-m", "tcp", "-p", port, "-0", "-1", "-o", "10", "-t", "4:float", "-B",
                                    "-r", "4", "127.0.0.1", "2.5"});
  EXPECT_EQ(write.status, 0) << write.out << write.err;
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Finish(), 0) << server.Err();
  EXPECT_NE(server.Err().find("D/A 3 code 2048"), std::string::npos) << server.Err();
}

// SIGTERM or SIGINT during the first pass (a long one: a repeat count of a million) ends it at its
// next wait; the device exits its run and the device side ends with 0.
TEST(Stop, ASignalDuringTheFirstPassEndsItWithSvrExitDevRun) {
  struct Case {
    const char* file;
    int signal;
  };
  for (const Case& c :
       {Case{"UlvestE.drv", SIGTERM}, Case{"UlvestE.drv", SIGINT}, Case{"UlvestE_ARMV4.drv", SIGTERM}}) {
    const std::string trace = TempPath("trace");
    Process device(DeviceCommand(c.file, {"--board", "ulvest", "--set", "重复采集次数=1000000", "--trace", trace}));
    ASSERT_FALSE(device.Ready().empty()) << device.Err();
    device.Signal(c.signal);
    EXPECT_EQ(device.Finish(), 0) << c.file << ": " << device.Err();
    EXPECT_EQ(device.Out(), "") << "no pass completed";
    EXPECT_EQ(TraceCalls(Slurp(trace)), (std::vector<std::string>{"SvrGetProperty", "SvrSetProperty", "SvrGetChannel",
                                                                  "SvrInitDevSet", "SvrInitDevRun", "SvrExitDevRun"}))
        << c.file;
    EXPECT_NE(device.Err().find("stopped on a signal; the device exited its run"), std::string::npos) << device.Err();
  }
}

// A trace that cannot be written ends the run in one line and a non-zero status, and a trace file
// cut short by a full disk ends with its last whole line.
TEST(Trace, AWriteErrorIsSaidAndLeavesOnlyWholeLines) {
  Process full(DeviceCommand("VirdanE.drv", {"--board", "virdan", "--trace", "/dev/full"}));
  EXPECT_EQ(full.Finish(), 2);
  EXPECT_EQ(full.Err(), "varnhost: cannot write the trace file /dev/full: No space left on device\n");

  const std::string trace = TempPath("trace");
  Process limited(DeviceCommand("VirdanE.drv", {"--board", "virdan", "--trace", trace}), {.fileLimit = 500});
  EXPECT_EQ(limited.Finish(), 2);
  EXPECT_EQ(limited.Err(), "varnhost: cannot write the trace file " + trace + ": File too large\n");
  const std::string written = Slurp(trace);
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.back(), '\n');
  EXPECT_LE(written.size(), 500u);
  std::istringstream lines(written);
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(Json::accept(line)) << line;
}

// Passes longer than the cycle (each waits for its conversions far beyond 1 ms): the first is said,
// the others counted and the count said at the end, not a line every pass.
TEST(Cycle, ALatePassIsSaidOnceThenCounted) {
  Process device(DeviceCommand("TavrelE.drv", {"--board", "tavrel", "--set", "重复采集次数=1", "--cycle", "1"}));
  ASSERT_FALSE(device.Ready().empty()) << device.Err();
  for (int pass = 0; pass < 3; ++pass) {
    const auto frame = device.NextFrame();
    ASSERT_TRUE(frame && frame->kind == kValues) << device.Err();
  }
  EXPECT_EQ(device.Finish(), 0) << device.Err();
  const std::string err = device.Err();
  size_t said = 0;
  for (size_t at = err.find("longer than the cycle of 1 ms"); at != std::string::npos;
       at = err.find("longer than the cycle of 1 ms", at + 1))
    ++said;
  EXPECT_EQ(said, 1u) << err;
  std::smatch counted;
  ASSERT_TRUE(
      std::regex_search(err, counted, std::regex("varnhost serve: ([0-9]+) passes took longer than the cycle\n")))
      << err;
  EXPECT_GE(std::stoi(counted[1]), 3) << err;
}

// A settings file that cannot be rewritten (here a full disk) ends the run in one line, with the
// device exited and the file as it was; with the trace on as without.
TEST(KeptSettings, AFailedRewriteEndsCleanly) {
  for (const char* file : {"TavrelE.drv", "TavrelE_ARMV4.drv"}) {
    const std::string settings = TempPath("settings");
    const std::vector<std::string> common = {"--board", "tavrel", "--cycle", kSlowCycle, "--settings", settings};
    ASSERT_EQ(RunOnce(file, Args({common, {"--set", kTavrelPa}})).status, 0);
    const std::string before = Slurp(settings);
    Process device(DeviceCommand(file, Args({common, {"--set", kTavrelPb, "--trace", "/dev/fd/3"}})),
                   {.tracePipe = true, .fileLimit = 16});
    EXPECT_EQ(device.Finish(), 2) << file;
    EXPECT_EQ(device.Err(), "varnhost: cannot write the settings file " + settings + ": File too large\n") << file;
    const std::vector<std::string> calls = TraceCalls(device.Trace());
    ASSERT_FALSE(calls.empty()) << file;
    EXPECT_EQ(calls.back(), "SvrExitDevRun") << file;
    EXPECT_EQ(Slurp(settings), before) << file;
    const std::string temporary = fs::path(settings).filename().string() + ".new.";
    for (const auto& entry : fs::directory_iterator(fs::path(settings).parent_path()))
      EXPECT_NE(entry.path().filename().string().rfind(temporary, 0), 0u) << "left behind: " << entry.path();
  }
}

}  // namespace
}  // namespace varntest
