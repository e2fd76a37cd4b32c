// The history: each pass a row of its own at first (the device's number, the pass's Unix
// milliseconds, its values packed in a blob: small whole numbers in a byte, floats that are exact in
// four, the rest in eight), then, once a device has a couple of minutes' or 128 passes' worth,
// those rows gathered into one chunk row, so a day of 100 ms passes reads as a few thousand rows.
// One writer thread empties a bounded queue in transactions and deletes what the retention lets go
// a few thousand rows at a time.
#include "varnhost/runtime/history.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "varnhost/core/log.h"

namespace varnhost::runtime {
namespace {

constexpr int32_t kApplicationId = 0x56484953;  // "VHIS": a varnhost history
constexpr int kSchemaVersion = 1;
constexpr int64_t kDayMs = 86400000;
// Rows a retention step deletes at most, per device: single passes, chunks.
constexpr int kDeleteStep = 4000, kDeleteChunkStep = 64;
constexpr size_t kBatchMax = 4096;  // passes a transaction writes at most
// A chunk holds at most this many passes, over at most this span from its first.
constexpr size_t kChunkPasses = 128;
constexpr int64_t kChunkSpanMs = 60000;
// A chunk's key is its first pass's time, or up to this much later where that key was taken.
constexpr int64_t kChunkKeySlackMs = 1000;

void PutVarint(std::string& out, uint64_t v) {
  do {
    out.push_back(char(uint8_t(v & 0x7F) | (v > 0x7F ? 0x80 : 0)));
    v >>= 7;
  } while (v != 0);
}

bool GetVarint(const uint8_t*& p, const uint8_t* end, uint64_t& v) {
  v = 0;
  for (int shift = 0; p < end && shift <= 63; shift += 7) {
    const uint8_t byte = *p++;
    v |= uint64_t(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

uint64_t Zigzag(int64_t i) { return (uint64_t(i) << 1) ^ uint64_t(i >> 63); }
int64_t Unzigzag(uint64_t z) { return int64_t(z >> 1) ^ -int64_t(z & 1); }

int64_t UnixMs(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Values in a blob: a byte below 0xF0 is that whole number; 0xF0 a float, 0xF1 a double, 0xF2 a
// zigzag varint (whole numbers beyond 239), each little-endian after its tag.
constexpr uint8_t kSmallLimit = 0xF0, kFloat = 0xF0, kDouble = 0xF1, kVarint = 0xF2;

void PackValues(const std::vector<double>& values, std::string& out) {
  out.clear();
  for (double v : values) {
    const bool whole = std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.0e15 && !(v == 0 && std::signbit(v));
    if (whole && v >= 0 && v < kSmallLimit) {
      out.push_back(char(uint8_t(v)));
    } else if (whole) {
      out.push_back(char(kVarint));
      PutVarint(out, Zigzag(int64_t(v)));
    } else if (std::fabs(v) <= double(std::numeric_limits<float>::max()) && double(float(v)) == v) {
      const float f = float(v);
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      out.push_back(char(kFloat));
      for (int b = 0; b < 4; ++b) out.push_back(char(uint8_t(bits >> (8 * b))));
    } else {
      uint64_t bits;
      std::memcpy(&bits, &v, 8);
      out.push_back(char(kDouble));
      for (int b = 0; b < 8; ++b) out.push_back(char(uint8_t(bits >> (8 * b))));
    }
  }
}

// The first `limit` values of a blob (fewer when it holds fewer; a damaged tail ends it).
void UnpackValues(const uint8_t* p, size_t size, size_t limit, std::vector<double>& out) {
  out.clear();
  const uint8_t* end = p + size;
  while (p < end && out.size() < limit) {
    const uint8_t tag = *p++;
    if (tag < kSmallLimit) {
      out.push_back(double(tag));
    } else if (tag == kFloat) {
      if (end - p < 4) return;
      uint32_t bits = 0;
      for (int b = 0; b < 4; ++b) bits |= uint32_t(p[b]) << (8 * b);
      float f;
      std::memcpy(&f, &bits, 4);
      out.push_back(double(f));
      p += 4;
    } else if (tag == kDouble) {
      if (end - p < 8) return;
      uint64_t bits = 0;
      for (int b = 0; b < 8; ++b) bits |= uint64_t(p[b]) << (8 * b);
      double d;
      std::memcpy(&d, &bits, 8);
      out.push_back(d);
      p += 8;
    } else if (tag == kVarint) {
      uint64_t z;
      if (!GetVarint(p, end, z)) return;
      out.push_back(double(Unzigzag(z)));
    } else {
      return;
    }
  }
}

struct Statement {
  sqlite3_stmt* s = nullptr;
  Statement() = default;
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
      throw HistoryError(sqlite3_errmsg(db));
  }
  ~Statement() { sqlite3_finalize(s); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& o) noexcept : s(o.s) { o.s = nullptr; }
  Statement& operator=(Statement&& o) noexcept {
    std::swap(s, o.s);
    return *this;
  }
};

struct Connection {
  sqlite3* db = nullptr;
  ~Connection() { sqlite3_close_v2(db); }
};

void Exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string text = error != nullptr ? error : sqlite3_errmsg(db);
    sqlite3_free(error);
    throw HistoryError(text);
  }
}

int64_t PragmaInt(sqlite3* db, const char* sql) {
  Statement st(db, sql);
  const int rc = sqlite3_step(st.s);
  if (rc == SQLITE_ROW) return sqlite3_column_int64(st.s, 0);
  if (rc == SQLITE_DONE) return 0;
  throw HistoryError(sqlite3_errmsg(db));
}

// A statement that gives no rows, run and made ready again.
void Step(sqlite3* db, Statement& st) {
  const int rc = sqlite3_step(st.s);
  sqlite3_reset(st.s);
  if (rc != SQLITE_DONE) throw HistoryError(sqlite3_errmsg(db));
}

}  // namespace

struct History::Impl {
  std::string path;
  int days = 0;
  HistoryOptions options;
  Connection writer;  // the writer thread's own once it runs

