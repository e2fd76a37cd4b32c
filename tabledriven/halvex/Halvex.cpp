// Halvex digital I/O board (中泰): 8 outputs and 8 inputs on two ports from the base address (528,
// 0x210, as delivered), only the groups DI and DO:
//
//   +0  write: outputs 0-7
//   +1  read: inputs 0-7
//
// The output port cannot be read back: the host's value array holds the values last written, and
// every write sends the byte rebuilt from them.
#include "tabledriven/devserver/digitalports.h"

namespace {

using namespace varn;

constexpr PropertyRow kProperties[] = {
    {.name = VT("设备IO基地址(十进制)"), .defaultValue = 528},
};

constexpr DigitalPortsRow kHalvex = {
    .description =
        {
            .helpTopic = VT("Halvex"),
            .helpContext = 0x5392B2FB,
            .device = {VT("中泰Halvex"), {VT("HalvexU.drv"), VT("HalvexE.drv")}},
            .properties = MakeTable(kProperties),
            .channels = {.digitalIn = 8, .digitalOut = 8, .declared = 2},
        },
    .firstInputPort = 1,
    .firstOutputPort = 0,
    .outputWidth = 8,
    .sends = SentOutputs::AllPorts,
    .stores = StoredOutput::AsGiven,
};
using HalvexBoard = DigitalPortsBoard<kHalvex>;

}  // namespace

VARN_TABLE_DRIVEN_DRIVER(HalvexBoard)
