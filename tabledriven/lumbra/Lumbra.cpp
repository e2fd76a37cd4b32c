// Lumbra digital I/O board (康拓 Quorvane series): 16 inputs and 32 outputs on four ports from the
// base address (352 as delivered), inputs and outputs sharing the addresses:
//
//   +0  read: inputs 0-7     write: outputs 0-7
//   +1  read: inputs 8-15    write: outputs 8-15
//   +2                       write: outputs 16-23
//   +3                       write: outputs 24-31
//
// The outputs cannot be read back: the host's value array holds their state, and every write sends
// all four output bytes rebuilt from it.
#include "tabledriven/devserver/devserver.h"

namespace {

using namespace varn;

enum Setting { kBaseAddress };
enum Register { kPort0 = 0 };
constexpr int kInputPorts = 2, kOutputPorts = 4;
constexpr int kInputs = 16, kOutputs = 32;

constexpr PropertyRow kProperties[] = {
    {.name = VT("设备IO基地址(十进制)"), .defaultValue = 352},
};

struct LumbraBoard : TableDrivenBoard<LumbraBoard> {
  static constexpr BoardDescription kDescription = {
      .helpTopic = VT("Lumbra"),
      .helpContext = 0x8F2D78AF,
      .device = {VT("康拓Quorvane系列板卡(Lumbra)"), {VT("LumbraU.drv"), VT("LumbraE.drv")}},
      .properties = MakeTable(kProperties),
      .channels = {.digitalIn = kInputs, .digitalOut = kOutputs},
  };

  void Collect(DeviceRecord* device, const Settings& s, const CArray<int>&, CArray<double>& values) {
    ReadInputPorts(PortIO(device), s[kBaseAddress], kPort0, kInputPorts, 0, kInputs, values);
  }

  // The value is kept as given; all four bytes go out, port 0 first.
  void WriteDO(DeviceRecord* device, const Settings& s, CArray<double>& values, int index, double value) {
    const CByteArray image = WriteOutput(values, kInputs, kOutputs, index, value, StoredOutput::AsGiven);
    const PortIO io(device);
    for (int k = 0; k < kOutputPorts; ++k) io.OutByte(Port(s[kBaseAddress], kPort0 + k), image[k]);
  }
};

}  // namespace

VARN_TABLE_DRIVEN_DRIVER(LumbraBoard)
