// The bus behind a driver's ports: scripted reads first, then the simulated board, then a floating
// bus (all ones). Every access and every wait of the driver is recorded as an event.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "varnhost/core/hardware.h"
#include "varnhost/sim/board.h"

namespace varnhost {

enum class Via { Io, Memory };

struct BusEvent {
  enum class Kind { In, Out, Sleep } kind;
  Via via = Via::Io;
  int width = 8;
  uint32_t port = 0;
  uint32_t value = 0;  // the value read or written; the milliseconds of a wait
  sim::Micros at = 0;  // the clock's time of the access, or of the start of the wait
};

// One bus event in the form of the script answers' "io" lists and the lines of serve's trace.
nlohmann::ordered_json BusEventJson(const BusEvent& event);

// The sleep the real clock makes for a driver's wait, and the monotonic time in microseconds.
void RealSleep(uint32_t milliseconds);
int64_t MonotonicMicros();

// The clock the driver's waits run on. Virtual: a wait returns at once and moves the clock on by
// its length, and every bus access takes one microsecond. Real: waits take their time.
class Clock {
 public:
  enum class Mode { Virtual, Real };
  explicit Clock(Mode mode);
  sim::Micros Now() const;
  void Access();
  void Wait(uint32_t milliseconds);
  // Real clock: the microseconds the waits really took since the last call.
  int64_t TakeWaitedMicros() { return std::exchange(waitedMicros_, 0); }

 private:
  Mode mode_;
  sim::Micros virtualNow_ = 0;
  int64_t realStart_ = 0;
  int64_t waitedMicros_ = 0;
};

class Bus {
 public:
  explicit Bus(Clock::Mode mode) : clock_(mode) {}

  void SetBoard(std::unique_ptr<sim::BoardModel> board) { board_ = std::move(board); }
  const sim::BoardModel* Board() const { return board_.get(); }
  // Reads of port at width take the values in turn; the last one repeats.
  void ScriptReads(uint32_t port, int width, std::vector<uint32_t> values);
  // The real ports of this machine stand behind the driver, those of the range (none before it is
  // granted) without a trap: an access that still reaches the bus lies outside them and ends the call.
  void UseRealPorts(std::optional<PortRange> granted) {
    realPorts_ = true;
    granted_ = granted;
  }
  const std::optional<PortRange>& GrantedPorts() const { return granted_; }

  uint32_t Read(Via via, int width, uint32_t port);
  void Write(Via via, int width, uint32_t port, uint32_t value);
  void Sleep(uint32_t milliseconds);

  std::vector<BusEvent> TakeEvents() { return std::exchange(events_, {}); }
  // Every event from now on is kept in a trace as well, which TakeEvents leaves alone.
  void KeepTrace() { tracing_ = true; }
  // It keeps the first kMaxTraceEvents; TraceCut() tells whether later ones were dropped.
  const std::vector<BusEvent>& Trace() const { return trace_; }
  bool TraceCut() const { return traceCut_; }
  const Clock& GetClock() const { return clock_; }
  Clock& GetClock() { return clock_; }

  static constexpr size_t kMaxEventsPerCall = 2000000;
  static constexpr size_t kMaxTraceEvents = 4000000;

 private:
  void Record(const BusEvent& event);
  void RefuseRealPort(int width, uint32_t port);

  Clock clock_;
  std::unique_ptr<sim::BoardModel> board_;
  struct Queue {
    std::vector<uint32_t> values;
    size_t next = 0;
  };
  std::map<std::pair<uint32_t, int>, Queue> scripted_;
  std::vector<BusEvent> events_;
  bool realPorts_ = false;
  std::optional<PortRange> granted_;
  bool tracing_ = false, traceCut_ = false;
  std::vector<BusEvent> trace_;
};

}  // namespace varnhost
