// What the edge node keeps on disk in the project folder (DIR/mqtt-store.sqlite): the data messages
// not yet acknowledged by the broker, in the order they were made, bounded in size (the oldest go
// first, and are counted), and the birth/death sequence number that goes on across restarts.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace varnhost::sparkplug {

struct StoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One device's changed channels of one pass.
struct StoredChange {
  uint32_t channel = 0;
  double value = 0;
};
struct StoredRow {
  int64_t id = 0;  // increasing: the order they were made in
  std::string device;
  int64_t ms = 0;  // the pass's time, Unix milliseconds
  std::vector<StoredChange> changes;
};

class Store {
 public:
  Store(const std::string& path, int64_t maxBytes);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The bdSeq of the next connection: 0 to 255, one more than the last a broker took, wrapping.
  uint8_t NextBdSeq();
  // A connection the broker took used this bdSeq: the next one is one more (kept at once).
  void SpendBdSeq(uint8_t used);

  // Appends a row and returns its id; the oldest rows go while the store holds more than its bound.
  int64_t Append(const std::string& device, int64_t ms, const std::vector<StoredChange>& changes);
  // Up to `limit` rows after `id`, oldest first.
  std::vector<StoredRow> After(int64_t id, size_t limit);
  void Remove(const std::vector<int64_t>& ids);
  // Writes made since the last Commit become one transaction (Append, Remove open it).
  void Commit();

  uint64_t Dropped() const { return dropped_; }  // rows dropped for the bound, over the store's life
  uint64_t Rows() const { return rows_; }
  int64_t Bytes() const { return bytes_; }
  int64_t LastId() const { return lastId_; }

 private:
  void Begin();
  void Exec(const char* sql);
  sqlite3_stmt* Prepare(const char* sql);
  void Check(int rc, const char* what);
  void SetMeta(const char* key, int64_t value);
  void DropOldest();
  int64_t DeleteRow(int64_t id);  // the row's share of the bound, -1 when it was gone

  std::string path_;
  int64_t maxBytes_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt *insert_ = nullptr, *select_ = nullptr, *delete_ = nullptr, *oldest_ = nullptr, *meta_ = nullptr;
  bool inTransaction_ = false;
  uint64_t dropped_ = 0, rows_ = 0;
  int64_t bytes_ = 0, lastId_ = 0;
};

// What a row takes in the bound: its device name, its changes and a fixed share for the row itself.
int64_t RowBytes(const std::string& device, size_t changes);

}  // namespace varnhost::sparkplug
