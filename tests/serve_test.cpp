// varnhost serve with clients that no one here wrote (mbpoll, pymodbus), on loopback ports chosen
// free at run time, against the simulated boards; what reached a board is read from the trace.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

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

// A running `varnhost serve ... --listen 127.0.0.1:0` (or another address), with more in its
// environment if asked: the port it took is read from its first line.
class Server {
 public:
  explicit Server(std::vector<std::string> args, const std::vector<std::string>& environment = {},
                  const std::string& listen = "127.0.0.1:0")
      : errPath_(TempFile("err")) {
    std::vector<std::string> argv = {VarnhostProgram(), "serve"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--listen", listen});
    std::vector<std::string> env = environment;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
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
    if (posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) != 0)
      throw std::runtime_error("cannot start varnhost serve");
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    // Up to a minute for the first pass (a slow board under a loaded machine).
    std::string text;
    const std::regex listening("listening on (\\S+):([0-9]+) \\(");
    std::smatch m;
    pollfd p{out[0], POLLIN, 0};
    while (!std::regex_search(text, m, listening) && poll(&p, 1, 60000) > 0) {
      char chunk[256];
      const ssize_t n = read(out[0], chunk, sizeof chunk);
      if (n <= 0) break;
      text.append(chunk, size_t(n));
    }
    outFd_ = out[0];
    if (std::regex_search(text, m, listening)) {
      host_ = m[1];
      port_ = std::stoi(m[2]);
    }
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
  std::string Host() const { return host_; }  // as the listening line shows it ("[::1]")
  pid_t Pid() const { return pid_; }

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
  std::string host_;
  std::string errPath_;
};

// Waits (a bounded while) until the condition holds.
template <class Condition>
bool Eventually(Condition condition) {
  for (int i = 0; i < 1200; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The processes whose parent is this one: the server's device process.
std::vector<pid_t> Children(pid_t parent) {
  std::vector<pid_t> children;
  DIR* proc = opendir("/proc");
  while (dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const std::string stat = Slurp(std::string("/proc/") + entry->d_name + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (ppid == parent) children.push_back(pid_t(std::stoi(entry->d_name)));
  }
  if (proc != nullptr) closedir(proc);
  return children;
}

// Bytes on the wire, written as numbers.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(char(b));
  return s;
}

// An MBAP frame: transaction, protocol, length (by default the unit and the PDU), unit, PDU.
std::string Mbap(int transaction, const std::string& pdu, int protocol = 0, int length = -1, int unit = 1) {
  const int n = length < 0 ? int(pdu.size()) + 1 : length;
  return Bytes({transaction >> 8, transaction & 0xFF, protocol >> 8, protocol & 0xFF, n >> 8, n & 0xFF, unit}) + pdu;
}

// A client on a bare socket, for frames no Modbus library would send.
class RawClient {
 public:
  explicit RawClient(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval limit{30, 0};  // no answer within this is a failure, not a wait
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return connected_; }
  void Send(const std::string& bytes) {
    EXPECT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }

  struct Answer {
    int transaction = -1;
    std::string pdu;  // empty: the connection ended (or nothing came in time)
  };
  Answer Receive() {
    std::string header;
    if (!Take(header, 7)) return {};
    const size_t length = size_t(uint8_t(header[4]) << 8 | uint8_t(header[5]));
    Answer answer{uint8_t(header[0]) << 8 | uint8_t(header[1]), ""};
    if (length < 1 || !Take(answer.pdu, length - 1)) return {};
    return answer;
  }
  // A request and its answer's PDU.
  std::string Ask(int transaction, const std::string& pdu, int unit = 1) {
    Send(Mbap(transaction, pdu, 0, -1, unit));
    const Answer answer = Receive();
    EXPECT_EQ(answer.transaction, transaction);
    return answer.pdu;
  }
  // True once the server closed the connection.
  bool Ended() {
    char c;
    return recv(fd_, &c, 1, 0) == 0;
  }

 private:
  bool Take(std::string& into, size_t n) {
    while (into.size() < n) {
      char chunk[512];
      const ssize_t got = recv(fd_, chunk, std::min(sizeof chunk, n - into.size()), 0);
      if (got <= 0) return false;
      into.append(chunk, size_t(got));
    }
    return true;
  }

  int fd_;
  bool connected_ = false;
};

// The requests the raw tests send: two input registers from 0, one coil written.
const std::string kReadTwoInputs = Bytes({0x04, 0, 0, 0, 2});
std::string WriteCoil(int address, bool on) { return Bytes({0x05, 0, address, on ? 0xFF : 0, 0}); }
std::string Exception(int function, int code) { return Bytes({function | 0x80, code}); }

// One request (or a load) by pymodbus; its answer.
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

// Each line: index, coil/input address, registers, kind, what a write does, what it may carry
// (from the board: a numeric output's span, whatever the settings), the channel.
TEST(Serve, MapFollowsTheChannelTable) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{Dist("TavrelE.drv"), "--set", kTavrelOutputPa},
       "5\\s+5\\s+10-11\\s+numeric out\\s+holding pair \\(10\\)\\s+-5 to below 5 V\\s+输出DA2"},
      {{Dist("TavrelE.drv"), "--set", kTavrelOutputPa},
       "7\\s+7\\s+14-15\\s+digital out\\s+coil \\(05, 0F\\)\\s+-\\s+输出PA0"},
      {{Dist("TavrelE.drv"), "--set", kTavrelOutputPa},
       "31\\s+31\\s+62-63\\s+numeric in\\s+- \\(exception 02\\)\\s+-\\s+AD0输入"},
      {{Dist("StavikE.drv")},
       "38\\s+38\\s+76-77\\s+numeric out\\s+holding pair \\(10\\)\\s+152.59022 to 10000000 Hz\\s+Fout00"},
      {{Dist("Rindavo.dll"), "--board", "rindavo"},
       "32\\s+32\\s+64-65\\s+numeric out\\s+holding pair \\(10\\)\\s+0 to 10 V\\s+DA00"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"serve", "--print-map"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const HostRun run = RunVarnhost(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(std::regex_search(run.out, std::regex("\\n\\s+" + c.line + "\\n"))) << c.line << "\n" << run.out;
  }
  EXPECT_NE(RunVarnhost({"serve", "--print-map", Dist("TavrelE.drv")}).out.find("47 channels"), std::string::npos);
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
  // The driver would ignore what is not a number, and the converter (12 bits up to 5 V; 5 V itself
  // would be code 4096, taken as 0) would saturate or wrap: refused, not acknowledged.
  for (const char* beyond : {"nan", "inf", "11", "1e30", "5", "-5.5"})
    EXPECT_EQ(Client(server, {"write-float", "--address", std::to_string(2 * kTavrelDa2), "--value", beyond}),
              Json({{"ok", false}, {"exception", 3}}))
        << beyond;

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

// Writes reach output channels only; everything else answers an exception; the settings outlive
// the server; --read-only refuses writes.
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

// Every bad frame is followed on the same connection by a good read, which must be answered: a
// frame with a length or protocol no request has is dropped (with what follows it up to the next
// request), one whose PDU does not fit its function answers 03 and takes nothing of the next,
// a function not served answers 01 (Report Server ID too: nothing tells the library's version).
TEST(Serve, BadFramesEachFollowedByAGoodRequestThatIsAnswered) {
  Server server({Dist("VirdanE.drv"), "--board", "virdan", "--cycle", "100"});
  ASSERT_GT(server.Port(), 0) << server.Err();
  std::string write124 = Bytes({0x10, 0, 0, 0, 124, 248}) + std::string(248, '\0');
  std::string garbage;
  for (int k = 0; k < 1024; ++k) garbage.push_back(char(k & 0xFF));
  struct Case {
    const char* name;
    std::string frame;
    std::string answer;  // the PDU it answers (transaction 0x0101), or none
  };
  const Case cases[] = {
      {"length 0", Mbap(0x0101, kReadTwoInputs, 0, 0), ""},
      {"length 1", Mbap(0x0101, "", 0, 1), ""},
      {"length 255", Mbap(0x0101, kReadTwoInputs, 0, 255), ""},
      {"length 65535", Mbap(0x0101, kReadTwoInputs, 0, 65535), ""},
      {"protocol 1", Mbap(0x0101, kReadTwoInputs, 1), ""},
      {"protocol 0xFFFF", Mbap(0x0101, kReadTwoInputs, 0xFFFF), ""},
      {"garbage", garbage, ""},
      {"a read cut short", Mbap(0x0101, Bytes({0x04, 0, 0})), Exception(0x04, 3)},
      {"a read too long", Mbap(0x0101, kReadTwoInputs + Bytes({0, 0})), Exception(0x04, 3)},
      {"function 0x00", Mbap(0x0101, Bytes({0x00, 0, 0, 0, 1})), Exception(0x00, 1)},
      {"function 0x07", Mbap(0x0101, Bytes({0x07})), Exception(0x07, 1)},
      {"function 0x11, Report Server ID", Mbap(0x0101, Bytes({0x11})), Exception(0x11, 1)},
      {"function 0x2B", Mbap(0x0101, Bytes({0x2B, 0x0E, 1, 0})), Exception(0x2B, 1)},
      {"function 0x63", Mbap(0x0101, Bytes({0x63, 0, 0, 0, 1})), Exception(0x63, 1)},
      {"function 0x81", Mbap(0x0101, Bytes({0x81, 0, 0, 0, 1})), Exception(0x81, 1)},
      {"read count 0xFFFF", Mbap(0x0101, Bytes({0x03, 0, 0, 0xFF, 0xFF})), Exception(0x03, 3)},
      {"read count 0", Mbap(0x0101, Bytes({0x04, 0, 0, 0, 0})), Exception(0x04, 3)},
      {"register byte count lies", Mbap(0x0101, Bytes({0x10, 0, 0, 0, 2, 0x7F, 0x40, 0x20, 0, 0})), Exception(0x10, 3)},
      {"coil byte count lies", Mbap(0x0101, Bytes({0x0F, 0, 0, 0, 8, 5, 0xFF})), Exception(0x0F, 3)},
      {"a write of 124 registers", Mbap(0x0101, write124), Exception(0x10, 3)},
  };
  RawClient client(server.Port());
  ASSERT_TRUE(client.Connected());
  for (const Case& c : cases) {
    client.Send(c.frame);
    client.Send(Mbap(0x7777, kReadTwoInputs));
    RawClient::Answer answer = client.Receive();
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.transaction, 0x0101) << c.name;
      EXPECT_EQ(answer.pdu, c.answer) << c.name;
      answer = client.Receive();
    }
    ASSERT_EQ(answer.transaction, 0x7777) << c.name << ": the good read after it";
    ASSERT_EQ(answer.pdu.size(), 6u) << c.name;
    EXPECT_EQ(answer.pdu.substr(0, 2), Bytes({0x04, 4})) << c.name;
  }
  // A client that sends half a frame and vanishes, and one that connects and says nothing, keep no
  // one else waiting.
  RawClient half(server.Port()), silent(server.Port());
  half.Send(Mbap(9, kReadTwoInputs).substr(0, 5));
  RawClient other(server.Port());
  EXPECT_EQ(other.Ask(0x0202, kReadTwoInputs).substr(0, 2), Bytes({0x04, 4}));
  EXPECT_EQ(server.Stop().status, 0);
}

// A second server on a port in use ends at once: no driver call, nothing written, the running
// one's settings untouched. So do paths it could not keep.
TEST(Serve, RefusesWhatItCannotServe) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--board", "virdan", "--listen", "127.0.0.1"}, "--listen expects ADDRESS:PORT"},
      {{"--board", "virdan", "--listen", "somewhere:80"}, "not an IPv4 address"},
      {{"--board", "virdan", "--listen", "::1:1502"}, "an IPv6 address goes in brackets"},
      {{"--board", "virdan", "--listen", "[::1:1502"}, "--listen expects ADDRESS:PORT"},
      {{"--board", "virdan", "--listen", "[nowhere]:1502"}, "not an IPv6 address"},
      {{"--board", "virdan", "--settings", "/nonexistent/virdan.settings"},
       "cannot write the settings file /nonexistent/virdan.settings"},
      {{"--board", "virdan", "--trace", VARN_TEST_TMP}, "cannot open the trace file " VARN_TEST_TMP ": Is a directory"},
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

