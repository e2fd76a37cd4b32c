// Marvost digital-output board: 64 outputs as four 16-bit output ports from the base address (320
// as delivered), output c being bit c mod 16 of its word, bit 0 the lowest:
//
//   +0  outputs 0-15     +2  outputs 16-31     +4  outputs 32-47     +6  outputs 48-63
//
// No inputs. The outputs cannot be read back: the host's value array holds each as 1.0 or 0.0, and
// a write sends the whole word of its output rebuilt from it.
#include "tabledriven/devserver/digitalports.h"

namespace {

using namespace varn;

constexpr PropertyRow kProperties[] = {
    {.name = VT("设备IO基地址(十进制)"), .defaultValue = 320},
};

constexpr DigitalPortsRow kMarvost = {
    .description =
        {
            .helpTopic = VT("Marvost"),
            .helpContext = kConfigurationBuild ? 0x8F2D54BDu : 0x8936F5F5u,
            .device = {VT("Marvost"), {VT("MarvostU.drv"), VT("MarvostE.drv")}},
            .properties = MakeTable(kProperties),
            .channels = {.digitalOut = 64},
        },
    .firstOutputPort = 0,
    .outputWidth = 16,
    .sends = SentOutputs::PortOfTheOutput,
    .stores = StoredOutput::OnOrOff,
};
using MarvostBoard = DigitalPortsBoard<kMarvost>;

}  // namespace

VARN_TABLE_DRIVEN_DRIVER(MarvostBoard)