  struct Pass {
    std::string device;
    int64_t ms;
    std::vector<double> values;
  };
  mutable std::mutex mutex;
  std::condition_variable wake, settled;
  std::deque<Pass> queue;
  bool stop = false, failed = false, dropping = false;
  uint64_t flushWanted = 0, flushDone = 0;
  uint64_t dropped = 0, droppedEpisode = 0;
  std::thread thread;

  // The writer thread's: each device's number, and what it has in single rows.
  struct Singles {
    int64_t count = 0, oldest = 0, newest = 0;
  };
  std::map<std::string, int64_t> deviceIds;
  std::map<int64_t, Singles> singles;

  struct Statements {
    Statement insert, addDevice, readSingles, dropSingles, insertChunk, countSingles, oldSingles, oldChunks;
  };

  SystemTime Now() const { return options.now ? options.now() : std::chrono::system_clock::now(); }
  void Say(const std::string& line) const { LogLine(options.logName, "history: " + line, LogLevel::Warning); }

  void Open();
  void Run();
  void Write(std::deque<Pass>& batch, Statements& st);
  void Gather(int64_t device, Statements& st);
  void Recount(int64_t device, Statements& st);
  bool RetentionStep(Statements& st);  // true when more is left to delete
};

void History::Impl::Open() {
  const int rc = sqlite3_open_v2(path.c_str(), &writer.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK)
    throw HistoryError(path +
                       " cannot be opened: " + (writer.db != nullptr ? sqlite3_errmsg(writer.db) : sqlite3_errstr(rc)));
  try {
    sqlite3_busy_timeout(writer.db, 5000);
    sqlite3_extended_result_codes(writer.db, 1);
    if (sqlite3_db_readonly(writer.db, "main") == 1) throw HistoryError("it cannot be written");
    // Nothing is written into a file before it is known to be a history (or empty); two processes
    // making the same new file make it once.
    Exec(writer.db, "BEGIN IMMEDIATE");
    try {
      const int64_t id = PragmaInt(writer.db, "PRAGMA application_id");
      const int64_t objects = PragmaInt(writer.db, "SELECT count(*) FROM sqlite_schema");
      if (objects == 0) {
        Exec(writer.db,
             "CREATE TABLE devices(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);"
             "CREATE TABLE passes(device INTEGER NOT NULL, ms INTEGER NOT NULL, vals BLOB NOT NULL,"
             " PRIMARY KEY(device, ms)) WITHOUT ROWID;"
             // Chunks are kilobytes each: a table with rowids keeps their overflow pages full.
             "CREATE TABLE chunks(device INTEGER NOT NULL, ms INTEGER NOT NULL, passes BLOB NOT NULL);"
             "CREATE UNIQUE INDEX chunks_at ON chunks(device, ms);"
             "PRAGMA application_id = 1447577939;"
             "PRAGMA user_version = 1");
      } else if (id != kApplicationId) {
        throw HistoryError("it is a database, but not a varnhost history");
      } else if (PragmaInt(writer.db, "PRAGMA user_version") != kSchemaVersion) {
        throw HistoryError("it is a history of another varnhost version");
      }
      Exec(writer.db, "COMMIT");
    } catch (...) {
      sqlite3_exec(writer.db, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
    Exec(writer.db, "PRAGMA journal_mode = WAL");
    Exec(writer.db, "PRAGMA synchronous = NORMAL; PRAGMA journal_size_limit = 16777216");
    // Read what the writer leans on: the devices and what each has in single rows.
    Statement devices(writer.db, "SELECT id, name FROM devices");
    int step;
    while ((step = sqlite3_step(devices.s)) == SQLITE_ROW)
      deviceIds[reinterpret_cast<const char*>(sqlite3_column_text(devices.s, 1))] = sqlite3_column_int64(devices.s, 0);
    if (step != SQLITE_DONE) throw HistoryError(sqlite3_errmsg(writer.db));
    Statement counts(writer.db, "SELECT device, count(*), min(ms), max(ms) FROM passes GROUP BY device");
    while ((step = sqlite3_step(counts.s)) == SQLITE_ROW)
      singles[sqlite3_column_int64(counts.s, 0)] = {
          sqlite3_column_int64(counts.s, 1), sqlite3_column_int64(counts.s, 2), sqlite3_column_int64(counts.s, 3)};
    if (step != SQLITE_DONE) throw HistoryError(sqlite3_errmsg(writer.db));
    PragmaInt(writer.db, "SELECT max(device) + min(device) FROM chunks");
  } catch (const HistoryError& e) {
    throw HistoryError(path + " cannot be used as the history: " + e.what());
  }
}

void History::Impl::Recount(int64_t device, Statements& st) {
  sqlite3_bind_int64(st.countSingles.s, 1, device);
  Singles& s = singles[device];
  s = {};
  if (sqlite3_step(st.countSingles.s) == SQLITE_ROW)
    s = {sqlite3_column_int64(st.countSingles.s, 0), sqlite3_column_int64(st.countSingles.s, 1),
         sqlite3_column_int64(st.countSingles.s, 2)};
  sqlite3_reset(st.countSingles.s);
}

// A device's single rows gathered into chunks, but for a last group that is not full yet.
void History::Impl::Gather(int64_t device, Statements& st) {
  struct One {
    int64_t ms;
    std::string vals;
  };
  std::vector<One> rows;
  sqlite3_bind_int64(st.readSingles.s, 1, device);
  int rc;
  while ((rc = sqlite3_step(st.readSingles.s)) == SQLITE_ROW) {
    const auto* blob = static_cast<const char*>(sqlite3_column_blob(st.readSingles.s, 1));
    rows.push_back({sqlite3_column_int64(st.readSingles.s, 0),
                    std::string(blob != nullptr ? blob : "", size_t(sqlite3_column_bytes(st.readSingles.s, 1)))});
  }
  sqlite3_reset(st.readSingles.s);
  if (rc != SQLITE_DONE) throw HistoryError(sqlite3_errmsg(writer.db));
  size_t begin = 0;
  int64_t lastGathered = 0;
  bool gathered = false;
  while (begin < rows.size()) {
    size_t end = begin + 1;
    while (end < rows.size() && end - begin < kChunkPasses && rows[end].ms - rows[begin].ms <= kChunkSpanMs) ++end;
    const bool full = end - begin == kChunkPasses || end < rows.size();
    if (!full && gathered) break;  // the rest waits for more passes
    if (!full && !(rows.back().ms - rows.front().ms >= kChunkSpanMs || rows.size() >= kChunkPasses)) break;
    // The chunk: each pass's time from the one before (the first's from the key), its length, its values.
    std::string blob;
    for (int64_t key = rows[begin].ms, tries = 0;; ++key, ++tries) {
      blob.resize(0);
      PutVarint(blob, end - begin);
      int64_t previous = key;
      for (size_t i = begin; i < end; ++i) {
        PutVarint(blob, Zigzag(rows[i].ms - previous));
        previous = rows[i].ms;
        PutVarint(blob, rows[i].vals.size());
        blob += rows[i].vals;
      }
      sqlite3_bind_int64(st.insertChunk.s, 1, device);
      sqlite3_bind_int64(st.insertChunk.s, 2, key);
      sqlite3_bind_blob(st.insertChunk.s, 3, blob.data(), int(blob.size()), SQLITE_STATIC);
      rc = sqlite3_step(st.insertChunk.s);
      sqlite3_reset(st.insertChunk.s);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_CONSTRAINT_UNIQUE || tries == kChunkKeySlackMs) throw HistoryError(sqlite3_errmsg(writer.db));
    }
    lastGathered = rows[end - 1].ms;
    gathered = true;
    begin = end;
  }
  if (!gathered) return;
  sqlite3_bind_int64(st.dropSingles.s, 1, device);
  sqlite3_bind_int64(st.dropSingles.s, 2, lastGathered);
  Step(writer.db, st.dropSingles);
  Recount(device, st);
}

bool History::Impl::RetentionStep(Statements& st) {
  const int64_t cutoff = UnixMs(Now()) - int64_t(days) * kDayMs;
  bool more = false;
  for (const auto& [name, id] : deviceIds) {
    // Single rows older than the cutoff; chunks whose every pass is.
    for (auto [statement, before, step] : {std::tuple{&st.oldSingles, cutoff, kDeleteStep},
                                           std::tuple{&st.oldChunks, cutoff - kChunkSpanMs, kDeleteChunkStep}}) {
      sqlite3_bind_int64(statement->s, 1, id);
      sqlite3_bind_int64(statement->s, 2, before);
      sqlite3_bind_int(statement->s, 3, step);
      Step(writer.db, *statement);
      const int deleted = sqlite3_changes(writer.db);
      if (deleted >= step) more = true;
      if (deleted > 0 && statement == &st.oldSingles) Recount(id, st);
    }
  }
  return more;
}

void History::Impl::Write(std::deque<Pass>& batch, Statements& st) {
  Exec(writer.db, "BEGIN IMMEDIATE");
  try {
    std::string blob;
    for (Pass& pass : batch) {
      auto known = deviceIds.find(pass.device);
      if (known == deviceIds.end()) {
        sqlite3_bind_text(st.addDevice.s, 1, pass.device.data(), int(pass.device.size()), SQLITE_TRANSIENT);
        Step(writer.db, st.addDevice);
        known = deviceIds.emplace(pass.device, sqlite3_last_insert_rowid(writer.db)).first;
      }
      PackValues(pass.values, blob);
      // Two passes of a device in one millisecond (a restart, the clock set back): the later one
      // takes the next free millisecond rather than replacing the first.
      int64_t ms = pass.ms;
      for (int tries = 0;; ++ms, ++tries) {
        sqlite3_bind_int64(st.insert.s, 1, known->second);
        sqlite3_bind_int64(st.insert.s, 2, ms);
        sqlite3_bind_blob(st.insert.s, 3, blob.data(), int(blob.size()), SQLITE_STATIC);
        const int rc = sqlite3_step(st.insert.s);
        sqlite3_reset(st.insert.s);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_CONSTRAINT_PRIMARYKEY || tries == 1000) throw HistoryError(sqlite3_errmsg(writer.db));
      }
      Singles& s = singles[known->second];
      s.oldest = s.count == 0 ? ms : std::min(s.oldest, ms);
      s.newest = s.count == 0 ? ms : std::max(s.newest, ms);
      ++s.count;
      // Gathered as soon as there are enough, so a long batch leaves no long run of single rows.
      if (options.chunks && (s.count >= int64_t(kChunkPasses) || s.newest - s.oldest >= kChunkSpanMs))
        Gather(known->second, st);
    }
    Exec(writer.db, "COMMIT");
  } catch (...) {
    sqlite3_exec(writer.db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void History::Impl::Run() {
  try {
    Statements st{
        Statement(writer.db, "INSERT INTO passes(device, ms, vals) VALUES(?1, ?2, ?3)"),
        Statement(writer.db, "INSERT INTO devices(name) VALUES(?1)"),
        Statement(writer.db, "SELECT ms, vals FROM passes WHERE device = ?1 ORDER BY ms"),
        Statement(writer.db, "DELETE FROM passes WHERE device = ?1 AND ms <= ?2"),
        Statement(writer.db, "INSERT INTO chunks(device, ms, passes) VALUES(?1, ?2, ?3)"),
        Statement(writer.db, "SELECT count(*), min(ms), max(ms) FROM passes WHERE device = ?1"),
        Statement(writer.db,
                  "DELETE FROM passes WHERE device = ?1 AND ms <= (SELECT max(ms) FROM (SELECT ms FROM passes"
                  " WHERE device = ?1 AND ms < ?2 ORDER BY ms LIMIT ?3))"),
        Statement(writer.db,
                  "DELETE FROM chunks WHERE device = ?1 AND ms <= (SELECT max(ms) FROM (SELECT ms FROM chunks"
                  " WHERE device = ?1 AND ms < ?2 ORDER BY ms LIMIT ?3))"),
    };
    auto lastRetention = std::chrono::steady_clock::now() - std::chrono::hours(1);
    bool retentionLeft = true;
    std::deque<Pass> batch;
    for (;;) {
      uint64_t flushTarget = 0;
      {
        std::unique_lock lock(mutex);
        if (!retentionLeft)
          wake.wait_for(lock, std::chrono::seconds(1),
                        [&] { return stop || !queue.empty() || flushWanted > flushDone; });
        if (queue.empty() && stop) break;
        const size_t n = std::min(queue.size(), kBatchMax);
        batch.assign(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.begin() + long(n)));
        queue.erase(queue.begin(), queue.begin() + long(n));
        if (queue.empty() && dropping) {
          dropping = false;
          Say(std::to_string(droppedEpisode) + " passes dropped while the disk fell behind");
          droppedEpisode = 0;
        }
        flushTarget = flushWanted;
      }
      if (!batch.empty()) Write(batch, st);
      batch.clear();
      // Retention every few seconds, and without a pause while a step leaves more behind.
      const auto now = std::chrono::steady_clock::now();
      if (retentionLeft || flushTarget > flushDone || now - lastRetention >= std::chrono::seconds(5)) {
        lastRetention = now;
        retentionLeft = RetentionStep(st);
      }
      std::lock_guard lock(mutex);
      if (queue.empty() && !retentionLeft) flushDone = flushTarget;
      settled.notify_all();
    }
  } catch (const std::exception& e) {
    std::lock_guard lock(mutex);
    failed = true;
    Say(std::string("writing ") + path + " failed, no more passes are kept: " + e.what());
    dropped += queue.size();
    queue.clear();
  }
  std::lock_guard lock(mutex);
  flushDone = flushWanted;
  settled.notify_all();
}

History::History(const std::string& path, int days) : History(path, days, HistoryOptions{}) {}

History::History(const std::string& path, int days, HistoryOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->path = path;
  impl_->days = std::max(days, 0);
  impl_->options = std::move(options);
  if (impl_->options.queueLimit == 0) impl_->options.queueLimit = 1;
  if (impl_->days == 0) return;
  impl_->Open();
  impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
}

History::~History() {
  if (!impl_->thread.joinable()) return;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stop = true;
  }
  impl_->wake.notify_all();
  impl_->thread.join();
  if (impl_->dropping) impl_->Say(std::to_string(impl_->droppedEpisode) + " passes dropped while the disk fell behind");
}

void History::OnPass(const std::string& device, uint64_t pass, SystemTime at, const std::vector<double>& values) {
  (void)pass;
  if (impl_->days == 0) return;
  Impl::Pass entry{device, UnixMs(at), values};
  bool first = false;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->failed) {
      ++impl_->dropped;
      return;
    }
    if (impl_->queue.size() >= impl_->options.queueLimit) {
      impl_->queue.pop_front();
      ++impl_->dropped;
      ++impl_->droppedEpisode;
      first = !impl_->dropping;
      impl_->dropping = true;
    }
    impl_->queue.push_back(std::move(entry));
  }
  if (first) impl_->Say("the disk falls behind: the oldest waiting passes are dropped");
  impl_->wake.notify_one();
}

void History::Flush() {
  if (!impl_->thread.joinable()) return;
  std::unique_lock lock(impl_->mutex);
  const uint64_t target = ++impl_->flushWanted;
  impl_->wake.notify_all();
  impl_->settled.wait(lock, [&] { return impl_->flushDone >= target || impl_->failed; });
}

uint64_t History::Dropped() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->dropped;
}

