// varnhost bench: passes on the real clock against a simulated board (or a floating bus): per pass
// the wall time, the waits asked for and the time they took, the time outside them, the bus
// accesses; and the floor, the same waits made by a bare loop of the same sleep in the same run.
#pragma once

#include <string>

#include "varnhost/core/configure.h"

namespace varnhost {

struct BenchOptions {
  std::string board;
  PropertySets sets;
  int cycles = 5;
  bool json = false;
};
int BenchDriver(const std::string& path, const BenchOptions& options);

}  // namespace varnhost
