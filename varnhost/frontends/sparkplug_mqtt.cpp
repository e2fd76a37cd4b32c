#include "varnhost/frontends/sparkplug_mqtt.h"

#include <mosquitto.h>
#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "varnhost/core/log.h"
#include "varnhost/frontends/sparkplug.h"

namespace varnhost::sparkplug {

BrokerAddress ParseBrokerUrl(const std::string& url) {
  BrokerAddress address;
  std::string rest;
  if (url.rfind("mqtt://", 0) == 0) {
    rest = url.substr(7);
  } else if (url.rfind("mqtts://", 0) == 0) {
    rest = url.substr(8);
    address.tls = true;
    address.port = 8883;
  }
  const auto bad = [&] {
    return std::runtime_error("the broker's URL is not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]: \"" + url + "\"");
  };
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.empty() || rest.find('/') != std::string::npos || rest.find('@') != std::string::npos) throw bad();
  std::string port;
  if (rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos) throw bad();
    address.host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') throw bad();
      port = rest.substr(close + 2);
    }
  } else {
    const size_t colon = rest.find(':');
    address.host = rest.substr(0, colon);
    if (colon != std::string::npos) port = rest.substr(colon + 1);
  }
  if (address.host.empty()) throw bad();
  if (!port.empty() || (rest.back() == ':')) {
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) throw bad();
    address.port = std::stoi(port);
    if (address.port < 1 || address.port > 65535) throw bad();
  }
  return address;
}

std::string ReadPasswordFile(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) throw std::runtime_error(path + ": cannot read the MQTT password file");
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    throw std::runtime_error(path + ": the MQTT password file may be read by others (mode " + mode + "); make it 0600");
  }
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) throw std::runtime_error(path + ": cannot read the MQTT password file");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

namespace {

std::once_flag mosquittoInit;

// libmosquitto with its own network thread; a new client for every connection, so that nothing of
// an ended session (its will, its queued messages) is sent again.
class MosquittoTransport : public Transport {
 public:
  struct Options {
    BrokerAddress address;
    std::string clientId, user, password, caFile;
    int keepAlive = 10;
  };
  explicit MosquittoTransport(Options options) : options_(std::move(options)) {
    std::call_once(mosquittoInit, [] { mosquitto_lib_init(); });
  }
  ~MosquittoTransport() override { Disconnect(); }
  void SetNode(EdgeNode* node) { node_ = node; }

