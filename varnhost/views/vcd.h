// A bus trace as a Value Change Dump, for waveform viewers: one signal per port, direction and
// width holding the value of each access at its time, and the driver's waits on the time axis.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "varnhost/core/bus.h"

namespace varnhost {

// The signal's name: in8_0x0308, out16_0x030A; memory-mapped accesses mem_in8_..., mem_out8_....
std::string VcdSignalName(const BusEvent& event);

// Writes the trace with a 1 ns timescale. Each access is a value change of its signal at its time
// (repeated values too, so every access shows); each wait sets "wait_ms" to its length at its start
// and back to 0 when its time is up, unless the next wait starts then (a wait of 0 ms: a change to
// 0 while it is 0). comment goes into the header.
void WriteVcd(std::ostream& out, const std::vector<BusEvent>& trace, const std::string& comment, bool cut);

// Writes the bus's trace to path; a file that cannot be written is an error.
void WriteVcdFile(const std::string& path, const Bus& bus, const std::string& comment);

}  // namespace varnhost
