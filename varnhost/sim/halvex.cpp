// Simulated Halvex digital I/O board at 528 (0x210): the output port at +0 (outputs 0-7) and the
// input port at +1, whose pins are "di".
#include "varnhost/sim/digital_ports.h"

namespace varnhost::sim {
namespace {

const DigitalPortsLayout kHalvex = {
    .word = "halvex",
    .defaultBase = 528,
    .inputs = {{1, "di", 0x5A}},
    .outputWidth = 8,
    .outputs = {{0, "0-7"}},
};

}  // namespace

BoardType HalvexBoardType() { return DigitalPortsModel::Type<kHalvex>(); }

}  // namespace varnhost::sim
