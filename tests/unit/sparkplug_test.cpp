// The Sparkplug B edge node's session against a fake MQTT client and a virtual clock, with its real
// SQLite store: births, deaths, sequence numbers, data by exception, commands, the primary host's
// state and store-and-forward.
#include "varnhost/frontends/sparkplug.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "varnhost/frontends/sparkplug_client.h"

namespace varnhost::sparkplug {
namespace {

using runtime::DeviceState;

struct FakeTable : DeviceTable {
  std::vector<std::string> names;
  std::map<std::string, DeviceInfo> infos;
  std::vector<std::tuple<std::string, uint32_t, double>> writes;
  std::vector<std::string> Names() override { return names; }
  std::optional<DeviceInfo> Info(const std::string& device) override {
    const auto it = infos.find(device);
    if (it == infos.end()) return std::nullopt;
    return it->second;
  }
  std::string Write(const std::string& device, uint32_t channel, double value) override {
    writes.emplace_back(device, channel, value);
    return "";
  }
};

struct Sent {
  std::string topic;
  Payload payload;
  int qos = 0, mid = 0;
  std::string Type() const {
    const size_t from = topic.find('/', 8) + 1;
    return topic.substr(from, topic.find('/', from) - from);
  }
};

struct FakeTransport : Transport {
  std::vector<std::pair<uint64_t, Will>> connects;
  int disconnects = 0;
  std::vector<Sent> sent;
  std::vector<std::string> subscribed;
  bool up = true;
  int nextMid = 1;
  void Connect(uint64_t attempt, const Will& will) override { connects.emplace_back(attempt, will); }
  void Disconnect() override { ++disconnects; }
  bool Publish(const std::string& topic, const std::vector<uint8_t>& payload, int qos, int* mid) override {
    if (!up) return false;
    const auto decoded = Decode(payload);
    EXPECT_TRUE(decoded.has_value()) << topic;
    *mid = nextMid++;
    sent.push_back(Sent{topic, *decoded, qos, *mid});
    return true;
  }
  void Subscribe(const std::string& topic, int qos) override {
    (void)qos;
    subscribed.push_back(topic);
  }
};

// A Tavrel-like device: two numeric inputs, a digital input, a numeric output and a digital output.
DeviceInfo Board() {
  DeviceInfo info;
  info.hasTable = true;
  info.kinds = {2, 2, 1, -2, -1};
  info.names = {"AD0", "温度", "DI0", "DA0", "DO0"};
  info.units = {"V", "°C", "", "V", ""};
  return info;
}

class SparkplugSession : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(VARN_TEST_TMP) /
           ("sparkplug_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    table_.names = {"tav"};
    table_.infos["tav"] = Board();
    Open();
  }
  void Open(const std::string& primaryHost = "", int64_t bound = 1 << 20) {
    node_.reset();
    store_.reset();
    store_ = std::make_unique<Store>((dir_ / "mqtt-store.sqlite").string(), bound);
    NodeConfig config;
    config.groupId = "plant";
    config.edgeNodeId = "cab1";
    config.primaryHost = primaryHost;
    config.version = "test";
    config.wallMs = [this] { return wall_; };
    config.say = [this](const std::string& line) { said_.push_back(line); };
    node_ = std::make_unique<EdgeNode>(config, table_, transport_, *store_);
    node_->OnTable();
  }
  void Step() { node_->Step(now_); }
  void Advance(Millis ms) {
    now_ += ms;
    Step();
  }
  // Connects and acknowledges the attempt made.
  void Connect() {
    Step();
    ASSERT_FALSE(transport_.connects.empty());
    node_->Connected(transport_.connects.back().first);
    Step();
  }
  void Pass(const std::vector<double>& values, const std::string& device = "tav") {
    wall_ += 100;
    node_->OnPass(device, ++pass_, std::chrono::system_clock::time_point(Millis(wall_)), values);
    Step();
  }
  void AckAll() {
    for (const Sent& s : transport_.sent)
      if (s.qos == 1) node_->Published(s.mid);
    Step();
  }
  std::vector<Sent> Of(const std::string& type) const {
    std::vector<Sent> out;
    for (const Sent& s : transport_.sent)
      if (s.Type() == type) out.push_back(s);
    return out;
  }
  static int64_t BdSeqOf(const Payload& p) {
    for (const Metric& m : p.metrics)
      if (m.name && *m.name == "bdSeq") return int64_t(m.value.integer);
    return -1;
  }

