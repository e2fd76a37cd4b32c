// varnhost up: the runtime of a project. The device table (runtime/runtime.h) owns the device
// processes; the Modbus gateway answers from it; this file ties them to the signals, the service
// manager and the command line.
#include "varnhost/commands/up.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "varnhost/core/hardware.h"
#include "varnhost/core/log.h"
#include "varnhost/core/otherbuild.h"
#include "varnhost/frontends/modbus_gateway.h"
#include "varnhost/frontends/modbus_server.h"
#include "varnhost/frontends/sparkplug_mqtt.h"
#include "varnhost/frontends/web_console.h"
#include "varnhost/runtime/history.h"
#include "varnhost/runtime/project.h"
#include "varnhost/runtime/runtime.h"
#include "varnhost/runtime/users.h"

namespace varnhost {
namespace {

using runtime::DeviceSpec;
using Millis = std::chrono::milliseconds;

constexpr const char* kLogName = "varnhost up";

// Every line this command logs goes out under the same log name.
void Say(const std::string& line, LogLevel level = LogLevel::Info) { LogLine(kLogName, line, level); }

// A device's process: serve's device side in the varnhost build for its driver's machine.
std::vector<std::string> DeviceCommand(const DeviceSpec& spec, const std::string& traceDir) {
  std::vector<std::string> command;
  // OtherMachine leaves this empty when it throws; this binary then starts the file itself and
  // reports its failure like any failing device.
  std::optional<Machine> other;
  try {
    other = OtherMachine(spec.driverPath);
  } catch (const std::exception&) {
    // A file that is no driver: this build tries it and says why, as a device that fails.
  }
  if (other) {
    std::string program;
    command = OtherBuildCommand(*other, program);
  } else {
    command = {SelfPath()};
  }
  // The device-side arguments are the same whichever binary runs; only the program at the front
  // differs.
  command.insert(command.end(), {"serve", spec.driverPath, "--device-side", "--under-runtime", "--cycle",
                                 std::to_string(spec.cycleMs), "--settings", spec.settingsFile});
  // A hardware device gets the real ports, with --ports only when the spec names some. A simulated
  // device instead gets a board, a base address and its scripted inputs.
  if (spec.hardware) {
    command.emplace_back("--hardware");
    if (!spec.hardware->ports.empty()) command.insert(command.end(), {"--ports", spec.hardware->ports});
    if (spec.hardware->allowSystemPorts) command.emplace_back("--allow-system-ports");
  } else {
    command.insert(command.end(), {"--board", spec.board});
    // The simulated board sits where the device's base address property says its jumpers are.
    try {
      std::vector<std::string> names, texts;
      // The properties are split into two parallel lists for BoardRange, and the first value of
      // the range it returns is passed as the base.
      for (const auto& [name, text] : spec.properties) names.push_back(name), texts.push_back(text);
      command.insert(command.end(), {"--base", std::to_string(BoardRange(spec.driverPath, names, texts).first)});
    } catch (const std::exception&) {
      // No base address to read (a file of no known board): the board sits at its own default.
    }
    for (const std::string& input : spec.inputs) command.insert(command.end(), {"--input", input});
  }
  // The trace goes to DIR/NAME.jsonl, for example traces/pump.jsonl for a device named pump.
  if (!traceDir.empty()) command.insert(command.end(), {"--trace", traceDir + "/" + spec.name + ".jsonl"});
  return command;
}

// "3 of 4 devices running", and the ones that are not.
std::string StatusLine(const runtime::Runtime& runtime) {
  const std::vector<runtime::DeviceView> devices = runtime.Devices();
  size_t running = 0;
  std::string others;
  for (const auto& d : devices) {
    if (d.status.state == runtime::DeviceState::Running) {
      ++running;
    } else {
      // The first device that is not running is preceded by "; " and each later one by ", ". With
      // a running and b and c not, the line reads "1 of 3 devices running; b STATE, c STATE", each
      // STATE as DeviceStateName gives it.
      others += (others.empty() ? "; " : ", ") + d.name + " " + runtime::DeviceStateName(d.status.state);
    }
  }
  return std::to_string(running) + " of " + std::to_string(devices.size()) + " devices running" + others;
}

frontends::ListenAddress ModbusAddress(const std::string& text, const std::string& source) {
  // The parse error is thrown again, naming where the text came from: the project file's key or
  // the --modbus flag.
  try {
    return frontends::ParseListenAddress(text);
  } catch (const std::runtime_error&) {
    throw std::runtime_error(source + " expects ADDRESS:PORT (an IPv4 address, or an IPv6 address in brackets, " +
                             "and a port 0 to 65535), got \"" + text + "\"");
  }
}

}  // namespace

int RunUp(const UpOptions& options) {
  const std::string driversDir = options.driversDir.empty() ? runtime::DefaultDriversDir() : options.driversDir;
  runtime::Project project = runtime::LoadProject(options.dir, driversDir);
  const std::string projectFile = project.dir + "/project.toml";
  // The --modbus flag wins over the project's setting, and only the chosen text is parsed.
  const frontends::ListenAddress address = options.modbus.empty()
                                               ? ModbusAddress(project.modbus, projectFile + ": [runtime] modbus")
                                               : ModbusAddress(options.modbus, "--modbus");
  if (!options.traceDir.empty()) {
    std::error_code error;
    // A failure to create the directory is not an error in itself. What counts is whether it then
    // exists and can be written and searched, checked before anything starts.
    std::filesystem::create_directories(options.traceDir, error);
    if (!std::filesystem::is_directory(options.traceDir) || access(options.traceDir.c_str(), W_OK | X_OK) != 0)
      throw std::runtime_error("cannot write traces into " + options.traceDir);
  }

  // SIGINT, SIGTERM and SIGHUP are read from a descriptor, so no thread is interrupted by them.
  sigset_t handled;
  sigemptyset(&handled);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&handled, s);
  // The mask is set before any thread exists. Threads inherit it, so these signals stay pending
  // for the signalfd and interrupt no thread's calls.
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  const int signals = signalfd(-1, &handled, SFD_CLOEXEC);
  if (signals < 0) throw std::runtime_error("cannot set up the signal handling");
  // With SIGPIPE ignored, a write to a peer that has closed returns an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  frontends::ModbusServerLimits limits;
  limits.logName = kLogName;
  frontends::ModbusServer server(address, limits);
  // The gateway's listener is bound before the device table is built or started.
  server.Listen();
  if (!frontends::IsLoopback(address))
    Say("listening beyond loopback on " + server.BoundText() +
        ": any host that reaches this machine can read and write the boards");

