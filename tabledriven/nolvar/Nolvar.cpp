// Nolvar digital I/O board: 32 inputs and 32 outputs on four ports from the base address (352 as
// delivered), inputs and outputs sharing the addresses:
//
//   +0  read: inputs 0-7      write: outputs 0-7
//   +1  read: inputs 8-15     write: outputs 8-15
//   +2  read: inputs 16-23    write: outputs 16-23
//   +3  read: inputs 24-31    write: outputs 24-31
//
// The outputs cannot be read back: the host's value array holds each as 1.0 or 0.0, and a write
// sends only the byte of its output, rebuilt from it.
#include "tabledriven/devserver/devserver.h"

namespace {

using namespace varn;

enum Setting { kBaseAddress };
enum Register { kPort0 = 0 };
constexpr int kPorts = 4;
constexpr int kInputs = 32, kOutputs = 32;

constexpr PropertyRow kProperties[] = {
    {.name = VT("板卡IO基地址(十进制)"), .defaultValue = 352},
};

struct NolvarBoard : TableDrivenBoard<NolvarBoard> {
  static constexpr BoardDescription kDescription = {
      .helpTopic = VT("Nolvar"),
      .helpContext = 0x8F2D4FA9,
      .device = {VT("Nolvar"), {VT("NolvarU.drv"), VT("NolvarE.drv")}},
      .properties = MakeTable(kProperties),
      .channels = {.digitalIn = kInputs, .digitalOut = kOutputs},
  };

  void Collect(DeviceRecord* device, const Settings& s, const CArray<int>&, CArray<double>& values) {
    ReadInputPorts(PortIO(device), s[kBaseAddress], kPort0, kPorts, 0, kInputs, values);
  }

  // The value is kept as 1.0 or 0.0; the other three output ports keep what they were last given.
  void WriteDO(DeviceRecord* device, const Settings& s, CArray<double>& values, int index, double value) {
    const CByteArray image = WriteOutput(values, kInputs, kOutputs, index, value, StoredOutput::OnOrOff);
    const int p = (index - kInputs) / 8;
    PortIO(device).OutByte(Port(s[kBaseAddress], kPort0 + p), image[p]);
  }
};

}  // namespace

VARN_TABLE_DRIVEN_DRIVER(NolvarBoard)
