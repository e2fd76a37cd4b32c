// Simulated Nolvar digital I/O board at 352: the pins of input ports +0 to +3 ("port0" to "port3",
// inputs 0-7 to 24-31), and four output ports on the same addresses.
#include "varnhost/sim/digital_ports.h"

namespace varnhost::sim {
namespace {

const DigitalPortsLayout kNolvar = {
    .word = "nolvar",
    .defaultBase = 352,
    .inputs = {{0, "port0", 0x81}, {1, "port1", 0x42}, {2, "port2", 0x24}, {3, "port3", 0x18}},
    .outputWidth = 8,
    .outputs = {{0, "0-7"}, {1, "8-15"}, {2, "16-23"}, {3, "24-31"}},
};

}  // namespace

BoardType NolvarBoardType() { return DigitalPortsModel::Type<kNolvar>(); }

}  // namespace varnhost::sim
