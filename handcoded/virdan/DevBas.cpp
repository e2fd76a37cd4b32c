// Virdan digital I/O board: 48 lines on two 8255 chips, each of their six ports one whole input or
// output port, and a direction register beside them. Ten ports from the base address:
//
//   +0..+2   first 8255 ports A, B, C         +3  first 8255 control word
//   +4..+6   second 8255 ports A, B, C        +7  second 8255 control word
//   +8       direction register: bit set when the port is an output (PC0 bit 0, PB0 bit 1, PA0 bit 2,
//            PC1 bit 3, PB1 bit 4, PA1 bit 5); bits 6 and 7 always set
//   +9       written 0 before and 0xFF after the control words and the direction register
#include "handcoded/core/portgroups.h"

namespace {

using namespace varn;

// Registers, as offsets from the base address (the map above).
enum Register : int {
  kFirstPpi = 0,   // ports A, B, C and control word from here
  kSecondPpi = 4,  // likewise
  kDirection = 8,
  kProgramming = 9,  // 0 while the chips and the direction register are being programmed
};
constexpr uint8_t kProgrammingStarts = 0x00, kProgrammingEnds = 0xFF;  // written to +9 around it
constexpr uint8_t kDirectionFixedBits = 0xC0;
// Direction register bit of each port, in port order PA0, PB0, PC0, PA1, PB1, PC1.
constexpr int kDirectionBits[] = {2, 1, 0, 5, 4, 3};

// The base address and the six port directions, as on every board of two 8255 chips.
using VirdanSettings = TwoPpiSettings;
using S = VirdanSettings;

struct VirdanBoard : TwoPpiBoard<TwoPpiLayout{{kFirstPpi, kSecondPpi}, 0}> {
  static constexpr auto kProperties = PropertyTable(VT("300"));
  static constexpr S kDefaults = {0x300, 0, 0, 0, 0, 0, 0};

  static constexpr const TChar* kHelpTopic = VT("Virdan");
  static constexpr uint32_t kHelpContext = 0x8F2CD843;
  static constexpr DeviceInfo kDeviceInfo = {VT("Virdan"), {VT("VirdanU.drv"), VT("VirdanE.drv")}};

  // The chips and the direction register, from the port properties of this call alone: a port
  // whose property was not found or not matched is left an output in its chip with its direction
  // bit clear, whatever its stored direction (kept, as on every 8255 board here).
  void ApplySet(DeviceRecord* device, S& s, const PropertyMatches& matches) {
    const PortIO io(device);
    const int32_t base = s.baseAddress;
    uint32_t direction = kDirectionFixedBits;
    for (size_t p = 0; p < kTwoPpiPortCount; ++p) {
      const int property = kFirstPortProperty + static_cast<int>(p);
      if (matches.Taken(property))
        direction = SetBit(direction, kDirectionBits[p], matches.Code(property) != kDirectionInputCode);
    }
    io.OutByte(Port(base, kProgramming), kProgrammingStarts);
    WriteControlWords(io, base, matches);
    io.OutByte(Port(base, kDirection), static_cast<uint8_t>(direction));
    io.OutByte(Port(base, kProgramming), kProgrammingEnds);
  }
};

}  // namespace

VARN_HANDCODED_DRIVER(VirdanBoard)
