// varnhost up with a project of several boards, x86 and ARM builds, behind one Modbus gateway:
// reads per unit against `varnhost run`, writes reaching the right board, device processes killed
// or stuck, the signals, the service manager's socket and a damaged project. Projects are made by
// `varnhost project`, each device configured through its board's configuration build.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/varnhost_runner.h"

extern char** environ;

namespace varntest {
namespace {

namespace fs = std::filesystem;

std::string TempDir(const std::string& tag) {
  static int counter = 0;
  const std::string path =
      std::string(VARN_TEST_TMP) + "/up-" + tag + "." + std::to_string(getpid()) + "." + std::to_string(++counter);
  fs::remove_all(path);
  fs::create_directories(path);
  return path;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

template <class Condition>
bool Eventually(Condition condition, int seconds = 60) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

// A varnhost started with these arguments, standard error to a file, its standard output read until
// a line matches (or it ends).
class Process {
 public:
  Process(std::vector<std::string> args, const std::string& until, const std::vector<std::string>& environment = {})
      : errPath_(TempDir("err") + "/stderr") {
    std::vector<std::string> argv = {VarnhostProgram()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = environment;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> cenv, cargv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) != 0)
      throw std::runtime_error("cannot start varnhost");
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    const std::regex line(until);
    pollfd p{out[0], POLLIN, 0};
    while (!std::regex_search(out_, match_, line) && poll(&p, 1, 120000) > 0) {
      char chunk[256];
      const ssize_t n = read(out[0], chunk, sizeof chunk);
      if (n <= 0) break;
      out_.append(chunk, size_t(n));
    }
    std::regex_search(out_, match_, line);
    outFd_ = out[0];
  }
  ~Process() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(outFd_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  std::string Match(int i) const { return match_.size() > size_t(i) ? match_[i].str() : ""; }
  pid_t Pid() const { return pid_; }
  std::string Err() const { return Slurp(errPath_); }

  // The signal, then the exit status and standard error.
  HostRun Stop(int signal = SIGTERM) {
    HostRun run;
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.err = Err();
    return run;
  }

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  std::string out_, errPath_;
  std::smatch match_;
};

// A device of a test project, and its settings kept by a short serve.
struct Device {
  std::string name, board, build;  // build: "x86", "arm" or a path
  int unit;
  int cycleMs;
  std::vector<std::string> inputs, sets;
};

std::string DriverOf(const Device& d) {
  std::string word = d.board;
  word[0] = char(std::toupper(static_cast<unsigned char>(word[0])));
  if (d.build == "x86") return Dist(word + "E.drv");
  if (d.build == "arm") return Dist(word + "E_ARMV4.drv");
  return d.build;
}

std::string Toml(const std::string& text) { return "\"" + text + "\""; }

// DIR as `varnhost project` makes it: each device added (or, when it is there already, changed)
// through its board's configuration build, its archive and texts kept beside project.toml.
void WriteProject(const std::string& dir, const std::vector<Device>& devices) {
  if (!fs::exists(dir + "/project.toml")) {
    const HostRun made = RunVarnhost({"project", "new", dir});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  for (const Device& d : devices) {
    const bool there = Slurp(dir + "/project.toml").find("name = " + Toml(d.name)) != std::string::npos;
    std::vector<std::string> args = {"project", there ? "set" : "add", dir, d.name};
    if (!there) args.insert(args.end(), {"--board", d.board});
    args.insert(args.end(),
                {"--build", d.build, "--cycle", std::to_string(d.cycleMs), "--unit", std::to_string(d.unit)});
    for (const auto& i : d.inputs) args.insert(args.end(), {"--input", i});
    for (const auto& s : d.sets) args.insert(args.end(), {"--set", s});
    const HostRun done = RunVarnhost(args);
    ASSERT_EQ(done.status, 0) << done.err;
  }
}

// A line of project.toml changed by hand.
void EditProject(const std::string& dir, const std::string& from, const std::string& to) {
  std::string text = Slurp(dir + "/project.toml");
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  Write(dir + "/project.toml", text.replace(at, from.size(), to));
}

// `varnhost up DIR` on a free loopback port, the port read from its first line.
class Up : public Process {
 public:
  explicit Up(const std::string& dir, std::vector<std::string> more = {}, const std::vector<std::string>& env = {})
      : Process(Args(dir, std::move(more)), "listening on 127\\.0\\.0\\.1:([0-9]+) \\(", env) {}
  int Port() const { return Match(1).empty() ? 0 : std::stoi(Match(1)); }

 private:
  static std::vector<std::string> Args(const std::string& dir, std::vector<std::string> more) {
    std::vector<std::string> args = {"up", dir, "--modbus", "127.0.0.1:0", "--http", "127.0.0.1:0"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
};

// A client on a bare socket: exact frames and exact answers.
class Client {
 public:
  explicit Client(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval limit{60, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~Client() { close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A request's answer PDU (empty: the connection ended).
  std::vector<uint8_t> Ask(int unit, const std::vector<uint8_t>& pdu) {
    const int t = ++transaction_ & 0xFFFF;
    std::vector<uint8_t> frame = {uint8_t(t >> 8), uint8_t(t), 0, 0, 0, uint8_t(pdu.size() + 1), uint8_t(unit)};
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    if (send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size())) return {};
    std::vector<uint8_t> head;
    if (!Take(head, 7)) return {};
    EXPECT_EQ(head[0] << 8 | head[1], t);
    EXPECT_EQ(head[6], unit);
    std::vector<uint8_t> answer;
    if (!Take(answer, size_t(head[4] << 8 | head[5]) - 1)) return {};
    return answer;
  }

  // Input registers as IEEE singles, high word first; nothing on an exception.
  std::optional<std::vector<float>> Floats(int unit, int channel, int count) {
    const auto a = Ask(unit, {0x04, uint8_t(2 * channel >> 8), uint8_t(2 * channel), 0, uint8_t(2 * count)});
    if (a.size() != size_t(2 + 4 * count)) return std::nullopt;
    std::vector<float> values;
    for (int i = 0; i < count; ++i) {
      const uint32_t bits =
          uint32_t(a[2 + 4 * i]) << 24 | uint32_t(a[3 + 4 * i]) << 16 | uint32_t(a[4 + 4 * i]) << 8 | a[5 + 4 * i];
      float f;
      std::memcpy(&f, &bits, 4);
      values.push_back(f);
    }
    return values;
  }

  // The status block: state, restarts, passes, seconds since the last pass, late, channels, fresh.
  struct Status {
    int state = -1, restarts = -1;
    uint32_t passes = 0, late = 0;
    float age = 0;
    int channels = 0, fresh = 0;
  };
  std::optional<Status> StatusOf(int unit) {
    const auto a = Ask(unit, {0x04, 60000 >> 8, 60000 & 0xFF, 0, 10});
    if (a.size() != 22) return std::nullopt;
    auto word = [&](int i) { return uint32_t(a[2 + 2 * i] << 8 | a[3 + 2 * i]); };
    Status s;
    s.state = int(word(0));
    s.restarts = int(word(1));
    s.passes = word(2) << 16 | word(3);
    const uint32_t ageBits = word(4) << 16 | word(5);
    std::memcpy(&s.age, &ageBits, 4);
    s.late = word(6) << 16 | word(7);
    s.channels = int(word(8));
    s.fresh = int(word(9));
    return s;
  }

  // A float written to a holding pair: the answer PDU.
  std::vector<uint8_t> WriteFloat(int unit, int channel, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    const int r = 2 * channel;
    return Ask(unit, {0x10, uint8_t(r >> 8), uint8_t(r), 0, 2, 4, uint8_t(bits >> 24), uint8_t(bits >> 16),
                      uint8_t(bits >> 8), uint8_t(bits)});
  }

 private:
  bool Take(std::vector<uint8_t>& into, size_t n) {
    while (into.size() < n) {
      uint8_t chunk[512];
      const ssize_t got = recv(fd_, chunk, std::min(sizeof chunk, n - into.size()), 0);
      if (got <= 0) return false;
      into.insert(into.end(), chunk, chunk + got);
    }
    return true;
  }
  int fd_;
  int transaction_ = 0;
};

const std::vector<uint8_t> kException0A04 = {0x84, 0x0A}, kException0B04 = {0x84, 0x0B};

// The values `varnhost run` shows after one cycle.
std::vector<double> RunValues(const Device& d) {
  std::vector<std::string> args = {"run", DriverOf(d), "--board", d.board, "--cycles", "1", "--json"};
  for (const auto& s : d.sets) args.insert(args.end(), {"--set", s});
  for (const auto& i : d.inputs) args.insert(args.end(), {"--input", i});
  const HostRun run = RunVarnhost(args);
  EXPECT_EQ(run.status, 0) << run.err;
  return run.answer.at("cycles").at(0).at("values").get<std::vector<double>>();
}

// The processes whose parent is pid, with their command lines.
std::map<pid_t, std::string> Children(pid_t parent) {
  std::map<pid_t, std::string> children;
  DIR* proc = opendir("/proc");
  while (dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const std::string dir = std::string("/proc/") + entry->d_name;
    const std::string stat = Slurp(dir + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (ppid == parent) children[pid_t(std::stoi(entry->d_name))] = Slurp(dir + "/cmdline");
  }
  if (proc != nullptr) closedir(proc);
  return children;
}

// The device process of a device, by its settings file on the command line.
pid_t DevicePid(pid_t up, const std::string& name) {
  for (const auto& [pid, command] : Children(up))
    if (command.find("/devices/" + name + ".settings") != std::string::npos) return pid;
  return -1;
}

// The trace's lines that parse (a process killed mid-line leaves a part of one).
std::vector<Json> TraceLines(const std::string& path) {
  std::vector<Json> lines;
  std::istringstream in(Slurp(path));
  for (std::string line; std::getline(in, line);) {
    const Json j = Json::parse(line, nullptr, false);
    if (!j.is_discarded()) lines.push_back(j);
  }
  return lines;
}

std::vector<std::string> Calls(const std::vector<Json>& trace) {
  std::vector<std::string> calls;
  for (const Json& line : trace)
    if (line.contains("call")) calls.push_back(line["call"]);
  return calls;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

const std::string kTavrelOutputPa = "8255端口PA=1 - 数字量输出", kTavrelOnce = "重复采集次数=1";
const std::vector<std::string> kStillCounters = {"counter0_hz=0", "counter1_hz=0", "counter2_hz=0"};
constexpr int kTavrelDa2 = 5, kTavrelPa1 = 8;

std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Two Tavrels, one per runtime build, and an ARM Halvex: every unit's reads equal `varnhost run`'s
// values, unit 9 has no device, each unit's status block, and writes reaching only their own board.
TEST(Up, EachUnitServesItsBoardAndWritesReachOnlyIt) {
  const std::string dir = TempDir("project");
  const std::vector<Device> devices = {
      {"press1",
       "tavrel",
       "x86",
       1,
       300,
       With({"ad0=1.25", "ad3=-2.5"}, kStillCounters),
       {kTavrelOutputPa, kTavrelOnce}},
      {"press2", "tavrel", "arm", 2, 300, With({"ad0=-3.75"}, kStillCounters), {kTavrelOutputPa, kTavrelOnce}},
      {"gate", "halvex", "arm", 7, 100, {"di=129"}, {}},
  };
  WriteProject(dir, devices);
  std::map<std::string, std::string> kept;
  for (const auto& f : fs::directory_iterator(dir + "/devices")) kept[f.path()] = Slurp(f.path());
  const std::string traces = dir + "/traces";
  Up up(dir, {"--trace", traces});
  ASSERT_GT(up.Port(), 0) << up.Err();
  Client client(up.Port());
  for (const Device& d : devices) {
    const std::vector<double> expected = RunValues(d);
    std::optional<std::vector<float>> served;
    ASSERT_TRUE(Eventually([&] { return (served = client.Floats(d.unit, 0, int(expected.size()))).has_value(); }))
        << d.name << "\n"
        << up.Err();
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ((*served)[i], float(expected[i])) << d.name << " " << i;
    const auto status = client.StatusOf(d.unit);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, 1);
    EXPECT_EQ(status->restarts, 0);
    EXPECT_GE(status->passes, 1u);
    EXPECT_EQ(status->channels, int(expected.size()));
    EXPECT_EQ(status->fresh, 1);
    EXPECT_GE(status->age, 0.0f);
  }
  EXPECT_EQ(client.Ask(9, {0x04, 0, 0, 0, 2}), kException0A04);
  EXPECT_EQ(client.Ask(9, {0x04, 60000 >> 8, 60000 & 0xFF, 0, 1}), kException0A04);
  EXPECT_EQ(client.Ask(1, {0x04, 60000 >> 8, 60000 & 0xFF, 0, 11}), std::vector<uint8_t>({0x84, 0x02}));

  auto pymodbus = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(VARN_TESTS_DIR) + "/support/modbus_client.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--port", std::to_string(up.Port())});
    const HostRun run = RunProgram(argv);
    EXPECT_EQ(run.status, 0) << run.err;
    return run.answer;
  };
  // Through pymodbus: a D/A and a pin of press1, a pin of the ARM Halvex (memory-mapped), each
  // acknowledged once applied and read back from a later pass.
  EXPECT_EQ(pymodbus({"write-float", "--unit", "1", "--address", std::to_string(2 * kTavrelDa2), "--value", "2.5"}),
            Json({{"ok", true}}));
  EXPECT_EQ(pymodbus({"write-coil", "--unit", "1", "--address", std::to_string(kTavrelPa1), "--value", "1"}),
            Json({{"ok", true}}));
  EXPECT_EQ(pymodbus({"write-coil", "--unit", "7", "--address", "15", "--value", "1"}), Json({{"ok", true}}));
  EXPECT_TRUE(Eventually([&] {
    return pymodbus({"read-coils", "--unit", "1", "--address", std::to_string(kTavrelPa1), "--count", "1"}) ==
           Json({{"ok", true}, {"bits", {1}}});
  }));
  EXPECT_EQ(pymodbus({"read-discrete", "--unit", "7", "--address", "0", "--count", "8"}),
            Json({{"ok", true}, {"bits", {1, 0, 0, 0, 0, 0, 0, 1}}}));

  const HostRun stopped = up.Stop();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  // Each board as its process left it, as `varnhost run` leaves it with the same writes: press1's
  // pin A1 driven and its D/A 2 at 2.5 V, the Halvex's output 7 on, press2 untouched.
  auto boardAfter = [&](const Device& d, const std::vector<std::string>& writes) {
    std::vector<std::string> args = {"run", DriverOf(d), "--board", d.board, "--cycles", "1", "--json"};
    for (const auto& s : d.sets) args.insert(args.end(), {"--set", s});
    for (const auto& i : d.inputs) args.insert(args.end(), {"--input", i});
    for (const auto& w : writes) args.insert(args.end(), {"--write", w});
    const HostRun run = RunVarnhost(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return run.answer.at("board_outputs").get<std::vector<std::string>>();
  };
  const std::map<std::string, std::vector<std::string>> writes = {
      {"press1", {"VARN_WRITE(5=2.5)", "VARN_WRITE(8=1)"}}, {"press2", {}}, {"gate", {"VARN_WRITE(15=1)"}}};
  for (const Device& d : devices)
    for (const std::string& line : boardAfter(d, writes.at(d.name)))
      EXPECT_NE(stopped.err.find(d.name + ": board: " + line + "\n"), std::string::npos)
          << d.name << ": " << line << "\n"
          << stopped.err;
  EXPECT_NE(stopped.err.find("press1: board: 8255 control 0x8B, pins out A 0x02"), std::string::npos);
  EXPECT_NE(stopped.err.find("gate: board: outputs 0-7 0x80"), std::string::npos);
  // The run order in each trace: the start, passes with writes between them, the end.
  for (const Device& d : devices) {
    const std::vector<std::string> calls = Calls(TraceLines(traces + "/" + d.name + ".jsonl"));
    ASSERT_GE(calls.size(), 5u) << d.name;
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 4),
              std::vector<std::string>({"SvrInitDevSet", "SvrSetProperty", "SvrGetChannel", "SvrInitDevRun"}))
        << d.name;
    EXPECT_EQ(calls.back(), "SvrExitDevRun") << d.name;
    const size_t writes = size_t(std::count(calls.begin(), calls.end(), "SvrDevIOCtrl"));
    EXPECT_EQ(writes, d.name == "press1" ? 2u : d.name == "gate" ? 1u : 0u) << d.name;
  }
  // The project's files are the project's: nothing was written back into them.
  std::map<std::string, std::string> after;
  for (const auto& f : fs::directory_iterator(dir + "/devices")) after[f.path()] = Slurp(f.path());
  EXPECT_EQ(after, kept);
}

// The command text a write of this float becomes, as the device side writes it.
std::string WriteCommand(int channel, float value) {
  char number[64];
  std::snprintf(number, sizeof number, "%.9g", double(value));
  if (std::strchr(number, 'e') != nullptr) std::snprintf(number, sizeof number, "%.12f", double(value));
  return "VARN_WRITE(" + std::to_string(channel) + "=" + number + ")";
}

// kill -9 of device processes while two clients write to them: every acknowledged write applied
// exactly once, none answered 0B applied twice, each killed device started again (its restarts
// counted), and the device never killed undisturbed.
TEST(Up, KilledDevicesRestartAndNoAcknowledgedWriteIsLostOrDoubled) {
  const std::string dir = TempDir("kill");
  const std::vector<Device> devices = {
      {"da1", "fenraux", "x86", 1, 50, {}, {}},
      {"da2", "fenraux", "arm", 2, 50, {}, {}},
      {"quiet", "halvex", "x86", 3, 50, {"di=129"}, {}},
  };
  WriteProject(dir, devices);
  const std::string traces = dir + "/traces";
  Up up(dir, {"--trace", traces});
  ASSERT_GT(up.Port(), 0) << up.Err();
  {
    Client probe(up.Port());
    for (int unit : {1, 2, 3})
      ASSERT_TRUE(Eventually([&] { return probe.Floats(unit, 0, 1).has_value(); })) << unit << up.Err();
  }
  struct Outcome {
    std::vector<float> acknowledged, failed;
    std::vector<std::string> other;
  };
  std::map<int, Outcome> outcomes;
  std::atomic<bool> done{false};
  auto writer = [&](int unit) {
    Client client(up.Port());
    Outcome& o = outcomes[unit];
    for (int k = 1; !done; ++k) {
      const float value = float(k) / 4096.0f;  // each written once, well inside the outputs' span
      const auto answer = client.WriteFloat(unit, 0, value);
      if (answer == std::vector<uint8_t>({0x10, 0, 0, 0, 2})) {
        o.acknowledged.push_back(value);
      } else if (answer == std::vector<uint8_t>({0x90, 0x0B})) {
        o.failed.push_back(value);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      } else {
        o.other.push_back(std::to_string(answer.size()));
      }
    }
  };
  outcomes[1];
  outcomes[2];
  // Reads of the device never killed, all along: every one answered from a fresh pass.
  std::atomic<int> quietReads{0}, quietFailures{0};
  std::thread reader([&] {
    Client client(up.Port());
    while (!done) {
      if (client.Floats(3, 0, 16)) {
        ++quietReads;
      } else {
        ++quietFailures;
      }
    }
  });
  std::thread w1(writer, 1), w2(writer, 2);
  std::mt19937 random(12345);
  std::map<int, int> kills;
  for (int round = 0; round < 6; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400 + random() % 400));
    const int unit = 1 + int(random() % 2);
    const pid_t pid = DevicePid(up.Pid(), unit == 1 ? "da1" : "da2");
    if (pid > 0 && kill(pid, SIGKILL) == 0) ++kills[unit];
    // The next kill once the device runs again.
    Client probe(up.Port());
    EXPECT_TRUE(Eventually([&] {
      const auto s = probe.StatusOf(unit);
      return s && s->state == 1 && s->restarts == kills[unit];
    })) << unit
        << "\n"
        << up.Err();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  done = true;
  w1.join();
  w2.join();
  reader.join();
  EXPECT_GT(quietReads, 100);
  EXPECT_EQ(quietFailures, 0);
  Client client(up.Port());
  for (int unit : {1, 2}) {
    const auto s = client.StatusOf(unit);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->restarts, kills[unit]) << unit;
    EXPECT_GT(kills[unit], 0) << unit;
  }
  const auto quiet = client.StatusOf(3);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->restarts, 0);
  EXPECT_EQ(quiet->state, 1);
  const HostRun stopped = up.Stop();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(Count(stopped.err, "quiet: the device process"), 0u) << stopped.err;
  for (int unit : {1, 2}) {
    const Outcome& o = outcomes[unit];
    EXPECT_TRUE(o.other.empty()) << unit;
    EXPECT_GT(o.acknowledged.size(), 10u) << unit;
    std::map<std::string, int> applied;
    for (const Json& line : TraceLines(traces + "/" + (unit == 1 ? "da1" : "da2") + ".jsonl"))
      if (line.value("call", "") == "SvrDevIOCtrl") ++applied[line.value("command", "")];
    for (float v : o.acknowledged) EXPECT_EQ(applied[WriteCommand(0, v)], 1) << unit << " " << v;
    for (float v : o.failed) EXPECT_LE(applied[WriteCommand(0, v)], 1) << unit << " " << v;
  }
}

// A pass that runs far past its budget (a Tavrel converting each input 100000 times, 10 ms apart)
// and a device process stopped outright: each ended and started again; the other device runs on.
TEST(Up, AHungPassOrAStoppedProcessIsEndedAndStartedAgain) {
  const std::string dir = TempDir("hang");
  WriteProject(dir, {{"stuck", "tavrel", "x86", 1, 1000, {}, {"重复采集次数=100000"}},
                     {"frozen", "halvex", "x86", 2, 100, {}, {}},
                     {"fine", "halvex", "x86", 3, 100, {}, {}}});
  Up up(dir, {}, {"VARNHOST_UP_START_MS=3000", "VARNHOST_UP_FLOOR_MS=3000"});
  ASSERT_GT(up.Port(), 0) << up.Err();
  Client client(up.Port());
  ASSERT_TRUE(Eventually([&] { return client.Floats(2, 0, 1).has_value(); })) << up.Err();
  const pid_t frozen = DevicePid(up.Pid(), "frozen");
  ASSERT_GT(frozen, 0);
  kill(frozen, SIGSTOP);
  ASSERT_TRUE(Eventually([&] {
    const auto s = client.StatusOf(2);
    return s && s->restarts >= 1 && s->state == 1;
  })) << up.Err();
  EXPECT_TRUE(Eventually([&] {
    const auto s = client.StatusOf(1);
    return s && s->restarts >= 2 && s->passes == 0;
  })) << up.Err();
  EXPECT_EQ(client.Ask(1, {0x04, 0, 0, 0, 2}), kException0B04);
  const auto fine = client.StatusOf(3);
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->restarts, 0);
  EXPECT_EQ(fine->state, 1);
  const HostRun stopped = up.Stop();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_NE(stopped.err.find("stuck: the device process delivered no pass for"), std::string::npos) << stopped.err;
  EXPECT_NE(stopped.err.find("frozen: the device process delivered no pass for"), std::string::npos) << stopped.err;
  EXPECT_EQ(Count(stopped.err, "fine: the device process"), 0u) << stopped.err;
}

// A datagram socket in the place of the service manager's.
class NotifySocket {
 public:
  NotifySocket() : path_(TempDir("notify") + "/socket"), fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path_;
  }
  ~NotifySocket() { close(fd_); }
  std::string Env() const { return "NOTIFY_SOCKET=" + path_; }
  // What came so far, each message on a line of its own.
  std::string Messages() {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) break;
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got_.append(buffer, size_t(n)).append("\n");
    }
    return got_;
  }

 private:
  std::string path_;
  int fd_;
  std::string got_;
};