  void Connect(uint64_t attempt, const Will& will) override {
    Disconnect();
    session_ = std::make_unique<Session>(Session{this, attempt});
    mosq_ = mosquitto_new(options_.clientId.c_str(), true, session_.get());
    if (mosq_ == nullptr) return node_->Lost(attempt, "cannot make an MQTT client");
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(mosq_, MOSQ_OPT_SEND_MAXIMUM, 65535);
    mosquitto_reconnect_delay_set(mosq_, 1, 2, false);
    mosquitto_will_set(mosq_, will.topic.c_str(), int(will.payload.size()), will.payload.data(), 1, false);
    if (!options_.user.empty())
      mosquitto_username_pw_set(mosq_, options_.user.c_str(),
                                options_.password.empty() ? nullptr : options_.password.c_str());
    if (options_.address.tls) {
      const int rc = mosquitto_tls_set(mosq_, options_.caFile.empty() ? nullptr : options_.caFile.c_str(),
                                       options_.caFile.empty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr, nullptr);
      if (rc != MOSQ_ERR_SUCCESS) return node_->Lost(attempt, std::string("TLS: ") + mosquitto_strerror(rc));
    }
    mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void* obj, int rc) {
      auto* s = static_cast<Session*>(obj);
      if (rc == 0) return s->owner->node_->Connected(s->attempt);
      mosquitto_disconnect(m);  // refused: no retries with these settings
      s->owner->node_->Lost(s->attempt, std::string("refused: ") + mosquitto_connack_string(rc));
    });
    mosquitto_disconnect_callback_set(mosq_, [](mosquitto* m, void* obj, int rc) {
      auto* s = static_cast<Session*>(obj);
      mosquitto_disconnect(m);  // no reconnection with this session's will: the node starts a new one
      s->owner->node_->Lost(s->attempt, rc == 0 ? "disconnected" : "the connection was lost");
    });
    mosquitto_publish_callback_set(
        mosq_, [](mosquitto*, void* obj, int mid) { static_cast<Session*>(obj)->owner->node_->Published(mid); });
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* obj, const mosquitto_message* message) {
      const auto* bytes = static_cast<const uint8_t*>(message->payload);
      static_cast<Session*>(obj)->owner->node_->Message(message->topic,
                                                        std::vector<uint8_t>(bytes, bytes + message->payloadlen));
    });
    const int rc =
        mosquitto_connect_async(mosq_, options_.address.host.c_str(), options_.address.port, options_.keepAlive);
    if (rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_EAI) {
      // Not reached yet: the network thread keeps trying.
    } else if (rc != MOSQ_ERR_SUCCESS) {
      return node_->Lost(attempt, mosquitto_strerror(rc));
    }
    if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) return node_->Lost(attempt, "cannot start the MQTT thread");
    looping_ = true;
  }

  void Disconnect() override {
    if (mosq_ == nullptr) return;
    mosquitto_disconnect(mosq_);
    if (looping_) mosquitto_loop_stop(mosq_, false);
    looping_ = false;
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    session_.reset();
  }

  bool Publish(const std::string& topic, const std::vector<uint8_t>& payload, int qos, int* mid) override {
    if (mosq_ == nullptr) return false;
    return mosquitto_publish(mosq_, mid, topic.c_str(), int(payload.size()), payload.data(), qos, false) ==
           MOSQ_ERR_SUCCESS;
  }

  void Subscribe(const std::string& topic, int qos) override {
    if (mosq_ != nullptr) mosquitto_subscribe(mosq_, nullptr, topic.c_str(), qos);
  }

 private:
  struct Session {
    MosquittoTransport* owner;
    uint64_t attempt;
  };
  const Options options_;
  EdgeNode* node_ = nullptr;
  mosquitto* mosq_ = nullptr;
  bool looping_ = false;
  std::unique_ptr<Session> session_;
};

// The runtime's device table; writes go through each device's exactly-once write queue, on a
// thread of their own so that the node never waits for a pass.
class RuntimeTable : public DeviceTable {
 public:
  explicit RuntimeTable(std::function<void(const std::string&)> say) : say_(std::move(say)) {
    writer_ = std::thread([this] { Writes(); });
  }
  ~RuntimeTable() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    writer_.join();
  }
  void SetRuntime(runtime::Runtime* runtime) { runtime_ = runtime; }

  std::vector<std::string> Names() override {
    std::vector<std::string> names;
    if (runtime_ == nullptr) return names;
    for (const runtime::DeviceView& view : runtime_->Devices()) names.push_back(view.name);
    return names;
  }

  std::optional<DeviceInfo> Info(const std::string& device) override {
    if (runtime_ == nullptr) return std::nullopt;
    const auto entry = runtime_->Find(device);
    if (!entry) return std::nullopt;
    DeviceInfo info;
    info.deadband = entry->spec.deadband;
    info.hasTable = entry->process->HasTable();
    if (info.hasTable) {
      info.kinds = entry->process->Kinds();
      info.names = entry->process->Names();
      info.units = entry->process->Units();
    }
    return info;
  }

  std::string Write(const std::string& device, uint32_t channel, double value) override {
    const auto entry = runtime_ != nullptr ? runtime_->Find(device) : std::nullopt;
    if (!entry || !entry->process->HasTable()) return "the device is not running";
    const auto& kinds = entry->process->Kinds();
    if (channel >= kinds.size() || kinds[channel] >= 0) return "the channel is no output";
    if (kinds[channel] == -1 && value != 0 && value != 1) return "a digital output takes 0 or 1";
    const auto& ranges = entry->process->Ranges();
    if (channel < ranges.size() && !ranges[channel].Accepts(value))
      return "the value is outside " + ranges[channel].Text();
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(Pending{device, entry->process, channel, value});
    }
    changed_.notify_one();
    return "";
  }

 private:
  struct Pending {
    std::string device;
    std::shared_ptr<runtime::DeviceProcess> process;
    uint32_t channel;
    double value;
  };
  void Writes() {
    for (;;) {
      Pending next;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      if (next.process->Write({ChannelWrite{next.channel, next.value}}) !=
          runtime::DeviceChannels::WriteResult::Applied)
        say_("DCMD to " + next.device + ": channel " + std::to_string(next.channel) +
             " not written, the device was not running");
    }
  }

  std::function<void(const std::string&)> say_;
  runtime::Runtime* runtime_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Pending> queue_;
  bool stop_ = false;
  std::thread writer_;
};

}  // namespace

