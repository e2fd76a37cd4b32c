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
#include <iterator>

#include "framework/channels.h"
#include "framework/portio.h"
#include "framework/routines.h"
#include "handcoded/core/sharedproperties.h"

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

// ---------------------------------------------------------------------------------------------
// Boards of two 8255 chips whose ports A, B and C are each one whole input or output port: six
// ports of eight lines, the first chip's A, B, C, then the second chip's. Such a board keeps its
// base address and one direction per port, stores them in this order and shows them as seven
// properties in the same order.
namespace varn {

struct TwoPpiSettings {
  int32_t baseAddress;
  int32_t portA0Dir;  // ports of the first 8255: 0 input, 1 output
  int32_t portB0Dir;
  int32_t portC0Dir;
  int32_t portA1Dir;  // ports of the second 8255
  int32_t portB1Dir;
  int32_t portC1Dir;
};

struct TwoPpiPort {
  const TChar* property;   // its direction property
  DigitalPortGroup lines;  // offset: the port's register within its chip
  int chip;
  uint8_t inputBits;  // in its chip's control word, set when the port is an input
};

inline constexpr TwoPpiPort kTwoPpiPorts[] = {
    {VT("8255端口PA0"), {ppi8255::kPortA, VT("输入PA0%d"), VT("输出PA0%d")}, 0, ppi8255::kPortAInput},
    {VT("8255端口PB0"), {ppi8255::kPortB, VT("输入PB0%d"), VT("输出PB0%d")}, 0, ppi8255::kPortBInput},
    {VT("8255端口PC0"), {ppi8255::kPortC, VT("输入PC0%d"), VT("输出PC0%d")}, 0, ppi8255::kPortCInput},
    {VT("8255端口PA1"), {ppi8255::kPortA, VT("输入PA1%d"), VT("输出PA1%d")}, 1, ppi8255::kPortAInput},
    {VT("8255端口PB1"), {ppi8255::kPortB, VT("输入PB1%d"), VT("输出PB1%d")}, 1, ppi8255::kPortBInput},
    {VT("8255端口PC1"), {ppi8255::kPortC, VT("输入PC1%d"), VT("输出PC1%d")}, 1, ppi8255::kPortCInput},
};
constexpr size_t kTwoPpiPortCount = std::size(kTwoPpiPorts);

// Where a board has its two chips: each chip's port A from the base address (its ports B, C and
// control word follow), and the channel of the first chip's port A line 0.
struct TwoPpiLayout {
  std::array<int, 2> chips;
  int firstChannel;

  constexpr DigitalPortGroups<kTwoPpiPortCount> Groups() const {
    DigitalPortGroups<kTwoPpiPortCount> ports{};
    for (size_t p = 0; p < kTwoPpiPortCount; ++p) {
      ports.groups[p] = kTwoPpiPorts[p].lines;
      ports.groups[p].offset = Port(chips[size_t(kTwoPpiPorts[p].chip)], kTwoPpiPorts[p].lines.offset);
    }
    ports.firstIndex = firstChannel;
    return ports;
  }
};

// The part of such a board's driver that follows from its layout; the board adds its defaults, its
// information texts and what it does beyond the two chips.
template <TwoPpiLayout kLayout>
struct TwoPpiBoard : HandcodedBoard<TwoPpiSettings> {
  using S = TwoPpiSettings;
  static constexpr int kFirstPortProperty = 1;  // behind the base address
  static constexpr std::array<int32_t S::*, kTwoPpiPortCount> kPortFields = {
      &S::portA0Dir, &S::portB0Dir, &S::portC0Dir, &S::portA1Dir, &S::portB1Dir, &S::portC1Dir};
  static constexpr std::array<int32_t S::*, 1 + kTwoPpiPortCount> kStoredOrder = {
      &S::baseAddress, &S::portA0Dir, &S::portB0Dir, &S::portC0Dir, &S::portA1Dir, &S::portB1Dir, &S::portC1Dir};
  static constexpr DigitalPortGroups<kTwoPpiPortCount> kPorts = kLayout.Groups();

  // The base address, typed in hexadecimal and shown as baseText, then the six directions.
  static constexpr std::array<Property<S>, 1 + kTwoPpiPortCount> PropertyTable(const TChar* baseText) {
    std::array<Property<S>, 1 + kTwoPpiPortCount> table = {BaseAddressProperty<S>(baseText, &S::baseAddress)};
    for (size_t p = 0; p < kTwoPpiPortCount; ++p)
      table[1 + p] = ChoiceProperty<S>(kTwoPpiPorts[p].property, MakeChoices(kDirectionChoices), kPortFields[p]);
    return table;
  }

  static std::array<int32_t, kTwoPpiPortCount> Directions(const S& s) {
    std::array<int32_t, kTwoPpiPortCount> directions{};
    for (size_t p = 0; p < kTwoPpiPortCount; ++p) directions[p] = s.*kPortFields[p];
    return directions;
  }

  // The direction properties of one chip's three ports.
  static constexpr std::array<Ppi8255DirectionProperty, 3> ChipDirections(int chip) {
    std::array<Ppi8255DirectionProperty, 3> groups{};
    size_t g = 0;
    for (size_t p = 0; p < kTwoPpiPortCount; ++p)
      if (kTwoPpiPorts[p].chip == chip)
        groups[g++] = {kFirstPortProperty + static_cast<int>(p), kTwoPpiPorts[p].inputBits};
    return groups;
  }

  // Both control words, the first chip's first, built afresh from the port properties of this
  // SvrSetProperty: from 0x80, an input choice sets the port's bits, an output choice clears them,
  // and a port whose property was not found or not matched keeps them clear (an output).
  static void WriteControlWords(const PortIO& io, int32_t base, const PropertyMatches& matches) {
    for (int c = 0; c < 2; ++c)
      io.OutByte(Port(Port(base, kLayout.chips[size_t(c)]), ppi8255::kControl),
                 Ppi8255ControlWordOf(matches, ChipDirections(c), kDirectionInputCode));
  }

  void Channels(const S& s, ChannelTable& table) { kPorts.AddChannels(table, Directions(s)); }

  // Every bit of every input port, whatever the enable flags.
  void Collect(DeviceRecord* device, S& s, const CArray<int>&, CArray<double>& values) {
    kPorts.ReadInputs(PortIO(device), s.baseAddress, Directions(s), values);
  }

  // Whatever the index: every output port rebuilt from the host's values and rewritten.
  void Write(DeviceRecord* device, S& s, CArray<double>& values, int, double) {
    kPorts.WriteOutputs(PortIO(device), s.baseAddress, Directions(s), values);
  }
};

}  // namespace varn
