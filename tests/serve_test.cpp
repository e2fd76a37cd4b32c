// varnhost serve with clients that no one here wrote (mbpoll, pymodbus), on loopback ports chosen
// free at run time, against the simulated boards; what reached a board is read from the trace.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/tabledriven_core.h"
#include "support/varnhost_runner.h"

extern char** environ;

namespace varntest {
namespace {

std::string TempFile(const std::string& tag) {
  static int counter = 0;
  const std::string path =
      std::string(VARN_TEST_TMP) + "/serve-" + tag + "." + std::to_string(getpid()) + "." + std::to_string(++counter);
  std::remove(path.c_str());
  return path;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A running `varnhost serve ... --listen 127.0.0.1:0`: the port it took is read from its first line.
class Server {
 public:
  explicit Server(std::vector<std::string> args) : errPath_(TempFile("err")) {
    std::vector<std::string> argv = {VarnhostProgram(), "serve"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--listen", "127.0.0.1:0"});
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    if (posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), environ) != 0)
      throw std::runtime_error("cannot start varnhost serve");
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    // Up to a minute for the first pass (a slow board under a loaded machine).
    std::string text;
    const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
    std::smatch m;
    pollfd p{out[0], POLLIN, 0};
    while (!std::regex_search(text, m, listening) && poll(&p, 1, 60000) > 0) {
      char chunk[256];
      const ssize_t n = read(out[0], chunk, sizeof chunk);
      if (n <= 0) break;
      text.append(chunk, size_t(n));
    }
    outFd_ = out[0];
    if (std::regex_search(text, m, listening)) port_ = std::stoi(m[1]);
  }
  ~Server() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(outFd_);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const { return port_; }
  std::string PortText() const { return std::to_string(port_); }

  // SIGTERM, then the exit status and what the server said on standard error.
  HostRun Stop() {
    HostRun run;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.err = Slurp(errPath_);
    return run;
  }
  std::string Err() const { return Slurp(errPath_); }

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  int port_ = 0;
  std::string errPath_;
};

// One request (or a load, or malformed frames) by pymodbus; its answer.
Json Client(const Server& server, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(VARN_TESTS_DIR) + "/support/modbus_client.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"--port", server.PortText()});
  const HostRun run = RunProgram(argv);
  EXPECT_EQ(run.status, 0) << run.err;
  return run.answer;
}

HostRun Mbpoll(const Server& server, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"mbpoll", "-m", "tcp", "-p", server.PortText(), "-0", "-1", "-o", "10"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv);
}

// mbpoll's "[address]: value" lines.
std::map<int, std::string> MbpollValues(const std::string& out) {
  std::map<int, std::string> values;
  const std::regex line("\\[([0-9]+)\\]:\\s+(\\S+)");
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
    values[std::stoi((*it)[1])] = (*it)[2];
  return values;
}

// The trace: every line a JSON object.
std::vector<Json> TraceLines(const std::string& path) {
  std::vector<Json> lines;
  std::istringstream in(Slurp(path));
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  return lines;
}

int CountOut(const std::vector<Json>& trace, int width, int port) {
  int n = 0;
  for (const Json& e : trace) n += e.value("op", "") == "out" && e["width"] == width && e["port"] == port;
  return n;
}

// The bus events of the first write call with this command, in order.
Json EventsOfCall(const std::vector<Json>& trace, const std::string& command) {
  Json events = Json::array();
  for (const Json& line : trace) {
    if (line.contains("call")) {
      if (line.value("command", "") == command) return events;
      events = Json::array();
    } else {
      events.push_back(line);
    }
  }
  ADD_FAILURE() << "no write " << command << " in the trace";
  return Json::array({nullptr});
}

Json Event(int width, int port, int value) {
  return {{"op", "out"}, {"width", width}, {"port", port}, {"value", value}, {"via", "io"}};
}

const std::string kTavrelOutputPa = "8255端口PA=1 - 数字量输出";
constexpr int kTavrelBase = 0x100, kTavrelAd0 = 31, kTavrelDa2 = 5, kTavrelPa0 = 7;

TEST(Serve, MapFollowsTheChannelTable) {
  const HostRun run = RunVarnhost({"serve", Dist("TavrelE.drv"), "--print-map", "--set", kTavrelOutputPa});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("47 channels"), std::string::npos) << run.out;
  const std::regex da2("\\n\\s+5\\s+5\\s+10-11\\s+numeric out\\s+holding pair \\(10\\)\\s+输出DA2\\n");
  EXPECT_TRUE(std::regex_search(run.out, da2)) << run.out;
  const std::regex pa0("\\n\\s+7\\s+7\\s+14-15\\s+digital out\\s+coil \\(05, 0F\\)\\s+输出PA0\\n");
  EXPECT_TRUE(std::regex_search(run.out, pa0)) << run.out;
  const std::regex ad0("\\n\\s+31\\s+31\\s+62-63\\s+numeric in\\s+- \\(exception 02\\)\\s+AD0输入\\n");
  EXPECT_TRUE(std::regex_search(run.out, ad0)) << run.out;
}

