// The Sparkplug B edge node against a local mosquitto (started here on a free loopback port): the
// session, its SQLite store and libmosquitto as varnhost up runs them, fed with synthetic passes of
// many devices whose every channel changes each pass. Measures the metrics per second a subscriber
// receives, the time from a pass's end to the subscriber (p50, p99), the drain rate of the store
// after an outage of the broker, and the bytes per metric on the wire. Not a test: its figures go
// to docs/benchmarks.md.
//
//   sparkplug_bench [--devices 64] [--channels 16] [--cycle-ms 20] [--seconds 10] [--outage-seconds 5]
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "varnhost/frontends/sparkplug.h"
#include "varnhost/frontends/sparkplug_client.h"

// posix_spawnp below passes this process's environment on to mosquitto.
extern char** environ;

namespace {

using namespace varnhost::sparkplug;
using SysClock = std::chrono::system_clock;

// System-clock time, because latencies are measured against the metric timestamps the node takes
// from SysClock::now() when each pass is made.
double NowUs() {
  return double(std::chrono::duration_cast<std::chrono::microseconds>(SysClock::now().time_since_epoch()).count());
}

// Binding to port 0 on loopback makes the kernel pick a port; its number is read back, the socket
// is closed, and the broker is then configured to listen on that port.
int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  close(s);
  return ntohs(a.sin_port);
}

