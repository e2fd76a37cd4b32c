// The web console of varnhost up: the devices, their live channel tables, writes, configuration and
// trends in a browser, behind a login. It reads and writes only through the runtime's device table
// (writes through each device's exactly-once queue) and changes the project only through
// `varnhost project`, as a process of its own, followed by a reload.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "varnhost/runtime/runtime.h"

namespace varnhost::runtime {
class History;
}

namespace varnhost::frontends {

struct WebConsoleOptions {
  std::string address = "127.0.0.1:8080";  // ADDRESS:PORT (port 0: any free one)
  std::string projectDir, driversDir;      // driversDir empty: the default
  std::string tlsCert, tlsKey;             // HTTPS when both are given
  std::string logName = "varnhost up: console";
  // Reads the project again and restarts what changed (the runtime's reload, serialized with
  // SIGHUP's); throws with one line when the project cannot be read.
  std::function<std::vector<std::string>()> reload;
  runtime::History* history = nullptr;  // the trends, when the project keeps a history
};

class WebConsole : public runtime::RuntimeObserver {
 public:
  explicit WebConsole(WebConsoleOptions options);
  ~WebConsole() override;
  WebConsole(const WebConsole&) = delete;
  WebConsole& operator=(const WebConsole&) = delete;

  // Binds the address (std::runtime_error, one line, when it cannot); "http://HOST:PORT" as bound.
  std::string Bind();
  // Serves the runtime's devices on a thread of its own until Stop.
  void Serve(runtime::Runtime& runtime);
  void Stop();

  void OnTable() override;
  void OnState(const std::string& device, runtime::DeviceState state) override;
  void OnPass(const std::string& device, uint64_t pass, std::chrono::system_clock::time_point at,
              const std::vector<double>& values) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnhost::frontends
