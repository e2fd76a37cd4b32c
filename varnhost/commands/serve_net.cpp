// varnhost serve, the network side: the Modbus TCP listener in front of one supervised device
// process. Reads answer from the values of its last pass while they are fresh; writes go to it
// and are acknowledged once applied; while it is not running both answer exception 0B.
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

#include "varnhost/commands/serve.h"
#include "varnhost/frontends/modbus_gateway.h"
#include "varnhost/frontends/modbus_server.h"
#include "varnhost/runtime/device_process.h"
#include "varnhost/views/servemap.h"

namespace varnhost {
namespace {

using frontends::ExceptionAnswer;
using Millis = std::chrono::milliseconds;

// The settings file and the trace, checked before the device side starts: a start that could not
// keep them ends before any driver call and before anything is written.
void CheckPaths(const ServeOptions& options) {
  auto directoryOf = [](const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
  };
  auto fail = [](const std::string& what, const std::string& path) {
    throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
  };
  struct stat st {};
  const std::string& settings = options.settingsFile;
  if (!settings.empty()) {
    if (stat(settings.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) errno = EISDIR;
      if (S_ISDIR(st.st_mode) || access(settings.c_str(), R_OK) != 0) fail("cannot read the settings file", settings);
      // --set changes the archive: it is written back through a new file beside it.
      if (!options.sets.empty() && access(directoryOf(settings).c_str(), W_OK | X_OK) != 0)
        fail("cannot write the settings file", settings);
    } else if (errno != ENOENT || access(directoryOf(settings).c_str(), W_OK | X_OK) != 0) {
      fail("cannot write the settings file", settings);
    }
  }
  const std::string& trace = options.traceFile;
  if (!trace.empty()) {
    if (stat(trace.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) errno = EISDIR;
      if (S_ISDIR(st.st_mode) || access(trace.c_str(), W_OK) != 0) fail("cannot open the trace file", trace);
    } else if (errno != ENOENT || access(directoryOf(trace).c_str(), W_OK | X_OK) != 0) {
      fail("cannot open the trace file", trace);
    }
  }
}

// serve's register map over the device's channels, for one unit or any.
class Handler {
 public:
  Handler(const ServeOptions& options, std::shared_ptr<runtime::DeviceProcess> device)
      : device_(std::move(device)), unit_(options.unit), readOnly_(options.readOnly) {}

  std::vector<uint8_t> operator()(const frontends::ModbusRequest& request) const {
    if (unit_ && request.unit != *unit_) return ExceptionAnswer(request.pdu[0], kGatewayTargetFailed);
    return frontends::AnswerDevice(request, *device_, readOnly_);
  }

 private:
  std::shared_ptr<runtime::DeviceProcess> device_;
  std::optional<int> unit_;
  bool readOnly_;
};

}  // namespace

int ServeNetwork(const ServeOptions& options, const std::vector<std::string>& deviceCommand) {
  const frontends::ListenAddress address = frontends::ParseListenAddress(options.listen);
  frontends::ModbusServerLimits limits;
  limits.logName = "varnhost serve";
  if (const auto idle = runtime::MillisSetting("VARNHOST_SERVE_IDLE_MS")) limits.idleTimeout = *idle;
  runtime::DeviceProcessOptions deviceOptions;
  deviceOptions.command = deviceCommand;
  deviceOptions.cycle = Millis(options.cycleMs);
  deviceOptions.overdueAfter = runtime::MillisSetting("VARNHOST_SERVE_OVERDUE_MS");
  deviceOptions.endAfter = runtime::MillisSetting("VARNHOST_SERVE_END_MS");
  deviceOptions.logName = limits.logName;

  // The port and the paths first: a start that cannot serve ends before the device side runs.
  CheckPaths(options);
  signal(SIGPIPE, SIG_IGN);
  frontends::ModbusServer server(address, limits);
  server.Listen();
  if (!frontends::IsLoopback(address))
    std::cerr << "varnhost serve: listening beyond loopback on " << server.BoundText()
              << ": any host that reaches this machine can read and write the board" << std::endl;

  // SIGINT and SIGTERM are read from a descriptor, so no thread is interrupted by them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  const int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (signals < 0) throw std::runtime_error("cannot set up the signal handling");

  // The channel table, then (for a while) the first pass: only then is there anything to serve.
  auto device = std::make_shared<runtime::DeviceProcess>(deviceOptions);
  if (const auto status = device->Start(signals)) return *status;
  device->WaitFirstPass(signals);
  errno = 0;
  std::cout << "varnhost serve: listening on " << server.BoundText() << " (Modbus TCP, " << device->Kinds().size()
            << " channels" << (options.readOnly ? ", read-only" : "") << ")" << std::endl;
  if (!std::cout) {  // whoever waits for that line would never hear it: no service, and a word why
    std::cerr << "varnhost serve: cannot write to standard output"
              << (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string()) << "; stopping" << std::endl;
    device->Stop();
    return 1;
  }

  server.Serve(signals, Handler(options, device));
  std::cerr << "varnhost serve: stopping" << std::endl;
  server.Shutdown();
  const int status = device->Stop();
  server.WaitConnections(Millis(5000));
  return status;
}

}  // namespace varnhost
