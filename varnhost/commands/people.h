#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varnhost/core/hardware.h"
#include "varnhost/sim/board.h"

namespace varnhost {

struct RunOptions {
  std::string board;
  std::optional<uint32_t> base;
  sim::Inputs inputs;
  std::vector<std::pair<std::string, std::string>> sets;  // property name, value text
  std::vector<std::string> writes;
  int cycles = 3;
  bool realClock = false;
  bool hardware = false;           // the real ports of this machine instead of a simulated board
  std::optional<PortRange> ports;  // under --hardware: the ports granted, in place of the board's own
  bool allowSystemPorts = false;   // under --hardware: a range over the PC's own devices is meant
  bool json = false;               // one JSON document for programs
  bool once = false;               // the plain form even on a terminal
  std::string vcdPath;             // where the bus trace goes as a waveform, if anywhere
};

// The driver's information, properties and channels, and what one acquisition pass waits with the
// given property texts (against the simulated board, if one is named; else a floating bus).
struct ShowOptions {
  std::string board;
  std::vector<std::pair<std::string, std::string>> sets;  // property name, value text
  bool json = false;                                      // one JSON document for programs
  std::string markdownPath;                               // where the board sheet goes, if anywhere
};
int ShowDriver(const std::string& path, const ShowOptions& options = {});
int RunDriver(const std::string& path, const RunOptions& options);

// Passes on the real clock against a simulated board (or a floating bus): per pass the wall time,
// the waits asked for and the time they took, the time outside them, the bus accesses; and the floor,
// the same waits made by a bare loop of the same sleep in the same run.
struct BenchOptions {
  std::string board;
  std::vector<std::pair<std::string, std::string>> sets;
  int cycles = 5;
  bool json = false;
};
int BenchDriver(const std::string& path, const BenchOptions& options);

}  // namespace varnhost
