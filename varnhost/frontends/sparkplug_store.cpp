/*
 * Keeps unacknowledged change rows and two counters in an SQLite file: a rows table with an
 * autoincrement id, and a meta table holding the bdseq and dropped counts. The constructor opens
 * or creates the file, prepares the statements it reuses, and rebuilds the in-memory row count,
 * byte total, dropped count and last id from what is on disk. Append, Remove and DropOldest keep
 * rows_ and bytes_ in step with the table, and their writes stay in one open transaction until
 * Commit; SpendBdSeq commits at once, taking any pending writes with it.
 */
#include "varnhost/frontends/sparkplug_store.h"

#include <sqlite3.h>

#include <cstring>

namespace varnhost::sparkplug {

// The size a row counts for against maxBytes: the device name, plus 12 bytes per change, plus 40.
// For device "pump" with 3 changes this is 4 + 36 + 40 = 80; the SQL expressions in the
// constructor and in the delete statement compute the same figure from stored rows.
int64_t RowBytes(const std::string& device, size_t changes) { return int64_t(device.size() + 12 * changes + 40); }

namespace {

// Each change becomes 12 bytes, a 4-byte channel then an 8-byte double, copied in host byte order.
std::vector<uint8_t> Pack(const std::vector<StoredChange>& changes) {
  std::vector<uint8_t> bytes(changes.size() * 12);
  for (size_t i = 0; i < changes.size(); ++i) {
    std::memcpy(&bytes[i * 12], &changes[i].channel, 4);
    std::memcpy(&bytes[i * 12 + 4], &changes[i].value, 8);
  }
  return bytes;
}

std::vector<StoredChange> Unpack(const void* data, int size) {
  // A blob whose length is not a multiple of 12 loses its trailing partial record.
  std::vector<StoredChange> changes(size_t(size) / 12);
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < changes.size(); ++i) {
    std::memcpy(&changes[i].channel, bytes + i * 12, 4);
    std::memcpy(&changes[i].value, bytes + i * 12 + 4, 8);
  }
  return changes;
}

}  // namespace

Store::Store(const std::string& path, int64_t maxBytes) : path_(path), maxBytes_(maxBytes) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // sqlite3_open_v2 usually hands back a handle even on failure; it carries the message and must
    // be closed, and with no handle at all the failure was allocation.
    const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw StoreError(path + ": cannot open the store: " + why);
  }
  // Waits up to 5 s for a lock held by another connection before a statement fails as busy.
  sqlite3_busy_timeout(db_, 5000);
  // WAL with NORMAL sync: a committed row outlives the process being killed.
  Exec("PRAGMA journal_mode=WAL");
  Exec("PRAGMA synchronous=NORMAL");
  Exec("CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL)");
  // AUTOINCREMENT keeps ids from being reused even after the newest rows are deleted, so ids stay
  // increasing across restarts.
  Exec(
      "CREATE TABLE IF NOT EXISTS rows (id INTEGER PRIMARY KEY AUTOINCREMENT, device TEXT NOT NULL, "
      "ms INTEGER NOT NULL, changes BLOB NOT NULL)");
  insert_ = Prepare("INSERT INTO rows (device, ms, changes) VALUES (?, ?, ?)");
  select_ = Prepare("SELECT id, device, ms, changes FROM rows WHERE id > ? ORDER BY id LIMIT ?");
  delete_ = Prepare("DELETE FROM rows WHERE id = ? RETURNING length(device) + length(changes) + 40");
  oldest_ = Prepare("SELECT id, length(device), length(changes) FROM rows ORDER BY id LIMIT 256");
  meta_ = Prepare("INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  // Row count and byte total are recomputed from the table rather than stored, so they match the
  // file after any restart.
  sqlite3_stmt* totals = Prepare("SELECT count(*), coalesce(sum(length(device) + length(changes) + 40), 0) FROM rows");
  if (sqlite3_step(totals) == SQLITE_ROW) {
    rows_ = uint64_t(sqlite3_column_int64(totals, 0));
    bytes_ = sqlite3_column_int64(totals, 1);
  }
  sqlite3_finalize(totals);
  sqlite3_stmt* read = Prepare("SELECT key, value FROM meta");
  while (sqlite3_step(read) == SQLITE_ROW)
    if (std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(read, 0)), "dropped") == 0)
      dropped_ = uint64_t(sqlite3_column_int64(read, 1));
  sqlite3_finalize(read);
  sqlite3_stmt* last = Prepare("SELECT coalesce(max(id), 0) FROM rows");
  if (sqlite3_step(last) == SQLITE_ROW) lastId_ = sqlite3_column_int64(last, 0);
  sqlite3_finalize(last);
}

Store::~Store() {
  try {
    // A destructor must not throw, so a failed final commit is dropped.
    Commit();
  } catch (const StoreError&) {
  }
  for (sqlite3_stmt* s : {insert_, select_, delete_, oldest_, meta_}) sqlite3_finalize(s);
  sqlite3_close(db_);
}

void Store::Check(int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw StoreError(path_ + ": " + what + ": " + sqlite3_errmsg(db_));
}

void Store::Exec(const char* sql) { Check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), sql); }

sqlite3_stmt* Store::Prepare(const char* sql) {
  sqlite3_stmt* statement = nullptr;
  Check(sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr), sql);
  return statement;
}

