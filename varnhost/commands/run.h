// varnhost run: a driver configured as the host's configuration environment does it, started, and
// its acquisition cycles run against a simulated board (or, under --hardware, the real ports).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "varnhost/core/configure.h"
#include "varnhost/core/elf.h"
#include "varnhost/core/hardware.h"
#include "varnhost/sim/board.h"

namespace varnhost {

struct RunOptions {
  std::string board;
  std::optional<uint32_t> base;
  sim::Inputs inputs;
  PropertySets sets;
  std::vector<std::string> writes;
  int cycles = 3;
  bool realClock = false;
  bool hardware = false;           // the real ports of this machine instead of a simulated board
  std::optional<PortRange> ports;  // under --hardware: the ports granted, in place of the board's own
  bool allowSystemPorts = false;   // under --hardware: a range over the PC's own devices is meant
  bool json = false;               // one JSON document for programs
  bool once = false;               // the plain form even on a terminal
  std::string vcdPath;             // where the bus trace goes as a waveform, if anywhere
  std::string channels;            // the channels the table shows (--channels), empty: all
  bool feed = false;               // the cycles as lines for varnhost's build for this machine, which draws them
};
int RunDriver(const std::string& path, const RunOptions& options);

// run for a driver of another machine: its build runs the driver; on a terminal this build draws
// the live view from the cycles it hands over.
int RunInOtherBuild(Machine machine, int argc, char** argv, const RunOptions& options);

}  // namespace varnhost