  const std::string settings = TempFile("settings"), trace = TempFile("trace");
  const std::vector<std::string> args = {
      Dist("VirdanE.drv"), "--board", "virdan", "--settings", settings, "--set", "8255端口PA0=1 - 数字量输出"};
  Server running(args);
  ASSERT_GT(running.Port(), 0) << running.Err();
  struct stat before {};
  ASSERT_EQ(stat(settings.c_str(), &before), 0);
  const std::string stored = Slurp(settings);
  std::vector<std::string> second = {"serve", "--listen", "127.0.0.1:" + running.PortText(), "--trace", trace};
  second.insert(second.end(), args.begin(), args.end());
  second.back() = "8255端口PA0=0 - 数字量输入";  // a change it would write back
  const HostRun refused = RunVarnhost(second);
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "varnhost: cannot listen on 127.0.0.1:" + running.PortText() + ": Address already in use\n");
  EXPECT_NE(access(trace.c_str(), F_OK), 0) << "no driver call: " << Slurp(trace);
  struct stat after {};
  ASSERT_EQ(stat(settings.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the settings file was not written again";
  EXPECT_EQ(Slurp(settings), stored);
  EXPECT_EQ(running.Stop().status, 0);

  // A listening line that cannot be written is no service started.
  const HostRun full =
      RunProgram({"/bin/sh", "-c", "exec \"$0\" serve \"$1\" --board virdan --listen 127.0.0.1:0 >/dev/full",
                  VarnhostProgram(), Dist("VirdanE.drv")});
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(full.err.find("varnhost serve: cannot write to standard output: No space left on device"),
            std::string::npos)
      << full.err;
}

// A connection without a request for a while is dropped; at the limit of 256 connections the one
// idle longest makes room for a new client, and one line says the limit is reached.
TEST(Serve, IdleConnectionsDroppedAndANewClientAdmittedAtTheLimit) {
  {
    Server server({Dist("VirdanE.drv"), "--board", "virdan", "--cycle", "100"}, {"VARNHOST_SERVE_IDLE_MS=300"});
    ASSERT_GT(server.Port(), 0) << server.Err();
    RawClient asked(server.Port()), silent(server.Port());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(asked.Ask(1, kReadTwoInputs).substr(0, 2), Bytes({0x04, 4}));
    EXPECT_TRUE(asked.Ended());
    EXPECT_TRUE(silent.Ended());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  }
  Server server({Dist("VirdanE.drv"), "--board", "virdan", "--cycle", "100"});
  ASSERT_GT(server.Port(), 0) << server.Err();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int k = 0; k < 256; ++k) {
    clients.push_back(std::make_unique<RawClient>(server.Port()));
    ASSERT_EQ(clients.back()->Ask(k, kReadTwoInputs).substr(0, 2), Bytes({0x04, 4})) << "client " << k;
  }
  EXPECT_EQ(server.Err().find("limit"), std::string::npos) << server.Err();
  for (int k = 256; k < 259; ++k) {
    clients.push_back(std::make_unique<RawClient>(server.Port()));
    EXPECT_EQ(clients.back()->Ask(k, kReadTwoInputs).substr(0, 2), Bytes({0x04, 4})) << "client " << k;
    EXPECT_TRUE(clients[size_t(k - 256)]->Ended()) << "the one idle longest made room: " << k - 256;
  }
  EXPECT_EQ(clients[3]->Ask(3, kReadTwoInputs).substr(0, 2), Bytes({0x04, 4})) << "the others stay";
  const std::string err = server.Err();
  EXPECT_EQ(Count(err, "the limit of 256 connections is reached"), 1u) << err;
}

