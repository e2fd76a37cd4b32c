/*
 * Runs the device side as a child process and keeps it running from a supervisor thread. Launch
 * forks the configured command with pipes for its input, its framed output and, when output is
 * prefixed, its standard error. Frames read from the child fill the shared channel table, ranges,
 * names and latest pass values under mutex_, and changed_ wakes WaitFirstPass and Write. Start
 * blocks until the first child has sent its table and names, then hands over to Supervise.
 * Supervise ends a child that goes silent past EndAfter or sends something that does not fit,
 * reaps it, and launches a new one after a doubling back-off. Stop sets stopping_, wakes the
 * supervisor through the wake_ pipe, joins it and returns finalStatus_.
 */
#include "varnhost/runtime/device_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "varnhost/commands/serve.h"
#include "varnhost/core/log.h"

namespace varnhost::runtime {
namespace {

// One decimal place: 1500 ms gives "1.5 s".
std::string Seconds(Clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(d).count());
  return text;
}

// Describes a waitpid status for the log; a child killed by SIGKILL gives "ended on signal 9"
// followed by strsignal's text in parentheses.
std::string StatusText(int status) {
  if (WIFEXITED(status)) return "ended with exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return "ended on signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
  return "ended";
}

// Follows the shell convention: a child ended by signal 15 gives 143, and a status that is neither
// an exit nor a signal gives 1.
int ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
}

// Milliseconds to poll for until a time, at least 0.
int PollMillis(Clock::time_point until) {
  // Rounds up, so 0.2 ms left gives 1 rather than 0 and poll does not return early and spin; a
  // deadline already past gives 0.
  const auto left = std::chrono::ceil<Millis>(until - Clock::now()).count();
  return int(std::clamp<int64_t>(left, 0, INT_MAX));
}

// A zero-timeout check; a negative descriptor counts as not readable without calling poll.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return fd >= 0 && poll(&p, 1, 0) > 0;
}

}  // namespace

const char* DeviceStateName(DeviceState state) {
  switch (state) {
    case DeviceState::Starting: return "starting";
    case DeviceState::Running: return "running";
    case DeviceState::Restarting: return "restarting";
    case DeviceState::Failed: return "failed";
  }
  return "?";
}

// One launched child: its pipes, the reader that splits its output into frames, and what it has
// shown so far; number ties pending writes to the start that received them.
struct DeviceProcess::Process {
  pid_t pid = -1;
  int fromDevice = -1;
  uint64_t number = 0;          // which start
  int errors = -1;              // its standard error, when it is passed on here
  std::string errorText;        // a line begun there
  std::optional<Millis> waits;  // what its pass waits, once it said
  // Keeps a partly received frame between reads.
  link::Reader reader;
  Clock::time_point started, lastSign;              // the start, then its channel table and each pass
  bool table = false, ranges = false, ran = false;  // ranges: its ranges and names came
  std::string wrong;                                // why it is to be ended, when what it sent does not fit
};

// Non-blocking, so Stop's wake byte never blocks; both ends are closed in the destructor.
DeviceProcess::DeviceProcess(DeviceProcessOptions options) : options_(std::move(options)) {
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("cannot create a pipe");
}

// Joins the supervisor through Stop before the wake pipe it polls is closed.
DeviceProcess::~DeviceProcess() {
  if (supervisor_.joinable()) Stop();
  close(wake_[0]);
  close(wake_[1]);
}

// Reads a millisecond count from the environment: unset gives nullopt, "250" gives 250 ms, and
// "0", "12x" or anything above one day throws.
std::optional<Millis> MillisSetting(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  char* end = nullptr;
  // Cleared first so that an overflow reported by strtoll as ERANGE is not confused with an
  // earlier error.
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || value < 1 || value > 86400000)
    throw std::runtime_error(std::string(name) + " expects milliseconds, 1 to 86400000, got \"" + text + "\"");
  return Millis(value);
}

void DeviceProcess::Say(const std::string& line) const { LogLine(options_.logName, line); }