// SIGHUP with one device's inputs changed: that one starts again with them, the other runs on
// in the same process; the service manager hears READY, the devices running, RELOADING. A project
// damaged since is refused with a line, and everything runs on as it was.
TEST(Up, SighupRestartsOnlyTheChangedDevice) {
  const std::string dir = TempDir("hup");
  std::vector<Device> devices = {{"left", "halvex", "x86", 1, 100, {"di=129"}, {}},
                                 {"right", "halvex", "arm", 2, 100, {"di=3"}, {}}};
  WriteProject(dir, devices);
  NotifySocket notify;
  Up up(dir, {}, {notify.Env(), "WATCHDOG_USEC=400000"});
  ASSERT_GT(up.Port(), 0) << up.Err();
  Client client(up.Port());
  auto bits = [&](int unit) { return client.Ask(unit, {0x02, 0, 0, 0, 8}); };
  ASSERT_TRUE(Eventually([&] { return bits(2) == std::vector<uint8_t>({0x02, 1, 3}); })) << up.Err();
  ASSERT_TRUE(Eventually([&] { return bits(1) == std::vector<uint8_t>({0x02, 1, 129}); })) << up.Err();
  EXPECT_TRUE(Eventually([&] { return notify.Messages().find("STATUS=2 of 2 devices running") != std::string::npos; }))
      << notify.Messages();
  EXPECT_NE(notify.Messages().find("READY=1"), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return Count(notify.Messages(), "WATCHDOG=1") >= 2; })) << notify.Messages();
  const pid_t left = DevicePid(up.Pid(), "left"), right = DevicePid(up.Pid(), "right");
  ASSERT_GT(left, 0);
  ASSERT_GT(right, 0);

  devices[1].inputs = {"di=5"};
  WriteProject(dir, {devices[1]});
  kill(up.Pid(), SIGHUP);
  EXPECT_TRUE(Eventually([&] { return bits(2) == std::vector<uint8_t>({0x02, 1, 5}); })) << up.Err();
  EXPECT_EQ(DevicePid(up.Pid(), "left"), left);
  EXPECT_NE(DevicePid(up.Pid(), "right"), right);
  EXPECT_EQ(bits(1), std::vector<uint8_t>({0x02, 1, 129}));
  EXPECT_NE(notify.Messages().find("RELOADING=1"), std::string::npos) << notify.Messages();

  Write(dir + "/project.toml", "[[device]\nname = \n");
  kill(up.Pid(), SIGHUP);
  EXPECT_TRUE(Eventually([&] { return up.Err().find("the project cannot be read") != std::string::npos; }));
  EXPECT_EQ(DevicePid(up.Pid(), "left"), left);
  EXPECT_EQ(bits(1), std::vector<uint8_t>({0x02, 1, 129}));
  const HostRun stopped = up.Stop(SIGINT);
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_NE(stopped.err.find("right: its settings changed; starting it again with them"), std::string::npos)
      << stopped.err;
  EXPECT_EQ(Count(stopped.err, "left: its settings changed"), 0u);
}

