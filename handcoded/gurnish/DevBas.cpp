// Gurnish digital-I/O and counter board: 48 lines on two 8255 chips, each of their six ports one
// whole input or output port, and an 8254 whose three counters run as free-running down-counters
// and are read as counts. Twelve ports from the base address:
//
//   +0..+2   counters 0..2 (count loading; latched count, low then high byte)
//   +3       counter control (mode words, latch commands)
//   +4..+6   first 8255 ports A, B, C         +7   first 8255 control word
//   +8..+10  second 8255 ports A, B, C        +11  second 8255 control word
#include "handcoded/core/portgroups.h"

namespace {

using namespace varn;

// Registers, as offsets from the base address (the map above).
enum Register : int {
  kFirstCounterPort = 0,
  kCounterControl = 3,
  kFirstPpi = 4,   // ports A, B, C and control word from here
  kSecondPpi = 8,  // likewise
};

// The base address and the six port directions, as on every board of two 8255 chips.
using GurnishSettings = TwoPpiSettings;
using S = GurnishSettings;

// Channel indexes: the three counters, then the 48 lines.
constexpr int kFirstCounter = 0;
constexpr int kFirstLine = 3;

using Ports = TwoPpiBoard<TwoPpiLayout{{kFirstPpi, kSecondPpi}, kFirstLine}>;

struct GurnishBoard : Ports {
  static constexpr auto kProperties = PropertyTable(VT("100"));
  static constexpr S kDefaults = {0x100, 0, 0, 0, 0, 0, 0};

  static constexpr const TChar* kHelpTopic = VT("Gurnish");
  static constexpr uint32_t kHelpContext = kConfigurationBuild ? 0x8F2CFE0D : 0x8F2CFE05;
  static constexpr DeviceInfo kDeviceInfo = {VT("中泰Gurnish"), {VT("GurnishU.drv"), VT("GurnishE.drv")}};

  void Channels(const S& s, ChannelTable& table) {
    table.AddGroup(3, VT("计数器%d"), 0, NumericIn);
    Ports::Channels(s, table);
  }

  // Both control words from the port properties of this call.
  void ApplySet(DeviceRecord* device, S& s, const PropertyMatches& matches) {
    WriteControlWords(PortIO(device), s.baseAddress, matches);
  }

  void RunInit(DeviceRecord* device, S& s) {
    pit8254::StartRateGenerators(PortIO(device), Port(s.baseAddress, kCounterControl),
                                 Port(s.baseAddress, kFirstCounterPort));
  }

  // The enabled counters, each latched alone right before its two reads; then every input port.
  void Collect(DeviceRecord* device, S& s, const CArray<int>& enabled, CArray<double>& values) {
    pit8254::ReadCounterChannels(PortIO(device), Port(s.baseAddress, kCounterControl),
                                 Port(s.baseAddress, kFirstCounterPort), kFirstCounter, enabled, values);
    Ports::Collect(device, s, enabled, values);
  }
};

}  // namespace

VARN_HANDCODED_DRIVER(GurnishBoard)