// Without a setting, twice the longer of the cycle and the last pass, plus 5 s; a 100 ms cycle
// with a 300 ms pass gives 2*300+5000 = 5600 ms.
Millis DeviceProcess::OverdueAfter() const {
  if (options_.overdueAfter) return *options_.overdueAfter;
  return 2 * std::max(options_.cycle, passLength_) + Millis(5000);
}

// Silence allowed before a child is ended: an explicit setting wins; without a budget floor it is
// cycle plus 64 s; until the child has run a pass and reported its waits it is startBudget;
// afterwards, with cycle 100 ms, waits 200 ms and floor 1000 ms, it is 100+400+1000 = 1500 ms.
Millis DeviceProcess::EndAfter(const Process* process) const {
  if (options_.endAfter) return *options_.endAfter;
  if (!options_.budgetFloor) return options_.cycle + Millis(64000);
  if (process == nullptr || !process->ran || !process->waits) return options_.startBudget;
  return options_.cycle + 2 * *process->waits + *options_.budgetFloor;
}

// True only once a table, ranges and names have all arrived.
bool DeviceProcess::HasTable() const {
  std::lock_guard lock(mutex_);
  return haveTable_ && haveRanges_ && haveNames_;
}

// Calls onState only when the state differs from the last one reported; the state is read under
// the lock and the callback runs without it.
void DeviceProcess::ReportState() {
  if (!options_.onState) return;
  DeviceState state;
  {
    std::lock_guard lock(mutex_);
    state = state_;
  }
  if (reported_ == state) return;
  reported_ = state;
  options_.onState(state);
}

// Passes the child's standard error on line by line without blocking. With all false, one chunk is
// read per call so the supervisor gets back to its frames; end of file or an error switches to
// all, so the unfinished last line is flushed.
void DeviceProcess::PassOutput(Process& process, bool all) {
  if (process.errors < 0) return;
  for (;;) {
    char chunk[4096];
    pollfd p{process.errors, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) break;
    const ssize_t n = read(process.errors, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      all = true;
      break;
    }
    process.errorText.append(chunk, size_t(n));
    if (!all) break;
  }
  // Its lines under this device's name, without the device side's own.
  auto say = [&](std::string line) {
    // Strips the child's own prefix: "varnhost serve: x" is logged as "x"; blank lines are
    // dropped.
    for (const char* own : {"varnhost serve: ", "varnhost: "})
      if (line.rfind(own, 0) == 0) line.erase(0, std::strlen(own));
    if (!line.empty()) Say(line);
  };
  size_t at;
  while ((at = process.errorText.find('\n')) != std::string::npos) {
    say(process.errorText.substr(0, at));
    process.errorText.erase(0, at + 1);
  }
  if (all && !process.errorText.empty()) say(process.errorText);
  if (all) process.errorText.clear();
  // A line that never ends is cut at a bound.
  if (process.errorText.size() > 8192) {
    say(process.errorText);
    process.errorText.clear();
  }
}

