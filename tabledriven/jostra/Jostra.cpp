// Jostra digital-input board: 64 inputs read as eight bytes from eight consecutive input ports
// at the base address (352 as delivered); input port k carries channels 8k to 8k+7, bit 0 first.
// No outputs: a write command is parsed and has no effect.
#include "tabledriven/devserver/devserver.h"

namespace {

using namespace varn;

enum Setting { kBaseAddress };
constexpr int kInputPorts = 8;

constexpr PropertyRow kProperties[] = {
    {.name = VT("设备IO基地址(十进制)"), .defaultValue = 352},
};

struct JostraBoard : TableDrivenBoard<JostraBoard> {
  static constexpr BoardDescription kDescription = {
      .helpTopic = VT("Jostra"),
      .helpContext = 0x8F3B0AE5,
      .device = {VT("Jostra"), {VT("JostraU.drv"), VT("JostraE.drv")}},
      .properties = MakeTable(kProperties),
      .channels = {.digitalIn = 64},
  };

  // All eight port reads first, then every channel from its bit; the enabled flags are not read.
  void Collect(DeviceRecord* device, const Settings& s, const CArray<int>&, CArray<double>& values) {
    ReadInputPorts(PortIO(device), s[kBaseAddress], 0, kInputPorts, 0, GroupSize(s, kDI), values);
  }
};

}  // namespace

VARN_TABLE_DRIVEN_DRIVER(JostraBoard)
