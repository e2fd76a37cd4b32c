// The channel table of varnhost run as a person watches it: on a terminal redrawn in place after
// every cycle, elsewhere printed once per cycle.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "varnhost/core/channels.h"

namespace varnhost {

struct CycleHead {
  int cycle = 0, cycles = 0;
  double seconds = 0;  // the clock's time after the cycle
  int reads = 0;
  unsigned long long waitedMs = 0;
};

// The table's lines for one cycle: a head line, then index, channel, kind, value and unit in
// columns lined up by display width (a Chinese character takes two columns).
std::vector<std::string> LiveTableLines(const CycleHead& head, const std::vector<ChannelRow>& channels,
                                        const std::vector<double>& values);

class LiveView {
 public:
  explicit LiveView(std::ostream& out) : out_(out) {}
  // Draws the table over the one drawn before (cursor up, then clear to the end of the screen); a
  // table taller than the terminal's rows is cut, as the cursor cannot go back above the screen.
  void Draw(std::vector<std::string> lines, size_t rows);

 private:
  std::ostream& out_;
  size_t drawn_ = 0;
};

}  // namespace varnhost