// Returns false when a pipe or fork fails, after closing every descriptor it opened; Start reports
// errno from the failed call. options_.command must hold at least the program name.
bool DeviceProcess::Launch() {
  int in[2], out[2], err[2] = {-1, -1};
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  if (options_.prefixOutput && pipe2(err, O_CLOEXEC) != 0) {
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    return false;
  }
  std::vector<std::string> args = options_.command;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Built before fork so that the child, if exec fails, only needs write and _exit.
  const std::string cannot = options_.logName + ": cannot run " + args[0] + " for the device side\n";
  // Flushed before fork so that no buffered output is pending in both processes.
  std::cout.flush();
  const pid_t pid = fork();
  if (pid == 0) {
    // Its own process group: a terminal's Ctrl-C reaches the network side, which ends it in order.
    setpgid(0, 0);
    // Input and output go to the pipes; standard error goes to its pipe only when prefixing,
    // otherwise it is inherited.
    dup2(in[0], 0);
    dup2(out[1], 1);
    if (err[1] >= 0) dup2(err[1], 2);
    // Nothing else of the runtime's: the web console's sockets are not close-on-exec.
    if (close_range(3, ~0U, 0) != 0)
      for (int fd = 3; fd < 1024; ++fd) close(fd);
    // exec keeps the signal mask and ignored dispositions, so both are reset for the child.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    execvp(argv[0], argv.data());
    if (write(2, cannot.data(), cannot.size()) < 0) {
    }
    // 127 is the shell's code for a command that could not be run.
    _exit(127);
  }
  // The parent closes the child's ends, so the output pipe reaches end of file once the child
  // exits.
  close(in[0]);
  close(out[1]);
  if (err[1] >= 0) close(err[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    if (err[0] >= 0) close(err[0]);
    return false;
  }
  // Writes never block: a device that leaves them unread is a device not running.
  fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);
  auto process = std::make_unique<Process>();
  process->pid = pid;
  process->fromDevice = out[0];
  process->errors = err[0];
  process->started = process->lastSign = Clock::now();
  // Starts are numbered from 1; every start after the first counts as a restart.
  const uint64_t number = process->number = starts_ + 1;
  {
    std::lock_guard lock(mutex_);
    starts_ = number;
    if (number > 1) ++restarts_;
    if (state_ != DeviceState::Failed) state_ = DeviceState::Starting;  // failed stays so until it runs
    process_ = std::move(process);
  }
  // The input pipe is published together with its start number, so a Write made for an earlier
  // start is refused instead of reaching a newer child.
  std::lock_guard order(writeOrder_);
  toDevice_ = in[1];
  toDeviceNumber_ = number;
  return true;
}

// Returns false once Fill reports that the child's output has closed; otherwise every complete
// frame is handled, and a stream that cannot be framed marks the child as wrong.
bool DeviceProcess::Receive(Process& process) {
  if (!process.reader.Fill(process.fromDevice)) return false;
  link::Frame frame;
  std::vector<uint8_t> payload;
  while (process.reader.Next(frame, payload)) Handle(process, frame, payload);
  if (process.reader.Broken() && process.wrong.empty()) process.wrong = "sent what is no frame";
  return true;
}