class Broker {
 public:
  Broker(const std::string& dir, int port) : conf_(dir + "/mosquitto.conf"), port_(port) {
    std::ofstream(conf_) << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
                         << "max_queued_messages 0\n";
    Start();
  }
  ~Broker() { Stop(); }
  // Called at construction and again after the outage; mosquitto's stdout and stderr go to
  // /dev/null, and the broker counts as up once a TCP connect succeeds, tried up to 200 times 50
  // ms apart, about 10 s.
  void Start() {
    const char* argv[] = {"mosquitto", "-c", conf_.c_str(), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, "mosquitto", &quiet, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (rc != 0) throw std::runtime_error("cannot start mosquitto");
    for (int i = 0; i < 200; ++i) {
      const int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(uint16_t(port_));
      const bool up = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(s);
      if (up) return;
      std::this_thread::sleep_for(Millis(50));
    }
    throw std::runtime_error("mosquitto does not listen");
  }
  void Stop() {
    // pid_ set to -1 makes a second Stop, such as the destructor after an explicit Stop, do
    // nothing.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string conf_;
  int port_;
  pid_t pid_ = -1;
};

// Every device reports the same channel info, and writes are refused with a message.
struct BenchTable : DeviceTable {
  std::vector<std::string> names;
  DeviceInfo info;
  std::vector<std::string> Names() override { return names; }
  std::optional<DeviceInfo> Info(const std::string&) override { return info; }
  std::string Write(const std::string&, uint32_t, double) override { return "no writes here"; }
};

// What the subscriber received.
struct Received {
  // Shared between the subscriber's network thread, which fills it in OnMessage, and main, which
  // reads and resets it; every access holds the mutex.
  std::mutex mutex;
  uint64_t metrics = 0, historicalMetrics = 0, bytes = 0, births = 0;
  double lastHistoricalUs = 0, nbirthUs = 0;
  std::vector<double> latencyMs;
  // Gates latency collection so that only the measured stretch contributes, not births, warm-up or
  // the outage.
  bool measuring = false;
};

void OnMessage(mosquitto*, void* obj, const mosquitto_message* m) {
  auto* r = static_cast<Received*>(obj);
  const double nowUs = NowUs();
  const std::string topic = m->topic;
  std::lock_guard lock(r->mutex);
  // An NBIRTH is counted and timestamped so the drain time can start from the rebirth after the
  // broker returns.
  if (topic.find("/NBIRTH/") != std::string::npos) {
    ++r->births;
    r->nbirthUs = nowUs;
    return;
  }
  if (topic.find("/DDATA/") == std::string::npos) return;
  // Only DDATA payloads are decoded; a payload that fails to decode is skipped without being
  // counted.
  const auto payload = Decode(static_cast<const uint8_t*>(m->payload), size_t(m->payloadlen));
  if (!payload) return;
  // Wire bytes count the payload plus the topic string.
  r->bytes += size_t(m->payloadlen) + topic.size();
  for (const Metric& metric : payload->metrics) {
    // Historical metrics are counted apart and never enter the latency figures.
    if (metric.historical) {
      ++r->historicalMetrics;
      r->lastHistoricalUs = nowUs;
      continue;
    }
    ++r->metrics;
    // The latency is the receive time in ms minus the metric's own ms timestamp.
    if (r->measuring && metric.timestamp) r->latencyMs.push_back(nowUs / 1000.0 - double(*metric.timestamp));
  }
}

// Takes a copy and p as a fraction, 0.5 or 0.99.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  int devices = 64, channels = 16, cycleMs = 20, seconds = 10, outageSeconds = 5;
  // Flags are read in pairs; an unknown flag is skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (a == "--devices")
      devices = v;
    else if (a == "--channels")
      channels = v;
    else if (a == "--cycle-ms")
      cycleMs = v;
    else if (a == "--seconds")
      seconds = v;
    else if (a == "--outage-seconds")
      outageSeconds = v;
  }
  // The directory is named after the pid, so concurrent runs don't share a broker config or a
  // store.
  const std::string dir = std::filesystem::temp_directory_path() / ("sparkplug-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const int port = FreePort();
  Broker broker(dir, port);

  mosquitto_lib_init();
  Received received;
  mosquitto* sub = mosquitto_new("bench-subscriber", true, &received);
  mosquitto_message_callback_set(sub, OnMessage);
  // Subscribed again at every connection: the broker goes away in the middle.
  mosquitto_connect_callback_set(sub, [](mosquitto* m, void*, int rc) {
    // QoS 1 subscription to everything in group bench, renewed on every reconnect.
    if (rc == 0) mosquitto_subscribe(m, nullptr, "spBv1.0/bench/#", 1);
  });
  mosquitto_connect(sub, "127.0.0.1", port, 30);
  mosquitto_loop_start(sub);

  BenchTable table;
  table.info.hasTable = true;
  for (int c = 0; c < channels; ++c) {
    table.info.kinds.push_back(2);
    table.info.names.push_back("AD" + std::to_string(c));
    table.info.units.push_back("V");
  }
  for (int d = 0; d < devices; ++d) table.names.push_back("dev" + std::to_string(d));

  // The store's file lives in the run's directory and is removed with it at the end.
  Store store(dir + "/mqtt-store.sqlite", int64_t(256) << 20);
  MosquittoTransport::Options options;
  options.address = ParseBrokerUrl("mqtt://127.0.0.1:" + std::to_string(port));
  options.clientId = "bench-edge";
  MosquittoTransport transport(options);
  NodeConfig config;
  config.groupId = "bench";
  config.edgeNodeId = "node";
  config.version = "bench";
  config.firstBackoff = Millis(100);
  config.maxBackoff = Millis(500);
  EdgeNode node(config, table, transport, store);
  transport.SetNode(&node);
  // The table and every device's Running state reach the node before Start; then main waits up to
  // 200 × 50 ms for Born.
  node.OnTable();
  for (const auto& name : table.names) node.OnState(name, varnhost::runtime::DeviceState::Running);
  node.Start();
  for (int i = 0; i < 200 && !node.Born(); ++i) std::this_thread::sleep_for(Millis(50));

  uint64_t pass = 0;
  // Paces passes by an absolute deadline advanced by cycleMs each round, so time spent in OnPass
  // doesn't stretch the cycle; if a round overruns, sleep_until returns at once and the next round
  // follows immediately. Every device gets the same pass number per round, and each channel's
  // value, pass + c × 0.001, differs from the previous pass; made counts metrics, so 64 devices ×
  // 16 channels at 20 ms offer 1024 per round, 51200 a second.
  auto passes = [&](int forMs) {
    const auto end = std::chrono::steady_clock::now() + Millis(forMs);
    auto next = std::chrono::steady_clock::now();
    uint64_t made = 0;
    std::vector<double> values(static_cast<size_t>(channels));
    while (std::chrono::steady_clock::now() < end) {
      ++pass;
      for (const auto& name : table.names) {
        for (int c = 0; c < channels; ++c) values[size_t(c)] = double(pass) + c * 0.001;
        node.OnPass(name, pass, SysClock::now(), values);
        made += size_t(channels);
      }
      next += Millis(cycleMs);
      std::this_thread::sleep_until(next);
    }
    return made;
  };

  // Births first (every device's first pass), then the measured stretch.
  passes(cycleMs * 3);
  // The half second lets warm-up traffic arrive before the counters are reset; historicalMetrics
  // is not reset.
  std::this_thread::sleep_for(Millis(500));
  {
    std::lock_guard lock(received.mutex);
    received.metrics = 0;
    received.bytes = 0;
    received.measuring = true;
  }
  const double startUs = NowUs();
  const uint64_t offered = passes(seconds * 1000);
  const double offeredUs = NowUs() - startUs;
  // The tail of what was offered reaches the subscriber.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(received.mutex);
      if (received.metrics >= offered) break;
    }
    std::this_thread::sleep_for(Millis(50));
  }
  const double liveUs = NowUs() - startUs;
  uint64_t liveMetrics, liveBytes;
  std::vector<double> latency;
  {
    std::lock_guard lock(received.mutex);
    liveMetrics = received.metrics;
    liveBytes = received.bytes;
    latency = received.latencyMs;
    received.measuring = false;
  }

  // The broker away: passes pile up in the store; then it comes back and the store drains.
  broker.Stop();
  // Passes made while the broker is down count as stored, and the drain waits up to 1200 × 50 ms,
  // 60 s, for as many historical metrics.
  const uint64_t stored = passes(outageSeconds * 1000);
  broker.Start();
  const double backUs = NowUs();
  for (int i = 0; i < 1200; ++i) {
    {
      std::lock_guard lock(received.mutex);
      if (received.historicalMetrics >= stored) break;
    }
    std::this_thread::sleep_for(Millis(50));
  }
  double drainUs, historical;
  {
    std::lock_guard lock(received.mutex);
    // The drain is timed from the later of the broker's return and the last NBIRTH received to the
    // last historical metric.
    drainUs = received.lastHistoricalUs - std::max(received.nbirthUs, backUs);
    historical = double(received.historicalMetrics);
  }
  node.Stop();
  mosquitto_loop_stop(sub, true);
  mosquitto_destroy(sub);
  broker.Stop();
  std::filesystem::remove_all(dir);

  std::printf("| devices x channels | cycle | offered metrics/s | received metrics/s | p50 | p99 | bytes/metric |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  std::printf("| %d x %d | %d ms | %.0f | %.0f | %.1f ms | %.1f ms | %.1f |\n", devices, channels, cycleMs,
              double(offered) / (offeredUs / 1e6), double(liveMetrics) / (liveUs / 1e6), Percentile(latency, 0.5),
              Percentile(latency, 0.99), liveMetrics ? double(liveBytes) / double(liveMetrics) : 0.0);
  std::printf(
      "\nafter a %d s outage: %llu metrics stored, %.0f received historical, drained in %.2f s (%.0f metrics/s)\n",
      outageSeconds, static_cast<unsigned long long>(stored), historical, drainUs / 1e6,
      drainUs > 0 ? historical / (drainUs / 1e6) : 0.0);
  // Success needs every live metric received and at least as many historical metrics as were
  // stored during the outage.
  return liveMetrics >= offered && historical >= double(stored) ? 0 : 1;
}
