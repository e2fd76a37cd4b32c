// The channels as the host knows them: the table a driver reports through SvrGetChannel, a name and
// a kind at each channel index, and the unit each value is in.
#pragma once

#include <string>
#include <vector>

#include "varnhost/sim/board.h"

namespace varnhost {

// What SvrGetChannel reported, by channel index; a channel without a kind has kind 0.
struct ChannelList {
  std::vector<std::string> names;
  std::vector<int> kinds;  // 1 digital in, -1 digital out, 2 numeric in, -2 numeric out
};

struct ChannelRow {
  std::string name;
  int kind = 0;
  std::string unit;  // "V", "counts", "bit", "Hz"
};

// Each channel with its unit: digital channels are bits; a numeric one takes the board's unit for
// its name, and none without a board.
std::vector<ChannelRow> ChannelRows(const ChannelList& channels, const sim::BoardType* board);

std::string ChannelKindName(int kind);  // "digital in", "numeric out", ...

// A channel value as text that reads back as the same double: whole numbers without decimals,
// others with six where that is exact, else with as many digits as it takes; nan and inf by name.
std::string ChannelValueText(double value);

// A write command as a user types it: VARN_WRITE(index=value), the keyword in any letter case, a
// whole decimal index and a finite value. Anything else throws std::invalid_argument in one line.
struct WriteCommand {
  int index = 0;
  double value = 0;
};
WriteCommand ReadWriteCommand(const std::string& text);

}  // namespace varnhost
