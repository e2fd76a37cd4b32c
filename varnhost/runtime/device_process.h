// One device process, supervised: started, watched for its passes, ended when it stops delivering
// them, and started again after a back-off that doubles from 0.1 s up to 30 s. What it delivers
// (its channel table, the values of its last pass, the writes it applied) is what the front ends
// serve.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "varnhost/commands/serve.h"
#include "varnhost/views/servemap.h"

namespace varnhost::runtime {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// What the front ends see of a device: the values of its last pass, and its outputs to write.
class DeviceChannels {
 public:
  virtual ~DeviceChannels() = default;

  struct Values {
    std::vector<double> values;  // of the last pass, a value per channel (empty before the first)
    uint64_t pass = 0;           // which pass gave them (0: none yet)
    bool fresh = false;          // the device is running and its passes are not overdue
  };
  virtual Values Latest() const = 0;

  enum class WriteResult { Applied, Unavailable };
  // Hands the writes to the device in order and returns once it applied every one; Unavailable
  // when it is not running, or ends before (a write it had is then never handed to it again).
  virtual WriteResult Write(const std::vector<ChannelWrite>& writes) = 0;
};

enum class DeviceState {
  Starting,    // a process is started, its first pass has not come yet
  Running,     // passes come
  Restarting,  // it ended: the next start waits out the back-off
  Failed,      // it ended again and again without running for long: still started again, less often
};
const char* DeviceStateName(DeviceState state);

struct DeviceStatus {
  DeviceState state = DeviceState::Starting;
  unsigned restarts = 0;
  pid_t pid = -1;                 // of the process running, if one is
  uint64_t passes = 0, late = 0;  // passes delivered, and those that took longer than the cycle
  std::optional<Clock::time_point> lastPass;
  std::optional<Millis> age;  // of the values served
  std::string lastEnd;        // why the last process ended, if one did
};

struct DeviceProcessOptions {
  std::vector<std::string> command;  // the device side's command line: frames on its standard output
  Millis cycle{1000};
  // Values older than this are not served (default: twice the cycle or the pass, whichever is
  // longer, and 5 s); a process that gave no sign of life for endAfter is ended (default: the
  // cycle and 64 s, beyond the device side's own 60 s limit on a call).
  std::optional<Millis> overdueAfter, endAfter;
  Millis firstBackoff{100}, maxBackoff{30000};
  std::string logName = "varnhost";  // the start of its lines on standard error
  // Under a runtime of many devices: a call's budget is the cycle, twice what a pass waits (as the
  // device side reports it) and this floor; before the first pass, startBudget. Unset: endAfter.
  std::optional<Millis> budgetFloor;
  Millis startBudget{30000};
  // The process's standard error, a line at a time, each under logName; else it is shared.
  bool prefixOutput = false;
  // Each pass's values as they come, and each change of state, in the order they happen (on the
  // supervisor's thread: keep them short).
  std::function<void(uint64_t pass, const std::vector<double>& values)> onPass;
  std::function<void(DeviceState state)> onState;
};

// A bound in milliseconds from the environment (tests shorten the waits of serve and up with
// VARNHOST_SERVE_IDLE_MS, VARNHOST_SERVE_OVERDUE_MS, VARNHOST_SERVE_END_MS, VARNHOST_UP_START_MS,
// VARNHOST_UP_FLOOR_MS, VARNHOST_UP_OVERDUE_MS); nothing when unset, std::runtime_error when it is
// no whole number from 1 to 86400000.
std::optional<Millis> MillisSetting(const char* name);

class DeviceProcess : public DeviceChannels {
 public:
  explicit DeviceProcess(DeviceProcessOptions options);
  ~DeviceProcess() override;
  DeviceProcess(const DeviceProcess&) = delete;
  DeviceProcess& operator=(const DeviceProcess&) = delete;

  // Starts the device and waits for its channel table, or for stopFd to be readable. Then it is
  // supervised on a thread of its own and nullopt is returned; a device that ends first (it
  // could not be configured), or a stop, gives the exit status to end with instead.
  std::optional<int> Start(int stopFd);
  // Waits for the first pass as long as values may be overdue (or until stopFd is readable);
  // true once it came.
  bool WaitFirstPass(int stopFd);
  // Starts the device on the supervisor's thread at once: a device that cannot be configured is
  // started again with the back-off like one that ended, and never ends the caller.
  void Begin();

  // The channel table, once a process gave one (Start: at its return; Begin: HasTable). It never
  // changes after: a later process with another table is ended.
  bool HasTable() const;
  const std::vector<int>& Kinds() const { return kinds_; }
  const std::vector<OutputRange>& Ranges() const { return ranges_; }
  // Each channel's name as the driver gives it, and its value's unit ("" where none is known).
  const std::vector<std::string>& Names() const { return names_; }
  const std::vector<std::string>& Units() const { return units_; }

  Values Latest() const override;
  WriteResult Write(const std::vector<ChannelWrite>& writes) override;
  DeviceStatus Status() const;

  // Ends the device: its input is closed and it is sent SIGTERM, so it ends its run; after
  // endAfter it is killed. Returns the exit status for the whole service.
  int Stop();

 private:
  struct Process;
  struct Pending {
    uint64_t process;  // which start it was handed to
    bool applied = false, failed = false;
  };

  bool Launch();
  // Reads what the process sent; false at its end.
  bool Receive(Process& process);
  void Handle(Process& process, link::Frame frame, const std::vector<uint8_t>& payload);
  void Supervise();
  // Reaps the process (killed first when kill is true); the writes it had not applied fail.
  int Reap(Process& process, bool kill);
  // The line that says why it ended, and the back-off before the next start.
  void Ended(const std::string& why, const Process& process);
  // The end asked for: its input closed, SIGTERM, then the wait for its end.
  void StopProcess(Process* process);
  Millis OverdueAfter() const;
  Millis EndAfter(const Process* process) const;  // how long it may give no sign of life
  void Say(const std::string& line) const;

  const DeviceProcessOptions options_;
  // Standard error of the process, passed on a line at a time.
  void PassOutput(Process& process, bool all);

  std::vector<int> kinds_;
  std::vector<OutputRange> ranges_;
  std::vector<std::string> names_, units_;
  bool haveTable_ = false, haveRanges_ = false, haveNames_ = false;
  // The state last handed to onState (the supervisor's own).
  std::optional<DeviceState> reported_;
  void ReportState();
  std::optional<Millis> passWaits_;  // what a pass waits, as the device side last said
  uint64_t late_ = 0;
  std::string lastEnd_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::unique_ptr<Process> process_;
  uint64_t starts_ = 0;  // processes started so far
  DeviceState state_ = DeviceState::Starting;
  unsigned restarts_ = 0, failuresInARow_ = 0;
  std::vector<double> values_;
  uint64_t pass_ = 0;
  Millis passLength_{0};
  std::optional<Clock::time_point> lastPass_;
  bool saidOverdue_ = false;
  std::map<uint32_t, Pending> pending_;
  uint32_t nextWrite_ = 0;
  bool stopping_ = false;
  Millis backoff_{0};
  int finalStatus_ = 0;

  std::mutex writeOrder_;  // the order of write frames into the pipe, and the pipe itself
  int toDevice_ = -1;
  uint64_t toDeviceNumber_ = 0;  // the start whose input it is
  int wake_[2] = {-1, -1};       // stops the supervisor's wait
  std::thread supervisor_;
};

}  // namespace varnhost::runtime
