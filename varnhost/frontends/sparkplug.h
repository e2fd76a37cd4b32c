// The MQTT Sparkplug B edge node: the session with the broker (NDEATH as the will, NBIRTH, a DBIRTH per
// running device, DDATA by exception, DDEATH, rebirth on request, DCMD writes, the primary host's
// STATE) and store-and-forward. It hears the devices as a RuntimeObserver and writes through the
// device table; the MQTT client is behind Transport, so the session runs as well against a fake one
// and a virtual clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "varnhost/frontends/sparkplug_payload.h"
#include "varnhost/frontends/sparkplug_store.h"
#include "varnhost/runtime/runtime.h"

namespace varnhost::sparkplug {

using SteadyTime = std::chrono::steady_clock::time_point;
using Millis = std::chrono::milliseconds;

// The node's own metrics and where the devices' aliases begin.
constexpr uint64_t kRebirthAlias = 1;
constexpr uint64_t kFirstDeviceAlias = 16;
constexpr const char* kRebirthMetric = "Node Control/Rebirth";

struct NodeConfig {
  std::string groupId, edgeNodeId;
  std::string primaryHost;                      // publish only while this host application is online ("": never wait)
  std::string version;                          // the node's "Properties/Version"
  Millis firstBackoff{500}, maxBackoff{10000};  // between attempts to reach the broker
  size_t maxInflight = 1000;                    // data messages sent and not yet acknowledged
  std::function<int64_t()> wallMs;              // Unix milliseconds now (default: the system clock)
  std::function<void(const std::string&)> say;  // a line for the log
};

// A device's channel table as the node publishes it.
struct DeviceInfo {
  bool hasTable = false;
  std::vector<int> kinds;  // 1 digital in, -1 digital out, 2 numeric in, -2 numeric out
  std::vector<std::string> names, units;
  double deadband = 0;
  bool operator==(const DeviceInfo&) const = default;
};

// The runtime's device table, as the node reads and writes it.
class DeviceTable {
 public:
  virtual ~DeviceTable() = default;
  virtual std::vector<std::string> Names() = 0;                           // every device, in table order
  virtual std::optional<DeviceInfo> Info(const std::string& device) = 0;  // nothing when not in the table
  // Hands a write to the device's write queue; "" once handed over, else why it is refused.
  virtual std::string Write(const std::string& device, uint32_t channel, double value) = 0;
};

struct Will {
  std::string topic;
  std::vector<uint8_t> payload;
};

// The MQTT client. Its outcomes come back to the node: Connected or Lost with the attempt's number,
// Message for what the node subscribed to, Published when the broker acknowledged a message.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual void Connect(uint64_t attempt, const Will& will) = 0;  // the will: QoS 1, not retained
  virtual void Disconnect() = 0;                                 // at once, without the will
  // False when the connection cannot take it now.
  virtual bool Publish(const std::string& topic, const std::vector<uint8_t>& payload, int qos, int* mid) = 0;
  virtual void Subscribe(const std::string& topic, int qos) = 0;
};

std::string Topic(const std::string& group, const char* type, const std::string& node, const std::string& device = "");

class EdgeNode : public runtime::RuntimeObserver {
 public:
  EdgeNode(NodeConfig config, DeviceTable& table, Transport& transport, Store& store);
  ~EdgeNode() override;
  EdgeNode(const EdgeNode&) = delete;
  EdgeNode& operator=(const EdgeNode&) = delete;

  // The devices (any thread; queued).
  void OnTable() override;
  void OnState(const std::string& device, runtime::DeviceState state) override;
  void OnPass(const std::string& device, uint64_t pass, std::chrono::system_clock::time_point at,
              const std::vector<double>& values) override;
  // The transport (any thread; queued).
  void Connected(uint64_t attempt);
  void Lost(uint64_t attempt, const std::string& why);
  void Message(const std::string& topic, std::vector<uint8_t> payload);
  void Published(int mid);

