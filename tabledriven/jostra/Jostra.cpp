// Jostra digital-input board: 64 inputs read as eight bytes from eight consecutive input ports
// at the base address (352 as delivered); input port k carries channels 8k to 8k+7, bit 0 first.
// No outputs: a write command is parsed and has no effect.
#include "tabledriven/devserver/digitalports.h"

namespace {

using namespace varn;

constexpr PropertyRow kProperties[] = {
    {.name = VT("设备IO基地址(十进制)"), .defaultValue = 352},
};

constexpr DigitalPortsRow kJostra = {
    .description =
        {
            .helpTopic = VT("Jostra"),
            .helpContext = 0x8F3B0AE5,
            .device = {VT("Jostra"), {VT("JostraU.drv"), VT("JostraE.drv")}},
            .properties = MakeTable(kProperties),
            .channels = {.digitalIn = 64},
        },
    .firstInputPort = 0,
};
using JostraBoard = DigitalPortsBoard<kJostra>;

}  // namespace

VARN_TABLE_DRIVEN_DRIVER(JostraBoard)