// The device process stopped (SIGSTOP) or ended: reads and writes answer 0B, a write in flight is
// never acknowledged nor applied, the stopped one is ended, each is started again and serves.
TEST(Serve, AStoppedOrEndedDeviceAnswers0BIsEndedAndStartedAgain) {
  const std::string trace = TempFile("trace");
  Server server({Dist("VirdanE.drv"), "--board", "virdan", "--set", "8255端口PA0=1 - 数字量输出", "--cycle", "100",
                 "--trace", trace},
                {"VARNHOST_SERVE_OVERDUE_MS=500", "VARNHOST_SERVE_END_MS=3000"});
  ASSERT_GT(server.Port(), 0) << server.Err();
  RawClient client(server.Port());
  auto answers = [&](const std::string& expected) {
    return Eventually([&] { return client.Ask(7, kReadTwoInputs).substr(0, expected.size()) == expected; });
  };
  auto device = [&] {
    const std::vector<pid_t> children = Children(server.Pid());
    return children.size() == 1 ? children[0] : pid_t(-1);
  };
  const std::string served = Bytes({0x04, 4}), failed = Exception(0x04, 0x0B);
  ASSERT_TRUE(answers(served));

  const pid_t first = device();
  ASSERT_GT(first, 0);
  kill(first, SIGKILL);
  EXPECT_TRUE(Eventually([&] { return Count(server.Err(), "the device process ended on signal 9") == 1; }))
      << server.Err();
  EXPECT_TRUE(answers(served)) << server.Err();
  EXPECT_TRUE(Eventually([&] { return Count(server.Err(), "runs again") == 1; })) << server.Err();

  const pid_t second = device();
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  kill(second, SIGSTOP);
  EXPECT_TRUE(answers(failed)) << "values overdue: " << server.Err();
  // A write to the stopped process waits until it is ended, then answers 0B.
  EXPECT_EQ(client.Ask(8, WriteCoil(5, true)), Exception(0x05, 0x0B));
  EXPECT_TRUE(Eventually([&] { return Count(server.Err(), "and was ended (SIGKILL)") == 1; })) << server.Err();
  EXPECT_TRUE(Eventually([&] { return kill(second, 0) != 0; })) << "the stopped process is gone, reaped";
  EXPECT_TRUE(answers(served)) << server.Err();
  EXPECT_EQ(client.Ask(9, WriteCoil(6, true)), WriteCoil(6, true));

  const HostRun stopped = server.Stop();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(Count(stopped.err, "runs again"), 2u) << stopped.err;
  const std::vector<Json> lines = TraceLines(trace);
  auto writes = [&](const std::string& command) {
    return std::count_if(lines.begin(), lines.end(), [&](const Json& l) { return l.value("command", "") == command; });
  };
  EXPECT_EQ(writes("VARN_WRITE(5=1)"), 0) << "answered 0B: never applied";
  EXPECT_EQ(writes("VARN_WRITE(6=1)"), 1);
  EXPECT_EQ(lines.back().value("call", ""), "SvrExitDevRun") << "stopped cleanly";
}

// IPv6 loopback as well; an address beyond loopback is taken with a warning.
TEST(Serve, ListensOnIPv6LoopbackAndWarnsBeyondLoopback) {
  Server v6({Dist("VirdanE.drv"), "--board", "virdan", "--input", "pb0=5", "--cycle", "100"}, {}, "[::1]:0");
  ASSERT_GT(v6.Port(), 0) << v6.Err();
  EXPECT_EQ(v6.Host(), "[::1]");
  EXPECT_EQ(Client(v6, {"read-discrete", "--host", "::1", "--address", "8", "--count", "3"}),
            Json({{"ok", true}, {"bits", {1, 0, 1}}}));
  const HostRun stopped = v6.Stop();
  EXPECT_EQ(stopped.status, 0);
  EXPECT_EQ(stopped.err.find("beyond loopback"), std::string::npos) << stopped.err;

  Server any({Dist("VirdanE.drv"), "--board", "virdan", "--cycle", "100"}, {}, "0.0.0.0:0");
  ASSERT_GT(any.Port(), 0) << any.Err();
  EXPECT_EQ(Count(any.Stop().err, "varnhost serve: listening beyond loopback on 0.0.0.0:"), 1u);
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
