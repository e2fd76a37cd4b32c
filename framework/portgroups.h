// Digital port groups: byte-wide ports of eight lines each, whose direction is one settings field
// per port (0 input, otherwise output). The digital boards share what follows from that: the
// channel names and kinds by direction, a pass that reads every input port into its eight channels,
// and a write that rebuilds every output port from the host's values.
//
// Group p's eight lines are channels firstIndex + 8p .. firstIndex + 8p + 7, line k at +k.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "framework/channels.h"
#include "framework/portio.h"
#include "framework/routines.h"

namespace varn {

struct DigitalPortGroup {
  int offset;                // the port's register, from the base address
  const TChar* inputFormat;  // channel name format with the line number ("输入PA0%d")
  const TChar* outputFormat;
};

template <size_t N>
struct DigitalPortGroups {
  std::array<DigitalPortGroup, N> groups;
  int firstIndex = 0;

  static constexpr int kLines = 8;
  static constexpr int kChannels = static_cast<int>(N) * kLines;

  int FirstChannel(size_t p) const { return firstIndex + static_cast<int>(p) * kLines; }
  bool HasChannel(int index) const { return index >= firstIndex && index < firstIndex + kChannels; }

  // Eight channels per group, named and kinded by its direction.
  void AddChannels(ChannelTable& table, const std::array<int32_t, N>& directions) const {
    for (size_t p = 0; p < N; ++p)
      table.AddDigitalGroup(kLines, groups[p].inputFormat, groups[p].outputFormat, 0, directions[p] != 0);
  }

  // Each input port read once, in group order, and every one of its bits stored whatever the
  // enable flags; output ports are not read and their channels keep their values.
  template <class PortIO>
  void ReadInputs(const PortIO& io, int32_t base, const std::array<int32_t, N>& directions,
                  CArray<double>& values) const {
    for (size_t p = 0; p < N; ++p)
      if (directions[p] == 0)
        SpreadAllBits(io.InByte(Port(base, groups[p].offset)), 0, kLines, FirstChannel(p), values);
  }

  // Every output port, in group order, rebuilt from its eight channels' values in the host's array
  // and written; nothing is written for input ports.
  template <class PortIO>
  void WriteOutputs(const PortIO& io, int32_t base, const std::array<int32_t, N>& directions,
                    const CArray<double>& values) const {
    for (size_t p = 0; p < N; ++p)
      if (directions[p] != 0)
        io.OutByte(Port(base, groups[p].offset), static_cast<uint8_t>(PackBits(0, 0, kLines, FirstChannel(p), values)));
  }
};

}  // namespace varn
