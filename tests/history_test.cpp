// The history of a project's passes: what is written reads back exactly (after a restart too),
// stretches against a brute force, retention on a clock the test sets, files it must refuse, the
// CSV, and the passes `varnhost up` keeps in DIR/history.sqlite against `varnhost run`'s values.
#include "varnhost/runtime/history.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <thread>

#include "support/varnhost_runner.h"

extern char** environ;

namespace varntest {
namespace {

namespace fs = std::filesystem;
using varnhost::runtime::ChannelKey;
using varnhost::runtime::History;
using varnhost::runtime::HistoryError;
using varnhost::runtime::HistoryOptions;
using varnhost::runtime::HistoryPoint;
using varnhost::runtime::HistorySeries;
using varnhost::runtime::SystemTime;

std::string TempDir(const std::string& tag) {
  static int counter = 0;
  const std::string path =
      std::string(VARN_TEST_TMP) + "/history-" + tag + "." + std::to_string(getpid()) + "." + std::to_string(++counter);
  fs::remove_all(path);
  fs::create_directories(path);
  return path;
}

SystemTime At(int64_t ms) { return SystemTime(std::chrono::milliseconds(ms)); }

constexpr int64_t kT0 = 1796083200000;  // 2026-12-01T00:00:00Z
constexpr int64_t kDay = 86400000;

// A History on a clock the test sets.
struct Clocked {
  std::atomic<int64_t> now{kT0};
  std::unique_ptr<History> history;
  Clocked(const std::string& path, int days, size_t queueLimit = 65536) {
    HistoryOptions options;
    options.now = [this] { return At(now.load()); };
    options.queueLimit = queueLimit;
    options.logName = "history test";
    history = std::make_unique<History>(path, days, options);
  }
};

std::vector<HistoryPoint> Every(const History& h, const std::string& device, uint32_t channel,
                                int64_t from = kT0 - 400 * kDay, int64_t to = kT0 + 400 * kDay) {
  return h.Query({{device, channel}}, At(from), At(to), 0).at(0).points;
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Values of every form the store packs differently, the times they were taken, and channel tables
// that grow and shrink: each reads back bit for bit, by index as it was stored, before and after
// the History is opened again.
TEST(History, WhatIsWrittenReadsBackExactlyAfterARestartToo) {
  const std::string path = TempDir("roundtrip") + "/history.sqlite";
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const std::vector<double> forms = {0,          1,       239,      240,           -1,
                                     1.25,       0.1,     -0.0,     1e300,         -1e-300,
                                     inf,        -inf,    nan,      3.3,           9007199254740992.0,
                                     -123456789, 65535.0, 4.9e-324, 2.44140625e-3, 1e20};
  // The devices' passes: "a" with every form, "设备b" whose table goes 3, 5, then 2 channels.
  struct Pass {
    std::string device;
    int64_t ms;
    std::vector<double> values;
  };
  std::vector<Pass> passes;
  for (size_t i = 0; i < forms.size(); ++i) {
    std::vector<double> values(forms.size());
    for (size_t c = 0; c < forms.size(); ++c) values[c] = forms[(c + i) % forms.size()];
    passes.push_back({"a", kT0 + int64_t(i) * 1000 + 7, values});
  }
  passes.push_back({"设备b", kT0 + 1, {1, 2, 3}});
  passes.push_back({"设备b", kT0 + 2, {4, 5, 6, 7, 8}});
  passes.push_back({"设备b", kT0 + 3, {9, 10}});
  passes.push_back({"设备b", kT0 - 5 * kDay, {11}});  // handed over late, kept in time order
  // A fast device: 1000 passes 100 ms apart, gathered into chunks but for the last ones.
  for (int i = 0; i < 1000; ++i) passes.push_back({"fast", kT0 + i * 100, {double(i), i * 0.1, -double(i)}});
  // The clock set back a minute and a half: the same times again, both kept.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 900; ++i) passes.push_back({"back", kT0 + i * 100, {double(round * 1000 + i)}});
  // Two passes of one millisecond: both kept, the later a millisecond on.
  passes.push_back({"c", kT0 + 50, {1}});
  passes.push_back({"c", kT0 + 50, {2}});
  {
    Clocked c(path, 7);
    for (const Pass& p : passes) c.history->OnPass(p.device, 1, At(p.ms), p.values);
    c.history->Flush();
  }
  Clocked again(path, 7);
  const History* h = again.history.get();
  for (uint32_t channel = 0; channel < forms.size(); ++channel) {
    const auto points = Every(*h, "a", channel);
    ASSERT_EQ(points.size(), forms.size()) << channel;
    for (size_t i = 0; i < forms.size(); ++i) {
      EXPECT_EQ(points[i].ms, kT0 + int64_t(i) * 1000 + 7);
      EXPECT_EQ(points[i].count, 1u);
      const double expected = forms[(channel + i) % forms.size()];
      EXPECT_TRUE(SameBits(points[i].mean, expected) && SameBits(points[i].min, expected) &&
                  SameBits(points[i].max, expected))
          << channel << " " << i << ": " << points[i].mean << " for " << expected;
    }
  }
  auto valuesOf = [&](uint32_t channel) {
    std::vector<std::pair<int64_t, double>> got;
    for (const HistoryPoint& p : Every(*h, "设备b", channel)) got.emplace_back(p.ms, p.mean);
    return got;
  };
  using Got = std::vector<std::pair<int64_t, double>>;
  EXPECT_EQ(valuesOf(0), (Got{{kT0 - 5 * kDay, 11}, {kT0 + 1, 1}, {kT0 + 2, 4}, {kT0 + 3, 9}}));
  EXPECT_EQ(valuesOf(1), (Got{{kT0 + 1, 2}, {kT0 + 2, 5}, {kT0 + 3, 10}}));
  EXPECT_EQ(valuesOf(2), (Got{{kT0 + 1, 3}, {kT0 + 2, 6}}));
  EXPECT_EQ(valuesOf(4), (Got{{kT0 + 2, 8}}));
  EXPECT_TRUE(valuesOf(5).empty());
  for (uint32_t channel = 0; channel < 3; ++channel) {
    const auto fast = Every(*h, "fast", channel);
    ASSERT_EQ(fast.size(), 1000u);
    for (int i = 0; i < 1000; ++i) {
      EXPECT_EQ(fast[size_t(i)].ms, kT0 + i * 100);
      EXPECT_EQ(fast[size_t(i)].mean, channel == 0 ? i : channel == 1 ? i * 0.1 : -i) << i;
    }
  }
  std::vector<std::pair<int64_t, double>> back, expectedBack;
  for (const HistoryPoint& p : Every(*h, "back", 0)) back.emplace_back(p.ms, p.mean);
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 900; ++i) expectedBack.emplace_back(kT0 + i * 100, double(round * 1000 + i));
  std::sort(back.begin(), back.end());
  std::sort(expectedBack.begin(), expectedBack.end());
  EXPECT_EQ(back, expectedBack);
  std::vector<std::pair<int64_t, double>> c;
  for (const HistoryPoint& p : Every(*h, "c", 0)) c.emplace_back(p.ms, p.mean);
  EXPECT_EQ(c, (Got{{kT0 + 50, 1}, {kT0 + 51, 2}}));
  // Several channels at once, in the order asked, a device never seen, the ends inclusive.
  const auto series = h->Query({{"设备b", 1}, {"nobody", 0}, {"a", 0}}, At(kT0 + 2), At(kT0 + 1007), 100);
  ASSERT_EQ(series.size(), 3u);
  EXPECT_EQ(series[0].key, (ChannelKey{"设备b", 1}));
  ASSERT_EQ(series[0].points.size(), 2u);
  EXPECT_EQ(series[0].points[0].ms, kT0 + 2);
  EXPECT_TRUE(series[1].points.empty());
  ASSERT_EQ(series[2].points.size(), 2u);
  EXPECT_EQ(series[2].points[1].ms, kT0 + 1007);
  EXPECT_TRUE(h->Query({{"a", 0}}, At(kT0 + 10), At(kT0), 10).at(0).points.empty());
}

// Stretches against a brute force: passes at uneven times, spans that cut them at both ends, as many
// points as passes or fewer, a single stretch.
TEST(History, StretchesHoldTheMinMaxMeanAndCountOfTheirPasses) {
  const std::string path = TempDir("stretches") + "/history.sqlite";
  Clocked c(path, 3650);
  std::mt19937_64 random(7);
  std::vector<std::pair<int64_t, double>> passes;
  int64_t ms = kT0;
  for (int i = 0; i < 5000; ++i) {
    ms += 1 + int64_t(random() % 400);
    const double v = std::round(double(int64_t(random() % 200000) - 100000)) / 64.0;
    passes.emplace_back(ms, v);
    c.history->OnPass("d", uint64_t(i), At(ms), {double(i), v});
  }
  c.history->Flush();
  struct Span {
    int64_t from, to;
    size_t maxPoints;
  };
  const int64_t first = passes.front().first, last = passes.back().first;
  const std::vector<Span> spans = {
      {first, last, 1000}, {first, last, 1},    {first - 5000, last + 5000, 7},    {first + 999, last - 999, 333},
      {first, last, 5000}, {first, last, 4999}, {first + 100, first + 40000, 250}, {kT0 - kDay, kT0 + kDay, 24},
      {first, first, 3},
  };
  for (const Span& span : spans) {
    const auto got = c.history->Query({{"d", 1}}, At(span.from), At(span.to), span.maxPoints).at(0).points;
    std::vector<std::pair<int64_t, double>> inside;
    for (const auto& p : passes)
      if (p.first >= span.from && p.first <= span.to) inside.push_back(p);
    std::vector<HistoryPoint> expected;
    if (inside.size() <= span.maxPoints) {
      for (const auto& [t, v] : inside) expected.push_back({t, v, v, v, 1});
    } else {
      const long double width = (long double)(span.to - span.from + 1) / (long double)span.maxPoints;
      std::vector<std::vector<std::pair<int64_t, double>>> stretches(span.maxPoints);
      for (const auto& p : inside) {
        size_t b = 0;
        while (b + 1 < span.maxPoints && (long double)(p.first - span.from) >= width * (long double)(b + 1)) ++b;
        stretches[b].push_back(p);
      }
      for (const auto& s : stretches) {
        if (s.empty()) continue;
        HistoryPoint point{s.front().first, s.front().second, s.front().second, 0, uint32_t(s.size())};
        double sum = 0;
        for (const auto& [t, v] : s) point.min = std::min(point.min, v), point.max = std::max(point.max, v), sum += v;
        point.mean = sum / double(s.size());
        expected.push_back(point);
      }
    }
    ASSERT_EQ(got.size(), expected.size()) << span.from - first << ".." << span.to - first << " / " << span.maxPoints;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].ms, expected[i].ms) << i;
      EXPECT_EQ(got[i].count, expected[i].count) << i;
      EXPECT_EQ(got[i].min, expected[i].min) << i;
      EXPECT_EQ(got[i].max, expected[i].max) << i;
      EXPECT_DOUBLE_EQ(got[i].mean, expected[i].mean) << i;
    }
  }
}

