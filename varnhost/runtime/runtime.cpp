/*
 * Keeps the table of a project's devices, by name and by unit, under one shared mutex, and
 * launches, reloads and stops their processes. Start launches every device of a project. Reload
 * compares each entry's fingerprint with the one its process was started from. It then stops
 * changed and removed devices side by side, launches the new ones outside the lock and swaps the
 * whole table in at once. Observers are copied into each process's callbacks, and they hear
 * OnTable after each Start and Reload, outside the lock.
 */
#include "varnhost/runtime/runtime.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

#include "varnhost/core/log.h"
#include "varnhost/core/settingsstore.h"

namespace varnhost::runtime {
namespace {

// Returns the whole file, or "(none)" when it cannot be opened, so a missing file still adds a
// fixed marker to a fingerprint.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "(none)";
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Fields are separated by NUL so that, say, name "ab" with board "c" and name "a" with board "bc"
// give different strings.
std::string DeviceFingerprint(const DeviceSpec& spec) {
  std::ostringstream out;
  out << spec.name << '\0' << spec.board << '\0' << spec.driverPath << '\0' << spec.cycleMs << '\0' << spec.unit
      << '\0';
  for (const auto& input : spec.inputs) out << input << '\0';
  if (spec.hardware) out << "hardware\0" << spec.hardware->ports << '\0' << spec.hardware->allowSystemPorts;
  for (const auto& [name, text] : spec.properties) out << name << '=' << text << '\0';
  const SettingsStore store(spec.settingsFile);
  // The settings archive and its texts count by content; the driver file counts only by its byte
  // count.
  out << FileText(spec.settingsFile) << '\0' << FileText(store.TextsPath()) << '\0' << FileText(spec.driverPath).size();
  return out.str();
}

Runtime::Runtime(RuntimeOptions options) : options_(std::move(options)) {}

Runtime::~Runtime() { Stop(); }

void Runtime::Say(const std::string& line) const { LogLine(options_.logName, line); }

// Observers are copied by value, together with the device name, into the callbacks, so they never
// read Runtime's table or take its mutex.
std::shared_ptr<DeviceProcess> Runtime::Launch(const DeviceSpec& spec) const {
  DeviceProcessOptions o;
  o.command = options_.deviceCommand(spec);
  o.cycle = Millis(spec.cycleMs);
  o.overdueAfter = options_.overdueAfter;
  o.budgetFloor = options_.budgetFloor;
  o.startBudget = options_.startBudget;
  o.logName = options_.logName + ": " + spec.name;
  o.prefixOutput = true;
  if (!options_.observers.empty()) {
    o.onPass = [observers = options_.observers, name = spec.name](uint64_t pass, const std::vector<double>& values) {
      // One timestamp per pass, so every observer sees the same time for it.
      const auto at = std::chrono::system_clock::now();
      for (RuntimeObserver* observer : observers) observer->OnPass(name, pass, at, values);
    };
    o.onState = [observers = options_.observers, name = spec.name](DeviceState state) {
      for (RuntimeObserver* observer : observers) observer->OnState(name, state);
    };
  }
  auto process = std::make_shared<DeviceProcess>(std::move(o));
  process->Begin();
  return process;
}

void Runtime::Start(const Project& project) {
  {
    std::lock_guard lock(mutex_);
    for (const DeviceSpec& spec : project.devices) {
      // Launch runs under the exclusive lock, and the process has already begun before it enters
      // the table.
      Device device{spec, DeviceFingerprint(spec), Launch(spec)};
      units_[spec.unit] = spec.name;
      devices_[spec.name] = std::move(device);
    }
  }
  // Outside the lock, as RuntimeObserver requires.
  for (RuntimeObserver* observer : options_.observers) observer->OnTable();
}

std::optional<Runtime::Entry> Runtime::Find(const std::string& name) const {
  std::shared_lock lock(mutex_);
  const auto it = devices_.find(name);
  if (it == devices_.end()) return std::nullopt;
  // Copies of the spec and the shared pointer; a caller keeps the process alive even after a
  // Reload replaces it.
  return Entry{it->second.spec, it->second.process};
}

std::shared_ptr<DeviceProcess> Runtime::ByUnit(int unit) const {
  std::shared_lock lock(mutex_);
  const auto it = units_.find(unit);
  if (it == units_.end()) return nullptr;
  // at() relies on units_ and devices_ always being swapped together, so every unit names an
  // existing device.
  return devices_.at(it->second).process;
}

std::vector<DeviceView> Runtime::Devices() const {
  std::vector<std::pair<DeviceSpec, std::shared_ptr<DeviceProcess>>> copy;
  {
    std::shared_lock lock(mutex_);
    // Only copies are taken under the shared lock; Status and Kinds are asked afterwards, so a
    // slow process does not hold the table.
    for (const auto& [name, device] : devices_) copy.emplace_back(device.spec, device.process);
  }
  std::vector<DeviceView> views;
  for (const auto& [spec, process] : copy) {
    DeviceView view{spec.name, spec.board, spec.unit, process->Status(), 0};
    if (process->HasTable()) view.channels = process->Kinds().size();
    views.push_back(std::move(view));
  }
  return views;
}

size_t Runtime::Running() const {
  size_t running = 0;
  // The comparison adds 1 or 0.
  for (const DeviceView& d : Devices()) running += d.status.state == DeviceState::Running;
  return running;
}

void Runtime::StopAll(std::vector<std::shared_ptr<DeviceProcess>> processes) {
  // Each device ends its own run; they end side by side, not one after the other.
  std::vector<std::thread> stops;
  // Each stop runs on its own thread and all are joined, so the whole call takes about as long as
  // the slowest device.
  for (auto& process : processes) stops.emplace_back([process] { process->Stop(); });
  for (auto& t : stops) t.join();
}

// For example, the table holds A and B and the new project holds A with a changed property plus a
// new C: ending gets old A and B, restarted is {A}, and A and C are launched.
std::vector<std::string> Runtime::Reload(const Project& project) {
  std::vector<std::shared_ptr<DeviceProcess>> ending;
  std::vector<std::string> restarted;
  std::map<std::string, Device> next;
  std::map<int, std::string> units;
  {
    std::lock_guard lock(mutex_);
    for (const DeviceSpec& spec : project.devices) {
      const std::string fingerprint = DeviceFingerprint(spec);
      const auto it = devices_.find(spec.name);
      if (it != devices_.end() && it->second.fingerprint == fingerprint) {
        // An unchanged device keeps its Device entry and thus the same running process.
        next[spec.name] = it->second;
      } else {
        if (it != devices_.end()) {
          ending.push_back(it->second.process);
          restarted.push_back(spec.name);
        }
        // A null process marks the entries to launch after the old processes have ended.
        next[spec.name] = Device{spec, fingerprint, nullptr};
      }
      units[spec.unit] = spec.name;
    }
    // Any name in the old table but not in the project is ended without a successor.
    for (auto& [name, device] : devices_)
      if (next.count(name) == 0) {
        Say(name + ": no longer in the project; ending it");
        ending.push_back(device.process);
      }
  }
  // The devices that go end before their successors start (one board, one process at a time);
  // meanwhile the table stays as it was, and they answer as devices not running.
  StopAll(std::move(ending));
  for (auto& [name, device] : next)
    if (!device.process) {
      const bool changed = std::find(restarted.begin(), restarted.end(), name) != restarted.end();
      Say(name +
          (changed ? ": its settings changed; starting it again with them" : ": new in the project; starting it"));
      // Launched outside the lock, so Find and ByUnit keep answering from the old table while
      // these processes start.
      device.process = Launch(device.spec);
    }
  {
    std::lock_guard lock(mutex_);
    // Both maps are replaced in one step under the exclusive lock, so readers never see one
    // updated without the other.
    devices_ = std::move(next);
    units_ = std::move(units);
  }
  for (RuntimeObserver* observer : options_.observers) observer->OnTable();
  return restarted;
}

void Runtime::Stop() {
  std::vector<std::shared_ptr<DeviceProcess>> processes;
  {
    std::lock_guard lock(mutex_);
    // Stopping waits for each process, so only the pointers are collected under the lock; the
    // table itself is left as it is.
    for (auto& [name, device] : devices_) processes.push_back(device.process);
  }
  StopAll(std::move(processes));
}

}  // namespace varnhost::runtime
