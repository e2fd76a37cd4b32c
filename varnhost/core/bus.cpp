#include "varnhost/core/bus.h"

#include <sys/prctl.h>
#include <time.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "varnhost/core/trap.h"

namespace varnhost {
namespace {
uint32_t AllOnes(int width) { return width == 32 ? 0xFFFFFFFFu : (1u << width) - 1u; }
}  // namespace

nlohmann::ordered_json BusEventJson(const BusEvent& e) {
  using Out = nlohmann::ordered_json;
  if (e.kind == BusEvent::Kind::Sleep) return Out{{"op", "sleep"}, {"ms", e.value}};
  return Out{{"op", e.kind == BusEvent::Kind::In ? "in" : "out"},
             {"width", e.width},
             {"port", e.port},
             {"value", e.value},
             {"via", e.via == Via::Memory ? "memory" : "io"}};
}

Clock::Clock(Mode mode) : mode_(mode), realStart_(MonotonicMicros()) {
  // The host's thread wakes from a wait as soon as the timer fires: the default slack of 50 us
  // would add itself to every one of a pass's waits. (A host may set this; a driver sets nothing.)
  if (mode == Mode::Real) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

sim::Micros Clock::Now() const { return mode_ == Mode::Virtual ? virtualNow_ : MonotonicMicros() - realStart_; }

void Clock::Access() {
  if (mode_ == Mode::Virtual) virtualNow_ += 1;
}

void Clock::Wait(uint32_t milliseconds) {
  if (mode_ == Mode::Virtual) {
    virtualNow_ += sim::Micros(milliseconds) * 1000;
    return;
  }
  const int64_t start = MonotonicMicros();
  RealSleep(milliseconds);
  waitedMicros_ += MonotonicMicros() - start;
}

// To a deadline on the monotonic clock: a signal that interrupts the sleep adds nothing to it.
void RealSleep(uint32_t milliseconds) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += time_t(milliseconds / 1000);
  deadline.tv_nsec += long(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  // A driver call whose time ran out, or that is asked to stop, wakes here and ends at once.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR)
    if (g_call.active && (g_call.expired || g_call.interrupted)) return;
}

int64_t MonotonicMicros() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

void Bus::ScriptReads(uint32_t port, int width, std::vector<uint32_t> values) {
  scripted_[{port, width}] = Queue{std::move(values), 0};
}

uint32_t Bus::Read(Via via, int width, uint32_t port) {
  RefuseRealPort(width, port);
  clock_.Access();
  uint32_t value = AllOnes(width);
  const auto scripted = scripted_.find({port, width});
  if (scripted != scripted_.end() && !scripted->second.values.empty()) {
    Queue& q = scripted->second;
    value = q.values[q.next < q.values.size() ? q.next++ : q.values.size() - 1];
  } else if (board_) {
    if (const auto answer = board_->Read(width, port, clock_.Now())) value = *answer & AllOnes(width);
  }
  Record({BusEvent::Kind::In, via, width, port, value});
  return value;
}

void Bus::Write(Via via, int width, uint32_t port, uint32_t value) {
  RefuseRealPort(width, port);
  clock_.Access();
  value &= AllOnes(width);
  if (board_) board_->Write(width, port, value, clock_.Now());
  Record({BusEvent::Kind::Out, via, width, port, value});
}

void Bus::Sleep(uint32_t milliseconds) {
  EndCallIfDue();
  Record({BusEvent::Kind::Sleep, Via::Io, 0, 0, milliseconds});
  clock_.Wait(milliseconds);
  EndCallIfDue();
}

void Bus::RefuseRealPort(int width, uint32_t port) {
  if (!realPorts_) return;
  g_call.port = port;
  g_call.width = width;
  AbortDriverCall(Stop::OutsidePorts);
}

void Bus::Record(const BusEvent& event) {
  EndCallIfDue();
  if (events_.size() >= kMaxEventsPerCall) AbortDriverCall(Stop::BusEvents);
  events_.push_back(event);
  events_.back().at = clock_.Now();
  if (tracing_) {
    if (trace_.size() < kMaxTraceEvents)
      trace_.push_back(events_.back());
    else
      traceCut_ = true;
  }
}

}  // namespace varnhost