// Passes older than the days kept go as the clock moves on, in steps however many there are; days 0
// keeps nothing and makes no file.
TEST(History, RetentionDeletesWhatIsOlderThanTheDaysKept) {
  const std::string dir = TempDir("retention");
  Clocked c(dir + "/history.sqlite", 2);
  // 12000 passes a minute apart over the 8 days and a third before now, of two devices.
  const int64_t start = kT0 - 12000 * 60000;
  for (int i = 0; i < 12000; ++i) {
    c.history->OnPass("x", 0, At(start + int64_t(i) * 60000), {double(i)});
    c.history->OnPass("y", 0, At(start + int64_t(i) * 60000 + 1), {double(i)});
  }
  c.history->Flush();
  for (const char* device : {"x", "y"}) {
    const auto kept = Every(*c.history, device, 0);
    ASSERT_FALSE(kept.empty());
    // Passes go a minute's chunk at a time: the oldest kept is at most a minute past the cutoff.
    EXPECT_GE(kept.front().ms, kT0 - 2 * kDay - 61000) << device;
    EXPECT_LT(kept.front().ms, kT0 - 2 * kDay + 60000) << device;
    EXPECT_EQ(kept.back().mean, 11999) << device;
  }
  c.now += kDay + kDay / 2;  // a day and a half later: half a day of the passes is left
  c.history->Flush();
  const auto kept = Every(*c.history, "x", 0);
  ASSERT_FALSE(kept.empty());
  EXPECT_GE(kept.front().ms, kT0 - kDay / 2 - 61000);
  EXPECT_LT(kept.front().ms, kT0 - kDay / 2 + 60000);

  const std::string none = TempDir("none") + "/history.sqlite";
  History nothing(none, 0);
  nothing.OnPass("x", 0, At(kT0), {1});
  nothing.Flush();
  EXPECT_TRUE(nothing.Query({{"x", 0}}, At(0), At(kT0 * 2), 10).at(0).points.empty());
  EXPECT_FALSE(fs::exists(none));
}