// SIGTERM while the devices are in their start or their first pass (800 ms of waits): every device
// that started leaves with SvrExitDevRun, and the runtime with exit status 0.
TEST(Up, SigtermDuringTheFirstPassEndsEveryDeviceRun) {
  const std::string dir = TempDir("term");
  WriteProject(dir, {{"a", "tavrel", "x86", 1, 1000, {}, {}}, {"b", "tavrel", "arm", 2, 1000, {}, {}}});
  const std::string traces = dir + "/traces";
  Up up(dir, {"--trace", traces});
  ASSERT_GT(up.Port(), 0) << up.Err();
  ASSERT_TRUE(Eventually([&] {
    const std::string a = Slurp(traces + "/a.jsonl"), b = Slurp(traces + "/b.jsonl");
    return a.find("SvrInitDevRun") != std::string::npos && b.find("SvrInitDevRun") != std::string::npos;
  })) << up.Err();
  const HostRun stopped = up.Stop();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  for (const char* name : {"a", "b"}) {
    const std::vector<std::string> calls = Calls(TraceLines(traces + "/" + name + ".jsonl"));
    ASSERT_FALSE(calls.empty()) << name;
    EXPECT_EQ(calls.back(), "SvrExitDevRun") << name;
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "SvrExitDevRun"), 1) << name;
  }
}

