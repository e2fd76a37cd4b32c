// Halvex digital I/O board (中泰): 8 outputs and 8 inputs on two ports from the base address (528,
// 0x210, as delivered), only the groups DI and DO:
//
//   +0  write: outputs 0-7
//   +1  read: inputs 0-7
//
// The output port cannot be read back: the host's value array holds the values last written, and
// every write sends the byte rebuilt from them.
#include "tabledriven/devserver/devserver.h"

namespace {

using namespace varn;

enum Setting { kBaseAddress };
enum Register { kOutputPort = 0, kInputPort = 1 };
constexpr int kInputs = 8, kOutputs = 8;

constexpr PropertyRow kProperties[] = {
    {.name = VT("设备IO基地址(十进制)"), .defaultValue = 528},
};

struct HalvexBoard : TableDrivenBoard<HalvexBoard> {
  static constexpr BoardDescription kDescription = {
      .helpTopic = VT("Halvex"),
      .helpContext = 0x5392B2FB,
      .device = {VT("中泰Halvex"), {VT("HalvexU.drv"), VT("HalvexE.drv")}},
      .properties = MakeTable(kProperties),
      .channels = {.digitalIn = kInputs, .digitalOut = kOutputs, .declared = 2},
  };

  void Collect(DeviceRecord* device, const Settings& s, const CArray<int>&, CArray<double>& values) {
    ReadInputPorts(PortIO(device), s[kBaseAddress], kInputPort, 1, 0, kInputs, values);
  }

  // The value is kept as given.
  void WriteDO(DeviceRecord* device, const Settings& s, CArray<double>& values, int index, double value) {
    const CByteArray image = WriteOutput(values, kInputs, kOutputs, index, value, StoredOutput::AsGiven);
    PortIO(device).OutByte(Port(s[kBaseAddress], kOutputPort), image[0]);
  }
};

}  // namespace

VARN_TABLE_DRIVEN_DRIVER(HalvexBoard)