  runtime::RuntimeOptions runtimeOptions;
  runtimeOptions.logName = kLogName;
  // Each setting changes the runtime only when MillisSetting yields a value; otherwise the
  // RuntimeOptions default stays.
  if (const auto start = runtime::MillisSetting("VARNHOST_UP_START_MS")) runtimeOptions.startBudget = *start;
  if (const auto floor = runtime::MillisSetting("VARNHOST_UP_FLOOR_MS")) runtimeOptions.budgetFloor = *floor;
  runtimeOptions.overdueAfter = runtime::MillisSetting("VARNHOST_UP_OVERDUE_MS");
  const std::string traceDir = options.traceDir;
  // The lambda captures the trace folder by value and builds each device's command line whenever
  // the runtime asks for one.
  runtimeOptions.deviceCommand = [traceDir](const DeviceSpec& spec) { return DeviceCommand(spec, traceDir); };
  // The MQTT Sparkplug B edge node: an observer of the devices, started once the table is.
  std::unique_ptr<sparkplug::EdgeService> edge;
  // Observers belong to RuntimeOptions, so the edge node, the history and the console must all be
  // registered before the Runtime is constructed.
  if (project.mqtt || !options.mqtt.empty()) {
    edge = std::make_unique<sparkplug::EdgeService>(project, options.mqtt, kLogName);
    runtimeOptions.observers.push_back(edge->Observer());
  }
  // The history of every pass (DIR/history.sqlite), when the project keeps one: a file it cannot
  // use costs the history, never the devices.
  std::unique_ptr<runtime::History> history;
  if (project.historyDays > 0) {
    try {
      history = std::make_unique<runtime::History>(project.dir + "/history.sqlite", project.historyDays);
      runtimeOptions.observers.push_back(history.get());
    } catch (const std::exception& e) {
      Say(std::string("no history is kept: ") + e.what());
    }
  }

  // The web console: the runtime's observer, reloading through the same lock as SIGHUP.
  std::mutex reloading;
  // table stays null until the runtime exists. The console can call reload only once it serves,
  // which happens after table is set.
  runtime::Runtime* table = nullptr;
  const auto reload = [&]() {
    // The same mutex is held by the SIGHUP branch, so a console reload and a signal reload never
    // run at once.
    std::lock_guard lock(reloading);
    const runtime::Project next = runtime::LoadProject(options.dir, driversDir);
    return table->Reload(next);
  };
  std::unique_ptr<frontends::WebConsole> console;
  const std::string http = options.http.empty() ? project.http : options.http;
  if (http != "off") {
    // A users file others may read is refused before anything starts; none at all is said.
    if (!runtime::LoadUsers(project.dir))
      Say("the console has no users yet: add one with `varnhost project passwd " + project.dir +
              " USER --role operator`",
          LogLevel::Warning);
    frontends::WebConsoleOptions consoleOptions;
    consoleOptions.address = http;
    consoleOptions.projectDir = project.dir;
    consoleOptions.driversDir = options.driversDir;
    consoleOptions.tlsCert = project.tlsCert;
    consoleOptions.tlsKey = project.tlsKey;
    consoleOptions.logName = std::string(kLogName) + ": console";
    consoleOptions.reload = reload;
    consoleOptions.history = history.get();
    console = std::make_unique<frontends::WebConsole>(consoleOptions);
    // Bind runs before the devices start, and the URL it returns is what gets printed.
    const std::string url = console->Bind();
    std::cout << "varnhost up: the console on " << url << std::endl;
    runtimeOptions.observers.push_back(console.get());
  }