// A project that cannot be read ends the start in one line naming its file; a project whose every
// device fails still answers (0B, and a status block that says so) and says why.
TEST(Up, DamagedProjectsAndDevicesThatAllFail) {
  // Each a project of two devices made by `varnhost project`, then damaged by hand (or never made).
  const struct {
    std::string from, to, says;
  } cases[] = {
      {"", "", "no project here"},
      {"[[device]]", "[[device]", "project.toml:"},
      {"unit = 2", "unit = 1", "unit 1 is taken"},
      {"cycle_ms = 100", "cycle_ms = 0", "project.toml:"},
  };
  for (const auto& c : cases) {
    const std::string dir = TempDir("damaged");
    if (!c.from.empty()) {
      WriteProject(dir, {{"a", "halvex", "x86", 1, 100, {}, {}}, {"b", "halvex", "arm", 2, 100, {}, {}}});
      EditProject(dir, c.from, c.to);
    }
    const HostRun run = RunVarnhost({"up", dir, "--modbus", "127.0.0.1:0"});
    EXPECT_EQ(run.status, 2) << c.to;
    EXPECT_EQ(Count(run.err, "\n"), 1u) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(dir + "/project.toml"), std::string::npos) << run.err;
  }
  EXPECT_EQ(RunVarnhost({"up", TempDir("bad"), "--modbus", "somewhere"}).status, 2);

  const std::string dir = TempDir("failing");
  Write(dir + "/broken.drv", "not a driver");
  WriteProject(dir, {{"broken", "halvex", "x86", 4, 100, {}, {}}});
  EditProject(dir, "build = \"x86\"", "build = \"broken.drv\"");
  Up up(dir);
  ASSERT_GT(up.Port(), 0) << up.Err();
  Client client(up.Port());
  EXPECT_TRUE(Eventually([&] {
    const auto s = client.StatusOf(4);
    return s && s->restarts >= 2 && s->passes == 0 && s->channels == 0 && s->fresh == 0;
  }));
  EXPECT_EQ(client.Ask(4, {0x04, 0, 0, 0, 2}), kException0B04);
  const HostRun stopped = up.Stop();
  EXPECT_EQ(stopped.status, 0);
  EXPECT_NE(stopped.err.find("varnhost up: broken: "), std::string::npos) << stopped.err;
  EXPECT_NE(stopped.err.find("broken.drv"), std::string::npos) << stopped.err;
}

