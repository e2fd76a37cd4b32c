// What show, run and bench share: a bus with the named simulated board behind it, and what one
// acquisition pass did there.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "varnhost/core/bus.h"
#include "varnhost/sim/boards.h"

namespace varnhost {

// The simulated board behind the bus; none (a floating bus) for an empty word.
inline void PlaceBoard(Bus& bus, const std::string& word, const sim::BoardSetup& setup = {}) {
  if (!word.empty()) bus.SetBoard(sim::MakeBoard(word, setup));
}

// A pass's bus events counted: its waits by length and their total, its accesses and reads.
struct PassTally {
  std::map<uint32_t, int> waits;  // milliseconds: how many
  uint64_t waitedMs = 0;
  int waitCount = 0;
  int accesses = 0;
  int reads = 0;
};

inline PassTally TallyPass(const std::vector<BusEvent>& events) {
  PassTally tally;
  for (const BusEvent& e : events) {
    if (e.kind == BusEvent::Kind::Sleep) {
      ++tally.waits[e.value];
      tally.waitedMs += e.value;
      ++tally.waitCount;
    } else {
      ++tally.accesses;
      tally.reads += e.kind == BusEvent::Kind::In;
    }
  }
  return tally;
}

}  // namespace varnhost
