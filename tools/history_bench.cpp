// What the history costs: bytes per channel per day at 1 s and 100 ms cycles, the cost of a pass
// to the device that hands it over and to the writer with 64 devices, and the time to read a day of
// one channel as 1000 points. Beside the history's own layout (passes gathered into chunk rows, their
// values packed) the same passes in a row per channel sample, for comparison. Prints Markdown; not a
// test.
//
//   history_bench [--dir DIR] [--channels N] [--quick (an hour for a day)] [--keep (the files)]
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "varnhost/runtime/history.h"

using varnhost::runtime::History;
using varnhost::runtime::HistoryOptions;
using varnhost::runtime::SystemTime;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kT0 = 1796083200000;  // 2026-12-01T00:00:00Z
constexpr int64_t kDayMs = 86400000;

SystemTime At(int64_t ms) { return SystemTime(std::chrono::milliseconds(ms)); }
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A device's channels as the boards give them: a quarter analog inputs in volts from 12-bit codes
// (half of them scaled by 4095, so not exact in a float), an eighth analog outputs that stay put,
// half digital inputs and outputs that seldom change, the rest counters in hertz.
class Device {
 public:
  Device(size_t channels, uint64_t seed) : random_(seed), codes_(channels, 2048), values_(channels, 0) {}
  const std::vector<double>& Next() {
    const size_t n = values_.size();
    for (size_t c = 0; c < n; ++c) {
      const size_t part = c * 8 / n;
      if (part < 2) {
        codes_[c] = std::clamp<int>(codes_[c] + int(random_() % 7) - 3, 0, 4095);
        values_[c] = c % 2 == 0 ? codes_[c] * 10.0 / 4096 - 5 : codes_[c] * 10.0 / 4095 - 5;
      } else if (part < 3) {
        values_[c] = 2.5;
      } else if (part < 7) {
        if (random_() % 500 == 0) values_[c] = 1 - values_[c];
      } else {
        values_[c] = double(1000 + random_() % 5);
      }
    }
    return values_;
  }

 private:
  std::mt19937_64 random_;
  std::vector<int> codes_;
  std::vector<double> values_;
};

uint64_t FileBytes(const std::string& path) {
  uint64_t total = 0;
  for (const char* suffix : {"", "-wal"}) {
    struct stat st {};
    if (stat((path + suffix).c_str(), &st) == 0) total += uint64_t(st.st_size);
  }
  return total;
}

std::unique_ptr<History> Open(const std::string& path, int64_t now, bool chunks = true) {
  HistoryOptions options;
  options.chunks = chunks;
  options.now = [now] { return At(now); };
  options.queueLimit = 1 << 20;
  options.logName = "history_bench";
  return std::make_unique<History>(path, 3650, options);
}

// The same passes, a row per channel sample: (series, ms, value) without rowids.
struct SampleRows {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  explicit SampleRows(const std::string& path) {
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                 "CREATE TABLE samples(series INTEGER NOT NULL, ms INTEGER NOT NULL, value REAL NOT NULL,"
                 " PRIMARY KEY(series, ms)) WITHOUT ROWID",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO samples VALUES(?1, ?2, ?3)", -1, &insert, nullptr);
  }
  ~SampleRows() {
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }
  void Add(int64_t ms, const std::vector<double>& values) {
    for (size_t c = 0; c < values.size(); ++c) {
      sqlite3_reset(insert);
      sqlite3_bind_int64(insert, 1, int64_t(c));
      sqlite3_bind_int64(insert, 2, ms);
      sqlite3_bind_double(insert, 3, values[c]);
      sqlite3_step(insert);
    }
  }
  // A day of one series as `points` stretches, in SQL.
  size_t Query(int64_t from, int64_t to, int points) {
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT min(ms), min(value), max(value), avg(value), count(*) FROM samples"
                       " WHERE series = 0 AND ms BETWEEN ?1 AND ?2 GROUP BY (ms - ?1) * ?3 / (?2 - ?1 + 1)",
                       -1, &q, nullptr);
    sqlite3_bind_int64(q, 1, from);
    sqlite3_bind_int64(q, 2, to);
    sqlite3_bind_int64(q, 3, points);
    size_t rows = 0;
    while (sqlite3_step(q) == SQLITE_ROW) ++rows;
    sqlite3_finalize(q);
    return rows;
  }
};