// The example plant of the README: every device runs and answers as its unit, each simulated board
// at its device's base address (press2, a Tavrel at 0x200 with its range jumper at ±10 V, reads its input), and the
// plant's files are left as they were. It runs from a copy, since up keeps its history beside them.
TEST(Up, TheExamplePlantRuns) {
  const std::string plant = TempDir("plant") + "/plant";
  fs::copy(std::string(VARN_SOURCE_DIR) + "/examples/plant", plant, fs::copy_options::recursive);
  auto files = [&] {
    std::map<std::string, std::string> contents;
    for (const auto& f : fs::recursive_directory_iterator(plant))
      if (f.is_regular_file() && f.path().filename().string().rfind("history.sqlite", 0) != 0)
        contents[f.path()] = Slurp(f.path());
    return contents;
  };
  const std::map<std::string, std::string> kept = files();
  const HostRun show = RunVarnhost({"project", "show", plant, "--json"});
  ASSERT_EQ(show.status, 0) << show.err;
  Up up(plant);
  ASSERT_GT(up.Port(), 0) << up.Err();
  Client client(up.Port());
  for (const Json& device : show.answer.at("devices")) {
    const int unit = device.at("unit").get<int>();
    std::optional<Client::Status> status;
    EXPECT_TRUE(Eventually([&] {
      return (status = client.StatusOf(unit)) && status->state == 1 && status->fresh == 1;
    })) << device
        << "\n"
        << up.Err();
    if (status) {
      EXPECT_TRUE(client.Floats(unit, 0, status->channels)) << device;
    }
  }
  // press2's A/D input 0 (channel 31 of a Tavrel) is the 2.5 V its simulated board is given.
  const auto press2 = client.Floats(2, 31, 1);
  ASSERT_TRUE(press2);
  EXPECT_NEAR((*press2)[0], 2.5, 0.01);
  const HostRun stopped = up.Stop();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(files(), kept);
  EXPECT_TRUE(fs::exists(plant + "/history.sqlite"));
}

}  // namespace
}  // namespace varntest