// The first child's table, ranges and names are kept; a later child must send the same channel
// kinds, and its ranges and names are checked but not stored.
void DeviceProcess::Handle(Process& process, link::Frame frame, const std::vector<uint8_t>& payload) {
  const auto now = Clock::now();
  if (frame == link::Frame::Ready) {
    std::vector<int> kinds;
    // Each 4 bytes is one kind; trailing bytes short of 4 are ignored.
    for (size_t i = 0; i + 4 <= payload.size(); i += 4) {
      int32_t kind;
      std::memcpy(&kind, payload.data() + i, 4);
      kinds.push_back(kind);
    }
    std::unique_lock lock(mutex_);
    if (!haveTable_) {
      kinds_ = std::move(kinds);
      values_.assign(kinds_.size(), 0.0);
      haveTable_ = true;
    } else if (kinds != kinds_) {
      process.wrong = "came back with another channel table (" + std::to_string(kinds.size()) + " channels, not " +
                      std::to_string(kinds_.size()) + ")";
    }
    process.table = true;
    process.lastSign = now;
  } else if (frame == link::Frame::Ranges) {
    std::lock_guard lock(mutex_);
    // Decoded against the channel count of the table.
    if (!haveRanges_) ranges_ = DecodeOutputRanges(payload, kinds_.size());
    haveRanges_ = true;
  } else if (frame == link::Frame::Names) {
    std::vector<std::string> names, units;
    // A parse failure leaves both lists empty, and the count check below then rejects them
    // whenever the table has channels.
    try {
      const nlohmann::json doc = nlohmann::json::parse(payload.begin(), payload.end());
      names = doc.at("names").get<std::vector<std::string>>();
      units = doc.at("units").get<std::vector<std::string>>();
    } catch (const nlohmann::json::exception&) {
    }
    std::lock_guard lock(mutex_);
    if (names.size() != kinds_.size() || units.size() != kinds_.size()) {
      process.wrong = "sent channel names that do not match its channel table";
      return;
    }
    if (!haveNames_) names_ = std::move(names), units_ = std::move(units);
    haveNames_ = true;
    process.ranges = true;
  } else if (frame == link::Frame::Waits && payload.size() == 4) {
    uint32_t ms;
    std::memcpy(&ms, payload.data(), 4);
    process.waits = Millis(ms);
  } else if (frame == link::Frame::Values) {
    // Values are ignored before this child's table, after it was marked wrong, or at the wrong
    // size; 3 channels need 4 + 3*8 = 28 bytes.
    if (!process.table || !process.wrong.empty() || payload.size() != 4 + 8 * kinds_.size()) return;
    uint32_t micros;
    std::memcpy(&micros, payload.data(), 4);
    std::unique_lock lock(mutex_);
    if (!kinds_.empty()) std::memcpy(values_.data(), payload.data() + 4, 8 * kinds_.size());
    ++pass_;
    // A pass that took longer than one cycle counts as late.
    if (std::chrono::microseconds(micros) > options_.cycle) ++late_;
    passLength_ = std::chrono::duration_cast<Millis>(std::chrono::microseconds(micros));
    if (saidOverdue_ && lastPass_) Say("a pass came again after " + Seconds(now - *lastPass_));
    saidOverdue_ = false;
    lastPass_ = now;
    state_ = DeviceState::Running;
    if (!process.ran && process.number > 1)
      Say("the device process runs again (restart " + std::to_string(restarts_) + ")");
    process.ran = true;
    process.lastSign = now;
    changed_.notify_all();
    const uint64_t pass = pass_;
    // Values are copied under the lock only when there is an onPass callback, which runs after the
    // unlock.
    const std::vector<double> values = options_.onPass ? values_ : std::vector<double>{};
    lock.unlock();
    ReportState();  // running before its values
    if (options_.onPass) options_.onPass(pass, values);
  } else if (frame == link::Frame::Ack && payload.size() == 8) {
    uint32_t id;
    std::memcpy(&id, payload.data(), 4);
    std::lock_guard lock(mutex_);
    const auto it = pending_.find(id);
    if (it != pending_.end() && it->second.process == process.number) it->second.applied = true;
    changed_.notify_all();
  }
}

// Closes the child's pipes, flushes its remaining standard error, then waits up to 5 s in 20 ms
// steps for it to exit before killing it. Its unacknowledged writes are marked failed, so Write
// callers waiting on them return. If waitpid fails with anything but EINTR, the status stays 0.
int DeviceProcess::Reap(Process& process, bool kill) {
  if (kill) ::kill(process.pid, SIGKILL);
  {
    std::lock_guard order(writeOrder_);
    if (toDevice_ >= 0) close(toDevice_);
    toDevice_ = -1;
  }
  close(process.fromDevice);
  process.fromDevice = -1;
  PassOutput(process, true);
  if (process.errors >= 0) close(process.errors);
  process.errors = -1;
  int status = 0;
  // Its output ended: it is on its way out. One that lingers past a few seconds is killed.
  const auto until = Clock::now() + Millis(5000);
  for (;;) {
    const pid_t done = waitpid(process.pid, &status, kill ? 0 : WNOHANG);
    if (done == process.pid || (done < 0 && errno != EINTR)) break;
    if (done == 0 && Clock::now() >= until) {
      ::kill(process.pid, SIGKILL);
      kill = true;
    } else if (done == 0) {
      usleep(20000);
    }
  }
  std::lock_guard lock(mutex_);
  for (auto& [id, pending] : pending_)
    if (pending.process == process.number && !pending.applied) pending.failed = true;
  changed_.notify_all();
  return status;
}

