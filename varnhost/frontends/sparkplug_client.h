// The edge node's MQTT client: libmosquitto with its own network thread, a new client for every
// connection so that nothing of an ended session (its will, its queued messages) is sent again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "varnhost/frontends/sparkplug.h"

struct mosquitto;

namespace varnhost::sparkplug {

struct BrokerAddress {
  bool tls = false;
  std::string host;
  int port = 1883;
};
// mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883); HOST may be [IPv6]. std::runtime_error
// with one line otherwise.
BrokerAddress ParseBrokerUrl(const std::string& url);
// The password, its file's first line; refused when others than its owner may read the file.
std::string ReadPasswordFile(const std::string& path);

class MosquittoTransport : public Transport {
 public:
  struct Options {
    BrokerAddress address;
    std::string clientId, user, password, caFile;
    int keepAlive = 10;
  };
  explicit MosquittoTransport(Options options);
  ~MosquittoTransport() override;
  void SetNode(EdgeNode* node) { node_ = node; }

  void Connect(uint64_t attempt, const Will& will) override;
  void Disconnect() override;
  bool Publish(const std::string& topic, const std::vector<uint8_t>& payload, int qos, int* mid) override;
  void Subscribe(const std::string& topic, int qos) override;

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

}  // namespace varnhost::sparkplug