std::vector<HistorySeries> History::Query(const std::vector<ChannelKey>& channels, SystemTime from, SystemTime to,
                                          size_t maxPoints) const {
  std::vector<HistorySeries> result;
  for (const ChannelKey& key : channels) result.push_back({key, {}});
  const int64_t fromMs = UnixMs(from), toMs = UnixMs(to);
  if (impl_->days == 0 || channels.empty() || fromMs > toMs) return result;

  // A connection of its own: readers never wait for the writer in WAL mode.
  Connection reader;
  if (sqlite3_open_v2(impl_->path.c_str(), &reader.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    throw HistoryError(impl_->path + " cannot be read: " + sqlite3_errmsg(reader.db));
  sqlite3_busy_timeout(reader.db, 5000);
  Exec(reader.db, "PRAGMA mmap_size = 1073741824");
  Statement findDevice(reader.db, "SELECT id FROM devices WHERE name = ?1");
  Statement singles(reader.db, "SELECT ms, vals FROM passes WHERE device = ?1 AND ms BETWEEN ?2 AND ?3");
  Statement chunks(reader.db, "SELECT ms, passes FROM chunks WHERE device = ?1 AND ms BETWEEN ?2 AND ?3");
  Exec(reader.db, "BEGIN");  // one snapshot for every device asked for

  const __int128 span = __int128(toMs) - fromMs + 1;
  std::map<std::string, std::vector<size_t>> byDevice;  // device -> the series asking for it
  for (size_t i = 0; i < channels.size(); ++i) byDevice[channels[i].device].push_back(i);

  struct Bucket {
    int64_t ms = 0;
    double min = 0, max = 0, sum = 0;
    uint32_t count = 0;
  };
  auto add = [](Bucket& b, int64_t ms, double v) {
    if (b.count == 0) {
      b = {ms, v, v, v, 1};
    } else {
      b.ms = std::min(b.ms, ms), b.min = std::min(b.min, v), b.max = std::max(b.max, v), b.sum += v, ++b.count;
    }
  };
  auto bucketOf = [&](int64_t ms) {
    return size_t(std::min<__int128>(__int128(maxPoints) - 1, (__int128(ms) - fromMs) * __int128(maxPoints) / span));
  };
  for (const auto& entry : byDevice) {
    const std::string& device = entry.first;
    const auto& series = entry.second;
    sqlite3_reset(findDevice.s);
    sqlite3_bind_text(findDevice.s, 1, device.data(), int(device.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(findDevice.s) != SQLITE_ROW) continue;
    const int64_t id = sqlite3_column_int64(findDevice.s, 0);
    size_t limit = 0;
    for (size_t i : series) limit = std::max<size_t>(limit, size_t(channels[i].channel) + 1);
    // Each series: its passes while they are at most maxPoints, then its stretches. Passes come
    // from the chunks and the single rows, in no order the stretches need.
    std::vector<std::vector<Bucket>> buckets(series.size());
    std::vector<bool> bucketed(series.size(), false);
    std::vector<double> values;
    auto take = [&](int64_t ms, const uint8_t* blob, size_t size) {
      if (ms < fromMs || ms > toMs) return;
      UnpackValues(blob, size, limit, values);
      for (size_t s = 0; s < series.size(); ++s) {
        const uint32_t channel = channels[series[s]].channel;
        if (channel >= values.size()) continue;
        const double v = values[channel];
        std::vector<Bucket>& b = buckets[s];
        if (bucketed[s]) {
          add(b[bucketOf(ms)], ms, v);
          continue;
        }
        b.push_back({ms, v, v, v, 1});
        if (maxPoints == 0 || b.size() <= maxPoints) continue;
        // More passes than points: the ones so far go into their stretches.
        std::vector<Bucket> stretches(maxPoints);
        for (const Bucket& one : b) add(stretches[bucketOf(one.ms)], one.ms, one.sum);
        b = std::move(stretches);
        bucketed[s] = true;
      }
    };
    auto scan = [&](Statement& st, int64_t low, int64_t high, auto&& row) {
      sqlite3_bind_int64(st.s, 1, id);
      sqlite3_bind_int64(st.s, 2, low);
      sqlite3_bind_int64(st.s, 3, high);
      int rc;
      while ((rc = sqlite3_step(st.s)) == SQLITE_ROW)
        row(sqlite3_column_int64(st.s, 0), static_cast<const uint8_t*>(sqlite3_column_blob(st.s, 1)),
            size_t(sqlite3_column_bytes(st.s, 1)));
      sqlite3_reset(st.s);
      if (rc != SQLITE_DONE) throw HistoryError(impl_->path + " cannot be read: " + sqlite3_errmsg(reader.db));
    };
    scan(singles, fromMs, toMs, take);
    // A chunk's key is at most kChunkKeySlackMs after its first pass, its last at most kChunkSpanMs
    // after that first.
    scan(chunks, fromMs > INT64_MIN + kChunkSpanMs ? fromMs - kChunkSpanMs : INT64_MIN,
         toMs < INT64_MAX - kChunkKeySlackMs ? toMs + kChunkKeySlackMs : INT64_MAX,
         [&](int64_t key, const uint8_t* p, size_t size) {
           const uint8_t* end = p + size;
           uint64_t count, delta, length;
           if (!GetVarint(p, end, count)) return;
           int64_t ms = key;
           for (uint64_t i = 0; i < count; ++i) {
             if (!GetVarint(p, end, delta) || !GetVarint(p, end, length) || length > size_t(end - p)) return;
             ms += Unzigzag(delta);
             take(ms, p, size_t(length));
             p += length;
           }
         });
    for (size_t s = 0; s < series.size(); ++s) {
      std::vector<HistoryPoint>& points = result[series[s]].points;
      for (const Bucket& b : buckets[s])
        if (b.count > 0) points.push_back({b.ms, b.min, b.max, b.count == 1 ? b.sum : b.sum / b.count, b.count});
      if (!bucketed[s])
        std::stable_sort(points.begin(), points.end(),
                         [](const HistoryPoint& a, const HistoryPoint& b) { return a.ms < b.ms; });
    }
  }
  Exec(reader.db, "COMMIT");
  return result;
}

namespace {

std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string IsoTime(int64_t ms) {
  const int64_t seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  const time_t t = time_t(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms - seconds * 1000));
  return text;
}

std::string Number(double v) {
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, v).ptr;
  return std::string(text, end);
}

}  // namespace

std::string HistoryCsv(const std::vector<HistorySeries>& series, const std::vector<std::string>& names) {
  std::string csv = "time";
  for (size_t i = 0; i < series.size(); ++i) {
    const std::string name = i < names.size() ? names[i] : std::to_string(series[i].key.channel);
    csv += "," + CsvField(series[i].key.device + "/" + name);
  }
  csv += "\r\n";
  std::set<int64_t> times;
  for (const HistorySeries& s : series)
    for (const HistoryPoint& p : s.points) times.insert(p.ms);
  std::vector<size_t> next(series.size(), 0);
  for (int64_t ms : times) {
    csv += IsoTime(ms);
    for (size_t i = 0; i < series.size(); ++i) {
      csv += ',';
      const std::vector<HistoryPoint>& points = series[i].points;
      while (next[i] < points.size() && points[next[i]].ms < ms) ++next[i];
      if (next[i] < points.size() && points[next[i]].ms == ms) csv += Number(points[next[i]].mean);
    }
    csv += "\r\n";
  }
  return csv;
}

}  // namespace varnhost::runtime