// Sets the back-off and state for the next start: with firstBackoff 500 ms, the third end in a row
// waits 500*2*2 = 2000 ms, capped at maxBackoff. From the third end in a row the state is Failed
// until a pass sets Running.
void DeviceProcess::Ended(const std::string& why, const Process& process) {
  std::lock_guard lock(mutex_);
  // A process that ran for as long as the longest back-off counts as a fresh start.
  const bool ranLong = process.ran && lastPass_ && *lastPass_ - process.started >= options_.maxBackoff;
  failuresInARow_ = ranLong ? 1 : failuresInARow_ + 1;
  Millis backoff = options_.firstBackoff;
  for (unsigned k = 1; k < failuresInARow_ && backoff < options_.maxBackoff; ++k) backoff *= 2;
  backoff_ = std::min(backoff, options_.maxBackoff);
  state_ = failuresInARow_ >= 3 ? DeviceState::Failed : DeviceState::Restarting;
  saidOverdue_ = false;  // the next process's first pass is said on its own
  lastEnd_ = why;
  process_.reset();
  char after[32];
  std::snprintf(after, sizeof after, "%.1f s", std::chrono::duration<double>(backoff_).count());
  Say("the device process " + why + "; answering exception 0B, starting it again in " + after +
      (failuresInARow_ >= 3 ? " (" + std::to_string(failuresInARow_) + " ends in a row)" : ""));
}

// Returns an exit code if the first child cannot be started or configured, or if stopFd becomes
// readable; returns nullopt once the supervisor runs. A child that exits with 0 before configuring
// still gives 1.
std::optional<int> DeviceProcess::Start(int stopFd) {
  if (!Launch()) {
    Say(std::string("cannot start the device side: ") + std::strerror(errno));
    return 1;
  }
  Process& process = *process_;
  // process.ranges is set by the Names frame, so this waits for both the table and the names.
  while (!(process.table && process.ranges) && process.wrong.empty()) {
    pollfd watch[2] = {{process.fromDevice, POLLIN, 0}, {stopFd, POLLIN, 0}};
    const int ready = poll(watch, 2, PollMillis(process.lastSign + EndAfter(&process)));
    if (ready < 0 && errno != EINTR) break;
    if (watch[1].revents != 0) {
      ::kill(process.pid, SIGTERM);
      return ExitCode(Reap(process, false));
    }
    if (ready == 0) {
      Say("the device process gave no channel table within " + Seconds(EndAfter(&process)) +
          " and was ended (SIGKILL)");
      Reap(process, true);
      return 1;
    }
    if (watch[0].revents != 0 && !Receive(process)) {
      const int code = ExitCode(Reap(process, false));
      return code != 0 ? code : 1;  // it could not be configured: it said why
    }
  }
  if (!process.wrong.empty()) {
    Say("the device process " + process.wrong + " and was ended");
    Reap(process, true);
    return 1;
  }
  supervisor_ = std::thread(&DeviceProcess::Supervise, this);
  return std::nullopt;
}

// Starts supervising without waiting for a table; with no child launched yet, Supervise waits out
// the back-off and then launches one.
void DeviceProcess::Begin() { supervisor_ = std::thread(&DeviceProcess::Supervise, this); }

// Waits up to OverdueAfter for the first pass; stopFd cannot wake the condition variable, so it is
// checked at least every 100 ms.
bool DeviceProcess::WaitFirstPass(int stopFd) {
  std::unique_lock lock(mutex_);
  const auto until = Clock::now() + OverdueAfter();
  while (pass_ == 0 && Clock::now() < until && !Readable(stopFd))
    changed_.wait_for(lock, std::min<Clock::duration>(Millis(100), until - Clock::now()));
  return pass_ > 0;
}

