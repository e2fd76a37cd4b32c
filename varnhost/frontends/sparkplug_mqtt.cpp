/*
 * Builds the running edge service from a project: it parses the MQTT settings, opens the store and
 * makes the mosquitto transport, a runtime-backed device table and the EdgeNode, then links the
 * transport back to the node. RuntimeTable answers the node's table questions from the runtime and
 * checks DCMD writes, then hands them to its own writer thread. That thread applies each write to
 * the device process it was checked against. Start needs the runtime: it is attached first, then a
 * table event is queued and the node's thread started. Stop stops the node before the transport's
 * client is destroyed.
 */
#include "varnhost/frontends/sparkplug_mqtt.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "varnhost/core/log.h"
#include "varnhost/frontends/sparkplug.h"
#include "varnhost/frontends/sparkplug_client.h"

namespace varnhost::sparkplug {

namespace {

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

  // Empty until SetRuntime, so a node stepping before Start sees no devices.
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
    // Only channels with a negative kind are outputs: -1 digital, -2 numeric.
    if (channel >= kinds.size() || kinds[channel] >= 0) return "the channel is no output";
    if (kinds[channel] == -1 && value != 0 && value != 1) return "a digital output takes 0 or 1";
    const auto& ranges = entry->process->Ranges();
    if (channel < ranges.size() && !ranges[channel].Accepts(value))
      return "the value is outside " + ranges[channel].Text();
    {
      std::lock_guard lock(mutex_);
      // The shared_ptr keeps this process alive. If the device restarts before the writer gets to
      // it, the write goes to the old process and is reported as not applied.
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
        // The thread returns only once the queue is empty, so writes queued before destruction are
        // still attempted.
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

namespace {
runtime::MqttSpec DefaultSpec(const std::string& projectDir) {
  runtime::MqttSpec spec;
  spec.groupId = "varnhost";
  spec.edgeNodeId = std::filesystem::path(projectDir).filename().string();
  // These characters are MQTT's level separator and wildcards and cannot appear in a topic id. For
  // example, a folder "plant+1" becomes "plant_1".
  for (char& c : spec.edgeNodeId)
    if (c == '/' || c == '+' || c == '#') c = '_';
  // A path ending in '/' has an empty filename, giving "node".
  if (spec.edgeNodeId.empty()) spec.edgeNodeId = "node";
  spec.clientId = "varnhost-" + spec.groupId + "-" + spec.edgeNodeId;
  return spec;
}
}  // namespace

EdgeService::EdgeService(const runtime::Project& project, const std::string& urlOverride, const std::string& logName)
    : impl_(std::make_unique<Impl>()) {
  // --mqtt without an [mqtt] table: group "varnhost", the project folder's name as the edge node.
  const runtime::MqttSpec spec = project.mqtt ? *project.mqtt : DefaultSpec(project.dir);
  // A non-empty override replaces the project's URL.
  const std::string url = urlOverride.empty() ? spec.url : urlOverride;
  MosquittoTransport::Options options;
  options.address = ParseBrokerUrl(url);
  options.clientId = spec.clientId;
  options.user = spec.user;
  // The password and CA file are checked here, so a bad file fails the service's construction
  // instead of a later connection attempt.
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
  // The transport's callbacks reach the node only through this pointer.
  impl_->transport->SetNode(impl_->node.get());
  if (impl_->store->Rows() > 0)
    say(std::to_string(impl_->store->Rows()) + " stored messages from before wait for the broker");
}

EdgeService::~EdgeService() { Stop(); }

runtime::RuntimeObserver* EdgeService::Observer() { return impl_->node.get(); }

void EdgeService::Start(runtime::Runtime& runtime) {
  // The runtime must be set before the table event is queued, so the node reads the real device
  // table.
  impl_->table->SetRuntime(&runtime);
  impl_->node->OnTable();
  impl_->node->Start();
}

void EdgeService::Stop() {
  if (!impl_->node) return;
  impl_->node->Stop();
  // Runs after the node's Stop, which publishes the NDEATH and waits for data in flight, then
  // destroys the client.
  impl_->transport->Disconnect();
}

std::string EdgeService::Describe() const { return impl_->describe; }

}  // namespace varnhost::sparkplug
