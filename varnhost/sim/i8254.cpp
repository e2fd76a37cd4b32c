/*
 * Works out each count from elapsed time instead of stepping it: loading a count or writing a
 * control word records a start count and the time, and Count turns the time since then into pulses
 * at the counter's clock rate. WriteControl sets a counter's access format and mode, or latches
 * counts. ReadCounter and WriteCounter then move single bytes in that format, and each counter
 * tracks whether its next byte is low or high.
 */
#include "varnhost/sim/i8254.h"

#include <cmath>

namespace varnhost::sim {

namespace pit = varn::pit8254;

Pit8254::Pit8254(std::array<double, pit::kCounters> clockHz) {
  for (size_t i = 0; i < counters_.size(); ++i) counters_[i].hz = clockHz[i];
}

uint16_t Pit8254::Count(int i, Micros now) const {
  const Counter& c = counters_[size_t(i)];
  // Example: 2500 µs since loading at 40 kHz gives floor(2500 × 40000 / 1e6) = 100 pulses.
  const auto pulses = static_cast<uint64_t>(std::floor(double(now - c.loadedAt) * c.hz / 1e6));
  if (c.mode == pit::kRateGeneratorMode || c.mode == pit::kSquareWaveMode) {  // N, N-1, ..., 1, N, ...
    // A reload of 0 stands for 65536. Example: reload 10 after 13 pulses gives 10 - 13 % 10 = 7.
    const uint64_t n = c.reload == 0 ? 65536 : c.reload;
    return static_cast<uint16_t>(n - pulses % n);
  }
  // The cast wraps past 0. Example: a start count of 5 after 7 pulses reads 65534.
  return static_cast<uint16_t>(c.startCount - pulses);  // the other modes count on through 0
}

void Pit8254::Latch(int i, Micros now) {
  Counter& c = counters_[size_t(i)];
  if (c.latched) return;  // the count latched earlier has not been read: the command is ignored
  c.latched = true;
  c.latch = Count(i, now);
  c.readHigh = false;
}

uint8_t Pit8254::ReadCounter(int i, Micros now) {
  Counter& c = counters_[size_t(i)];
  // A latched value stays frozen until its last byte is read, however long that takes.
  const uint16_t value = c.latched ? c.latch : Count(i, now);
  bool high = c.access == pit::kHighByteOnly;
  bool last = true;
  // With low-then-high access, reads alternate low and high bytes, and only the high-byte read
  // releases the latch.
  if (c.access == pit::kLowThenHigh) {
    high = c.readHigh;
    last = c.readHigh;
    c.readHigh = !c.readHigh;
  }
  if (last) c.latched = false;
  return high ? uint8_t(value >> 8) : uint8_t(value);
}

void Pit8254::WriteCounter(int i, uint8_t value, Micros now) {
  Counter& c = counters_[size_t(i)];
  uint16_t count = 0;
  if (c.access == pit::kLowByteOnly) {
    count = value;
  } else if (c.access == pit::kHighByteOnly) {
    count = uint16_t(value << 8);
  } else if (!c.writeHigh) {
    c.pendingLow = value;
    c.writeHigh = true;
    return;
  } else {
    count = uint16_t(value << 8 | c.pendingLow);
    c.writeHigh = false;
  }
  c.reload = count;
  c.startCount = count;
  c.loadedAt = now;
}

void Pit8254::WriteControl(uint8_t value, Micros now) {
  if ((value & pit::kSelectBits) == pit::kReadBack) {
    // When this bit is set, no count is latched by the read-back.
    if (!(value & pit::kReadBackKeepsCounts))
      for (int i = 0; i < pit::kCounters; ++i)
        if (value & pit::ReadBackCounterBit(i)) Latch(i, now);
    return;
  }
  const int select = pit::SelectedCounter(value);
  const uint8_t access = value & pit::kAccessBits;
  if (access == pit::kLatchCount) {
    Latch(select, now);
    return;
  }
  Counter& c = counters_[size_t(select)];
  // This must run before loadedAt is overwritten, because Count measures from the old load time.
  c.startCount = Count(select, now);  // the counter keeps counting until a new count is loaded
  c.loadedAt = now;
  c.access = access;
  c.mode = pit::ModeOf(value);
  c.latched = false;
  c.readHigh = c.writeHigh = false;
}

}  // namespace varnhost::sim