void DeviceProcess::Supervise() {
  for (;;) {
    Process* process;
    {
      std::lock_guard lock(mutex_);
      process = process_.get();
    }
    std::string why;
    bool kill = false, stop = false;
    while (process != nullptr) {
      ReportState();
      // The poll deadline is the earlier of the end-after limit and the moment a pass becomes
      // overdue; overdue is logged once for each silence and reset by the next pass.
      Clock::time_point until = process->lastSign + EndAfter(process);
      bool overdueNow = false;
      {
        std::lock_guard lock(mutex_);
        if (state_ == DeviceState::Running && !saidOverdue_ && lastPass_) {
          const auto overdue = *lastPass_ + OverdueAfter();
          overdueNow = Clock::now() >= overdue;
          until = std::min(until, overdue);
        }
        if (overdueNow) {
          saidOverdue_ = true;
          Say("no pass for " + Seconds(Clock::now() - *lastPass_) + ": answering exception 0B until one comes");
        }
      }
      pollfd watch[3] = {{process->fromDevice, POLLIN, 0}, {wake_[0], POLLIN, 0}, {process->errors, POLLIN, 0}};
      const int ready = poll(watch, process->errors >= 0 ? 3 : 2, overdueNow ? 0 : PollMillis(until));
      if (process->errors >= 0 && watch[2].revents != 0) PassOutput(*process, false);
      if (ready < 0 && errno != EINTR) {
        why = std::string("could not be watched: ") + std::strerror(errno);
        kill = true;
        break;
      }
      {
        std::lock_guard lock(mutex_);
        stop = stopping_;
      }
      if (stop) break;
      // A closed output leaves why empty and kill false, so the end is described from the exit
      // status.
      if (watch[0].revents != 0 && !Receive(*process)) break;  // it ended
      if (!process->wrong.empty()) {
        why = process->wrong + " and was ended (SIGKILL)";
        kill = true;
        break;
      }
      // Measured from the last sign (the table or a pass), not from the start.
      if (Clock::now() >= process->lastSign + EndAfter(process)) {
        why = std::string(process->table ? "delivered no pass" : "gave no channel table") + " for " +
              Seconds(Clock::now() - process->lastSign) + " and was ended (SIGKILL)";
        kill = true;
        break;
      }
    }
    // On stop the child is ended gently and its exit code recorded; the thread then ends.
    if (stop) {
      StopProcess(process);
      return;
    }
    if (process != nullptr) {
      {
        std::lock_guard lock(mutex_);
        // Set before reaping, so Latest stops calling values fresh and Write refuses at once.
        state_ = DeviceState::Restarting;  // nothing is served from it from here on
      }
      const int status = Reap(*process, kill);
      Ended(why.empty() ? StatusText(status) : why, *process);
      ReportState();
    }
    // The back-off, then a new start (or, if that fails, another back-off).
    Millis backoff;
    {
      std::lock_guard lock(mutex_);
      backoff = backoff_;
    }
    pollfd wake{wake_[0], POLLIN, 0};
    // Stop's byte on the wake pipe cuts this wait short.
    poll(&wake, 1, int(backoff.count()));
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    // A failed launch counts as an end with an empty record, so the back-off keeps growing.
    if (!Launch()) {
      const std::string error = std::strerror(errno);
      Process none;
      Ended("could not be started: " + error, none);
      ReportState();
    }
  }
}

// Sends SIGTERM, then SIGCONT so a stopped child can act on it, and closes its input. It keeps
// reading frames and standard error until the output closes or EndAfter passes, and kills the
// child in the second case. finalStatus_ is the exit code, or 1 if the child was killed.
void DeviceProcess::StopProcess(Process* process) {
  if (process == nullptr) return;  // between two starts: nothing runs
  // Its input closes and it is asked to end: it ends its run after the pass it is in.
  ::kill(process->pid, SIGTERM);
  ::kill(process->pid, SIGCONT);
  {
    std::lock_guard order(writeOrder_);
    if (toDevice_ >= 0) close(toDevice_);
    toDevice_ = -1;
  }
  const auto until = Clock::now() + EndAfter(process);
  bool ended = false;
  while (!ended) {
    pollfd watch[2] = {{process->fromDevice, POLLIN, 0}, {process->errors, POLLIN, 0}};
    const int ready = poll(watch, process->errors >= 0 ? 2 : 1, PollMillis(until));
    if (ready == 0) break;
    if (ready > 0 && process->errors >= 0 && watch[1].revents != 0) PassOutput(*process, false);
    if (ready > 0 && watch[0].revents != 0 && !Receive(*process)) ended = true;
    if (ready < 0 && errno != EINTR) break;
  }
  if (!ended) Say("the device process did not end within " + Seconds(EndAfter(process)) + " and was killed");
  const int status = Reap(*process, !ended);
  std::lock_guard lock(mutex_);
  finalStatus_ = ended ? ExitCode(status) : 1;
  process_.reset();
}

