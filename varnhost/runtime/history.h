// The history of a project's values: every pass of every device, kept in SQLite in the project
// folder (DIR/history.sqlite) for as many days as the project says, and read back for the trends,
// downsampled for long spans.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "varnhost/runtime/runtime.h"

namespace varnhost::runtime {

struct HistoryError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using SystemTime = std::chrono::system_clock::time_point;

// One channel of one device.
struct ChannelKey {
  std::string device;
  uint32_t channel = 0;
  bool operator==(const ChannelKey&) const = default;
};

// A stretch of time of one channel: one pass (count 1) or several passes taken together.
struct HistoryPoint {
  int64_t ms = 0;  // Unix milliseconds: the first pass of the stretch
  double min = 0, max = 0, mean = 0;
  uint32_t count = 0;
};

struct HistorySeries {
  ChannelKey key;
  std::vector<HistoryPoint> points;  // oldest first
};

// What a History may be given beyond its file and days.
struct HistoryOptions {
  std::function<SystemTime()> now;  // the clock retention goes by (tests set it); else the system's
  size_t queueLimit = 65536;        // passes waiting for the disk; beyond it the oldest are dropped
  std::string logName = "varnhost up";
  bool chunks = true;  // passes gathered into chunk rows; off: a row each (to compare the two)
};

class History : public RuntimeObserver {
 public:
  // Opens (or creates) the database; keeps `days` days (older passes go as new ones come). With
  // days 0 nothing is kept and no file is made. A file that is damaged, not a history or cannot be
  // written: HistoryError, its text one line.
  History(const std::string& path, int days);
  History(const std::string& path, int days, HistoryOptions options);
  ~History() override;  // what is still queued is written first
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // Queued and written by a thread of its own: a pass never waits for the disk.
  void OnPass(const std::string& device, uint64_t pass, SystemTime at, const std::vector<double>& values) override;

  // The channels asked for, from `from` to `to`: every pass when there are at most maxPoints of a
  // channel, else maxPoints stretches of equal length with each one's min, max and mean (both ends
  // inclusive; maxPoints 0: every pass). A channel a pass did not have (its device had fewer then)
  // has no point for it. Safe from any thread; HistoryError when the file cannot be read.
  std::vector<HistorySeries> Query(const std::vector<ChannelKey>& channels, SystemTime from, SystemTime to,
                                   size_t maxPoints) const;

  // Waits until every pass handed over so far is written, and what the retention lets go as of now
  // is deleted (tests, and before a query that must see them).
  void Flush();

  // Passes dropped so far because the disk fell behind, or after the file failed.
  uint64_t Dropped() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The series as CSV: a header line "time,DEVICE/NAME,..." (names as given, quoted where they must be),
// then a line per point in time, the time in ISO 8601 UTC with milliseconds; a channel without a
// point at that time is left empty. Downsampled series give each stretch's mean.
std::string HistoryCsv(const std::vector<HistorySeries>& series, const std::vector<std::string>& names);

}  // namespace varnhost::runtime