  std::filesystem::path dir_;
  FakeTable table_;
  FakeTransport transport_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<EdgeNode> node_;
  SteadyTime now_{};
  int64_t wall_ = 1700000000000;
  uint64_t pass_ = 0;
  std::vector<std::string> said_;
};

// The will is the NDEATH: the bdSeq alone, no seq; the NBIRTH has seq 0 and the same bdSeq; each
// device's DBIRTH carries every channel and comes before its DDATA; seq counts on by one.
TEST_F(SparkplugSession, BirthsCarryEveryChannelAndTheWillsBdSeq) {
  node_->OnState("tav", DeviceState::Running);
  Connect();
  ASSERT_EQ(transport_.connects.size(), 1u);
  const Will& will = transport_.connects[0].second;
  EXPECT_EQ(will.topic, "spBv1.0/plant/NDEATH/cab1");
  const auto death = Decode(will.payload);
  ASSERT_TRUE(death);
  EXPECT_FALSE(death->seq);
  ASSERT_EQ(death->metrics.size(), 1u);
  EXPECT_EQ(*death->metrics[0].name, "bdSeq");
  EXPECT_EQ(death->metrics[0].datatype, kInt64);

  const auto births = Of("NBIRTH");
  ASSERT_EQ(births.size(), 1u);
  EXPECT_EQ(births[0].topic, "spBv1.0/plant/NBIRTH/cab1");
  EXPECT_EQ(births[0].payload.seq, 0u);
  EXPECT_EQ(births[0].qos, 0);
  EXPECT_EQ(BdSeqOf(births[0].payload), BdSeqOf(*death));
  bool rebirth = false;
  for (const Metric& m : births[0].payload.metrics)
    if (m.name == std::string(kRebirthMetric)) rebirth = m.datatype == kBoolean && !m.value.boolean;
  EXPECT_TRUE(rebirth);
  EXPECT_EQ(transport_.subscribed, (std::vector<std::string>{"spBv1.0/plant/NCMD/cab1", "spBv1.0/plant/DCMD/cab1/+"}));

  // No DBIRTH before the device's first values; then one with them, and DDATA after it.
  EXPECT_TRUE(Of("DBIRTH").empty());
  Pass({1.25, 20.5, 1, 2.5, 0});
  Pass({1.5, 20.5, 1, 2.5, 0});
  ASSERT_EQ(transport_.sent.size(), 3u);
  const Sent& dbirth = transport_.sent[1];
  EXPECT_EQ(dbirth.topic, "spBv1.0/plant/DBIRTH/cab1/tav");
  EXPECT_EQ(dbirth.payload.seq, 1u);
  ASSERT_EQ(dbirth.payload.metrics.size(), 6u);
  const std::vector<uint32_t> types = {kDouble, kDouble, kBoolean, kDouble, kBoolean};
  std::set<uint64_t> aliases;
  for (size_t i = 0; i < 5; ++i) {
    const Metric& m = dbirth.payload.metrics[i];
    EXPECT_EQ(*m.name, Board().names[i]);
    EXPECT_EQ(m.datatype, types[i]) << i;
    ASSERT_TRUE(m.alias);
    aliases.insert(*m.alias);
    EXPECT_EQ(m.timestamp, uint64_t(wall_ - 100));
    bool channel = false, unit = Board().units[i].empty();
    for (const Property& p : m.properties) {
      if (p.key == "channel") channel = p.type == kUInt32 && p.value.integer == i;
      if (p.key == "unit") unit = p.type == kString && p.value.text == Board().units[i];
    }
    EXPECT_TRUE(channel && unit) << i;
  }
  EXPECT_EQ(aliases.size(), 5u);
  EXPECT_EQ(dbirth.payload.metrics[0].value.number, 1.25);
  EXPECT_TRUE(dbirth.payload.metrics[2].value.boolean);
  EXPECT_EQ(*dbirth.payload.metrics[5].name, "Device/State");
  EXPECT_EQ(dbirth.payload.metrics[5].value.text, "running");

  const Sent& ddata = transport_.sent[2];
  EXPECT_EQ(ddata.topic, "spBv1.0/plant/DDATA/cab1/tav");
  EXPECT_EQ(ddata.payload.seq, 2u);
  ASSERT_EQ(ddata.payload.metrics.size(), 1u);  // only AD0 moved
  EXPECT_EQ(ddata.payload.metrics[0].alias, dbirth.payload.metrics[0].alias);
  EXPECT_FALSE(ddata.payload.metrics[0].name);
  EXPECT_FALSE(ddata.payload.metrics[0].historical);
  EXPECT_EQ(ddata.payload.metrics[0].value.number, 1.5);
  EXPECT_EQ(ddata.payload.metrics[0].timestamp, uint64_t(wall_));
}

// By exception: a numeric channel once it moved by more than the deadband from the value last
// reported, a digital one at every change, nothing when nothing moved.
TEST_F(SparkplugSession, DataByExceptionWithTheDeadband) {
  table_.infos["tav"].deadband = 0.5;
  Connect();
  node_->OnState("tav", DeviceState::Running);
  Pass({1.0, 20, 0, 0, 0});
  struct Case {
    std::vector<double> values;
    std::vector<std::pair<size_t, double>> expected;  // channel, value
  } cases[] = {
      {{1.4, 20, 0, 0, 0}, {}},          // within the band of 1.0
      {{1.6, 20, 0, 0, 0}, {{0, 1.6}}},  // beyond it
      {{1.2, 20, 1, 0, 0}, {{2, 1}}},    // 1.2 within 1.6's band; DI0 changed
      {{1.2, 20.6, 1, 0, 1}, {{1, 20.6}, {4, 1}}},
      {{1.2, 20.6, 1, 0, 1}, {}},
  };
  const size_t before = transport_.sent.size();
  size_t expectedMessages = 0;
  for (const Case& c : cases) {
    Pass(c.values);
    if (c.expected.empty()) continue;
    ++expectedMessages;
    ASSERT_EQ(transport_.sent.size(), before + expectedMessages);
    const Payload& p = transport_.sent.back().payload;
    ASSERT_EQ(p.metrics.size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(p.metrics[i].alias, kFirstDeviceAlias + c.expected[i].first);
      EXPECT_EQ(p.metrics[i].value.AsNumber(), c.expected[i].second);
    }
  }
  EXPECT_EQ(transport_.sent.size(), before + expectedMessages);
  EXPECT_EQ(transport_.sent.back().qos, 1);
}

// seq runs 0 to 255 and wraps to 0 on every message after the NBIRTH; DDATA leave the store only
// once acknowledged.
TEST_F(SparkplugSession, SeqWrapsAndAcknowledgedDataLeaveTheStore) {
  Connect();
  node_->OnState("tav", DeviceState::Running);
  for (int i = 0; i < 300; ++i) Pass({double(i), 0, 0, 0, 0});
  EXPECT_EQ(Of("DDATA").size(), 299u);
  ASSERT_GT(transport_.sent.size(), 256u);
  for (size_t i = 0; i < transport_.sent.size(); ++i) EXPECT_EQ(transport_.sent[i].payload.seq, i % 256) << i;
  EXPECT_EQ(store_->Rows(), 299u);
  AckAll();
  EXPECT_EQ(store_->Rows(), 0u);
}

// A rebirth request republishes the NBIRTH (seq 0, same bdSeq) and every DBIRTH with the same
// definitions, on the same connection.
TEST_F(SparkplugSession, RebirthWithoutReconnecting) {
  Connect();
  node_->OnState("tav", DeviceState::Running);
  Pass({1, 2, 0, 0, 0});
  Payload command;
  command.timestamp = uint64_t(wall_);
  Metric m;
  m.name = kRebirthMetric;
  m.datatype = kBoolean;
  m.value = Value::Boolean(true);
  command.metrics.push_back(m);
  node_->Message("spBv1.0/plant/NCMD/cab1", Encode(command));
  Step();
  const auto births = Of("NBIRTH");
  const auto dbirths = Of("DBIRTH");
  ASSERT_EQ(births.size(), 2u);
  ASSERT_EQ(dbirths.size(), 2u);
  EXPECT_EQ(births[1].payload.seq, 0u);
  EXPECT_EQ(BdSeqOf(births[1].payload), BdSeqOf(births[0].payload));
  EXPECT_EQ(transport_.sent.back().payload.seq, 1u);
  for (size_t i = 0; i < dbirths[0].payload.metrics.size(); ++i) {
    EXPECT_EQ(dbirths[1].payload.metrics[i].name, dbirths[0].payload.metrics[i].name);
    EXPECT_EQ(dbirths[1].payload.metrics[i].alias, dbirths[0].payload.metrics[i].alias);
    EXPECT_EQ(dbirths[1].payload.metrics[i].datatype, dbirths[0].payload.metrics[i].datatype);
  }
  EXPECT_EQ(transport_.connects.size(), 1u);
  EXPECT_EQ(transport_.disconnects, 0);
}

// A lost connection: nothing is published until the next NBIRTH, which has the next bdSeq; what
// was made meanwhile, and what was not acknowledged, follows the births in order, historical,
// with its own timestamps.
TEST_F(SparkplugSession, OutageKeepsDataAndSendsThemHistoricalInOrder) {
  Connect();
  node_->OnState("tav", DeviceState::Running);
  Pass({0, 0, 0, 0, 0});
  Pass({1, 0, 0, 0, 0});  // sent, never acknowledged
  const int64_t firstBdSeq = BdSeqOf(Of("NBIRTH")[0].payload);
  node_->Lost(transport_.connects.back().first, "test");
  transport_.up = false;
  const size_t sentBefore = transport_.sent.size();
  std::vector<int64_t> stamps;
  for (int i = 2; i < 6; ++i) {
    Pass({double(i), 0, 0, 0, 0});
    stamps.push_back(wall_);
  }
  EXPECT_EQ(transport_.sent.size(), sentBefore);
  EXPECT_EQ(store_->Rows(), 5u);
  transport_.up = true;
  Advance(Millis(100));  // the back-off is not over
  EXPECT_EQ(transport_.connects.size(), 1u);
  Advance(Millis(1000));
  ASSERT_EQ(transport_.connects.size(), 2u);
  EXPECT_EQ(BdSeqOf(*Decode(transport_.connects[1].second.payload)), firstBdSeq + 1);
  node_->Connected(transport_.connects[1].first);
  Step();
  const std::vector<Sent> after(transport_.sent.begin() + long(sentBefore), transport_.sent.end());
  ASSERT_EQ(after.size(), 2u + 5u);
  EXPECT_EQ(after[0].Type(), "NBIRTH");
  EXPECT_EQ(after[0].payload.seq, 0u);
  EXPECT_EQ(BdSeqOf(after[0].payload), firstBdSeq + 1);
  EXPECT_EQ(after[1].Type(), "DBIRTH");  // with the latest values
  EXPECT_EQ(after[1].payload.metrics[0].value.number, 5);
  for (size_t i = 2; i < after.size(); ++i) {
    EXPECT_EQ(after[i].Type(), "DDATA");
    EXPECT_EQ(after[i].payload.seq, i);
    ASSERT_EQ(after[i].payload.metrics.size(), 1u);
    EXPECT_TRUE(after[i].payload.metrics[0].historical);
    EXPECT_EQ(after[i].payload.metrics[0].value.number, double(i - 1));
    if (i >= 3) {
      EXPECT_EQ(after[i].payload.metrics[0].timestamp, uint64_t(stamps[i - 3]));
    }
  }
  AckAll();
  EXPECT_EQ(store_->Rows(), 0u);
  Pass({9, 0, 0, 0, 0});
  EXPECT_FALSE(transport_.sent.back().payload.metrics[0].historical);
}

// A device that stops has its DDEATH; it is born again at its first pass once running, and data
// made while it was dead wait for that birth.
TEST_F(SparkplugSession, DeviceDeathAndRebirth) {
  Connect();
  node_->OnState("tav", DeviceState::Running);
  Pass({0, 0, 0, 0, 0});
  // The node's own running count changes with the device's state (NDATA): left out here.
  auto last = [&] {
    for (auto it = transport_.sent.rbegin(); it != transport_.sent.rend(); ++it)
      if (it->Type() != "NDATA") return *it;
    return Sent{};
  };
  node_->OnState("tav", DeviceState::Restarting);
  Step();
  ASSERT_EQ(last().topic, "spBv1.0/plant/DDEATH/cab1/tav");
  EXPECT_TRUE(last().payload.seq);
  node_->OnState("tav", DeviceState::Starting);
  node_->OnState("tav", DeviceState::Running);
  Step();
  EXPECT_EQ(last().Type(), "DDEATH");
  Pass({3, 0, 0, 0, 0});
  EXPECT_EQ(last().Type(), "DBIRTH");
  EXPECT_EQ(last().payload.metrics[0].value.number, 3);
  node_->OnState("tav", DeviceState::Failed);
  Step();
  EXPECT_EQ(Of("DDEATH").size(), 2u);
  for (size_t i = 0; i < transport_.sent.size(); ++i) EXPECT_EQ(transport_.sent[i].payload.seq, i);
}

// DCMD: an output is written through the device table; an input, an unknown name or a device not
// running are ignored, each with a line.
TEST_F(SparkplugSession, CommandsWriteOutputsOnly) {
  Connect();
  node_->OnState("tav", DeviceState::Running);
  Pass({0, 0, 0, 0, 0});
  auto command = [&](const std::string& device, std::optional<std::string> name, std::optional<uint64_t> alias,
                     Value value) {
    Payload p;
    p.timestamp = uint64_t(wall_);
    Metric m;
    m.name = std::move(name);
    m.alias = alias;
    m.value = std::move(value);
    p.metrics.push_back(m);
    node_->Message("spBv1.0/plant/DCMD/cab1/" + device, Encode(p));
    Step();
  };
  command("tav", "DA0", std::nullopt, Value::Double(2.5));
  command("tav", std::nullopt, kFirstDeviceAlias + 4, Value::Boolean(true));
  said_.clear();
  command("tav", "AD0", std::nullopt, Value::Double(1));
  command("tav", "nope", std::nullopt, Value::Double(1));
  command("other", "DA0", std::nullopt, Value::Double(1));
  ASSERT_EQ(table_.writes.size(), 2u);
  EXPECT_EQ(table_.writes[0], std::make_tuple(std::string("tav"), 3u, 2.5));
  EXPECT_EQ(table_.writes[1], std::make_tuple(std::string("tav"), 4u, 1.0));
  ASSERT_EQ(said_.size(), 3u);
  EXPECT_NE(said_[0].find("input"), std::string::npos) << said_[0];
  EXPECT_NE(said_[1].find("no channel"), std::string::npos) << said_[1];
  EXPECT_NE(said_[2].find("no such device"), std::string::npos) << said_[2];
}

// With a primary host: nothing is born before its STATE says online; its going offline ends the
// session with the NDEATH; a STATE older than the last one heard is ignored.
TEST_F(SparkplugSession, WaitsForThePrimaryHost) {
  Open("scada");
  node_->OnState("tav", DeviceState::Running);
  Pass({1, 0, 0, 0, 0});
  Connect();
  EXPECT_EQ(transport_.subscribed.back(), "spBv1.0/STATE/scada");
  EXPECT_TRUE(transport_.sent.empty());
  auto state = [&](bool online, int64_t ms) {
    const std::string text =
        std::string("{\"online\":") + (online ? "true" : "false") + ",\"timestamp\":" + std::to_string(ms) + "}";
    node_->Message("spBv1.0/STATE/scada", std::vector<uint8_t>(text.begin(), text.end()));
    Step();
  };
  state(true, 1000);
  ASSERT_EQ(transport_.sent.size(), 3u);
  EXPECT_EQ(transport_.sent[0].Type(), "NBIRTH");
  EXPECT_EQ(transport_.sent[1].Type(), "DBIRTH");
  EXPECT_EQ(transport_.sent[2].Type(), "DDATA");  // the pass made while waiting
  EXPECT_TRUE(transport_.sent[2].payload.metrics[0].historical);
  state(false, 900);  // older: ignored
  EXPECT_TRUE(node_->Born());
  state(false, 2000);
  EXPECT_FALSE(node_->Born());
  EXPECT_EQ(transport_.sent.back().Type(), "NDEATH");
  EXPECT_FALSE(transport_.sent.back().payload.seq);
  EXPECT_EQ(transport_.disconnects, 1);
  Pass({2, 0, 0, 0, 0});  // kept
  const size_t sent = transport_.sent.size();
  Connect();
  EXPECT_EQ(transport_.sent.size(), sent);  // waits again
  state(true, 3000);
  EXPECT_EQ(transport_.sent[sent].Type(), "NBIRTH");
  EXPECT_TRUE(transport_.sent.back().payload.metrics[0].historical);
}

// The session's end publishes the NDEATH of the will's bdSeq; the bdSeq goes on across restarts;
// the store keeps its bound, dropping the oldest and counting them.
TEST_F(SparkplugSession, EndBdSeqAcrossRestartsAndTheStoresBound) {
  Connect();
  node_->OnState("tav", DeviceState::Running);
  Pass({0, 0, 0, 0, 0});
  node_->Close(Millis(0));
  ASSERT_EQ(transport_.sent.back().Type(), "NDEATH");
  EXPECT_EQ(transport_.sent.back().qos, 1);
  EXPECT_EQ(BdSeqOf(transport_.sent.back().payload), 0);
  const size_t sent = transport_.sent.size();
  Pass({1, 0, 0, 0, 0});  // after the end: kept, not sent
  EXPECT_EQ(transport_.sent.size(), sent);
  EXPECT_EQ(store_->Rows(), 1u);

  Open("", RowBytes("tav", 1) * 3);
  EXPECT_EQ(store_->Rows(), 1u);  // kept across the restart
  Connect();
  EXPECT_EQ(BdSeqOf(Of("NBIRTH").back().payload), 1);
  transport_.up = false;
  node_->Lost(transport_.connects.back().first, "test");
  node_->OnState("tav", DeviceState::Running);
  for (int i = 10; i < 15; ++i) Pass({double(i), 0, 0, 0, 0});
  EXPECT_EQ(store_->Rows(), 3u);
  EXPECT_EQ(store_->Dropped(), 3u);  // the one from before and the first two
  const auto rows = store_->After(0, 10);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].changes[0].value, 12);

  // An attempt that never got through keeps its bdSeq; bdSeq wraps from 255 to 0.
  const size_t attempts = transport_.connects.size();
  Advance(Millis(1000));
  ASSERT_EQ(transport_.connects.size(), attempts + 1);
  EXPECT_EQ(BdSeqOf(*Decode(transport_.connects.back().second.payload)), 2);
  node_->Lost(transport_.connects.back().first, "refused");
  Step();
  Advance(Millis(2000));
  ASSERT_EQ(transport_.connects.size(), attempts + 2);
  EXPECT_EQ(BdSeqOf(*Decode(transport_.connects.back().second.payload)), 2);
  store_->SpendBdSeq(255);
  EXPECT_EQ(store_->NextBdSeq(), 0);
}