// Fresh only while running and within OverdueAfter of the last pass.
DeviceChannels::Values DeviceProcess::Latest() const {
  std::lock_guard lock(mutex_);
  Values latest;
  latest.values = values_;
  latest.pass = pass_;
  latest.fresh = state_ == DeviceState::Running && lastPass_ && Clock::now() - *lastPass_ <= OverdueAfter();
  return latest;
}

// Refused unless running. Each write gets an id tied to the current start and is sent only if the
// input pipe still belongs to that start. Payloads carry id, channel and value in 4, 4 and 8 bytes
// in host byte order. The wait has no timeout; it ends on the acknowledgements or when Reap marks
// the writes failed.
DeviceChannels::WriteResult DeviceProcess::Write(const std::vector<ChannelWrite>& writes) {
  std::vector<uint32_t> ids;
  uint64_t number;
  {
    std::lock_guard lock(mutex_);
    if (state_ != DeviceState::Running || stopping_) return WriteResult::Unavailable;
    number = starts_;
    for (size_t k = 0; k < writes.size(); ++k) {
      ids.push_back(nextWrite_++);
      pending_[ids.back()] = Pending{number};
    }
  }
  bool sent = true;
  {
    std::lock_guard order(writeOrder_);
    sent = toDevice_ >= 0 && toDeviceNumber_ == number;
    for (size_t k = 0; sent && k < writes.size(); ++k) {
      uint8_t payload[16];
      std::memcpy(payload, &ids[k], 4);
      std::memcpy(payload + 4, &writes[k].channel, 4);
      std::memcpy(payload + 8, &writes[k].value, 8);
      sent = link::WriteFrame(toDevice_, link::Frame::Write, payload, sizeof payload);
    }
  }
  std::unique_lock lock(mutex_);
  auto settled = [&] {
    bool all = true;
    for (uint32_t id : ids) {
      // Every id is still present: only this call erases its own entries, below.
      const Pending& p = pending_[id];
      if (p.failed) return true;
      all = all && p.applied;
    }
    return all;
  };
  // A write not handed over, or one its process ended before applying, fails them all; the others
  // wait for their acknowledgement or the end of the process.
  if (sent) changed_.wait(lock, settled);
  // Applied only if every write was sent and acknowledged; the entries are erased either way.
  bool applied = sent;
  for (uint32_t id : ids) {
    applied = applied && pending_[id].applied;
    pending_.erase(id);
  }
  return applied ? WriteResult::Applied : WriteResult::Unavailable;
}

DeviceStatus DeviceProcess::Status() const {
  std::lock_guard lock(mutex_);
  DeviceStatus status;
  status.state = state_;
  status.restarts = restarts_;
  // pid is -1 between two starts.
  status.pid = process_ ? process_->pid : -1;
  status.passes = pass_;
  status.late = late_;
  status.lastEnd = lastEnd_;
  status.lastPass = lastPass_;
  if (lastPass_) status.age = std::chrono::duration_cast<Millis>(Clock::now() - *lastPass_);
  return status;
}

// stopping_ is set before the wake byte, so the supervisor sees it once poll returns; finalStatus_
// is read after the join.
int DeviceProcess::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (write(wake_[1], "x", 1) < 0) {
  }
  if (supervisor_.joinable()) supervisor_.join();
  std::lock_guard lock(mutex_);
  return finalStatus_;
}

}  // namespace varnhost::runtime