  runtime::Runtime devices(runtimeOptions);
  table = &devices;
  // The edge node and the console are started only after the device table is running, since both
  // are handed the running table.
  devices.Start(project);
  if (edge) {
    edge->Start(devices);
    Say("MQTT Sparkplug B edge node: " + edge->Describe());
  }
  if (console) console->Serve(devices);

  int stopPipe[2];
  // The gateway thread serves until the read end of this pipe becomes readable; the byte written
  // at shutdown ends it.
  if (pipe2(stopPipe, O_CLOEXEC) != 0) throw std::runtime_error("cannot create a pipe");
  std::thread gateway([&] { server.Serve(stopPipe[0], frontends::GatewayHandler(devices)); });

  std::cout << "varnhost up: listening on " << server.BoundText() << " (Modbus TCP, " << project.devices.size()
            << " devices)" << std::endl;
  Say("project " + project.dir + ": " + std::to_string(project.devices.size()) + " devices, the gateway on " +
      server.BoundText());
  // READY=1 is sent only once the listener, the devices and the gateway thread are all up.
  sd_notifyf(0, "READY=1\nSTATUS=%s", StatusLine(devices).c_str());
  uint64_t watchdogMicros = 0;
  const bool watchdog = sd_watchdog_enabled(0, &watchdogMicros) > 0 && watchdogMicros > 0;

  std::string lastStatus;
  bool stop = false;
  while (!stop) {
    // The wait is half the watchdog interval in milliseconds, capped at one second. A 3 s watchdog
    // gives 1500, capped to 1000; a 1 s watchdog gives 500.
    const int tick = watchdog ? int(std::min<uint64_t>(watchdogMicros / 2000, 1000)) : 1000;
    pollfd p{signals, POLLIN, 0};
    const int ready = poll(&p, 1, tick);
    // A poll error other than EINTR leaves the loop and goes through the same orderly shutdown as
    // a stop signal.
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      signalfd_siginfo info{};
      // A short read is ignored, and the loop carries on.
      if (read(signals, &info, sizeof info) == ssize_t(sizeof info)) {
        if (info.ssi_signo == SIGHUP) {
          sd_notify(0, "RELOADING=1");
          Say("SIGHUP: reading the project again");
          try {
            std::lock_guard lock(reloading);
            const runtime::Project next = runtime::LoadProject(options.dir, driversDir);
            // The listener stays bound where it is, so a changed Modbus address is only reported.
            if (options.modbus.empty() && next.modbus != project.modbus)
              Say("the Modbus address changed to " + next.modbus + ": it takes effect at the next start");
            const auto restarted = devices.Reload(next);
            // The project is replaced only after Reload succeeds. If loading or reloading throws,
            // the old project and every device stay as they were.
            project = next;
            Say("reloaded: " + std::to_string(restarted.size()) + " devices started again with new settings");
          } catch (const std::exception& e) {
            Say(std::string("the project cannot be read, every device runs on as it was: ") + e.what());
          }
          // READY=1 follows the reload whether or not it succeeded.
          sd_notify(0, "READY=1");
        } else {
          // Only SIGINT, SIGTERM and SIGHUP are read from the descriptor, so any signal other than
          // SIGHUP means stop.
          Say(std::string(info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM") + ": every device ends its run");
          stop = true;
        }
      }
    }
    const std::string status = StatusLine(devices);
    // The status is worked out on every tick but sent to the service manager only when it has
    // changed.
    if (status != lastStatus) sd_notifyf(0, "STATUS=%s", status.c_str());
    lastStatus = status;
    if (watchdog) sd_notify(0, "WATCHDOG=1");
  }

  sd_notify(0, "STOPPING=1");
  if (write(stopPipe[1], "x", 1) < 0) {
  }
  // The gateway thread ends first, so no Modbus request reaches the devices while they are
  // stopped.
  gateway.join();
  if (console) console->Stop();
  server.Shutdown();
  if (edge) edge->Stop();  // its NDEATH before the devices end
  devices.Stop();
  // After the devices stop, open Modbus connections get up to 5000 ms to finish.
  server.WaitConnections(Millis(5000));
  close(stopPipe[0]);
  close(stopPipe[1]);
  close(signals);
  Say("stopped; every device exited its run");
  return 0;
}

}  // namespace varnhost
