/*
 * Turns the edge node's broker settings into a libmosquitto client and relays that client's
 * outcomes back to the node. ParseBrokerUrl and ReadPasswordFile check the configuration and throw
 * one-line std::runtime_error messages. Connect first tears down any earlier client, then builds a
 * new one whose callbacks carry the attempt's number in a Session object, so each Connected, Lost,
 * Published or Message names the connection it came from. SetNode must be called before Connect,
 * because every callback and failure path goes through node_.
 */
#include "varnhost/frontends/sparkplug_client.h"

#include <mosquitto.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>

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
  // One trailing slash is allowed. Any other '/', and any '@' (user info), is refused.
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.empty() || rest.find('/') != std::string::npos || rest.find('@') != std::string::npos) throw bad();
  std::string port;
  // A bracketed IPv6 host may contain colons, so the port is looked for only after ']'. For
  // example, "[::1]:1884" gives host "::1" and port "1884".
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
  // The trailing-colon test catches an empty port such as "host:" or "[::1]:", which leaves port
  // empty. At most five digits keep std::stoi from overflowing before the range check.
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
  // Any group or other permission bit (mask 077) refuses the file. The mode is reported as four
  // octal digits, for example 0644.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    throw std::runtime_error(path + ": the MQTT password file may be read by others (mode " + mode + "); make it 0600");
  }
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) throw std::runtime_error(path + ": cannot read the MQTT password file");
  // Only the first line is used; a CRLF line ending loses its '\r'.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

namespace {
std::once_flag mosquittoInit;
}  // namespace

MosquittoTransport::MosquittoTransport(Options options) : options_(std::move(options)) {
  // The library is set up once per process, however many transports are made.
  std::call_once(mosquittoInit, [] { mosquitto_lib_init(); });
}

MosquittoTransport::~MosquittoTransport() { Disconnect(); }

void MosquittoTransport::Connect(uint64_t attempt, const Will& will) {
  // Each attempt gets a fresh client, so nothing of an ended session is sent again. The old
  // Session is freed only after its client is destroyed.
  Disconnect();
  session_ = std::make_unique<Session>(Session{this, attempt});
  mosq_ = mosquitto_new(options_.clientId.c_str(), true, session_.get());
  if (mosq_ == nullptr) return node_->Lost(attempt, "cannot make an MQTT client");
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_int_option(mosq_, MOSQ_OPT_SEND_MAXIMUM, 65535);
  // Reconnection waits 1 to 2 seconds, without exponential growth.
  mosquitto_reconnect_delay_set(mosq_, 1, 2, false);
  mosquitto_will_set(mosq_, will.topic.c_str(), int(will.payload.size()), will.payload.data(), 1, false);
  if (!options_.user.empty())
    mosquitto_username_pw_set(mosq_, options_.user.c_str(),
                              options_.password.empty() ? nullptr : options_.password.c_str());
  if (options_.address.tls) {
    // Without a CA file, the system certificate directory is used as the CA path.
    const int rc = mosquitto_tls_set(mosq_, options_.caFile.empty() ? nullptr : options_.caFile.c_str(),
                                     options_.caFile.empty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) return node_->Lost(attempt, std::string("TLS: ") + mosquitto_strerror(rc));
  }
  mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void* obj, int rc) {
    auto* s = static_cast<Session*>(obj);
    if (rc == 0) return s->owner->node_->Connected(s->attempt);
    // Disconnecting here stops the network thread from retrying after the broker refused.
    mosquitto_disconnect(m);  // refused: no retries with these settings
    s->owner->node_->Lost(s->attempt, std::string("refused: ") + mosquitto_connack_string(rc));
  });
  mosquitto_disconnect_callback_set(mosq_, [](mosquitto* m, void* obj, int rc) {
    auto* s = static_cast<Session*>(obj);
    // Calling disconnect stops libmosquitto's automatic reconnect, which would reuse this client's
    // will. The node decides when to Connect again.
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
  // A resolve or socket error here is not final: the loop thread started below keeps retrying the
  // connection.
  if (rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_EAI) {
    // Not reached yet: the network thread keeps trying.
  } else if (rc != MOSQ_ERR_SUCCESS) {
    return node_->Lost(attempt, mosquitto_strerror(rc));
  }
  // If the loop fails to start, looping_ stays false, so Disconnect destroys the client without
  // stopping a thread.
  if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) return node_->Lost(attempt, "cannot start the MQTT thread");
  looping_ = true;
}

void MosquittoTransport::Disconnect() {
  if (mosq_ == nullptr) return;
  // The disconnect comes first so the loop thread can leave, and the wait for that thread ends
  // before destroy. This way no callback runs on a freed client or Session.
  mosquitto_disconnect(mosq_);
  if (looping_) mosquitto_loop_stop(mosq_, false);
  looping_ = false;
  mosquitto_destroy(mosq_);
  mosq_ = nullptr;
  session_.reset();
}

bool MosquittoTransport::Publish(const std::string& topic, const std::vector<uint8_t>& payload, int qos, int* mid) {
  if (mosq_ == nullptr) return false;
  // Messages are never retained. mid is filled in by libmosquitto and later matches the Published
  // callback.
  return mosquitto_publish(mosq_, mid, topic.c_str(), int(payload.size()), payload.data(), qos, false) ==
         MOSQ_ERR_SUCCESS;
}

void MosquittoTransport::Subscribe(const std::string& topic, int qos) {
  if (mosq_ != nullptr) mosquitto_subscribe(mosq_, nullptr, topic.c_str(), qos);
}

}  // namespace varnhost::sparkplug
