/*
 * Runs a Sparkplug B edge node. Device table changes, device states, passes of values, transport
 * connects and losses, incoming messages and publish acknowledgements arrive from any thread; they
 * are queued under mutex_ and handled in order by Step on the node's own thread. Step reconnects
 * with a doubling backoff, with an NDEATH will that carries bdSeq. Once connected, the node
 * publishes NBIRTH and DBIRTHs either at once or after the primary host's STATE says online.
 * Values that moved are appended to the store as rows, and Drain publishes them in id order as QoS
 * 1 DDATA, removing each row from the store only when its publish is acknowledged. Start runs the
 * loop; Stop joins it and then Close drains what is in flight and sends the NDEATH.
 */
#include "varnhost/frontends/sparkplug.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

namespace varnhost::sparkplug {
namespace {

// The prefix of every topic built here, including the primary host's STATE topic.
constexpr const char* kNamespace = "spBv1.0";

// A kind of 1 or -1 is a digital channel, published as a Boolean. Elsewhere a negative kind marks
// a writable channel, so -1 is a writable digital one.
bool Digital(int kind) { return kind == 1 || kind == -1; }

// Whether a value moved far enough from the one last reported to be reported again.
bool Changed(double now, double before, bool digital, double deadband) {
  // A move from or to NaN counts as a change, and NaN to NaN does not; without this line NaN !=
  // NaN would report every pass.
  if (std::isnan(now) || std::isnan(before)) return std::isnan(now) != std::isnan(before);
  // Digital channels, or a deadband of zero or less, report on any difference at all.
  if (digital || deadband <= 0) return now != before;
  // The test is strictly greater: with deadband 0.5 and 10.0 last reported, 10.5 is not reported
  // and 10.6 is.
  return std::fabs(now - before) > deadband;
}

// Builds a metric by alias only, with no name. A digital channel sends true for any nonzero value;
// any other channel sends the double unchanged.
Metric ChannelMetric(uint64_t alias, int64_t ms, int kind, double value) {
  Metric m;
  m.alias = alias;
  m.timestamp = uint64_t(ms);
  m.datatype = Digital(kind) ? kBoolean : kDouble;
  m.value = Digital(kind) ? Value::Boolean(value != 0) : Value::Double(value);
  return m;
}

}  // namespace

// For example, group "g", type "DDATA", node "n" and device "d" give "spBv1.0/g/DDATA/n/d"; an
// empty device gives the node-level topic.
std::string Topic(const std::string& group, const char* type, const std::string& node, const std::string& device) {
  std::string topic = std::string(kNamespace) + "/" + group + "/" + type + "/" + node;
  if (!device.empty()) topic += "/" + device;
  return topic;
}

EdgeNode::EdgeNode(NodeConfig config, DeviceTable& table, Transport& transport, Store& store)
    : config_(std::move(config)), table_(table), transport_(transport), store_(store), backoff_(config_.firstBackoff) {}

// Sets stop_ under the mutex so the thread's wait predicate sees it, then joins. Unlike Stop, it
// does not Close the session.
EdgeNode::~EdgeNode() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// A wall clock given in the configuration takes precedence over the system clock.
int64_t EdgeNode::WallMs() const {
  if (config_.wallMs) return config_.wallMs();
  return std::chrono::duration_cast<Millis>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void EdgeNode::Say(const std::string& line) const {
  if (config_.say) config_.say(line);
}

// Returns a copy taken under countsMutex_, since Send and Drain update the counts on the node's
// thread.
EdgeNode::Counts EdgeNode::Sent() const {
  std::lock_guard lock(countsMutex_);
  return counts_;
}

// --- What comes in, from any thread: queued for the node's thread. ---

void EdgeNode::Push(Event event) {
  {
    // Only the queue is guarded by mutex_; all other state belongs to the node's thread.
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  // Notified after the lock is released, so the woken thread does not block on it.
  wake_.notify_one();
}

// The Event fields in order are kind, text, state, ms, values, bytes and number; each kind fills
// only the ones it uses.
void EdgeNode::OnTable() { Push(Event{Event::Kind::Table, {}, {}, 0, {}, {}, 0}); }

void EdgeNode::OnState(const std::string& device, runtime::DeviceState state) {
  Push(Event{Event::Kind::State, device, state, 0, {}, {}, 0});
}

void EdgeNode::OnPass(const std::string& device, uint64_t pass, std::chrono::system_clock::time_point at,
                      const std::vector<double>& values) {
  (void)pass;
  // The pass's time is converted to wall-clock milliseconds for the metrics' timestamps.
  const int64_t ms = std::chrono::duration_cast<Millis>(at.time_since_epoch()).count();
  Push(Event{Event::Kind::Pass, device, {}, ms, values, {}, 0});
}

void EdgeNode::Connected(uint64_t attempt) { Push(Event{Event::Kind::Connected, {}, {}, 0, {}, {}, attempt}); }

void EdgeNode::Lost(uint64_t attempt, const std::string& why) {
  // The reason travels in text and the attempt in number, so Handle can discard a loss from an
  // earlier attempt.
  Push(Event{Event::Kind::Lost, why, {}, 0, {}, {}, attempt});
}

void EdgeNode::Message(const std::string& topic, std::vector<uint8_t> payload) {
  Push(Event{Event::Kind::Message, topic, {}, 0, {}, std::move(payload), 0});
}

// The message id rides in number and is turned back into an int in Handle.
void EdgeNode::Published(int mid) { Push(Event{Event::Kind::Published, {}, {}, 0, {}, {}, uint64_t(mid)}); }

// --- The node's thread. ---

SteadyTime EdgeNode::Step(SteadyTime now) {
  std::vector<Event> events;
  {
    std::lock_guard lock(mutex_);
    // Swapping takes every queued event at once, so producers are never held up while the events
    // are handled.
    events.swap(events_);
  }
  for (Event& event : events) Handle(event, now);

  // A reconnect happens only while down, once the backoff has passed and not while closing.
  if (link_ == Link::Down && now >= retryAt_ && !closing_) {
    ++attempt_;
    // A new bdSeq for each CONNECT the broker took; an attempt that never got through keeps it.
    if (bdSeqSpent_) bdSeq_ = store_.NextBdSeq();
    // When the last attempt never reached the broker, bdSeq_ is kept, so the will and a later
    // NBIRTH still agree on it.
    bdSeqSpent_ = false;
    // Fixed at connect time so the will and any later explicit NDEATH from DeathPayload carry the
    // same timestamp.
    deathMs_ = WallMs();
    link_ = Link::Connecting;
    connectingSince_ = now;
    // The attempt number goes with the connect, so Connected and Lost events from older attempts
    // can be told apart.
    transport_.Connect(attempt_, Will{Topic(config_.groupId, "NDEATH", config_.edgeNodeId), Encode(DeathPayload())});
  } else if (link_ == Link::Connecting && now - connectingSince_ > Millis(60000)) {
    // An attempt unanswered for 60 seconds is ended like a loss, with the backoff applied.
    EndSession(now, "no answer from the broker", false);
  }
  if (link_ == Link::Born && !closing_) {
    NodeData();
    Drain();
  }
  // The store is committed once per step, after every append and removal made in it.
  store_.Commit();
  // While down, the next wake is the retry time, never earlier than now; otherwise the node steps
  // at least once a second.
  if (link_ == Link::Down) return std::max(retryAt_, now);
  return now + Millis(1000);
}

void EdgeNode::Handle(Event& event, SteadyTime now) {
  switch (event.kind) {
    case Event::Kind::Table: HandleTable(); break;
    case Event::Kind::State: HandleState(event.text, event.state); break;
    case Event::Kind::Pass: HandlePass(event.text, event.ms, event.values); break;
    case Event::Kind::Connected:
      // A late answer to an earlier attempt, or one arriving when not connecting, is ignored.
      if (event.number != attempt_ || link_ != Link::Connecting) break;
      backoff_ = config_.firstBackoff;
      // Marks this bdSeq as taken by the broker, so the next connect draws a new one.
      store_.SpendBdSeq(bdSeq_);
      bdSeqSpent_ = true;
      if (saidDown_) Say("the broker is reached again");
      saidDown_ = false;
      transport_.Subscribe(Topic(config_.groupId, "NCMD", config_.edgeNodeId), 0);
      transport_.Subscribe(Topic(config_.groupId, "DCMD", config_.edgeNodeId, "+"), 0);
      if (closing_) {
        link_ = Link::WaitingForHost;  // ended at once by Close
      } else if (config_.primaryHost.empty()) {
        Birth();
      } else {
        link_ = Link::WaitingForHost;
        // hostOnline_ survives EndSession, so a host already heard online lets the birth go out at
        // once.
        transport_.Subscribe(std::string(kNamespace) + "/STATE/" + config_.primaryHost, 1);
        if (hostOnline_) Birth();
      }
      break;
    case Event::Kind::Lost:
      // A loss for another attempt, or one arriving while already down, changes nothing.
      if (event.number != attempt_ || link_ == Link::Down) break;
      EndSession(now, event.text, false);
      break;
    case Event::Kind::Message: HandleMessage(event.text, event.bytes, now); break;
    case Event::Kind::Published: {
      const int mid = int(event.number);
      // The NDEATH's acknowledgement is what Close's second wait looks for.
      if (deathMid_ && *deathMid_ == mid) deathAcked_ = true;
      const auto it = inflight_.find(mid);
      if (it == inflight_.end()) break;
      // A row leaves the store only on its QoS 1 acknowledgement. A row unacknowledged when the
      // session ends is sent again in the next one.
      store_.Remove({it->second});
      inflightRows_.erase(it->second);
      inflight_.erase(it);
      break;
    }
  }
}

void EdgeNode::EndSession(SteadyTime now, const std::string& why, bool retryAtOnce) {
  transport_.Disconnect();
  if (!saidDown_) {
    // The line is said once per outage; a successful connect clears saidDown_.
    Say("the broker cannot be reached (" + why + "); data are kept until it can");
    saidDown_ = true;
  }
  link_ = Link::Down;
  // The retry waits for the current backoff, which then doubles up to maxBackoff. With a first
  // backoff of 1 s and a maximum of 8 s, the waits are 1, 2, 4, 8, 8 s.
  retryAt_ = retryAtOnce ? now : now + backoff_;
  backoff_ = std::min(backoff_ * 2, config_.maxBackoff);
  // Every device must be born again, and what was in flight is forgotten.
  for (auto& [name, device] : devices_) device.born = false;
  inflight_.clear();
  inflightRows_.clear();
  recent_.clear();
  // Rewinding the cursor makes the next session's Drain start again from the start of the store.
  cursor_ = 0;
  held_.reset();
}

EdgeNode::Device& EdgeNode::At(const std::string& name) {
  auto it = devices_.find(name);
  if (it == devices_.end()) {
    it = devices_.emplace(name, Device{}).first;
    // A device first heard of through a state or a pass joins order_ only if it is not already
    // there.
    if (std::find(order_.begin(), order_.end(), name) == order_.end()) order_.push_back(name);
  }
  return it->second;
}

// Returns true only for a device already known whose kinds, names or units changed. A first table
// or a changed table takes a fresh alias block of one alias per channel plus one for Device/State.
// For example, 3 channels from nextAlias_ 20 use 20 to 22, with 23 for the state, and nextAlias_
// becomes 24.
bool EdgeNode::Refresh(const std::string& name, Device& device) {
  const std::optional<DeviceInfo> info = table_.Info(name);
  // A device without a table stays as it was, and stays unknown if it was unknown.
  if (!info || !info->hasTable) return false;
  const bool changed = device.known && (info->kinds != device.info.kinds || info->names != device.info.names ||
                                        info->units != device.info.units);
  if (!device.known || changed) {
    device.alias0 = nextAlias_;
    nextAlias_ += info->kinds.size() + 1;
  }
  device.info = *info;
  device.known = true;
  return changed;
}

void EdgeNode::HandleTable() {
  const std::vector<std::string> names = table_.Names();
  for (auto it = devices_.begin(); it != devices_.end();) {
    if (std::find(names.begin(), names.end(), it->first) == names.end()) {
      // A device gone from the table gets its DDEATH before it is forgotten; its stored rows are
      // later removed by Drain.
      if (it->second.born) DeathDevice(it->first, it->second);
      it = devices_.erase(it);
    } else {
      ++it;
    }
  }
  // The table's own order replaces order_, and Birth follows that order.
  order_ = names;
  for (const std::string& name : names) {
    Device& device = At(name);
    if (Refresh(name, device) && device.born) {
      // Restarted with another channel table: it is born again with it at its next pass.
      DeathDevice(name, device);
      // Its last values belong to the old table, so it waits for a fresh pass.
      device.haveLast = false;
    }
  }
}

void EdgeNode::HandleState(const std::string& name, runtime::DeviceState state) {
  Device& device = At(name);
  if (state == runtime::DeviceState::Running) {
    device.running = true;
  } else {
    if (device.born) DeathDevice(name, device);
    device.running = false;
    // With no baseline, the first pass after a restart reports every channel.
    device.haveReported = false;
  }
  // Values from before are not its current ones: it is born at its next pass.
  device.haveLast = false;
}

void EdgeNode::HandlePass(const std::string& name, int64_t ms, const std::vector<double>& values) {
  Device& device = At(name);
  // A pass whose size disagrees with the table first refreshes the table; if it still disagrees,
  // the pass is dropped.
  if (!device.known || device.info.kinds.size() != values.size()) {
    Refresh(name, device);
    if (!device.known || device.info.kinds.size() != values.size()) return;
  }
  device.running = true;
  device.last = values;
  device.lastMs = ms;
  device.haveLast = true;
  if (link_ == Link::Born && !closing_ && !device.born) {
    // While the session is up, a device not yet born is born with this pass's values instead of
    // sending them as data.
    BirthDevice(name, device);
    return;
  }
  std::vector<StoredChange> changes;
  for (size_t i = 0; i < values.size(); ++i) {
    const bool digital = Digital(device.info.kinds[i]);
    // Without a baseline, every channel counts as changed.
    if (!device.haveReported || Changed(values[i], device.reported[i], digital, device.info.deadband))
      changes.push_back(StoredChange{uint32_t(i), values[i]});
  }
  // The baseline is sized from this pass first, so the indexed writes below stay in range.
  if (!device.haveReported) device.reported = values;
  for (const StoredChange& c : changes) device.reported[c.channel] = c.value;
  device.haveReported = true;
  if (changes.empty()) return;
  // Read before Append moves LastId. If everything stored has been sent, the new row can be kept
  // in memory; recent_ holds at most 4096 rows.
  const bool caughtUp = link_ == Link::Born && cursor_ == store_.LastId() && recent_.size() < 4096;
  const int64_t id = store_.Append(name, ms, changes);
  // A row is also kept when it extends recent_ by the next id, so recent_ always stays one run of
  // consecutive ids.
  if (caughtUp || (!recent_.empty() && recent_.back().id + 1 == id && recent_.size() < 4096))
    recent_.push_back(StoredRow{id, name, ms, std::move(changes)});
}

// --- Births and deaths. ---

Payload EdgeNode::DeathPayload() const {
  // Holds only bdSeq; it carries no seq, because Send is called with seq false for it.
  Payload p;
  p.timestamp = uint64_t(deathMs_);
  Metric bd;
  bd.name = "bdSeq";
  bd.timestamp = uint64_t(deathMs_);
  bd.datatype = kInt64;
  bd.value = Value::Long(bdSeq_);
  p.metrics.push_back(bd);
  return p;
}

bool EdgeNode::Send(const std::string& topic, Payload payload, int qos, int* mid, bool seq) {
  if (closing_ && seq) return false;  // only the NDEATH goes out once the session is ending
  // seq_ is a byte, so after 255 the next message carries 0.
  if (seq) payload.seq = seq_;
  // A timestamp of 0 means unset and is replaced by the current wall time.
  if (!payload.timestamp) payload.timestamp = uint64_t(WallMs());
  const std::vector<uint8_t> bytes = Encode(payload);
  int id = 0;
  // On a failed publish neither seq_ nor the counts move.
  if (!transport_.Publish(topic, bytes, qos, &id)) return false;
  if (seq) seq_ = uint8_t(seq_ + 1);
  if (mid != nullptr) *mid = id;
  std::lock_guard lock(countsMutex_);
  ++counts_.messages;
  counts_.metrics += payload.metrics.size();
  counts_.bytes += bytes.size() + topic.size();
  return true;
}

void EdgeNode::Birth() {
  // NBIRTH always carries seq 0.
  seq_ = 0;
  const int64_t now = WallMs();
  Payload p;
  p.timestamp = uint64_t(now);
  auto metric = [&](const char* name, std::optional<uint64_t> alias, uint32_t type, Value value) {
    Metric m;
    m.name = name;
    m.alias = alias;
    m.timestamp = uint64_t(now);
    m.datatype = type;
    m.value = std::move(value);
    p.metrics.push_back(std::move(m));
  };
  uint32_t running = 0;
  for (const auto& [name, device] : devices_) running += device.running;
  // These snapshots are what NodeData later compares against, so NDATA carries only what differs
  // from the birth.
  saidDevices_ = uint32_t(order_.size());
  saidRunning_ = running;
  saidDropped_ = store_.Dropped();
  // bdSeq goes by name only; the node's other metrics take the fixed aliases 2 to 6 and
  // kRebirthAlias.
  metric("bdSeq", std::nullopt, kInt64, Value::Long(bdSeq_));
  metric(kRebirthMetric, kRebirthAlias, kBoolean, Value::Boolean(false));
  metric("Properties/Version", 2, kString, Value::String(config_.version));
  metric("Runtime/Devices", 3, kUInt32, Value::Int(saidDevices_));
  metric("Runtime/Devices Running", 4, kUInt32, Value::Int(saidRunning_));
  metric("Store/Pending", 5, kUInt64, Value::Long(store_.Rows()));
  metric("Store/Dropped", 6, kUInt64, Value::Long(saidDropped_));
  // If the NBIRTH cannot be published, the link stays as it was and no DBIRTH goes out.
  if (!Send(Topic(config_.groupId, "NBIRTH", config_.edgeNodeId), std::move(p), 0)) return;
  link_ = Link::Born;
  for (const std::string& name : order_) {
    Device& device = At(name);
    // Every device is born again; one without a running state, current values or a table waits for
    // its next pass.
    device.born = false;
    if (device.running && device.haveLast && device.known) BirthDevice(name, device);
  }
}

void EdgeNode::BirthDevice(const std::string& name, Device& device) {
  Payload p;
  const int64_t now = WallMs();
  p.timestamp = uint64_t(now);
  for (size_t i = 0; i < device.info.kinds.size(); ++i) {
    Metric m = ChannelMetric(device.alias0 + i, device.lastMs, device.info.kinds[i], device.last[i]);
    const std::string& given = i < device.info.names.size() ? device.info.names[i] : std::string();
    // A channel without a name is published as "channel " and its index, such as "channel 0".
    m.name = given.empty() ? "channel " + std::to_string(i) : given;
    const std::string unit = i < device.info.units.size() ? device.info.units[i] : std::string();
    if (!unit.empty()) m.properties.push_back(Property{"unit", kString, Value::String(unit)});
    m.properties.push_back(Property{"channel", kUInt32, Value::Int(uint32_t(i))});
    // Writability follows the sign of the kind, which HandleCommand also checks.
    m.properties.push_back(Property{"writable", kBoolean, Value::Boolean(device.info.kinds[i] < 0)});
    p.metrics.push_back(std::move(m));
  }
  Metric state;
  state.name = "Device/State";
  // The last alias of the device's block is the Device/State metric.
  state.alias = device.alias0 + device.info.kinds.size();
  state.timestamp = uint64_t(now);
  state.datatype = kString;
  state.value = Value::String("running");
  p.metrics.push_back(std::move(state));
  if (!Send(Topic(config_.groupId, "DBIRTH", config_.edgeNodeId, name), std::move(p), 0)) return;
  device.born = true;
  // Rows up to this id were stored before the birth; Drain marks them historical.
  device.bornAtRow = store_.LastId();
  // Later passes compare against the values this birth published.
  device.reported = device.last;
  device.haveReported = true;
  if (held_) {
    // Rows held back for a device not born go out now, in their order.
    cursor_ = *held_ - 1;
    held_.reset();
    recent_.clear();
  }
}

void EdgeNode::DeathDevice(const std::string& name, Device& device) {
  device.born = false;
  if (link_ != Link::Born) return;
  Payload p;
  // The payload is empty; Send adds seq and timestamp.
  Send(Topic(config_.groupId, "DDEATH", config_.edgeNodeId, name), std::move(p), 0);
}

void EdgeNode::NodeData() {
  uint32_t running = 0;
  for (const auto& [name, device] : devices_) running += device.running;
  const uint32_t count = uint32_t(order_.size());
  const uint64_t dropped = store_.Dropped();
  // With nothing changed since it was last said, no NDATA goes out.
  if (count == saidDevices_ && running == saidRunning_ && dropped == saidDropped_) return;
  Payload p;
  const int64_t now = WallMs();
  auto metric = [&](uint64_t alias, uint32_t type, Value value) {
    Metric m;
    m.alias = alias;
    m.timestamp = uint64_t(now);
    m.datatype = type;
    m.value = std::move(value);
    p.metrics.push_back(std::move(m));
  };
  if (count != saidDevices_) metric(3, kUInt32, Value::Int(count));
  if (running != saidRunning_) metric(4, kUInt32, Value::Int(running));
  if (dropped != saidDropped_) {
    metric(6, kUInt64, Value::Long(dropped));
    Say(std::to_string(dropped - saidDropped_) + " stored messages dropped for the store's bound (" +
        std::to_string(dropped) + " in all)");
  }
  // The snapshots move only when the NDATA was published, so a failed one is tried again next
  // step.
  if (Send(Topic(config_.groupId, "NDATA", config_.edgeNodeId), std::move(p), 0))
    saidDevices_ = count, saidRunning_ = running, saidDropped_ = dropped;
}

// --- Data: every stored row in order, each once the broker acknowledged it removed. ---

void EdgeNode::Drain() {
  std::vector<int64_t> gone;
  bool failed = false;
  // Stops on a failed publish, a lost session, the in-flight bound or a cursor at the last stored
  // id.
  while (!failed && link_ == Link::Born && inflight_.size() < config_.maxInflight && cursor_ < store_.LastId()) {
    while (!recent_.empty() && recent_.front().id <= cursor_) recent_.pop_front();
    std::vector<StoredRow> rows;
    // The cache is used only when its first row is exactly the next id.
    const bool fromRecent = !recent_.empty() && recent_.front().id == cursor_ + 1;
    // Rows not sent in this step go back to recent_ when they came from it (it stays one run of
    // rows); else they are read from the store again.
    auto keep = [&](size_t from) {
      if (fromRecent)
        for (size_t k = rows.size(); k-- > from;) recent_.push_front(std::move(rows[k]));
    };
    if (fromRecent) {
      rows.assign(std::make_move_iterator(recent_.begin()), std::make_move_iterator(recent_.end()));
      recent_.clear();
    } else {
      rows = store_.After(cursor_, 512);
      if (rows.empty()) {
        // Nothing after the cursor even though it is below LastId: the remaining ids were removed,
        // so the cursor jumps to the end.
        cursor_ = store_.LastId();
        break;
      }
    }
    for (size_t r = 0; r < rows.size(); ++r) {
      StoredRow& row = rows[r];
      if (inflight_.size() >= config_.maxInflight) {
        keep(r);  // the rest waits for acknowledgements
        break;
      }
      // Already published and waiting for its acknowledgement, as after a rewind for held rows.
      if (inflightRows_.count(row.id) != 0) {
        cursor_ = row.id;
        continue;
      }
      const auto it = devices_.find(row.device);
      if (it == devices_.end()) {
        gone.push_back(row.id);  // a device no longer in the project
        cursor_ = row.id;
        continue;
      }
      Device& device = it->second;
      if (!device.born) {
        // Only the first such row is remembered; BirthDevice rewinds to it.
        if (!held_) held_ = row.id;
        cursor_ = row.id;
        continue;
      }
      Payload p;
      const bool historical = row.id <= device.bornAtRow;
      for (const StoredChange& c : row.changes) {
        // A change for a channel the current table no longer has is left out.
        if (c.channel >= device.info.kinds.size()) continue;
        Metric m = ChannelMetric(device.alias0 + c.channel, row.ms, device.info.kinds[c.channel], c.value);
        m.historical = historical;
        p.metrics.push_back(std::move(m));
      }
      const size_t metrics = p.metrics.size();
      int mid = 0;
      // QoS 1, so the broker's acknowledgement comes back as a Published event with this mid.
      if (!Send(Topic(config_.groupId, "DDATA", config_.edgeNodeId, row.device), std::move(p), 1, &mid)) {
        // The connection is going; its loss comes next, and the row stays for the next session.
        keep(r);
        failed = true;
        break;
      }
      {
        std::lock_guard lock(countsMutex_);
        counts_.dataMetrics += metrics;
      }
      // mid maps to the row for the acknowledgement; inflightRows_ lets the row be found by id.
      inflight_[mid] = row.id;
      inflightRows_.insert(row.id);
      cursor_ = row.id;
    }
  }
  // Rows of vanished devices are removed from the store in one call.
  if (!gone.empty()) store_.Remove(gone);
}

// --- Commands and the primary host's state. ---

void EdgeNode::HandleMessage(const std::string& topic, const std::vector<uint8_t>& bytes, SteadyTime now) {
  const std::string state = std::string(kNamespace) + "/STATE/" + config_.primaryHost;
  if (!config_.primaryHost.empty() && topic == state) {
    bool online = false;
    int64_t ms = 0;
    try {
      const nlohmann::json j = nlohmann::json::parse(bytes.begin(), bytes.end());
      // A missing or mistyped field throws, and the whole message is ignored.
      online = j.at("online").get<bool>();
      ms = j.at("timestamp").get<int64_t>();
    } catch (const std::exception&) {
      Say("the primary host's STATE is not {\"online\": BOOL, \"timestamp\": MS}; ignored");
      return;
    }
    // An equal timestamp is accepted; only an older one is dropped.
    if (hostStateMs_ && ms < *hostStateMs_) return;  // older than the one already heard
    hostStateMs_ = ms;
    const bool was = hostOnline_;
    hostOnline_ = online;
    if (online) {
      if (!was) Say("the primary host " + config_.primaryHost + " is online");
      if (link_ == Link::WaitingForHost && !closing_) Birth();
    } else if (was || link_ == Link::Born) {
      Say("the primary host " + config_.primaryHost + " is offline; data are kept until it is back");
      if (link_ == Link::Born) {
        // The session ends with its NDEATH, and a new one waits for the host.
        link_ = Link::Closing;
        Send(Topic(config_.groupId, "NDEATH", config_.edgeNodeId), DeathPayload(), 1, nullptr, false);
        saidDown_ = true;  // no line of its own: the host's going was said
        EndSession(now, "the primary host is offline", true);
        // Setting saidDown_ around EndSession keeps its line quiet. The retry is at once, and the
        // new session waits in WaitingForHost.
        saidDown_ = false;
      }
    }
    return;
  }
  // Commands count only in a born session that is not closing.
  if (link_ != Link::Born || closing_) return;
  const std::optional<Payload> payload = Decode(bytes);
  if (!payload) {
    Say("a command on " + topic + " is no Sparkplug B payload; ignored");
    return;
  }
  if (topic == Topic(config_.groupId, "NCMD", config_.edgeNodeId)) {
    for (const Metric& m : payload->metrics) {
      // A named metric is matched by name; a nameless one is matched by alias.
      const bool rebirth = (m.name && *m.name == kRebirthMetric) || (!m.name && m.alias == kRebirthAlias);
      if (rebirth) {
        // Only a Boolean true triggers a rebirth; false or other types do nothing.
        if (m.value.field == Value::Field::Boolean && m.value.boolean) {
          Say("rebirth asked for: every birth published again");
          Birth();
        }
      } else {
        Say("NCMD: " + (m.name ? *m.name : "alias " + std::to_string(m.alias.value_or(0))) +
            " is no node command; ignored");
      }
    }
    return;
  }
  const std::string prefix = Topic(config_.groupId, "DCMD", config_.edgeNodeId) + "/";
  // What follows the prefix is taken as the device name.
  if (topic.rfind(prefix, 0) == 0) HandleCommand(topic.substr(prefix.size()), *payload);
}

void EdgeNode::HandleCommand(const std::string& name, const Payload& payload) {
  const auto it = devices_.find(name);
  if (it == devices_.end() || !it->second.born) {
    Say("DCMD to " + name + ": no such device running; ignored");
    return;
  }
  Device& device = it->second;
  for (const Metric& m : payload.metrics) {
    std::optional<size_t> channel;
    const size_t channels = device.info.kinds.size();
    if (m.name) {
      const auto n = std::find(device.info.names.begin(), device.info.names.end(), *m.name);
      if (n != device.info.names.end()) channel = size_t(n - device.info.names.begin());
    } else if (m.alias && *m.alias >= device.alias0 && *m.alias < device.alias0 + channels) {
      channel = size_t(*m.alias - device.alias0);
    }
    const std::string what = m.name ? "\"" + *m.name + "\"" : "alias " + std::to_string(m.alias.value_or(0));
    if (!channel) {
      Say("DCMD to " + name + ": " + what + " is no channel of it; ignored");
      continue;
    }
    // Kinds of 0 or more are inputs.
    if (device.info.kinds[*channel] >= 0) {
      Say("DCMD to " + name + ": " + what + " is an input and cannot be written; ignored");
      continue;
    }
    const std::optional<double> value = m.value.AsNumber();
    if (!value || m.isNull) {
      Say("DCMD to " + name + ": " + what + " carries no number; ignored");
      continue;
    }
    // The table answers with an empty string when the write is taken, or with the reason it was
    // refused.
    const std::string refused = table_.Write(name, uint32_t(*channel), *value);
    if (!refused.empty()) Say("DCMD to " + name + ": " + what + ": " + refused + "; ignored");
  }
}

// --- The thread, and the session's end. ---

void EdgeNode::Close(Millis wait) {
  closing_ = true;  // from here on the steps handle acknowledgements and publish nothing
  const SteadyTime until = std::chrono::steady_clock::now() + wait;
  // Steps on the calling thread, waking on new events or at least every 50 ms, until done or past
  // the deadline. The node's thread must already be stopped, because Step is not locked.
  auto stepUntil = [&](const std::function<bool()>& done) {
    while (!done() && std::chrono::steady_clock::now() < until) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + Millis(50)),
                         [&] { return !events_.empty(); });
      }
      Step(std::chrono::steady_clock::now());
    }
  };
  // First waits for every in-flight row to be acknowledged, unless the session ends first.
  stepUntil([&] { return inflight_.empty() || link_ != Link::Born; });
  if (link_ == Link::Born || link_ == Link::WaitingForHost) {
    int mid = 0;
    // The explicit NDEATH goes as QoS 1 with no seq, so closing_ does not block it.
    if (Send(Topic(config_.groupId, "NDEATH", config_.edgeNodeId), DeathPayload(), 1, &mid, false)) {
      deathMid_ = mid;
      // Then waits for the NDEATH's acknowledgement, or for the link to drop.
      stepUntil([&] { return deathAcked_ || link_ == Link::Down; });
    }
  }
  link_ = Link::Closing;
  transport_.Disconnect();
  // Commits whatever acknowledgements arrived during the waits.
  store_.Commit();
}

void EdgeNode::Start() {
  thread_ = std::thread([this] {
    SteadyTime next = std::chrono::steady_clock::now();
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        // Wakes at the time Step asked for, on a new event or on stop.
        wake_.wait_until(lock, next, [&] { return !events_.empty() || stop_; });
        if (stop_) break;
      }
      try {
        // An exception from a step ends the thread with a line said, and the node stops stepping.
        next = Step(std::chrono::steady_clock::now());
      } catch (const std::exception& e) {
        Say(std::string("the edge node stopped: ") + e.what());
        return;
      }
    }
  });
}

void EdgeNode::Stop(Millis wait) {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  // The thread is joined before Close, so Close's steps run on this thread alone.
  if (thread_.joinable()) thread_.join();
  try {
    Close(wait);
  } catch (const std::exception& e) {
    Say(std::string("the edge node's end: ") + e.what());
  }
}

}  // namespace varnhost::sparkplug