// A queue that is full drops its oldest passes and counts them: none lost without being counted,
// the newest always kept.
TEST(History, AFullQueueDropsTheOldestAndCountsThem) {
  const std::string path = TempDir("queue") + "/history.sqlite";
  Clocked c(path, 7, 2);
  constexpr int kPasses = 3000;
  for (int i = 0; i < kPasses; ++i) c.history->OnPass("q", uint64_t(i), At(kT0 + i), {double(i)});
  c.history->Flush();
  const auto kept = Every(*c.history, "q", 0);
  EXPECT_EQ(kept.size() + c.history->Dropped(), size_t(kPasses));
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back().mean, kPasses - 1);
  for (size_t i = 1; i < kept.size(); ++i) EXPECT_LT(kept[i - 1].ms, kept[i].ms);
}

// Files the history must not take: each refused with one line that names it, nothing written into it.
TEST(History, DamagedOrForeignFilesAreRefusedInOneLine) {
  const std::string dir = TempDir("damaged");
  struct Case {
    std::string name, content, says;
  };
  std::string truncated;
  {
    // A real history cut short after its header.
    const std::string whole = dir + "/whole.sqlite";
    {
      History h(whole, 7);
      for (int i = 0; i < 2000; ++i) h.OnPass("dev", 0, At(kT0 + i), std::vector<double>(40, 0.1 * i));
    }
    std::ifstream in(whole, std::ios::binary);
    truncated = std::string(std::istreambuf_iterator<char>(in), {}).substr(0, 100);
  }
  const std::vector<Case> cases = {
      {"garbage.sqlite", std::string(8192, 'x'), "file is not a database"},
      {"truncated.sqlite", truncated, "cannot be used as the history"},
      {"foreign.sqlite", "", "not a varnhost history"},
  };
  for (const Case& k : cases) {
    const std::string path = dir + "/" + k.name;
    if (k.name == "foreign.sqlite") {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES(1)", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
    } else {
      std::ofstream(path, std::ios::binary) << k.content;
    }
    const std::string before = [&] {
      std::ifstream in(path, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    try {
      History h(path, 7);
      ADD_FAILURE() << k.name << " was taken";
    } catch (const HistoryError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(path), std::string::npos) << what;
      EXPECT_NE(what.find(k.says), std::string::npos) << what;
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == before) << k.name << " was changed";
  }
  // A folder that is not there.
  EXPECT_THROW(History(dir + "/missing/history.sqlite", 7), HistoryError);
}

// The CSV: names with commas, quotes and Chinese quoted where they must be, times in UTC with
// milliseconds, a channel without a point at a time left empty, stretches as their means.
TEST(History, CsvQuotesNamesAndLeavesMissingPointsEmpty) {
  std::vector<HistorySeries> series(3);
  series[0].key = {"press1", 0};
  series[0].points = {{kT0, 1.25, 1.25, 1.25, 1}, {kT0 + 1500, -2.5, -2.5, -2.5, 1}};
  series[1].key = {"泵站", 3};
  series[1].points = {{kT0 + 1500, 0, 4, 0.1, 3}, {kT0 + 86400000 + 1, 7, 7, 7, 1}};
  series[2].key = {"gate", 1};
  const std::string csv = varnhost::runtime::HistoryCsv(series, {"AD0输入", "温度, \"外\"", "DI\n1"});
  EXPECT_EQ(csv,
            "time,press1/AD0输入,\"泵站/温度, \"\"外\"\"\",\"gate/DI\n1\"\r\n"
            "2026-12-01T00:00:00.000Z,1.25,,\r\n"
            "2026-12-01T00:00:01.500Z,-2.5,0.1,\r\n"
            "2026-12-02T00:00:00.001Z,,7,\r\n");
}

// `varnhost up DIR` on a free port, its standard error kept beside the project folder.
class UpRun {
 public:
  explicit UpRun(const std::string& dir, const std::vector<std::string>& more = {})
      : err_(fs::path(dir).parent_path().string() + "/stderr") {
    std::vector<std::string> argv = {VarnhostProgram(), "up", dir, "--modbus", "127.0.0.1:0", "--http", "127.0.0.1:0"};
    argv.insert(argv.end(), more.begin(), more.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_GT(pid_, 0);
  }
  ~UpRun() {
    if (pid_ > 0) kill(pid_, SIGKILL), waitpid(pid_, nullptr, 0);
  }
  UpRun(const UpRun&) = delete;
  UpRun& operator=(const UpRun&) = delete;
  // SIGTERM, then its exit status.
  int Stop() {
    int status = 0;
    kill(pid_, SIGTERM);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string Log() const {
    std::ifstream in(err_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string err_;
  pid_t pid_ = -1;
};

// `varnhost up` on a project with the history on: the passes of each device in DIR/history.sqlite
// hold the values `varnhost run` gives for the same settings and inputs.
TEST(History, UpKeepsEachDevicesPassesWithRunsValues) {
  const std::string dir = TempDir("up") + "/plant";
  struct Device {
    std::string name, board;
    std::vector<std::string> inputs, sets;
  };
  const std::vector<Device> devices = {
      {"press1",
       "tavrel",
       {"ad0=1.25", "ad3=-2.5", "counter0_hz=0", "counter1_hz=0", "counter2_hz=0"},
       {"重复采集次数=1"}},
      {"gate", "halvex", {"di=129"}, {}},
  };
  ASSERT_EQ(RunVarnhost({"project", "new", dir}).status, 0);
  for (const Device& d : devices) {
    std::vector<std::string> args = {"project", "add",     dir,   d.name,    "--board",
                                     d.board,   "--build", "x86", "--cycle", "100"};
    for (const auto& i : d.inputs) args.insert(args.end(), {"--input", i});
    for (const auto& s : d.sets) args.insert(args.end(), {"--set", s});
    const HostRun added = RunVarnhost(args);
    ASSERT_EQ(added.status, 0) << added.err;
  }
  const std::string path = dir + "/history.sqlite";
  // Until each device has a few passes kept (read by a History of the test's own on the same file).
  auto passesOf = [&](const std::string& device) {
    if (!fs::exists(path)) return std::vector<HistoryPoint>{};
    try {
      History reader(path, 7);
      return Every(reader, device, 0, 0, kT0 * 2);
    } catch (const HistoryError&) {
      return std::vector<HistoryPoint>{};
    }
  };
  UpRun up(dir);
  for (int i = 0; i < 1200 && (passesOf("press1").size() < 3 || passesOf("gate").size() < 3); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int status = up.Stop();
  const std::string log = up.Log();
  ASSERT_EQ(status, 0) << log;

  History history(path, 7);
  for (const Device& d : devices) {
    std::vector<std::string> args = {
        "run",   Dist(d.board == "tavrel" ? "TavrelE.drv" : "HalvexE.drv"), "--board", d.board, "--cycles", "1",
        "--json"};
    for (const auto& s : d.sets) args.insert(args.end(), {"--set", s});
    for (const auto& i : d.inputs) args.insert(args.end(), {"--input", i});
    const HostRun run = RunVarnhost(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto expected = run.answer.at("cycles").at(0).at("values").get<std::vector<double>>();
    std::vector<ChannelKey> keys;
    for (uint32_t c = 0; c < expected.size(); ++c) keys.push_back({d.name, c});
    const auto series = history.Query(keys, At(0), At(kT0 * 2), 0);
    ASSERT_GE(series.at(0).points.size(), 3u) << d.name << "\n" << log;
    // One more channel than the device has: no point.
    EXPECT_TRUE(history.Query({{d.name, uint32_t(expected.size())}}, At(0), At(kT0 * 2), 0).at(0).points.empty());
    for (uint32_t c = 0; c < expected.size(); ++c) {
      ASSERT_EQ(series[c].points.size(), series[0].points.size()) << d.name << " " << c;
      for (const HistoryPoint& p : series[c].points) EXPECT_EQ(p.mean, expected[c]) << d.name << " " << c;
    }
  }

  // A damaged history: one line, the file left as it is, and the devices run their passes all the same.
  fs::remove(path + "-wal"), fs::remove(path + "-shm");
  const std::string garbage(10000, 'x');
  std::ofstream(path, std::ios::binary) << garbage;
  const std::string traces = fs::path(dir).parent_path().string() + "/traces";
  UpRun damaged(dir, {"--trace", traces});
  auto collected = [&] {
    std::ifstream in(traces + "/gate.jsonl");
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find("\"SvrCollectDevData\"") != std::string::npos;
    return n;
  };
  for (int i = 0; i < 1200 && collected() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GE(collected(), 5u);
  EXPECT_EQ(damaged.Stop(), 0);
  const std::string damagedLog = damaged.Log();
  const std::string said =
      "varnhost up: no history is kept: " + path + " cannot be used as the history: file is not a database\n";
  EXPECT_NE(damagedLog.find(said), std::string::npos) << damagedLog;
  EXPECT_EQ(damagedLog.find("no history", damagedLog.find(said) + said.size()), std::string::npos) << damagedLog;
  EXPECT_EQ(damagedLog.find("varnhost up: history: "), std::string::npos) << damagedLog;
  std::ifstream kept(path, std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(kept), {}) == garbage);
}

}  // namespace
}  // namespace varntest