void Store::Begin() {
  if (inTransaction_) return;
  Exec("BEGIN");
  inTransaction_ = true;
}

void Store::Commit() {
  if (!inTransaction_) return;
  // The flag is cleared before COMMIT runs, so even when COMMIT throws, the next Begin issues
  // BEGIN again.
  inTransaction_ = false;
  Exec("COMMIT");
}

void Store::SetMeta(const char* key, int64_t value) {
  sqlite3_reset(meta_);
  sqlite3_bind_text(meta_, 1, key, -1, SQLITE_STATIC);
  sqlite3_bind_int64(meta_, 2, value);
  Check(sqlite3_step(meta_), "writing the store's counters");
}

uint8_t Store::NextBdSeq() {
  int64_t next = 0;
  sqlite3_stmt* read = Prepare("SELECT value FROM meta WHERE key = 'bdseq'");
  if (sqlite3_step(read) == SQLITE_ROW) next = sqlite3_column_int64(read, 0);
  sqlite3_finalize(read);
  // No stored value reads as 0; the mask keeps the result within 0..255.
  return uint8_t(next & 0xff);
}

void Store::SpendBdSeq(uint8_t used) {
  Begin();
  // Wraps after 255, so using 255 stores 0. If Append or Remove left a transaction open, this
  // Begin joins it and the Commit writes those rows too.
  SetMeta("bdseq", (used + 1) % 256);
  Commit();
}

int64_t Store::Append(const std::string& device, int64_t ms, const std::vector<StoredChange>& changes) {
  Begin();
  const std::vector<uint8_t> bytes = Pack(changes);
  sqlite3_reset(insert_);
  sqlite3_bind_text(insert_, 1, device.data(), int(device.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(insert_, 2, ms);
  sqlite3_bind_blob(insert_, 3, bytes.data(), int(bytes.size()), SQLITE_TRANSIENT);
  Check(sqlite3_step(insert_), "storing a message");
  lastId_ = sqlite3_last_insert_rowid(db_);
  ++rows_;
  bytes_ += RowBytes(device, changes.size());
  if (bytes_ > maxBytes_) DropOldest();
  return lastId_;
}

// Deletes the oldest rows in batches of up to 256 until the total is within the bound, but leaves
// at least one row, so a single row larger than maxBytes stays. Each deletion subtracts the size
// the select computed; a row already gone (DeleteRow gives -1) is skipped without changing the
// counts.
void Store::DropOldest() {
  uint64_t dropped = 0;
  while (bytes_ > maxBytes_ && rows_ > 1) {
    std::vector<std::pair<int64_t, int64_t>> oldest;
    sqlite3_reset(oldest_);
    while (sqlite3_step(oldest_) == SQLITE_ROW)
      oldest.emplace_back(sqlite3_column_int64(oldest_, 0),
                          sqlite3_column_int64(oldest_, 1) + sqlite3_column_int64(oldest_, 2) + 40);
    if (oldest.empty()) break;
    for (const auto& [id, size] : oldest) {
      if (bytes_ <= maxBytes_ || rows_ <= 1) break;
      if (DeleteRow(id) < 0) continue;
      bytes_ -= size;
      --rows_;
      ++dropped;
    }
  }
  if (dropped > 0) {
    dropped_ += dropped;
    // The lifetime count is written inside the same open transaction as the deletions it counts.
    SetMeta("dropped", int64_t(dropped_));
  }
}

std::vector<StoredRow> Store::After(int64_t id, size_t limit) {
  std::vector<StoredRow> rows;
  sqlite3_reset(select_);
  sqlite3_bind_int64(select_, 1, id);
  sqlite3_bind_int64(select_, 2, int64_t(limit));
  int rc;
  while ((rc = sqlite3_step(select_)) == SQLITE_ROW) {
    StoredRow row;
    row.id = sqlite3_column_int64(select_, 0);
    row.device.assign(reinterpret_cast<const char*>(sqlite3_column_text(select_, 1)),
                      size_t(sqlite3_column_bytes(select_, 1)));
    row.ms = sqlite3_column_int64(select_, 2);
    row.changes = Unpack(sqlite3_column_blob(select_, 3), sqlite3_column_bytes(select_, 3));
    rows.push_back(std::move(row));
  }
  // A step error ends the loop and throws here, discarding the rows read so far.
  Check(rc, "reading stored messages");
  return rows;
}

void Store::Remove(const std::vector<int64_t>& ids) {
  if (ids.empty()) return;
  // Opens a transaction but does not commit it: the deletions reach the file at the caller's next
  // Commit.
  Begin();
  for (int64_t id : ids) {
    const int64_t size = DeleteRow(id);
    if (size >= 0) bytes_ -= size, --rows_;
  }
}

int64_t Store::DeleteRow(int64_t id) {
  sqlite3_reset(delete_);
  sqlite3_bind_int64(delete_, 1, id);
  // Stays -1 when no row matched, since RETURNING then yields no row.
  int64_t size = -1;
  int rc;
  while ((rc = sqlite3_step(delete_)) == SQLITE_ROW) size = sqlite3_column_int64(delete_, 0);
  Check(rc, "removing a message");
  return size;
}

}  // namespace varnhost::sparkplug