  // Handles everything queued and what is due at `now`; returns when it wants the next step.
  SteadyTime Step(SteadyTime now);
  // The session's end: nothing more is published, the data in flight are waited for (up to
  // `wait`), the NDEATH is published and the connection closed. Steps until done.
  void Close(Millis wait);

  // On a thread of its own: Start steps whenever something is queued or due; Stop closes.
  void Start();
  void Stop(Millis wait = Millis(3000));

  // For the tests and the benchmark.
  bool Born() const { return link_ == Link::Born; }
  uint8_t BdSeq() const { return bdSeq_; }
  struct Counts {
    uint64_t messages = 0, metrics = 0, bytes = 0, dataMetrics = 0;
  };
  Counts Sent() const;

 private:
  struct Event {
    enum class Kind { Table, State, Pass, Connected, Lost, Message, Published } kind;
    std::string text;  // device, topic or why
    runtime::DeviceState state{};
    int64_t ms = 0;
    std::vector<double> values;
    std::vector<uint8_t> bytes;
    uint64_t number = 0;  // attempt or mid
  };
  struct Device {
    DeviceInfo info;
    bool known = false, running = false, born = false;
    std::vector<double> last, reported;
    bool haveLast = false, haveReported = false;
    int64_t lastMs = 0;
    uint64_t alias0 = 0;
    int64_t bornAtRow = 0;  // rows up to this one were made before its DBIRTH: historical
  };
  enum class Link { Down, Connecting, WaitingForHost, Born, Closing };

  void Push(Event event);
  void Handle(Event& event, SteadyTime now);
  void HandleTable();
  void HandleState(const std::string& name, runtime::DeviceState state);
  void HandlePass(const std::string& name, int64_t ms, const std::vector<double>& values);
  void HandleMessage(const std::string& topic, const std::vector<uint8_t>& bytes, SteadyTime now);
  void HandleCommand(const std::string& device, const Payload& payload);
  Device& At(const std::string& name);
  bool Refresh(const std::string& name, Device& device);  // true when its table changed
  void Birth();
  void BirthDevice(const std::string& name, Device& device);
  void DeathDevice(const std::string& name, Device& device);
  void NodeData();
  void Drain();
  void EndSession(SteadyTime now, const std::string& why, bool retryAtOnce);
  bool Send(const std::string& topic, Payload payload, int qos, int* mid = nullptr, bool seq = true);
  Payload DeathPayload() const;
  int64_t WallMs() const;
  void Say(const std::string& line) const;

  const NodeConfig config_;
  DeviceTable& table_;
  Transport& transport_;
  Store& store_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Event> events_;
  bool stop_ = false;
  std::thread thread_;

  // The node thread's own.
  Link link_ = Link::Down;
  uint64_t attempt_ = 0;
  SteadyTime retryAt_{}, connectingSince_{};
  Millis backoff_;
  bool saidDown_ = false;
  uint8_t bdSeq_ = 0;
  bool bdSeqSpent_ = true;  // the bdSeq went with a connection the broker took: the next one is new
  int64_t deathMs_ = 0;
  uint8_t seq_ = 0;
  std::optional<int64_t> hostStateMs_;
  bool hostOnline_ = false;
  std::map<std::string, Device> devices_;
  std::vector<std::string> order_;
  uint64_t nextAlias_ = kFirstDeviceAlias;
  int64_t cursor_ = 0;               // the last stored row handled in this session
  std::optional<int64_t> held_;      // the first row held back for a device not born
  std::map<int, int64_t> inflight_;  // mid -> row
  std::set<int64_t> inflightRows_;
  std::deque<StoredRow> recent_;  // rows appended while caught up, so they need not be read back
  std::optional<int> deathMid_;
  bool deathAcked_ = false;
  bool closing_ = false;
  uint32_t saidDevices_ = 0, saidRunning_ = 0;
  uint64_t saidDropped_ = 0;
  mutable std::mutex countsMutex_;
  Counts counts_;
};

}  // namespace varnhost::sparkplug
