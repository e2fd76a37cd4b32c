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
#include "tabledriven/devserver/digitalports.h"

namespace {

using namespace varn;

constexpr PropertyRow kProperties[] = {
    {.name = VT("板卡IO基地址(十进制)"), .defaultValue = 352},
};

constexpr DigitalPortsRow kNolvar = {
    .description =
        {
            .helpTopic = VT("Nolvar"),
            .helpContext = 0x8F2D4FA9,
            .device = {VT("Nolvar"), {VT("NolvarU.drv"), VT("NolvarE.drv")}},
            .properties = MakeTable(kProperties),
            .channels = {.digitalIn = 32, .digitalOut = 32},
        },
    .firstInputPort = 0,
    .firstOutputPort = 0,
    .outputWidth = 8,
    .sends = SentOutputs::PortOfTheOutput,
    .stores = StoredOutput::OnOrOff,
};
using NolvarBoard = DigitalPortsBoard<kNolvar>;

}  // namespace

VARN_TABLE_DRIVEN_DRIVER(NolvarBoard)