// The bar: Tavrel's inputs as `varnhost run` shows them, a D/A write reaching its converter, a coil
// its pin, and 8 clients x 500 holding writes each applied exactly once.
TEST(Serve, TavrelInputsOutputsAndALoadOfWritesEachAppliedOnce) {
  const std::vector<std::string> inputs = {"--input", "ad0=1.25", "--input", "ad3=-2.5", "--input", "ad15=4.75"};
  const std::string trace = TempFile("trace");
  std::vector<std::string> args = {Dist("TavrelE.drv"), "--board", "tavrel",  "--set", kTavrelOutputPa,
                                   "--cycle",           "3000",    "--trace", trace};
  args.insert(args.end(), inputs.begin(), inputs.end());
  Server server(args);
  ASSERT_GT(server.Port(), 0) << server.Err();

  std::vector<std::string> runArgs = {"run",           Dist("TavrelE.drv"), "--board", "tavrel",  "--set",
                                      kTavrelOutputPa, "--cycles",          "1",       "--write", "VARN_WRITE(5=2.5)"};
  runArgs.insert(runArgs.end(), inputs.begin(), inputs.end());
  const HostRun shown = RunVarnhost(runArgs);
  ASSERT_EQ(shown.status, 0) << shown.err;

  const HostRun read =
      Mbpoll(server, {"-t", "3:float", "-B", "-r", std::to_string(2 * kTavrelAd0), "-c", "16", "127.0.0.1"});
  ASSERT_EQ(read.status, 0) << read.out << read.err;
  const auto values = MbpollValues(read.out);
  ASSERT_EQ(values.size(), 16u) << read.out;
  for (int i = 0; i < 16; ++i) {
    const std::string name = "AD" + std::to_string(i) + "输入";
    const double expected = std::stod(Shown(shown.out, name));
    ASSERT_TRUE(values.count(2 * (kTavrelAd0 + i))) << read.out;
    EXPECT_NEAR(std::stod(values.at(2 * (kTavrelAd0 + i))), expected, 1e-5 * (1 + std::fabs(expected))) << name;
  }

  const HostRun da = Mbpoll(server, {"-t", "4:float", "-B", "-r", std::to_string(2 * kTavrelDa2), "127.0.0.1", "2.5"});
  EXPECT_EQ(da.status, 0) << da.out << da.err;
  EXPECT_EQ(Client(server, {"write-coil", "--address", std::to_string(kTavrelPa0 + 3), "--value", "1"})["ok"], true);
  for (const char* notANumber : {"nan", "inf"})  // the driver would ignore it: refused, not acknowledged
    EXPECT_EQ(Client(server, {"write-float", "--address", std::to_string(2 * kTavrelDa2), "--value", notANumber}),
              Json({{"ok", false}, {"exception", 3}}));

  const Json load = Client(server, {"load", "--clients", "8", "--writes", "500", "--channel",
                                    std::to_string(kTavrelDa2), "--reads", "--seconds", "240"});
  EXPECT_EQ(load["writes_acknowledged"], 4000) << load.dump();
  EXPECT_EQ(load["failure_count"], 0) << load.dump();
  std::cout << "load: " << load.dump() << "\n";

  const HostRun stopped = server.Stop();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  std::smatch code;
  ASSERT_TRUE(std::regex_search(shown.out, code, std::regex("board: D/A 2 code ([0-9]+)"))) << shown.out;
  const std::vector<Json> lines = TraceLines(trace);
  // The D/A takes a 16-bit write at base + 6: one for mbpoll's write, one for each of the load's.
  EXPECT_EQ(CountOut(lines, 16, kTavrelBase + 6), 1 + 4000);
  const Json mbpollWrite = EventsOfCall(lines, "VARN_WRITE(5=2.5)");
  EXPECT_EQ(mbpollWrite.back(), Event(16, kTavrelBase + 6, std::stoi(code[1])))
      << "the converter code of 2.5 V, as `varnhost run` writes it: " << mbpollWrite;
  EXPECT_EQ(EventsOfCall(lines, "VARN_WRITE(10=1)").front(), Event(8, kTavrelBase + 8, 0x08)) << "PA3 driven";
  EXPECT_NE(stopped.err.find("pins out A 0x08"), std::string::npos) << stopped.err;
  EXPECT_EQ(lines.back().value("call", ""), "SvrExitDevRun") << "stopped cleanly";
}

Json Refused(int exception) { return {{"ok", false}, {"exception", exception}}; }
const Json kAcknowledged = {{"ok", true}};

