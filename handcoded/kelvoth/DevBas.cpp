// Kelvoth digital I/O board: 64 lines in eight groups of eight, B0 to B7, each group an input or an
// output as a whole. Sixteen byte ports from the base address, for group k = 0..7:
//
//   +k       read: the group's eight lines (bit i = line i); write: the lines of an output group
//   +8+k     direction access: a read makes the group an input, a write of 0 an output
//
// The directions reach the board only when the properties are set; a run start touches no port.
#include "handcoded/core/portgroups.h"
#include "handcoded/core/sharedproperties.h"

namespace {

using namespace varn;

// Registers, as offsets from the base address (the map above).
enum Register : int {
  kLinesB0 = 0,      // groups B0..B7 at +0..+7
  kDirectionB0 = 8,  // their direction accesses at +8..+15
};

struct KelvothSettings {
  int32_t baseAddress;
  int32_t groupDirB0;  // groups B0..B7: 0 input, otherwise output
  int32_t groupDirB1;
  int32_t groupDirB2;
  int32_t groupDirB3;
  int32_t groupDirB4;
  int32_t groupDirB5;
  int32_t groupDirB6;
  int32_t groupDirB7;
};
using S = KelvothSettings;

constexpr int kGroups = 8;
constexpr int32_t S::*kGroupDirs[kGroups] = {&S::groupDirB0, &S::groupDirB1, &S::groupDirB2, &S::groupDirB3,
                                             &S::groupDirB4, &S::groupDirB5, &S::groupDirB6, &S::groupDirB7};

// Group k's lines are channels 8k..8k+7.
constexpr DigitalPortGroups<kGroups> kLineGroups = {{{
    {kLinesB0 + 0, VT("输入B0%d"), VT("输出B0%d")},
    {kLinesB0 + 1, VT("输入B1%d"), VT("输出B1%d")},
    {kLinesB0 + 2, VT("输入B2%d"), VT("输出B2%d")},
    {kLinesB0 + 3, VT("输入B3%d"), VT("输出B3%d")},
    {kLinesB0 + 4, VT("输入B4%d"), VT("输出B4%d")},
    {kLinesB0 + 5, VT("输入B5%d"), VT("输出B5%d")},
    {kLinesB0 + 6, VT("输入B6%d"), VT("输出B6%d")},
    {kLinesB0 + 7, VT("输入B7%d"), VT("输出B7%d")},
}}};

struct KelvothBoard : HandcodedBoard<KelvothSettings> {
  static constexpr Property<S> kProperties[] = {
      BaseAddressProperty<S>(VT("150"), &S::baseAddress),
      ChoiceProperty<S>(VT("B0"), MakeChoices(kDirectionChoices), &S::groupDirB0),
      ChoiceProperty<S>(VT("B1"), MakeChoices(kDirectionChoices), &S::groupDirB1),
      ChoiceProperty<S>(VT("B2"), MakeChoices(kDirectionChoices), &S::groupDirB2),
      ChoiceProperty<S>(VT("B3"), MakeChoices(kDirectionChoices), &S::groupDirB3),
      ChoiceProperty<S>(VT("B4"), MakeChoices(kDirectionChoices), &S::groupDirB4),
      ChoiceProperty<S>(VT("B5"), MakeChoices(kDirectionChoices), &S::groupDirB5),
      ChoiceProperty<S>(VT("B6"), MakeChoices(kDirectionChoices), &S::groupDirB6),
      ChoiceProperty<S>(VT("B7"), MakeChoices(kDirectionChoices), &S::groupDirB7),
  };
  static constexpr int kGroupB0Property = 1;  // then B1..B7

  static constexpr S kDefaults = {
      .baseAddress = 0x150,
      .groupDirB0 = 0,
      .groupDirB1 = 0,
      .groupDirB2 = 0,
      .groupDirB3 = 0,
      .groupDirB4 = 0,
      .groupDirB5 = 0,
      .groupDirB6 = 0,
      .groupDirB7 = 0,
  };
  // 36 stored bytes.
  static constexpr int32_t S::*kStoredOrder[] = {
      &S::baseAddress, &S::groupDirB0, &S::groupDirB1, &S::groupDirB2, &S::groupDirB3,
      &S::groupDirB4,  &S::groupDirB5, &S::groupDirB6, &S::groupDirB7,
  };

  // The configuration build has the help file's name, the runtime builds the topic alone.
  static constexpr const TChar* kHelpTopic = kConfigurationBuild ? VT("Kelvoth.htm") : VT("Kelvoth");
  static constexpr uint32_t kHelpContext = 0x8F2CE058;
  static constexpr DeviceInfo kDeviceInfo = {VT("康拓Kelvoth"), {VT("KelvothU.drv"), VT("KelvothE.drv")}};

  // Kept: the configuration build compares names byte by byte, as the C library's single-byte comparison
  // does; the runtime builds compare their wide texts.
  static bool NameEquals(const TChar* hostName, const TChar* boardName) {
    return CompareNoCaseSingleByte(hostName, boardName) == 0;
  }

  void Channels(const S& s, ChannelTable& table) { kLineGroups.AddChannels(table, Directions(s)); }

  // Each group property matched in this call makes its direction access at once, in group order,
  // at the base address just taken: a read for an input, a write of 0 for an output.
  void ApplySet(DeviceRecord* device, S& s, const PropertyMatches& matches) {
    const PortIO io(device);
    for (int k = 0; k < kGroups; ++k) {
      if (!matches.Taken(kGroupB0Property + k)) continue;
      const int port = Port(s.baseAddress, kDirectionB0 + k);
      if (matches.Code(kGroupB0Property + k) == kDirectionInputCode)
        io.InByte(port);
      else
        io.OutByte(port, 0);
    }
  }

  // Every input group read once, all eight lines stored; the enable flags are not consulted.
  void Collect(DeviceRecord* device, S& s, const CArray<int>&, CArray<double>& values) {
    kLineGroups.ReadInputs(PortIO(device), s.baseAddress, Directions(s), values);
  }

  // After the command's value is in the host's array, whatever its index: every output group.
  void Write(DeviceRecord* device, S& s, CArray<double>& values, int, double) {
    kLineGroups.WriteOutputs(PortIO(device), s.baseAddress, Directions(s), values);
  }

  static std::array<int32_t, kGroups> Directions(const S& s) {
    std::array<int32_t, kGroups> directions{};
    for (int k = 0; k < kGroups; ++k) directions[size_t(k)] = s.*kGroupDirs[k];
    return directions;
  }
};

}  // namespace

VARN_HANDCODED_DRIVER(KelvothBoard)
