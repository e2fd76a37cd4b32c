// The runtime's core: the table of a project's devices, each a supervised device process, with
// their states, their latest values, their writes and a record of their passes. The front ends
// (the Modbus gateway, the web console, the MQTT edge node) all read and write through this one
// table.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "varnhost/runtime/device_process.h"
#include "varnhost/runtime/project.h"

namespace varnhost::runtime {

// What a front end hears of the devices as it happens: each device's changes of state and its
// passes, in the order they happen for that device (its state Running before the values of the pass
// that made it so). Called on the devices' supervisor threads, several devices at once: keep it
// short, and take no lock the caller of Runtime's functions may hold.
class RuntimeObserver {
 public:
  virtual ~RuntimeObserver() = default;
  // The table changed: devices were started, added, restarted with new settings or removed
  // (after Start and after each Reload).
  virtual void OnTable() {}
  virtual void OnState(const std::string& device, DeviceState state) { (void)device, (void)state; }
  virtual void OnPass(const std::string& device, uint64_t pass, std::chrono::system_clock::time_point at,
                      const std::vector<double>& values) {
    (void)device, (void)pass, (void)at, (void)values;
  }
};

// One device as the front ends see it.
struct DeviceView {
  std::string name, board;
  int unit = 0;
  DeviceStatus status;
  size_t channels = 0;  // 0 until a process gave its channel table
};

struct RuntimeOptions {
  // The command line of a device's process: the varnhost build for its driver's machine running
  // serve's device side.
  std::function<std::vector<std::string>(const DeviceSpec&)> deviceCommand;
  std::string logName = "varnhost up";
  std::vector<RuntimeObserver*> observers;  // each outlives the runtime's devices
  Millis budgetFloor{5000};                 // a call's budget beyond the cycle and twice what a pass waits
  Millis startBudget{30000};
  std::optional<Millis> overdueAfter;  // else serve's rule, from the cycle
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts every device of the project; none of them can end the runtime.
  void Start(const Project& project);

  // The device that answers a unit identifier; null when no device has it.
  std::shared_ptr<DeviceProcess> ByUnit(int unit) const;
  std::vector<DeviceView> Devices() const;
  // A device by name: its entry of the project and its process; nothing when no device has it.
  struct Entry {
    DeviceSpec spec;
    std::shared_ptr<DeviceProcess> process;
  };
  std::optional<Entry> Find(const std::string& name) const;
  size_t Running() const;

  // A project read again: devices whose settings changed (or whose files did) start again with
  // them, new ones start, removed ones end, the others run on. Returns the names restarted.
  std::vector<std::string> Reload(const Project& project);

  // Every device ends its run (SvrExitDevRun), all at once; returns once all have ended.
  void Stop();

 private:
  struct Device {
    DeviceSpec spec;
    std::string fingerprint;  // the entry and its files' contents: what a reload compares
    std::shared_ptr<DeviceProcess> process;
  };
  std::shared_ptr<DeviceProcess> Launch(const DeviceSpec& spec) const;
  static void StopAll(std::vector<std::shared_ptr<DeviceProcess>> processes);
  void Say(const std::string& line) const;

  const RuntimeOptions options_;
  mutable std::shared_mutex mutex_;        // the table: every request reads it, a reload writes it
  std::map<std::string, Device> devices_;  // by name
  std::map<int, std::string> units_;       // unit -> name
};

// The fingerprint of a device: what it is started with, its settings archive and texts included.
std::string DeviceFingerprint(const DeviceSpec& spec);

}  // namespace varnhost::runtime