// Writes reach output channels only; everything else answers an exception, a stream of malformed
// frames leaves the server serving; the settings outlive the server; --read-only refuses writes.
TEST(Serve, VirdanWritesExceptionsMalformedFramesAndSettingsKept) {
  const std::string settings = TempFile("settings"), trace = TempFile("trace");
  {
    Server server({Dist("VirdanE.drv"), "--board", "virdan", "--set", "8255端口PA0=1 - 数字量输出", "--settings",
                   settings, "--trace", trace, "--cycle", "100"});
    ASSERT_GT(server.Port(), 0) << server.Err();
    struct Case {
      std::vector<std::string> request;
      Json answer;
    };
    const Case cases[] = {
        {{"write-coil", "--address", "2", "--value", "1"}, kAcknowledged},       // output PA0 bit 2
        {{"write-coil", "--address", "8", "--value", "1"}, Refused(2)},          // an input
        {{"write-coil", "--address", "48", "--value", "1"}, Refused(2)},         // beyond the table
        {{"write-float", "--address", "4", "--value", "1"}, Refused(2)},         // not a numeric output
        {{"write-register", "--address", "4", "--value", "1"}, Refused(2)},      // half a single
        {{"read-coils", "--address", "40", "--count", "9"}, Refused(2)},         // runs past the end
        {{"read-input-floats", "--address", "94", "--count", "2"}, Refused(2)},  // likewise
        {{"read-coils", "--address", "0", "--count", "3"}, {{"ok", true}, {"bits", {0, 0, 1}}}},
        {{"read-holding-floats", "--address", "4", "--count", "1"}, {{"ok", true}, {"values", {1.0}}}},
    };
    for (const Case& c : cases) EXPECT_EQ(Client(server, c.request), c.answer) << c.request[0] << " " << c.request[2];

    const Json malformed = Client(server, {"malformed"});
    EXPECT_EQ(malformed["valid_read_after"]["ok"], true) << malformed.dump();
    EXPECT_EQ(malformed["frames"]["unknown function"], "exception 1") << malformed.dump();
    EXPECT_EQ(malformed["frames"]["huge count"], "exception 3") << malformed.dump();

    const HostRun stopped = server.Stop();
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_NE(stopped.err.find("first 8255 control 0x8B, pins out A 0x04"), std::string::npos) << stopped.err;
  }
  // The stored archive holds PA0 as an output: the next start shows it so without --set.
  const HostRun map = RunVarnhost({"serve", Dist("VirdanE.drv"), "--print-map", "--settings", settings});
  EXPECT_TRUE(std::regex_search(map.out, std::regex("\\n\\s+0\\s+0\\s+0-1\\s+digital out .*输出PA00\\n"))) << map.out;

  const std::string storedBytes = Slurp(settings);
  Server readOnly({Dist("VirdanE.drv"), "--board", "virdan", "--settings", settings, "--read-only", "--input", "pb0=5",
                   "--unit", "7"});
  ASSERT_GT(readOnly.Port(), 0) << readOnly.Err();
  EXPECT_EQ(Client(readOnly, {"write-coil", "--address", "2", "--value", "1", "--unit", "7"}), Refused(1));
  EXPECT_EQ(Client(readOnly, {"read-discrete", "--address", "8", "--count", "3", "--unit", "7"}),
            Json({{"ok", true}, {"bits", {1, 0, 1}}}));
  EXPECT_EQ(Client(readOnly, {"read-discrete", "--address", "8", "--count", "3", "--unit", "1"}), Refused(11))
      << "another unit";
  EXPECT_EQ(readOnly.Stop().status, 0);
  EXPECT_EQ(Slurp(settings), storedBytes) << "a start without --set runs on the stored settings and keeps them";
}

TEST(Serve, RefusesWhatItCannotServe) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--board", "virdan", "--listen", "127.0.0.1"}, "--listen expects ADDRESS:PORT"},
      {{"--board", "virdan", "--listen", "somewhere:80"}, "not an IPv4 address"},
      {{"--board", "virdan", "--set", "no such=1"}, "the driver has no property \"no such\""},
      {{}, "serve needs --board"},
      {{"--hardware", "--ports", "0x20-0x21"}, "the ports 0x20-0x21 reach"},  // the PC's own, not meant
      {{"--board", "virdan", "--ports", "0x300-0x30F"}, "is for --hardware only"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"serve", Dist("VirdanE.drv")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const HostRun run = RunVarnhost(args);
    EXPECT_NE(run.status, 0) << c.message;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

#ifdef VARN_HAVE_ARM
// An ARM driver runs in varnhost's ARM build under qemu-arm; the network side stays here.
TEST(Serve, ArmDriverUnderQemu) {
  Server server({Dist("HalvexE_ARMV4.drv"), "--board", "halvex", "--input", "di=129", "--cycle", "200"});
  ASSERT_GT(server.Port(), 0) << server.Err();
  EXPECT_EQ(Client(server, {"read-discrete", "--address", "0", "--count", "8"}),
            Json({{"ok", true}, {"bits", {1, 0, 0, 0, 0, 0, 0, 1}}}));
  EXPECT_EQ(Client(server, {"write-coil", "--address", "15", "--value", "1"}), kAcknowledged);
  const HostRun stopped = server.Stop();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_NE(stopped.err.find("outputs 0-7 0x80"), std::string::npos) << stopped.err;
}
#endif

}  // namespace
}  // namespace varntest