template <class F>
double Best(int times, F f) {
  double best = 1e9;
  for (int i = 0; i < times; ++i) {
    const auto start = Clock::now();
    f();
    best = std::min(best, Seconds(Clock::now() - start));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = "/tmp/history_bench";
  size_t channels = 32;
  bool quick = false, keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--channels" && i + 1 < argc) {
      channels = size_t(std::stoul(argv[++i]));
    } else if (a == "--quick") {
      quick = true;
    } else if (a == "--keep") {
      keep = true;
    } else {
      std::fprintf(stderr, "usage: history_bench [--dir DIR] [--channels N] [--quick] [--keep]\n");
      return 2;
    }
  }
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::printf(
      "A device of %zu channels (a quarter analog inputs, an eighth analog outputs, half digital, the rest "
      "counters)%s.\n\n",
      channels, quick ? ", an hour scaled to a day" : "");

  // Size and query time: a day of one device at each cycle.
  std::printf("| cycle | layout | bytes per channel per day | a day of one channel as 1000 points (ms) |\n");
  std::printf("| --- | --- | ---: | ---: |\n");
  for (int cycle : {1000, 100}) {
    const int64_t span = quick ? kDayMs / 24 : kDayMs;
    const double scale = double(kDayMs) / double(span);
    const std::string path = dir + "/day" + std::to_string(cycle) + ".sqlite";
    const std::string singlePath = dir + "/single" + std::to_string(cycle) + ".sqlite";
    const std::string rowsPath = dir + "/rows" + std::to_string(cycle) + ".sqlite";
    Device device(channels, 1);
    {
      auto history = Open(path, kT0 + span);
      auto single = Open(singlePath, kT0 + span, false);
      SampleRows rows(rowsPath);
      sqlite3_exec(rows.db, "BEGIN", nullptr, nullptr, nullptr);
      int64_t n = 0;
      for (int64_t ms = kT0; ms < kT0 + span; ms += cycle, ++n) {
        const std::vector<double>& values = device.Next();
        history->OnPass("dev", uint64_t(n), At(ms), values);
        single->OnPass("dev", uint64_t(n), At(ms), values);
        rows.Add(ms, values);
        if (n % 20000 == 19999) {
          history->Flush();
          single->Flush();
          sqlite3_exec(rows.db, "COMMIT; BEGIN", nullptr, nullptr, nullptr);
        }
      }
      history->Flush();
      single->Flush();
      sqlite3_exec(rows.db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    }
    for (const auto& [file, label] : {std::pair{path, "passes gathered into chunk rows (kept)"},
                                      std::pair{singlePath, "a row per pass, values packed the same"}}) {
      auto history = Open(file, kT0 + span);
      size_t points = 0;
      const double query = Best(5, [&] {
        points = history->Query({{"dev", 0}}, At(kT0), At(kT0 + span - 1), 1000).at(0).points.size();
      });
      std::printf("| %d ms | %s | %.0f | %.1f |\n", cycle, label, double(FileBytes(file)) * scale / double(channels),
                  query * 1000 * scale);
      if (points != 1000) std::fprintf(stderr, "history_bench: %zu points, not 1000\n", points);
    }
    SampleRows rows(rowsPath);
    size_t rowPoints = 0;
    const double rowQuery = Best(5, [&] { rowPoints = rows.Query(kT0, kT0 + span - 1, 1000); });
    std::printf("| %d ms | a row per channel sample (in SQL) | %.0f | %.1f |\n", cycle,
                double(FileBytes(rowsPath)) * scale / double(channels), rowQuery * 1000 * scale);
    if (rowPoints != 1000) std::fprintf(stderr, "history_bench: %zu points, not 1000\n", rowPoints);
  }

  // Writing: 64 devices handing over passes at once, each from a thread of its own as the devices'
  // supervisors do; what OnPass costs that thread, and the writer's time per pass (its thread, to the
  // disk, in transactions).
  {
    const int devices = 64, passes = quick ? 200 : 1000;
    const std::string path = dir + "/write.sqlite";
    auto history = Open(path, kT0 + kDayMs);
    std::vector<std::vector<double>> handOver(devices);
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int d = 0; d < devices; ++d) {
      threads.emplace_back([&, d] {
        Device source(channels, uint64_t(d + 10));
        const std::string name = "device" + std::to_string(d);
        handOver[size_t(d)].reserve(size_t(passes));
        for (int p = 0; p < passes; ++p) {
          const std::vector<double>& values = source.Next();
          const auto t = Clock::now();
          history->OnPass(name, uint64_t(p), At(kT0 + p * 100), values);
          handOver[size_t(d)].push_back(Seconds(Clock::now() - t));
        }
      });
    }
    for (auto& t : threads) t.join();
    history->Flush();
    const double total = Seconds(Clock::now() - start);
    std::vector<double> all;
    for (const auto& h : handOver) all.insert(all.end(), h.begin(), h.end());
    std::sort(all.begin(), all.end());
    const double n = double(all.size());
    std::printf("\n| 64 devices of %zu channels, %d passes each, all at once | per pass |\n| --- | ---: |\n", channels,
                passes);
    std::printf("| handing a pass over (OnPass), p50 | %.2f µs |\n", all[all.size() / 2] * 1e6);
    std::printf("| handing a pass over (OnPass), p99 | %.2f µs |\n", all[size_t(n * 0.99)] * 1e6);
    std::printf("| from the first handed over to the last written, per pass | %.1f µs |\n", total / n * 1e6);
    std::printf("| passes a second the writer keeps up with | %.0f |\n", n / total);
    std::printf("| dropped (the queue holds 1048576 here) | %llu |\n", (unsigned long long)history->Dropped());
  }
  if (!keep) std::filesystem::remove_all(dir);
  return 0;
}
