// Simulated Marvost digital-output board at 320: four 16-bit output ports +0, +2, +4, +6 (outputs
// 0-15 to 48-63); no inputs.
#include "varnhost/sim/digital_ports.h"

namespace varnhost::sim {
namespace {

const DigitalPortsLayout kMarvost = {
    .word = "marvost",
    .defaultBase = 320,
    .inputs = {},
    .outputWidth = 16,
    .outputs = {{0, "0-15"}, {2, "16-31"}, {4, "32-47"}, {6, "48-63"}},
};

}  // namespace

BoardType MarvostBoardType() { return DigitalPortsModel::Type<kMarvost>(); }

}  // namespace varnhost::sim
