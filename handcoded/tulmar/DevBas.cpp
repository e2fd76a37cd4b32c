// Tulmar digital I/O board: 16 inputs and 16 outputs of its IDI/IDO group and 16 inputs and 16
// outputs of its DI/DO group, in fixed directions. Four byte ports from the base address:
//
//   +0, +1   read: IDI inputs 0-7, 8-15 (bit i = input i)   write: IDO outputs 0-7, 8-15
//   +2, +3   read: DI inputs 0-7, 8-15                       write: DO outputs 0-7, 8-15
//
// The base address lives in memory only: a new record starts at 0x300 whatever the project's
// settings bytes hold, and nothing is written to them.
#include "handcoded/core/sharedproperties.h"

namespace {

using namespace varn;

// Registers, as offsets from the base address (the map above).
enum Register : int {
  kIdi = 0,  // IDI in / IDO out, two ports from here
  kDi = 2,   // DI in / DO out, two ports from here
};

struct TulmarSettings {
  int32_t baseAddress;
  int32_t unused[4];  // allocated with the record, never set or read
};
using S = TulmarSettings;

// Channel indexes.
constexpr int kFirstIdi = 0, kFirstIdo = 16, kFirstDi = 32, kFirstDo = 48;
constexpr int kPortLines = 8, kGroupLines = 16;

// Choice lists offered for three names the property table does not hold.
constexpr UnlistedChoices kUnlisted[] = {
    {VT("输入量程"), MakeChoices(kInputRangeChoices)},
    {VT("输入放大增益"), MakeChoices(kGainChoices)},
    {VT("AD前处理方式"), MakeChoices(kReduceChoices)},
};

struct TulmarBoard : HandcodedBoard<TulmarSettings> {
  static constexpr Property<S> kProperties[] = {
      BaseAddressProperty<S>(VT("300"), &S::baseAddress),
  };
  static constexpr S kDefaults = {.baseAddress = 0x300, .unused = {}};
  static constexpr bool kArchivesSettings = false;
  static constexpr bool kPropertyListsEnsureSettings = false;
  static constexpr std::span<const UnlistedChoices> kUnlistedChoices = kUnlisted;
  // The written value goes to the output routines; the host's array keeps what it held (kept).
  static constexpr bool kStoresWrittenValue = false;

  static constexpr const TChar* kHelpTopic = VT("研华Tulmar");
  static constexpr uint32_t kHelpContext = 0x8F2CE057;
  static constexpr DeviceInfo kDeviceInfo = {VT("研华Tulmar"), {VT("TulmarU.drv"), VT("TulmarE.drv")}};

  void Channels(const S&, ChannelTable& table) {
    table.AddGroup(kGroupLines, VT("IDI%.2d输入"), 0, DigitalIn);
    table.AddGroup(kGroupLines, VT("IDO%.2d输出"), 0, DigitalOut);
    table.AddGroup(kGroupLines, VT("DI%.2d输入"), 0, DigitalIn);
    table.AddGroup(kGroupLines, VT("DO%.2d输出"), 0, DigitalOut);
  }

  // DI, then IDI: each port read once, its bits stored at the enabled channels.
  void Collect(DeviceRecord* device, S& s, const CArray<int>& enabled, CArray<double>& values) {
    const PortIO io(device);
    ReadGroup(io, s.baseAddress, kDi, kFirstDi, enabled, values);
    ReadGroup(io, s.baseAddress, kIdi, kFirstIdi, enabled, values);
  }

  // DO, then IDO: a group written to acts only for its own channels.
  void Write(DeviceRecord* device, S& s, CArray<double>& values, int index, double value) {
    const PortIO io(device);
    WriteGroup(io, s.baseAddress, kDi, kFirstDo, values, index, value);
    WriteGroup(io, s.baseAddress, kIdi, kFirstIdo, values, index, value);
  }

  // A group's two ports from its first register, low byte first.
  static void ReadGroup(const PortIO& io, int32_t base, Register first, int firstChannel, const CArray<int>& enabled,
                        CArray<double>& values) {
    for (int j = 0; j < kGroupLines / kPortLines; ++j)
      SpreadBits(io.InByte(Port(base, first + j)), 0, kPortLines, firstChannel + kPortLines * j, enabled, values);
  }

  // Both ports of the group rebuilt: the written channel from the command's value, the others from
  // the host's array.
  static void WriteGroup(const PortIO& io, int32_t base, Register first, int firstChannel, const CArray<double>& values,
                         int index, double value) {
    if (index < firstChannel || index >= firstChannel + kGroupLines) return;
    for (int j = 0; j < kGroupLines / kPortLines; ++j) {
      const int line0 = firstChannel + kPortLines * j;
      uint32_t byte = PackBits(0, 0, kPortLines, line0, values);
      if (index >= line0 && index < line0 + kPortLines) byte = SetBit(byte, index - line0, OutputBitOn(value));
      io.OutByte(Port(base, first + j), static_cast<uint8_t>(byte));
    }
  }
};

}  // namespace

VARN_HANDCODED_DRIVER(TulmarBoard)