// The broker's URL: the scheme gives TLS and the default port; anything else is refused.
TEST(SparkplugBrokerUrl, SchemesPortsAndRefusals) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    int port;
  } good[] = {
      {"mqtt://127.0.0.1", false, "127.0.0.1", 1883}, {"mqtts://broker.lan", true, "broker.lan", 8883},
      {"mqtt://broker:1884/", false, "broker", 1884}, {"mqtts://[::1]:8884", true, "::1", 8884},
      {"mqtt://[fe80::1]", false, "fe80::1", 1883},
  };
  for (const Case& c : good) {
    const BrokerAddress a = ParseBrokerUrl(c.url);
    EXPECT_EQ(a.tls, c.tls) << c.url;
    EXPECT_EQ(a.host, c.host) << c.url;
    EXPECT_EQ(a.port, c.port) << c.url;
  }
  for (const char* bad : {"http://x", "mqtt://", "mqtt://:1883", "mqtt://h:0", "mqtt://h:65536",
                          "mqtt://h:", "mqtt://h:12a", "mqtt://u@h", "mqtt://h/path", "mqtt://[::1", "mqtts://[::1]x"})
    EXPECT_THROW(ParseBrokerUrl(bad), std::runtime_error) << bad;
}

}  // namespace
}  // namespace varnhost::sparkplug
