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
#include "tabledriven/devserver/digitalports.h"

namespace {

using namespace varn;

constexpr PropertyRow kProperties[] = {
    {.name = VT("设备IO基地址(十进制)"), .defaultValue = 352},
};

constexpr DigitalPortsRow kLumbra = {
    .description =
        {
            .helpTopic = VT("Lumbra"),
            .helpContext = 0x8F2D78AF,
            .device = {VT("康拓Quorvane系列板卡(Lumbra)"), {VT("LumbraU.drv"), VT("LumbraE.drv")}},
            .properties = MakeTable(kProperties),
            .channels = {.digitalIn = 16, .digitalOut = 32},
        },
    .firstInputPort = 0,
    .firstOutputPort = 0,
    .outputWidth = 8,
    .sends = SentOutputs::AllPorts,
    .stores = StoredOutput::AsGiven,
};
using LumbraBoard = DigitalPortsBoard<kLumbra>;

}  // namespace

VARN_TABLE_DRIVEN_DRIVER(LumbraBoard)