struct EdgeService::Impl {
  std::string describe;
  std::unique_ptr<Store> store;
  std::unique_ptr<MosquittoTransport> transport;
  std::unique_ptr<RuntimeTable> table;
  std::unique_ptr<EdgeNode> node;
};

EdgeService::EdgeService(const runtime::Project& project, const std::string& urlOverride, const std::string& logName)
    : impl_(std::make_unique<Impl>()) {
  if (!project.mqtt)
    throw std::runtime_error(project.dir + "/project.toml has no [mqtt] table (group_id, edge_node_id) for --mqtt");
  const runtime::MqttSpec& spec = *project.mqtt;
  const std::string url = urlOverride.empty() ? spec.url : urlOverride;
  MosquittoTransport::Options options;
  options.address = ParseBrokerUrl(url);
  options.clientId = spec.clientId;
  options.user = spec.user;
  if (!spec.passwordFile.empty()) options.password = ReadPasswordFile(spec.passwordFile);
  options.caFile = spec.caFile;
  if (!options.caFile.empty() && access(options.caFile.c_str(), R_OK) != 0)
    throw std::runtime_error(options.caFile + ": cannot read the MQTT CA file");
  impl_->describe = url + " as " + spec.groupId + "/" + spec.edgeNodeId;
  impl_->store = std::make_unique<Store>(project.dir + "/mqtt-store.sqlite", spec.storeBytes);
  auto say = [name = logName](const std::string& line) { LogLine(name, "mqtt: " + line); };
  impl_->transport = std::make_unique<MosquittoTransport>(options);
  impl_->table = std::make_unique<RuntimeTable>(say);
  NodeConfig config;
  config.groupId = spec.groupId;
  config.edgeNodeId = spec.edgeNodeId;
  config.primaryHost = spec.primaryHost;
  config.version = std::string("varnhost ") + VARNHOST_VERSION;
  config.say = say;
  impl_->node = std::make_unique<EdgeNode>(config, *impl_->table, *impl_->transport, *impl_->store);
  impl_->transport->SetNode(impl_->node.get());
  if (impl_->store->Rows() > 0)
    say(std::to_string(impl_->store->Rows()) + " stored messages from before wait for the broker");
}

EdgeService::~EdgeService() { Stop(); }

runtime::RuntimeObserver* EdgeService::Observer() { return impl_->node.get(); }

void EdgeService::Start(runtime::Runtime& runtime) {
  impl_->table->SetRuntime(&runtime);
  impl_->node->OnTable();
  impl_->node->Start();
}

void EdgeService::Stop() {
  if (!impl_->node) return;
  impl_->node->Stop();
  impl_->transport->Disconnect();
}

std::string EdgeService::Describe() const { return impl_->describe; }

}  // namespace varnhost::sparkplug
