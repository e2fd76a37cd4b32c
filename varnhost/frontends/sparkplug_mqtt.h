// varnhost up's MQTT edge node: the project's [mqtt] settings, libmosquitto as the client, and the
// runtime's device table as what the node reads and writes.
#pragma once

#include <memory>
#include <string>

#include "varnhost/runtime/project.h"
#include "varnhost/runtime/runtime.h"

namespace varnhost::sparkplug {

class EdgeService {
 public:
  // Checks the settings and opens the store (DIR/mqtt-store.sqlite); std::runtime_error with one
  // line when they cannot be used. urlOverride: --mqtt, "" for the project's.
  EdgeService(const runtime::Project& project, const std::string& urlOverride, const std::string& logName);
  ~EdgeService();
  runtime::RuntimeObserver* Observer();
  void Start(runtime::Runtime& runtime);  // connects, and keeps connecting
  void Stop();                            // NDEATH, and the connection closed
  std::string Describe() const;           // "mqtt://HOST:PORT as GROUP/NODE"

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnhost::sparkplug
